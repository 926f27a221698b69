// The noise suppressor inside the engine: which suppressors exist for which formats, the bands
// they process, and what a session hears.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kalmet/audio_processing.h"
#include "kalmet/engine_run.h"

namespace kalmet {
namespace {

AudioProcessingConfig with_ns(std::uint8_t level, StreamConfig format) {
  AudioProcessingConfig c;
  c.noise_suppression = AudioProcessingConfig::NoiseSuppression{false, level};
  c.capture_format = c.render_format = format;
  return c;
}

// Runs `frames` frames of seeded white noise (rms on the 16-bit scale) through the engine; returns
// the capture output of every channel, 16-bit scale.
std::vector<std::vector<float>> run_noise(AudioProcessing& ap, const AudioProcessingConfig& c, std::size_t frames,
                                          float rms, std::uint32_t seed) {
  const std::size_t n = c.capture_format.num_frames(), ch = c.capture_format.num_channels;
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, rms / 32768.0f);
  std::vector<std::vector<float>> in(ch, std::vector<float>(n)), out(ch, std::vector<float>(n)),
      result(ch);
  std::vector<float> render(c.render_format.num_frames(), 0.0f), sink(render.size());
  std::vector<std::span<const float>> src(ch);
  std::vector<std::span<float>> dst(ch);
  for (std::size_t k = 0; k < ch; ++k) {
    src[k] = in[k];
    dst[k] = out[k];
  }
  const std::span<const float> rsrc[1] = {render};
  const std::span<float> rdst[1] = {sink};
  for (std::size_t f = 0; f < frames; ++f) {
    for (auto& channel : in) {
      for (float& v : channel) v = d(rng);
    }
    ap.process_reverse_stream(rsrc, c.render_format, c.render_format, rdst);
    ap.process_stream(src, c.capture_format, c.capture_format, dst);
    for (std::size_t k = 0; k < ch; ++k) {
      for (float v : out[k]) result[k].push_back(v * 32768.0f);
    }
  }
  return result;
}

double energy(const std::vector<float>& x, std::size_t from) {
  double e = 0.0;
  for (std::size_t i = from; i < x.size(); ++i) e += double(x[i]) * x[i];
  return e;
}

TEST(EngineNoiseSuppression, SuppressorsPerFormat) {
  struct Case {
    const char* name;
    AudioProcessingConfig config;
    std::size_t suppressors, bands;
  };
  auto live = AudioProcessingConfig::live(true);
  auto at48 = AudioProcessingConfig::live(true);
  at48.bands_at_48k = true;
  auto stereo_mono_ec = AudioProcessingConfig::live(true);
  stereo_mono_ec.capture_format = {48000, 2};
  stereo_mono_ec.keep_capture_channels = false;
  const Case cases[] = {
      {"live", live, 1, 2},
      {"48 kHz bands", at48, 1, 3},
      {"16 kHz alone", with_ns(3, {16000, 1}), 1, 1},
      {"stereo alone", with_ns(0, {48000, 2}), 2, 2},
      {"stereo into a mono canceller", stereo_mono_ec, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioProcessing ap(c.config);
    ASSERT_EQ(ap.noise_suppressors().size(), c.suppressors);
    EXPECT_EQ(ap.noise_suppressors()[0].num_bands(), c.bands);
    // Noise suppression needs the band high-pass filter even without a canceller.
    ASSERT_NE(ap.high_pass_filter(), nullptr);
  }
  const auto& level3 = AudioProcessing(with_ns(3, {48000, 1})).noise_suppressors()[0].params();
  EXPECT_EQ(level3.over_subtraction_factor, 1.25f);
  EXPECT_EQ(level3.minimum_attenuating_gain, 0.09f);
  EXPECT_TRUE(level3.use_attenuation_adjustment);
  // Without the section there is nothing, and the live default stays off.
  EXPECT_TRUE(AudioProcessing(AudioProcessingConfig::live()).noise_suppressors().empty());
  EXPECT_FALSE(AudioProcessingConfig::live().noise_suppression.has_value());
  EXPECT_EQ(AudioProcessingConfig::live(true).noise_suppression->level, 1);
}

// Stationary noise through each band layout: the suppressors analyse every frame, the output is
// quieter after convergence, and it never leaves the 16-bit range.
TEST(EngineNoiseSuppression, StationaryNoiseIsAttenuatedInEveryLayout) {
  struct Case {
    const char* name;
    AudioProcessingConfig config;
  };
  auto at48 = with_ns(2, {48000, 1});
  at48.bands_at_48k = true;
  const Case cases[] = {
      {"live", AudioProcessingConfig::live(true)},
      {"16 kHz", with_ns(2, {16000, 1})},
      {"32 kHz", with_ns(2, {32000, 1})},
      {"48 kHz three bands", at48},
      {"stereo", with_ns(2, {48000, 2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioProcessing ap(c.config);
    AudioProcessingConfig plain_config = c.config;
    plain_config.noise_suppression.reset();
    AudioProcessing plain(plain_config);
    const auto out = run_noise(ap, c.config, 500, 300.0f, 7);
    const auto ref = run_noise(plain, plain_config, 500, 300.0f, 7);
    EXPECT_EQ(ap.noise_suppressors()[0].num_analyzed_frames(), 499);
    for (std::size_t k = 0; k < out.size(); ++k) {
      const std::size_t from = out[k].size() * 3 / 5;
      EXPECT_GT(10.0 * std::log10(energy(ref[k], from) / energy(out[k], from)), 6.0) << "channel " << k;
      for (float v : out[k]) ASSERT_LE(std::fabs(v), 32768.0f);
    }
  }
}

// The live configuration with its noise-suppression option (which no session turns on): echo is
// still found and removed with the suppressor behind the canceller.
TEST(EngineNoiseSuppression, LiveEngineWithEcho) {
  namespace er = engine_run;
  const std::size_t n = 6 * er::kRate;
  const auto far = er::scenario::speech_like(n, 5);
  const auto echo = er::scenario::convolve(far, er::scenario::echo_path(20.0, 20.0, 6.0, 6));
  er::Options options;
  options.noise_suppression = true;
  const auto report = er::run(far, std::span(echo).first(n), options);
  ASSERT_EQ(report.output.size(), n);
  for (float v : report.output) ASSERT_TRUE(std::isfinite(v));
  EXPECT_TRUE(report.delay_ms.has_value());
  // Far end only: the output carries far less than the microphone did.
  const auto erle = er::energy_ratio_db(echo, report.output, 3 * er::kRate, n);
  ASSERT_TRUE(erle.has_value());
  EXPECT_GT(*erle, 15.0);
}

// What a session hears with the switch on, beside echo cancellation alone (seeded signals, no
// clock): between the bursts of a 1 kHz tone the white noise floor drops by at least 10 dB,
// inside them the tone keeps its level within 1 dB; voiced syllables without noise keep theirs.
TEST(EngineNoiseSuppression, NoiseFloorDropsWhileToneAndSpeechStay) {
  namespace er = engine_run;
  const std::size_t n = 12 * er::kRate;
  std::mt19937 rng(21);
  std::normal_distribution<float> d(0.0f, 330.0f);
  std::vector<float> mic(n);
  const auto on = [](std::size_t i) { return (i / (er::kRate / 10)) % 10 < 4; };  // 0.4 s of each 1 s
  for (std::size_t i = 0; i < n; ++i) {
    mic[i] = d(rng) + (on(i) ? 3000.0f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * double(i) / 48000.0)) : 0.0f);
  }
  const std::vector<float> silence(n, 0.0f);
  er::Options plain, ns;
  ns.noise_suppression = true;
  const auto a = er::run(silence, mic, plain).output;
  const auto b = er::run(silence, mic, ns).output;
  double floor_a = 0, floor_b = 0, tone_a = 0, tone_b = 0;
  for (std::size_t i = 6 * er::kRate; i < n; ++i) {
    const std::size_t phase = i % er::kRate;
    const bool inside = phase >= 2400 && phase < 0.4 * er::kRate - 2400;
    const bool between = phase >= 0.4 * er::kRate + 2400 && phase < er::kRate - 2400;
    if (between) {
      floor_a += double(a[i]) * a[i];
      floor_b += double(b[i]) * b[i];
    } else if (inside) {
      tone_a += double(a[i]) * a[i];
      tone_b += double(b[i]) * b[i];
    }
  }
  EXPECT_GE(10.0 * std::log10(floor_a / floor_b), 10.0);
  // The tone is 25 dB above the noise: its bursts' energy is the tone's.
  EXPECT_NEAR(10.0 * std::log10(tone_b / tone_a), 0.0, 1.0);

  // Voiced syllables: 250 ms each with 150 ms pauses, a gliding pitch of 110-230 Hz and twelve
  // falling harmonics, each syllable at its own level; a -100 dBFS hiss keeps pauses non-zero.
  std::vector<float> speech(6 * er::kRate);
  std::uniform_real_distribution<float> level(0.3f, 1.0f);
  std::normal_distribution<float> hiss(0.0f, 0.3f);
  double phase = 0.0;
  float syllable_level = level(rng);
  for (std::size_t i = 0; i < speech.size(); ++i) {
    const std::size_t in_cycle = i % 19200, syllable = 12000;
    if (in_cycle == 0) syllable_level = level(rng);
    const double t = double(i) / 48000.0;
    phase += 2.0 * M_PI * (170.0 + 60.0 * std::sin(2.0 * M_PI * 0.7 * t)) / 48000.0;
    double v = 0.0;
    for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
    const double envelope = in_cycle < syllable ? std::pow(std::sin(M_PI * double(in_cycle) / syllable), 2.0) : 0.0;
    speech[i] = static_cast<float>(4000.0 * syllable_level * envelope * v) + hiss(rng);
  }
  const std::vector<float> quiet(speech.size(), 0.0f);
  const auto sa = er::run(quiet, speech, plain).output;
  const auto sb = er::run(quiet, speech, ns).output;
  const auto change = er::energy_ratio_db(sb, sa, 2 * er::kRate, speech.size());
  ASSERT_TRUE(change.has_value());
  EXPECT_NEAR(*change, 0.0, 1.0);
}

}  // namespace
}  // namespace kalmet
