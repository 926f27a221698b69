// Components of the residual echo suppression: moving average, near-end detector, comfort noise,
// suppression gain and suppression filter.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kalmet_aec3/echo_remover.h"

namespace kalmet::aec3 {
namespace {

Spectrum65 flat(float v) {
  Spectrum65 s;
  s.fill(v);
  return s;
}

TEST(MovingAverage, AveragesOverTheLastNBlocks) {
  MovingAverage avg(3, 4);
  std::vector<float> out(3);
  const std::vector<std::vector<float>> inputs = {{4, 8, 12}, {4, 8, 12}, {4, 8, 12}, {4, 8, 12}, {0, 0, 0}};
  const std::vector<std::vector<float>> expected = {{1, 2, 3}, {2, 4, 6}, {3, 6, 9}, {4, 8, 12}, {3, 6, 9}};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    avg.average(inputs[i], out);
    EXPECT_EQ(out, expected[i]) << "block " << i;
  }
  EXPECT_THROW(MovingAverage(0, 4), std::invalid_argument);
  EXPECT_THROW(avg.average(std::vector<float>(3), std::span<float>(out).first(2)), std::invalid_argument);
}

TEST(DominantNearendDetector, TriggersAfterTwelveBlocksAndHolds) {
  const EchoCanceller3Config config;
  DominantNearendDetector det(config.suppressor.dominant_nearend, 1);
  const std::vector<Spectrum65> strong_near = {flat(1e6f)}, weak_echo = {flat(1.0f)},
                                noise = {flat(10.0f)};
  for (int i = 1; i <= 12; ++i) {
    det.update(strong_near, weak_echo, noise, false);
    EXPECT_EQ(det.is_nearend(), i == 12) << "block " << i;
  }
  // Quiet blocks: the state holds for the hold duration (50, counted down from the trigger block).
  const std::vector<Spectrum65> quiet = {flat(0.0f)};
  int held = 0;
  while (held < 100) {
    det.update(quiet, quiet, noise, false);
    if (!det.is_nearend()) break;
    ++held;
  }
  EXPECT_EQ(held, 48);
  // A strong echo ends the near-end state at once.
  for (int i = 0; i < 12; ++i) det.update(strong_near, weak_echo, noise, false);
  ASSERT_TRUE(det.is_nearend());
  const std::vector<Spectrum65> strong_echo = {flat(1e8f)};
  det.update(strong_near, strong_echo, noise, false);
  EXPECT_FALSE(det.is_nearend());
}

// Sub-band detector: bins 1..3 against bins 5..10, compared on the average of the last blocks.
EchoCanceller3Config::Suppressor::SubbandNearendDetection subband_config(std::size_t average_blocks) {
  EchoCanceller3Config::Suppressor::SubbandNearendDetection c;
  c.subband1_low = 1;
  c.subband1_high = 3;
  c.subband2_low = 5;
  c.subband2_high = 10;
  c.average_blocks = average_blocks;
  c.nearend_threshold = 0.5f;
  c.snr_threshold = 4.0f;
  return c;
}

Spectrum65 two_ranges(float range1, float range2) {
  Spectrum65 s{};
  for (std::size_t k = 1; k <= 3; ++k) s[k] = range1;
  for (std::size_t k = 5; k <= 10; ++k) s[k] = range2;
  return s;
}

TEST(SubbandNearendDetector, DecidesFromTheTwoRangesAgainstNoise) {
  struct Case {
    const char* name;
    float range1, range2, noise;
    bool nearend;
  };
  const Case cases[] = {
      {"weak first range above the noise", 100.0f, 1000.0f, 10.0f, true},
      {"first range at the threshold (strict)", 500.0f, 1000.0f, 10.0f, false},
      {"first range too strong", 800.0f, 1000.0f, 10.0f, false},
      {"first range at the noise limit (strict)", 40.0f, 1000.0f, 10.0f, false},
      {"first range buried in noise", 30.0f, 1000.0f, 10.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubbandNearendDetector det(subband_config(1), 1);
    const std::vector<Spectrum65> ne = {two_ranges(c.range1, c.range2)}, echo = {flat(0.0f)},
                                  noise = {flat(c.noise)};
    det.update(ne, echo, noise, false);
    EXPECT_EQ(det.is_nearend(), c.nearend);
  }
}

TEST(SubbandNearendDetector, AveragesOverBlocksAndAnyChannelDecides) {
  // Over two blocks: one block of a near-end pattern after silence averages to half of it, which
  // still has the right shape but must clear the noise.
  SubbandNearendDetector det(subband_config(2), 2);
  const std::vector<Spectrum65> noise = {flat(10.0f), flat(10.0f)}, echo = {flat(0.0f), flat(0.0f)};
  const Spectrum65 pattern = two_ranges(60.0f, 1000.0f), silent = flat(0.0f);
  det.update(std::vector<Spectrum65>{pattern, silent}, echo, noise, false);
  EXPECT_FALSE(det.is_nearend());  // averaged 30 < 4 x 10
  det.update(std::vector<Spectrum65>{pattern, silent}, echo, noise, false);
  EXPECT_TRUE(det.is_nearend());  // averaged 60
  // Channel 0 alone decides; channel 1's averager still sees its blocks.
  det.update(std::vector<Spectrum65>{silent, pattern}, echo, noise, false);
  EXPECT_FALSE(det.is_nearend());  // channel 0 averaged 30, channel 1 averaged 30
  det.update(std::vector<Spectrum65>{silent, pattern}, echo, noise, false);
  EXPECT_TRUE(det.is_nearend());  // channel 1 averaged 60

  // Ranges must lie within the spectrum and not run backwards.
  auto bad = subband_config(1);
  bad.subband2_high = 65;
  EXPECT_THROW(SubbandNearendDetector(bad, 1), std::invalid_argument);
  bad = subband_config(1);
  bad.subband1_low = 5;
  bad.subband1_high = 3;
  EXPECT_THROW(SubbandNearendDetector(bad, 1), std::invalid_argument);
}

TEST(NearendDetector, KindChosenByConfiguration) {
  EchoCanceller3Config config;
  EXPECT_FALSE(NearendDetector(config.suppressor, 1).is_subband());
  config.suppressor.use_subband_nearend_detection = true;
  config.suppressor.subband_nearend = subband_config(1);
  EXPECT_TRUE(NearendDetector(config.suppressor, 1).is_subband());

  // Through the suppression gain: the sub-band rule decides in the first block, where the
  // dominant detector needs twelve.
  std::vector<Spectrum65> ne = {two_ranges(100.0f, 1000.0f)}, echo = {flat(0.0f)}, noise = {flat(10.0f)};
  Block render(1, 1);
  SuppressionGain::Inputs in;
  in.nearend = ne;
  in.echo = echo;
  in.residual_echo = echo;
  in.residual_echo_unbounded = echo;
  in.comfort_noise = noise;
  in.render = &render;
  Spectrum65 low;
  float high = 0;
  SuppressionGain subband(config, 1);
  subband.get_gain(in, low, high);
  EXPECT_TRUE(subband.is_dominant_nearend());
  SuppressionGain dominant(EchoCanceller3Config{}, 1);
  dominant.get_gain(in, low, high);
  EXPECT_FALSE(dominant.is_dominant_nearend());
}

TEST(ComfortNoiseGenerator, PhasesOfTheFirstBlock) {
  const EchoCanceller3Config config;
  ComfortNoiseGenerator cng(config, simd::SimdBackend::Fallback, 2);
  std::vector<Spectrum65> capture = {flat(0.0f), flat(0.0f)};
  std::vector<FftData> lower(2), upper(2);
  cng.compute(false, capture, lower, upper);
  const auto& t = ComfortNoiseGenerator::phase_table();
  // The initial-phase estimate after one block: 1000 per bin.
  const float mag = std::sqrt(1000.0f);
  struct Case { std::size_t bin; int idx, idx2; };
  for (const Case c : {Case{1, 0, 8}, Case{2, 9, 17}, Case{3, 0, 8}, Case{4, 17, 25}, Case{5, 2, 10}}) {
    SCOPED_TRACE(c.bin);
    EXPECT_NEAR(lower[0].re[c.bin], mag * t[c.idx], 1e-3);
    EXPECT_NEAR(lower[0].im[c.bin], mag * t[c.idx2], 1e-3);
    // Both channels share the phases.
    EXPECT_EQ(lower[1].re[c.bin], lower[0].re[c.bin]);
  }
  EXPECT_EQ(t[8], 1.414214f);
  EXPECT_EQ(t[9], t[7]);
  EXPECT_EQ(t[24], -t[8]);
  EXPECT_EQ(lower[0].re[0], 0.0f);
  EXPECT_EQ(lower[0].re[64], 0.0f);
  // 63 steps of the generator from 42.
  EXPECT_EQ(cng.seed(), 1592292237u);
}

TEST(ComfortNoiseGenerator, SaturationFreezesTheEstimateAndSilenceSettlesAtTheFloor) {
  const EchoCanceller3Config config;
  ComfortNoiseGenerator cng(config, simd::SimdBackend::Fallback, 1);
  std::vector<Spectrum65> capture = {flat(0.0f)};
  std::vector<FftData> lower(1), upper(1);
  const std::uint32_t seed0 = cng.seed();
  cng.compute(true, capture, lower, upper);
  EXPECT_NE(cng.seed(), seed0);
  EXPECT_EQ(cng.noise()[0][10], 1000000.0f);
  for (int i = 0; i < 51; ++i) cng.compute(false, capture, lower, upper);
  EXPECT_EQ(cng.noise()[0][10], 1000000.0f);  // held for the first 51 unsaturated blocks
  for (int i = 0; i < 2000; ++i) cng.compute(false, capture, lower, upper);
  EXPECT_NEAR(cng.noise()[0][10], 17.1267f, 0.01f);
  // After the initial phase the generated magnitude follows the running estimate.
  EXPECT_NEAR(std::hypot(lower[0].re[10], lower[0].im[10]), std::sqrt(2.0f * 17.1267f), 0.01f);
}

struct GainFixture {
  EchoCanceller3Config config;
  std::vector<Spectrum65> nearend{flat(1000.0f)}, echo{flat(0.0f)}, residual{flat(0.0f)},
      noise{flat(100.0f)};
  Block render{3, 1};
  SuppressionGain::Inputs inputs() {
    SuppressionGain::Inputs in;
    in.nearend = nearend;
    in.echo = echo;
    in.residual_echo = residual;
    in.residual_echo_unbounded = residual;
    in.comfort_noise = noise;
    in.render = &render;
    return in;
  }
};

TEST(SuppressionGain, NoEchoKeepsEveryGainAtOne) {
  GainFixture f;
  SuppressionGain g(f.config, 1);
  Spectrum65 low;
  float high = 0;
  for (int i = 0; i < 3; ++i) g.get_gain(f.inputs(), low, high);
  for (float v : low) EXPECT_EQ(v, 1.0f);
  EXPECT_EQ(high, 1.0f);
}

TEST(SuppressionGain, StrongEchoSuppressesAndGainsRiseAtLimitedRate) {
  GainFixture f;
  SuppressionGain g(f.config, 1);
  Spectrum65 low;
  float high = 0;
  f.residual = {flat(1e9f)};
  for (int i = 0; i < 10; ++i) g.get_gain(f.inputs(), low, high);
  EXPECT_LT(low[30], 0.01f);
  const float before = low[30] * low[30];
  // The echo falls far below the near end but stays audible: the gain is capped by its rise rate.
  f.nearend = {flat(1e18f)};
  g.get_gain(f.inputs(), low, high);
  EXPECT_GT(low[30] * low[30], before);
  // Power-domain gain may at most double per block (or start from the first-increase floor).
  EXPECT_LE(low[30] * low[30], std::max(2.0f * before, f.config.suppressor.floor_first_increase) * 1.0001f);
}

TEST(SuppressionGain, UpperBandsGainCases) {
  struct Case {
    const char* name;
    std::size_t bands;
    std::optional<std::size_t> peak;
    bool saturated;
    float expected_max;
    float expected_min;
  };
  const Case cases[] = {
      {"one band", 1, std::nullopt, false, 1.0f, 1.0f},
      {"peak in bin 56", 3, 56, false, 0.001f, 0.001f},
      {"peak in bin 55", 3, 55, false, 1.0f, 1.0f},
      {"saturated echo", 3, std::nullopt, true, 0.001f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GainFixture f;
    f.render = Block(c.bands, 1);
    SuppressionGain g(f.config, 1);
    Spectrum65 low;
    float high = -1;
    auto in = f.inputs();
    in.narrow_peak_band = c.peak;
    in.saturated_echo = c.saturated;
    g.get_gain(in, low, high);
    EXPECT_LE(high, c.expected_max);
    EXPECT_GE(high, c.expected_min);
  }
}

TEST(SuppressionGain, GainsRiseAtMostTwofoldPerBlockFromTheFirstIncreaseFloor) {
  GainFixture f;
  SuppressionGain g(f.config, 1);
  Spectrum65 low;
  float high = 0;
  // Saturated echo drops the minimum gain to 0: the gain falls below the first-increase floor
  // in one block.
  f.residual = {flat(1e9f)};
  auto in = f.inputs();
  in.saturated_echo = true;
  g.get_gain(in, low, high);
  EXPECT_LT(low[30] * low[30], 1e-7f);
  // Then the near end masks the echo (no suppression wanted) while the echo stays loud enough
  // to keep the minimum gain low: the power-domain gain climbs 0.00001, 0.00002, 0.00004, ...
  // up to 1.
  f.nearend = {flat(1e11f)};
  f.residual = {flat(1e8f)};
  float expected = f.config.suppressor.floor_first_increase;
  for (int block = 0; block < 20; ++block) {
    g.get_gain(f.inputs(), low, high);
    const float power = low[30] * low[30];
    EXPECT_NEAR(power, std::min(expected, 1.0f), std::min(expected, 1.0f) * 1e-5f) << "block " << block;
    expected *= f.config.suppressor.normal_tuning.max_inc_factor;
  }
  EXPECT_EQ(low[30], 1.0f);
}

TEST(SuppressionGain, MinimumGainPowerFollowsTheRenderLevel) {
  // A steady strong residual echo: the gain settles at the minimum gain, limit / echo power, with
  // the limit 256 while the render is quiet and steady (its power average below 160000, no peak
  // above 3 x the average), 64 otherwise.
  struct Case {
    const char* name;
    float render_amplitude;
    float limit;
  };
  const Case cases[] = {
      {"loud render", 1000.0f, 64.0f},
      {"quiet steady render", 10.0f, 256.0f},
      {"silent render", 0.0f, 256.0f},
      {"render just loud enough", 50.0f, 64.0f},
  };
  const float echo_power = 1e6f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GainFixture f;
    f.nearend = {flat(10.0f)};
    f.residual = {flat(echo_power)};
    f.render = Block(1, 1);
    for (float& v : f.render.data()) v = c.render_amplitude;
    SuppressionGain g(f.config, 1);
    Spectrum65 low;
    float high = 0;
    // The render power average starts at 2^30 and needs about 85 blocks to fall below 160000.
    for (int i = 0; i < 150; ++i) g.get_gain(f.inputs(), low, high);
    for (const std::size_t k : {std::size_t{8}, std::size_t{30}, std::size_t{64}}) {
      EXPECT_NEAR(low[k] * low[k], c.limit / echo_power, c.limit / echo_power * 1e-4f) << k;
    }
  }
}

TEST(SuppressionGain, LowFrequencyGainsFallAtMostToAQuarterPerBlock) {
  // From unit gains a sudden strong echo: bins 0..5 are smoothed (the previous near end exceeded
  // the previous echo) and keep 0.25 of their power gain; bin 6 falls to the minimum gain.
  struct Case {
    const char* name;
    bool initial_state;
    bool smoothing_during_initial_phase;
    bool smoothed;
  };
  const Case cases[] = {
      {"after the initial state", false, true, true},
      {"initial state, smoothing on", true, true, true},
      {"initial state, smoothing off", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GainFixture f;
    f.config.suppressor.lf_smoothing_during_initial_phase = c.smoothing_during_initial_phase;
    SuppressionGain g(f.config, 1);
    g.set_initial_state(c.initial_state);
    Spectrum65 low;
    float high = 0;
    g.get_gain(f.inputs(), low, high);
    ASSERT_EQ(low[3], 1.0f);
    f.residual = {flat(1e9f)};
    g.get_gain(f.inputs(), low, high);
    const float min_power = 64.0f / 1e9f;
    for (std::size_t k = 0; k <= 5; ++k) {
      EXPECT_NEAR(low[k] * low[k], c.smoothed ? 0.25f : min_power, c.smoothed ? 1e-6f : 1e-12f) << k;
    }
    EXPECT_NEAR(low[6] * low[6], min_power, 1e-12f);
    // In the next block the echo exceeds the near end: only bin 0 stays smoothed (0.0625), but the
    // low-frequency limit sets bins 0 and 1 to the smaller of bins 1 and 2.
    g.get_gain(f.inputs(), low, high);
    EXPECT_NEAR(low[0] * low[0], min_power, 1e-12f);
    EXPECT_EQ(low[0], low[1]);
  }
}

TEST(SuppressionGain, HighFrequencyLimitCapsBinsAboveSixteenUnlessTheNearEndDominates) {
  GainFixture f;
  SuppressionGain g(f.config, 1);
  Spectrum65 low;
  float high = 0;
  // Echo only in bins 10..16: bins above 16 follow bin 16 down.
  Spectrum65 r{};
  for (std::size_t k = 10; k <= 16; ++k) r[k] = 1e9f;
  f.residual = {r};
  g.get_gain(f.inputs(), low, high);
  for (std::size_t k = 17; k < 65; ++k) EXPECT_EQ(low[k], low[16]) << k;
  EXPECT_LT(low[16], 0.01f);
  EXPECT_EQ(low[9], 1.0f);

  // Echo in bin 16 only, a strong near end in bins 1..15: after twelve blocks the near end
  // dominates and bins above 16 keep their own gains.
  SuppressionGain d(f.config, 1);
  Spectrum65 ne = flat(10.0f), r16{};
  for (std::size_t k = 1; k <= 15; ++k) ne[k] = 1e9f;
  r16[16] = 1e9f;
  f.nearend = {ne};
  f.residual = {r16};
  for (int i = 1; i <= 12; ++i) {
    d.get_gain(f.inputs(), low, high);
    ASSERT_EQ(d.is_dominant_nearend(), i == 12) << i;
    EXPECT_LT(low[16], 0.01f);
    if (i < 12) {
      EXPECT_EQ(low[40], low[16]) << i;
    } else {
      EXPECT_EQ(low[40], 1.0f);
    }
  }
}

TEST(SuppressionGain, UpperBandsAntiHowlingAndEchoBound) {
  // Three bands; the loudest single upper-band block counts against band 0.
  struct Case {
    const char* name;
    float band0, band1, band2;  // render amplitudes
    float echo_bins_1_15;       // echo spectrum in bins 1..15 against comfort noise 100
    float max_gain_during_echo;
    float expected;
  };
  const Case cases[] = {
      {"quiet upper bands", 100.0f, 50.0f, 50.0f, 0.0f, 0.3f, 1.0f},
      {"loud upper bands", 100.0f, 200.0f, 200.0f, 0.0f, 0.3f, 0.5f},
      {"one loud upper band", 100.0f, 400.0f, 0.0f, 0.0f, 0.3f, 0.25f},
      {"echo above the noise", 100.0f, 50.0f, 50.0f, 101.0f, 0.3f, 0.3f},
      {"echo at the noise", 100.0f, 50.0f, 50.0f, 100.0f, 0.3f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GainFixture f;
    f.config.suppressor.high_bands.max_gain_during_echo = c.max_gain_during_echo;
    f.render = Block(3, 1);
    const float amp[] = {c.band0, c.band1, c.band2};
    for (std::size_t b = 0; b < 3; ++b) {
      for (float& v : f.render.view_mut(b, 0)) v = amp[b];
    }
    f.echo = {flat(c.echo_bins_1_15)};
    SuppressionGain g(f.config, 1);
    Spectrum65 low;
    float high = -1;
    g.get_gain(f.inputs(), low, high);
    EXPECT_FLOAT_EQ(high, c.expected);
  }
}

TEST(SuppressionGain, EchoToNearEndRatioAtTheTransparentThresholdKeepsTheGain) {
  // enr = echo / (averaged near end + 1); the first block averages the near end to a quarter.
  struct Case {
    float echo;
    bool suppressed;
  };
  for (const Case c : {Case{2048.0f, false}, Case{2049.0f, true}}) {
    SCOPED_TRACE(c.echo);
    GainFixture f;
    f.config.suppressor.normal_tuning.mask_hf = {0.5f, 1.0f, 0.3f};
    f.nearend = {flat(4095.0f * 4.0f)};
    f.residual = {flat(c.echo)};
    SuppressionGain g(f.config, 1);
    Spectrum65 low;
    float high = 0;
    g.get_gain(f.inputs(), low, high);
    if (c.suppressed) {
      EXPECT_LT(low[10], 1.0f);
      EXPECT_GT(low[10], 0.99f);
    } else {
      EXPECT_EQ(low[10], 1.0f);  // enr exactly 0.5: the comparison is strict
    }
  }
}

TEST(SuppressionGain, TuningWeightsBetweenLowAndHighFrequencies) {
  const EchoCanceller3Config config;
  const auto t = SuppressionGain::make_tuning(config, config.suppressor.normal_tuning);
  const auto& lf = config.suppressor.normal_tuning.mask_lf;
  const auto& hf = config.suppressor.normal_tuning.mask_hf;
  EXPECT_EQ(t.enr_transparent[5], lf.enr_transparent);
  EXPECT_FLOAT_EQ(t.enr_transparent[6], lf.enr_transparent * (2.0f / 3) + hf.enr_transparent / 3);
  EXPECT_FLOAT_EQ(t.enr_suppress[7], lf.enr_suppress / 3 + hf.enr_suppress * (2.0f / 3));
  EXPECT_EQ(t.enr_transparent[8], hf.enr_transparent);
}

TEST(SuppressionFilter, UnitGainReconstructsTheSignalOneBlockLater) {
  SuppressionFilter filter(2, 1);
  Aec3Fft fft;
  std::mt19937 rng(5);
  std::normal_distribution<float> n(0.0f, 1000.0f);
  std::vector<FftData> cn(1), cn_high(1), spectra(1);
  std::array<float, BLOCK_SIZE> old{};
  std::vector<Block> in;
  std::vector<Block> out;
  for (int b = 0; b < 4; ++b) {
    Block block(2, 1);
    for (float& v : block.data()) v = n(rng);
    in.push_back(block);
    fft.padded_fft(block.view(0, 0), old, FftWindow::SqrtHanning, spectra[0]);
    std::copy(block.view(0, 0).begin(), block.view(0, 0).end(), old.begin());
    filter.apply_gain(cn, cn_high, flat(1.0f), 1.0f, spectra, block);
    out.push_back(block);
  }
  for (int b = 1; b < 4; ++b) {
    for (std::size_t i = 0; i < BLOCK_SIZE; ++i) {
      EXPECT_NEAR(out[b].view(0, 0)[i], in[b - 1].view(0, 0)[i], 0.5f);
      EXPECT_EQ(out[b].view(1, 0)[i], in[b - 1].view(1, 0)[i]);
    }
  }
}

TEST(SuppressionFilter, OutputStaysWithinSixteenBits) {
  SuppressionFilter filter(2, 1);
  std::vector<FftData> cn(1), cn_high(1), spectra(1);
  for (float& v : spectra[0].re) v = 1e9f;
  for (float& v : cn_high[0].re) v = 1e9f;
  Block block(2, 1);
  for (int i = 0; i < 3; ++i) {
    for (float& v : block.data()) v = 40000.0f;
    filter.apply_gain(cn, cn_high, flat(1.0f), 0.5f, spectra, block);
    for (float v : block.data()) {
      EXPECT_LE(v, 32767.0f);
      EXPECT_GE(v, -32768.0f);
    }
  }
}

}  // namespace
}  // namespace kalmet::aec3
