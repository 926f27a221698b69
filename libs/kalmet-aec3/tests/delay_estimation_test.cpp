#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kalmet_aec3/delay_estimation.h"

namespace kalmet::aec3 {
namespace {

using simd::SimdBackend;

// A downsampled render buffer holding white noise, and the capture sub-block that is the render
// delayed by `lag` decimated samples (newest sample at read).
struct DelayedCopy {
  DownsampledRenderBuffer render{2448};
  std::vector<float> render_time;  // oldest first
  std::uint32_t seed;
  explicit DelayedCopy(std::uint32_t s) : seed(s) {}

  // Appends 16 render samples and returns the capture sub-block delayed by `lag`.
  std::vector<float> step(std::size_t lag, std::mt19937& rng, float level = 5000.0f) {
    std::normal_distribution<float> n(0.0f, level);
    for (int i = 0; i < 16; ++i) render_time.push_back(n(rng));
    render.write = (render.write + render.size - 16) % render.size;
    for (std::size_t i = 0; i < 16; ++i) {
      render.samples[(render.write + i) % render.size] = render_time[render_time.size() - 1 - i];
    }
    render.read = render.write;
    std::vector<float> capture(16);
    for (std::size_t i = 0; i < 16; ++i) {
      const std::size_t t = render_time.size() - 16 + i;
      capture[i] = t >= lag ? render_time[t - lag] : 0.0f;
    }
    return capture;
  }
};

MatchedFilter make_filter(SimdBackend backend, bool pre_echo) {
  return MatchedFilter(backend, 16, 32, 5, 24, 150.0f, 0.7f, 0.7f, 0.2f, pre_echo);
}

TEST(MatchedFilter, FindsTheLagOfADelayedCopyOnEveryBackend) {
  std::vector<SimdBackend> backends{SimdBackend::Fallback, SimdBackend::Sse2};
  if (simd::avx2_supported()) backends.push_back(SimdBackend::Avx2);
  for (const std::size_t lag : {std::size_t{40}, std::size_t{700}, std::size_t{2000}}) {
    std::vector<std::vector<float>> coefficients;
    for (const SimdBackend backend : backends) {
      for (const bool pre_echo : {false, true}) {
        MatchedFilter filter = make_filter(backend, pre_echo);
        DelayedCopy signal(1);
        std::mt19937 rng(11);
        for (int block = 0; block < 300; ++block) {
          filter.update(signal.render, signal.step(lag, rng), false);
        }
        ASSERT_TRUE(filter.lag_estimate().has_value()) << lag;
        EXPECT_EQ(filter.lag_estimate()->lag, lag) << simd::backend_name(backend);
        EXPECT_LE(filter.lag_estimate()->pre_echo_lag, lag);
        std::vector<float> all;
        for (std::size_t n = 0; n < 5; ++n) {
          all.insert(all.end(), filter.filter(n).begin(), filter.filter(n).end());
        }
        coefficients.push_back(all);
      }
    }
    // The vector kernels only reorder sums: coefficients agree with the scalar path closely.
    for (std::size_t b = 1; b < coefficients.size(); ++b) {
      for (std::size_t k = 0; k < coefficients[0].size(); ++k) {
        ASSERT_NEAR(coefficients[b][k], coefficients[0][k], 1e-3f) << b << " " << k;
      }
    }
  }
}

TEST(MatchedFilter, SaturatedCaptureReportsNoLag) {
  MatchedFilter filter = make_filter(SimdBackend::Fallback, true);
  DelayedCopy signal(2);
  std::mt19937 rng(5);
  for (int block = 0; block < 50; ++block) {
    auto capture = signal.step(100, rng);
    for (float& v : capture) v = v >= 0 ? 32000.0f : -32000.0f;
    filter.update(signal.render, capture, false);
    EXPECT_FALSE(filter.lag_estimate().has_value());
  }
}

TEST(MatchedFilter, PeakIndexTieBreaksAndCandidateLimits) {
  // Within a lane the first maximum wins; between lanes the even lane wins on equality; the last
  // coefficient wins only when strictly larger.
  EXPECT_EQ(MatchedFilter::peak_index(std::vector<float>{1, 1, 0, 0, 0}), 0u);
  EXPECT_EQ(MatchedFilter::peak_index(std::vector<float>{0, 2, 0, 2, 0}), 1u);
  EXPECT_EQ(MatchedFilter::peak_index(std::vector<float>{0, 0, 3, -3, 0, 0}), 2u);
  EXPECT_EQ(MatchedFilter::peak_index(std::vector<float>{0, 0, 1, 0, 0, 2}), 5u);
  EXPECT_EQ(MatchedFilter::peak_index(std::vector<float>{0, 0, 2, 0, 0, 2}), 2u);
  EXPECT_EQ(MatchedFilter::peak_index(std::vector<float>{5}), 0u);

  // A lag landing on coefficient 1 or within the last 10 of the only filter never qualifies.
  for (const std::size_t lag : {std::size_t{1}, std::size_t{505}}) {
    MatchedFilter filter(SimdBackend::Fallback, 16, 32, 1, 24, 150.0f, 0.7f, 0.7f, 0.2f, false);
    DelayedCopy signal(3);
    std::mt19937 rng(9);
    for (int block = 0; block < 200; ++block) {
      filter.update(signal.render, signal.step(lag, rng), false);
      EXPECT_FALSE(filter.lag_estimate().has_value()) << lag;
    }
  }
}

TEST(MatchedFilter, OverlappingFiltersGiveTheWinToTheLowerOne) {
  // Lag 450 lies in the overlap of filters 0 (0..511) and 1 (384..895): both find it, and the
  // lower-numbered filter becomes the winner and so the next pre-echo filter.
  MatchedFilter filter = make_filter(SimdBackend::Fallback, true);
  DelayedCopy signal(4);
  std::mt19937 rng(13);
  for (int block = 0; block < 300; ++block) filter.update(signal.render, signal.step(450, rng), false);
  ASSERT_TRUE(filter.lag_estimate());
  EXPECT_EQ(filter.lag_estimate()->lag, 450u);
  EXPECT_EQ(MatchedFilter::peak_index(filter.filter(1)), 450u - 384u);
  EXPECT_EQ(filter.pre_echo_filter(), 0);
}

TEST(MatchedFilterLagAggregator, ReportsPreEchoLagInWholeSixtyFourSampleSteps) {
  // The aggregator bins the incoming estimate's pre-echo lag: a lag of 150 decimated samples
  // (pre-echo lag 150) lands in bin (150 - 8) >> 4 = 8, so the delay is 8 << 4 = 128 decimated.
  const EchoCanceller3Config config;
  MatchedFilterLagAggregator aggregator(2432, config.delay);
  std::optional<DelayEstimate> e;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(aggregator.aggregate(LagEstimate{150, 150}));
  e = aggregator.aggregate(LagEstimate{150, 150});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->delay, 128u);
  EXPECT_EQ(e->quality, DelayQuality::Coarse);
  EXPECT_EQ(aggregator.peak_bin(), 142);
  for (int i = 0; i < 14; ++i) aggregator.aggregate(LagEstimate{150, 150});
  e = aggregator.aggregate(LagEstimate{150, 150});  // count 21 > 20
  ASSERT_TRUE(e);
  EXPECT_EQ(e->quality, DelayQuality::Refined);
  EXPECT_TRUE(aggregator.reliable_delay_found());
  // A new lag now needs more than 20 counts.
  for (int i = 0; i < 20; ++i) {
    const auto r = aggregator.aggregate(LagEstimate{600, 600});
    if (r) {
      EXPECT_EQ(r->quality, DelayQuality::Refined);
    }
  }
  EXPECT_FALSE(aggregator.aggregate(std::nullopt));
}

TEST(MatchedFilterLagAggregator, WithoutPreEchoReportsThePeakBin) {
  EchoCanceller3Config config;
  config.delay.detect_pre_echo = false;
  MatchedFilterLagAggregator aggregator(2432, config.delay);
  std::optional<DelayEstimate> e;
  // Bin 0 starts 250 counts short (the ring starts full of zeros): early small lags never win.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(aggregator.aggregate(LagEstimate{5, 5}));
  aggregator.reset(true);
  for (int i = 0; i < 6; ++i) e = aggregator.aggregate(LagEstimate{20, 20});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->delay, 12u);  // max(20 - 8, 0)
  aggregator.reset(true);
  for (int i = 0; i < 6; ++i) e = aggregator.aggregate(LagEstimate{300, 300});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->delay, 292u);
}

TEST(ClockdriftDetector, Levels) {
  ClockdriftDetector up;
  for (const std::int32_t d : {10, 11, 12}) up.update(d);
  EXPECT_EQ(up.level(), DriftLevel::Probable);
  up.update(13);
  EXPECT_EQ(up.level(), DriftLevel::Verified);
  for (int i = 0; i < 7500; ++i) up.update(13);
  EXPECT_EQ(up.level(), DriftLevel::Verified);
  up.update(13);
  EXPECT_EQ(up.level(), DriftLevel::Absent);

  ClockdriftDetector down;
  for (const std::int32_t d : {20, 19, 18, 17}) down.update(d);
  EXPECT_EQ(down.level(), DriftLevel::Verified);
  ClockdriftDetector steady;
  for (const std::int32_t d : {5, 5, 9, 5}) steady.update(d);
  EXPECT_EQ(steady.level(), DriftLevel::Absent);
}

// Drives the estimator and controller with a render/capture pair whose echo is the render
// delayed by `delay` samples at 16 kHz.
struct DelayRig {
  EchoCanceller3Config config;
  RenderDelayBuffer buffer{config, 16000, 1};
  RenderDelayController controller{config, SimdBackend::Fallback, 1};
  std::vector<float> history;
  std::mt19937 rng{21};

  std::optional<DelayEstimate> step(std::size_t delay) {
    std::normal_distribution<float> n(0.0f, 3000.0f);
    Block render(1, 1), capture(1, 1);
    for (std::size_t i = 0; i < 64; ++i) {
      history.push_back(n(rng));
      render.view_mut(0, 0)[i] = history.back();
    }
    for (std::size_t i = 0; i < 64; ++i) {
      const std::size_t t = history.size() - 64 + i;
      capture.view_mut(0, 0)[i] = t >= delay ? history[t - delay] : 0.0f;
    }
    buffer.insert(render);
    buffer.prepare_capture();
    auto d = controller.get_delay(buffer.downsampled(), capture);
    if (d) buffer.apply_estimated_delay(d->delay);
    return d;
  }
};

TEST(EchoPathDelayEstimator, FindsTheEchoDelayThroughTheRenderBuffer) {
  DelayRig rig;
  std::optional<DelayEstimate> d;
  int first = -1;
  bool cleared_with_histogram_kept = false;
  for (int block = 0; block < 500; ++block) {
    d = rig.step(1000);
    if (d && first < 0) first = block;
    // After 126 equal estimates in a row the matched filters restart from zero while the lag
    // histogram keeps its counts.
    const auto& estimator = rig.controller.estimator();
    bool all_zero = true;
    for (std::size_t n = 0; n < 5 && all_zero; ++n) {
      for (float v : estimator.matched_filter().filter(n)) {
        if (v != 0.0f) {
          all_zero = false;
          break;
        }
      }
    }
    if (first >= 0 && all_zero) {
      const auto& aggregator = estimator.aggregator();
      cleared_with_histogram_kept |=
          aggregator.histogram()[static_cast<std::size_t>(aggregator.peak_bin())] > 20;
    }
  }
  EXPECT_TRUE(cleared_with_histogram_kept);
  ASSERT_TRUE(d);
  ASSERT_TRUE(rig.controller.delay_samples());
  const std::size_t samples = rig.controller.delay_samples()->delay;
  // Whole 64-sample steps, below the true delay by the headroom (32) and at most one more block
  // of pre-echo grouping.
  EXPECT_EQ(samples % 64, 0u);
  EXPECT_LE(samples + 32, 1000u);
  EXPECT_GT(samples + 32 + 128, 1000u);
  EXPECT_EQ(d->delay, samples / 64);
  EXPECT_EQ(d->quality, DelayQuality::Refined);
  EXPECT_GE(first, 0);
  EXPECT_LT(first, 250);
}

TEST(RenderDelayController, HysteresisAgainstSmallIncreases) {
  struct Case {
    std::size_t from, to;  // blocks
    DelayQuality quality;
    std::size_t expected;
  };
  const Case cases[] = {{10, 11, DelayQuality::Refined, 10},
                        {10, 12, DelayQuality::Refined, 12},
                        {11, 10, DelayQuality::Refined, 10},
                        {10, 11, DelayQuality::Coarse, 11}};
  for (const Case& c : cases) {
    const EchoCanceller3Config config;
    RenderDelayController controller(config, SimdBackend::Fallback, 1);
    controller.update(DelayEstimate{c.from * 64, 0, 0, c.quality});
    const auto d = controller.update(DelayEstimate{c.to * 64 + 10, 0, 0, c.quality});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->delay, c.expected) << c.from << " -> " << c.to;
  }
  // Counters: a repeated delay counts blocks since change; no estimate counts both.
  const EchoCanceller3Config config;
  RenderDelayController controller(config, SimdBackend::Fallback, 1);
  controller.update(DelayEstimate{640, 0, 0, DelayQuality::Refined});
  controller.update(DelayEstimate{640, 0, 0, DelayQuality::Refined});
  auto d = controller.update(std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->blocks_since_change, 2u);
  EXPECT_EQ(d->blocks_since_update, 1u);
  controller.reset(true);
  EXPECT_FALSE(controller.update(std::nullopt));
}

}  // namespace
}  // namespace kalmet::aec3
