/*
 * Carries the meeting detection choice between the page, the settings file and the detector in
 * MeetingHub. A change is saved first and then passed to the detector, so a failed load or save
 * leaves the detector as it was. Switching off runs on a thread kept in the hub, and the reply
 * describes detection as off without waiting for that thread. The command handlers hold the hub
 * weakly.
 */
#include "meeting.h"

#include "app/app.h"
#include "settings/settings.h"

#include <system_error>

namespace desktop {

namespace {

ipc::OJson status_reply(MeetingHub& hub) { return meeting_detect::to_json(hub.detector->poll()); }

}  // namespace

vq::Result<ipc::OJson, std::string> set_meeting_detection(MeetingHub& hub, bool on) {
  auto path = settings::resolve_settings_path();
  if (!path) return vq::fail(path.error());
  // Read and saved under the settings folder's lock: another process's edit in between stays.
  settings::SettingsEditLock edit(path.value());
  auto loaded = settings::load_settings(path.value());
  if (!loaded) return vq::fail(loaded.error().message());
  settings::Settings s = std::move(loaded.value());
  // The same choice again writes nothing, yet the detector is still told below.
  if (s.meeting_detect != on) {
    s.meeting_detect = on;
    auto saved = settings::save_settings(s, path.value());
    if (!saved) return vq::fail(saved.error().message());
  }
  if (on) {
    hub.detector->set_enabled(true);
    return status_reply(hub);
  }
  {
    std::lock_guard lock(hub.switch_offs_mutex);
    // Finished threads are collected here, so the list does not grow with each switch-off. `done`
    // is the thread's last step, which makes this join short; entries still running stay for a
    // later call or the destructor.
    for (auto it = hub.switch_offs.begin(); it != hub.switch_offs.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = hub.switch_offs.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      // The thread holds its own references to the detector and the flag, and never touches the
      // hub or its mutex.
      std::thread t([detector = hub.detector, done] {
        detector->set_enabled(false);
        done->store(true);
      });
      hub.switch_offs.push_back({std::move(t), done});
    } catch (const std::system_error&) {
      hub.detector->set_enabled(false);  // no thread for it: waited for here
    }
  }
  // The detector may still be in its last cycle, so the polled status can say enabled. The fields
  // below are overwritten to make the reply read as off and idle.
  auto status = hub.detector->poll();
  status.enabled = false;
  status.monitoring = false;
  status.error.reset();
  status.phase = meeting_detect::Idle{};
  return meeting_detect::to_json(status);
}

MeetingHub::~MeetingHub() {
  // Holding the mutex while joining cannot deadlock, since the threads do not take it. The
  // detector member is released after this body.
  std::lock_guard lock(switch_offs_mutex);
  for (auto& s : switch_offs)
    if (s.thread.joinable()) s.thread.join();
}

void start_meeting_detection_if_enabled(MeetingHub& hub) {
  auto path = settings::resolve_settings_path();
  if (!path) return;
  auto loaded = settings::load_settings(path.value());
  if (!loaded) return;
  if (loaded.value().meeting_detect) hub.detector->set_enabled(true);
}

void register_meeting_commands(ipc::CommandTable& table, App& app) {
  std::weak_ptr<MeetingHub> weak = app.hubs().get<MeetingHub>();
  auto hub_of = [weak]() {
    auto hub = weak.lock();
    if (!hub) throw std::logic_error("state hub not registered: MeetingHub");
    // The returned pointer keeps the hub alive until the calling expression has ended.
    return hub;
  };
  table.add_sync("meeting_poll", [hub_of](const ipc::Args&) -> ipc::Reply { return status_reply(*hub_of()); });
  // Switching detection off waits for the detector's cycle, which may wait on a stuck sound
  // server: never on the event loop.
  table.add_async_blocking("meeting_set_enabled", [hub_of](const ipc::Args& args) -> ipc::Reply {
    const bool on = args.flag("on");
    auto r = set_meeting_detection(*hub_of(), on);
    if (!r) return vq::fail(r.error());
    return std::move(r.value());
  });
  table.add_sync("meeting_keep_session", [hub_of](const ipc::Args&) -> ipc::Reply {
    hub_of()->detector->keep_session();
    return ipc::null_reply();
  });
  table.add_sync("meeting_dismiss", [hub_of](const ipc::Args&) -> ipc::Reply {
    hub_of()->detector->dismiss();
    return ipc::null_reply();
  });
  table.add_sync("meeting_session_active", [hub_of](const ipc::Args& args) -> ipc::Reply {
    const bool active = args.flag("active");
    hub_of()->detector->set_session_active(active);
    return ipc::null_reply();
  });
}

}  // namespace desktop
