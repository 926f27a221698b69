// The live session's state hub and its commands: one running pipeline at a time, the
// "transcript" thread that folds the pipeline's line updates into the session's lines, device
// switches with a fall-back to the previous devices, and the diagnostics record written before
// a pipeline stops.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_core/live.h"
#include "audio_capture/devices.h"
#include "ipc/command_table.h"
#include "platform/result.h"

namespace desktop {

class App;

struct TranscriptLine {
  std::string text;    // as recognised, untrimmed
  std::string source;  // "system" or "mic"
  std::uint64_t id = 0;
  std::uint64_t start_ms = 0;
  bool is_final = false;
  // The line marks speech that was not transcribed (its text says how much and why).
  bool untranscribed = false;
  // Change counter of the line (the list's counter at its last insert or update), so a page
  // can ask for every line changed after the last one it saw.
  std::uint64_t rev = 0;
};

struct LineStore {
  std::mutex mutex;
  std::vector<TranscriptLine> lines;
  std::uint64_t rev = 0;  // last change number handed out
  // When each pipeline generation started (Unix ms): its lines' start_ms count from there.
  std::map<std::uint64_t, std::int64_t> started_at;
};

// Asks whether the session's speech-to-text service can be reached at all (a connection to its
// address; nothing is sent, so it costs nothing and never takes part in recognition): at the
// start of a pipeline, and again every `retry` while it cannot. Until it can, the pipeline
// carries a notice that says nothing is transcribed (the live screen shows it in place of
// "Listening…"); the first connection takes the notice away and ends the check.
class SpeechCheck {
 public:
  SpeechCheck(std::string url, app_core::live::SharedLive shared, std::string label,
              std::chrono::milliseconds retry = std::chrono::milliseconds(5000));
  // Stops (a connection attempt under way ends within a fraction of a second) and joins.
  ~SpeechCheck();
  SpeechCheck(const SpeechCheck&) = delete;
  SpeechCheck& operator=(const SpeechCheck&) = delete;

  // Waits up to `limit` for the first attempt's outcome; true when it came.
  bool wait_first(std::chrono::milliseconds limit);

 private:
  void run(std::string url, std::string label, std::chrono::milliseconds retry);
  bool stopping();

  app_core::live::SharedLive shared_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool first_done_ = false;
  std::thread thread_;
};

// Whether a connection to the service at `url` (http, https, ws or wss) can be made within
// `limit`; none when it can, else why not in the user's words. `stop` ends the attempt early.
std::optional<std::string> speech_service_unreachable(const std::string& url, std::chrono::milliseconds limit,
                                                      const std::function<bool()>& stop = nullptr);

// The notice's key and its text for a service labelled `label`.
inline constexpr const char* kSpeechUnansweredKey = app_core::live::kSpeechCheckKey;
std::string speech_unanswered_text(const std::string& label);

struct LiveSession {
  app_core::live::LivePipeline pipeline;
  std::string stt;
  std::string language;
  std::optional<std::string> output_id;
  std::optional<std::string> input_id;
  std::shared_ptr<LineStore> lines;
  std::shared_ptr<app_core::live::LineChannel> channel;
  std::thread transcript_thread;
  std::uint64_t generation = 0;
  bool mute_system = false;
  bool mute_mic = false;
  bool use_mic = true;
  std::unique_ptr<SpeechCheck> speech_check;
};

// Runs `tick` every `period` on a thread of its own until stopped; the destructor stops and joins.
class AliveTicker {
 public:
  AliveTicker(std::function<void()> tick, std::chrono::milliseconds period);
  ~AliveTicker();
  AliveTicker(const AliveTicker&) = delete;
  AliveTicker& operator=(const AliveTicker&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// What the live session's speech service did that the servers supervisor can mend (it starts a
// server Velquin started again): the service's address, the session's name for it, the side
// that saw it, and what it did.
struct SpeechServiceTrouble {
  std::string base_url;
  std::string stt;
  transcription::Source side = transcription::Source::System;
  app_core::live::ServiceTrouble kind = app_core::live::ServiceTrouble::Unreachable;
};

class LiveHub {
 public:
  std::mutex mutex;
  std::optional<LiveSession> session;
  // A device switch has the session out of the hub; starts are refused meanwhile and a stop
  // asked for meanwhile ends the switched session.
  bool switching = false;
  // A start has the sound server and the recogniser to wait for, off the event loop and outside
  // this lock: a second start is refused meanwhile and a stop asked for meanwhile ends the new
  // session as soon as it stands.
  bool starting = false;
  bool stop_requested = false;
  // The lines of the session being switched: the page's polls keep taking them meanwhile (the old
  // pipeline finishes its sentence in progress into them).
  std::shared_ptr<LineStore> switching_lines;
  // Told when a switch or a start is over (finish_live_stops waits for them at the exit).
  std::condition_variable switch_over;
  // Lines of the session that ended last, for the page's final poll with "after".
  std::shared_ptr<LineStore> ended_lines;
  // The stops under way: a stopped pipeline ends on a "live-stop" thread of its own, so that
  // live_stop never holds the event loop while a recogniser finishes (or hangs on) its last
  // request. The threads are joined by finish_live_stops (the exit) and the hub's destructor.
  struct Stopper {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    // The stopped pipeline's state: what it still has to transcribe, and where its wait is cut.
    app_core::live::SharedLive shared;
  };
  std::vector<Stopper> stoppers;
  // Set once the process is ending: the stops under way cancel their last requests at once.
  std::shared_ptr<std::atomic<bool>> hurry = std::make_shared<std::atomic<bool>>(false);
  // The session of the page's list that this live session belongs to, if the page named one.
  std::optional<std::string> page_session_id;
  // Notes that the page's session is still live, every `alive_period`, on a thread of its own
  // (a stalled page or event loop cannot age it). Set by the store family.
  std::function<void(const std::string& session_id, std::int64_t at_ms)> note_alive;
  std::chrono::milliseconds alive_period{2000};
  std::unique_ptr<AliveTicker> alive;

  // Where the pipeline's devices come from (the machine's sound server unless replaced).
  std::function<audio_capture::SharedCaptureBackend()> backend = [] { return audio_capture::make_system_backend(); };
  // Applied to every pipeline configuration before the start (tools and tests).
  std::function<void(app_core::live::LiveConfig&)> adjust_config;
  // How often a session asks again a speech service that did not answer (tests shorten it).
  std::chrono::milliseconds speech_retry{5000};
  // Told of the speech service's trouble, on the pipeline's supervisor thread (it must not
  // wait). Nobody by default; the servers supervisor takes it up.
  std::function<void(const SpeechServiceTrouble&)> speech_service_trouble = [](const SpeechServiceTrouble&) {};
  // How an End waits for the lines still to come from the audio already captured (see
  // app_core::live::StopOptions); a device switch waits `switch_stall` at most for the old
  // pipeline's recognisers to move.
  std::chrono::milliseconds end_stall{30000};
  std::chrono::milliseconds end_limit{300000};
  std::chrono::milliseconds switch_stall{10000};

  bool is_running();
  // Whether a stopped session's pipeline is still ending (its last lines may still come).
  bool is_stopping();
  // A session still running when the hub goes (the process ends without quit_app) is stopped
  // and its threads joined here, never left joinable.
  ~LiveHub();
};

struct LiveStartReply {
  std::string stt, system_device, mic_device;
};
ipc::OJson to_json(const LiveStartReply& r);
ipc::OJson to_json(const TranscriptLine& l);

vq::Result<LiveStartReply, std::string> start_live_session(LiveHub& hub, const std::string& language,
                                                           std::optional<std::string> output_id,
                                                           std::optional<std::string> input_id, bool use_mic_arg,
                                                           std::optional<std::string> page_session_id = std::nullopt);
vq::Result<LiveStartReply, std::string> switch_live_device(LiveHub& hub, const std::string& source,
                                                           std::optional<std::string> id);
// Takes the session out of the hub and ends its pipeline off the calling thread; returns at once.
// The stop waits for the lines still to come from the audio already captured (while the
// recogniser gets on with them); `skip` has it mark what is left as not transcribed instead, now
// (also for a stop already under way).
void stop_live_session(LiveHub& hub, bool skip = false);
// Has the stops under way mark what their recognisers still hold instead of waiting for it.
void skip_live_stops(LiveHub& hub, transcription::streamer::Untranscribed why);
// Joins the stops under way; with `hurry` their recognisers' last requests are cancelled first,
// and a device switch under way ends the session instead of opening the new devices.
void finish_live_stops(LiveHub& hub, bool hurry);
// `after`: only the lines changed after that change number (all of them, not only the last 40).
ipc::OJson poll_live_status(LiveHub& hub, std::optional<std::uint64_t> after = std::nullopt);
void set_live_mute(LiveHub& hub, const std::string& source, bool muted);
void clear_live_transcript(LiveHub& hub);
vq::Result<ipc::OJson, std::string> list_live_devices(LiveHub& hub);

// For the ask: the last n lines as "Them: ..." / "Me: ...", oldest first.
std::vector<std::string> transcript_tail(LiveHub& hub, std::size_t n);
// The newest non-blank text the other side said, waiting up to `wait` for a final decode.
std::optional<std::string> last_heard_text(LiveHub& hub, std::chrono::milliseconds wait);

// Folds one update into the list (key = generation x 1,000,000 + line id).
void upsert_transcript_line(LineStore& store, const transcription::streamer::TranscriptSegment& update,
                            std::uint64_t generation);

// Appends the pipeline's event ring to "live-diagnostics.jsonl" beside the settings file.
// Never fails; the file is trimmed from the front to stay within `cap_bytes`.
inline constexpr std::size_t kDiagnosticsCapBytes = 1 << 20;
void write_live_diagnostics(const app_core::live::LivePipeline& pipeline, std::size_t cap_bytes = kDiagnosticsCapBytes);
std::string diagnostics_line(const app_core::live::PipelineEvent& e, std::uint64_t session_end_unix);

void register_live_commands(ipc::CommandTable& table, App& app);

}  // namespace desktop
