#include "app/app.h"

#include "app/overlay.h"
#include "ipc/events.h"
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
#include "keep.h"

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
  register_keep(*this);
}

void App::add_shutdown_step(std::string name, std::function<void()> step) {
  std::lock_guard lock(shutdown_mutex_);
  shutdown_steps_.emplace_back(std::move(name), std::move(step));
}

void App::on_exit_event() {
  std::lock_guard exit_lock(exit_steps_mutex_);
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

namespace {
std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void App::keep_at_end(std::int64_t at_ms) {
  if (!keep_page_session) return;
  try {
    keep_page_session(true, at_ms);
  } catch (const std::exception& e) {
    diag::error("desktop::app", "the live session could not be kept", {{"error", e.what()}});
  }
}

void App::leave(bool keep, std::int64_t at_ms) {
  std::lock_guard leaving(leaving_mutex_);
  if (left_) return;
  left_ = true;
  // The page did not save (it is gone, stalled or was never asked): what it would have written
  // is written here, before the shutdown steps stop the session.
  if (keep) keep_at_end(at_ms);
  on_exit_event();
}

void App::quit(bool keep) {
  std::int64_t asked_at = 0;
  {
    std::lock_guard lock(quit_mutex_);
    if (quit_state_ == Quit::Done) return;
    quit_state_ = Quit::Done;
    quit_keeps_ = keep;
    asked_at = quit_asked_at_ ? quit_asked_at_ : unix_ms();
    quit_asked_at_ = asked_at;
  }
  leave(keep, asked_at);
  // A file dialog must not hold the event loop (its own loop runs while it is open).
  if (import_picker) import_picker->close_for_quit();
  port_->exit(0);
}

void App::display_lost() {
  bool keep = true;
  std::int64_t at = 0;
  {
    std::lock_guard lock(quit_mutex_);
    // A quit still waiting for the page will never hear from it now; one already leaving keeps
    // as it decided (here, first, when its own thread has not got to it yet).
    if (quit_state_ != Quit::Done) {
      quit_state_ = Quit::Done;
      quit_keeps_ = true;
      if (!quit_asked_at_) quit_asked_at_ = unix_ms();
    }
    keep = quit_keeps_;
    at = quit_asked_at_;
  }
  leave(keep, at);
}

bool App::quit_pending() {
  std::lock_guard lock(quit_mutex_);
  return quit_state_ == Quit::WaitingForPage;
}

void App::request_quit(QuitFrom from) {
  bool wait = false;
  bool keep = true;
  // An open file dialog closes first: it would hold the event loop, and the page could import
  // from it while it saves for the quit.
  if (import_picker) import_picker->close_for_quit();
  {
    std::lock_guard lock(quit_mutex_);
    if (quit_state_ == Quit::Done) return;
    if (quit_state_ == Quit::WaitingForPage && from == QuitFrom::Outside) return;
    if (quit_state_ == Quit::None) quit_asked_at_ = unix_ms();
    // The page's own quit_app comes after its save when no session runs: nothing to keep for it.
    keep = from == QuitFrom::Outside || live_session_running();
    // Whatever the session's state the page may hold changes not saved yet (an End pressed a
    // moment ago is still taking its last lines and answers): a quit from outside always lets it
    // save them first. The page's own quit_app comes after its save, unless a session still runs
    // (then the call came from elsewhere, or the page did not end it).
    const bool ask_page = from == QuitFrom::Outside || live_session_running();
    if (page_gone_) {
      diag::warn("desktop::app", "the page's web process is gone; Velquin keeps the live session itself and quits");
    } else if (quit_state_ == Quit::None && ask_page && run_later && page_end_limit.count() > 0) {
      // Held for a page that is loaded but does not listen yet (it is starting again after its
      // web process ended): it hears the quit as soon as it does.
      auto sent = ipc::emit_hotkey_event(*port_, "quit", true);
      if (sent.ok()) {
        quit_state_ = Quit::WaitingForPage;
        session_at_request_ = live_session_running();
        wait = true;
      } else {
        diag::warn("desktop::app", "the page could not be asked to save before the quit", {{"error", sent.error()}});
      }
    }
  }
  if (!wait) {
    quit(keep);
    return;
  }
  diag::info("desktop::app", "waiting for the page to end its session and save",
             {{"limit_ms", std::to_string(page_end_limit.count())}});
  run_later(page_end_limit, [this] { page_end_limit_passed(false); });
}

void App::page_end_limit_passed(bool grace_given) {
  if (!quit_pending()) return;
  bool grace = false;
  {
    std::lock_guard lock(quit_mutex_);
    grace = session_at_request_;
  }
  if (!grace_given && grace && page_save_grace.count() > 0 && !live_session_running()) {
    run_later(page_save_grace, [this] { page_end_limit_passed(true); });
    return;
  }
  diag::warn("desktop::app", "the page did not end the live session in time; quitting");
  quit();
}

bool App::page_lost() {
  page_gone_ = true;
  if (quit_pending()) {
    diag::warn("desktop::app", "the page's web process ended during the quit; Velquin keeps the live session itself");
    quit();
    return false;
  }
  {
    std::lock_guard lock(quit_mutex_);
    if (quit_state_ == Quit::Done) return false;
  }
  if (keep_page_session) keep_page_session(false, unix_ms());
  return true;
}

void App::page_loaded() { page_gone_ = false; }

}  // namespace desktop
