// The residual echo estimate in each state of the echo path: linear model (usable linear
// estimate), saturated echo, transparent mode and the non-linear model.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "kalmet_aec3/aec_state.h"
#include "kalmet_aec3/linear_filter.h"
#include "kalmet_aec3/render_delay_buffer.h"
#include "kalmet_aec3/residual_echo_estimator.h"

namespace kalmet::aec3 {
namespace {

// Render noise through the buffer, a zero adaptive filter and settable subtractor outputs drive
// the echo-path state; the estimator runs after every update, as in the echo remover.
class Rig {
 public:
  Rig()
      : buffer_(config_, 16000, 1),
        subtractor_(simd::SimdBackend::Fallback, config_, 1, 1),
        state_(config_, 1),
        estimator_(config_, 1),
        outputs_(1),
        e2_(1, Spectrum65{}),
        y2_(1, Spectrum65{}),
        s2_(1, Spectrum65{}),
        r2_(1, Spectrum65{}),
        r2u_(1, Spectrum65{}),
        rng_(12) {
    outputs_[0].y2 = outputs_[0].e2_refined = outputs_[0].e2_coarse = 1.0e6f;
    for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
      s2_[0][k] = 1000.0f * static_cast<float>(k + 1);
      y2_[0][k] = 7.0e6f + static_cast<float>(k);
    }
  }

  void step(bool saturated = false, std::optional<DelayEstimate> delay = std::nullopt) {
    Block block(1, 1);
    std::normal_distribution<float> n(0.0f, 3000.0f);
    for (float& v : block.data()) v = n(rng_);
    buffer_.insert(block);
    buffer_.prepare_capture();
    state_.set_saturated_capture(saturated);
    const RenderBuffer render = buffer_.render_buffer();
    state_.update(AecStateUpdateInputs{delay, subtractor_.refined_frequency_responses(),
                                       subtractor_.refined_impulse_responses(), render, e2_, y2_,
                                       outputs_});
    reverb_before_ = estimator_.echo_reverb();
    estimator_.estimate(state_, render, s2_, y2_, false, r2_, r2u_);
  }

  const AecState& state() const { return state_; }
  const ResidualEchoEstimator& estimator() const { return estimator_; }
  SubtractorOutput& output() { return outputs_[0]; }
  const Spectrum65& s2() const { return s2_[0]; }
  const Spectrum65& y2() const { return y2_[0]; }
  const Spectrum65& r2() const { return r2_[0]; }
  const Spectrum65& r2u() const { return r2u_[0]; }
  const Spectrum65& reverb_before() const { return reverb_before_; }
  RenderBuffer render() const { return buffer_.render_buffer(); }

 private:
  EchoCanceller3Config config_;
  RenderDelayBuffer buffer_;
  Subtractor subtractor_;
  AecState state_;
  ResidualEchoEstimator estimator_;
  std::vector<SubtractorOutput> outputs_;
  std::vector<Spectrum65> e2_, y2_, s2_, r2_, r2u_;
  Spectrum65 reverb_before_{};
  std::mt19937 rng_;
};

DelayEstimate known_delay() { return DelayEstimate{}; }

TEST(ResidualEchoEstimatorModels, LinearModelDividesTheLinearEchoByTheErle) {
  Rig rig;
  for (int i = 0; i < 110; ++i) rig.step(false, known_delay());
  ASSERT_TRUE(rig.state().usable_linear_estimate());
  // Within the ERLE's start-up the ERLE is 1 in every bin: the estimate is the linear echo plus
  // the reverberant tail.
  const auto erle = rig.state().erle(true)[0];
  const auto& reverb = rig.estimator().echo_reverb();
  for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
    ASSERT_EQ(erle[k], 1.0f);
    EXPECT_FLOAT_EQ(rig.r2()[k], rig.s2()[k] + reverb[k]) << k;
    EXPECT_FLOAT_EQ(rig.r2u()[k], rig.s2()[k] + reverb[k]) << k;
  }
  // A saturated echo: the capture spectrum, still with the tail.
  rig.output().s_refined_max_abs = 25000.0f;
  rig.step(true, known_delay());
  ASSERT_TRUE(rig.state().saturated_echo());
  for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
    EXPECT_FLOAT_EQ(rig.r2()[k], rig.y2()[k] + rig.estimator().echo_reverb()[k]) << k;
  }
}

TEST(ResidualEchoEstimatorModels, TransparentModeScalesTheRenderDownAndAddsNoTail) {
  Rig rig;
  // No delay, no convergence: the echo path counts as transparent after 1500 active blocks.
  for (int i = 0; i < 1520; ++i) rig.step();
  ASSERT_TRUE(rig.state().transparent_mode_active()) << rig.state().blocks_with_active_render();
  ASSERT_FALSE(rig.state().usable_linear_estimate());
  const RenderBuffer render = rig.render();
  const auto& floor = rig.estimator().x2_noise_floor();
  bool some_bin_nonzero = false;
  for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
    // d = 0: the window holds the blocks at delays 0 and 1; the noise gate cannot act on render this
    // loud, the stationary gate removes ten times the noise floor; the echo path gain is 0.01.
    const float x2 = std::max(render.spectrum(0)[0][k], render.spectrum(1)[0][k]);
    const float expected = std::max(x2 - floor[k] * 10.0f, 0.0f) * 0.0001f;
    EXPECT_NEAR(rig.r2()[k], expected, 1e-3f * std::max(1.0f, expected)) << k;
    EXPECT_EQ(rig.r2u()[k], rig.r2()[k]);
    EXPECT_EQ(rig.estimator().echo_reverb()[k], rig.reverb_before()[k]) << "tail not updated";
    some_bin_nonzero = some_bin_nonzero || rig.r2()[k] > 0.0f;
  }
  EXPECT_TRUE(some_bin_nonzero);
}

TEST(ResidualEchoEstimatorModels, NonLinearModelAddsTheDecayingTail) {
  Rig rig;
  for (int i = 0; i < 30; ++i) rig.step();
  ASSERT_FALSE(rig.state().usable_linear_estimate());
  ASSERT_FALSE(rig.state().transparent_mode_active());
  const RenderBuffer render = rig.render();
  const auto& floor = rig.estimator().x2_noise_floor();
  const float decay = rig.state().reverb_decay(false);
  ASSERT_GT(decay, 0.0f);
  for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
    const float x2 = std::max(render.spectrum(0)[0][k], render.spectrum(1)[0][k]);
    const float gated = std::max(x2 - floor[k] * 10.0f, 0.0f);
    // The tail takes the render one block behind the delay at the default gain of 1.
    const float tail = (rig.reverb_before()[k] + render.spectrum(1)[0][k]) * decay;
    EXPECT_FLOAT_EQ(rig.estimator().echo_reverb()[k], tail) << k;
    EXPECT_FLOAT_EQ(rig.r2()[k], gated + tail) << k;
  }
}

}  // namespace
}  // namespace kalmet::aec3
