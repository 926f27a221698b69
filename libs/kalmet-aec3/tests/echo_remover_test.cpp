// The echo remover around the suppressor: choice and cross-fade of the linear output, the linear
// output export, the suppressor's initial state across delay changes, the 16-bit range and the
// residual echo estimate's models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "kalmet_aec3/echo_remover.h"
#include "kalmet_aec3/linear_run.h"

namespace kalmet::aec3 {
namespace {

// Drives the canceller block by block and checks the stages around the suppressor against values
// worked out in the tests. A signal builder supplies render with its echo, and after each
// processed block the tests compare the exported linear output, the suppressor's state or the
// clipped result with what the linear stage reports. The residual echo tests do without the
// canceller: they insert render into a delay buffer, prepare it for capture and then call the
// estimator, in that order for each block. Most cancellers here use the fallback backend, so that
// exact comparisons do not depend on the machine.
constexpr std::size_t kRate = 16000;

// Far end, its echo (delay and loss given) and a quiet noise floor, block by block.
struct EchoSignal {
  std::vector<float> far, capture;
  // Far end, echo path and noise take seed, seed + 1 and seed + 2, so signals that should be
  // independent need base seeds at least 3 apart.
  EchoSignal(std::size_t blocks, std::size_t delay, double erl_db, std::uint32_t seed) {
    const std::size_t n = blocks * BLOCK_SIZE;
    far = synthetic::far_end(synthetic::FarEnd::WhiteNoise, n, seed);
    capture = synthetic::convolve(far, synthetic::echo_path(delay, 20.0, erl_db, seed + 1));
    capture.resize(n);
    std::mt19937 rng(seed + 2);
    std::normal_distribution<float> noise(0.0f, 5.0f);
    for (float& v : capture) v += noise(rng);
  }
  // Fills band 0, channel 0 only. Processing overwrites the capture block in place, so it has to
  // be loaded again for each block.
  void load(std::size_t b, Block& render, Block& capture_block) const {
    std::copy_n(far.begin() + b * BLOCK_SIZE, BLOCK_SIZE, render.view_mut(0, 0).begin());
    std::copy_n(capture.begin() + b * BLOCK_SIZE, BLOCK_SIZE, capture_block.view_mut(0, 0).begin());
  }
};

// Recomputes the expected linear output from both filter errors. On an unchanged choice it must
// equal the chosen error exactly; on a switch the first 30 samples blend from the old choice to
// the new one.
TEST(EchoRemover, LinearOutputIsTheChosenFilterErrorCrossFadedOnASwitch) {
  struct Case {
    bool use_coarse_filter_output;
    bool expect_coarse_chosen;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.use_coarse_filter_output);
    EchoCanceller3Config config;
    config.filter.use_coarse_filter_output = c.use_coarse_filter_output;
    EchoCanceller ec(config, kRate, 1, 1, simd::SimdBackend::Fallback);
    // An echo path change halfway makes the faster coarse filter the better one for a while.
    const EchoSignal a(1500, 200, 6.0, 5);
    const EchoSignal b(1500, 200, 6.0, 9);
    Block render(1, 1), capture(1, 1), linear(1, 1);
    // The refined filter counts as the choice before the first block, so a coarse first block
    // would have to show a fade as well.
    bool previous_refined = true;
    std::size_t coarse_blocks = 0, switches = 0;
    for (std::size_t i = 0; i < 1500; ++i) {
      a.load(i, render, capture);
      if (i >= 750) {
        // Same far end, new echo path.
        std::copy_n(b.capture.begin() + i * BLOCK_SIZE, BLOCK_SIZE, capture.view_mut(0, 0).begin());
        // Seed 9 gives b its own render too. Replacing both signals keeps the capture an echo of
        // the render that is buffered with it.
        std::copy_n(b.far.begin() + i * BLOCK_SIZE, BLOCK_SIZE, render.view_mut(0, 0).begin());
      }
      ec.buffer_render(render);
      // An unprocessed block has no linear output to check, and previous_refined must keep the
      // last choice that was really used.
      if (!ec.process_capture(false, false, capture, linear)) continue;
      const LinearStage& stage = ec.linear_stage();
      const SubtractorOutput& o = stage.subtractor_output(0);
      const bool refined = stage.refined_output_selected();
      const auto e = linear.view(0, 0);
      const auto& cur = refined ? o.e_refined : o.e_coarse;
      if (refined == previous_refined) {
        ASSERT_TRUE(std::equal(e.begin(), e.end(), cur.begin())) << "block " << i;
      } else {
        ++switches;
        const auto& prev = previous_refined ? o.e_refined : o.e_coarse;
        for (std::size_t s = 0; s < 30; ++s) {
          // Weights 30/31 .. 1/31 for the previous choice, 1/31 .. 30/31 for the new one.
          const float expected = prev[s] * (static_cast<float>(30 - s) / 31.0f) +
                                 cur[s] * (static_cast<float>(s + 1) / 31.0f);
          // The comparison is exact, so these weights must be computed with the same float steps
          // as in the canceller. At s = 14 they are 16/31 and 15/31; each pair adds up to 1, which
          // keeps the level steady.
          ASSERT_EQ(e[s], expected) << "block " << i << " sample " << s;
        }
        ASSERT_TRUE(std::equal(e.begin() + 30, e.end(), cur.begin() + 30));
      }
      if (!refined) ++coarse_blocks;
      previous_refined = refined;
    }
    // Without these counts the test could pass without ever reaching the cross-fade branch.
    if (c.expect_coarse_chosen) {
      EXPECT_GT(coarse_blocks, 0u);
      EXPECT_GT(switches, 0u);
    } else {
      EXPECT_EQ(coarse_blocks, 0u);
      EXPECT_EQ(switches, 0u);
    }
  }
}

// The suppressor's initial state must follow the canceller's: a delay change puts both into it,
// and leaving it ends it for both. A block that does both is counted as an exit, since that branch
// is tested first.
TEST(EchoRemover, DelayChangeRestartsTheSuppressorsInitialStateUntilTheCancellerLeavesIts) {
  EchoCanceller ec(EchoCanceller3Config{}, kRate, 1, 1, simd::SimdBackend::Fallback);
  const EchoSignal s(1200, 160, 10.0, 21);
  Block render(1, 1), capture(1, 1), linear(1, 1);
  std::size_t delay_changes = 0, exits = 0;
  for (std::size_t i = 0; i < 1200; ++i) {
    s.load(i, render, capture);
    ec.buffer_render(render);
    if (!ec.process_capture(false, false, capture, linear)) continue;
    const LinearStage& stage = ec.linear_stage();
    if (stage.exited_initial_state()) {
      ++exits;
      EXPECT_FALSE(ec.suppression_gain().in_initial_state()) << "block " << i;
      EXPECT_TRUE(ec.state().transition_triggered() || !ec.state().initial_state());
    } else if (stage.last_variability().delay_change != DelayAdjustment::None) {
      ++delay_changes;
      EXPECT_TRUE(ec.suppression_gain().in_initial_state()) << "block " << i;
      EXPECT_TRUE(ec.state().initial_state());
    }
  }
  EXPECT_GE(delay_changes, 1u);
  // Exactly one exit also means that no later delay change sent the canceller through a second
  // initial phase.
  EXPECT_EQ(exits, 1u);
  EXPECT_FALSE(ec.state().initial_state());
  EXPECT_FALSE(ec.suppression_gain().in_initial_state());
}

// Two cancellers get identical input, one with a buffer for the linear output and one with
// nullptr. Each needs its own capture block because the result replaces it in place.
TEST(EchoRemover, LinearOutputExportIsOptionalAndChangesNothing) {
  EchoCanceller with(EchoCanceller3Config{}, kRate, 1, 1, simd::SimdBackend::Fallback);
  EchoCanceller without(EchoCanceller3Config{}, kRate, 1, 1, simd::SimdBackend::Fallback);
  const EchoSignal s(400, 160, 10.0, 31);
  Block render(1, 1), a(1, 1), b(1, 1), linear(1, 1);
  for (std::size_t i = 0; i < 400; ++i) {
    s.load(i, render, a);
    s.load(i, render, b);
    with.buffer_render(render);
    without.buffer_render(render);
    const bool pa = with.process_capture(false, false, &linear, a);
    const bool pb = without.process_capture(false, false, nullptr, b);
    ASSERT_EQ(pa, pb);
    ASSERT_TRUE(std::equal(a.data().begin(), a.data().end(), b.data().begin())) << "block " << i;
  }
}

// The render is full-scale noise unrelated to the capture, a hard case for the gains. The limits
// are those of a signed 16-bit sample, hence one step lower on the negative side.
TEST(EchoRemover, OutputStaysWithinSixteenBitsWithComfortNoiseOnTwoBands) {
  EchoCanceller ec(EchoCanceller3Config{}, 32000, 1, 1, simd::SimdBackend::Fallback);
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> loud(-32768.0f, 32767.0f);
  Block render(2, 1), capture(2, 1), linear(1, 1);
  for (std::size_t i = 0; i < 600; ++i) {
    for (float& v : render.data()) v = loud(rng);
    // Full-scale square wave on both bands with a saturated-capture flag.
    for (std::size_t b = 0; b < 2; ++b) {
      auto x = capture.view_mut(b, 0);
      // Eight samples low, then eight high: a period of 16, four times per block, with the largest
      // possible jump at each edge.
      for (std::size_t k = 0; k < BLOCK_SIZE; ++k) x[k] = (k / 8) % 2 ? 32767.0f : -32768.0f;
    }
    ec.buffer_render(render);
    ec.process_capture(false, true, capture, linear);
    for (float v : capture.data()) {
      ASSERT_FALSE(std::isnan(v));
      ASSERT_LE(v, 32767.0f);
      ASSERT_GE(v, -32768.0f);
    }
  }
}

// Pins the floor's timing at bin 10: the starting minimum, the drop at block 1, the hold through
// block 51, the return to the minimum at 52 and the split between loud and silent render at 53.
TEST(ResidualEchoEstimator, NoiseFloorFollowsDropsAtOnceAndRisesAfterTheHold) {
  const EchoCanceller3Config config;
  const float min_floor = config.echo_model.min_noise_floor_power;
  struct Case {
    const char* name;
    bool loud_after_first_block;
    float floor_at_block_53;  // loud render keeps rising; silence drops the floor again
  };
  for (const Case c : {Case{"loud", true, 1.1f * min_floor}, Case{"silent", false, 0.0f}}) {
    SCOPED_TRACE(c.name);
    RenderDelayBuffer buffer(config, kRate, 1);
    AecState state(config, 1);
    ResidualEchoEstimator estimator(config, 1);
    EXPECT_EQ(estimator.x2_noise_floor()[10], min_floor);
    std::vector<Spectrum65> s2(1, Spectrum65{}), y2(1, Spectrum65{}), r2(1), r2u(1);
    Block block(1, 1);
    std::mt19937 rng(6);
    std::normal_distribution<float> n(0.0f, 20000.0f);
    for (std::size_t b = 1; b <= 53; ++b) {
      // Block 1 is silent in both cases, so both start with the same drop and differ only in what
      // follows.
      for (float& v : block.data()) v = c.loud_after_first_block && b > 1 ? n(rng) : 0.0f;
      buffer.insert(block);
      buffer.prepare_capture();
      estimator.estimate(state, buffer.render_buffer(), s2, y2, false, r2, r2u);
      const float floor = estimator.x2_noise_floor()[10];
      // Block 1 sees an empty ring: the floor drops to 0 at once and holds for 50 blocks at or
      // above it, then rises to the minimum, then by 10 % per block while the render stays above.
      if (b <= 51) {
        // Holds for the loud case too: render far above the floor may not lift it during the hold.
        ASSERT_EQ(floor, 0.0f) << "block " << b;
      } else if (b == 52) {
        ASSERT_EQ(floor, min_floor);
      } else {
        // The loud value is a product with 1.1f, so a few units of rounding are allowed. In
        // silence the power is below the floor again, which drops straight back to 0.
        ASSERT_FLOAT_EQ(floor, c.floor_at_block_53);
      }
    }
  }
}

TEST(ResidualEchoEstimator, NonLinearModelUsesTheRenderAroundTheDelayWithoutTheLinearEstimate) {
  const EchoCanceller3Config config;
  RenderDelayBuffer buffer(config, kRate, 1);
  AecState state(config, 1);
  // The state is never updated, so it has no usable linear estimate. That selects the non-linear
  // model, and the test would mean nothing otherwise.
  ASSERT_FALSE(state.usable_linear_estimate());
  ResidualEchoEstimator estimator(config, 1);
  std::vector<Spectrum65> s2(1), y2(1), r2(1), r2u(1);
  s2[0].fill(1.0e12f);  // ignored by the non-linear model
  y2[0].fill(3.0f);
  Block loud(1, 1);
  std::mt19937 rng(7);
  std::normal_distribution<float> n(0.0f, 3000.0f);
  // 60 blocks outlast the 50-block hold of the noise floor.
  for (int i = 0; i < 60; ++i) {
    for (float& v : loud.data()) v = n(rng);
    buffer.insert(loud);
    buffer.prepare_capture();
    estimator.estimate(state, buffer.render_buffer(), s2, y2, false, r2, r2u);
  }
  // Nothing is inserted after the last estimate, so this view shows the same render that r2 was
  // computed from.
  const RenderBuffer render = buffer.render_buffer();
  for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
    // Gain 1: at least the gated render power at the delay (d = 0: blocks 0 and 1), at most that
    // plus the reverberant tail; the unbounded estimate is the same.
    const float x2 = std::max(render.spectrum(0)[0][k], render.spectrum(1)[0][k]);
    EXPECT_EQ(r2[0][k], r2u[0][k]);
    EXPECT_GE(r2[0][k], x2 - estimator.x2_noise_floor()[k] * config.echo_model.stationary_gate_slope -
                            1.0f);
    EXPECT_LE(r2[0][k], x2 + estimator.echo_reverb()[k] + 1.0f);
    // s2 is ten times this limit, so an estimate that had used it would stand out.
    EXPECT_LT(r2[0][k], 1.0e11f);
  }
}

}  // namespace
}  // namespace kalmet::aec3
