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
  EXPECT_EQ(render_delay_buffer_size(c.delay.down_sampling_factor, c.delay.matched_filter_count,
                                     c.filter.refined.length_blocks),
            167u);
  EXPECT_EQ(render_delay_buffer_size(4, 5, 13), 167u);
  EXPECT_EQ(downsampled_buffer_size(4, 5), 2448u);
  EXPECT_EQ(downsampled_buffer_size(8, 5), 8u * 153u);
  EXPECT_EQ(render_delay_buffer_size(8, 5, 13), 167u);
  EXPECT_THROW(downsampled_buffer_size(0, 5), std::invalid_argument);
  EXPECT_THROW(render_delay_buffer_size(65, 5, 13), std::invalid_argument);
  EXPECT_FLOAT_EQ(render_gain(c), 1.0f);
  EXPECT_EQ(multichannel_hysteresis_frames(c), 200);
}

TEST(EchoCancellerCommon, FastLog2OfOne) {
  EXPECT_EQ(fast_log2(1.0f), 0.05730438232421875f);
}

}  // namespace
}  // namespace kalmet::aec3
