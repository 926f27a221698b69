// The live pipeline's judgement: health rules applied to one observation per check, each
// naming a component, a reason and a recovery, and a restart budget per component that decides
// whether a recovery is carried out now, held off, or replaced by giving up. Pure: times are
// passed in, so every rule can be driven deterministically.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "transcription/source.h"

namespace app_core::health {

using transcription::Source;

// The supervised components; the number is also the key of the restart records.
enum Component : std::size_t { kAudio = 0, kSystemCapture = 1, kMicCapture = 2, kSystemWorker = 3, kMicWorker = 4 };
inline constexpr std::size_t kComponentCount = 5;

// "audio", "system-capture", "mic-capture", "system-worker", "mic-worker".
const char* component_id(std::size_t component);
// "audio pipeline", "system-audio capture", "microphone capture",
// "speech recognition (other side)", "speech recognition (you)".
const char* component_display_name(std::size_t component);

struct HealthSettings {
  std::uint64_t heartbeat_timeout_ms = 5000;
  std::uint64_t sound_playing_ms = 3000;
  std::uint64_t system_stall_ms = 3000;
  std::uint64_t mic_stall_ms = 5000;
  std::uint64_t backlog_limit_ms = 15000;
  std::uint64_t request_timeout_ms = 90000;
  std::uint64_t max_restarts = 3;
  std::uint64_t restart_window_ms = 120000;
  std::uint64_t restart_backoff_ms = 1000;
  float sound_threshold = 0.005f;
  // The speech service is told as not transcribing once a worker's requests have failed for a
  // passing reason this long, or a request has been out `slow_factor` times as long as its
  // recent answers to as much audio would take (and at least slow_tell_ms).
  std::uint64_t failing_tell_ms = 1000;
  std::uint64_t slow_tell_ms = 6000;
  std::uint64_t slow_factor = 3;
  // A request out `hang_factor` times as long as the service's recent answers would take (at
  // least hang_floor_ms, at most hang_cap_ms; hang_cap_ms before the service has answered
  // anything) is given up as hung: its worker is replaced with its audio, outside the restart
  // budget (the service failed, not the worker). Each such replacement in a row doubles the
  // next one's bound, up to hang_cap_ms, so a service that is merely that slow gets there.
  std::uint64_t hang_factor = 6;
  std::uint64_t hang_floor_ms = 15000;
  std::uint64_t hang_cap_ms = 45000;
};

// What the speech service is doing, as the live screen tells it.
enum class SpeechState : std::uint8_t {
  Ok,
  Unreachable,  // requests cannot reach it (refused, cut off)
  Failing,      // it answers with errors
  Slow,         // a request has been out far longer than its answers take (or it timed out)
};
// "ok", "unreachable", "failing", "slow".
const char* speech_state_name(SpeechState s);

struct CaptureObservation {
  std::optional<float> peak;       // output peak meter; always absent for the microphone
  std::uint64_t blocks = 0;
  std::uint64_t last_block_ms = 0;  // 0 = none yet
  bool missing = false;
  // The side's stream has ended for good and no new one has been opened yet.
  bool ended = false;
  // A reopen of the side's stream is asked for and not carried out yet.
  bool reopen_pending = false;
  // The stream ended with the sound server itself (it went away): its return is waited for,
  // and the reopen then spends none of the restart budget.
  bool server_gone = false;
};

struct WorkerObservation {
  std::uint64_t backlog = 0;         // frames queued, not yet taken
  std::uint64_t request_age_ms = 0;  // 0 when no request is in flight
  bool alive = true;
  // Moves whenever the worker handles a block or gets an answer: it is getting on.
  std::uint64_t progress = 0;
  // While a request is in flight: how long the service has not answered anything since it went
  // out (a question whether it is there at all counts; for a service that cannot be asked, the
  // request's age). 0 when no request is in flight.
  std::uint64_t service_silent_ms = 0;
  // How long its requests have failed for a passing reason (0: the last one was answered), and
  // the kind of the last failure (transcription::Failure as a number).
  std::uint64_t failing_ms = 0;
  std::uint8_t failure = 0;
  // How long the request in flight may take by the service's recent answers (none before it has
  // answered anything).
  std::optional<std::uint64_t> expected_ms;
  // Requests of this side answered so far in the session (across its workers).
  std::uint64_t answered = 0;
};

// All times are milliseconds since the pipeline started.
struct HealthObservation {
  CaptureObservation system;
  CaptureObservation mic;
  std::array<WorkerObservation, 2> workers;  // System, Mic
  std::uint64_t now_ms = 0;
  std::uint64_t heartbeat = 0;
  bool audio_running = false;
  // The audio worker is reopening a stream, waiting on the sound server (each step of which has
  // its own time limit): a standing heartbeat is then no stall.
  bool audio_busy = false;
  // The sound server does not answer (not running, unreachable, frozen): captures that deliver
  // nothing meanwhile are its absence, not theirs, and are judged again from its return.
  bool server_away = false;
};

struct RecoveryAction {
  enum class Kind { RestartAudio, ReopenStream, RestartWorker, GaveUp };
  Kind kind = Kind::RestartAudio;
  Source source = Source::System;  // ReopenStream, RestartWorker
  std::string text;                // GaveUp
  std::size_t component = kAudio;  // the component reported
  // RestartWorker: its service hung on a request (not the worker's fault: outside the budget).
  bool service_hung = false;

  bool operator==(const RecoveryAction&) const = default;
};

struct ComponentHealth {
  std::vector<std::uint64_t> restarts;  // times of the restarts granted inside the window
  std::uint64_t next_allowed_ms = 0;    // no recovery is granted before this time
  bool gave_up = false;
  std::uint64_t gave_up_ms = 0;  // when: only later signs of life count as recovery
  std::uint64_t answered_at_give_up = 0;  // a recogniser worker: its side's answers then
};

struct HealthMonitor {
  explicit HealthMonitor(HealthSettings s = {}) : settings(s) {}

  bool episode_active = false;
  std::uint64_t episode_started_ms = 0;
  std::map<std::size_t, ComponentHealth> components;  // iterated in component order
  HealthSettings settings;
  std::uint64_t last_heartbeat = 0;
  std::uint64_t heartbeat_changed_ms = 0;
  std::uint64_t last_mic_blocks = 0;
  std::uint64_t mic_blocks_changed_ms = 0;
  // When the heartbeat and the microphone block count last really moved. The two times above
  // are also reset by a report (to time the next one); recovery is judged on these, so that a
  // component is not taken as working again in the very check that gave up on it.
  std::uint64_t heartbeat_moved_ms = 0;
  std::uint64_t mic_blocks_moved_ms = 0;
  // Per recogniser worker: its last progress count and when it last moved.
  std::array<std::uint64_t, 2> worker_progress{};
  std::array<std::uint64_t, 2> worker_progress_ms{};
  // Per recogniser side: requests given up as hung in a row (until one is answered), the answers
  // count when last seen, and the request last given up (its start time + 1).
  std::array<std::uint32_t, 2> hangs_in_row{};
  std::array<std::uint64_t, 2> worker_answered{};
  std::array<std::uint64_t, 2> hung_request{};
  bool initialised = false;

  bool any_gave_up() const;
};

// Applies the rules to one observation; the recoveries to carry out now, in rule order.
std::vector<RecoveryAction> check_health(HealthMonitor& monitor, const HealthObservation& obs);

// The restart budget: appends the proposed action, a GaveUp in its place, or nothing.
void report_problem(HealthMonitor& monitor, std::size_t component, std::uint64_t now_ms, const std::string& reason,
                    RecoveryAction proposed, std::vector<RecoveryAction>& out);

// The given-up components that work again (their records reset), in component order.
std::vector<std::size_t> recovered_components(HealthMonitor& monitor, const HealthObservation& obs);

// How long a request of `expected_ms` (none: the service has not answered yet) may be out before
// it is told as slow, and before it is given up as hung after `hangs_in_row` such in a row.
std::uint64_t slow_after_ms(const HealthSettings& s, const std::optional<std::uint64_t>& expected_ms);
std::uint64_t hung_after_ms(const HealthSettings& s, const std::optional<std::uint64_t>& expected_ms,
                            std::uint32_t hangs_in_row);

struct SpeechVerdict {
  SpeechState state = SpeechState::Ok;
  std::uint64_t for_ms = 0;  // how long it has been so
  Source side = Source::System;  // the side that sees it so (the longer, when both do)
};
// The speech service as the workers see it: the worst of the two sides (a side that cannot reach
// it before one whose service errs, before one that waits on it), and how long.
SpeechVerdict judge_speech_service(const HealthSettings& s, const HealthObservation& obs);

}  // namespace app_core::health
