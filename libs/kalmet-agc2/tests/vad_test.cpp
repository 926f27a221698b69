#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "kalmet_agc2/rnn_vad/features.h"
#include "kalmet_agc2/rnn_vad/pitch_search.h"
#include "kalmet_agc2/rnn_vad/rnn.h"
#include "kalmet_agc2/vad_wrapper.h"

namespace agc2 = kalmet::agc2;
namespace rv = kalmet::agc2::rnn_vad;
using kalmet::simd::SimdBackend;

TEST(VadActivations, FixedPointsAndSymmetry) {
  EXPECT_EQ(rv::tanh_approx(0.0f), 0.0f);
  EXPECT_EQ(rv::sigmoid_approx(0.0f), 0.5f);
  EXPECT_EQ(rv::tanh_approx(8.0f), 1.0f);
  EXPECT_EQ(rv::tanh_approx(-8.0f), -1.0f);
  EXPECT_EQ(rv::tanh_approx(std::nanf("")), 1.0f);
  EXPECT_EQ(rv::sigmoid_approx(16.0f), 1.0f);
  EXPECT_EQ(rv::sigmoid_approx(-16.0f), 0.0f);
  EXPECT_EQ(rv::tanh_approx(7.99f), 1.0f);  // index 200, d = -0.01: still 1
  for (float x = -7.9f; x < 7.9f; x += 0.137f) {
    EXPECT_EQ(rv::tanh_approx(-x), -rv::tanh_approx(x)) << x;
    EXPECT_NEAR(rv::tanh_approx(x), std::tanh(x), 2e-5f) << x;
    EXPECT_NEAR(rv::sigmoid_approx(x), 1.0f / (1.0f + std::exp(-x)), 2e-5f) << x;
  }
}

// A table whose every byte names its own position makes the layout checkable.
TEST(VadNetwork, WeightLayoutsAreTransposedToRows) {
  std::vector<std::int8_t> fc_bias = {1, 2, 3};
  std::vector<std::int8_t> fc_weights(2 * 3);
  for (std::size_t n = 0; n < 2; ++n) {
    for (std::size_t o = 0; o < 3; ++o) fc_weights[n * 3 + o] = static_cast<std::int8_t>(10 * n + o);
  }
  rv::FullyConnectedLayer fc(2, 3, fc_bias, fc_weights, rv::Activation::Tanh, SimdBackend::Fallback);
  // Row o holds the weights of output o: (o, 10 + o), scaled by 1/256.
  for (std::size_t o = 0; o < 3; ++o) {
    EXPECT_EQ(fc.weights()[o * 2 + 0], float(o) / 256.0f);
    EXPECT_EQ(fc.weights()[o * 2 + 1], float(10 + o) / 256.0f);
  }
  // O = 2, I = 2: stored (input n, gate g, output o) at n*6 + g*2 + o.
  std::vector<std::int8_t> table(12);
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::int8_t>(i);
  const auto rows = rv::gru_weights(table, 2);
  // Row (g, o) = inputs j: stored (g*2 + o) + j*6.
  EXPECT_EQ(rows, (std::vector<float>{0 / 256.f, 6 / 256.f, 1 / 256.f, 7 / 256.f, 2 / 256.f, 8 / 256.f,
                                      3 / 256.f, 9 / 256.f, 4 / 256.f, 10 / 256.f, 5 / 256.f, 11 / 256.f}));
  EXPECT_THROW(rv::gru_weights(table, 0), std::invalid_argument);

  const std::vector<std::uint8_t> short_file(100);
  EXPECT_FALSE(rv::parse_weight_table(short_file).error.empty());
  const std::vector<std::uint8_t> file(4585, 0xff);
  const auto parsed = rv::parse_weight_table(file);
  ASSERT_TRUE(parsed.error.empty());
  EXPECT_EQ(parsed.bytes[0], -1);
}

TEST(VadNetwork, SilenceReturnsZeroAndClearsTheState) {
  // A synthetic table of small positive weights drives the recurrent state away from zero.
  std::vector<std::int8_t> table(rv::kWeightTableSize, 20);
  rv::RnnVad rnn(table, kalmet::simd::detect());
  std::array<float, rv::kFeatureVectorSize> features;
  features.fill(1.0f);
  const float p = rnn.compute(features, false);
  EXPECT_GT(p, 0.5f);
  EXPECT_LE(p, 1.0f);
  EXPECT_GT(rnn.hidden_state()[0], 0.0f);
  EXPECT_EQ(rnn.compute(features, true), 0.0f);
  for (float h : rnn.hidden_state()) EXPECT_EQ(h, 0.0f);
  // Backends agree up to rounding.
  rv::RnnVad scalar(table, SimdBackend::Fallback);
  rnn.reset();
  EXPECT_NEAR(scalar.compute(features, false), rnn.compute(features, false), 1e-5f);
  // The untrained table says 0.5 for anything with sound.
  rv::RnnVad untrained(rv::untrained_weights(), SimdBackend::Fallback);
  EXPECT_EQ(untrained.compute(features, false), 0.5f);
  EXPECT_THROW(rv::RnnVad(std::vector<std::int8_t>(100), SimdBackend::Fallback), std::invalid_argument);
}

TEST(PitchSearch, ZeroResidualAndFloors) {
  rv::PitchEstimator p(kalmet::simd::detect());
  const std::vector<float> zero(rv::kBufSize24k, 0.0f);
  const auto r = p.estimate(zero);
  EXPECT_EQ(r.period_48khz, 766);
  EXPECT_EQ(r.gain, 0.0f);

  // Far-apart candidates cost exactly ten correlations; close ones fewer.
  std::vector<float> x(rv::kBufSize24k);
  std::mt19937 rng(1);
  std::normal_distribution<float> d(0.0f, 1.0f);
  for (float& v : x) v = d(rng);
  std::vector<float> energy(rv::kMaxPitch24k + 1, 1.0f);
  std::size_t computed = 0;
  rv::refine_pitch_24khz(x, energy, 20, 200, SimdBackend::Fallback, &computed);
  EXPECT_EQ(computed, 10u);
  rv::refine_pitch_24khz(x, energy, 20, 22, SimdBackend::Fallback, &computed);
  EXPECT_EQ(computed, 7u);
  // The best lag at the edge is returned without the offset rule.
  const std::int32_t edge = rv::refine_pitch_24khz(x, energy, 0, 0, SimdBackend::Fallback, &computed);
  EXPECT_EQ(edge % 2, 0);
  // A short initial period skips the sub-multiple search; periods never fall below 60.
  const auto short_period = rv::extended_pitch_48khz(zero, energy, 40, 0, 0.0f, SimdBackend::Fallback);
  EXPECT_EQ(short_period.period_48khz, 60);
}

// A periodic signal of five harmonics at 24 kHz: the estimate lands on its period (at 48 kHz).
TEST(PitchSearch, FindsThePeriodOfAHarmonicSignal) {
  rv::PitchEstimator p(kalmet::simd::detect());
  for (std::size_t period24 : {100u, 160u, 250u}) {
    std::vector<float> x(rv::kBufSize24k, 0.0f);
    for (std::size_t i = 0; i < x.size(); ++i) {
      for (int h = 1; h <= 5; ++h) {
        x[i] += 1000.0f / float(h) * static_cast<float>(std::sin(2.0 * M_PI * h * double(i) / double(period24)));
      }
    }
    const auto r = p.estimate(x);
    EXPECT_NEAR(r.period_48khz, int(2 * period24), 2) << period24;
    EXPECT_GT(r.gain, 0.8f) << period24;
  }
}

TEST(VadFeatures, SilenceAndFirstFrame) {
  rv::FeaturesExtractor e(kalmet::simd::detect());
  std::array<float, rv::kFeatures> f;
  f.fill(7.0f);
  EXPECT_THROW(e.extract(std::vector<float>(239), f), std::invalid_argument);
  EXPECT_THROW(e.extract(std::vector<float>(241), f), std::invalid_argument);
  EXPECT_TRUE(e.extract(std::vector<float>(240, 0.0f), f));
  for (std::size_t i = 0; i < rv::kFeatures; ++i) {
    if (i == 40) {
      EXPECT_FLOAT_EQ(f[i], (766 - 300) * 0.01f);
    } else {
      EXPECT_EQ(f[i], 7.0f) << i;
    }
  }
  std::vector<float> frame(240);
  std::mt19937 rng(4);
  std::normal_distribution<float> d(0.0f, 3000.0f);
  for (float& v : frame) v = d(rng);
  EXPECT_FALSE(e.extract(frame, f));
  // c1 and c2 are zero rows: the sums, differences and second differences equal c0.
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(f[k], f[22 + k]) << k;
    EXPECT_EQ(f[k], f[28 + k]) << k;
  }
  float c0_energy = 0.0f;
  for (std::size_t k = 0; k < 22; ++k) {
    const float c = k < 6 ? f[k] : f[k];
    c0_energy += c * c;
  }
  EXPECT_NEAR(f[41], 0.125f * c0_energy - 2.1f, 1e-3f * c0_energy);
  EXPECT_FLOAT_EQ(f[40], float(e.pitch_period_48khz() - 300) * 0.01f);
}

TEST(VadFeatures, LinearPredictionOfSilenceAndTables) {
  const std::vector<float> zero(864, 0.0f);
  EXPECT_EQ(rv::lpc_coefficients(zero), (std::array<float, 5>{}));
  std::vector<float> x(10), y(10);
  std::iota(x.begin(), x.end(), 1.0f);
  rv::lp_residual_filter({}, x, y);
  EXPECT_EQ(x, y);
  rv::SpectralFeaturesExtractor s;
  EXPECT_EQ(s.dct(5, 0), 0.70710677f);
  EXPECT_FLOAT_EQ(s.dct(0, 1), static_cast<float>(std::cos(M_PI * 0.5 / 22.0)));
  // Band sums of a flat spectrum (every slot 1 but the Nyquist slot): bin 0 carries its DC
  // product 1, bins 1..3 carry 2 each; band 0 keeps (1 - weight) of its own bins and is doubled.
  std::vector<float> flat(480, 1.0f);
  flat[1] = 0.0f;
  std::array<float, rv::kNumBands> out{};
  s.band_cross_correlation(flat, flat, out);
  EXPECT_FLOAT_EQ(out[0], 2.0f * (1.0f + 2.0f * 0.75f + 2.0f * 0.5f + 2.0f * 0.25f));
  // Band 1: band 0's rising halves (0.25 + 0.5 + 0.75) x 2 plus its own falling halves.
  EXPECT_FLOAT_EQ(out[1], 2.0f * 1.5f + 2.0f * (1.0f + 0.75f + 0.5f + 0.25f));
  EXPECT_GT(out[19], 0.0f);
}

namespace {
class CountingVad final : public agc2::MonoVad {
 public:
  std::int32_t sample_rate_hz() const override { return 24000; }
  void reset() override { ++resets; }
  float analyze(std::span<const float> frame) override {
    last_size = frame.size();
    return 0.25f;
  }
  int resets = 0;
  std::size_t last_size = 0;
};
}  // namespace

TEST(VadWrapper, ResamplesAndResetsEvery150Frames) {
  for (std::int32_t rate : {48000, 16000, 24000}) {
    auto vad = std::make_unique<CountingVad>();
    CountingVad* seen = vad.get();
    agc2::VadWrapper w(1500, std::move(vad), rate);
    EXPECT_EQ(seen->resets, 1);  // once at creation
    const std::vector<float> frame(static_cast<std::size_t>(rate / 100), 0.1f);
    for (int call = 1; call <= 149; ++call) EXPECT_EQ(w.analyze(frame), 0.25f);
    EXPECT_EQ(seen->resets, 1);
    w.analyze(frame);
    EXPECT_EQ(seen->resets, 2);  // before the 150th call
    EXPECT_EQ(seen->last_size, 240u);
  }
  agc2::VadWrapper real(1500, kalmet::simd::detect(), 48000);
  EXPECT_EQ(real.analyze(std::vector<float>(480, 0.0f)), 0.0f);  // silence
}
