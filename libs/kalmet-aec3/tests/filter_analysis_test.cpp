// Filter analyzer (region sweep, peak, delay, gain, consistency) and ERL estimator.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "kalmet_aec3/filter_analysis.h"

namespace kalmet::aec3 {
namespace {

// Each update analyses one region of at most 64 taps, so 13 updates make one full sweep. The loops
// of 13 below rely on that.
constexpr std::size_t kTaps = 832;  // 13 blocks

// A filter with one non-zero tap gives a peak position and height that can be worked out by hand.
// The index is not checked, so at must be less than length.
std::vector<float> impulse(std::size_t length, std::size_t at, float value = 1.0f) {
  std::vector<float> h(length, 0.0f);
  h[at] = value;
  return h;
}

Block render_block(float amplitude) {
  Block b(1, 1);
  for (float& v : b.view_mut(0, 0)) v = amplitude;
  return b;
}

// config comes before fa because members are built in declaration order and fa is constructed from
// config.
struct Analyzer {
  explicit Analyzer(EchoCanceller3Config c = {}) : config(c), fa(config, 1) {}
  // Runs one update for a single channel. The callback ignores the delay it is given and returns
  // the same block for every delay. Tests that look only at regions, peaks or gains pass null.
  FilterAnalyzer::Result step(const std::vector<float>& h, const Block* render) {
    std::vector<std::vector<float>> filters{h};
    return fa.update_with(std::span<const std::vector<float>>(filters),
                          [render](std::int32_t) { return render; });
  }
  EchoCanceller3Config config;
  FilterAnalyzer fa;
};

TEST(FilterAnalyzer, RegionsSweepTheFilterStartingAtTapOneAfterConstructionAndReset) {
  Analyzer a;
  const auto h = impulse(kTaps, 300);
  // The first sweep starts one tap late, so its regions run 1-64, 65-128 and so on, and the 13th
  // is cut to 769-831 because 831 is the last tap. Later sweeps start at tap 0 and line up with
  // the 64-tap blocks.
  const std::vector<std::pair<std::size_t, std::size_t>> expected = {
      {1, 64}, {65, 128}, {129, 192}, {193, 256}, {257, 320}, {321, 384}, {385, 448},
      {449, 512}, {513, 576}, {577, 640}, {641, 704}, {705, 768}, {769, 831}, {0, 63}, {64, 127}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    a.step(h, nullptr);
    EXPECT_EQ(a.fa.region_start(), expected[i].first) << "update " << i;
    EXPECT_EQ(a.fa.region_end(), expected[i].second) << "update " << i;
  }
  a.fa.reset();
  a.step(h, nullptr);
  EXPECT_EQ(a.fa.region_start(), 1u);
  EXPECT_EQ(a.fa.region_end(), 64u);
}

TEST(FilterAnalyzer, HighPassCopyAndPeakDelay) {
  struct Case {
    std::size_t tap;
    std::size_t peak_index;
    std::int32_t delay_blocks;
  };
  // Taps 0 and 1 of the high-pass copy stay 0, so a peak there is found where its tail lands.
  const Case cases[] = {{0, 2, 0}, {1, 3, 0}, {130, 130, 2}, {64, 64, 1}, {700, 700, 10}, {831, 831, 12}};
  // The delay is the peak tap divided by 64, rounded down: 130 gives 2, 700 gives 10 and 831 gives
  // 12. An impulse at tap 0 leaves only its tail at tap 2. One at tap 1 leaves tails at taps 2 and
  // 3, and the one at 3 is larger in magnitude (0.47 against 0.36).
  for (const Case& c : cases) {
    Analyzer a;
    const auto h = impulse(kTaps, c.tap);
    // A whole sweep is needed, since tap 831 is covered only by the 13th region.
    for (int i = 0; i < 13; ++i) a.step(h, nullptr);
    EXPECT_EQ(a.fa.state(0).peak_index, c.peak_index) << "tap " << c.tap;
    EXPECT_EQ(a.fa.filter_delays_blocks()[0], c.delay_blocks) << "tap " << c.tap;
    EXPECT_EQ(a.fa.min_filter_delay_blocks(), c.delay_blocks) << "tap " << c.tap;
    EXPECT_EQ(a.fa.filter_length_blocks(), 13u);
  }
  Analyzer a;
  const auto h = impulse(kTaps, 130);
  for (int i = 0; i < 13; ++i) a.step(h, nullptr);
  const auto& hp = a.fa.adjusted_filters()[0];
  // The three non-zero values are the high-pass response to a unit impulse. The exact zero at tap
  // 133 shows that the response ends after three taps.
  EXPECT_FLOAT_EQ(hp[130], 0.7929742f);
  EXPECT_FLOAT_EQ(hp[131], -0.3607213f);
  EXPECT_FLOAT_EQ(hp[132], -0.4704777f);
  EXPECT_EQ(hp[133], 0.0f);
  // The sweep that starts at tap 0 places the floor windows around the peak.
  a.step(h, nullptr);
  // The windows leave out 64 taps before the peak and 128 after it: 130 - 64 = 66 and 130 + 128 =
  // 258.
  EXPECT_EQ(a.fa.state(0).filter_floor_low_limit, 66u);
  EXPECT_EQ(a.fa.state(0).filter_floor_high_limit, 258u);
}

TEST(FilterAnalyzer, GainRules) {
  struct Case {
    float default_gain;
    bool bounded_erl;
    float peak;
    float expected;
  };
  // Peaks are measured on the high-pass copy, hence the factor 0.7929742. In the second row 0.5
  // becomes about 0.40, which is below the default of 1, so the gain stays at 1. In the fourth row
  // the peak is about 0.0008 and the lower bound of 0.01 decides.
  const Case cases[] = {
      {1.0f, false, 2.0f, 2.0f * 0.7929742f},  // grows to a larger peak
      {1.0f, false, 0.5f, 1.0f},               // never falls before the estimate is trusted
      {0.0f, false, 2.0f, 0.0f},               // a zero gain stays zero
      {0.001f, true, 0.001f, 0.01f},           // bounded ERL keeps a non-zero gain >= 0.01
      {0.0f, true, 2.0f, 0.0f},
  };
  for (const Case& c : cases) {
    EchoCanceller3Config config;
    config.echo_path_strength.default_gain = c.default_gain;
    config.echo_path_strength.bounded_erl = c.bounded_erl;
    Analyzer a(config);
    const auto h = impulse(kTaps, 200, c.peak);
    FilterAnalyzer::Result r;
    // Thirteen updates let the sweep reach tap 200 but stay far below the count a consistent
    // estimate needs, so each row shows the gain rule before the estimate is trusted.
    for (int i = 0; i < 13; ++i) r = a.step(h, nullptr);
    EXPECT_FLOAT_EQ(a.fa.gain(0), c.expected) << c.default_gain << " " << c.peak;
    EXPECT_FLOAT_EQ(r.max_echo_path_gain, c.expected);
  }
}

TEST(FilterAnalyzer, ConsistencyNeedsMoreThan375ActiveBlocksWithTheSamePeakBlock) {
  Analyzer a;
  auto h = impulse(kTaps, 200);
  const Block active = render_block(200.0f);  // 64 x 200^2 > 64 x 100^2
  // Its energy is 64 x 10^2 = 6400, far below the limit of 640000, so this block must not advance
  // the counter.
  const Block silent = render_block(10.0f);
  // The first sweep (from tap 1) has no floor windows, so the peak is its own secondary peak;
  // the second sweep (from tap 0, ending at update 26) finds it significant and sets the delay
  // reference.
  for (int i = 0; i < 25; ++i) a.step(h, &active);
  EXPECT_FALSE(a.fa.state(0).significant_peak);
  a.step(h, &active);
  EXPECT_TRUE(a.fa.state(0).significant_peak);
  // Tap 200 lies in block 200 / 64 = 3.
  EXPECT_EQ(a.fa.state(0).consistent_delay_reference, 3);
  EXPECT_EQ(a.fa.state(0).consistent_estimate_counter, 0u);
  // The count must exceed 375, so 375 active blocks are still not enough and the 376th turns the
  // result true.
  for (int i = 0; i < 375; ++i) EXPECT_FALSE(a.step(h, &active).any_filter_consistent) << i;
  // Silent render does not count.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(a.step(h, &silent).any_filter_consistent);
  EXPECT_EQ(a.fa.state(0).consistent_estimate_counter, 375u);
  EXPECT_TRUE(a.step(h, &active).any_filter_consistent);

  // A new peak block resets the counter at once, even without active render.
  h = impulse(kTaps, 200, 0.1f);
  // Tap 600 lies in block 9. Its height of 3 beats the old peak of 1, and tap 200 is lowered so
  // that it cannot win again when the sweep returns to it.
  h[600] = 3.0f;
  std::size_t updates = 0;
  // Any block is visited within 13 updates, so the limit of 20 is reached only if the new peak is
  // never picked up.
  while (a.fa.filter_delays_blocks()[0] != 9 && updates < 20) {
    a.step(h, &silent);
    ++updates;
  }
  EXPECT_EQ(a.fa.filter_delays_blocks()[0], 9);
  EXPECT_EQ(a.fa.state(0).consistent_estimate_counter, 0u);
  EXPECT_EQ(a.fa.state(0).consistent_delay_reference, 9);
  EXPECT_FALSE(a.fa.state(0).consistent_estimate);
}

TEST(FilterAnalyzer, ConsistencyReadsTheRenderBlockAtTheDelayFoundInTheSameUpdate) {
  Analyzer a;
  const Block active = render_block(200.0f);
  std::vector<std::int32_t> asked;
  // The callback records each requested delay, and the last one is compared with the delay
  // published by the same update. If the analyzer used the delay of the previous update, it would
  // ask for 3 while publishing 9 when the peak moves. The lambda must return void because
  // ASSERT_FALSE contains a bare return.
  const auto step = [&](const std::vector<float>& h) {
    std::vector<std::vector<float>> filters{h};
    a.fa.update_with(std::span<const std::vector<float>>(filters), [&](std::int32_t d) {
      asked.push_back(d);
      return &active;
    });
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), a.fa.filter_delays_blocks()[0]);
  };
  auto h = impulse(kTaps, 200);
  for (int i = 0; i < 30; ++i) step(h);
  EXPECT_EQ(a.fa.filter_delays_blocks()[0], 3);
  // The peak moves to block 9: the update that finds it asks for the block at delay 9.
  h = impulse(kTaps, 200, 0.1f);
  h[600] = 3.0f;
  for (int i = 0; i < 20; ++i) step(h);
  EXPECT_EQ(a.fa.filter_delays_blocks()[0], 9);
}

TEST(FilterAnalyzer, NoisyFilterHasNoSignificantPeak) {
  Analyzer a;
  std::vector<float> h(kTaps);
  // Magnitudes are 0.5 on every seventh tap and 0.3 elsewhere, with the sign flipped unless k is a
  // multiple of 3: taps 0, 1, 3 and 7 get 0.5, 0.3, -0.3 and -0.5. The equal maxima are spread
  // over the whole filter, so no tap stands out from its surroundings.
  for (std::size_t k = 0; k < kTaps; ++k) h[k] = (k % 7 == 0 ? 0.5f : -0.3f) * (k % 3 == 0 ? 1.0f : -1.0f);
  const Block active = render_block(200.0f);
  for (int i = 0; i < 400; ++i) EXPECT_FALSE(a.step(h, &active).any_filter_consistent);
  EXPECT_FALSE(a.fa.state(0).significant_peak);
}

TEST(FilterAnalyzer, ShorterFilterRestartsTheSweepAtTapZero) {
  Analyzer a;
  const auto long_h = impulse(kTaps, 100);
  // Twelve updates end at tap 768, so the next region would start at 769. That is past the end of
  // the 768-tap filter passed next, and the sweep has to wrap instead of reading there.
  for (int i = 0; i < 12; ++i) a.step(long_h, nullptr);
  EXPECT_EQ(a.fa.region_end(), 768u);
  const auto short_h = impulse(768, 100);  // 12 blocks
  a.step(short_h, nullptr);
  EXPECT_EQ(a.fa.region_start(), 0u);
  EXPECT_EQ(a.fa.region_end(), 63u);
  EXPECT_EQ(a.fa.adjusted_filters()[0].size(), 768u);
  EXPECT_EQ(a.fa.filter_length_blocks(), 12u);
}

TEST(FilterAnalyzer, MaxGainAndMinDelayOverChannels) {
  EchoCanceller3Config config;
  FilterAnalyzer fa(config, 2);
  // The peaks lie in blocks 400 / 64 = 6 and 150 / 64 = 2. The gains are about 1.59 and 2.38, so
  // channel 1 supplies both the smallest delay and the largest gain.
  std::vector<std::vector<float>> filters{impulse(kTaps, 400, 2.0f), impulse(kTaps, 150, 3.0f)};
  FilterAnalyzer::Result r;
  for (int i = 0; i < 13; ++i) {
    r = fa.update_with(std::span<const std::vector<float>>(filters),
                       [](std::int32_t) -> const Block* { return nullptr; });
  }
  EXPECT_EQ(fa.filter_delays_blocks()[0], 6);
  EXPECT_EQ(fa.filter_delays_blocks()[1], 2);
  EXPECT_EQ(fa.min_filter_delay_blocks(), 2);
  EXPECT_FLOAT_EQ(r.max_echo_path_gain, 3.0f * 0.7929742f);
}

// ---------------------------------------------------------------------------------------------
using Spec = std::array<float, SPECTRUM_BINS>;

Spec flat(float v) {
  Spec s;
  s.fill(v);
  return s;
}

TEST(ErlEstimator, StartupPhaseAndConvergenceGateEstimation) {
  struct Case {
    bool converged;
    int updates;
    bool moved;
  };
  // The default start-up phase lasts 500 updates: the 500th is the first that may move the
  // estimate away from its initial 1000. Without convergence, even 2000 updates leave it there.
  const Case cases[] = {{true, 499, false}, {true, 500, true}, {false, 2000, false}};
  for (const Case& c : cases) {
    ErlEstimator erl;
    const std::uint8_t conv[] = {static_cast<std::uint8_t>(c.converged)};
    const Spec x2[] = {flat(1e8f)};
    const Spec y2[] = {flat(1e5f)};
    for (int i = 0; i < c.updates; ++i) erl.update(conv, x2, y2);
    EXPECT_EQ(erl.erl()[10] < 1000.0f, c.moved) << c.updates;
    EXPECT_EQ(erl.erl_time_domain() < 1000.0f, c.moved) << c.updates;
  }
}

TEST(ErlEstimator, FallsByTenPercentOfTheGapHoldsThenDoubles) {
  ErlEstimator erl(1);
  const std::uint8_t conv[] = {1};
  Spec x = flat(1e8f);
  x[20] = 1e7f;  // below the per-bin minimum: never estimated
  const Spec x2[] = {x};
  const Spec y2[] = {flat(1e5f)};  // ratio 0.001
  erl.update(conv, x2, y2);
  // One step covers a tenth of the gap to the observed ratio, from 1000 to about 900.
  EXPECT_FLOAT_EQ(erl.erl()[10], 1000.0f + 0.1f * (0.001f - 1000.0f));
  EXPECT_EQ(erl.erl()[20], 1000.0f);
  // The two edge bins take the value of their inner neighbour instead of an estimate of their own.
  EXPECT_EQ(erl.erl()[0], erl.erl()[1]);
  EXPECT_EQ(erl.erl()[64], erl.erl()[63]);
  // The gap shrinks by a factor of 0.9 per update, so about 110 updates bring 1000 down to 0.01.
  // The observed ratio of 0.001 lies below that floor, which therefore decides the result.
  for (int i = 0; i < 200; ++i) erl.update(conv, x2, y2);
  EXPECT_FLOAT_EQ(erl.erl()[10], 0.01f);  // never below the floor
  EXPECT_FLOAT_EQ(erl.erl_time_domain(), 0.01f);

  // No lower observation for 1000 blocks: hold, then double per block up to 1000.
  const Spec quiet[] = {flat(0.0f)};
  // The update that made the last lower observation counts as the first of the 1000 blocks. With
  // these 998 the hold has lasted 999, and the next update is the one that doubles.
  for (int i = 0; i < 998; ++i) erl.update(conv, quiet, y2);
  EXPECT_FLOAT_EQ(erl.erl()[10], 0.01f);
  erl.update(conv, quiet, y2);
  EXPECT_FLOAT_EQ(erl.erl()[10], 0.02f);
  EXPECT_FLOAT_EQ(erl.erl_time_domain(), 0.02f);
  erl.update(conv, quiet, y2);
  EXPECT_FLOAT_EQ(erl.erl()[10], 0.04f);
  // From 0.04, fifteen doublings would give about 1311, so the cap of 1000 is reached well within
  // 30 updates.
  for (int i = 0; i < 30; ++i) erl.update(conv, quiet, y2);
  EXPECT_EQ(erl.erl()[10], 1000.0f);
  EXPECT_EQ(erl.erl()[0], 1000.0f);

  erl.reset();  // restarts the startup phase, keeps the estimates
  EXPECT_EQ(erl.erl()[10], 1000.0f);
}

TEST(ErlEstimator, SeveralChannelsUseTheLoudestConvergedCaptureAndLoudestRender) {
  ErlEstimator erl(1);
  const std::uint8_t conv[] = {0, 1, 1};
  const Spec x2[] = {flat(1e8f), flat(2e8f)};
  const Spec y2[] = {flat(1e9f), flat(2e5f), flat(4e5f)};  // channel 0 is not converged
  erl.update(conv, x2, y2);
  // The ratio is 4e5 / 2e8 = 0.002. Counting the unconverged channel 0 would make it 1e9 / 2e8 =
  // 5.
  EXPECT_FLOAT_EQ(erl.erl()[5], 1000.0f + 0.1f * (4e5f / 2e8f - 1000.0f));
}

}  // namespace
}  // namespace kalmet::aec3
