// Render stationarity (noise estimate, flags with hangover) and echo audibility.
#include <gtest/gtest.h>

#include "kalmet_aec3/echo_audibility.h"

namespace kalmet::aec3 {
namespace {

using Bins = std::array<float, SPECTRUM_BINS>;

Bins flat(float v) {
  Bins b;
  b.fill(v);
  return b;
}

TEST(StationarityEstimator, NoiseEstimateAveragesThenTracks) {
  StationarityEstimator s;
  const SpectrumSlot one{flat(100.0f)};
  const SpectrumSlot two{flat(100.0f), flat(300.0f)};  // averaged: 200
  for (int i = 0; i < 10; ++i) s.update_noise_estimator(one);
  for (int i = 0; i < 10; ++i) s.update_noise_estimator(two);
  EXPECT_FLOAT_EQ(s.noise_spectrum()[5], 10.0f + 10 * 5.0f + 10 * 10.0f);
  // Later updates pull towards the input, never below the floor of 10.
  for (int i = 0; i < 3000; ++i) s.update_noise_estimator(SpectrumSlot{flat(0.0f)});
  EXPECT_EQ(s.noise_spectrum()[5], 10.0f);
}

TEST(StationarityEstimator, FlagsSmoothingAndHangover) {
  // Window sums are compared against 130 x noise (10): stationary when the 13-block sum < 1300.
  CircularBuffer<SpectrumSlot> ring(20, SpectrumSlot{flat(1000.0f)});
  for (auto& slot : ring.slots) {
    for (std::size_t k = 10; k <= 20; ++k) slot[0][k] = 1.0f;
  }
  StationarityEstimator s;
  const Bins reverb = flat(0.0f);
  s.update_stationarity_flags(ring, reverb, 0, 0);
  for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
    EXPECT_EQ(s.is_stationary(k), k >= 11 && k <= 19) << k;
  }
  EXPECT_FALSE(s.is_block_stationary());

  // All bins stationary: hangovers of the others count down from 12.
  CircularBuffer<SpectrumSlot> quiet(20, SpectrumSlot{flat(1.0f)});
  for (int i = 0; i < 11; ++i) s.update_stationarity_flags(quiet, reverb, 0, 0);
  EXPECT_FALSE(s.is_stationary(30));
  s.update_stationarity_flags(quiet, reverb, 0, 0);
  EXPECT_TRUE(s.is_stationary(30));
  EXPECT_TRUE(s.is_block_stationary());
  // A reverb tail counts as render: one loud bin resets its own hangover and holds the others.
  Bins loud_reverb = flat(0.0f);
  loud_reverb[40] = 1e6f;
  s.update_stationarity_flags(quiet, loud_reverb, 0, 0);
  EXPECT_FALSE(s.is_stationary(40));
  EXPECT_FALSE(s.is_stationary(39));  // smoothing
  EXPECT_TRUE(s.is_stationary(30));
}

struct Ring {
  Ring() : blocks(8, Block(1, 1)), spectra(8, SpectrumSlot(1, flat(50.0f))), ffts(8, FftSlot(1)) {}
  RenderBuffer view() const { return RenderBuffer(blocks, spectra, ffts); }
  // The block ring advances towards higher positions, the spectrum ring towards lower ones.
  void write(float amplitude) {
    blocks.write = blocks.next_index(blocks.write);
    spectra.write = spectra.prev_index(spectra.write);
    for (auto& b : blocks.slots) {
      for (float& v : b.view_mut(0, 0)) v = amplitude;
    }
  }
  CircularBuffer<Block> blocks;
  CircularBuffer<SpectrumSlot> spectra;
  CircularBuffer<FftSlot> ffts;
};

TEST(EchoAudibility, NoiseEstimationStartsOnlyAfterAudibleRender) {
  struct Case {
    float amplitude;
    bool external_delay;
    bool started;
  };
  for (const Case c : {Case{100.0f, false, true}, Case{5.0f, false, false}, Case{100.0f, true, false}}) {
    EchoAudibility a{EchoCanceller3Config{}};
    Ring r;
    a.update(r.view(), flat(0.0f), 0, c.external_delay);  // records the write positions only
    EXPECT_FALSE(a.non_zero_render_seen());
    for (int i = 0; i < 3; ++i) {
      r.write(c.amplitude);
      a.update(r.view(), flat(0.0f), 0, c.external_delay);
    }
    EXPECT_EQ(a.non_zero_render_seen(), c.started) << c.amplitude;
    EXPECT_EQ(a.stationarity().noise_spectrum()[3] > 10.0f, c.started) << c.amplitude;
  }
}

TEST(EchoAudibility, ResidualEchoScalingOnlyOnceTheFilterHasConverged) {
  EchoAudibility a{EchoCanceller3Config{}};
  Bins out = flat(-1.0f);
  a.residual_echo_scaling(false, out);
  for (float v : out) EXPECT_EQ(v, 1.0f);
  a.residual_echo_scaling(true, out);  // nothing stationary yet
  for (float v : out) EXPECT_EQ(v, 1.0f);
}

}  // namespace
}  // namespace kalmet::aec3
