#include "app/app.h"

#include "app/overlay.h"
#include "app/paths.h"
#include "platform/events.h"
#include "store.h"
#include "live.h"
#include "ask.h"
#include "capture.h"
#include "hotkeys.h"
#include "wizard_jobs.h"
#include "servers.h"
#include "providers.h"
#include "meeting.h"
#include "wizard.h"

namespace desktop {

App::App(std::shared_ptr<WindowPort> window, std::shared_ptr<AppPort> app_port, ipc::PoolSizes pools)
    : window_(std::move(window)), port_(std::move(app_port)), commands_(std::make_unique<ipc::CommandTable>(pools)) {
  register_hubs();
  register_commands();
}

App::~App() {
  // Async commands still running reach the hubs; let them finish first.
  commands_.reset();
}

// The hubs in start-up order: Overlay, Paths, LiveHub, AskHub, ShotHub, Hotkeys, Servers, Jobs,
// MeetingHub, StoreHub. Each family adds its hub here when it arrives.
void App::register_hubs() {
  hubs_.add(std::make_shared<Overlay>(), "Overlay");
  hubs_.add(std::make_shared<Paths>(), "Paths");
  hubs_.add(std::make_shared<LiveHub>(), "LiveHub");
  hubs_.add(std::make_shared<AskHub>(), "AskHub");
  hubs_.add(std::make_shared<ShotHub>(), "ShotHub");
  hubs_.add(std::make_shared<Hotkeys>(), "Hotkeys");
  hubs_.add(make_servers_hub(), "Servers");
  hubs_.add(std::make_shared<Jobs>(), "Jobs");
  hubs_.add(std::make_shared<MeetingHub>(), "MeetingHub");
  hubs_.add(std::make_shared<StoreHub>(), "StoreHub");
}

// One line per command family.
void App::register_commands() {
  register_app_commands(*commands_, *this);
  register_files_links_commands(*commands_, *this);
  register_update_commands(*commands_, *this);
  register_store_commands(*commands_, *this);
  register_live_commands(*commands_, *this);
  register_ask_commands(*commands_, *this);
  register_shot_commands(*commands_, *this);
  register_hotkey_commands(*commands_, *this);
  register_wizard_job_commands(*commands_, *this);
  register_servers_commands(*commands_, *this);
  register_providers_commands(*commands_, *this);
  register_meeting_commands(*commands_, *this);
  register_wizard_commands(*commands_, *this);
}

void App::add_shutdown_step(std::string name, std::function<void()> step) {
  std::lock_guard lock(shutdown_mutex_);
  shutdown_steps_.emplace_back(std::move(name), std::move(step));
}

void App::on_exit_event() {
  std::vector<std::pair<std::string, std::function<void()>>> steps;
  {
    std::lock_guard lock(shutdown_mutex_);
    steps = shutdown_steps_;
  }
  for (auto& [name, step] : steps) {
    try {
      step();
    } catch (const std::exception& e) {
      diag::error("desktop::app", "shutdown step failed", {{"step", name}, {"error", e.what()}});
    }
  }
}

void App::quit() {
  on_exit_event();
  port_->exit(0);
}

}  // namespace desktop
