// The meeting detector: one shared handle that owns the "meeting-detect" thread, which reads
// the activity source once per poll interval, runs the state machine and queues events that
// the page collects with meeting_poll. Every operation may be called from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "meeting_detect/machine.h"
#include "meeting_detect/source.h"

namespace meeting_detect {

struct DetectorOptions {
  // A snapshot file to read instead of the system probe.
  std::optional<std::filesystem::path> snapshot_path;
  // The short timings (confirm 1 s, end 3 s, cooldown 1 s, poll 250 ms) for tests and demos.
  bool fast = false;
  // Opens the activity source; empty: from snapshot_path (the system probe without one).
  SourceFactory factory;
  // The monotonic clock; empty: the steady clock.
  std::function<Instant()> now;
  // Pauses the detector thread, returning early once `stop` is set; empty: slices of at most
  // 50 ms, so a stop request is noticed within 50 ms.
  std::function<void(Duration, const std::atomic<bool>& stop)> sleep;
  // The first meeting's id; empty: first_meeting_id() for this launch.
  std::optional<std::uint64_t> first_id;
};

// Where this launch's meeting ids start: the wall-clock time in milliseconds times 1000, plus
// one. Ids therefore never repeat those of an earlier launch (a session the page made for a
// meeting names it by id), and stay below 2^53, so the page's numbers hold them exactly.
std::uint64_t first_meeting_id(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// CVL_MEETING_SNAPSHOT names the snapshot file (an empty value counts as unset, so the real
// probe is not switched off by accident); CVL_MEETING_FAST, present with any value, picks the
// fast timings. Read once, here.
DetectorOptions options_from_environment();

struct MeetingStatus {
  bool enabled = false;
  bool supported = true;
  bool monitoring = false;
  std::optional<std::string> error;
  Phase phase = Idle{};
  std::vector<MeetingEvent> events;
};

// {"enabled","supported","monitoring","error","state","events"}, every key present.
nlohmann::ordered_json to_json(const MeetingStatus& s);

class MeetingDetector {
 public:
  MeetingDetector();  // options_from_environment()
  explicit MeetingDetector(DetectorOptions options);
  // Disables detection: the thread is stopped and joined.
  ~MeetingDetector();
  MeetingDetector(const MeetingDetector&) = delete;
  MeetingDetector& operator=(const MeetingDetector&) = delete;

  // On: starts the thread when none runs. Off: resets the phase, empties the queue, clears the
  // error and joins the thread. A change of the flag puts the machine back to idle.
  void set_enabled(bool on);
  // The status, handing over (and removing) every event queued since the previous poll.
  MeetingStatus poll();
  // "ended" events then carry session_active false until set_session_active(false).
  void keep_session();
  // While a live session runs no "started" event is queued; false also clears keep_session.
  void set_session_active(bool active);
  // Marks the current meeting dismissed (phase meeting only).
  void dismiss();

  Duration poll_interval() const { return poll_interval_; }
  const DetectorConfig& config() const { return config_; }

 private:
  struct Shared {
    std::mutex mutex;
    std::deque<MeetingEvent> queue;
    std::optional<std::string> error;
    MeetingMachine machine;
  };
  static void run(std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<bool>> stop, SourceFactory factory,
                  Duration poll_interval, std::function<Instant()> now,
                  std::function<void(Duration, const std::atomic<bool>&)> sleep);

  std::mutex slot_mutex_;  // taken before shared_->mutex, never after it
  std::optional<std::thread> thread_;
  // Whether a thread runs, for poll(): read without the slot lock, which a switch-off holds while
  // it waits for a cycle on a sound server that may be stuck.
  std::atomic<bool> monitoring_{false};
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  SourceFactory factory_;
  DetectorConfig config_;
  Duration poll_interval_;
  std::function<Instant()> now_;
  std::function<void(Duration, const std::atomic<bool>&)> sleep_;
};

}  // namespace meeting_detect
