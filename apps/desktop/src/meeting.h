// Meeting detection in the application: the MeetingHub that owns the detector, the five
// meeting_* commands, and the setup step that switches detection on when the settings ask.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc/command_table.h"
#include "meeting_detect/detector.h"
#include "platform/result.h"

namespace desktop {

class App;

struct MeetingHub {
  // Built from the environment (CVL_MEETING_SNAPSHOT, CVL_MEETING_FAST); disabled, no thread.
  // Dropping the hub stops and joins the detector thread.
  std::shared_ptr<meeting_detect::MeetingDetector> detector = std::make_shared<meeting_detect::MeetingDetector>();
  // Switching detection off waits for the detector's cycle, which may wait on a stuck sound
  // server: that wait runs on a thread of its own, joined once it is over and when the hub goes.
  struct SwitchOff {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex switch_offs_mutex;
  std::vector<SwitchOff> switch_offs;
  MeetingHub() = default;
  MeetingHub(const MeetingHub&) = delete;
  MeetingHub& operator=(const MeetingHub&) = delete;
  ~MeetingHub();
};

// meeting_set_enabled: stores the choice in the settings file (only when it changes), then
// switches the detector and returns its status. A settings failure changes nothing. Switched off,
// the status is that of detection off at once (no error): the detector's last cycle is waited
// for off the caller's thread.
vq::Result<ipc::OJson, std::string> set_meeting_detection(MeetingHub& hub, bool on);

// The setup step: enables detection when the settings load and ask for it; any failure is
// silent and leaves detection off.
void start_meeting_detection_if_enabled(MeetingHub& hub);

void register_meeting_commands(ipc::CommandTable& table, App& app);

}  // namespace desktop
