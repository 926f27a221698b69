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
