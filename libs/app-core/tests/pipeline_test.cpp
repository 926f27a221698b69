// Starting, running and stopping the live pipeline over the in-memory audio facility.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <set>

#include "app_core/audio_worker.h"
#include "app_core/live.h"
#include "fake_audio_support.h"
#include "platform/events.h"
#include "test_support/processes.h"

using namespace app_core::live;
using namespace std::chrono_literals;
using platform::audio::FakeFacility;
using platform::audio::FormatInfo;
using fake_audio::count_named;
using fake_audio::thread_names;
using fake_audio::tone;
using test_support::wait_until;

namespace {

// Shared by the transcribers of one test.
struct SttLog {
  // Guards utterance_samples and hold, which the pipeline's threads and the test both reach; made
  // is atomic and is counted without it.
  std::mutex m;
  std::condition_variable cv;
  // One entry per transcribe call from either side, in order of arrival. An entry doesn't say
  // which side it came from.
  std::vector<std::size_t> utterance_samples;
  bool hold = false;  // transcribe blocks while set
  // Counts calls to the factory, not clients that exist: the count goes up before the failure
  // check, so a failed make is included.
  std::atomic<int> made{0};
  // The 1-based number of the factory call that fails. -1 matches no call, because the first one
  // already has number 1.
  int fail_on_make = -1;
};

// Answers every utterance with the same text and records only its length, so the tests check how
// audio was cut and routed, not what was recognised. Both sides give equal text; only the
// segment's source tells them apart.
class FakeTranscriber : public transcription::Transcriber {
 public:
  FakeTranscriber(std::shared_ptr<SttLog> log, std::string text) : log_(std::move(log)), text_(std::move(text)) {}
  vq::Result<std::string, std::string> transcribe(std::span<const float> samples) override {
    std::unique_lock<std::mutex> lk(log_->m);
    log_->utterance_samples.push_back(samples.size());
    log_->cv.wait(lk, [&] { return !log_->hold; });
    return text_;
  }

 private:
  std::shared_ptr<SttLog> log_;
  std::string text_;
};

// The lambda keeps its own reference to the log, so a client made or used late still has a live
// log to write to. The call number is taken from the atomic increment itself, so two calls at once
// can't both see the number in fail_on_make.
transcription::SharedTranscriberFactory factory(std::shared_ptr<SttLog> log) {
  return transcription::make_factory([log]() -> transcription::MakeResult {
    int n = ++log->made;
    if (n == log->fail_on_make) return vq::fail(std::string("model not found"));
    return transcription::TranscriberPtr(std::make_unique<FakeTranscriber>(log, "Hello there."));
  });
}

// The cast cuts to whole frames before the channels are multiplied in, so the buffer can't end in
// the middle of a frame. 5.0 s at 44100 Hz in stereo is 220500 frames, or 441000 samples.
std::vector<float> silence(double seconds, std::uint32_t rate, std::uint16_t channels) {
  return std::vector<float>(static_cast<std::size_t>(seconds * rate) * channels, 0.0f);
}

// Joins raw samples end to end and knows nothing of formats, so all parts must share one rate and
// channel count.
std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Tests steer the devices through fake, while the pipeline sees them only through backend, which
// wraps the same object. GoogleTest builds a new fixture for each test, so device state, client
// counts and queued lines don't carry over from one test to the next.
struct Pipeline : ::testing::Test {
  std::shared_ptr<FakeFacility> fake = std::make_shared<FakeFacility>();
  std::shared_ptr<audio_capture::FacilityBackend> backend = std::make_shared<audio_capture::FacilityBackend>(fake);
  std::shared_ptr<SttLog> log = std::make_shared<SttLog>();
  std::shared_ptr<LineChannel> lines = std::make_shared<LineChannel>();

  void SetUp() override {
    // With no device named in the config, the tests expect Speakers and Headset, the two entries
    // whose last field is true. The USB mic serves the case that passes a device's name where its
    // id is wanted.
    fake->set_devices({
        {"pulse:spk", "Speakers", FormatInfo{44100, 2, "F32"}, audio_capture::DeviceKind::Output, true},
        {"pulse:mic", "Headset", FormatInfo{16000, 1, "I16"}, audio_capture::DeviceKind::Input, true},
        {"pulse:usb", "USB mic", FormatInfo{48000, 1, "F32"}, audio_capture::DeviceKind::Input, false},
    });
  }
  // Runs even when an ASSERT has left the test body early, so playback a test started is ended in
  // that case too.
  void TearDown() override {
    fake->stop_playback("pulse:spk");
    fake->stop_playback("pulse:mic");
  }

  // Gives a fresh config on each call, so a test can change its copy freely, but every factory
  // made here reports to the one log of the fixture.
  LiveConfig config() {
    LiveConfig c = default_live_config();
    c.transcriber_factory = factory(log);
    return c;
  }

  // Takes what is queued at this moment and doesn't wait for more. Call it after the pipeline has
  // stopped to get the complete list; segments taken here are gone from the channel.
  std::vector<transcription::streamer::TranscriptSegment> drain() {
    std::vector<transcription::streamer::TranscriptSegment> out;
    while (auto s = lines->try_recv()) out.push_back(*s);
    return out;
  }
};

}  // namespace

TEST_F(Pipeline, StartsItsNamedThreadsAndStopJoinsThemAll) {
  auto before = thread_names();
  auto p = start_live_pipeline(config(), lines, backend);
  // Must be an ASSERT: it returns from the test on failure, before p.value() is used on a result
  // that holds an error.
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto& pl = p.value();
  EXPECT_EQ(pl.system_device_name, "Speakers");
  EXPECT_EQ(pl.mic_device_name, "Headset");
  EXPECT_TRUE(pl.shared->audio_running.load());
  auto names = thread_names();
  EXPECT_EQ(names.count("stt-System-0"), 1u);
  EXPECT_EQ(names.count("stt-Mic-0"), 1u);
  EXPECT_EQ(names.count("audio"), 1u);
  EXPECT_EQ(names.count("watchdog"), 1u);
  EXPECT_EQ(log->made.load(), 2);  // the two clients made at start
  EXPECT_EQ(fake->open_count("pulse:spk"), 1u);
  EXPECT_EQ(fake->open_count("pulse:mic"), 1u);

  // A frame counts as 10 ms in the statistics (seconds is frames / 100), so 30 frames give the 0.3
  // s checked below.
  ASSERT_TRUE(wait_until([&] { return pl.shared->frames_processed.load() >= 30; }));
  // Copied before the pipeline is moved into stop: the counters are read afterwards, and this copy
  // must then be the only owner left.
  auto shared = pl.shared;
  LiveStats st = stop_live_pipeline(std::move(p).value());
  // Exact equality works because nothing advances the counter once stop has returned; a frame
  // thread still running would make the two values drift apart.
  EXPECT_EQ(st.seconds, static_cast<double>(shared->frames_processed.load()) / 100.0);
  EXPECT_GE(st.seconds, 0.3);
  EXPECT_FALSE(shared->audio_running.load());
  EXPECT_EQ(count_named("stt-"), 0u);
  EXPECT_EQ(count_named("audio"), 0u);
  EXPECT_EQ(count_named("watchdog"), 0u);
  EXPECT_EQ(fake->open_count("pulse:spk"), 0u);  // the streams are closed
  EXPECT_EQ(shared.use_count(), 1);              // no thread holds the pipeline any more
  (void)before;
}

TEST_F(Pipeline, APipelineDroppedWithoutStopStillStopsAndJoinsItsThreads) {
  std::shared_ptr<LiveShared> shared;
  {
    auto p = start_live_pipeline(config(), lines, backend);
    ASSERT_TRUE(p.ok()) << p.error().message();
    // Keeps the state readable after the pipeline is destroyed at the end of the block.
    shared = p.value().shared;
    ASSERT_TRUE(wait_until([&] { return shared->frames_processed.load() >= 10; }));
    // Moved around as callers do; only the last owner stops it.
    LivePipeline moved = std::move(p).value();
    // Starts out without a pipeline, so the next line tests move assignment and not only move
    // construction.
    LivePipeline again;
    again = std::move(moved);
    // Still one audio thread after two moves: the objects moved from must not stop what they
    // handed on.
    EXPECT_EQ(count_named("audio"), 1u);
  }
  // No stop call was made. Leaving the block destroyed the last owner, and that alone has set the
  // flag and joined the threads by this point.
  EXPECT_TRUE(shared->stop.load());
  EXPECT_FALSE(shared->audio_running.load());
  EXPECT_EQ(count_named("stt-"), 0u);
  EXPECT_EQ(count_named("audio"), 0u);
  EXPECT_EQ(count_named("watchdog"), 0u);
  EXPECT_EQ(fake->open_count("pulse:spk"), 0u);
  EXPECT_EQ(shared.use_count(), 1);
}

TEST_F(Pipeline, StartFailuresLeaveNoThreadBehind) {
  // Each case spoils one thing about a start that would otherwise work. clients_made shows how far
  // the start got: 0 means it failed before any client was made, 2 that both factory calls had
  // been made, counting a call that failed.
  struct Case {
    std::string name;
    // Gets the fixture as an argument and captures nothing, so a case can change the devices, the
    // log or the config for its own round.
    std::function<void(Pipeline&, LiveConfig&)> arrange;
    std::string error;
    int clients_made;
  };
  const Case cases[] = {
      {"list fails", [](Pipeline& t, LiveConfig&) { t.fake->set_list_error("connection refused"); },
       "audio: audio backend error: connection refused", 0},
      {"unknown output", [](Pipeline&, LiveConfig& c) { c.output_device = "pulse:gone"; },
       "startup: no matching Output device", 0},
      {"name is not an id", [](Pipeline&, LiveConfig& c) { c.input_device = "USB mic"; },
       "startup: no matching Input device", 0},
      {"second client fails", [](Pipeline& t, LiveConfig&) { t.log->fail_on_make = 2; }, "startup: model not found", 2},
      {"microphone cannot open",
       [](Pipeline& t, LiveConfig&) { t.fake->set_open_error("pulse:mic", "Device or resource busy"); },
       "audio: audio backend error: Device or resource busy", 2},
      {"unsupported rate",
       [](Pipeline& t, LiveConfig&) { t.fake->set_delivered_format("pulse:spk", FormatInfo{7999, 1, "F32"}); },
       "startup: unsupported sample rate 7999 Hz", 2},
      {"dump folder", [](Pipeline&, LiveConfig& c) { c.dump_dir = "/dev/null/dump"; },
       "startup: /dev/null/dump: Not a directory", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so whatever the case before changed is undone first. Without
    // this the "connection refused" of the first case would also fail the second, with the wrong
    // message. The config needs no reset, as it is built anew in each round.
    fake->set_list_error(std::nullopt);
    fake->set_open_error("pulse:mic", std::nullopt);
    fake->set_delivered_format("pulse:spk", FormatInfo{44100, 2, "F32"});
    log->made = 0;
    log->fail_on_make = -1;
    LiveConfig cfg = config();
    c.arrange(*this, cfg);
    auto p = start_live_pipeline(cfg, lines, backend);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.error);
    EXPECT_EQ(log->made.load(), c.clients_made);
    // Polled and not checked once, so a thread that is just finishing when the failed start
    // returns is not taken for one left behind.
    EXPECT_TRUE(wait_until([] { return count_named("stt-") + count_named("audio") + count_named("watchdog") == 0; }));
    EXPECT_EQ(fake->open_count("pulse:spk") + fake->open_count("pulse:mic"), 0u);
  }
}

TEST_F(Pipeline, WithoutTheMicrophoneNoDefaultInputIsNeeded) {
  // Replaces the whole list of SetUp: now there is an output but no input at all.
  fake->set_devices({{"pulse:spk", "Speakers", FormatInfo{48000, 2, "F32"}, audio_capture::DeviceKind::Output, true}});
  LiveConfig cfg = config();
  auto p = start_live_pipeline(cfg, lines, backend);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "startup: no matching Input device");
  // The same devices and the same config but for this switch, so the mic setting alone decides
  // between the failure above and the start below.
  cfg.use_mic = false;
  p = start_live_pipeline(cfg, lines, backend);
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto shared = p.value().shared;
  EXPECT_EQ(live_device_names(p.value()).mic, "Not used");
  // At least 50 frames processed, but only 40 are asked of the microphone worker below, which
  // leaves room for frames not yet handed to it.
  ASSERT_TRUE(wait_until([&] { return shared->frames_processed.load() >= 50; }));
  // The microphone worker gets silent frames; the silence is not "a silent microphone".
  EXPECT_GE(shared->workers[1].status->frames_sent.load(), 40u);
  EXPECT_EQ(shared->mic_silent_ms.load(), 0u);
  EXPECT_EQ(shared->level(Source::Mic), 0.0f);
  stop_live_pipeline(std::move(p).value());
}

namespace {
// A backend whose streams never answer until released: a device that hangs.
struct HangingBackend : audio_capture::CaptureBackend {
  // Does the real work once a call is let through. It has to be set before the backend is given to
  // a pipeline.
  std::shared_ptr<audio_capture::CaptureBackend> inner;
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  // Read without the lock, so set it before the pipeline starts.
  bool throw_on_open = false;
  vq::Result<std::vector<audio_capture::DeviceInfo>, std::string> list_devices() override { return inner->list_devices(); }
  vq::Result<std::unique_ptr<audio_capture::CaptureStream>, std::string> open_stream(const std::string& id,
                                                                                     audio_capture::DeviceKind k) override {
    // Thrown before the lock is taken, and as an exception instead of an error result, so it
    // stands for a failure that bypasses the normal error path of open_stream.
    if (throw_on_open) throw std::runtime_error("driver crashed");
    std::unique_lock<std::mutex> lk(m);
    // Waiting on the flag means an open that comes after release() goes straight through. The lock
    // is held again while the inner backend opens, so opens run one at a time.
    cv.wait(lk, [&] { return released; });
    return inner->open_stream(id, k);
  }
  std::optional<float> output_peak(const std::string& id) override { return inner->output_peak(id); }
  void release() {
    {
      // Set under the lock: otherwise the change could fall between a waiter's check of the flag
      // and its going to sleep, and that waiter would miss the notification.
      std::lock_guard<std::mutex> lk(m);
      released = true;
    }
    cv.notify_all();
  }
};
}  // namespace

TEST_F(Pipeline, AnAudioThreadThatNeverStartsIsAClearErrorInTime) {
  auto hanging = std::make_shared<HangingBackend>();
  hanging->inner = backend;
  LiveConfig cfg = config();
  // Shortened so that the test reaches the limit quickly; the device doesn't answer until
  // release() is called further down.
  cfg.startup_timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto p = start_live_pipeline(cfg, lines, hanging);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "startup: audio thread did not start in time");
  EXPECT_LT(took, 60s);  // ends at its limit, not when the device answers
  // Only the audio thread hangs. The recogniser threads, started by the same call, must be gone by
  // the time the error is returned.
  EXPECT_EQ(count_named("stt-"), 0u);
  // The hung audio thread was released to the registry; once the device answers it ends and
  // is joined, and closes the stream it opened late.
  EXPECT_GE(released_thread_count(), 1u);
  hanging->release();
  // Returns how many released threads are still running; 0 means the late one was joined within
  // the limit.
  EXPECT_EQ(join_released_threads(60000ms), 0u);
  EXPECT_EQ(count_named("audio"), 0u);
  EXPECT_EQ(fake->open_count("pulse:spk"), 0u);
}

TEST_F(Pipeline, AnAudioThreadThatDiesDuringStartIsReported) {
  auto broken = std::make_shared<HangingBackend>();
  broken->inner = backend;
  broken->throw_on_open = true;
  auto p = start_live_pipeline(config(), lines, broken);
  ASSERT_FALSE(p.ok());
  // A different message from the timeout case: the end of the thread is itself noticed and
  // reported.
  EXPECT_EQ(p.error().message(), "startup: audio thread exited during startup");
  EXPECT_EQ(count_named("stt-") + count_named("audio"), 0u);
}

TEST_F(Pipeline, BothSidesAreFramedConvertedAndTranscribedApart) {
  // System audio: a tone from 0.3 s to 1.3 s. Microphone: a tone from 3.0 s to 4.0 s, after
  // the start-up skip and once the system side has been quiet long enough to open the gate.
  fake->play("pulse:spk", concat({silence(0.3, 44100, 2), tone(1.0, 44100, 2, 0.3), silence(5.0, 44100, 2)}));
  // Playing the two tones at different times keeps them apart: the system tone is over at 1.3 s,
  // 1.7 s before this one begins.
  fake->play("pulse:mic", concat({silence(3.0, 16000, 1), tone(1.0, 16000, 1, 0.3, 300), silence(3.0, 16000, 1)}));
  auto p = start_live_pipeline(config(), lines, backend);
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto shared = p.value().shared;
  // 520 frames are 5.2 s, so 1.2 s of silence has followed the microphone tone that ends at 4.0 s,
  // time for its utterance to be closed before the stop.
  ASSERT_TRUE(wait_until([&] { return shared->frames_processed.load() >= 520; }, 10000ms));
  EXPECT_GT(shared->system_blocks.load(), 100u);
  EXPECT_GT(shared->mic_blocks.load(), 100u);
  EXPECT_GE(shared->mic_frames_withheld.load(), 200u);  // the start-up skip
  EXPECT_GT(shared->level(Source::System) + shared->level(Source::Mic), 0.0f);
  auto stats = stop_live_pipeline(std::move(p).value());
  EXPECT_EQ(stats.resample_errors, 0u);
  EXPECT_EQ(stats.frames_not_delivered, 0u);
  // The same withheld frames in seconds: 200 frames of 10 ms are 2.0 s.
  EXPECT_GE(stats.mic_withheld_seconds, 2.0);
  auto segs = drain();
  // A set of source and text, so it doesn't matter which side finished first or whether one side
  // gave more than one final. Both texts are equal, so the source name is what proves that each
  // side was heard.
  std::set<std::string> finals;
  std::set<std::uint64_t> ids;
  for (const auto& s : segs) {
    if (s.kind == transcription::streamer::SegmentKind::Final) {
      finals.insert(std::string(transcription::source_display_name(s.source)) + ":" + s.text);
      ids.insert(s.id);
    }
  }
  EXPECT_EQ(finals, (std::set<std::string>{"System:Hello there.", "Mic:Hello there."}));
  // Each side got its own utterance of about one second, at 16 kHz.
  std::lock_guard<std::mutex> lk(log->m);
  // One second at 16 kHz is 16000 samples. The bounds are 0.875 s and 2.5 s, which allows for some
  // quiet kept around the tone but not for audio left at 44100 Hz stereo, 88200 samples a second.
  for (auto n : log->utterance_samples) {
    EXPECT_GT(n, 14000u);
    EXPECT_LT(n, 40000u);
  }
}

TEST_F(Pipeline, MutingTheSystemSideSilencesOnlyItsRecogniser) {
  fake->play("pulse:spk", tone(1.0, 44100, 2, 0.3), 10, true);
  LiveConfig cfg = config();
  cfg.use_mic = false;
  auto p = start_live_pipeline(cfg, lines, backend);
  ASSERT_TRUE(p.ok());
  auto shared = p.value().shared;
  // The level has to be up before muting: with a level of 0 the comparison below would ask for
  // less than 0 and could not succeed.
  ASSERT_TRUE(wait_until([&] { return shared->level(Source::System) > 0.1f; }));
  shared->system_muted.store(true);
  float before = shared->level(Source::System);
  // Relative to the level just read, so the check doesn't depend on how loud the tone measures:
  // from 0.5 it must fall below 0.1.
  ASSERT_TRUE(wait_until([&] { return shared->level(Source::System) < before * 0.2f; }));
  shared->system_muted.store(false);
  ASSERT_TRUE(wait_until([&] { return shared->level(Source::System) > 0.1f; }));
  stop_live_pipeline(std::move(p).value());
}

TEST_F(Pipeline, ReopenRetriesWithNoticesThenGivesUpAfterSix) {
  LiveConfig cfg = config();
  cfg.use_mic = false;
  auto p = start_live_pipeline(cfg, lines, backend);
  ASSERT_TRUE(p.ok());
  auto shared = p.value().shared;
  fake->set_open_error("pulse:spk", "Device or resource busy");
  // Index 0 is the system side and 1 the microphone. Setting the flag is a request only; the
  // pipeline's own thread does the reopening.
  shared->reopen_requested[0].store(true);
  for (std::uint64_t n = 1; n <= 6; ++n) {
    SCOPED_TRACE(n);
    // Waiting for an exact value works because the back-off of a second or more holds the counter
    // at n until it is cleared at the end of the round.
    ASSERT_TRUE(wait_until([&] { return shared->reopen_attempts[0].load() == n; }));
    // Doubles with each attempt up to a cap: 1000, 2000, 4000 and 8000 ms for attempts 1 to 4;
    // attempt 5 would give 16000 and is cut to 15000, as is attempt 6.
    std::uint64_t want_delay = std::min<std::uint64_t>(500ull << std::min<std::uint64_t>(n, 5), 15000);
    std::uint64_t nb = shared->reopen_not_before_ms[0].load();
    // The stored value is a time on the session's clock and not a delay. That time includes what
    // had already passed, so the delay is only its lower bound.
    EXPECT_GE(nb, want_delay);
    // The notice follows the attempt counter; wait for it rather than race it.
    const int want_worst = n <= 5 ? 1 : 2;
    EXPECT_TRUE(wait_until([&] { return live_notice_summary(*shared).worst == want_worst; }));
    auto sum = live_notice_summary(*shared);
    if (n <= 5) {
      EXPECT_EQ(sum.text, "Reconnecting the audio output \u201cSpeakers\u201d...");
      EXPECT_EQ(sum.worst, 1);
    } else {
      // Compares only the beginning of the text: rfind with position 0 can match nowhere else, and
      // whatever follows the sentence is left open.
      EXPECT_EQ(sum.text.rfind("Could not reopen the audio output \u201cSpeakers\u201d after several tries.", 0), 0u);
      EXPECT_EQ(sum.worst, 2);
    }
    // Without this the test would sit through 1 + 2 + 4 + 8 + 15 = 30 s of waiting between the six
    // attempts.
    shared->reopen_not_before_ms[0].store(0);  // skip the back-off
  }
  // Giving up withdraws the request, so no seventh attempt follows until someone sets the flag
  // again, as is done below.
  EXPECT_FALSE(shared->reopen_requested[0].load());
  auto events = live_event_ring_snapshot(p.value());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().component, "system-capture");
  EXPECT_EQ(events.back().kind, "reopen-failed");
  EXPECT_EQ(events.back().detail, "attempt 6: audio backend error: Device or resource busy");
  // The device answers again: the next request reopens it and clears the notice.
  fake->set_open_error("pulse:spk", std::nullopt);
  shared->reopen_requested[0].store(true);
  ASSERT_TRUE(wait_until([&] { return !shared->reopen_requested[0].load(); }));
  // Success sets the count back to zero, so a later failure starts again with the short delay and
  // the full number of attempts.
  EXPECT_EQ(shared->reopen_attempts[0].load(), 0u);
  EXPECT_EQ(live_notice_summary(*shared).text, "");
  EXPECT_EQ(live_event_ring_snapshot(p.value()).back().kind, "reopened");
  EXPECT_EQ(fake->open_count("pulse:spk"), 1u);  // the old stream was closed
  stop_live_pipeline(std::move(p).value());
}

TEST_F(Pipeline, AReopenedStreamWhoseRateCannotBeConvertedKeepsThePreviousConverter) {
  LiveConfig cfg = config();
  cfg.use_mic = false;
  fake->play("pulse:spk", tone(1.0, 44100, 2, 0.3), 10, true);
  auto p = start_live_pipeline(cfg, lines, backend);
  ASSERT_TRUE(p.ok());
  auto shared = p.value().shared;
  // Waits until sound has really come through, so the converter has been in use before the device
  // changes its rate.
  ASSERT_TRUE(wait_until([&] { return shared->system_blocks.load() > 10; }));
  // The device comes back at a rate no converter takes: the stream is still taken, with the
  // converter it had, and the session goes on.
  fake->set_delivered_format("pulse:spk", FormatInfo{400000, 2, "F32"});
  shared->reopen_requested[0].store(true);
  ASSERT_TRUE(wait_until([&] { return !shared->reopen_requested[0].load(); }));
  // Counted as a success and not as a failed attempt: a zero here means no back-off and no retry.
  EXPECT_EQ(shared->reopen_attempts[0].load(), 0u);
  auto ev = live_event_ring_snapshot(p.value());
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().kind, "reopened");
  EXPECT_EQ(fake->open_count("pulse:spk"), 1u);  // the old stream was closed, the new one kept
  // Read after the reopen is done and the old stream is closed, so the blocks waited for next come
  // from the new stream.
  const auto blocks = shared->system_blocks.load();
  ASSERT_TRUE(wait_until([&] { return shared->system_blocks.load() > blocks + 5; }));
  EXPECT_EQ(shared->resample_errors.load(), 0u);
  stop_live_pipeline(std::move(p).value());
}

namespace {
// A stream whose reads hang until released: an audio worker stuck inside the device layer.
struct StuckStream : audio_capture::CaptureStream {
  // Shared with the backend that made the stream, because the pipeline owns the stream and reads
  // it on its own thread while the test flips the flags from outside.
  std::shared_ptr<std::atomic<bool>> stuck, release, entered;
  std::optional<audio_capture::CaptureBlock> try_next_block() override {
    // Set just before the loop, so a true value tells the test that a read is caught inside this
    // call.
    if (stuck->load()) entered->store(true);
    while (stuck->load() && !release->load()) std::this_thread::sleep_for(5ms);
    return std::nullopt;
  }
  audio_capture::StreamFormat format() const override { return {48000, 1}; }
  std::uint64_t dropped_count() const override { return 0; }
  std::uint64_t error_count() const override { return 0; }
  std::uint64_t glitch_count() const override { return 0; }
};
struct StuckBackend : audio_capture::CaptureBackend {
  std::shared_ptr<audio_capture::CaptureBackend> inner;
  // The flags live in the backend and are handed to each stream it opens, so a test can set them
  // without ever holding a stream. Release ends the hang even while stuck stays true, and later
  // reads then pass straight through.
  std::shared_ptr<std::atomic<bool>> stuck = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> entered = std::make_shared<std::atomic<bool>>(false);
  vq::Result<std::vector<audio_capture::DeviceInfo>, std::string> list_devices() override { return inner->list_devices(); }
  vq::Result<std::unique_ptr<audio_capture::CaptureStream>, std::string> open_stream(const std::string&,
                                                                                     audio_capture::DeviceKind) override {
    auto s = std::make_unique<StuckStream>();
    s->stuck = stuck;
    s->release = release;
    s->entered = entered;
    return std::unique_ptr<audio_capture::CaptureStream>(std::move(s));
  }
  std::optional<float> output_peak(const std::string&) override { return std::nullopt; }
};
}  // namespace

TEST_F(Pipeline, StopWithAHungAudioWorkerStillReturnsAndTheThreadIsJoinedLater) {
  auto stuck = std::make_shared<StuckBackend>();
  stuck->inner = backend;
  LiveConfig cfg = config();
  cfg.use_mic = false;
  auto p = start_live_pipeline(cfg, lines, stuck);
  ASSERT_TRUE(p.ok());
  auto shared = p.value().shared;
  ASSERT_TRUE(wait_until([&] { return shared->frames_processed.load() > 5; }));
  stuck->stuck->store(true);
  // Without this wait, stop could arrive before the worker is stuck, end it in the normal way and
  // return too early for the time check below.
  ASSERT_TRUE(wait_until([&] { return stuck->entered->load(); }));
  auto t0 = std::chrono::steady_clock::now();
  LiveStats st = stop_live_pipeline(std::move(p).value());
  auto took = std::chrono::steady_clock::now() - t0;
  // Shows that stop does give the worker nearly three seconds to finish before it lets go of the
  // thread; the upper bound only proves that it doesn't wait for the device.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 60s);  // given up at its limit, not waited for
  EXPECT_GT(st.seconds, 0.0);
  EXPECT_EQ(count_named("stt-"), 0u);
  // The audio thread still runs, owning the pipeline state it uses.
  EXPECT_EQ(count_named("audio"), 1u);
  EXPECT_GE(released_thread_count(), 1u);
  // The test's own reference and at least one held by the hung thread. That share keeps the state
  // alive for a thread that outlives its pipeline.
  EXPECT_GE(shared.use_count(), 2);
  stuck->release->store(true);
  EXPECT_EQ(join_released_threads(3000ms), 0u);
  EXPECT_EQ(count_named("audio"), 0u);
  // The last proof that the thread let go of everything: only the test's copy remains.
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(Downmix, AveragesCompleteGroups) {
  EXPECT_EQ(downmix_to_mono({0.5f, 0.25f}, 1), (std::vector<float>{0.5f, 0.25f}));
  // Two groups of two, (1.0 + 0.0) / 2 and (0.5 + 0.5) / 2, both 0.5. The fifth sample has no
  // partner and is dropped instead of being averaged alone.
  EXPECT_EQ(downmix_to_mono({1.0f, 0.0f, 0.5f, 0.5f, 0.9f}, 2), (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(downmix_to_mono({0.3f, 0.3f, 0.3f}, 3), (std::vector<float>{0.3f}));
}

TEST(SilentMicStream, OneSilentBlockPer10msAtMostOnePerCall) {
  // A clock moved by hand, so the test needs no sleeping and no tolerance. It starts an hour past
  // its zero point: a stream that counted from zero would owe 360000 blocks, and the first call
  // below would not come back empty.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The clock is captured by reference, so each change to now is seen by the stream on its next
  // call.
  SilentMicStream s([&now] { return now; });
  EXPECT_FALSE(s.try_next_block().has_value());
  now += 9ms;
  EXPECT_FALSE(s.try_next_block().has_value());
  now += 2ms;  // 10 ms and a little: one block owed
  auto first = s.try_next_block();
  ASSERT_TRUE(first.has_value());
  // 10 ms at 48000 Hz is 480 samples of one channel.
  EXPECT_EQ(first->samples, std::vector<float>(480, 0.0f));
  EXPECT_EQ(first->captured_at, now);
  EXPECT_FALSE(s.try_next_block().has_value());
  // After a pause the blocks owed come one per call (3.4 of them now).
  now += 35ms;
  // The 35 ms pause holds three whole blocks. The call after the loop finds only part of a block
  // and gives nothing, so no sound is handed out before its time.
  for (int i = 0; i < 3; ++i) {
    auto b = s.try_next_block();
    ASSERT_TRUE(b.has_value()) << i;
    EXPECT_EQ(b->samples, std::vector<float>(480, 0.0f));
  }
  EXPECT_FALSE(s.try_next_block().has_value());
  EXPECT_EQ(s.format().sample_rate, 48000u);
  // The counters are unsigned, so a sum of zero stands for three zeros: silence made on purpose
  // must not be reported as a device fault.
  EXPECT_EQ(s.dropped_count() + s.error_count() + s.glitch_count(), 0u);
}
