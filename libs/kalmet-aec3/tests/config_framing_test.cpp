/*
 * Pins the configuration defaults and the buffer sizes derived from them, then checks the
 * regrouping between 80-sample sub-frames and 64-sample blocks. The framing tests feed ramps
 * through FrameBlocker and BlockFramer and compare sample by sample. Four sub-frames equal five
 * blocks (320 samples), so each full cycle needs one extra block call after the fourth sub-frame.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <vector>

#include "kalmet_aec3/common.h"
#include "kalmet_aec3/config.h"

namespace kalmet::aec3 {
namespace {

TEST(EchoCancellerConfig, DefaultsAndMultichannelVariantDifferInExactlySixFields) {
  const EchoCanceller3Config a;
  const EchoCanceller3Config b;
  EXPECT_EQ(a, b);
  EchoCanceller3Config m = create_default_multichannel_config();
  EXPECT_NE(m, a);
  EXPECT_EQ(m.filter.coarse.length_blocks, 11u);
  EXPECT_FLOAT_EQ(m.filter.coarse.step_size, 0.95f);
  EXPECT_EQ(m.filter.coarse_initial.length_blocks, 11u);
  EXPECT_FLOAT_EQ(m.filter.coarse_initial.step_size, 0.95f);
  EXPECT_FLOAT_EQ(m.suppressor.normal_tuning.max_inc_factor, 1.5f);
  EXPECT_FLOAT_EQ(m.suppressor.normal_tuning.max_dec_factor_lf, 0.35f);
  // Undo the six documented differences: nothing else may differ.
  m.filter.coarse = a.filter.coarse;
  m.filter.coarse_initial = a.filter.coarse_initial;
  m.suppressor.normal_tuning = a.suppressor.normal_tuning;
  EXPECT_EQ(m, a);
}

TEST(EchoCancellerConfig, DerivedSizes) {
  const EchoCanceller3Config c;
  EXPECT_EQ(downsampled_buffer_size(c.delay.down_sampling_factor, c.delay.matched_filter_count),
            2448u);
  // The downsampled size counts samples and shrinks with the factor: 16 x 153 = 2448 at factor 4,
  // 8 x 153 = 1224 at factor 8. The render size stays at 167 for both.
  EXPECT_EQ(render_delay_buffer_size(c.delay.down_sampling_factor, c.delay.matched_filter_count,
                                     c.filter.refined.length_blocks),
            167u);
  EXPECT_EQ(render_delay_buffer_size(4, 5, 13), 167u);
  EXPECT_EQ(downsampled_buffer_size(4, 5), 2448u);
  EXPECT_EQ(downsampled_buffer_size(8, 5), 8u * 153u);
  EXPECT_EQ(render_delay_buffer_size(8, 5, 13), 167u);
  // Factor 0 and factor 65, one more than the samples in a block, must be refused with an
  // exception.
  EXPECT_THROW(downsampled_buffer_size(0, 5), std::invalid_argument);
  EXPECT_THROW(render_delay_buffer_size(65, 5, 13), std::invalid_argument);
  EXPECT_FLOAT_EQ(render_gain(c), 1.0f);
  EXPECT_EQ(multichannel_hysteresis_frames(c), 200);
}

TEST(EchoCancellerCommon, FastLog2OfOne) {
  // The approximation does not return 0 for 1.0. The exact comparison pins that offset, so even a
  // tiny change to the formula shows up here.
  EXPECT_EQ(fast_log2(1.0f), 0.05730438232421875f);
}

}  // namespace
}  // namespace kalmet::aec3

namespace kalmet::aec3 {
namespace {

// Consecutive values give every sample its own identity, so a lost, repeated or swapped sample
// breaks an equality check.
std::vector<float> ramp(std::size_t n, float start) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(FrameBlocker, FourSubFramesGiveFiveBlocksInOrder) {
  FrameBlocker blocker(1, 1);
  Block block(1, 1);
  const std::vector<float> signal = ramp(320, 1.0f);
  std::vector<float> joined;
  // Each call adds 80 samples and removes 64, so the remainder grows by 16. The levels are read
  // before the extra extraction below.
  const std::size_t expected_levels[] = {16, 32, 48, 64};
  for (std::size_t s = 0; s < 4; ++s) {
    const SubFrameView sub{{std::span<const float>(signal).subspan(s * 80, 80)}};
    blocker.insert_sub_frame_and_extract_block(sub, block);
    joined.insert(joined.end(), block.view(0, 0).begin(), block.view(0, 0).end());
    EXPECT_EQ(blocker.buffered(0, 0), expected_levels[s]);
    // After the second sub-frame only 32 samples wait and no block is available; after the fourth
    // there are 64, which make the fifth block and empty the buffer.
    if (s % 2 == 1 && blocker.is_block_available()) {
      blocker.extract_block(block);
      joined.insert(joined.end(), block.view(0, 0).begin(), block.view(0, 0).end());
    }
  }
  EXPECT_EQ(joined, signal);
  EXPECT_EQ(blocker.buffered(0, 0), 0u);
}

TEST(FrameBlocker, ExtractWithoutFullBlockAndExtraBands) {
  FrameBlocker blocker(2, 1);
  Block block(2, 1);
  const auto a = ramp(80, 0.0f), b = ramp(80, 100.0f), c = ramp(80, 200.0f);
  // Three bands offered to a two-band blocker: only the first two are used.
  blocker.insert_sub_frame_and_extract_block({{a}, {b}, {c}}, block);
  EXPECT_EQ(block.view(0, 0)[0], 0.0f);
  EXPECT_EQ(block.view(1, 0)[0], 100.0f);
  blocker.insert_sub_frame_and_extract_block({{a}, {b}}, block);
  blocker.insert_sub_frame_and_extract_block({{a}, {b}}, block);
  // Three calls leave 3 x 16 = 48 samples, fewer than a block, so asking for another must throw
  // rather than return a partial one.
  EXPECT_EQ(blocker.buffered(0, 0), 48u);
  EXPECT_THROW(blocker.extract_block(block), std::invalid_argument);
}

TEST(BlockFramer, OutputLagsInputByOneBlock) {
  BlockFramer framer(1, 1);
  const std::vector<float> input = ramp(320, 1.0f);
  // The -1 fill appears in neither the expected zeros nor the ramp, so an output sample the framer
  // failed to write is caught.
  std::vector<float> output(320, -1.0f);
  Block block(1, 1);
  std::size_t next = 0;
  const auto take_block = [&] {
    std::copy(input.begin() + static_cast<std::ptrdiff_t>(next),
              input.begin() + static_cast<std::ptrdiff_t>(next + 64), block.view_mut(0, 0).begin());
    next += 64;
  };
  for (std::size_t s = 0; s < 4; ++s) {
    take_block();
    framer.insert_block_and_extract_sub_frame(
        block, {{std::span<float>(output).subspan(s * 80, 80)}});
    // Each call takes in 64 samples and gives out 80, using up 16 of the initial 64 zeros. After
    // four calls that reserve is spent, and the fifth block is inserted without extracting to
    // restore it.
    if (s % 2 == 1 && s == 3) {
      take_block();
      framer.insert_block(block);
    }
  }
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(output[i], 0.0f);
  // The delay is exactly 64 samples: output[64] is input[0], which is 1. The last 64 input samples
  // stay in the framer.
  for (std::size_t i = 64; i < 320; ++i) ASSERT_EQ(output[i], input[i - 64]) << i;
}

}  // namespace
}  // namespace kalmet::aec3
