// The echo-path state's timings and thresholds: initial state, usable linear estimate, subtractor
// output analysis, echo saturation and what an echo path change resets.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "kalmet_aec3/aec_state.h"
#include "kalmet_aec3/linear_filter.h"
#include "kalmet_aec3/render_delay_buffer.h"

namespace kalmet::aec3 {
namespace {

// A render buffer filled with one constant block (so every aligned read sees it), a zero adaptive
// filter and settable subtractor outputs: enough to drive the state block by block.
class StateRig {
 public:
  explicit StateRig(const EchoCanceller3Config& config = EchoCanceller3Config{},
                    float render_amplitude = 200.0f)
      : config_(config),
        buffer_(config, 16000, 1),
        subtractor_(simd::SimdBackend::Fallback, config, 1, 1),
        state_(config, 1),
        outputs_(1),
        e2_(1, Spectrum65{}),
        y2_(1, Spectrum65{}) {
    Block block(1, 1);
    for (float& v : block.data()) v = render_amplitude;
    // Fill every ring slot the aligned view can reach.
    for (int i = 0; i < 40; ++i) {
      buffer_.insert(block);
      buffer_.prepare_capture();
    }
    // Capture energies of a filter that has not converged: error equal to the capture.
    set_output(1.0e6f, 1.0e6f, 1.0e6f);
  }

  void set_output(float y2, float e2_refined, float e2_coarse) {
    outputs_[0].y2 = y2;
    outputs_[0].e2_refined = e2_refined;
    outputs_[0].e2_coarse = e2_coarse;
  }
  SubtractorOutput& output() { return outputs_[0]; }

  void update(bool saturated = false, std::optional<DelayEstimate> external = std::nullopt) {
    state_.set_saturated_capture(saturated);
    const RenderBuffer render = buffer_.render_buffer();
    state_.update(AecStateUpdateInputs{external, subtractor_.refined_frequency_responses(),
                                       subtractor_.refined_impulse_responses(), render, e2_, y2_,
                                       outputs_});
  }
  void run(std::size_t blocks, bool saturated = false,
           std::optional<DelayEstimate> external = std::nullopt) {
    for (std::size_t i = 0; i < blocks; ++i) update(saturated, external);
  }

  AecState& state() { return state_; }

 private:
  EchoCanceller3Config config_;
  RenderDelayBuffer buffer_;
  Subtractor subtractor_;
  AecState state_;
  std::vector<SubtractorOutput> outputs_;
  std::vector<Spectrum65> e2_, y2_;
};

DelayEstimate delay_of(std::size_t blocks) {
  DelayEstimate d;
  d.delay = blocks;
  return d;
}

EchoPathVariability delay_change() {
  EchoPathVariability v;
  v.delay_change = DelayAdjustment::NewDetectedDelay;
  return v;
}

TEST(AecStateInitialState, EndsAfterEnoughActiveUnsaturatedRender) {
  struct Case {
    const char* name;
    bool conservative;
    float seconds;
    float render_amplitude;
    bool saturated_every_other_block;
    std::size_t blocks_to_leave;  // 0: never within the run
  };
  const Case cases[] = {
      {"default 2.5 s = 625 blocks", false, 2.5f, 200.0f, false, 625},
      {"conservative phase = 1250 blocks", true, 2.5f, 200.0f, false, 1250},
      {"1 s = 250 blocks", false, 1.0f, 200.0f, false, 250},
      // Energy 64 x 100^2 is the limit itself: not active.
      {"render at the activity limit never counts", false, 2.5f, 100.0f, false, 0},
      {"saturated blocks do not count", false, 2.5f, 200.0f, true, 1249},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoCanceller3Config config;
    config.filter.conservative_initial_phase = c.conservative;
    config.filter.initial_state_seconds = c.seconds;
    StateRig rig(config, c.render_amplitude);
    std::size_t left_at = 0;
    for (std::size_t b = 1; b <= 1400 && left_at == 0; ++b) {
      rig.update(c.saturated_every_other_block && b % 2 == 0);
      if (!rig.state().initial_state()) {
        left_at = b;
        EXPECT_TRUE(rig.state().transition_triggered());
      } else {
        EXPECT_FALSE(rig.state().transition_triggered());
      }
    }
    EXPECT_EQ(left_at, c.blocks_to_leave);
    if (left_at != 0) {
      rig.update();
      EXPECT_FALSE(rig.state().transition_triggered()) << "the transition lasts one block";
      EXPECT_FALSE(rig.state().initial_state());
    }
  }
}

TEST(AecStateUsableLinearEstimate, NeedsActiveBlocksSinceStartAndSinceReset) {
  // With a delay reported: usable from the 101st active unsaturated block on.
  {
    StateRig rig;
    rig.run(100, false, delay_of(0));
    EXPECT_FALSE(rig.state().usable_linear_estimate());
    rig.run(5, true, delay_of(0));  // saturated: not counted
    EXPECT_FALSE(rig.state().usable_linear_estimate());
    EXPECT_EQ(rig.state().filter_update_blocks_since_start(), 100u);
    rig.update(false, delay_of(0));
    EXPECT_TRUE(rig.state().usable_linear_estimate());
    EXPECT_EQ(rig.state().usable_linear_filter_outputs()[0], 1);
    // A delay change: more than 50 blocks since the reset are needed again, the count since start
    // survives.
    rig.state().handle_echo_path_change(delay_change());
    EXPECT_FALSE(rig.state().usable_linear_estimate());
    EXPECT_EQ(rig.state().usable_linear_filter_outputs()[0], 0);
    rig.run(50, false, delay_of(0));
    EXPECT_FALSE(rig.state().usable_linear_estimate());
    rig.update(false, delay_of(0));
    EXPECT_TRUE(rig.state().usable_linear_estimate());
    EXPECT_EQ(rig.state().filter_update_blocks_since_start(), 152u);
  }
  // Without a delay: only once some filter has converged.
  {
    StateRig rig;
    rig.run(200);
    EXPECT_FALSE(rig.state().usable_linear_estimate());
    rig.set_output(200000.0f, 90000.0f, 200000.0f);
    rig.update();
    EXPECT_TRUE(rig.state().convergence_seen());
    EXPECT_TRUE(rig.state().usable_linear_estimate());
    // Convergence once seen is remembered.
    rig.set_output(1.0e6f, 1.0e6f, 1.0e6f);
    rig.update();
    EXPECT_TRUE(rig.state().usable_linear_estimate());
  }
  // Without the linear filter the flag is still formed but not reported as usable, and the filter
  // delays stay at the headroom.
  {
    EchoCanceller3Config config;
    config.filter.use_linear_filter = false;
    StateRig rig(config);
    rig.run(150, false, delay_of(3));
    EXPECT_TRUE(rig.state().overall_usable_linear_estimates());
    EXPECT_FALSE(rig.state().usable_linear_estimate());
    EXPECT_EQ(rig.state().usable_linear_filter_outputs()[0], 0);
    EXPECT_EQ(rig.state().filter_delays_blocks()[0], 0);
    EXPECT_EQ(rig.state().min_filter_delay_blocks(), 0);
    EXPECT_FALSE(rig.state().external_delay_reported());
  }
}

TEST(AecStateSubtractorAnalysis, ConvergenceThresholdsAreStrict) {
  struct Case {
    const char* name;
    float y2, e2_refined, e2_coarse;
    bool converged;
  };
  const Case cases[] = {
      {"refined below half the capture", 160001.0f, 80000.0f, 1.0e6f, true},
      {"capture exactly at 160000", 160000.0f, 1.0f, 1.0f, false},
      {"refined exactly half", 200000.0f, 100000.0f, 1.0e6f, false},
      {"coarse below 5 % of the capture", 200000.0f, 1.0e6f, 9999.0f, true},
      {"coarse exactly 5 %", 200000.0f, 1.0e6f, 0.05f * 200000.0f, false},
      {"NaN error", 200000.0f, std::numeric_limits<float>::quiet_NaN(), 1.0e6f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateRig rig;
    rig.set_output(c.y2, c.e2_refined, c.e2_coarse);
    rig.update();
    EXPECT_EQ(rig.state().converged_filters()[0] != 0, c.converged);
    EXPECT_EQ(rig.state().convergence_seen(), c.converged);
  }
}

// The coarse filter counts as converged below 30 % of a capture energy above 25600, strictly; the
// probabilistic transparent-mode detector, which listens only to that, shows the decision.
TEST(AecStateSubtractorAnalysis, CoarseConvergenceThresholdsSeenThroughTransparentMode) {
  struct Case {
    const char* name;
    float y2, e2_coarse;
    bool coarse_converged;
  };
  const Case cases[] = {
      {"coarse well below 30 %", 25601.0f, 0.29f * 25601.0f, true},
      {"capture exactly 25600", 25600.0f, 1.0f, false},
      {"coarse exactly 30 %", 100000.0f, 0.3f * 100000.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoCanceller3Config config;
    config.echo_removal_control.probabilistic_transparent_mode = true;
    StateRig rig(config);
    rig.set_output(c.y2, 1.0e9f, c.e2_coarse);
    rig.run(800);
    EXPECT_EQ(rig.state().transparent_mode_active(), !c.coarse_converged);
    EXPECT_EQ(rig.state().convergence_seen(), false);
  }
}

TEST(AecStateSaturation, EchoSaturatesOnlyWithSaturatedCaptureAndALoudLinearEstimate) {
  struct Case {
    const char* name;
    bool saturated_capture;
    float s_refined_max_abs;
    bool saturated_echo;
  };
  const Case cases[] = {
      {"loud estimate, saturated capture", true, 20001.0f, true},
      {"estimate exactly 20000", true, 20000.0f, false},
      {"loud estimate, capture not saturated", false, 30000.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateRig rig;
    rig.run(110, false, delay_of(0));
    ASSERT_TRUE(rig.state().usable_linear_estimate());
    rig.output().s_refined_max_abs = c.s_refined_max_abs;
    rig.update(c.saturated_capture, delay_of(0));
    EXPECT_EQ(rig.state().saturated_echo(), c.saturated_echo);
  }
  // Before the linear estimate is usable the render peak through the echo path gain decides; an
  // all-zero filter has no gain, so no echo can saturate.
  StateRig rig;
  rig.update(true);
  EXPECT_FALSE(rig.state().saturated_echo());
}

TEST(AecStateEchoPathChange, DelayChangeResetsGainChangeKeeps) {
  StateRig rig;
  rig.set_output(200000.0f, 90000.0f, 200000.0f);
  rig.run(700, false, delay_of(0));
  ASSERT_FALSE(rig.state().initial_state());
  rig.update(true, delay_of(0));  // one saturated block
  ASSERT_TRUE(rig.state().saturated_capture());
  const auto since_start = rig.state().filter_update_blocks_since_start();

  // A gain change: only the convergence flags go (and part of the ERLE).
  {
    EchoPathVariability v;
    v.gain_change = true;
    rig.state().handle_echo_path_change(v);
    EXPECT_EQ(rig.state().converged_filters()[0], 0);
    EXPECT_FALSE(rig.state().initial_state());
    EXPECT_TRUE(rig.state().saturated_capture());
    EXPECT_EQ(rig.state().blocks_with_active_render(), 701u);
    EXPECT_EQ(rig.state().filter_update_blocks_since_reset(), 700u);
    EXPECT_TRUE(rig.state().usable_linear_estimate());
  }
  // A delay change: the initial state, the saturation flag and the counters since the reset.
  rig.state().handle_echo_path_change(delay_change());
  EXPECT_TRUE(rig.state().initial_state());
  EXPECT_FALSE(rig.state().saturated_capture());
  EXPECT_EQ(rig.state().strong_not_saturated_render_blocks(), 0u);
  EXPECT_EQ(rig.state().blocks_with_active_render(), 0u);
  EXPECT_EQ(rig.state().blocks_with_proper_filter_adaptation(), 0u);
  EXPECT_EQ(rig.state().filter_update_blocks_since_reset(), 0u);
  EXPECT_FALSE(rig.state().usable_linear_estimate());
  EXPECT_EQ(rig.state().filter_update_blocks_since_start(), since_start);
  EXPECT_TRUE(rig.state().convergence_seen());
  // The initial state runs again in full.
  rig.run(624, false, delay_of(0));
  EXPECT_TRUE(rig.state().initial_state());
  rig.update(false, delay_of(0));
  EXPECT_FALSE(rig.state().initial_state());
  EXPECT_TRUE(rig.state().transition_triggered());
}

TEST(AecStateFilterDelay, HeldAtTheHeadroomUntilTheFilterAdaptedAgainstAKnownDelay) {
  EchoCanceller3Config config;
  config.delay.headroom_samples = 128;  // two blocks
  StateRig rig(config);
  EXPECT_EQ(rig.state().min_filter_delay_blocks(), 2);
  // Without an external delay the analyzer's delay (0 for an empty filter) is used at once.
  rig.update();
  EXPECT_EQ(rig.state().min_filter_delay_blocks(), 0);
  // With one, the headroom holds until 500 blocks of proper adaptation were counted.
  StateRig held(config);
  held.run(500, false, delay_of(4));
  EXPECT_EQ(held.state().min_filter_delay_blocks(), 2);
  EXPECT_EQ(held.state().blocks_with_proper_filter_adaptation(), 500u);
  held.update(false, delay_of(4));
  EXPECT_EQ(held.state().min_filter_delay_blocks(), 0);
}

}  // namespace
}  // namespace kalmet::aec3
