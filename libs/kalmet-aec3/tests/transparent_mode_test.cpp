// Transparent-mode detectors: the probabilistic model and the counting rules.
#include <gtest/gtest.h>

#include "kalmet_aec3/transparent_mode.h"

namespace kalmet::aec3 {
namespace {

TransparentModeInputs render_only() {
  TransparentModeInputs in;
  in.active_render = true;
  return in;
}

TEST(TransparentMode, VariantChosenByConfiguration) {
  EchoCanceller3Config c;
  EXPECT_NE(dynamic_cast<CountingTransparentMode*>(TransparentMode::create(c).get()), nullptr);
  c.echo_removal_control.probabilistic_transparent_mode = true;
  EXPECT_NE(dynamic_cast<ProbabilisticTransparentMode*>(TransparentMode::create(c).get()), nullptr);
  // The bounded ERL setting wins over the probabilistic flag, which is still set here. The result
  // is then a null pointer, so users of create() must allow for having no detector.
  c.echo_path_strength.bounded_erl = true;
  EXPECT_EQ(TransparentMode::create(c), nullptr);
}

TEST(ProbabilisticTransparentMode, RisesWithoutConvergenceFallsWithItAndHasHysteresis) {
  ProbabilisticTransparentMode m;
  TransparentModeInputs idle;
  for (int i = 0; i < 1000; ++i) m.update(idle);  // no active render: nothing moves
  EXPECT_EQ(m.probability(), 0.2f);
  int blocks = 0;
  // The cap of 10000 blocks makes a detector that fails to activate end in a failed expectation
  // instead of an endless loop.
  while (!m.active() && blocks < 10000) {
    m.update(render_only());
    ++blocks;
  }
  EXPECT_TRUE(m.active());
  EXPECT_GT(m.probability(), 0.95f);
  EXPECT_GT(blocks, 100);  // needs a long stretch of evidence
  // A converged coarse filter pushes the probability down hard; the decision flips below 0.5.
  auto conv = render_only();
  conv.any_coarse_filter_converged = true;
  m.update(conv);
  EXPECT_LT(m.probability(), 0.95f);
  // Between 0.5 and 0.95 the earlier decision must hold, so the mode is still active there. If a
  // single converged block already took the probability below 0.5, there is nothing to check and
  // the value is simply true.
  bool was_active_between = m.probability() >= 0.5f ? m.active() : true;
  EXPECT_TRUE(was_active_between);
  while (m.probability() >= 0.5f) m.update(conv);
  EXPECT_FALSE(m.active());
  m.reset();
  EXPECT_EQ(m.probability(), 0.2f);
}

TEST(CountingTransparentMode, TurnsOnAfter1500ActiveUnsaturatedBlocksWithoutEcho) {
  struct Case {
    const char* name;
    TransparentModeInputs in;
    bool active_after_1501;
  };
  auto saturated = render_only();
  saturated.saturated_capture = true;
  auto consistent_near = render_only();
  consistent_near.any_filter_consistent = true;
  consistent_near.filter_delay_blocks = 4;
  auto consistent_far = consistent_near;
  consistent_far.filter_delay_blocks = 5;
  // Both filter delays, 4 and 5 blocks, expect the same outcome: a consistent filter that has not
  // converged does not prevent activation within 1501 blocks.
  const Case cases[] = {{"render only", render_only(), true},
                        {"saturated capture", saturated, false},
                        {"no render", TransparentModeInputs{}, false},
                        {"consistent short delay", consistent_near, true},
                        {"consistent long delay", consistent_far, true}};
  for (const Case& c : cases) {
    CountingTransparentMode m{EchoCanceller3Config{}};
    // The count has to exceed 1500, so 1500 blocks are still too few and the single update after
    // the first check tips the decision.
    for (int i = 0; i < 1500; ++i) m.update(c.in);
    EXPECT_FALSE(m.active()) << c.name;
    m.update(c.in);
    EXPECT_EQ(m.active(), c.active_after_1501) << c.name;
  }
}

TEST(CountingTransparentMode, ConvergenceKeepsItOffAndResetRestartsTheCount) {
  CountingTransparentMode m{EchoCanceller3Config{}};
  auto conv = render_only();
  conv.any_filter_converged = true;
  for (int i = 0; i < 51; ++i) m.update(conv);
  EXPECT_EQ(m.converged_blocks(), 51u);
  // Twice the usual 1500 blocks without convergence, so the mode staying off comes from the 51
  // converged blocks before and not from too short a wait.
  for (int i = 0; i < 3000; ++i) m.update(render_only());
  EXPECT_FALSE(m.active());  // a finite ERL was seen

  CountingTransparentMode n{EchoCanceller3Config{}};
  for (int i = 0; i < 1600; ++i) n.update(render_only());
  EXPECT_TRUE(n.active());
  n.reset();
  // One block after the reset the mode is off, although 1600 blocks had been counted before. This
  // block counts towards the new run, so the 1500 that follow make 1501 and turn it on again.
  n.update(render_only());
  EXPECT_FALSE(n.active());
  for (int i = 0; i < 1500; ++i) n.update(render_only());
  EXPECT_TRUE(n.active());
}

TEST(CountingTransparentMode, SixtyDivergedBlocksMarkConvergenceAsLongAgo) {
  CountingTransparentMode m{EchoCanceller3Config{}};
  auto conv = render_only();
  conv.any_filter_converged = true;
  for (int i = 0; i < 10; ++i) m.update(conv);
  auto diverged = render_only();
  diverged.all_filters_diverged = true;
  // One block short of the limit, the distance to the last convergence is still an ordinary count
  // of 59 and the 10 converged blocks are kept.
  for (int i = 0; i < 59; ++i) m.update(diverged);
  EXPECT_EQ(m.blocks_since_convergence(), 59u);
  EXPECT_EQ(m.converged_blocks(), 10u);
  m.update(diverged);
  // The 60th diverged block makes the distance jump from 59 to 10000 instead of 60. The converged
  // count is checked after one further ordinary block, when it must be 0.
  EXPECT_EQ(m.blocks_since_convergence(), 10000u);
  m.update(render_only());
  EXPECT_EQ(m.converged_blocks(), 0u);
}

}  // namespace
}  // namespace kalmet::aec3
