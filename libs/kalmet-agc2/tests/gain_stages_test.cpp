#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kalmet_agc2/adaptive_digital.h"
#include "kalmet_agc2/clipping_predictor.h"
#include "kalmet_agc2/limiter.h"
#include "platform/events.h"

namespace agc2 = kalmet::agc2;

namespace {

// One channel as the stages take it.
struct Frame {
  std::vector<float> samples;
  std::span<float> span[1];
  explicit Frame(std::size_t n, float v = 0.0f) : samples(n, v) { span[0] = samples; }
  agc2::Channels channels() { return span; }
};

}  // namespace

TEST(GainApplier, UnityIsBitExactAndRampsAreLinear) {
  for (float g : {1.0f, 1.00002f, 0.99998f}) {
    agc2::GainApplier a(false, g);
    Frame f(480);
    for (std::size_t i = 0; i < 480; ++i) f.samples[i] = 0.1f * float(i) + 0.01f;
    const auto before = f.samples;
    a.apply(f.channels());
    EXPECT_EQ(f.samples, before) << g;
  }
  agc2::GainApplier a(false, 1.0f);
  a.set_gain(0.5f);
  Frame f(480, 1000.0f);
  a.apply(f.channels());
  EXPECT_EQ(f.samples[0], 1000.0f);
  EXPECT_NEAR(f.samples[479], 1000.0f * (1.0f - 479.0f * (0.5f / 480.0f)), 0.01f);
  Frame g(480, 1000.0f);
  a.apply(g.channels());
  for (float v : g.samples) EXPECT_EQ(v, 500.0f);

  agc2::GainApplier clip(true, 4.0f);
  Frame h(10, 10000.0f);
  clip.apply(h.channels());
  EXPECT_EQ(h.samples[0], 32767.0f);
}

TEST(Limiter, GainCurveRegions) {
  struct Case { float level, gain; };
  for (const Case& c : {Case{0.0f, 1.0f}, Case{30057.2969f, 1.0f}, Case{36766.3f, 32768.0f / 36766.3f},
                        Case{50000.0f, 32768.0f / 50000.0f}}) {
    EXPECT_FLOAT_EQ(agc2::InterpolatedGainCurve::look_up_gain(c.level), c.gain) << c.level;
  }
  EXPECT_NEAR(agc2::InterpolatedGainCurve::look_up_gain(36766.3f), 0.891251f, 1e-6f);
  // Inside the table the gain falls and the output level never decreases with the input.
  float last_gain = 1.0f, last_out = 0.0f;
  for (float v = 30100.0f; v < 36766.0f; v += 37.0f) {
    const float g = agc2::InterpolatedGainCurve::look_up_gain(v);
    EXPECT_LE(g, last_gain + 1e-6f) << v;
    EXPECT_GE(v * g, last_out - 0.5f) << v;
    EXPECT_LE(v * g, 32768.0f) << v;
    last_gain = g;
    last_out = v * g;
  }
}

TEST(Limiter, LooksAheadAndKeepsTheRange) {
  agc2::Limiter l;
  Frame f(480, 1000.0f);
  for (std::size_t i = 5 * 24; i < 6 * 24; ++i) f.samples[i] = 60000.0f;  // a peak in sub-frame 5
  l.process(f.channels());
  // Sub-frame 4 already ends below unity; the peak comes out within range.
  EXPECT_LT(f.samples[4 * 24 + 23], 1000.0f);
  EXPECT_EQ(f.samples[0], 1000.0f);
  for (float v : f.samples) EXPECT_LE(std::fabs(v), 32768.0f);
  EXPECT_GT(l.envelope(), 55000.0f);
  EXPECT_LT(l.last_scaling_factor(), 1.0f);

  Frame big(481);
  EXPECT_THROW(l.process(big.channels()), std::invalid_argument);
}

TEST(Limiter, EightKilohertzSubFramesOfFourSamples) {
  agc2::FixedDigitalLevelEstimator e;
  Frame f(80);
  f.samples[8] = 100.0f;  // sub-frame 2 (samples 8..11)
  const auto level = e.compute_level(f.channels());
  EXPECT_EQ(level[0], 0.0f);
  EXPECT_EQ(level[1], 100.0f);  // look-ahead from sub-frame 2
  EXPECT_EQ(level[2], 100.0f);
  EXPECT_FLOAT_EQ(level[3], 100.0f * 0.997125924f);
}

// A frame that is not a multiple of 20 samples (441 at 44.1 kHz): the last sub-frame takes the
// remainder, so no sample is left with a stale or zero factor.
TEST(Limiter, RemainderSamplesFollowTheLastSubFrame) {
  agc2::Limiter l;
  for (int frame = 0; frame < 3; ++frame) {
    Frame f(441, 1000.0f);
    l.process(f.channels());
    for (std::size_t i = 0; i < 441; ++i) ASSERT_EQ(f.samples[i], 1000.0f) << frame << " " << i;
  }
  Frame loud(441, 1000.0f);
  loud.samples[440] = 50000.0f;  // only in the remainder
  l.process(loud.channels());
  EXPECT_LE(loud.samples[440], 32767.0f);
  EXPECT_GT(loud.samples[430], 0.0f);
  EXPECT_LT(l.last_scaling_factor(), 0.7f);
}

TEST(NoiseLevelEstimator, SilenceKeepsTheFloor) {
  agc2::NoiseLevelEstimator e;
  Frame silent(480);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(e.analyze(silent.channels()), 10.0f * std::log10(4.0f) - 90.309f, 1e-3f);
  Frame noise(480, 100.0f);  // energy 4.8e6, level 10 log10(1e4) - 90.309
  EXPECT_NEAR(e.analyze(noise.channels()), 40.0f - 90.309f, 1e-3f);
  EXPECT_NEAR(e.analyze(silent.channels()), 40.0f - 90.309f, 1e-3f);  // silence changes nothing
  Frame quieter(480, 10.0f);
  EXPECT_NEAR(e.analyze(quieter.channels()), 20.0f - 90.309f, 1e-3f);  // first period: the minimum
  EXPECT_THROW(e.analyze({}), std::invalid_argument);
}

TEST(SaturationProtector, PeaksAreDelayedAndCommittedAfterTwelveFrames) {
  agc2::SaturationProtector p;
  // Eleven speech frames then a pause: rolled back, nothing published.
  for (int i = 0; i < 11; ++i) p.analyze(1.0f, -10.0f, -40.0f);
  EXPECT_EQ(p.headroom_db(), 20.0f);
  p.analyze(0.0f, -10.0f, -40.0f);
  EXPECT_EQ(p.headroom_db(), 20.0f);
  // From the 12th adjacent speech frame on the headroom is published; a difference of 30 dB
  // pulls it up, and it never leaves [12, 25].
  for (int i = 0; i < 12; ++i) p.analyze(1.0f, -10.0f, -40.0f);
  EXPECT_GT(p.headroom_db(), 20.0f);
  for (int i = 0; i < 5000; ++i) p.analyze(1.0f, -10.0f, -40.0f);
  EXPECT_EQ(p.headroom_db(), 25.0f);
  p.reset();
  EXPECT_EQ(p.headroom_db(), 20.0f);

  agc2::SaturationProtectorBuffer b;
  float v = 0.0f;
  EXPECT_FALSE(b.front(v));
  for (float x : {1.0f, 2.0f, 3.0f}) b.push(x);
  ASSERT_TRUE(b.front(v));
  EXPECT_EQ(v, 1.0f);
  b.push(4.0f);
  b.push(5.0f);  // full: the oldest is 2
  ASSERT_TRUE(b.front(v));
  EXPECT_EQ(v, 2.0f);
}

TEST(AdaptiveDigitalGain, TargetAndIncreaseGating) {
  agc2::AdaptiveDigitalGainController c(agc2::AdaptiveDigitalConfig{});
  agc2::FrameInfo info;
  info.speech_probability = 1.0f;
  info.speech_level_dbfs = -40.0f;
  info.headroom_db = 20.0f;
  info.noise_rms_dbfs = -80.0f;
  info.limiter_envelope_dbfs = -30.0f;
  Frame f(480, 100.0f);
  for (int i = 0; i < 30; ++i) c.process(info, f.channels());
  EXPECT_EQ(c.last_gain_db(), 15.0f);  // the target is exactly the initial gain

  // A lower speech level wants more gain: nothing for 11 speech frames, then 12 steps at once.
  info.speech_level_dbfs = -50.0f;
  info.speech_probability = 0.0f;
  c.process(info, f.channels());
  EXPECT_EQ(c.last_gain_db(), 15.0f);
  info.speech_probability = 1.0f;
  for (int i = 0; i < 11; ++i) c.process(info, f.channels());
  EXPECT_EQ(c.last_gain_db(), 15.0f);
  c.process(info, f.channels());
  EXPECT_NEAR(c.last_gain_db(), 15.72f, 1e-4f);
  c.process(info, f.channels());
  EXPECT_NEAR(c.last_gain_db(), 15.78f, 1e-4f);

  // Decreases need no speech and go at most 0.06 dB per frame; noise caps the target.
  info.speech_probability = 0.0f;
  info.noise_rms_dbfs = -60.0f;  // at most 10 dB of gain
  c.process(info, f.channels());
  EXPECT_NEAR(c.last_gain_db(), 15.72f, 1e-4f);
  EXPECT_THROW(agc2::AdaptiveDigitalGainController(agc2::AdaptiveDigitalConfig{5, 50, 15, -6, -50}),
               std::invalid_argument);
}

TEST(ClippingPredictor, LevelBufferWindows) {
  agc2::ClippingPredictorLevelBuffer b(3);
  EXPECT_FALSE(b.compute_partial_metrics(0, 1));
  b.push({1.0f, 10.0f});
  b.push({2.0f, 20.0f});
  b.push({3.0f, 5.0f});
  b.push({4.0f, 1.0f});  // overwrites the first entry
  const auto m = b.compute_partial_metrics(0, 3);
  ASSERT_TRUE(m);
  EXPECT_FLOAT_EQ(m->average, 3.0f);
  EXPECT_EQ(m->max, 20.0f);
  const auto older = b.compute_partial_metrics(1, 2);
  ASSERT_TRUE(older);
  EXPECT_FLOAT_EQ(older->average, 2.5f);
  EXPECT_FALSE(b.compute_partial_metrics(1, 3));
  EXPECT_EQ(agc2::ClippingPredictorLevelBuffer(0).capacity(), 1);

  diag::Capture capture;
  agc2::ClippingPredictorLevelBuffer huge(101);
  EXPECT_EQ(huge.capacity(), 101);
  const auto events = capture.with_target("kalmet_agc2::clipping_predictor_level_buffer");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, diag::Level::Warn);
  EXPECT_EQ(events[0].message, "[agc]: ClippingPredictorLevelBuffer exceeds the maximum allowed capacity. Capacity: 101");
}

TEST(ClippingPredictor, EventPrediction) {
  agc2::ClippingPredictorConfig config;
  EXPECT_EQ(agc2::ClippingPredictor::create(1, config), nullptr);
  config.enabled = true;
  auto p = agc2::ClippingPredictor::create(1, config);
  ASSERT_NE(p, nullptr);
  // Five frames of a steady sine-like crest (peak 1000, rms 100), then five frames that are
  // loud and flat (a square wave at full scale: crest 0 dB).
  auto push = [&](float value, float peak) {
    Frame f(480, value);
    f.samples[0] = peak;
    p->analyze(f.channels());
  };
  for (int i = 0; i < 5; ++i) push(100.0f, 1000.0f);
  for (int i = 0; i < 4; ++i) push(32767.0f, 32767.0f);
  EXPECT_FALSE(p->estimate_clipped_level_step(0, 200, 15, 70, 255));  // 9 frames: not yet
  push(32767.0f, 32767.0f);
  EXPECT_EQ(p->estimate_clipped_level_step(0, 200, 15, 70, 255), 15);
  EXPECT_EQ(p->estimate_clipped_level_step(0, 80, 15, 70, 255), 10);  // floor at the minimum
  EXPECT_FALSE(p->estimate_clipped_level_step(0, 70, 15, 70, 255));   // already at the minimum
  try {
    (void)p->estimate_clipped_level_step(0, 200, 15, 100, 90);
    ADD_FAILURE() << "no error for min > max";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "min > max. min = 100, max = 90");
  }

  // A window peak of exactly -1 dBFS does not count as clipping.
  auto q = agc2::ClippingPredictor::create(1, config);
  const float minus_one_dbfs = std::pow(10.0f, (-1.0f + 90.30899810791016f) / 20.0f);
  ASSERT_EQ(agc2::dbfs_from_amplitude(minus_one_dbfs), -1.0f);
  for (int i = 0; i < 10; ++i) {
    Frame f(480, 1.0f);
    f.samples[0] = minus_one_dbfs;
    q->analyze(f.channels());
  }
  EXPECT_FALSE(q->estimate_clipped_level_step(0, 200, 15, 70, 255));
}

TEST(ClippingPredictor, AdaptivePeakStepWalksTheGainMap) {
  agc2::ClippingPredictorConfig config;
  config.enabled = true;
  config.mode = agc2::ClippingPredictorConfig::Mode::AdaptiveStepClippingPeakPrediction;
  auto p = agc2::ClippingPredictor::create(1, config);
  // Reference crest 0 dB, window RMS at +3.2 dBFS: projected peak +3.2 dBFS, g = -4.
  const float level = std::pow(10.0f, (3.2f + 90.30899810791016f) / 20.0f);
  for (int i = 0; i < 10; ++i) {
    Frame f(480, level);
    p->analyze(f.channels());
  }
  EXPECT_EQ(p->estimate_clipped_level_step(0, 100, 2, 0, 255), 9);   // 100 -> 91 (23 dB -> 19 dB)
  EXPECT_EQ(p->estimate_clipped_level_step(0, 100, 12, 0, 255), 12);  // never below the default
  EXPECT_EQ(agc2::volume_gain_db(100), 23);
  EXPECT_EQ(agc2::volume_gain_db(91), 19);
  p->reset();
  EXPECT_FALSE(p->estimate_clipped_level_step(0, 100, 2, 0, 255));
}
