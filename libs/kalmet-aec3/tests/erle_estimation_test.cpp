// ERLE estimators: full band with linear quality, per bin with onset compensation, and the
// correction by the filter section that carries the echo.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kalmet_aec3/erle_estimation.h"

namespace kalmet::aec3 {
namespace {

Spectrum65 flat(float v) {
  Spectrum65 s;
  s.fill(v);
  return s;
}

TEST(FastLog2, MatchesTheSharedApproximation) {
  const struct {
    float x;
    float expected;
  } cases[] = {{1.0f, 0.05730438232421875f}, {2.0f, 1.0573043823242188f}, {4.0f, 2.0573043823242188f},
               {1.001f, 0.0583038330078125f}};
  for (const auto& c : cases) EXPECT_EQ(fast_log2(c.x), c.expected) << c.x;
}

// ---------------------------------------------------------------------------------------------
struct Fullband {
  explicit Fullband(std::size_t channels = 1, EchoCanceller3Config::Erle c = {}) : f(c, channels) {}
  void step(float x2_per_bin, std::vector<float> y2, std::vector<float> e2, std::vector<std::uint8_t> conv) {
    std::vector<Spectrum65> Y, E;
    for (float v : y2) Y.push_back(flat(v));
    for (float v : e2) E.push_back(flat(v));
    f.update(flat(x2_per_bin), Y, E, conv);
  }
  FullbandErleEstimator f;
};

TEST(FullbandErleEstimator, SixConvergedLoudBlocksGiveOneEstimateHeldFor99Blocks) {
  Fullband fb;
  const float loud = 1e8f;
  for (int i = 0; i < 5; ++i) fb.step(loud, {8e6f}, {1e6f}, {1});
  EXPECT_FALSE(fb.f.linear_quality()[0].has_value());
  fb.step(loud, {8e6f}, {1e6f}, {1});
  ASSERT_TRUE(fb.f.linear_quality()[0].has_value());
  // The first estimate sets both trackers, so the quality is 0.
  EXPECT_EQ(*fb.f.linear_quality()[0], 0.0f);
  const float e = fast_log2(8.0f + 0.001f);
  EXPECT_FLOAT_EQ(*fb.f.instantaneous(0).erle_log2, e);
  const float t0 = fb.f.min_erle_log2();
  EXPECT_FLOAT_EQ(fb.f.fullband_erle_log2(), t0 + 0.05f * (e - t0));
  // Silent render: the estimate stays for 99 more blocks, then is cleared (trackers stay).
  for (int i = 0; i < 98; ++i) fb.step(0.0f, {8e6f}, {1e6f}, {1});
  EXPECT_TRUE(fb.f.linear_quality()[0].has_value());
  fb.step(0.0f, {8e6f}, {1e6f}, {1});
  EXPECT_FALSE(fb.f.linear_quality()[0].has_value());
  EXPECT_FLOAT_EQ(fb.f.instantaneous(0).max_log2, e);
}

TEST(FullbandErleEstimator, ThresholdZeroErrorAndNonConvergedChannels) {
  struct Case {
    float x2_bin0;
    float e2;
    std::uint8_t converged;
    bool estimate;
  };
  const Case cases[] = {
      {2860979456.0f, 1e6f, 1, false},  // exactly the threshold: not loud enough
      {2.9e9f, 1e6f, 1, true},
      {2.9e9f, 0.0f, 1, false},  // no error power: no estimate
      {2.9e9f, 1e6f, 0, false},
  };
  for (const Case& c : cases) {
    FullbandErleEstimator f(EchoCanceller3Config::Erle{}, 1);
    Spectrum65 x2{};
    x2[0] = c.x2_bin0;
    const Spectrum65 y2[] = {flat(1e7f)};
    const Spectrum65 e2[] = {flat(c.e2)};
    const std::uint8_t conv[] = {c.converged};
    for (int i = 0; i < 6; ++i) f.update(x2, y2, e2, conv);
    EXPECT_EQ(f.linear_quality()[0].has_value(), c.estimate) << c.x2_bin0 << " " << c.e2;
    if (!c.estimate) {
      EXPECT_EQ(f.fullband_erle_log2(), f.min_erle_log2());
    }
  }
}

TEST(FullbandErleEstimator, QualityRisesFastFallsSlowAndIsClampedByConfiguration) {
  for (const bool clamp : {true, false}) {
    EchoCanceller3Config::Erle c;
    c.clamp_quality_to_one = clamp;
    Fullband fb(1, c);
    for (int i = 0; i < 6; ++i) fb.step(1e8f, {2e6f}, {1e6f}, {1});   // ratio 2
    for (int i = 0; i < 6; ++i) fb.step(1e8f, {16e6f}, {1e6f}, {1});  // ratio 16: top of range
    EXPECT_FLOAT_EQ(*fb.f.linear_quality()[0], 1.0f);
    for (int i = 0; i < 6; ++i) fb.step(1e8f, {2e6f}, {1e6f}, {1});   // back to the bottom
    const auto& in = fb.f.instantaneous(0);
    EXPECT_LT(in.quality, 1.0f);
    EXPECT_GT(in.quality, 0.9f);  // falls by 7 % of the gap only
  }
}

TEST(FullbandErleEstimator, FullbandValueIsTheSmallerChannel) {
  Fullband fb(2);
  for (int i = 0; i < 6; ++i) fb.step(1e8f, {8e6f, 2e6f}, {1e6f, 1e6f}, {1, 1});
  const float t0 = fb.f.min_erle_log2();
  const float low = t0 + 0.05f * (fast_log2(2.001f) - t0);
  EXPECT_FLOAT_EQ(fb.f.fullband_erle_log2(), low);
}

// ---------------------------------------------------------------------------------------------
TEST(SubbandErleEstimator, GroupsOfSixConvergedBlocksAndCaps) {
  EchoCanceller3Config::Erle c;
  SubbandErleEstimator s(c, 1);
  const Spectrum65 x2 = flat(1e8f);
  const Spectrum65 y2[] = {flat(1e9f)};
  const Spectrum65 e2[] = {flat(1e6f)};  // ratio 1000
  const std::uint8_t yes[] = {1}, no[] = {0};
  for (int i = 0; i < 5; ++i) {
    s.update(x2, y2, e2, yes);
    s.update(x2, y2, e2, no);  // neither adds to nor restarts the group
  }
  EXPECT_EQ(s.erle(false)[0][10], 1.0f);
  s.update(x2, y2, e2, yes);
  const float rose = 1.0f + 0.05f * (1000.0f - 1.0f);
  struct Bin {
    std::size_t k;
    float bounded;
  };
  for (const Bin b : {Bin{0, 4.0f}, Bin{10, 4.0f}, Bin{31, 4.0f}, Bin{32, 1.5f}, Bin{64, 1.5f}}) {
    EXPECT_EQ(s.erle(false)[0][b.k], b.bounded) << b.k;
    EXPECT_EQ(s.erle(true)[0][b.k], b.bounded) << b.k;
    EXPECT_FLOAT_EQ(s.erle_unbounded()[0][b.k], rose) << b.k;
  }
}

TEST(SubbandErleEstimator, CapsTable) {
  // One completed group with the given capture/error ratio, from the minimum of 1.
  struct Case {
    float ratio;
    float low_bins, high_bins, unbounded;
  };
  const Case cases[] = {
      {1e7f, 4.0f, 1.5f, 100000.0f},  // every estimate at its cap
      {21.0f, 2.0f, 1.5f, 2.0f},      // 1 + 0.05 x 20: only the high-bin cap applies
      {0.5f, 1.0f, 1.0f, 1.0f},       // below the minimum
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ratio);
    SubbandErleEstimator s(EchoCanceller3Config::Erle{}, 1);
    const Spectrum65 y2[] = {flat(1e6f * c.ratio)};
    const Spectrum65 e2[] = {flat(1e6f)};
    const std::uint8_t yes[] = {1};
    for (int i = 0; i < 6; ++i) s.update(flat(1e8f), y2, e2, yes);
    for (const std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{31}}) {
      EXPECT_FLOAT_EQ(s.erle(false)[0][k], c.low_bins) << k;
      EXPECT_FLOAT_EQ(s.erle_unbounded()[0][k], c.unbounded) << k;
    }
    for (const std::size_t k : {std::size_t{32}, std::size_t{63}, std::size_t{64}}) {
      EXPECT_FLOAT_EQ(s.erle(false)[0][k], c.high_bins) << k;
      EXPECT_FLOAT_EQ(s.erle_unbounded()[0][k], c.unbounded) << k;
    }
  }
}

TEST(SubbandErleEstimator, LowRenderBinsRiseButDoNotFallAndDoNotRenewTheOnsetHold) {
  SubbandErleEstimator s(EchoCanceller3Config::Erle{}, 1);
  Spectrum65 x2 = flat(1e8f);
  const std::uint8_t yes[] = {1};
  const Spectrum65 high[] = {flat(3e6f)}, low[] = {flat(1e6f)};
  const Spectrum65 e2[] = {flat(1e6f)};
  for (int i = 0; i < 1200; ++i) s.update(x2, high, e2, yes);
  const float before = s.erle(false)[0][10];
  EXPECT_NEAR(before, 3.0f, 0.01f);
  x2[10] = 1e7f;  // weak render in bin 10
  for (int i = 0; i < 60; ++i) s.update(x2, low, e2, yes);
  EXPECT_EQ(s.erle(false)[0][10], before);
  EXPECT_LT(s.erle(false)[0][11], before);
  // No renewed hold in bin 10: its onset-compensated value decays towards the minimum.
  for (int i = 0; i < 300; ++i) s.update(x2, low, e2, yes);
  EXPECT_EQ(s.erle(true)[0][10], 1.0f);
  EXPECT_EQ(s.erle(false)[0][10], before);
}

TEST(SubbandErleEstimator, OnsetDecayTiming) {
  for (const bool onset : {true, false}) {
    EchoCanceller3Config::Erle c;
    c.onset_detection = onset;
    SubbandErleEstimator s(c, 1);
    const Spectrum65 x2 = flat(1e8f);
    const Spectrum65 y2[] = {flat(4e6f)};
    const Spectrum65 e2[] = {flat(1e6f)};
    const std::uint8_t yes[] = {1}, no[] = {0};
    for (int i = 0; i < 6; ++i) s.update(x2, y2, e2, yes);
    const float v = s.erle(true)[0][5];
    if (!onset) {
      EXPECT_EQ(s.erle(true)[0][5], s.erle(false)[0][5]);
      continue;
    }
    EXPECT_GT(v, 1.0f);
    // Hold 250 set and decreased to 249 in the same block; decay starts at 150, 99 blocks later.
    for (int i = 0; i < 98; ++i) s.update(x2, y2, e2, no);
    EXPECT_EQ(s.erle(true)[0][5], v);
    s.update(x2, y2, e2, no);
    EXPECT_FLOAT_EQ(s.erle(true)[0][5], std::max(1.0f, 0.97f * v));
    for (int i = 0; i < 100; ++i) s.update(x2, y2, e2, no);
    EXPECT_EQ(s.erle(true)[0][5], 1.0f);
    EXPECT_EQ(s.erle(false)[0][5], v);  // the plain estimate does not decay
  }
}

// ---------------------------------------------------------------------------------------------
TEST(SignalDependentErleEstimator, SectionEdges) {
  struct Case {
    std::size_t sections;
    std::vector<std::size_t> edges;
  };
  const Case cases[] = {{4, {0, 2, 5, 8, 13}}, {2, {0, 2, 13}}, {3, {0, 2, 6, 13}}};
  for (const Case& c : cases) {
    EchoCanceller3Config config;
    config.erle.num_sections = c.sections;
    SignalDependentErleEstimator s(config, 1);
    EXPECT_EQ(std::vector<std::size_t>(s.section_edges().begin(), s.section_edges().end()), c.edges)
        << c.sections;
  }
}

struct RenderRing {
  RenderRing() : blocks(20, Block(1, 1)), spectra(20, SpectrumSlot(1, flat(1e7f))), ffts(20, FftSlot(1)) {}
  RenderBuffer view() const { return RenderBuffer(blocks, spectra, ffts); }
  CircularBuffer<Block> blocks;
  CircularBuffer<SpectrumSlot> spectra;
  CircularBuffer<FftSlot> ffts;
};

TEST(SignalDependentErleEstimator, ActiveSectionsCorrectionsAfter50UpdatesAndBin64) {
  EchoCanceller3Config config;
  config.erle.num_sections = 2;  // sections: partitions 0-1 and 2-12
  SignalDependentErleEstimator s(config, 2);
  RenderRing ring;
  // Channel 0: echo in the early partitions; channel 1: in the tail.
  std::vector<std::vector<Spectrum65>> responses(2, std::vector<Spectrum65>(13, flat(0.0f)));
  responses[0][0] = flat(1.0f);
  responses[1][10] = flat(1.0f);
  const Spectrum65 x2 = flat(1e8f);
  const Spectrum65 y2[] = {flat(8e6f), flat(8e6f)};
  const Spectrum65 e2[] = {flat(1e6f), flat(1e6f)};
  const Spectrum65 avg[] = {flat(2.0f), flat(2.0f)};
  const std::uint8_t conv[] = {1, 1};
  for (int i = 0; i < 50; ++i) {
    s.update(ring.view(), responses, x2, y2, e2, avg, avg, conv);
  }
  EXPECT_EQ(s.active_section(0, 10), 0u);
  EXPECT_EQ(s.active_section(1, 10), 1u);
  for (std::size_t sb = 0; sb < 6; ++sb) EXPECT_EQ(s.correction(0, 0, sb), 1.0f);
  EXPECT_EQ(s.erle(false)[0][10], 2.0f);
  EXPECT_EQ(s.erle(false)[0][64], 1.0f);
  // All updates so far used the channel's own section, so section and reference ERLE agree and
  // the factor stays 1; a learned section/reference ratio other than 1 moves it.
  s.update(ring.view(), responses, x2, y2, e2, avg, avg, conv);
  EXPECT_FLOAT_EQ(s.correction(0, 0, 2), 1.0f);
  EXPECT_EQ(s.erle(true)[1][64], 1.0f);

  // A bin with no echo power in any section counts its first section as active.
  std::vector<std::vector<Spectrum65>> silent(2, std::vector<Spectrum65>(13, flat(0.0f)));
  s.update(ring.view(), silent, x2, y2, e2, avg, avg, conv);
  EXPECT_EQ(s.active_section(1, 10), 0u);
}

TEST(ErleEstimator, StartupPhaseAndResets) {
  EchoCanceller3Config config;
  ErleEstimator erle(500, config, 1);
  RenderRing ring;
  std::vector<std::vector<Spectrum65>> responses(1, std::vector<Spectrum65>(13, flat(0.0f)));
  const Spectrum65 x2 = flat(1e8f);
  const Spectrum65 y2[] = {flat(3e6f)};
  const Spectrum65 e2[] = {flat(1e6f)};
  const std::uint8_t conv[] = {1};
  for (int i = 0; i < 504; ++i) erle.update(ring.view(), responses, x2, y2, e2, conv);
  EXPECT_EQ(erle.erle(false)[0][10], 1.0f);  // five accumulated blocks only
  erle.update(ring.view(), responses, x2, y2, e2, conv);
  EXPECT_GT(erle.erle(false)[0][10], 1.0f);
  EXPECT_TRUE(erle.inst_linear_quality_estimates()[0].has_value());
  // A partial reset clears the values but keeps counting: six blocks later there is a new group.
  erle.reset(false);
  EXPECT_EQ(erle.erle(false)[0][10], 1.0f);
  for (int i = 0; i < 6; ++i) erle.update(ring.view(), responses, x2, y2, e2, conv);
  EXPECT_GT(erle.erle(false)[0][10], 1.0f);
  // A full reset restarts the start-up phase.
  erle.reset(true);
  for (int i = 0; i < 100; ++i) erle.update(ring.view(), responses, x2, y2, e2, conv);
  EXPECT_EQ(erle.erle(false)[0][10], 1.0f);
  EXPECT_EQ(erle.fullband_erle_log2(), fast_log2(1.001f));
}

}  // namespace
}  // namespace kalmet::aec3
