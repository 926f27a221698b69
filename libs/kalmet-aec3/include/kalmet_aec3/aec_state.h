// The echo canceller's running judgement of the echo path and of its linear filter: filter delay
// and quality, the initial state, echo saturation, ERL/ERLE, the reverberation model, render
// stationarity and transparent mode. Updated once per capture block after the subtractor ran; read
// by the subtractor, the residual echo estimator and the suppressor.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kalmet_aec3/common.h"
#include "kalmet_aec3/config.h"
#include "kalmet_aec3/delay_estimation.h"
#include "kalmet_aec3/echo_audibility.h"
#include "kalmet_aec3/erle_estimation.h"
#include "kalmet_aec3/filter_analysis.h"
#include "kalmet_aec3/linear_filter.h"
#include "kalmet_aec3/render_delay_buffer.h"
#include "kalmet_aec3/reverb_model.h"
#include "kalmet_aec3/transparent_mode.h"

namespace kalmet::aec3 {

using Spectrum65 = std::array<float, SPECTRUM_BINS>;

// Borrowed inputs of one update.
struct AecStateUpdateInputs {
  std::optional<DelayEstimate> external_delay;  // delay in blocks, when the controller has one
  std::span<const std::vector<Spectrum65>> adaptive_filter_frequency_responses;
  std::span<const std::vector<float>> adaptive_filter_impulse_responses;
  const RenderBuffer& render_buffer;
  std::span<const Spectrum65> e2;
  std::span<const Spectrum65> y2;
  std::span<const SubtractorOutput> subtractor_output;
};

class AecState {
 public:
  // Blocks after construction or a full reset before the ERLE and ERL estimates move.
  static constexpr std::size_t kStartupPhaseBlocks = 500;

  AecState(const EchoCanceller3Config& config, std::size_t num_capture_channels);

  void handle_echo_path_change(const EchoPathVariability& variability);
  void update(const AecStateUpdateInputs& inputs);
  // Written by the echo remover at the start of every block.
  void set_saturated_capture(bool saturated) { saturated_capture_ = saturated; }

  bool usable_linear_estimate() const {
    return overall_usable_linear_estimates_ && config_.filter.use_linear_filter;
  }
  bool overall_usable_linear_estimates() const { return overall_usable_linear_estimates_; }
  std::span<const std::uint8_t> usable_linear_filter_outputs() const { return usable_linear_filter_outputs_; }
  bool saturated_echo() const { return saturated_echo_; }
  bool saturated_capture() const { return saturated_capture_; }
  std::int32_t min_filter_delay_blocks() const { return min_filter_delay_blocks_; }
  std::span<const std::int32_t> filter_delays_blocks() const { return filter_delays_blocks_; }
  bool external_delay_reported() const { return external_delay_.has_value(); }
  bool initial_state() const { return initial_state_; }
  bool transition_triggered() const { return transition_triggered_; }
  bool transparent_mode_active() const { return transparent_state_ && transparent_state_->active(); }
  const Spectrum65& erl() const { return erl_estimator_.erl(); }
  float erl_time_domain() const { return erl_estimator_.erl_time_domain(); }
  // The ERLE estimator itself (full-band ERLE, linear-quality estimates).
  const ErleEstimator& erle_estimator() const { return erle_estimator_; }
  const ErleEstimator& erle() const { return erle_estimator_; }
  std::span<const Spectrum65> erle(bool onset_compensated) const {
    return erle_estimator_.erle(onset_compensated);
  }
  std::span<const Spectrum65> erle_unbounded() const { return erle_estimator_.erle_unbounded(); }
  float fullband_erle_log2() const { return erle_estimator_.fullband_erle_log2(); }
  float reverb_decay(bool mild) const { return reverb_model_estimator_.reverb_decay(mild); }
  const Spectrum65& reverb_frequency_response() const {
    return reverb_model_estimator_.reverb_frequency_response();
  }
  std::size_t filter_length_blocks() const { return filter_analyzer_.filter_length_blocks(); }
  // 65 factors of 0 or 1 from the echo audibility evaluator.
  void residual_echo_scaling(bool filter_has_had_time_to_converge, Spectrum65& out) const {
    echo_audibility_.residual_echo_scaling(filter_has_had_time_to_converge, out);
  }
  std::uint64_t blocks_with_proper_filter_adaptation() const { return blocks_with_proper_filter_adaptation_; }
  std::uint64_t blocks_with_active_render() const { return blocks_with_active_render_; }
  std::uint64_t strong_not_saturated_render_blocks() const { return strong_not_saturated_render_blocks_; }
  std::uint64_t filter_update_blocks_since_reset() const { return filter_update_blocks_since_reset_; }
  std::uint64_t filter_update_blocks_since_start() const { return filter_update_blocks_since_start_; }
  bool convergence_seen() const { return convergence_seen_; }
  std::span<const std::uint8_t> converged_filters() const { return converged_filters_; }
  bool filter_consistent() const { return any_filter_consistent_; }
  float max_echo_path_gain() const { return max_echo_path_gain_; }
  const FilterAnalyzer& filter_analyzer() const { return filter_analyzer_; }
  const EchoAudibility& echo_audibility() const { return echo_audibility_; }
  const Spectrum65& render_reverb() const { return avg_render_reverb_.reverb(); }

 private:
  EchoCanceller3Config config_;
  std::size_t num_capture_channels_;
  EchoAudibility echo_audibility_;
  // Delay state.
  std::vector<std::int32_t> filter_delays_blocks_;
  std::optional<DelayEstimate> external_delay_;
  std::int32_t delay_headroom_blocks_;
  std::int32_t min_filter_delay_blocks_;
  // Filter quality.
  std::vector<std::uint8_t> usable_linear_filter_outputs_;
  std::uint64_t filter_update_blocks_since_reset_ = 0;
  std::uint64_t filter_update_blocks_since_start_ = 0;
  bool overall_usable_linear_estimates_ = false;
  bool convergence_seen_ = false;
  ErleEstimator erle_estimator_;
  FilterAnalyzer filter_analyzer_;
  ReverbModelEstimator reverb_model_estimator_;
  std::vector<std::uint8_t> converged_filters_;
  // Initial state.
  std::uint64_t strong_not_saturated_render_blocks_ = 0;
  float initial_state_seconds_;
  bool conservative_initial_phase_;
  bool transition_triggered_ = false;
  bool initial_state_ = true;
  std::unique_ptr<TransparentMode> transparent_state_;
  ErlEstimator erl_estimator_;
  std::uint64_t blocks_with_proper_filter_adaptation_ = 0;
  std::uint64_t blocks_with_active_render_ = 0;
  ReverbModel avg_render_reverb_;
  static constexpr bool kKeepInitialStateAtEchoPathChange = false;
  static constexpr bool kFullResetAtEchoPathChange = true;
  static constexpr bool kSubtractorAnalyzerResetAtEchoPathChange = true;
  bool saturated_echo_ = false;
  bool saturated_capture_ = false;
  // Results of the latest filter analysis.
  bool any_filter_consistent_ = false;
  float max_echo_path_gain_ = 0.0f;
  // Working spectrum, kept so an update allocates nothing.
  Spectrum65 x2_reverb_{};
  Spectrum65 x2_avg_{};
};

}  // namespace kalmet::aec3
