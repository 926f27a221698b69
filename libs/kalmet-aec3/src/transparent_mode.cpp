/*
 * Turns per-block observations of the render signal and the adaptive filters into one flag,
 * active_, by one of two methods chosen from the configuration. One tracks a probability that
 * drops when a coarse filter converges; the other weighs how long ago the filters were consistent
 * or converged. With a bounded ERL there is no detector: create() returns null, which callers must
 * handle.
 */
#include "kalmet_aec3/transparent_mode.h"

namespace kalmet::aec3 {

std::unique_ptr<TransparentMode> TransparentMode::create(const EchoCanceller3Config& config) {
  if (config.echo_path_strength.bounded_erl) return nullptr;
  if (config.echo_removal_control.probabilistic_transparent_mode) {
    return std::make_unique<ProbabilisticTransparentMode>();
  }
  return std::make_unique<CountingTransparentMode>(config);
}

void ProbabilisticTransparentMode::update(const TransparentModeInputs& in) {
  if (!in.active_render) return;
  const float p = probability_ * 0.999999f + (1.0f - probability_) * 0.000001f;
  const float lt = in.any_coarse_filter_converged ? 0.001f : 0.999f;
  const float ln = in.any_coarse_filter_converged ? 0.01f : 0.99f;
  // Bayes step: convergence multiplies the odds by 0.001 / 0.01 = 0.1, its absence by 0.999 /
  // 0.99, about 1.009. Climbing from 0.5 past 0.95 thus takes some 325 active blocks. From 0.5 to
  // 0.95 active_ keeps its value.
  probability_ = lt * p / (ln * (1.0f - p) + lt * p);
  if (probability_ > 0.95f) {
    active_ = true;
  } else if (probability_ < 0.5f) {
    active_ = false;
  }
}

void CountingTransparentMode::update(const TransparentModeInputs& in) {
  ++blocks_seen_;
  if (in.active_render && !in.saturated_capture) ++active_unsaturated_blocks_;

  if (in.any_filter_consistent && in.filter_delay_blocks < 5) {
    consistent_seen_ = true;
    active_blocks_since_consistent_ = 0;
  } else if (in.active_render) {
    ++active_blocks_since_consistent_;
  }
  const bool consistent_recently =
      consistent_seen_ ? active_blocks_since_consistent_ <= 7500 : blocks_seen_ <= 1250;

  if (in.any_filter_converged) {
    converged_while_active_ = true;
    active_blocks_since_convergence_ = 0;
    blocks_since_convergence_ = 0;
    ++converged_blocks_;
  } else {
    if (++blocks_since_convergence_ > 5000) converged_blocks_ = 0;
    if (in.active_render && ++active_blocks_since_convergence_ > 15000) converged_while_active_ = false;
  }

  if (in.all_filters_diverged) {
    // At 10000 the next block without convergence exceeds the 5000 limit and clears
    // converged_blocks_; reset() relies on the same effect.
    if (++diverged_run_ >= 60) blocks_since_convergence_ = 10000;
  } else {
    diverged_run_ = 0;
  }

  if (active_blocks_since_convergence_ > 15000) finite_erl_seen_ = false;
  if (converged_blocks_ > 50) finite_erl_seen_ = true;

  if (finite_erl_seen_) {
    active_ = false;
  } else if (consistent_recently && converged_while_active_) {
    active_ = false;
  } else {
    active_ = active_unsaturated_blocks_ > 1500;
  }
}

void CountingTransparentMode::reset() {
  blocks_since_convergence_ = 10000;
  diverged_run_ = 0;
  active_unsaturated_blocks_ = 0;
  if (linear_and_stable_) converged_while_active_ = false;
}

}  // namespace kalmet::aec3
