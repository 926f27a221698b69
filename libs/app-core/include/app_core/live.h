// The live pipeline: its configuration, the state its threads share, notices and pipeline
// events, and starting and stopping it.
//
// Threads of a running pipeline: "stt-System-{n}" and "stt-Mic-{n}" (the recogniser workers,
// n = restart generation), "audio" (the frame worker) and "watchdog" (the supervisor); the
// audio device facility adds its own event-loop thread. Every thread holds the pipeline's
// LiveShared through shared ownership; a thread that does not end within its join limit is
// handed to a registry that joins it once it ends (and at process exit, with a deadline).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_core/health.h"
#include "audio_capture/devices.h"
#include "platform/result.h"
#include "transcription/source.h"
#include "transcription/streamer.h"
#include "transcription/transcriber.h"

namespace app_core::live {

inline constexpr const char* kTarget = "app_core::live";

// The output side's notice while the session waits for an output device (at the start or after
// its device went, following the default).
inline constexpr const char* kNoOutputText = "No audio output device is available right now. Waiting for one.";
// The notice while the sound server itself is away (not running, restarting, or not answering),
// or back without its devices yet.
inline constexpr const char* kSoundServerKey = "sound-server";
// The notice while the speech server's port on this computer is another account's (a decode was
// refused for it): the session reads "failed" until no refusal has come for a while.
inline constexpr const char* kSpeechPortTakenKey = "speech-port-taken";
inline constexpr std::uint64_t kSpeechPortTakenMs = 15000;
// "Another account on this computer has taken the speech port 8082: nothing of the meeting is
// sent there. Start your speech server again or pick another port."
std::string speech_port_taken_text(std::uint16_t port);
inline constexpr const char* kSoundServerText =
    "The sound server is not answering: it is not running, is restarting or is stuck. The session waits for it and "
    "carries on when it is back; your transcript is kept.";
// The notice while the speech service does not transcribe (it cannot be reached, errs, or has a
// request out far longer than its answers take): the session reads "failed" until it answers.
inline constexpr const char* kSpeechServiceKey = "speech-service";
// The notice of the live-session commands' check at the start whether the service can be reached
// at all: the pipeline's own notice, once it has one, tells the same story better and replaces it.
inline constexpr const char* kSpeechCheckKey = "speech-unanswered";
// What the speech service did, for whoever can do something about it (the servers supervisor
// restarts a server Velquin started): it cannot be reached, it answers with errors, or it hung on
// a request (which was given up).
enum class ServiceTrouble { Unreachable, Failing, Hung };
// "unreachable", "failing", "hung".
const char* service_trouble_name(ServiceTrouble t);
// The recovery told when a server that kept the streams open (it froze) answers again.
inline constexpr const char* kSoundServerRecoveryKey = "recovery-sound-server";
inline constexpr const char* kSoundServerBackText = "The sound server is answering again; the session carries on.";

using transcription::Source;
using audio_capture::DeviceInfo;
using audio_capture::DeviceKind;
using transcription::streamer::StreamerConfig;
using transcription::streamer::WorkerStatus;
using FrameChannel = transcription::streamer::FrameChannel;
using LineChannel = transcription::streamer::SegmentChannel;

// The health rules' settings (heartbeat_timeout_ms .. sound_threshold) are the supervisor's own
// record, taken in whole so that their defaults live in one place.
struct LiveConfig : health::HealthSettings {
  std::string server_url = "http://127.0.0.1:8082";
  std::optional<std::string> language = std::string("en");
  std::optional<std::string> output_device;
  std::optional<std::string> input_device;
  std::optional<std::filesystem::path> dump_dir;
  transcription::SharedTranscriberFactory transcriber_factory;
  double align_latency_ms = 80.0;
  std::uint64_t startup_skip_ms = 2000;
  std::uint64_t check_interval_ms = 1000;
  std::uint64_t device_poll_ms = 2000;
  std::uint64_t preroll_ms = 300;
  std::uint64_t end_silence_ms = 700;
  std::uint64_t tail_ms = 200;
  std::uint64_t min_voiced_ms = 200;
  std::uint64_t interim_interval_ms = 1000;
  std::uint64_t max_utterance_ms = 20000;
  std::uint64_t sentence_hold_ms = 2200;
  double stock_phrase_rms = 0.012;
  std::uint32_t onset_frames = 3;
  bool use_mic = true;
  bool noise_suppression = false;
  bool mic_gate = true;
  // How long start_live_pipeline waits for the audio worker's start-up report.
  std::chrono::milliseconds startup_timeout{10000};
  // A recogniser request in flight this long makes the supervisor ask the service, with a short
  // request of its own, whether it answers at all; when it does while the request is still in
  // flight, that request is taken as lost and sent again.
  std::uint64_t stuck_request_ms = 5000;
  // How long a sound server that answers again but lists no real device of a side's kind counts
  // as still coming back (PipeWire answers before its devices are in place); after that the
  // side's device texts apply.
  std::uint64_t server_return_grace_ms = 30000;
  // Texts never to show in an event, a notice or a log line (API keys): replaced by
  // "[redacted]" wherever they appear, as is the user information of any address.
  std::vector<std::string> secrets;
  // A final decode that fails for a passing reason is tried again after a pause growing from
  // retry_first_ms to retry_max_ms; speech waits for the service at most keep_untranscribed_ms
  // (then the oldest goes, marked); see transcription::streamer::StreamerConfig.
  std::uint64_t retry_first_ms = 500;
  std::uint64_t retry_max_ms = 5000;
  std::uint64_t keep_untranscribed_ms = 600000;
  std::uint32_t tries_while_answering = 3;
  // How the speech service is named in the live screen's notices ("whisper.cpp [whisper-local]");
  // empty: not named.
  std::string speech_label;
  // Told (on the supervisor's thread; it must not wait) when the speech service cannot be
  // reached or errs (once each time it starts to), and each time a request it hung on is given
  // up. Empty: nobody is told.
  std::function<void(Source side, ServiceTrouble trouble)> on_service_trouble;

  StreamerConfig streamer_config() const;
};

LiveConfig default_live_config();

struct LiveError {
  enum class Kind { Audio, Startup };
  Kind kind = Kind::Startup;
  std::string text;

  static LiveError audio(std::string t) { return {Kind::Audio, std::move(t)}; }
  static LiveError startup(std::string t) { return {Kind::Startup, std::move(t)}; }
  // "audio: {}" or "startup: {}"
  std::string message() const;
  bool operator==(const LiveError&) const = default;
};

struct LiveNotice {
  std::optional<std::uint64_t> expires_ms;
  std::string text;
  std::string key;
  std::uint8_t severity = 0;
};

struct NoticeSummary {
  std::string text;
  std::uint64_t recoveries = 0;
  std::uint8_t worst = 0;
};

struct PipelineEvent {
  std::string detail;
  std::string component;
  std::string kind;
  std::uint64_t t_ms = 0;
};

inline constexpr std::size_t kEventRingCapacity = 200;

namespace detail {
// Throws std::system_error when tests asked thread starts of this name to fail.
void check_thread_start(const std::string& name);
}  // namespace detail

// Tests: every later start of a pipeline thread whose name begins with `prefix` fails as if
// the system refused it (an empty prefix ends this).
void fail_thread_starts_for_tests(std::string prefix);

// A thread that can be joined with a time limit.
class ThreadHandle {
 public:
  ThreadHandle() = default;
  // Starts `body` on a thread named `name` (at most 15 characters are kept). Throws
  // std::system_error when the thread cannot be started.
  template <class F>
  static ThreadHandle spawn(std::string name, F body);
  ThreadHandle(ThreadHandle&&) noexcept = default;
  ThreadHandle& operator=(ThreadHandle&&) noexcept = default;
  ~ThreadHandle();

  bool valid() const { return thread_.joinable(); }
  bool finished() const { return done_ && done_->load(); }
  const std::string& name() const { return name_; }

 private:
  friend void join_with_timeout(ThreadHandle handle, double seconds);
  static void set_current_name(const std::string& name);
  static void set_name(std::thread& t, const std::string& name);
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> done_;
  std::string name_;
};

template <class F>
ThreadHandle ThreadHandle::spawn(std::string name, F body) {
  detail::check_thread_start(name);
  ThreadHandle h;
  h.done_ = std::make_shared<std::atomic<bool>>(false);
  h.name_ = name;
  h.thread_ = std::thread([done = h.done_, name, body = std::move(body)]() mutable {
    set_current_name(name);
    try {
      body();
    } catch (...) {
      // The body records its own failures; nothing escapes a pipeline thread.
    }
    done->store(true);
  });
  set_name(h.thread_, h.name_);  // named before spawn returns, whatever the thread has done yet
  return h;
}

// Joins a finished thread; one that does not finish within `seconds` goes to the registry of
// released threads, which joins it once it ends.
void join_with_timeout(ThreadHandle handle, double seconds);
// Joins every released thread that ends within `limit`; returns how many are still running.
std::size_t join_released_threads(std::chrono::milliseconds limit);
std::size_t released_thread_count();

// The recogniser client of one worker. The worker calls it; the supervisor may cancel it (the
// worker is being replaced) or have the request in flight sent again on a fresh client, when
// the service answers others while that request stays lost (a connection that died while the
// service or the network was away).
class WorkerClient final : public transcription::Transcriber {
 public:
  WorkerClient(transcription::TranscriberPtr first, transcription::SharedTranscriberFactory factory);
  vq::Result<std::string, std::string> transcribe(std::span<const float> samples) override;
  // Ends the request in flight and every later one.
  void cancel() override;
  // Abandons the request in flight and sends it again with a client made afresh (once per
  // call). False when no request is in flight or the client was cancelled.
  bool resend();
  // The kind of the last request's failure (Cancelled once cancelled).
  transcription::Failure last_failure() const override;

 private:
  mutable std::mutex m_;
  transcription::Failure last_failure_ = transcription::Failure::None;
  std::shared_ptr<transcription::Transcriber> current_;
  transcription::SharedTranscriberFactory factory_;
  bool cancelled_ = false;
  bool in_flight_ = false;
  bool resend_ = false;
};

struct WorkerSlot {
  std::shared_ptr<FrameChannel> frames_tx;
  // The worker's client, shared so that a replaced worker's request in flight can be cancelled
  // and a lost one sent again.
  std::shared_ptr<WorkerClient> client;
  std::shared_ptr<WorkerStatus> status = std::make_shared<WorkerStatus>();
  std::optional<ThreadHandle> thread;
  std::uint64_t generation = 0;
  // Where the worker hands its unfinished audio to the one that replaces it.
  std::shared_ptr<transcription::streamer::Handover> handover;
};

struct DeviceState {
  std::string system_device_id, mic_device_id;
  std::string system_device_name, mic_device_name;
  bool system_pinned = false, mic_pinned = false;
  bool system_missing = false, mic_missing = false;
};

using Counter = std::atomic<std::uint64_t>;

struct LiveShared {
  std::shared_ptr<LineChannel> line_tx;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  transcription::SharedTranscriberFactory worker_factory;

  Counter frames_processed{0}, system_gaps{0}, system_gap_samples{0}, system_underruns{0}, mic_underruns{0},
      system_underrun_samples{0}, system_blocks_dropped{0}, mic_blocks_dropped{0}, stream_errors{0},
      stream_glitches{0}, aec_failures{0}, stt_errors{0}, mic_frames_withheld{0}, resample_errors{0},
      frames_not_delivered{0}, recoveries{0}, mic_silent_ms{0};
  // Samples dropped because a side ran more than half a second ahead of its own capture times: audio
  // a server held back and handed over at once (both sides summed).
  Counter queue_overflow_samples{0};

  std::atomic<std::uint32_t> system_level{0}, mic_level{0};  // float bit patterns
  std::atomic<bool> system_muted{false}, mic_muted{false};
  Counter heartbeat{0};
  Counter system_blocks{0}, mic_blocks{0}, system_last_block_ms{0}, mic_last_block_ms{0};
  std::atomic<bool> audio_running{false};
  // Audio worker threads alive: a replacement waits for its predecessor before it opens the
  // diagnostics dump, so that the two never write the same files.
  std::atomic<int> audio_workers{0};

  std::mutex audio_retire_mutex;
  std::shared_ptr<std::atomic<bool>> audio_retire = std::make_shared<std::atomic<bool>>(false);

  std::array<std::mutex, 2> worker_mutex;
  std::array<WorkerSlot, 2> workers;
  StreamerConfig streamer_config;

  std::mutex notices_mutex;
  std::vector<LiveNotice> notices;
  // Tests: called with every notice as it is set, under the notices mutex (set it under that
  // mutex too). Empty in the product.
  std::function<void(const LiveNotice&)> notice_observer;

  std::mutex devices_mutex;
  DeviceState devices;

  std::array<Counter, 2> reopen_attempts{};
  std::array<Counter, 2> reopen_not_before_ms{};

  std::mutex events_mutex;
  std::deque<PipelineEvent> events;

  bool use_mic = true;
  std::vector<std::string> secrets;  // redacted from every event and notice
  std::atomic<bool> stop{false};
  std::array<std::atomic<bool>, 2> reopen_requested{};
  // Per side: its stream has ended for good (the sound server went away, the device was
  // removed) and no new one is open yet. Set and cleared by the audio worker.
  std::array<std::atomic<bool>, 2> stream_ended{};
  // Per side: that end came with the loss of the sound server itself (set with stream_ended).
  // Waiting for a server that is away is not a failure of the stream: it spends no restart.
  std::array<std::atomic<bool>, 2> server_gone{};
  // Per side: streams the audio worker reopened (+1 per success), so that the supervisor tells
  // of a recovery once it has happened rather than when it asked for it.
  std::array<Counter, 2> reopens{};
  // The sound server does not answer (the supervisor's listing, or the audio worker's reopen,
  // found it not running, unreachable or not answering in time): no reopen is tried until the
  // supervisor finds it answering again, and a reopen that failed meanwhile is not the device's
  // fault.
  std::atomic<bool> server_away{false};
  // A side still waits for the sound server (gone, or back without its devices yet): its notice
  // stays true beside the other side's recovery.
  std::atomic<bool> server_waited{false};
  // Per side: speech that was not transcribed (milliseconds, summed over the session): kept
  // past its bound, refused by the service, lost with a worker that could not hand over, or
  // left when the session ended without waiting for it. Each stretch has its mark in the lines.
  std::array<Counter, 2> untranscribed_ms{};
  // The recognisers' common record of their service (answers and how long they take).
  std::shared_ptr<transcription::streamer::ServiceRecord> service =
      std::make_shared<transcription::streamer::ServiceRecord>();
  // Set when what the recognisers still hold is to be marked instead of transcribed (the
  // Untranscribed reason + 1): the stop does so when its wait is cut short.
  std::shared_ptr<std::atomic<std::uint8_t>> skip = std::make_shared<std::atomic<std::uint8_t>>(0);
  // The supervisor's judgement of the speech service, for the live screen: a SpeechState as a
  // number, and since when (ms since started_at + 1; 0 when ok).
  std::atomic<std::uint8_t> speech_state{0};
  Counter speech_state_since_ms{0};
  // Audio workers that finished their set-up (+1 each).
  Counter audio_starts{0};
  // The audio worker is waiting on the sound server to reopen a stream since this time (+ 1;
  // 0 = not): each step there has its own time limit, and the heartbeat stands still meanwhile.
  Counter reopen_busy_since_ms{0};

  // Milliseconds since started_at.
  std::uint64_t now_ms() const;
  float level(Source s) const;
  void store_level(Source s, float v);
};

using SharedLive = std::shared_ptr<LiveShared>;

// `text` with the pipeline's secrets and the user information of addresses redacted.
std::string scrub_text(const LiveShared& shared, std::string_view text);

void record_event(LiveShared& shared, std::string_view component, std::string_view kind, std::string_view detail);
void set_notice(LiveShared& shared, std::string_view key, std::uint8_t severity, std::string text,
                std::optional<std::uint64_t> lifetime_ms);
// The key of a component's recovery notice: "recovery-audio", "recovery-system-capture",
// "recovery-mic-capture", and "recovery-speech" for both recognisers (their text is the same).
// Each capture side has its own, so that one side's recovery never hides the other's.
std::string recovery_notice_key(std::size_t component);
// Tells of a recovery that has happened: severity 1 for 15 s under the component's key.
void post_recovery_notice(LiveShared& shared, std::size_t component, std::string text);
// The caller holds the notices mutex.
void remove_notice(std::vector<LiveNotice>& notices, std::string_view key);

struct LiveStats {
  double seconds = 0.0;
  std::uint64_t system_gaps = 0;
  double system_gap_seconds = 0.0;
  std::uint64_t system_underruns = 0;
  std::uint64_t mic_underruns = 0;
  std::uint64_t system_blocks_dropped = 0;
  std::uint64_t mic_blocks_dropped = 0;
  std::uint64_t stream_errors = 0;
  std::uint64_t stream_glitches = 0;
  std::uint64_t aec_failures = 0;
  std::uint64_t stt_errors = 0;
  double mic_withheld_seconds = 0.0;
  std::uint64_t resample_errors = 0;
  std::uint64_t frames_not_delivered = 0;
  std::uint64_t recoveries = 0;
};

// A running pipeline. Dropped without stop_live_pipeline (an early return), it stops and joins
// its threads itself rather than leaving them running on.
struct LivePipeline {
  std::string system_device_name;
  std::string mic_device_name;
  SharedLive shared;
  std::unique_ptr<std::mutex> audio_thread_mutex = std::make_unique<std::mutex>();
  std::optional<ThreadHandle> audio_thread;
  std::optional<ThreadHandle> watchdog_thread;

  LivePipeline() = default;
  LivePipeline(LivePipeline&& other) noexcept = default;
  LivePipeline& operator=(LivePipeline&& other) noexcept;
  ~LivePipeline();
};

struct DeviceNames {
  std::string system;
  std::string mic;
};
DeviceNames live_device_names(const LivePipeline& p);
std::vector<PipelineEvent> live_event_ring_snapshot(const LivePipeline& p);
NoticeSummary live_notice_summary(const LivePipeline& p);
NoticeSummary live_notice_summary(LiveShared& shared);

// The record of "live-diagnostics.jsonl" for one event (without the line feed).
std::string event_jsonl_line(const PipelineEvent& e, std::int64_t session_end_unix);

// Starts the pipeline; returns once the audio worker reports that capture runs (or failed, or
// did not report within config.startup_timeout).
vq::Result<LivePipeline, LiveError> start_live_pipeline(LiveConfig config, std::shared_ptr<LineChannel> line_tx,
                                                       audio_capture::SharedCaptureBackend backend);
// Set by the caller while a stop runs when the last utterance is no longer wanted (the process is
// ending): the recognition workers' requests are cancelled at once instead of after their wait,
// and what they still hold is marked as not transcribed ("Velquin closed before...").
using StopHurry = std::shared_ptr<std::atomic<bool>>;
// How a stop waits for the lines still to come from the audio already captured: for as long as
// the recognisers get on with it, but no longer than `limit`, nor once they have not moved for
// `stall` (a service that does not answer). Then, or as soon as the pipeline's `skip` is set
// (the user does not want to wait) or `hurry` (the process ends), what is left is marked as not
// transcribed, for `why` (skip's own reason when it was set).
struct StopOptions {
  StopHurry hurry;
  std::chrono::milliseconds stall{30000};
  std::chrono::milliseconds limit{300000};
  transcription::streamer::Untranscribed why = transcription::streamer::Untranscribed::SessionEnded;
};
LiveStats stop_live_pipeline(LivePipeline pipeline, StopHurry hurry = nullptr);
LiveStats stop_live_pipeline(LivePipeline pipeline, StopOptions options);
// Has the recognisers of a pipeline being stopped mark what they still hold, for `why`, instead
// of waiting for the service (a no-op once set).
void skip_untranscribed(LiveShared& shared, transcription::streamer::Untranscribed why);

vq::Result<DeviceInfo, LiveError> pick_capture_device(const std::vector<DeviceInfo>& devices, DeviceKind kind,
                                                      const std::optional<std::string>& wanted);
// The start's refusal when no device of `kind` fits: "startup: no matching Input device".
LiveError no_matching_device(DeviceKind kind);

using StartupSender = std::shared_ptr<transcription::Channel<vq::Result<bool, LiveError>>>;

// A replacement takes over what `predecessor` (the hand-over of the worker it replaces) leaves.
vq::Result<WorkerSlot, std::string> spawn_stt_worker(
    const SharedLive& shared, Source source, std::uint64_t generation,
    std::shared_ptr<transcription::streamer::Handover> predecessor = nullptr);
// The notice of speech not transcribed ("untranscribed-system", "untranscribed-mic"): "About 12 s
// of the other side's speech could not be transcribed: the speech service did not answer...".
std::string untranscribed_notice_key(Source source);
std::string untranscribed_notice_text(Source source, std::uint64_t ms, transcription::streamer::Untranscribed why);

// What the recognisers still have to transcribe of the audio already captured, per side
// (milliseconds of audio waiting in their queues, the utterance in hand included).
struct PendingAudio {
  std::uint64_t system_ms = 0;
  std::uint64_t mic_ms = 0;
};
PendingAudio pending_audio(LiveShared& shared);
vq::Result<ThreadHandle, std::string> spawn_audio_worker(const SharedLive& shared, LiveConfig config,
                                                         audio_capture::SharedCaptureBackend backend,
                                                         StartupSender startup);

}  // namespace app_core::live
