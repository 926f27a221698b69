// Decides whether the echo path is transparent: long render activity without any converged
// filter means the capture holds no echo of the render, so the linear estimate is not used.
#pragma once

#include <cstdint>
#include <memory>

#include "kalmet_aec3/config.h"

namespace kalmet::aec3 {

struct TransparentModeInputs {
  std::int32_t filter_delay_blocks = 0;
  bool any_filter_consistent = false;
  bool any_filter_converged = false;
  bool any_coarse_filter_converged = false;
  bool all_filters_diverged = false;
  bool active_render = false;
  bool saturated_capture = false;
};

class TransparentMode {
 public:
  virtual ~TransparentMode() = default;
  virtual void update(const TransparentModeInputs& in) = 0;
  virtual void reset() = 0;
  virtual bool active() const = 0;
  // None when the echo return loss is bounded; otherwise the variant the configuration selects.
  static std::unique_ptr<TransparentMode> create(const EchoCanceller3Config& config);
};

// A two-state hidden Markov model driven by whether a coarse filter has converged.
class ProbabilisticTransparentMode final : public TransparentMode {
 public:
  void update(const TransparentModeInputs& in) override;
  void reset() override {
    active_ = false;
    probability_ = 0.2f;
  }
  bool active() const override { return active_; }
  float probability() const { return probability_; }

 private:
  float probability_ = 0.2f;
  bool active_ = false;
};

// Counts render activity against signs of a real echo path (consistent or converged filters).
class CountingTransparentMode final : public TransparentMode {
 public:
  explicit CountingTransparentMode(const EchoCanceller3Config& config)
      : linear_and_stable_(config.echo_removal_control.linear_and_stable_echo_path) {}
  void update(const TransparentModeInputs& in) override;
  void reset() override;
  bool active() const override { return active_; }
  std::uint64_t blocks_since_convergence() const { return blocks_since_convergence_; }
  std::uint64_t converged_blocks() const { return converged_blocks_; }

 private:
  std::uint64_t blocks_seen_ = 0;
  std::uint64_t active_blocks_since_consistent_ = 10000;
  std::uint64_t blocks_since_convergence_ = 10000;
  std::uint64_t diverged_run_ = 0;
  std::uint64_t active_blocks_since_convergence_ = 0;
  std::uint64_t converged_blocks_ = 0;
  std::uint64_t active_unsaturated_blocks_ = 0;
  bool linear_and_stable_;
  bool active_ = false;
  bool consistent_seen_ = false;
  bool finite_erl_seen_ = false;
  bool converged_while_active_ = false;
};

}  // namespace kalmet::aec3
