// The utterance streamer: one per side, on its own worker thread. It cuts 16 kHz mono blocks
// into 10 ms frames, follows an adaptive noise floor, detects utterances (with pre-roll), asks
// its transcriber for interim and final text and produces transcript segments; segments of one
// utterance share one id.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transcription/channel.h"
#include "transcription/source.h"
#include "transcription/transcriber.h"

namespace transcription::streamer {

inline constexpr std::size_t kFrameSamples = 160;  // 10 ms at 16 kHz
// A worker more than this many frames behind (sent to it, not yet taken: 1 s) skips interim
// decodes: it is catching up (after a recogniser that hung, say), the final text of the
// utterance comes soon anyway, and every decode would set it further back.
inline constexpr std::uint64_t kInterimSkipBacklogFrames = 100;
inline constexpr std::string_view kTarget = "transcription::streamer";

// Copied once when a worker starts. Times are milliseconds (x16 = samples).
struct StreamerConfig {
  uint64_t preroll_ms = 300;
  uint64_t end_silence_ms = 700;
  uint64_t tail_ms = 200;
  uint64_t min_voiced_ms = 200;
  uint64_t interim_interval_ms = 1000;  // 0 = no interim decodes
  uint64_t max_utterance_ms = 20000;
  uint64_t sentence_hold_ms = 2200;     // 0 = never hold
  double stock_phrase_rms = 0.012;      // <= 0 = stock-phrase filter off
  uint32_t onset_frames = 3;
  // A final decode that fails for a passing reason (the service cannot be reached, times out or
  // answers with a server error) is tried again with the same audio after a pause that starts at
  // retry_first_ms and doubles up to retry_max_ms; everything heard after it waits, in order.
  uint64_t retry_first_ms = 500;
  uint64_t retry_max_ms = 5000;
  // Speech waits for the service at most this long (from its start on the session's clock):
  // past it the oldest utterance goes, marked as not transcribed.
  uint64_t keep_untranscribed_ms = 600000;
  // An utterance that failed this many times while the service answered other requests meanwhile
  // is one the service cannot transcribe: it goes, marked.
  uint32_t tries_while_answering = 3;
};

// Why speech was not transcribed: the words of its mark.
enum class Untranscribed : uint8_t {
  ServiceAway,     // the service did not answer for as long as speech is kept
  ServiceRefused,  // the service refused or could not transcribe it
  SessionEnded,    // the session ended before the service transcribed it
  Closing,         // Velquin closed before the service transcribed it
  Restarted,       // it was lost with a recogniser worker that could not hand it over
  DeviceSwitched,  // a device switch ended the pipeline before the service transcribed it
};

// "(12 s of speech not transcribed: the session ended before it was transcribed.)": the line
// that stands where speech could not be transcribed.
std::string untranscribed_mark(uint64_t ms, Untranscribed why);
// The reason alone: "the session ended before it was transcribed".
std::string untranscribed_reason(Untranscribed why);

// What the recognisers of one pipeline learn of their speech service together: how many requests
// it answered and how long its recent answers took, so that a request out far longer than those
// can be told apart from a service that is slow anyway.
class ServiceRecord {
 public:
  void note_answer(uint64_t took_ms, uint64_t audio_ms);
  uint64_t answers() const { return answers_.load(); }
  // How long an answer to `audio_ms` of audio may take, judged by the slowest of the recent
  // answers (per second of audio, a second at least); none before the first answer.
  std::optional<uint64_t> expected_ms(uint64_t audio_ms) const;

 private:
  static constexpr std::size_t kKept = 8;
  std::atomic<uint64_t> answers_{0};
  mutable std::mutex m_;
  std::deque<std::pair<uint64_t, uint64_t>> recent_;  // took, audio (ms)
};

enum class SegmentKind : uint8_t { Interim = 0, Provisional = 1, Final = 2 };

struct TranscriptSegment {
  std::string text;
  uint64_t id = 0;
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  Source source = Source::System;
  SegmentKind kind = SegmentKind::Final;
  // The line marks speech that was not transcribed (its text says how much and why).
  bool untranscribed = false;

  bool operator==(const TranscriptSegment&) const = default;
};

// Counters of one recogniser worker, shared with the frame worker, the supervisor and the
// health checks. All updates are atomic.
struct WorkerStatus {
  std::atomic<uint64_t> frames_sent{0};        // counted by the frame worker
  std::atomic<uint64_t> frames_taken{0};       // +1 per input block handled
  std::atomic<uint64_t> decode_started_ms{0};  // ms since started_at + 1 while a call is in flight, else 0
  std::atomic<uint64_t> decodes{0};            // +1 per transcriber call returned
  std::atomic<uint64_t> lines_sent{0};         // +1 per segment sent on the line channel
  std::atomic<bool> running{false};            // set by the spawner, cleared by the worker at its end
  // +1 per block handled, whichever worker's input it came from: the worker moves on.
  std::atomic<uint64_t> blocks_handled{0};
  // +1 per transcriber call that answered.
  std::atomic<uint64_t> answers{0};
  // The audio (ms) of the request in flight.
  std::atomic<uint64_t> request_audio_ms{0};
  // Since when (ms since started_at + 1) the worker's requests fail for a passing reason and it
  // waits to try again; 0 once one is answered. `failure` is the kind of the last one.
  std::atomic<uint64_t> failing_since_ms{0};
  std::atomic<uint8_t> failure{0};

  // Frames sent and not yet taken.
  uint64_t backlog() const {
    const uint64_t sent = frames_sent.load(), taken = frames_taken.load();
    return sent > taken ? sent - taken : 0;
  }
};

// One block of input. `at` places its first sample on the session's timeline (16 kHz samples
// since the session started); absent, the block follows the previous one. A block that starts
// later than the previous one ended leaves a gap, which the streamer hears as silence.
struct FrameBlock {
  std::vector<float> samples;
  std::optional<uint64_t> at;
  FrameBlock() = default;
  FrameBlock(std::vector<float> s, std::optional<uint64_t> position = std::nullopt)  // NOLINT: a bare block
      : samples(std::move(s)), at(position) {}
};

using FrameChannel = Channel<FrameBlock>;
using SegmentChannel = Channel<TranscriptSegment>;

// What one input block (or the end of input) produced: segments in order, then at most one
// decode error that stopped the block.
struct BlockResult {
  std::vector<TranscriptSegment> segments;
  std::optional<std::string> error;
};

class UtteranceStreamer;

// A streamer's whole state (utterance in progress or held, pre-roll, noise floor, its place on
// the session's timeline), taken out of one worker and carried on by the worker that replaces
// it with its own recogniser.
class StreamerState {
 public:
  StreamerState();
  StreamerState(StreamerState&&) noexcept;
  StreamerState& operator=(StreamerState&&) noexcept;
  ~StreamerState();

 private:
  friend class UtteranceStreamer;
  struct Holder;
  std::unique_ptr<Holder> h_;
};

// The streamer's state machine, without threads or channels (the worker loop drives it).
class UtteranceStreamer {
 public:
  // Utterance ids count from `id_base`.
  UtteranceStreamer(Source source, StreamerConfig config, Transcriber& transcriber,
                    std::shared_ptr<WorkerStatus> status = nullptr,
                    std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now(),
                    uint64_t id_base = 0);
  // Carries on a state handed over by another streamer: an utterance in progress keeps its id,
  // new ones count from `id_base`.
  UtteranceStreamer(StreamerState state, Transcriber& transcriber, std::shared_ptr<WorkerStatus> status,
                    uint64_t id_base);
  ~UtteranceStreamer();
  UtteranceStreamer(const UtteranceStreamer&) = delete;
  UtteranceStreamer& operator=(const UtteranceStreamer&) = delete;

  // Handles one block of any length. Samples short of a whole frame wait for the next block.
  // A decode error stops the block at that frame; the rest of the block stays queued.
  // `at` places the block on the session's timeline (see FrameBlock).
  BlockResult push_block(std::span<const float> samples, std::optional<uint64_t> at = std::nullopt);

  // While this answers true, a failed decode leaves the utterance as it was (the worker is
  // being replaced: its request was cancelled, and the successor decodes the utterance).
  void keep_on_failure(std::function<bool()> keep);

  // What the worker around it gives the streamer. A final decode that fails for a passing reason
  // is then tried again (see StreamerConfig) instead of lost.
  struct Links {
    std::shared_ptr<ServiceRecord> service;
    std::shared_ptr<std::atomic<uint8_t>> skip;  // see StreamerContext::skip
    std::function<void(uint64_t ms, Untranscribed why)> report_untranscribed;
    // Each failed try of a request that will be tried again (the error text, the try's number).
    std::function<void(const std::string& error, unsigned attempt)> on_retry;
    // The first answer after such failures.
    std::function<void()> on_answered_again;
  };
  void link(Links links);

  // Marks `samples` of audio from `from` (on the streamer's timeline) as not transcribed.
  void mark_lost(uint64_t from, uint64_t samples, Untranscribed why, std::vector<TranscriptSegment>& out);

  // Gives up the whole state; the streamer must not be used afterwards.
  StreamerState hand_over();

  // The oldest sample it holds whose text is not final yet (the start of the utterance in
  // progress or held, else of the pre-roll and unframed samples), on the same timeline as
  // position().
  uint64_t held_from() const;

  // End of input: finishes the active utterance and releases a held one as final.
  BlockResult finish();

  // Inspection (tests, diagnostics).
  double noise_floor() const;
  uint64_t position() const;  // samples since the start (of the session, when blocks carry `at`)
  bool speaking() const;
  bool holding() const;

 private:
  friend class StreamerState;
  bool run_frames(BlockResult& result);
  struct State;
  std::unique_ptr<State> s_;
};

// Where one recogniser worker hands over to the worker that replaces it. The supervisor asks
// (request); the outgoing worker stops where it is, gives its streamer's state and the input it
// has not taken (give), and ends; the successor waits for that (take) before it reads its own
// input. A worker that cannot give in time (its recogniser ignores the cancel) loses its state:
// the successor then takes its input alone and learns how much audio was lost.
class Handover {
 public:
  struct Leftover {
    std::optional<StreamerState> state;  // absent: lost
    std::vector<FrameBlock> blocks;      // taken by the outgoing worker and not handled
    std::deque<std::shared_ptr<FrameChannel>> inputs;  // then these, in order
    uint64_t lost_samples = 0;           // audio whose text was lost with the state
    uint64_t lost_from = 0;              // where that audio began on the worker's timeline
  };

  void request();
  bool requested() const;
  // The outgoing worker's input, in the order it reads it (kept up to date by the worker).
  void set_inputs(std::deque<std::shared_ptr<FrameChannel>> inputs);
  // The span of audio the outgoing worker holds untranscribed (see held_from), published after
  // each block.
  void set_held(uint64_t from, uint64_t to);
  // False when the successor stopped waiting (the state is dropped).
  bool give(Leftover leftover);
  // The outgoing worker ends without giving anything (its input ended, it failed).
  void close();
  // Waits until `deadline` for what the outgoing worker gives; after it, or once the worker
  // closed, takes its input without the state.
  Leftover take(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool requested_ = false;
  bool given_ = false, closed_ = false, taken_ = false;
  Leftover leftover_;
  std::deque<std::shared_ptr<FrameChannel>> inputs_;
  uint64_t held_from_ = 0, held_to_ = 0;
};

// How long a replacement waits for its predecessor's hand-over.
inline constexpr std::chrono::milliseconds kHandoverWait{3000};

// Everything a recogniser worker shares with its pipeline.
struct StreamerContext {
  Source source = Source::System;
  // 0 for the first worker of a side, +1 per replacement. A worker numbers its utterances
  // from 0; the segments it sends carry worker_generation x 100,000 + that index, so a
  // restarted worker never reuses an earlier worker's ids.
  uint64_t worker_generation = 0;
  StreamerConfig config;
  std::shared_ptr<WorkerStatus> status;                    // required
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::shared_ptr<SegmentChannel> line_tx;                 // the transcript-line channel
  // Adds 1 to the pipeline's error count of decodes (stt_errors).
  std::function<void()> count_decode_error;
  // Hears each decode's error text (after it is counted), for what the live screen says of it.
  std::function<void(std::string_view error)> on_decode_error;
  // Stores a pipeline event (component, kind, detail); used for "panic".
  std::function<void(std::string_view component, std::string_view kind, std::string_view detail)> record_event;
  // This worker's hand-over, asked for when it is replaced (none: it never is).
  std::shared_ptr<Handover> handover;
  // The hand-over of the worker this one replaces (none: the first of its side).
  std::shared_ptr<Handover> predecessor;
  std::chrono::milliseconds handover_wait = kHandoverWait;
  // Told of speech that was not transcribed (milliseconds) and why; its mark is a line of its own.
  std::function<void(uint64_t ms, Untranscribed why)> report_untranscribed;
  // The recognisers' common record of the service (none: the worker keeps its own).
  std::shared_ptr<ServiceRecord> service;
  // Set when what is left is to be marked rather than transcribed (the session ends without
  // waiting, or Velquin closes): the value is the Untranscribed reason + 1; 0 = transcribe.
  std::shared_ptr<std::atomic<uint8_t>> skip;
};

// Sends each segment on the line channel (a gone receiver drops it and the next is still
// tried), counting lines_sent per segment. The worker generation is already in the ids: the
// streamer counts from worker_generation x kWorkerGenerationSpan.
inline constexpr uint64_t kWorkerGenerationSpan = 100000;
void push_transcript_segments(const StreamerContext& ctx, std::vector<TranscriptSegment> segments);

// Hands one block's result onward: segments first, then the decode error (counted, and the
// warning "decode failed" with target app_core::live).
void transcript_sink(const StreamerContext& ctx, BlockResult result);

// The worker thread's body: first takes over from its predecessor (if any), then blocks on
// `input` until it is closed, then finishes, clears `running` and returns; or, asked to hand
// over, gives its state and untaken input to its successor and returns. A failure escaping the streamer is recorded as a "panic" event and
// ends the worker. Never throws.
void utterance_streamer_loop(StreamerContext ctx, TranscriberPtr transcriber, std::shared_ptr<FrameChannel> input);

}  // namespace transcription::streamer
