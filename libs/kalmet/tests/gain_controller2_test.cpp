// Gain controller 2 and its input volume controller, alone and inside the engine.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kalmet/audio_processing.h"
#include "kalmet/gain_controller2.h"
#include "kalmet/input_volume_controller.h"

namespace kalmet {
namespace {

// A 48 kHz mono buffer holding `clipped` samples at full scale and the rest at `level` (full
// scale 1.0).
AudioBuffer frame(std::size_t clipped, float level = 0.01f) {
  AudioBuffer b(48000, 1, 48000, 1, 48000);
  std::vector<float> x(480, level);
  for (std::size_t i = 0; i < clipped; ++i) x[i] = i % 2 ? 1.0f : -1.0f;
  const std::span<const float> src[1] = {x};
  b.copy_from(src);
  return b;
}

TEST(InputVolumeController, FirstRecommendationRaisesToTheMinimum) {
  for (std::int32_t applied : {10, 0}) {
    InputVolumeController c(InputVolumeControllerConfig{}, 1);
    auto f = frame(0);
    c.analyze_input(applied, f);
    EXPECT_EQ(c.recommend_input_volume(0.0f, std::nullopt), 20) << applied;
  }
  InputVolumeController c(InputVolumeControllerConfig{}, 1);
  EXPECT_EQ(c.recommend_input_volume(0.0f, std::nullopt), std::nullopt);  // no analysis yet
}

TEST(InputVolumeController, ClippingLowersTheVolumeThenWaits) {
  InputVolumeController c(InputVolumeControllerConfig{}, 1);
  auto quiet = frame(0);
  c.analyze_input(200, quiet);
  ASSERT_EQ(c.recommend_input_volume(0.0f, std::nullopt), 200);
  auto at_limit = frame(48);  // ratio 0.1: not clipping
  c.analyze_input(200, at_limit);
  EXPECT_EQ(c.recommend_input_volume(0.0f, std::nullopt), 200);
  auto clipping = frame(49);
  c.analyze_input(200, clipping);
  EXPECT_EQ(c.recommend_input_volume(0.0f, std::nullopt), 185);
  // No check for the next 300 frames.
  for (int i = 0; i < 300; ++i) {
    c.analyze_input(185, clipping);
    ASSERT_EQ(c.recommend_input_volume(0.0f, std::nullopt), 185) << i;
  }
  c.analyze_input(185, clipping);
  EXPECT_EQ(c.recommend_input_volume(0.0f, std::nullopt), 170);

  // Reductions stop at 70; a channel already at or below 70 keeps its volume.
  InputVolumeController low(InputVolumeControllerConfig{}, 1);
  low.analyze_input(75, quiet);
  low.recommend_input_volume(0.0f, std::nullopt);
  low.analyze_input(75, clipping);
  EXPECT_EQ(low.recommend_input_volume(0.0f, std::nullopt), 70);
  EXPECT_EQ(low.channels()[0].max_volume, 240);
}

TEST(InputVolumeController, SpeechLevelMovesTheVolumeIntoTheTarget) {
  struct Case {
    float level;
    std::int32_t expected;
  };
  for (const Case& k : {Case{-40.0f, 164}, Case{-10.0f, 102}, Case{-25.0f, 128}, Case{-18.0f, 128},
                        Case{-30.0f, 128}, Case{100.0f, 82}}) {
    InputVolumeController c(InputVolumeControllerConfig{}, 1);
    auto f = frame(0);
    c.analyze_input(128, f);
    ASSERT_EQ(c.recommend_input_volume(1.0f, k.level), 128);  // the first frame only settles
    c.analyze_input(128, f);
    // +100 dBFS is clamped to +30: error -48, searched with -15 from 31 dB, so the first volume
    // going down whose map value is at most 16.
    EXPECT_EQ(c.recommend_input_volume(1.0f, k.level), k.expected) << k.level;
  }
  // An applied volume far from the controller's own is taken over.
  InputVolumeController c(InputVolumeControllerConfig{}, 1);
  auto f = frame(0);
  c.analyze_input(128, f);
  c.recommend_input_volume(1.0f, -40.0f);
  c.analyze_input(60, f);
  EXPECT_EQ(c.recommend_input_volume(1.0f, -40.0f), 60);
  EXPECT_EQ(c.channels()[0].volume, 60);
}

TEST(GainController2, FixedGainAndLimiterOnly) {
  GainController2Config config;
  config.fixed_gain_db = 20.0f * std::log10(2.0f);
  GainController2 gc(config, {}, 48000, 1, true);
  EXPECT_EQ(gc.speech_level(), nullptr);
  EXPECT_FALSE(gc.adaptive_gain_db().has_value());
  auto f = frame(0, 0.1f);
  gc.process(false, f);
  for (float v : f.channel(0)) EXPECT_NEAR(v, 2.0f * 0.1f * 32768.0f, 0.01f);

  GainController2 unity(GainController2Config{}, {}, 48000, 1, true);
  auto g = frame(0, 0.1f);
  const std::vector<float> before(g.channel(0).begin(), g.channel(0).end());
  unity.process(false, g);
  EXPECT_EQ(std::vector<float>(g.channel(0).begin(), g.channel(0).end()), before);

  // A large fixed gain is caught by the limiter.
  GainController2Config loud;
  loud.fixed_gain_db = 30.0f;
  GainController2 limited(loud, {}, 48000, 1, true);
  for (int i = 0; i < 5; ++i) {
    auto h = frame(0, 0.5f);
    limited.process(false, h);
    for (float v : h.channel(0)) ASSERT_LE(std::fabs(v), 32768.0f);
  }
}

TEST(GainController2, SpeechLevelEstimate) {
  SpeechLevelEstimator e(-40.0f);
  for (int i = 0; i < 11; ++i) e.update(-20.0f, 1.0f);
  EXPECT_EQ(e.level_dbfs(), -40.0f);  // not before the 12th adjacent speech frame
  e.update(-20.0f, 1.0f);
  EXPECT_GT(e.level_dbfs(), -40.0f);
  for (int i = 12; i < 39; ++i) e.update(-20.0f, 1.0f);
  EXPECT_FALSE(e.is_confident());
  e.update(-20.0f, 1.0f);  // 40 frames: 400 ms
  EXPECT_TRUE(e.is_confident());
  e.update(-90.0f, 0.0f);  // commits the run
  EXPECT_TRUE(e.is_confident());
  const float committed = e.level_dbfs();
  // A short run is rolled back by the next pause; the published level stays.
  for (int i = 0; i < 5; ++i) e.update(0.0f, 1.0f);
  e.update(-90.0f, 0.0f);
  EXPECT_EQ(e.level_dbfs(), committed);
  e.update(60.0f, 1.0f);
  EXPECT_LE(e.level_dbfs(), 30.0f);
  e.reset();
  EXPECT_EQ(e.level_dbfs(), -40.0f);
  EXPECT_FALSE(e.is_confident());
}

TEST(GainController2, InTheEngine) {
  auto c = AudioProcessingConfig::live();
  c.gain_controller = AudioProcessingConfig::GainController{};
  c.gain_controller->fixed_gain_db = 6.0f;
  AudioProcessing ap(c);
  ASSERT_NE(ap.gain_controller2(), nullptr);
  EXPECT_FALSE(ap.gain_controller2()->adaptive_gain_db().has_value());
  EXPECT_FALSE(AudioProcessing(AudioProcessingConfig::live()).gain_controller2());

  c.gain_controller->adaptive = AudioProcessingConfig::GainController::Adaptive{};
  c.gain_controller->input_volume_control = true;
  c.level_adjustment = AudioProcessingConfig::LevelAdjustment{};
  c.level_adjustment->volume_emulation = AudioProcessingConfig::LevelAdjustment::VolumeEmulation{128};
  AudioProcessing adaptive(c);
  ASSERT_NE(adaptive.gain_controller2(), nullptr);
  EXPECT_EQ(adaptive.gain_controller2()->adaptive_gain_db(), 15.0f);
  ASSERT_NE(adaptive.gain_controller2()->speech_level(), nullptr);
  EXPECT_EQ(adaptive.gain_controller2()->speech_level()->level_dbfs(), -40.0f);
  // Frames run; the emulated volume follows the input volume controller's recommendation.
  std::vector<float> x(480), out(480), render(480, 0.0f), sink(480);
  const std::span<const float> src[1] = {x}, rsrc[1] = {render};
  const std::span<float> dst[1] = {out}, rdst[1] = {sink};
  std::mt19937 rng(3);
  std::normal_distribution<float> hiss(0.0f, 0.05f);
  for (int f = 0; f < 50; ++f) {
    for (float& v : x) v = hiss(rng);
    adaptive.process_reverse_stream(rsrc, c.render_format, c.render_format, rdst);
    adaptive.process_stream(src, c.capture_format, c.capture_format, dst);
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
  }
  ASSERT_TRUE(adaptive.recommended_volume().has_value());
  EXPECT_EQ(*adaptive.recommended_volume(), 128);  // no confident speech: the volume stays
  // The detector hears no speech in the hiss, so the adaptive gain does not rise.
  EXPECT_LE(*adaptive.gain_controller2()->adaptive_gain_db(), 15.0f);
}

}  // namespace
}  // namespace kalmet
