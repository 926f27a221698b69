/*
 * Checks the two resamplers and the frame processor against generated sines. Streaming cases feed
 * one sine in consecutive pieces, passing the running sample index as the offset so the phase
 * continues across calls, then judge sample counts and the level of the settled tail. The
 * processor runs once without an engine and once with a fake one that logs its calls. Recoverable
 * errors come back as results, while wrong frame lengths throw std::logic_error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "audio_processing/frame_processor.h"
#include "audio_processing/resample.h"

namespace ap = audio_processing;

namespace {

// `offset` is the index of the first sample within the endless sine: a call with offset 440
// continues exactly where a 440-sample call from 0 ended. A phase jump between pieces would add
// energy at other frequencies and disturb the level checks.
std::vector<float> sine(double freq, double rate, std::size_t n, std::size_t offset = 0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i + offset) / rate));
  }
  return v;
}

// Sums in double so long signals lose no precision. An empty span gives 0/0, which is NaN, so
// callers pass at least one sample.
double rms(std::span<const float> x) {
  double s = 0;
  for (float v : x) s += double(v) * v;
  return std::sqrt(s / static_cast<double>(x.size()));
}

}  // namespace

TEST(InputResampler, RateLimitsAndChunking) {
  struct Case {
    std::uint32_t rate;
    bool ok;
    std::size_t chunk;
    std::size_t subchunks;
  };
  // The accepted range is inclusive, probed 1 Hz outside each end. A chunk is 10 ms of input
  // rounded down, so 22050 Hz gives 220 samples, not 220.5.
  const Case cases[] = {
      {7999, false, 0, 0},  {8000, true, 80, 1},     {16000, true, 160, 1}, {22050, true, 220, 1},
      {44100, true, 441, 1}, {96000, true, 960, 3},  {384000, true, 3840, 15}, {384001, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    auto r = ap::resample_to_48k(c.rate);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "unsupported sample rate " + std::to_string(c.rate) + " Hz");
      continue;
    }
    EXPECT_EQ(r.value().chunk(), c.chunk);
    EXPECT_EQ(r.value().subchunk_count(), c.subchunks);
  }
}

TEST(InputResampler, PassThroughAt48k) {
  auto r = ap::resample_to_48k(48000);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().pass_through());
  // 123 samples are no whole number of 10 ms chunks, so this also shows that pass-through holds
  // nothing back.
  auto in = sine(440, 48000, 123);
  auto out = r.value().push(in);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value(), in);
}

TEST(InputResampler, ConvertsOnlyWholeChunksAndKeepsTheRest) {
  auto r = ap::resample_to_48k(44100);
  ASSERT_TRUE(r.ok());
  auto& rs = r.value();
  // One sample short of the 441-sample chunk: nothing may come out yet, and all 440 must stay
  // pending.
  auto out = rs.push(sine(440, 44100, 440));
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out.value().empty());
  EXPECT_EQ(rs.pending(), 440u);
  out = rs.push(sine(440, 44100, 1, 440));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(rs.pending(), 0u);
  // Over a second the output length follows the rate ratio (minus the converter's latency).
  std::size_t total = out.value().size();
  // Starts at 1 because chunk 0 went in above as 440 + 1 samples. With these 99 chunks the input
  // is 44100 samples, ideally 48000 out.
  for (std::size_t i = 1; i < 100; ++i) {
    auto o = rs.push(sine(440, 44100, 441, i * 441));
    ASSERT_TRUE(o.ok());
    total += o.value().size();
  }
  EXPECT_GT(total, 44000u);
  EXPECT_LE(total, 48000u);
}

TEST(InputResampler, KeepsTheSignal) {
  auto r = ap::resample_to_48k(16000);
  ASSERT_TRUE(r.ok());
  std::vector<float> out;
  for (std::size_t i = 0; i < 100; ++i) {
    auto o = r.value().push(sine(1000, 16000, 160, i * 160));
    ASSERT_TRUE(o.ok());
    out.insert(out.end(), o.value().begin(), o.value().end());
  }
  // Also guards the subtraction below, which would wrap around if fewer than 24000 samples came
  // out.
  ASSERT_GT(out.size(), 40000u);
  // A 1 kHz sine keeps its level (0.5 peak -> 0.354 rms) once the converter has settled.
  EXPECT_NEAR(rms(std::span<const float>(out).subspan(out.size() - 24000)), 0.3536, 0.01);
}

TEST(Resampler16k, GivesExactly160PerFrameAndKeepsTheSignal) {
  auto r = ap::resample_to_16k();
  ASSERT_TRUE(r.ok());
  std::vector<float> out;
  for (std::size_t i = 0; i < 500; ++i) {
    auto o = r.value().convert(sine(440, 48000, 480, i * 480));
    ASSERT_TRUE(o.ok());
    // Holds from the very first frame: the converter's latency must not show up as a short frame.
    ASSERT_EQ(o.value().size(), 160u) << "frame " << i;
    out.insert(out.end(), o.value().begin(), o.value().end());
  }
  EXPECT_EQ(r.value().underflows(), 0u);
  EXPECT_NEAR(rms(std::span<const float>(out).subspan(out.size() - 16000)), 0.3536, 0.01);
  // Content above 8 kHz is removed, not folded back.
  auto r2 = ap::resample_to_16k();
  std::vector<float> hi;
  for (std::size_t i = 0; i < 200; ++i) {
    // Sampled at 16 kHz without filtering, 12 kHz would fold to 16 - 12 = 4 kHz at full level. The
    // limit of 0.01 against 0.354 asks for about 31 dB of attenuation.
    auto o = r2.value().convert(sine(12000, 48000, 480, i * 480));
    hi.insert(hi.end(), o.value().begin(), o.value().end());
  }
  EXPECT_LT(rms(std::span<const float>(hi).subspan(hi.size() - 16000)), 0.01);
}

TEST(Resampler16k, RefusesAnythingButOneFrame) {
  auto r = ap::resample_to_16k();
  ASSERT_TRUE(r.ok());
  std::vector<float> short_frame(479);
  try {
    (void)r.value().convert(short_frame);
    FAIL() << "accepted 479 samples";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "resampler takes exactly one 10 ms frame");
  }
}

TEST(FrameProcessor, PassesTheMicrophoneThroughWithoutAnEngine) {
  ap::FrameProcessor p(false);
  EXPECT_FALSE(p.has_engine());
  auto render = sine(300, 48000, 480), capture = sine(700, 48000, 480);
  // 9.0 lies outside the sine's ±0.5 range, so an output that was never written cannot pass for
  // the capture.
  std::vector<float> out(480, 9.0f);
  ASSERT_TRUE(p.process_frame(render, capture, out).ok());
  EXPECT_EQ(out, capture);
  std::vector<float> bad(481);
  try {
    (void)p.process_frame(render, bad, out);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "assertion failed: render.len() == FRAME && capture.len() == FRAME && out.len() == FRAME");
  }
}

namespace {
// `order` is borrowed: it must be set before the first frame and outlive the engine.
struct RecordingEngine : ap::FrameEngine {
  std::vector<std::string>* order;
  bool reject_capture = false;
  vq::Result<void, std::string> process_render(std::span<const float>, std::span<float> scratch) override {
    order->push_back("render");
    // Fills the scratch with a value unlike either input, so render output leaking into the
    // capture path would change the result expected below.
    std::fill(scratch.begin(), scratch.end(), 1.0f);
    return {};
  }
  vq::Result<void, std::string> process_capture(std::span<const float> capture, std::span<float> out) override {
    order->push_back("capture");
    if (reject_capture) return vq::fail(std::string("BadStreamParameter { rate: 48000 }"));
    // Halving tells engine output from pass-through: 0.4 in gives 0.2 out.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = capture[i] * 0.5f;
    return {};
  }
};
}  // namespace

TEST(FrameProcessor, FeedsTheReferenceBeforeTheCaptureAndReportsRejections) {
  std::vector<std::string> order;
  auto engine = std::make_unique<RecordingEngine>();
  engine->order = &order;
  // Taken before the move, since `engine` is null afterwards. It stays usable only while the
  // processor keeps the engine alive.
  auto* raw = engine.get();
  ap::FrameProcessor p(true, std::move(engine));
  EXPECT_TRUE(p.noise_suppression());
  std::vector<float> render(480, 0.1f), capture(480, 0.4f), out(480);
  ASSERT_TRUE(p.process_frame(render, capture, out).ok());
  // Compared before the second frame, which appends to the same log.
  EXPECT_EQ(order, (std::vector<std::string>{"render", "capture"}));
  EXPECT_FLOAT_EQ(out[0], 0.2f);
  raw->reject_capture = true;
  auto r = p.process_frame(render, capture, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "kalmet error: BadStreamParameter { rate: 48000 }");
}

TEST(AudioError, DisplayTexts) {
  // Engine and wav errors gain a prefix; resample errors keep their text as given.
  EXPECT_EQ(ap::AudioError::engine("X").message(), "kalmet error: X");
  EXPECT_EQ(ap::AudioError::wav("disk full").message(), "wav error: disk full");
  EXPECT_EQ(ap::AudioError::resample("resampler: boom").message(), "resampler: boom");
}
