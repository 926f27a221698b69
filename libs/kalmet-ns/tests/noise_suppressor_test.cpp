#include "kalmet_ns/noise_suppressor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace ns = kalmet::ns;

namespace {

std::vector<float> white_noise(std::size_t n, float rms, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, rms);
  std::vector<float> x(n);
  for (float& v : x) v = d(rng);
  return x;
}

double energy(std::span<const float> x) {
  double e = 0.0;
  for (float v : x) e += double(v) * v;
  return e;
}

}  // namespace

TEST(NoiseSuppressorTables, LevelsWindowAndLogarithms) {
  struct Row { int level; float over, min_gain; bool adjust; };
  for (const Row& r : {Row{0, 1.0f, 0.5f, false}, Row{1, 1.0f, 0.25f, true}, Row{2, 1.1f, 0.125f, true},
                       Row{3, 1.25f, 0.09f, true}}) {
    const auto& p = ns::suppression_params(r.level);
    EXPECT_EQ(p.over_subtraction_factor, r.over) << r.level;
    EXPECT_EQ(p.minimum_attenuating_gain, r.min_gain) << r.level;
    EXPECT_EQ(p.use_attenuation_adjustment, r.adjust) << r.level;
  }
  EXPECT_THROW(ns::suppression_params(4), std::out_of_range);
  EXPECT_THROW(ns::suppression_params(-1), std::out_of_range);

  const auto& w = ns::window();
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_EQ(w[1], 0.0163617302f);
  EXPECT_EQ(w[66], 0.881921232f);
  EXPECT_EQ(w[95], static_cast<float>(std::sin(std::numbers::pi * 95.0 / 192.0)));
  for (std::size_t i = 96; i <= 160; ++i) EXPECT_EQ(w[i], 1.0f) << i;
  for (std::size_t i = 1; i < 96; ++i) EXPECT_EQ(w[256 - i], w[i]) << i;

  const auto& l = ns::log_table();
  EXPECT_EQ(l[4], 0.0f);
  EXPECT_EQ(l[5], 1.609438f);
  EXPECT_EQ(l[10], 2.3025851f);
  EXPECT_EQ(l[128], 4.85203f);
}

TEST(NoiseSuppressorTables, Approximations) {
  EXPECT_EQ(ns::fast_log2(1.0f), 0.05730438232421875f);
  EXPECT_NEAR(ns::fast_log2(8.0f), 3.0f, 0.09f);
  // log2(10) is approximated by fast_log2(10), so e^x comes out about 0.6 % low at x = 1.
  EXPECT_NEAR(ns::exp_approx(1.0f), std::exp(1.0f), 0.02f);
  EXPECT_EQ(ns::exp_approx(0.0f), 1.0f);
  EXPECT_NEAR(ns::pow_approx(4.0f, 0.5f), 2.0f, 0.1f);
}

TEST(NoiseSuppressor, FirstAnalysedFrameAndSilence) {
  ns::NoiseSuppressor s(ns::suppression_params(1), 1);
  std::vector<float> zero(160, 0.0f);
  s.analyze(zero);
  // Silence with silent memory: nothing but the previous-noise copy changes.
  EXPECT_EQ(s.num_analyzed_frames(), -1);
  EXPECT_EQ(s.quantile_counters(), (std::array<std::int32_t, 3>{66, 133, 200}));
  EXPECT_EQ(s.quantile_updates(), 1);

  const auto x = white_noise(160, 1000.0f, 1);
  s.analyze(x);
  EXPECT_EQ(s.num_analyzed_frames(), 0);
  // Row 2 wraps from 200 to 1; the others count up; row 2 is published during start-up.
  EXPECT_EQ(s.quantile_counters(), (std::array<std::int32_t, 3>{67, 134, 1}));
  EXPECT_EQ(s.quantile_updates(), 2);
  // After a non-silent frame the memory is no longer silent: a zero frame is analysed too.
  s.analyze(zero);
  EXPECT_EQ(s.num_analyzed_frames(), 1);
  EXPECT_THROW(s.analyze(std::vector<float>(159, 1.0f)), std::invalid_argument);
}

TEST(NoiseSuppressor, RejectsBadConstruction) {
  EXPECT_THROW(ns::NoiseSuppressor(ns::suppression_params(0), 0), std::invalid_argument);
  EXPECT_THROW(ns::NoiseSuppressor(ns::suppression_params(0), 4), std::invalid_argument);
  const ns::SuppressionParams bad{1.0f, 1.5f, true};
  EXPECT_THROW(ns::NoiseSuppressor(bad, 1), std::invalid_argument);
}

// Band 0 leaves 96 samples late: with an all-pass filter (the first frames of a loud tone at the
// start-up minimum of the filter ramp are not all-pass, so compare with gain 1 the delay of the
// windowed overlap-add by feeding a frame that the filter leaves alone is awkward); instead check
// the upper-band delay line, which the engine aligns with it.
TEST(NoiseSuppressor, UpperBandDelayAndGain) {
  ns::NoiseSuppressor s(ns::suppression_params(1), 3);
  std::vector<float> band(160), next(160);
  for (std::size_t i = 0; i < 160; ++i) {
    band[i] = float(i + 1);
    next[i] = float(1000 + i);
  }
  s.delay_upper_band(1, band, 0.5f);
  for (std::size_t i = 0; i < 96; ++i) EXPECT_EQ(band[i], 0.0f);
  for (std::size_t i = 96; i < 160; ++i) EXPECT_EQ(band[i], 0.5f * float(i - 96 + 1));
  s.delay_upper_band(1, next, 1.0f);
  for (std::size_t i = 0; i < 96; ++i) EXPECT_EQ(next[i], float(64 + i + 1));
  for (std::size_t i = 96; i < 160; ++i) EXPECT_EQ(next[i], float(1000 + i - 96));
  // Band 2 has its own line.
  std::vector<float> other(160, 7.0f);
  s.delay_upper_band(2, other, 1.0f);
  EXPECT_EQ(other[0], 0.0f);
  EXPECT_THROW(s.delay_upper_band(3, other, 1.0f), std::invalid_argument);
  EXPECT_THROW(s.delay_upper_band(0, other, 1.0f), std::invalid_argument);
}

TEST(NoiseSuppressor, UpperBandGainOnlyWithBands) {
  const auto x = white_noise(160 * 300, 2000.0f, 2);
  ns::NoiseSuppressor one(ns::suppression_params(2), 1), two(ns::suppression_params(2), 2);
  for (std::size_t f = 0; f < 300; ++f) {
    std::vector<float> a(x.begin() + f * 160, x.begin() + (f + 1) * 160), b = a;
    one.analyze(a);
    one.process(a);
    two.analyze(b);
    two.process(b);
    EXPECT_EQ(a, b) << f;  // the upper-band gain does not touch band 0
  }
  EXPECT_EQ(one.upper_band_gain(), 1.0f);
  EXPECT_LT(two.upper_band_gain(), 1.0f);
  EXPECT_GE(two.upper_band_gain(), 0.125f);
}

TEST(NoiseSuppressor, OutputStaysInRangeAndFinite) {
  ns::NoiseSuppressor s(ns::suppression_params(3), 1);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-40000.0f, 40000.0f);
  for (int f = 0; f < 400; ++f) {
    std::vector<float> x(160);
    for (float& v : x) v = d(rng);
    s.analyze(x);
    s.process(x);
    for (float v : x) {
      ASSERT_TRUE(std::isfinite(v));
      ASSERT_GE(v, -32768.0f);
      ASSERT_LE(v, 32767.0f);
    }
  }
}

// Level 0 never adjusts the output gain. A tone that comes and goes over a quiet noise floor is
// not taken for noise (the quantile tracker follows the quieter quarter of the frames): during
// its bursts it comes out as it went in, 96 samples late.
TEST(NoiseSuppressor, ToneBurstsComeOut96SamplesLate) {
  ns::NoiseSuppressor s(ns::suppression_params(0), 1);
  const std::size_t frames = 600;
  const auto noise = white_noise(frames * 160, 10.0f, 3);
  std::vector<float> in(frames * 160), out(frames * 160);
  for (std::size_t i = 0; i < in.size(); ++i) {
    const bool on = (i / 160) % 100 < 40;
    in[i] = noise[i] + (on ? 8000.0f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * double(i) / 16000.0)) : 0.0f);
  }
  for (std::size_t f = 0; f < frames; ++f) {
    std::vector<float> x(in.begin() + f * 160, in.begin() + (f + 1) * 160);
    s.analyze(x);
    s.process(x);
    std::copy(x.begin(), x.end(), out.begin() + f * 160);
  }
  double err = 0.0, ref = 0.0;
  // Inside the bursts of the last two seconds, away from their edges.
  for (std::size_t i = 400 * 160; i < in.size(); ++i) {
    const std::size_t phase = ((i - 96) / 160) % 100;
    if (phase < 5 || phase >= 35) continue;
    err += std::pow(double(out[i]) - in[i - 96], 2.0);
    ref += double(in[i - 96]) * in[i - 96];
  }
  EXPECT_LT(10.0 * std::log10(err / ref), -20.0);
}

// Stationary white noise is attenuated once the estimate has converged.
TEST(NoiseSuppressor, AttenuatesStationaryNoise) {
  ns::NoiseSuppressor s(ns::suppression_params(2), 1);
  const auto x = white_noise(160 * 600, 300.0f, 9);
  std::vector<float> out(x.size());
  for (std::size_t f = 0; f < 600; ++f) {
    std::vector<float> frame(x.begin() + f * 160, x.begin() + (f + 1) * 160);
    s.analyze(frame);
    s.process(frame);
    std::copy(frame.begin(), frame.end(), out.begin() + f * 160);
  }
  const std::size_t from = 400 * 160;
  const double reduction = 10.0 * std::log10(energy(std::span(x).subspan(from)) / energy(std::span(out).subspan(from)));
  EXPECT_GT(reduction, 10.0);
}
