/*
 * Runs the block-by-block linear stage together with the render analyzer and the misadjustment
 * estimator that support it. Stage tests alternate buffer_render and process_capture, whose result
 * tells whether the block was processed or passed through. That order matters, because a capture
 * block with no render before it, or without a usable external delay, is not processed. The
 * remaining tests feed tones, impulses or made-up energies and check when counters and thresholds
 * switch over.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kalmet_aec3/linear_filter.h"
#include "kalmet_aec3/linear_stage.h"

namespace kalmet::aec3 {
namespace {

using simd::SimdBackend;

// The generator is passed by reference so that successive blocks differ while the sequence stays
// repeatable.
Block noise(std::mt19937& rng, float level = 3000.0f) {
  std::normal_distribution<float> n(0.0f, level);
  Block b(1, 1);
  for (float& v : b.data()) v = n(rng);
  return b;
}

TEST(LinearStage, CaptureBeforeRenderPassesThrough) {
  const EchoCanceller3Config config;
  LinearStage stage(config, 16000, 1, 1, SimdBackend::Fallback);
  std::mt19937 rng(1);
  Block out(1, 1);
  const Block capture = noise(rng);
  EXPECT_FALSE(stage.process_capture(false, false, capture, out));
  EXPECT_EQ(std::vector<float>(out.data().begin(), out.data().end()),
            std::vector<float>(capture.data().begin(), capture.data().end()));
  EXPECT_FALSE(stage.estimated_delay());
}

TEST(LinearStage, OverrunFlushesTheEchoPathForOneBlock) {
  const EchoCanceller3Config config;
  LinearStage stage(config, 16000, 1, 1, SimdBackend::Fallback);
  std::mt19937 rng(2);
  Block out(1, 1);
  // One ordinary pair comes first, because a capture block that arrives before any render is only
  // passed through.
  stage.buffer_render(noise(rng));
  stage.process_capture(false, false, noise(rng), out);
  // Far more render than capture: the ring overruns during an insertion; the event of the last
  // insertion before the capture block counts.
  int inserted = 0;
  // The pending event is checked after every insertion, since the next insertion would replace it.
  // The count of 400 only stops the loop if no overrun ever happens, and the assertion below tells
  // the two endings apart.
  do {
    stage.buffer_render(noise(rng));
  } while (stage.pending_render_event() != RenderBufferEvent::Overrun && ++inserted < 400);
  ASSERT_EQ(stage.pending_render_event(), RenderBufferEvent::Overrun);
  stage.process_capture(false, false, noise(rng), out);
  EXPECT_EQ(stage.last_variability().delay_change, DelayAdjustment::BufferFlush);
  // The flush belongs to a single capture block, so the next ordinary pair must not report it
  // again.
  stage.buffer_render(noise(rng));
  stage.process_capture(false, false, noise(rng), out);
  EXPECT_NE(stage.last_variability().delay_change, DelayAdjustment::BufferFlush);
}

TEST(LinearStage, ExternalDelayModeWithoutDelayPassesThrough) {
  EchoCanceller3Config config;
  config.delay.use_external_delay_estimator = true;
  LinearStage stage(config, 16000, 1, 1, SimdBackend::Fallback);
  std::mt19937 rng(3);
  Block out(1, 1);
  for (int i = 0; i < 10; ++i) {
    stage.buffer_render(noise(rng));
    EXPECT_FALSE(stage.process_capture(false, false, noise(rng), out));
  }
  // Render alone does not start processing in this mode. Once a delay has been supplied, the next
  // pair is processed.
  stage.render_delay_buffer_mut().set_external_delay(6);
  stage.buffer_render(noise(rng));
  EXPECT_TRUE(stage.process_capture(false, false, noise(rng), out));
}

TEST(LinearStage, BadConfigurationIsRejectedBeforeBuilding) {
  // The two factors lie just outside the usable range: 0 cannot divide, and 65 exceeds the 64
  // samples of a block.
  for (const std::size_t factor : {std::size_t{0}, std::size_t{65}}) {
    EchoCanceller3Config config;
    config.delay.down_sampling_factor = factor;
    EXPECT_THROW(LinearStage(config, 16000, 1, 1, SimdBackend::Fallback), std::invalid_argument);
  }
  EXPECT_THROW(LinearStage(EchoCanceller3Config{}, 16000, 1, 0, SimdBackend::Fallback),
               std::invalid_argument);
}

// Render buffer whose aligned spectrum is a pure tone in bin 10.
TEST(RenderSignalAnalyzer, NarrowBandCountersMaskAndPoorExcitation) {
  const EchoCanceller3Config config;
  RenderDelayBuffer buffer(config, 16000, 1);
  RenderSignalAnalyzer analyzer(config);
  const float pi = 3.14159265f;
  std::size_t t = 0;
  const auto push_tone = [&] {
    Block block(1, 1);
    for (float& v : block.view_mut(0, 0)) {
      // Ten whole periods fit into the 128-sample transform, which puts the peak on bin 10. t runs
      // on across blocks, so the tone has no jumps that would spread its energy.
      v = 10000.0f * std::sin(2.0f * pi * 10.0f * static_cast<float>(t++) / 128.0f);
    }
    buffer.insert(block);
    buffer.prepare_capture();
  };
  // Fill the aligned part of the ring with the tone first.
  for (int b = 0; b < 8; ++b) push_tone();
  buffer.apply_estimated_delay(0);
  for (std::size_t update = 1; update <= 12; ++update) {
    push_tone();
    analyzer.update(buffer.render_buffer(), std::size_t{0});
    // The counters have no entry for bin 0, so bin 10 is found at index 9. It grows by one with
    // every tonal update.
    EXPECT_EQ(analyzer.narrow_band_counters()[9], update);
    std::array<float, 65> v;
    v.fill(1.0f);
    analyzer.mask_regions_around_narrow_bands(v);
    // Masking starts once the counter exceeds 5 and clears two bins on either side of the peak, 8
    // to 12, leaving 7 and 13 as they were. Poor excitation needs a counter above 10, so it first
    // shows at update 11.
    const bool masked = update >= 6;
    for (std::size_t k = 8; k <= 12; ++k) EXPECT_EQ(v[k] == 0.0f, masked) << update;
    EXPECT_EQ(v[7], 1.0f);
    EXPECT_EQ(v[13], 1.0f);
    EXPECT_EQ(analyzer.poor_signal_excitation(), update >= 11) << update;
  }
  ASSERT_TRUE(analyzer.narrow_peak_band());
  EXPECT_EQ(*analyzer.narrow_peak_band(), 10u);
  // No delay: counters clear.
  analyzer.update(buffer.render_buffer(), std::nullopt);
  EXPECT_FALSE(analyzer.poor_signal_excitation());
}

TEST(RenderSignalAnalyzer, EdgeBinsAndQuietBlocks) {
  const EchoCanceller3Config config;
  RenderDelayBuffer buffer(config, 16000, 1);
  RenderSignalAnalyzer analyzer(config);
  // A quiet but peaky render never sets the strong peak; a flat spectrum peaks at bin 64.
  for (int b = 0; b < 8; ++b) {
    Block block(1, 1);
    block.view_mut(0, 0)[0] = 50.0f;
    buffer.insert(block);
    buffer.prepare_capture();
    analyzer.update(buffer.render_buffer(), std::size_t{0});
  }
  EXPECT_FALSE(analyzer.narrow_peak_band());
}

TEST(FilterMisadjustmentEstimator, LargeErrorRescalesTheRefinedFilter) {
  FilterMisadjustmentEstimator m;
  SubtractorOutput out;
  out.y2 = 64.0f * 1000.0f * 1000.0f;
  // The energies give a ratio of 2.048e11 / 6.4e7 = 3200.
  out.e2_refined = 64.0f * 8000.0f * 8000.0f * 50.0f;  // error far above the capture
  int windows = 0;
  // The estimator gathers several blocks before it moves its ratio, so one update is not enough.
  // The bound keeps a failure from looping forever.
  while (!m.is_adjustment_needed() && windows < 400) {
    m.update(out);
    ++windows;
  }
  EXPECT_TRUE(m.is_adjustment_needed());
  // The expected factor is computed from the current ratio, because that ratio depends on how many
  // updates the loop needed.
  EXPECT_NEAR(m.scaling_factor(), 2.0f / std::sqrt(m.error_ratio()), 1e-6f);
  // A small error only lets the ratio fall.
  FilterMisadjustmentEstimator calm;
  out.e2_refined = 0.5f * out.y2;
  for (int i = 0; i < 100; ++i) calm.update(out);
  EXPECT_FALSE(calm.is_adjustment_needed());
  // An error at half the capture energy gives the ratio no reason to rise, and it cannot fall
  // below zero.
  EXPECT_EQ(calm.error_ratio(), 0.0f);
}

}  // namespace
}  // namespace kalmet::aec3
