#include "transcription/streamer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <deque>
#include <functional>
#include <set>
#include <thread>
#include <tuple>

#include "platform/events.h"
#include "transcription/transcript_line.h"

using namespace transcription;
using namespace transcription::streamer;

namespace {

// Answers from a script (or a fixed text) and records every call's length.
class ScriptedTranscriber : public Transcriber {
 public:
  std::deque<vq::Result<std::string, std::string>> script;
  std::string fallback = "Hello there.";
  std::vector<std::size_t> calls;  // sample counts
  std::vector<std::vector<float>> audio;

  vq::Result<std::string, std::string> transcribe(std::span<const float> samples) override {
    calls.push_back(samples.size());
    audio.emplace_back(samples.begin(), samples.end());
    if (script.empty()) return fallback;
    auto r = std::move(script.front());
    script.pop_front();
    return r;
  }
};

// A 160-sample frame whose RMS is exactly `rms` (a square wave of that amplitude).
std::vector<float> frame(double rms) {
  std::vector<float> f(kFrameSamples);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(i % 2 ? rms : -rms);
  return f;
}

constexpr double kLoud = 0.1;
constexpr double kQuiet = 0.0;

struct Harness {
  StreamerConfig cfg;
  ScriptedTranscriber stt;
  std::shared_ptr<WorkerStatus> status = std::make_shared<WorkerStatus>();
  std::unique_ptr<UtteranceStreamer> streamer;
  std::vector<TranscriptSegment> segments;
  std::vector<std::string> errors;

  explicit Harness(StreamerConfig c = {}) : cfg(c) {
    streamer = std::make_unique<UtteranceStreamer>(Source::Mic, cfg, stt, status, std::chrono::steady_clock::now());
  }
  void take(BlockResult r) {
    for (auto& s : r.segments) segments.push_back(std::move(s));
    if (r.error) errors.push_back(*r.error);
  }
  void frames(double rms, int n) {
    for (int i = 0; i < n; ++i) take(streamer->push_block(frame(rms)));
  }
  void ms(double rms, int milliseconds) { frames(rms, milliseconds / 10); }
  void finish() { take(streamer->finish()); }
};

StreamerConfig no_interim() {
  StreamerConfig c;
  c.interim_interval_ms = 0;
  return c;
}

TEST(StreamerVoicing, ThresholdIsStrictAndFollowsTheNoiseFloor) {
  // Initial floor 0.001: threshold 0.003. A frame just under it is unvoiced and, being louder
  // than the floor, raises the floor by 0.5 % of the difference.
  Harness h(no_interim());
  h.frames(0.0029, 1);
  EXPECT_FALSE(h.streamer->speaking());
  const double rms = static_cast<double>(0.0029f);
  EXPECT_NEAR(h.streamer->noise_floor(), 0.001 + 0.005 * (rms - 0.001), 1e-12);
  // A quieter unvoiced frame drops the floor at once.
  h.frames(0.0005, 1);
  EXPECT_NEAR(h.streamer->noise_floor(), 0.0005, 1e-9);
  // A voiced frame leaves the floor alone; while the floor is below 0.001 the threshold stays 0.003.
  h.frames(0.0031, 1);
  EXPECT_NEAR(h.streamer->noise_floor(), 0.0005, 1e-9);
  EXPECT_EQ(h.streamer->position(), 3 * kFrameSamples);
}

TEST(StreamerVoicing, RaisedFloorRaisesTheThreshold) {
  // A steady hum of 0.0029 (just unvoiced) lifts the floor slowly, until three times the floor
  // exceeds a 0.0031 frame, which then no longer counts as speech.
  Harness h(no_interim());
  h.frames(0.0029, 600);
  EXPECT_GT(h.streamer->noise_floor(), 0.0031 / 3);
  h.frames(0.0031, 5);
  EXPECT_FALSE(h.streamer->speaking());
}

TEST(StreamerVoicing, OnsetNeedsConsecutiveVoicedFrames) {
  struct Case {
    std::vector<double> rms;
    bool starts;
  };
  for (const Case& c : {Case{{0.0031, 0.0031}, false}, Case{{0.0031, 0.0031, 0.0031}, true},
                        Case{{0.0029, 0.0029, 0.0029}, false}, Case{{kLoud, kLoud, kQuiet, kLoud, kLoud}, false},
                        Case{{kLoud, kQuiet, kLoud, kLoud, kLoud}, true}}) {
    Harness h(no_interim());
    for (double r : c.rms) h.frames(r, 1);
    EXPECT_EQ(h.streamer->speaking(), c.starts) << c.rms.size() << " frames";
  }
}

TEST(StreamerCuts, UtteranceTimesPrerollAndSilenceRule) {
  Harness h(no_interim());
  h.ms(kQuiet, 1000);     // 1 s of silence fills the pre-roll
  h.ms(kLoud, 500);       // speech 1000..1500 ms
  h.ms(kQuiet, 690);      // 690 ms of silence: not yet ended
  EXPECT_TRUE(h.streamer->speaking());
  EXPECT_TRUE(h.stt.calls.empty());
  h.ms(kQuiet, 10);       // the frame that completes 700 ms ends it
  EXPECT_FALSE(h.streamer->speaking());
  ASSERT_EQ(h.segments.size(), 1u);
  const TranscriptSegment& s = h.segments[0];
  EXPECT_EQ(s.kind, SegmentKind::Final);
  EXPECT_EQ(s.id, 0u);
  EXPECT_EQ(s.text, "Hello there.");
  EXPECT_EQ(s.source, Source::Mic);
  EXPECT_EQ(s.start_ms, 1000u);  // onset run began 30 ms before the third voiced frame ended
  EXPECT_EQ(s.end_ms, 1500u);
  // Decoded: 300 ms pre-roll (+ the onset's 30 ms) + speech + 200 ms tail.
  ASSERT_EQ(h.stt.calls.size(), 1u);
  EXPECT_EQ(h.stt.calls[0], static_cast<std::size_t>((300 + 500 + 200) * 16));
  EXPECT_EQ(h.status->decodes.load(), 1u);
  EXPECT_EQ(h.status->decode_started_ms.load(), 0u);
}

TEST(StreamerCuts, ShortUtterancesAreDroppedUnheard) {
  struct Case {
    int voiced_ms;
    bool decoded;
  };
  for (const Case& c : {Case{190, false}, Case{200, true}}) {
    diag::Capture capture;
    Harness h(no_interim());
    h.ms(kQuiet, 100);
    h.ms(kLoud, c.voiced_ms);
    h.ms(kQuiet, 700);
    EXPECT_EQ(!h.stt.calls.empty(), c.decoded) << c.voiced_ms;
    bool dropped = false;
    for (const auto& e : capture.with_target("transcription::streamer")) {
      if (e.message == "dropping short utterance") {
        dropped = true;
        EXPECT_EQ(e.level, diag::Level::Debug);
        EXPECT_EQ(e.field("id"), "0");
      }
    }
    EXPECT_EQ(dropped, !c.decoded);
  }
}

TEST(StreamerCuts, LongSpeechIsCutAtTheMaximumAndContinuesAsANewUtterance) {
  Harness h(no_interim());
  h.ms(kQuiet, 500);
  h.ms(kLoud, 25000);
  // The first utterance ended when its audio (pre-roll included) reached 20 s.
  ASSERT_EQ(h.stt.calls.size(), 1u);
  EXPECT_EQ(h.stt.calls[0], 20000u * 16);
  ASSERT_EQ(h.segments.size(), 1u);
  EXPECT_EQ(h.segments[0].id, 0u);
  // The rest of the speech is a second utterance (after three more voiced frames).
  EXPECT_TRUE(h.streamer->speaking());
  h.ms(kQuiet, 700);
  ASSERT_EQ(h.segments.size(), 2u);
  EXPECT_EQ(h.segments[1].id, 1u);
  // The audio began with the pre-roll at 200 ms (300 ms before the 30 ms onset run), so 20 s of
  // it end at 20200 ms.
  const uint64_t first_end_ms = 20200;
  EXPECT_EQ(h.segments[0].end_ms, first_end_ms);
  EXPECT_EQ(h.segments[1].start_ms, first_end_ms);
  EXPECT_EQ(h.segments[1].end_ms, 25500u);
}

TEST(StreamerInterim, InterimDecodesOnlyWhenTheTextChanges) {
  StreamerConfig cfg;  // interim every 1000 ms
  Harness h(cfg);
  // The fifth interim falls in the trailing silence and repeats the text.
  h.stt.script = {std::string("Hello"), std::string(" Hello "), std::string("?!"), std::string("Hello world"),
                  std::string("Hello world"), std::string("Hello world, friends.")};
  h.ms(kQuiet, 300);
  h.ms(kLoud, 4500);  // interim decodes at 1, 2, 3, 4 s after the onset
  ASSERT_EQ(h.stt.calls.size(), 4u);
  h.ms(kQuiet, 700);
  ASSERT_EQ(h.segments.size(), 3u);
  EXPECT_EQ(h.segments[0].kind, SegmentKind::Interim);
  EXPECT_EQ(h.segments[0].text, "Hello");
  EXPECT_EQ(h.segments[1].kind, SegmentKind::Interim);
  EXPECT_EQ(h.segments[1].text, "Hello world");
  EXPECT_EQ(h.segments[2].kind, SegmentKind::Final);
  EXPECT_EQ(h.segments[2].text, "Hello world, friends.");
  for (const auto& s : h.segments) EXPECT_EQ(s.id, 0u);
  // Interims send everything so far, pre-roll included, and end at the current position.
  const uint64_t onset_end = 300 + 30;
  EXPECT_EQ(h.segments[0].end_ms, onset_end + 1000);
  EXPECT_EQ(h.stt.calls[0], static_cast<std::size_t>((onset_end + 1000) * 16));
  EXPECT_EQ(h.segments[0].start_ms, 300u);
}

TEST(StreamerInterim, AWorkerCatchingUpSkipsInterimDecodesButNotTheFinal) {
  struct Case {
    const char* name;
    std::uint64_t backlog;  // frames sent to the worker and not yet taken
    std::size_t decodes;    // interims at 1, 2, 3 and 4 s after the onset (the last in the pause), then the final
  };
  const Case cases[] = {{"keeping up", 0, 5}, {"a second behind", kInterimSkipBacklogFrames, 5},
                        {"more than a second behind", kInterimSkipBacklogFrames + 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.status->frames_sent.store(c.backlog);
    h.ms(kQuiet, 300);
    h.ms(kLoud, 3500);
    h.ms(kQuiet, 700);
    EXPECT_EQ(h.stt.calls.size(), c.decodes);
    ASSERT_FALSE(h.segments.empty());
    EXPECT_EQ(h.segments.back().kind, SegmentKind::Final);
  }
}

TEST(StreamerFinal, TextsWithoutLettersAreDroppedSilently) {
  Harness h(no_interim());
  h.stt.fallback = " ... ";
  h.ms(kQuiet, 100);
  h.ms(kLoud, 400);
  h.ms(kQuiet, 700);
  EXPECT_EQ(h.stt.calls.size(), 1u);
  EXPECT_TRUE(h.segments.empty());
  EXPECT_FALSE(h.streamer->holding());
}

TEST(StreamerFinal, StockPhrasesFromNearSilentAudioAreDropped) {
  struct Case {
    double rms;
    double limit;
    bool kept;
  };
  for (const Case& c : {Case{0.011, 0.012, false}, Case{0.013, 0.012, true}, Case{0.011, 0.0, true}}) {
    StreamerConfig cfg = no_interim();
    cfg.stock_phrase_rms = c.limit;
    diag::Capture capture;
    Harness h(cfg);
    h.stt.fallback = "Thank you.";
    h.ms(kQuiet, 300);
    h.ms(c.rms, 500);
    h.ms(kQuiet, 700);
    ASSERT_EQ(h.segments.size(), c.kept ? 1u : 0u) << c.rms;
    if (c.kept) {
      EXPECT_EQ(h.segments[0].kind, SegmentKind::Final);
    }
    bool logged = false;
    for (const auto& e : capture.with_target("transcription::streamer")) {
      if (e.message == "dropping a stock phrase decoded from near-silent audio") {
        logged = true;
        EXPECT_NEAR(std::stod(e.field("rms")), c.rms, 1e-4);
      }
    }
    EXPECT_EQ(logged, !c.kept);
  }
}

TEST(StreamerHold, UnfinishedSentenceIsHeldAndResumedUnderTheSameId) {
  Harness h(no_interim());
  h.stt.script = {std::string("I went to the"), std::string("I went to the shop.")};
  h.ms(kQuiet, 300);
  h.ms(kLoud, 500);   // 300..800
  h.ms(kQuiet, 700);  // ends at 1500: provisional
  ASSERT_EQ(h.segments.size(), 1u);
  EXPECT_EQ(h.segments[0].kind, SegmentKind::Provisional);
  EXPECT_TRUE(h.streamer->holding());
  h.ms(kQuiet, 1000);  // still within 2.2 s of the last voice
  h.ms(kLoud, 500);    // resumes at 2500
  EXPECT_TRUE(h.streamer->speaking());
  h.ms(kQuiet, 700);
  ASSERT_EQ(h.segments.size(), 2u);
  const TranscriptSegment& fin = h.segments[1];
  EXPECT_EQ(fin.kind, SegmentKind::Final);
  EXPECT_EQ(fin.id, 0u);
  EXPECT_EQ(fin.text, "I went to the shop.");
  EXPECT_EQ(fin.start_ms, 300u);
  EXPECT_EQ(fin.end_ms, 3000u);
  // The final decode covers the whole audio, the pause included: pre-roll from 0 to the last
  // voice at 3000 ms plus the 200 ms tail.
  ASSERT_EQ(h.stt.calls.size(), 2u);
  EXPECT_EQ(h.stt.calls[1], static_cast<std::size_t>(3200 * 16));
}

TEST(StreamerHold, HeldTextBecomesFinalWhenNobodyContinues) {
  Harness h(no_interim());
  h.stt.fallback = "Because of the";
  h.ms(kQuiet, 300);
  h.ms(kLoud, 500);
  h.ms(kQuiet, 700);
  ASSERT_EQ(h.segments.size(), 1u);
  h.ms(kQuiet, 2200 - 700 - 10);
  EXPECT_TRUE(h.streamer->holding());
  h.ms(kQuiet, 10);  // 2.2 s after the last voiced frame
  EXPECT_FALSE(h.streamer->holding());
  ASSERT_EQ(h.segments.size(), 2u);
  EXPECT_EQ(h.segments[1].kind, SegmentKind::Final);
  EXPECT_EQ(h.segments[1].text, "Because of the");
  EXPECT_EQ(h.segments[1].id, h.segments[0].id);
  EXPECT_EQ(h.segments[1].end_ms, 800u);
  EXPECT_EQ(h.stt.calls.size(), 1u);
}

TEST(StreamerHold, HeldAudioReachingTheMaximumIsReleased) {
  StreamerConfig cfg = no_interim();
  cfg.max_utterance_ms = 2000;
  Harness h(cfg);
  h.stt.fallback = "Tell me about";
  h.ms(kQuiet, 300);
  h.ms(kLoud, 700);   // audio 0..1000 ms
  h.ms(kQuiet, 700);  // provisional at 1700 ms
  ASSERT_TRUE(h.streamer->holding());
  h.ms(kQuiet, 290);
  EXPECT_TRUE(h.streamer->holding());
  h.ms(kQuiet, 10);  // the held audio reaches 2 s long before the 2.2 s hold ends
  EXPECT_FALSE(h.streamer->holding());
  ASSERT_EQ(h.segments.size(), 2u);
  EXPECT_EQ(h.segments[1].kind, SegmentKind::Final);
  EXPECT_EQ(h.segments[1].end_ms, 1000u);
}

TEST(StreamerHold, ResumedUtteranceDoesNotRepeatTheProvisionalTextAsInterim) {
  StreamerConfig cfg;
  cfg.interim_interval_ms = 500;
  Harness h(cfg);
  // Interims during the first part, the provisional final, then an interim after the resume
  // that repeats the provisional text (no segment) and one that extends it.
  h.stt.script = {std::string("We need"),    std::string("We need to"),         std::string("We need to"),
                  std::string("We need to"), std::string("We need to ship it"), std::string("We need to ship it"),
                  std::string("We need to ship it.")};
  h.ms(kQuiet, 300);
  h.ms(kLoud, 600);   // interim at onset+500
  h.ms(kQuiet, 700);  // one more interim at onset+1000 (during the silence), then the final: provisional
  ASSERT_TRUE(h.streamer->holding());
  h.ms(kLoud, 1100);  // resume; interims at +500 (repeats the provisional text), +1000 and +1500
  h.ms(kQuiet, 700);
  std::vector<std::pair<SegmentKind, std::string>> got;
  for (const auto& seg : h.segments) got.emplace_back(seg.kind, seg.text);
  const std::vector<std::pair<SegmentKind, std::string>> want = {
      {SegmentKind::Interim, "We need"},        {SegmentKind::Interim, "We need to"},
      {SegmentKind::Provisional, "We need to"}, {SegmentKind::Interim, "We need to ship it"},
      {SegmentKind::Final, "We need to ship it."}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(h.stt.calls.size(), 7u);
  for (const auto& seg : h.segments) EXPECT_EQ(seg.id, 0u);
}

TEST(StreamerHold, HoldOffFinalisesAtOnce) {
  StreamerConfig cfg = no_interim();
  cfg.sentence_hold_ms = 0;
  Harness h(cfg);
  h.stt.fallback = "and the";
  h.ms(kQuiet, 300);
  h.ms(kLoud, 500);
  h.ms(kQuiet, 700);
  ASSERT_EQ(h.segments.size(), 1u);
  EXPECT_EQ(h.segments[0].kind, SegmentKind::Final);
}

TEST(StreamerEnd, EndOfInputFinishesSpeechAndReleasesAHold) {
  {
    Harness h(no_interim());
    h.ms(kQuiet, 300);
    h.ms(kLoud, 500);
    h.finish();
    ASSERT_EQ(h.segments.size(), 1u);
    EXPECT_EQ(h.segments[0].kind, SegmentKind::Final);
  }
  {
    Harness h(no_interim());
    h.stt.fallback = "so we can";
    h.ms(kQuiet, 300);
    h.ms(kLoud, 500);
    h.finish();  // provisional, then released as final at once
    ASSERT_EQ(h.segments.size(), 2u);
    EXPECT_EQ(h.segments[0].kind, SegmentKind::Provisional);
    EXPECT_EQ(h.segments[1].kind, SegmentKind::Final);
    EXPECT_EQ(h.segments[1].text, "so we can");
  }
}

TEST(StreamerBlocks, BlocksOfAnyLengthAreCutIntoFrames) {
  Harness a(no_interim()), b(no_interim());
  std::vector<float> all;
  for (int i = 0; i < 30; ++i) {
    auto f = frame(kQuiet);
    all.insert(all.end(), f.begin(), f.end());
  }
  for (int i = 0; i < 50; ++i) {
    auto f = frame(kLoud);
    all.insert(all.end(), f.begin(), f.end());
  }
  for (int i = 0; i < 80; ++i) {
    auto f = frame(kQuiet);
    all.insert(all.end(), f.begin(), f.end());
  }
  for (std::size_t i = 0; i < all.size(); i += kFrameSamples) a.take(a.streamer->push_block({all.data() + i, kFrameSamples}));
  for (std::size_t i = 0; i < all.size(); i += 97) {
    std::size_t n = std::min<std::size_t>(97, all.size() - i);
    b.take(b.streamer->push_block({all.data() + i, n}));
  }
  EXPECT_EQ(a.streamer->position(), b.streamer->position());
  EXPECT_EQ(a.segments, b.segments);
  EXPECT_EQ(a.stt.audio, b.stt.audio);
}

TEST(StreamerErrors, FailedDecodeStopsTheBlockButKeepsEarlierSegments) {
  StreamerConfig cfg;
  cfg.interim_interval_ms = 100;
  Harness h(cfg);
  h.stt.script = {std::string("one"), vq::Result<std::string, std::string>(vq::fail(std::string("boom")))};
  h.ms(kQuiet, 300);
  h.ms(kLoud, 30);
  // One block of 25 loud frames: the interim at +100 ms gives "one", the one at +200 ms fails.
  std::vector<float> block;
  for (int i = 0; i < 25; ++i) {
    auto f = frame(kLoud);
    block.insert(block.end(), f.begin(), f.end());
  }
  BlockResult r = h.streamer->push_block(block);
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].text, "one");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(*r.error, "boom");
  // The block stopped at the failing frame; the rest waits and the utterance is still active.
  EXPECT_EQ(h.streamer->position(), (300 + 30 + 200) * 16u);
  EXPECT_TRUE(h.streamer->speaking());
  h.take(h.streamer->push_block({}));
  EXPECT_EQ(h.streamer->position(), (300 + 30 + 250) * 16u);
}

TEST(StreamerErrors, FailedFinalDecodeLosesOnlyThatUtterance) {
  Harness h(no_interim());
  h.stt.script = {vq::Result<std::string, std::string>(vq::fail(std::string("down")))};
  h.ms(kQuiet, 300);
  h.ms(kLoud, 300);
  h.ms(kQuiet, 700);
  EXPECT_EQ(h.errors, std::vector<std::string>{"down"});
  EXPECT_FALSE(h.streamer->speaking());
  h.ms(kLoud, 300);
  h.ms(kQuiet, 700);
  ASSERT_EQ(h.segments.size(), 1u);
  EXPECT_EQ(h.segments[0].id, 1u);
}

TEST(StreamerErrors, AnUtteranceShownAsInterimAlwaysEndsResolved) {
  // Each way an utterance can end after an interim text was shown: the line ends final, with
  // the final text, with the text shown when the final decode fails or hears nothing, or with
  // no text (gone) when the utterance is dropped as noise.
  struct Case {
    const char* name;
    vq::Result<std::string, std::string> final_decode;
    double stock_rms;  // speech level when the final is a stock phrase from near-silent audio
    int speech_ms;
    const char* want_text;
    bool want_error;
  };
  const Case cases[] = {
      {"final text", std::string("Hello world."), 0.0, 900, "Hello world.", false},
      {"failed final decode", vq::Result<std::string, std::string>(vq::fail(std::string("down"))), 0.0, 900, "Hello", true},
      {"final without letters", std::string(" ... "), 0.0, 900, "Hello", false},
      {"stock phrase from near-silent audio", std::string("Thank you."), 0.011, 900, "", false},
      {"too short", std::string("Hello world."), 0.0, 150, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamerConfig cfg;
    const bool short_one = c.speech_ms < 200;
    cfg.interim_interval_ms = short_one ? 100 : 800;
    cfg.stock_phrase_rms = c.stock_rms > 0 ? 0.012 : 0.0;
    Harness h(cfg);
    if (short_one) {
      h.stt.fallback = "Hello";  // the interim decodes until the end hear the same; no final decode
    } else {
      h.stt.script = {std::string("Hello"), c.final_decode};
    }
    const double level = c.stock_rms > 0 ? c.stock_rms : kLoud;
    h.ms(kQuiet, 300);
    h.ms(level, c.speech_ms);  // one interim decode while speaking
    h.ms(kQuiet, 800);
    if (!short_one) ASSERT_EQ(h.stt.calls.size(), 2u);
    ASSERT_EQ(h.segments.size(), 2u);
    EXPECT_EQ(h.segments[0].kind, SegmentKind::Interim);
    EXPECT_EQ(h.segments[0].text, "Hello");
    EXPECT_EQ(h.segments[1].kind, SegmentKind::Final);
    EXPECT_EQ(h.segments[1].id, h.segments[0].id);
    EXPECT_EQ(h.segments[1].text, c.want_text);
    EXPECT_EQ(h.errors.size(), c.want_error ? 1u : 0u);
    // Through the consumer: the line is final, or gone from what is shown.
    std::deque<TranscriptLine> lines;
    for (const auto& s : h.segments) apply_segment(lines, s, 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].is_final);
    EXPECT_EQ(lines[0].text, c.want_text);
  }
}

// The worker loop over channels, as the pipeline runs it.
struct Worker {
  std::shared_ptr<FrameChannel> input = std::make_shared<FrameChannel>();
  std::shared_ptr<SegmentChannel> lines = std::make_shared<SegmentChannel>();
  std::shared_ptr<WorkerStatus> status = std::make_shared<WorkerStatus>();
  std::atomic<int> stt_errors{0};
  std::vector<std::string> events;
  std::mutex events_mutex;

  StreamerContext context(uint64_t generation) {
    StreamerContext ctx;
    ctx.source = Source::System;
    ctx.worker_generation = generation;
    ctx.config = no_interim();
    ctx.status = status;
    ctx.line_tx = lines;
    ctx.count_decode_error = [this] { ++stt_errors; };
    ctx.record_event = [this](std::string_view component, std::string_view kind, std::string_view detail) {
      std::lock_guard lock(events_mutex);
      events.push_back(std::string(component) + "/" + std::string(kind) + "/" + std::string(detail));
    };
    return ctx;
  }
  void feed(double rms, int ms) {
    for (int i = 0; i < ms / 10; ++i) {
      input->send(frame(rms));
      status->frames_sent.fetch_add(1);
    }
  }
};

class FixedTranscriber : public Transcriber {
 public:
  explicit FixedTranscriber(std::function<vq::Result<std::string, std::string>()> f) : f_(std::move(f)) {}
  vq::Result<std::string, std::string> transcribe(std::span<const float>) override { return f_(); }

 private:
  std::function<vq::Result<std::string, std::string>()> f_;
};

std::vector<TranscriptSegment> drain(SegmentChannel& ch) {
  std::vector<TranscriptSegment> out;
  while (auto s = ch.try_recv()) out.push_back(std::move(*s));
  return out;
}

TEST(StreamerWorker, RunsUntilTheInputClosesAndCountsEverything) {
  Worker w;
  w.status->running = true;
  w.feed(kQuiet, 300);
  w.feed(kLoud, 500);
  w.feed(kQuiet, 700);
  w.feed(kLoud, 400);  // still speaking when the input closes
  w.input->close();
  utterance_streamer_loop(w.context(0),
                          std::make_unique<FixedTranscriber>([] { return std::string("It works."); }), w.input);
  auto segs = drain(*w.lines);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].id, 0u);
  EXPECT_EQ(segs[1].id, 1u);
  EXPECT_EQ(segs[1].source, Source::System);
  EXPECT_EQ(w.status->frames_taken.load(), w.status->frames_sent.load());
  EXPECT_EQ(w.status->lines_sent.load(), 2u);
  EXPECT_EQ(w.status->decodes.load(), 2u);
  EXPECT_FALSE(w.status->running.load());
}

TEST(StreamerWorker, DecodeInFlightIsVisibleToTheSupervisor) {
  Worker w;
  w.feed(kQuiet, 300);
  w.feed(kLoud, 500);
  w.feed(kQuiet, 700);
  w.input->close();
  std::vector<uint64_t> seen;
  auto status = w.status;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  utterance_streamer_loop(w.context(0), std::make_unique<FixedTranscriber>([&] {
                            seen.push_back(status->decode_started_ms.load());
                            return std::string("Seen.");
                          }),
                          w.input);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_GE(seen[0], 1u);  // milliseconds since the pipeline started, plus one
  EXPECT_EQ(status->decode_started_ms.load(), 0u);
  EXPECT_EQ(status->decodes.load(), 1u);
}

TEST(StreamerWorker, DecodeErrorsAreCountedAndWarned) {
  diag::Capture capture;
  Worker w;
  w.feed(kQuiet, 300);
  w.feed(kLoud, 500);
  w.feed(kQuiet, 700);
  w.input->close();
  utterance_streamer_loop(w.context(0),
                          std::make_unique<FixedTranscriber>([] {
                            return vq::Result<std::string, std::string>(vq::fail(std::string("http://x/inference: refused")));
                          }),
                          w.input);
  EXPECT_EQ(w.stt_errors.load(), 1);
  bool warned = false;
  for (const auto& e : capture.with_target("app_core::live")) {
    if (e.message == "decode failed") {
      warned = true;
      EXPECT_EQ(e.level, diag::Level::Warn);
      EXPECT_EQ(e.field("source"), "System");
      EXPECT_EQ(e.field("error"), "decoder error: http://x/inference: refused");
    }
  }
  EXPECT_TRUE(warned);
}

TEST(StreamerWorker, AFailureInsideTheWorkerIsRecordedAndEndsIt) {
  Worker w;
  w.status->running = true;
  w.feed(kQuiet, 300);
  w.feed(kLoud, 500);
  w.feed(kQuiet, 700);
  std::thread t([&] {
    utterance_streamer_loop(w.context(0), std::make_unique<FixedTranscriber>([]() -> vq::Result<std::string, std::string> {
                              throw std::runtime_error("recogniser exploded");
                            }),
                            w.input);
  });
  t.join();  // ends on its own, although the input is still open
  EXPECT_FALSE(w.status->running.load());
  ASSERT_EQ(w.events.size(), 1u);
  EXPECT_EQ(w.events[0], "system-worker/panic/recogniser exploded");
  EXPECT_EQ(w.status->decode_started_ms.load(), 0u);
}

TEST(StreamerWorker, GoneLineReceiverDropsSegmentsQuietly) {
  Worker w;
  w.lines->close_receiver();
  w.feed(kQuiet, 300);
  w.feed(kLoud, 500);
  w.feed(kQuiet, 700);
  w.feed(kLoud, 500);
  w.feed(kQuiet, 700);
  w.input->close();
  utterance_streamer_loop(w.context(0), std::make_unique<FixedTranscriber>([] { return std::string("Yes."); }),
                          w.input);
  EXPECT_EQ(w.status->lines_sent.load(), 2u);
  EXPECT_EQ(w.stt_errors.load(), 0);
}

TEST(StreamerWorker, ARestartedWorkerOffsetsItsIdsByItsGeneration) {
  // Each worker run numbers its utterances from 0; the ids it sends carry its generation, so
  // the lines of restarted workers never collide with earlier ones.
  std::set<uint64_t> line_ids;
  for (uint64_t generation = 0; generation < 3; ++generation) {
    Worker w;
    w.feed(kQuiet, 300);
    w.feed(kLoud, 300);
    w.feed(kQuiet, 700);
    w.feed(kLoud, 300);
    w.input->close();
    utterance_streamer_loop(w.context(generation),
                            std::make_unique<FixedTranscriber>([] { return std::string("Fine."); }), w.input);
    auto segs = drain(*w.lines);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].id, generation * 100000);
    EXPECT_EQ(segs[1].id, generation * 100000 + 1);
    for (const auto& s : segs) EXPECT_TRUE(line_ids.insert(line_id(2, s.id)).second) << s.id;
  }
  EXPECT_EQ(line_ids.size(), 6u);
}

// Blocks that carry their place on the session's timeline: the lines are stamped there, from
// wherever the first block lies and across gaps in the input (a replaced audio worker, frames
// that never arrived), which are heard as silence.
TEST(StreamerTimeline, LinesAreStampedWhereTheirBlocksLieOnTheSessionsTimeline) {
  struct Case {
    const char* name;
    uint64_t first_at_ms;  // where the first block lies
    uint64_t gap_ms;       // a hole in the input after the first utterance
  };
  const Case cases[] = {
      {"from the start, no gap", 0, 0},
      {"first block 5 s in", 5000, 0},
      {"a 3 s gap", 0, 3000},
      {"a gap longer than is heard as silence", 1200, 95000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTranscriber stt;
    UtteranceStreamer streamer(Source::Mic, no_interim(), stt);
    std::vector<TranscriptSegment> segs;
    uint64_t at = c.first_at_ms * 16;
    auto feed = [&](double rms, int ms) {
      for (int i = 0; i < ms / 10; ++i) {
        auto r = streamer.push_block(frame(rms), at);
        for (auto& s : r.segments) segs.push_back(std::move(s));
        EXPECT_FALSE(r.error);
        at += kFrameSamples;
      }
    };
    feed(kQuiet, 500);
    feed(kLoud, 400);  // speech from first_at + 500 ms
    feed(kQuiet, 1000);
    at += c.gap_ms * 16;
    feed(kQuiet, 300);
    feed(kLoud, 400);  // first_at + 2200 ms + gap
    feed(kQuiet, 1000);
    auto r = streamer.finish();
    for (auto& s : r.segments) segs.push_back(std::move(s));
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].start_ms, c.first_at_ms + 500);
    EXPECT_EQ(segs[1].start_ms, c.first_at_ms + 2200 + c.gap_ms);
    EXPECT_EQ(streamer.position() + 0, at);
  }
}

// A worker being replaced stops where it is: its request is cancelled, the utterance it was
// decoding stays whole, and the streamer that takes over its state with another recogniser
// finishes it under the same id (so the line the user already sees is the one completed) and at
// the same place, then numbers new utterances as the new worker's.
TEST(StreamerHandOver, TheSuccessorFinishesTheUtteranceInProgressUnderItsIdAndPlace) {
  struct Case {
    const char* name;
    bool interim;  // interim decodes on
    bool hold;     // the first text is not a complete sentence: the utterance is held
    double until;  // what is fed once the replacement begins, until a request is cancelled
  };
  const Case cases[] = {
      {"cancelled in an interim decode", true, false, kLoud},
      {"cancelled in the final decode", false, false, kQuiet},
      {"held for a continuation", false, true, kQuiet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool replacing = false;
    // Until the replacement begins the first recogniser answers; then its requests are cancelled.
    FixedTranscriber first([&]() -> vq::Result<std::string, std::string> {
      if (replacing) return vq::fail(std::string("cancelled"));
      return std::string(c.hold ? "and the" : "Hello there.");
    });
    UtteranceStreamer a(Source::System, c.interim ? StreamerConfig{} : no_interim(), first, nullptr,
                        std::chrono::steady_clock::now(), 300000);
    a.keep_on_failure([&] { return replacing; });
    std::vector<TranscriptSegment> segs;
    std::vector<std::string> errors;
    uint64_t at = 2000 * 16;  // the session is 2 s old
    auto feed = [&](UtteranceStreamer& s, double rms, int ms) {
      for (int i = 0; i < ms / 10; ++i) {
        auto r = s.push_block(frame(rms), at);
        for (auto& seg : r.segments) segs.push_back(std::move(seg));
        if (r.error) errors.push_back(*r.error);
        at += kFrameSamples;
      }
    };
    feed(a, kQuiet, 300);
    feed(a, kLoud, 1500);  // speech from 2300 ms
    if (!c.interim) feed(a, kQuiet, c.hold ? 900 : 300);
    replacing = true;
    for (int i = 0; i < 300 && errors.empty() && !c.hold; ++i) feed(a, c.until, 10);
    EXPECT_EQ(errors, c.hold ? std::vector<std::string>{} : std::vector<std::string>{"cancelled"});
    EXPECT_EQ(a.held_from(), 2000u * 16) << "the utterance with its 300 ms pre-roll";
    FixedTranscriber second([] { return std::string("Hello there."); });
    UtteranceStreamer b(a.hand_over(), second, nullptr, 400000);
    feed(b, kQuiet, 3000);
    const uint64_t next_ms = at / 16;
    feed(b, kLoud, 300);  // a new utterance of the new worker
    feed(b, kQuiet, 1000);
    auto r = b.finish();
    for (auto& seg : r.segments) segs.push_back(std::move(seg));
    std::vector<std::tuple<uint64_t, uint64_t, std::string>> finals;  // id, start_ms, text
    for (const auto& seg : segs) {
      EXPECT_EQ(seg.start_ms, seg.id == 300000u ? 2300u : next_ms) << seg.id << " " << seg.text;
      if (seg.kind == SegmentKind::Final) finals.emplace_back(seg.id, seg.start_ms, seg.text);
    }
    // The handed-over utterance ends as one final line (the held one with its text as it was).
    using F = std::tuple<uint64_t, uint64_t, std::string>;
    EXPECT_EQ(finals, (std::vector<F>{F{300000, 2300, c.hold ? "and the" : "Hello there."},
                                      F{400000, next_ms, "Hello there."}}));
  }
}

// Two workers over channels, as the pipeline runs them: the first hangs in a request; asked to
// hand over (and cancelled), it gives its state and untaken input to its successor, which
// finishes every utterance at its place. One whose recogniser ignores the cancel is not waited
// for past the limit: the successor takes its input alone and is told what was lost.
TEST(StreamerHandOver, AWorkerHandsItsStateAndQueuedInputToItsSuccessor) {
  for (const bool ignores_cancel : {false, true}) {
    SCOPED_TRACE(ignores_cancel ? "recogniser ignores the cancel" : "recogniser cancelled");
    std::mutex m;
    std::condition_variable cv;
    bool cancelled = false, released = false;
    class Hanging : public Transcriber {
     public:
      Hanging(std::mutex& m, std::condition_variable& cv, bool& cancelled, bool& released, bool ignores)
          : m_(m), cv_(cv), cancelled_(cancelled), released_(released), ignores_(ignores) {}
      vq::Result<std::string, std::string> transcribe(std::span<const float>) override {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return released_ || (cancelled_ && !ignores_); });
        return vq::fail(std::string("cancelled"));
      }
      void cancel() override {
        {
          std::lock_guard lk(m_);
          cancelled_ = true;
        }
        cv_.notify_all();
      }

     private:
      std::mutex& m_;
      std::condition_variable& cv_;
      bool& cancelled_;
      bool& released_;
      bool ignores_;
    };
    Worker a, b;
    auto a_ctx = a.context(0);
    a_ctx.handover = std::make_shared<Handover>();
    b.lines = a.lines;
    auto b_ctx = b.context(1);
    b_ctx.handover = std::make_shared<Handover>();
    b_ctx.predecessor = a_ctx.handover;
    b_ctx.handover_wait = std::chrono::milliseconds(ignores_cancel ? 300 : 60000);
    std::atomic<uint64_t> lost{0};
    b_ctx.report_untranscribed = [&](uint64_t ms, Untranscribed why) {
      EXPECT_EQ(why, Untranscribed::Restarted);
      lost += ms;
    };
    auto hanging = std::make_unique<Hanging>(m, cv, cancelled, released, ignores_cancel);
    Transcriber* a_client = hanging.get();
    uint64_t at = 0;
    auto feed = [&](Worker& w, double rms, int ms) {
      for (int i = 0; i < ms / 10; ++i) {
        w.input->send(FrameBlock(frame(rms), at));
        w.status->frames_sent.fetch_add(1);
        at += kFrameSamples;
      }
    };
    std::thread ta([&] { utterance_streamer_loop(a_ctx, std::move(hanging), a.input); });
    feed(a, kQuiet, 300);
    feed(a, kLoud, 500);  // 300 ms: hangs in its final decode
    feed(a, kQuiet, 1000);
    feed(a, kLoud, 500);  // 1800 ms: queued behind it
    feed(a, kQuiet, 200);
    while (a.status->decode_started_ms.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread tb([&] {
      utterance_streamer_loop(b_ctx, std::make_unique<FixedTranscriber>([] { return std::string("Fine."); }), b.input);
    });
    // The supervisor's order: asked, its input closed, its request cancelled.
    a_ctx.handover->request();
    a.input->close();
    a_client->cancel();
    feed(b, kQuiet, 800);
    feed(b, kLoud, 500);  // 3300 ms: the successor's own input
    feed(b, kQuiet, 1000);
    b.input->close();
    tb.join();
    {
      std::lock_guard lk(m);
      released = true;
    }
    cv.notify_all();
    ta.join();
    std::vector<std::pair<uint64_t, uint64_t>> finals;  // start_ms, id
    std::vector<std::string> marks;
    for (const auto& seg : drain(*a.lines)) {
      if (seg.kind != SegmentKind::Final || seg.text.empty()) continue;
      if (seg.untranscribed) {
        marks.push_back(std::to_string(seg.start_ms) + " " + seg.text);
      } else {
        finals.emplace_back(seg.start_ms, seg.id);
      }
    }
    if (ignores_cancel) {
      // The utterance it was decoding went with it, and its place says so; what it had queued
      // did not go.
      EXPECT_EQ(finals, (std::vector<std::pair<uint64_t, uint64_t>>{{1800, 100001}, {3300, 100002}}));
      EXPECT_GE(lost.load(), 800u);
      EXPECT_EQ(marks, std::vector<std::string>{"0 (1 s of speech not transcribed: it was lost when speech recognition "
                                                "was restarted.)"});
    } else {
      EXPECT_EQ(finals, (std::vector<std::pair<uint64_t, uint64_t>>{{300, 0}, {1800, 100000}, {3300, 100001}}));
      EXPECT_EQ(lost.load(), 0u);
      EXPECT_TRUE(marks.empty());
    }
    EXPECT_EQ(a.stt_errors.load() + b.stt_errors.load(), 0) << "a cancelled hand-over is no decode failure";
    EXPECT_FALSE(a.status->running.load());
    EXPECT_FALSE(b.status->running.load());
  }
}

TEST(TranscriptLines, JsonKeyOrderAndRoundTrip) {
  TranscriptLine line{2000003, "mic", "Hi \"you\"", true, 1234};
  EXPECT_EQ(to_json(line).dump(), R"({"id":2000003,"source":"mic","text":"Hi \"you\"","is_final":true,"start_ms":1234})");
  EXPECT_EQ(line_from_json(nlohmann::json::parse(to_json(line).dump())), line);
}

TEST(TranscriptLines, SegmentsReplaceTheirLineOrAppend) {
  std::deque<TranscriptLine> lines;
  auto seg = [](uint64_t id, Source src, std::string text, SegmentKind kind, uint64_t start) {
    return TranscriptSegment{std::move(text), id, start, start + 100, src, kind};
  };
  EXPECT_TRUE(apply_segment(lines, seg(0, Source::Mic, "Hel", SegmentKind::Interim, 10), 1));
  EXPECT_TRUE(apply_segment(lines, seg(0, Source::System, "Other", SegmentKind::Final, 20), 1));
  EXPECT_TRUE(apply_segment(lines, seg(0, Source::Mic, "Hello.", SegmentKind::Final, 99), 1));
  EXPECT_FALSE(apply_segment(lines, seg(5, Source::Mic, "   ", SegmentKind::Final, 0), 1));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (TranscriptLine{1000000, "mic", "Hello.", true, 10}));
  EXPECT_EQ(lines[1], (TranscriptLine{1000000, "system", "Other", true, 20}));
  // Only the last 20 lines are searched.
  for (uint64_t i = 1; i <= 20; ++i) ASSERT_TRUE(apply_segment(lines, seg(i, Source::Mic, "x", SegmentKind::Final, 0), 1));
  EXPECT_TRUE(apply_segment(lines, seg(0, Source::Mic, "late", SegmentKind::Final, 5), 1));
  EXPECT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines.front().text, "Hello.");
  EXPECT_EQ(lines.back().text, "late");
}

}  // namespace

namespace {

template <class P>
bool wait_for(P pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A speech service that fails as one does while it is away (refused, timing out, erring), and
// answers once it is back. `on_call` runs at each call with its number, before the answer.
class FlakyService : public Transcriber {
 public:
  std::atomic<bool> down{true};
  Failure failure = Failure::Unreachable;
  std::atomic<int> calls{0};
  std::function<void(int)> on_call;
  vq::Result<std::string, std::string> transcribe(std::span<const float>) override {
    const int n = ++calls;
    if (on_call) on_call(n);
    if (down.load()) {
      last_ = failure;
      return vq::fail(std::string("http://x/inference: refused"));
    }
    last_ = Failure::None;
    return std::string("Hello there.");
  }
  Failure last_failure() const override { return last_; }

 private:
  Failure last_ = Failure::None;
};

// The worker's handle on a service the test keeps (the worker drops its client when it ends).
class Borrowed : public Transcriber {
 public:
  explicit Borrowed(std::shared_ptr<FlakyService> s) : s_(std::move(s)) {}
  vq::Result<std::string, std::string> transcribe(std::span<const float> x) override { return s_->transcribe(x); }
  Failure last_failure() const override { return s_->last_failure(); }

 private:
  std::shared_ptr<FlakyService> s_;
};

// Utterances of 500 ms of speech every 1.5 s from 300 ms on the timeline, `count` of them.
void speak(Worker& w, int count, uint64_t& at) {
  auto send = [&](double rms, int ms) {
    for (int i = 0; i < ms / 10; ++i) {
      w.input->send(FrameBlock(frame(rms), at));
      w.status->frames_sent.fetch_add(1);
      at += kFrameSamples;
    }
  };
  send(kQuiet, 300);
  for (int i = 0; i < count; ++i) {
    send(kLoud, 500);
    send(kQuiet, 1000);
  }
}

StreamerContext quick_retries(Worker& w) {
  StreamerContext ctx = w.context(0);
  ctx.config.retry_first_ms = 5;
  ctx.config.retry_max_ms = 20;
  ctx.service = std::make_shared<ServiceRecord>();
  ctx.skip = std::make_shared<std::atomic<uint8_t>>(0);
  return ctx;
}

struct Finished {
  std::vector<std::pair<uint64_t, std::string>> lines;  // start_ms, text of the final lines
  std::vector<std::pair<uint64_t, std::string>> marks;  // start_ms, text of the final marks
};
Finished finished(SegmentChannel& lines) {
  Finished out;
  for (const auto& s : drain(lines)) {
    if (s.kind != SegmentKind::Final || s.text.empty()) continue;
    (s.untranscribed ? out.marks : out.lines).emplace_back(s.start_ms, s.text);
  }
  return out;
}

}  // namespace

// A service that cannot be reached, times out or errs has every utterance kept, the one it failed
// on and all that come after it, in order: tried again until it answers, each then transcribed at
// its place on the timeline. The worker shows that it waits (since when, and why) until then. A
// service that refuses the request itself is not asked again: the utterance is marked where it was.
TEST(StreamerRetry, WhatATransientFailureLeavesIsKeptUntilTheServiceAnswersAndARefusalIsMarked) {
  struct Case {
    Failure failure;
    bool retried;
  };
  const Case cases[] = {{Failure::Unreachable, true}, {Failure::TimedOut, true}, {Failure::ServerError, true},
                        {Failure::Refused, false},    {Failure::Other, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.failure));
    Worker w;
    auto owned = std::make_shared<FlakyService>();
    auto stt = std::make_unique<Borrowed>(owned);
    FlakyService& service = *owned;
    service.failure = c.failure;
    uint64_t at = 0;
    speak(w, 3, at);
    w.input->close();
    std::atomic<uint64_t> untranscribed{0};
    StreamerContext ctx = quick_retries(w);
    ctx.report_untranscribed = [&](uint64_t ms, Untranscribed why) {
      EXPECT_EQ(why, Untranscribed::ServiceRefused);
      untranscribed += ms;
    };
    std::thread t([&] { utterance_streamer_loop(ctx, std::move(stt), w.input); });
    if (c.retried) {
      // Tried again and again on the first utterance; nothing is given up meanwhile.
      ASSERT_TRUE(wait_for([&] { return service.calls.load() >= 5; }));
      EXPECT_NE(w.status->failing_since_ms.load(), 0u);
      EXPECT_EQ(w.status->failure.load(), static_cast<uint8_t>(c.failure));
      EXPECT_TRUE(drain(*w.lines).empty());
      service.down.store(false);
    }
    t.join();
    const Finished got = finished(*w.lines);
    if (c.retried) {
      using L = std::vector<std::pair<uint64_t, std::string>>;
      EXPECT_EQ(got.lines, (L{{300, "Hello there."}, {1800, "Hello there."}, {3300, "Hello there."}}));
      EXPECT_TRUE(got.marks.empty());
      EXPECT_EQ(w.status->failing_since_ms.load(), 0u);
      EXPECT_GE(w.stt_errors.load(), 4);  // each failed try is a failed request
      EXPECT_EQ(untranscribed.load(), 0u);
    } else {
      EXPECT_EQ(service.calls.load(), 3);
      EXPECT_TRUE(got.lines.empty());
      // One mark for the run of utterances it refused, where the first began.
      EXPECT_EQ(got.marks, (std::vector<std::pair<uint64_t, std::string>>{
                               {300, "(2 s of speech not transcribed: the speech service could not transcribe it.)"}}));
      EXPECT_EQ(untranscribed.load(), 1500u);
      EXPECT_EQ(w.stt_errors.load(), 3);
    }
  }
}

// Speech waits for the service as long as it is kept (here 0.3 s): past that the oldest
// utterance goes, marked where it was, and the next is tried. Once the service answers, the rest
// is transcribed and the mark (one for the run) is final.
TEST(StreamerRetry, SpeechKeptPastItsBoundGoesOldestFirstMarkedWhereItWas) {
  Worker w;
  auto owned = std::make_shared<FlakyService>();
  auto stt = std::make_unique<Borrowed>(owned);
  FlakyService& service = *owned;
  uint64_t at = 0;
  speak(w, 3, at);
  w.input->close();
  std::atomic<int> marked{0};
  StreamerContext ctx = quick_retries(w);
  ctx.config.keep_untranscribed_ms = 300;
  ctx.started_at = std::chrono::steady_clock::now();
  ctx.report_untranscribed = [&](uint64_t ms, Untranscribed why) {
    EXPECT_EQ(why, Untranscribed::ServiceAway);
    EXPECT_EQ(ms, 500u);
    // The service is back once two utterances went.
    if (++marked == 2) service.down.store(false);
  };
  std::thread t([&] { utterance_streamer_loop(ctx, std::move(stt), w.input); });
  t.join();
  const Finished got = finished(*w.lines);
  EXPECT_EQ(got.lines, (std::vector<std::pair<uint64_t, std::string>>{{3300, "Hello there."}}));
  EXPECT_EQ(got.marks, (std::vector<std::pair<uint64_t, std::string>>{
                           {300, "(1 s of speech not transcribed: the speech service did not answer for as long as "
                                 "speech is kept.)"}}));
}

// A service that answers other requests (the other side's) while it keeps failing this one with a
// server error cannot do this audio: after three tries it is marked and the worker goes on.
TEST(StreamerRetry, AnUtteranceTheServiceFailsWhileAnsweringOthersIsMarkedAfterThreeTries) {
  Worker w;
  auto owned = std::make_shared<FlakyService>();
  auto stt = std::make_unique<Borrowed>(owned);
  FlakyService& service = *owned;
  service.failure = Failure::ServerError;
  StreamerContext ctx = quick_retries(w);
  auto record = ctx.service;
  service.on_call = [&](int) { record->note_answer(300, 1000); };  // the other side is answered
  uint64_t at = 0;
  speak(w, 1, at);
  w.input->close();
  std::vector<Untranscribed> why;
  ctx.report_untranscribed = [&](uint64_t, Untranscribed u) { why.push_back(u); };
  utterance_streamer_loop(ctx, std::move(stt), w.input);
  EXPECT_EQ(service.calls.load(), 3);
  EXPECT_EQ(why, std::vector<Untranscribed>{Untranscribed::ServiceRefused});
  EXPECT_EQ(finished(*w.lines).marks.size(), 1u);
}

// Ending without waiting (the user skips, or Velquin closes): the worker stops asking the service
// and marks what it held, the utterance in hand and those queued behind it, with the reason given.
TEST(StreamerRetry, WhatIsHeldWhenTheEndSkipsTheWaitIsMarkedWithoutAskingTheServiceAgain) {
  for (const Untranscribed reason : {Untranscribed::SessionEnded, Untranscribed::Closing}) {
    SCOPED_TRACE(untranscribed_reason(reason));
    Worker w;
    auto owned = std::make_shared<FlakyService>();
    auto stt = std::make_unique<Borrowed>(owned);
    FlakyService& service = *owned;
    StreamerContext ctx = quick_retries(w);
    ctx.config.interim_interval_ms = 100;  // no interim is asked for once skipping either
    auto skip = ctx.skip;
    uint64_t at = 0;
    speak(w, 3, at);
    w.input->close();
    std::thread t([&] { utterance_streamer_loop(ctx, std::move(stt), w.input); });
    ASSERT_TRUE(wait_for([&] { return service.calls.load() >= 3; }));
    skip->store(static_cast<uint8_t>(reason) + 1);
    t.join();
    const int calls = service.calls.load();
    const Finished got = finished(*w.lines);
    EXPECT_TRUE(got.lines.empty());
    EXPECT_EQ(got.marks, (std::vector<std::pair<uint64_t, std::string>>{
                             {300, "(2 s of speech not transcribed: " + untranscribed_reason(reason) + ".)"}}));
    EXPECT_EQ(service.calls.load(), calls);
    EXPECT_LE(calls, 3 + 100);  // only the first utterance was ever tried (its interims and retries)
  }
}

TEST(StreamerRetry, TheServiceRecordExpectsAnswersAsSlowAsTheSlowestRecentOne) {
  ServiceRecord r;
  EXPECT_FALSE(r.expected_ms(2000).has_value());
  r.note_answer(500, 2000);  // 250 ms per second of audio
  r.note_answer(900, 500);   // a short clip costs a second's worth at least: 900 ms per second
  EXPECT_EQ(r.answers(), 2u);
  EXPECT_EQ(r.expected_ms(2000), 1800u);
  EXPECT_EQ(r.expected_ms(100), 900u);
  for (int i = 0; i < 8; ++i) r.note_answer(100, 1000);  // the slow one is no longer recent
  EXPECT_EQ(r.expected_ms(2000), 200u);
}
