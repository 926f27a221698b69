// The pipeline supervisor, the body of the "watchdog" thread: on a fixed tick it polls the
// device lists and follows the system's default devices, and at a longer interval it applies
// the health rules and carries out what they return (restart the audio worker, reopen a
// capture stream, replace a recogniser worker, give up on a component). Everything it does is
// reported through notices and pipeline events; every automatic recovery adds one to
// `recoveries`. Workers it replaces are cancelled and joined with a deadline, never left to
// run on unowned.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app_core/health.h"
#include "app_core/live.h"

namespace app_core::live {

health::HealthSettings health_settings(const LiveConfig& config);

// How long a replaced worker has to end once cancelled before it is handed to the registry of
// released threads (which joins it whenever it ends).
inline constexpr std::chrono::milliseconds kReplacedJoinLimit{2000};

// How often the devices are looked at while a side's stream is dead (at most; never less
// often than the configured device poll).
inline constexpr std::uint64_t kDeadSidePollMs = 250;

// Asking the recogniser whether it answers (a second of silence to transcribe): each such
// request is given up after kProbeLimitMs, and the next goes out kProbeIntervalMs after the
// previous one at the earliest. Once a worker was replaced for a stalled recogniser, a request
// in flight kSuspectRequestMs is enough to ask.
inline constexpr std::uint64_t kProbeLimitMs = 1500;
// A service that is merely slow (a local server on a busy machine) is given longer each time a
// question goes unanswered, doubling up to this; an answer brings the limit back to the first.
inline constexpr std::uint64_t kProbeLimitMaxMs = 12000;
inline constexpr std::uint64_t kProbeIntervalMs = 1000;
inline constexpr std::uint64_t kSuspectRequestMs = 1500;
// Whether the speech service answers at all (a request that needs no recognition) is asked
// while a request has been in flight kServiceCheckAfterMs, at most every kServiceCheckIntervalMs,
// each question given kServiceCheckLimitMs.
inline constexpr std::uint64_t kServiceCheckAfterMs = 1000;
inline constexpr std::uint64_t kServiceCheckIntervalMs = 1000;
inline constexpr std::uint64_t kServiceCheckLimitMs = 2000;

class Supervisor {
 public:
  Supervisor(SharedLive shared, LiveConfig config, audio_capture::SharedCaptureBackend backend);
  // Joins every worker it started or replaced, within a deadline.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The thread body: ticks until `stop`.
  void run();
  // One device poll and one health check; public so that tests can drive them one at a time.
  // The poll answers whether the devices could be listed.
  bool poll_devices();
  void health_check();
  // Adopts `device` for `source` and asks the audio worker to reopen its stream there.
  void switch_to_device(Source source, const DeviceInfo& device, const std::string& reason);

  const health::HealthMonitor& monitor() const { return monitor_; }
  // Replaced workers not yet joined.
  std::size_t retiring_count() const { return retiring_.size(); }
  // Joins replaced workers that have ended; hands those past their deadline to the registry.
  void reap(bool wait_all = false);

 private:
  // What the health rules are shown at a check.
  health::HealthObservation observe();
  // Whether the rules would take a capture that stopped delivering (its stream still open) for
  // stalled now.
  bool capture_stall_due(const health::HealthObservation& obs) const;
  void carry_out(const health::RecoveryAction& action);
  void retire(ThreadHandle thread);
  // Asks the audio worker to reopen the side's stream at once, with a fresh count of attempts.
  void request_reopen(Source s);
  // The side's stream has ended and no new one is open (the microphone only when it is used).
  bool side_dead(Source s) const;
  // A dead side whose device is present and for which no reopen is asked for yet.
  bool dead_side_unattended() const;
  // The side's stream ended with the sound server and its device is not known to be gone.
  bool waits_for_server(Source s) const;
  // Sides whose stream ended with the sound server: noted once per end (the reopen to come is
  // told once it has happened), outside the restart budget. The reopen itself is asked for by
  // the device poll once the server lists the device again.
  void await_server(Source s);
  // The server does not answer: nothing is tried on the side until it lists the device again.
  void hold_for_server(Source s);
  // The server answers but lists no real device of the side's kind yet: it is still coming back
  // (for at most LiveConfig::server_return_grace_ms, after which the device texts apply).
  bool server_still_returning(Source s, const std::vector<DeviceInfo>& devices);
  // The sound-server notice, shown while a side waits for the server.
  void show_server_notice(bool waiting);
  // A recovery is told (and counted) once it has happened: the reopen of a side asked for now,
  // or the set-up of the audio worker just started, is watched for here.
  void expect_reopen(Source s);
  void confirm_recoveries();
  // Counts one recovery of `component` and tells the user.
  void count_recovery(std::size_t component, std::string text);
  // Given-up components that work again are counted (unless their recovery already was, by
  // the reopen or restart that brought them back) and their give-up notices removed.
  void check_recovered(const health::HealthObservation& obs);
  // Asks a recogniser that keeps a request in flight whether it answers at all; a request that
  // stays lost while it answers is sent again.
  void watch_recogniser();
  // Asks the speech service, while a request is out, whether it answers at all.
  void watch_service();
  // Tells the truth about the speech service on the live screen (and to whoever restarts it).
  void judge_speech(const health::HealthObservation& obs);
  // A worker replaced is told as recovered once its side is answered again.
  void confirm_worker_recoveries(const std::array<std::uint64_t, 2>& answered);
  // Requests answered per side so far (across its workers).
  std::array<std::uint64_t, 2> answers_seen();

  SharedLive shared_;
  LiveConfig config_;
  audio_capture::SharedCaptureBackend backend_;
  health::HealthMonitor monitor_;
  // The audio worker this supervisor started last (the one started with the pipeline belongs
  // to the pipeline's handle).
  std::optional<ThreadHandle> audio_;
  struct Retiring {
    ThreadHandle thread;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<Retiring> retiring_;
  // A listing failed: the sound server does not answer (until a listing succeeds again).
  bool server_lost_ = false;
  // A recovery asked for and not happened yet: it is told once the counter it waits on (the
  // side's reopens, or the audio workers' starts) has passed `baseline`.
  struct Expected {
    bool pending = false;
    std::uint64_t baseline = 0;
  };
  std::array<Expected, 2> reopen_expected_{};
  Expected audio_expected_;
  // Per side: the end of its stream with the sound server was noted (until the side is alive).
  std::array<bool, 2> awaiting_server_{};
  // Per side: the reopen for the server's return was asked for (once per return).
  std::array<bool, 2> server_reopen_asked_{};
  // Per side: since when the server answers without a real device of the side's kind (+ 1; 0 =
  // not so).
  std::array<std::uint64_t, 2> returning_since_ms_{};
  bool server_notice_shown_ = false;
  // Per component: when a recovery of it was last counted (+ 1; 0 = never).
  std::array<std::uint64_t, health::kComponentCount> counted_ms_{};
  // The request asking the recogniser whether it answers, on a thread of its own.
  struct Probe {
    bool answered = false;  // written by its thread before it finishes
    bool cancelled = false;
    std::uint64_t sent_ms = 0;
    std::shared_ptr<transcription::Transcriber> client;
  };
  std::shared_ptr<Probe> probe_;
  std::optional<ThreadHandle> probe_thread_;
  std::uint64_t last_probe_ms_ = 0;  // + 1; 0 = never
  std::uint32_t probes_unanswered_ = 0;  // in a row
  // A worker was replaced for a stalled recogniser and no answer has been seen since.
  bool recogniser_suspect_ = false;
  // Per side: the request (its decode_started_ms) already sent again.
  std::array<std::uint64_t, 2> resent_request_{};
  // The question whether the speech service answers at all, on a thread of its own.
  struct ServiceCheck {
    std::optional<bool> answer;  // written by its thread before it finishes
    std::shared_ptr<transcription::Transcriber> client;
  };
  std::shared_ptr<ServiceCheck> service_check_;
  std::optional<ThreadHandle> service_thread_;
  std::uint64_t last_service_check_ms_ = 0;  // + 1; 0 = never
  // When the service last answered anything (+ 1; 0 = never).
  std::uint64_t service_answered_ms_ = 0;
  // When a question of whether the service answers last went unanswered (+ 1; 0 = never).
  std::uint64_t service_missed_ms_ = 0;
  // The service's client cannot tell whether it answers: a request's age stands for its silence.
  bool service_unaskable_ = false;
  // Per side: the answers of the workers it replaced (so that the side's count never goes back),
  // and the replacements not yet told as recovered (told once the side is answered again, with
  // the side's answers at the replacement).
  std::array<std::uint64_t, 2> answered_before_{};
  std::array<std::uint32_t, 2> unconfirmed_restarts_{};
  std::array<std::uint64_t, 2> answered_at_restart_{};
  // Per side: since when (+ 1; 0 = not) a request the service hung on was given up with no
  // answer since: the service is still not transcribing, whatever age the request sent again has.
  std::array<std::uint64_t, 2> hung_since_ms_{};
  std::array<std::uint64_t, 2> answered_at_hang_{};
  // The speech service's state as last told, and whether its notice is up.
  health::SpeechState speech_told_ = health::SpeechState::Ok;
  bool speech_notice_shown_ = false;
};

void live_watchdog(SharedLive shared, LiveConfig config, audio_capture::SharedCaptureBackend backend);

}  // namespace app_core::live
