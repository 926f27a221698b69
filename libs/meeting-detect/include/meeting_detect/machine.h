// The idle, pending and meeting state machine: one tick per poll interval turns the processes
// that hold the microphone into "started" and "ended" events. It has no clock of its own: every
// timer compares the time the caller passes with a stored time of the monotonic clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "meeting_detect/apps.h"

namespace meeting_detect {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;

struct DetectorConfig {
  Duration confirm;    // a candidate must stay this long before a meeting is confirmed
  Duration end_grace;  // the meeting's application must stay absent this long before it ends
  Duration cooldown;   // after an end, nothing becomes pending for this long
  Duration clock_gap;  // a pause between two ticks longer than this restarts the running timers

  static DetectorConfig normal();  // 3 s, 20 s, 5 s, 10 s
  static DetectorConfig fast();    // 1 s, 3 s, 1 s, 10 s
};

struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Pending {
  MeetingApp app;
  Instant since;
  bool operator==(const Pending&) const = default;
};
struct InMeeting {
  MeetingApp app;
  std::optional<Instant> absent_since;
  std::uint64_t id = 0;
  bool dismissed = false;
  // The meeting application's processes when it was last listed: what tells, after detection
  // was switched off and on, whether the same meeting still runs.
  std::vector<std::uint32_t> pids;
  // Since when another known application has been recording without a break: when this meeting
  // ends, that one's confirmation counts from here instead of starting after a cooldown.
  std::optional<Instant> other_since;
  bool operator==(const InMeeting&) const = default;
};
using Phase = std::variant<Idle, Pending, InMeeting>;

struct MeetingEvent {
  enum class Kind { Started, Ended };
  Kind kind = Kind::Started;
  std::uint64_t id = 0;
  MeetingApp app;
  bool session_active = false;  // ended only

  bool operator==(const MeetingEvent&) const = default;
};

// {"kind":"started","id","app"} or {"kind":"ended","id","app","session_active"}.
nlohmann::ordered_json to_json(const MeetingEvent& e);

struct MeetingMachine {
  Phase phase = Idle{};
  DetectorConfig config = DetectorConfig::normal();
  std::optional<Instant> last_tick;
  std::optional<Instant> cooldown_from;
  std::uint64_t next_id = 1;
  bool enabled = false;
  bool session_active = false;
  bool keep_session = false;
  // The meeting that was running when detection was switched off. At the first tick after it is
  // on again the meeting goes on under its id, dismissed as it was, when one of its processes
  // still records; otherwise it is forgotten.
  std::optional<InMeeting> suspended;

  // Back to idle with no stored times (enabling, disabling, ticks while disabled).
  void reset();
  // Switches detection; a change puts the machine back to idle, keeping a running meeting aside.
  void set_enabled(bool on);
};

// {"phase","in_meeting","app","dismissed"} for the machine's phase.
nlohmann::ordered_json state_json(const Phase& phase);

// One tick at `now` with the processes in the source's order; returns the new events (at most one).
std::vector<MeetingEvent> meeting_tick(MeetingMachine& m, Instant now, std::span<const Proc> procs);

}  // namespace meeting_detect
