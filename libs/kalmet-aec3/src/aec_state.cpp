/*
 * Derives, once per capture block, the state of the echo path from the subtractor output, the
 * adaptive filters and the render signal. The steps of update() depend on their order: the filter
 * analysis gives the delay, the delay selects the render block and spectra, and those feed the
 * activity, reverberation, ERLE and ERL steps. Convergence and activity then decide the initial
 * state, transparent mode and whether the linear estimate is usable. Some values cross from one
 * block to the next, such as the reverb decay and the end of the initial state, which are used
 * before they are renewed.
 */
#include "kalmet_aec3/aec_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kalmet::aec3 {

namespace {
// Subtractor output analysis thresholds (energies over one block).
constexpr float kConvergedMinCapture = 160000.0f;  // 50^2 x 64
constexpr float kCoarseConvergedMinCapture = 25600.0f;  // 20^2 x 64
constexpr float kDivergedMinCapture = 57600.0f;  // 30^2 x 64
// The echo may saturate the microphone when the linear echo estimate reaches this amplitude.
constexpr float kSaturatingEchoAmplitude = 20000.0f;
// Counted in blocks with active render and unsaturated capture, so silence does not bring the end
// of the phase closer.
constexpr std::uint64_t kConservativeInitialStateBlocks = 1250;
constexpr std::uint64_t kDelayTrustBlocks = 500;
}  // namespace

// Until the filter analysis is trusted, the delays stand at the headroom in whole blocks; the
// division truncates, so 100 samples give 1 block. min_filter_delay_blocks_ is initialised from
// delay_headroom_blocks_ and must be declared after it. The transparent mode pointer may be null
// and is checked before use.
AecState::AecState(const EchoCanceller3Config& config, std::size_t num_capture_channels)
    : config_(config),
      num_capture_channels_(num_capture_channels),
      echo_audibility_(config),
      filter_delays_blocks_(num_capture_channels,
                            static_cast<std::int32_t>(config.delay.headroom_samples / BLOCK_SIZE)),
      delay_headroom_blocks_(static_cast<std::int32_t>(config.delay.headroom_samples / BLOCK_SIZE)),
      min_filter_delay_blocks_(delay_headroom_blocks_),
      usable_linear_filter_outputs_(num_capture_channels, 0),
      erle_estimator_(kStartupPhaseBlocks, config, num_capture_channels),
      filter_analyzer_(config, num_capture_channels),
      reverb_model_estimator_(config, num_capture_channels),
      converged_filters_(num_capture_channels, 0),
      initial_state_seconds_(config.filter.initial_state_seconds),
      conservative_initial_phase_(config.filter.conservative_initial_phase),
      transparent_state_(TransparentMode::create(config)),
      erl_estimator_(kStartupPhaseBlocks) {}

// A delay change invalidates what was learnt about the path and takes precedence over a gain
// change, which only triggers the lighter ERLE reset. The count of filter updates since the start
// and the record of convergence survive, so after a reset the linear estimate can return sooner
// than at startup.
void AecState::handle_echo_path_change(const EchoPathVariability& v) {
  if (kFullResetAtEchoPathChange && v.delay_change != DelayAdjustment::None) {
    filter_analyzer_.reset();
    saturated_capture_ = false;
    blocks_with_proper_filter_adaptation_ = 0;
    blocks_with_active_render_ = 0;
    if (!kKeepInitialStateAtEchoPathChange) {
      // The flag is recomputed from the counter in update(), so both must be reset together.
      initial_state_ = true;
      strong_not_saturated_render_blocks_ = 0;
    }
    if (transparent_state_) transparent_state_->reset();
    erle_estimator_.reset(true);
    erl_estimator_.reset();
    std::fill(usable_linear_filter_outputs_.begin(), usable_linear_filter_outputs_.end(), 0);
    overall_usable_linear_estimates_ = false;
    filter_update_blocks_since_reset_ = 0;
  } else if (v.gain_change) {
    erle_estimator_.reset(false);
  }
  if (kSubtractorAnalyzerResetAtEchoPathChange) {
    std::fill(converged_filters_.begin(), converged_filters_.end(), 0);
  }
}

void AecState::update(const AecStateUpdateInputs& in) {
  const RenderBuffer& render = in.render_buffer;
  const std::size_t channels = std::min(num_capture_channels_, in.subtractor_output.size());

  // 1. Subtractor output analysis.
  bool any_filter_converged = false;
  bool any_coarse_filter_converged = false;
  bool all_filters_diverged = true;
  for (std::size_t ch = 0; ch < channels; ++ch) {
    const SubtractorOutput& o = in.subtractor_output[ch];
    // Loud capture is required so that noise does not pass for convergence. With y2 at 200000, the
    // refined error must be below 100000 or the coarse error below 10000.
    const bool converged = o.y2 > kConvergedMinCapture &&
                           (o.e2_refined < 0.5f * o.y2 || o.e2_coarse < 0.05f * o.y2);
    converged_filters_[ch] = converged ? 1 : 0;
    any_filter_converged = any_filter_converged || converged;
    // A looser test for transparent mode: the coarse error may reach 30 percent of the capture
    // energy, and quieter capture counts too.
    any_coarse_filter_converged =
        any_coarse_filter_converged || (o.e2_coarse < 0.3f * o.y2 && o.y2 > kCoarseConvergedMinCapture);
    // Both comparisons must hold for the smaller error; a NaN fails them.
    const bool diverged = o.y2 > kDivergedMinCapture && o.e2_refined > 1.5f * o.y2 &&
                          o.e2_coarse > 1.5f * o.y2;
    all_filters_diverged = all_filters_diverged && diverged;
  }

  // 2. Filter analysis.
  const FilterAnalyzer::Result analysis =
      filter_analyzer_.update(in.adaptive_filter_impulse_responses, render);
  any_filter_consistent_ = analysis.any_filter_consistent;
  max_echo_path_gain_ = analysis.max_echo_path_gain;

  // 3. Delay state. Until the filter has adapted for a while against a known delay, the direct
  // path is assumed at the headroom.
  if (config_.filter.use_linear_filter) {
    // Keeps the last reported delay; a block without one does not clear it.
    if (in.external_delay && (!external_delay_ || external_delay_->delay != in.external_delay->delay)) {
      external_delay_ = in.external_delay;
    }
    // With an external delay known, the analysed delays are used only after 500 blocks of proper
    // adaptation. Without one there is nothing better to wait for, so they are used from the
    // start.
    const bool trust_filter = blocks_with_proper_filter_adaptation_ >= kDelayTrustBlocks || !external_delay_;
    const auto analyzed = filter_analyzer_.filter_delays_blocks();
    std::int32_t min_delay = std::numeric_limits<std::int32_t>::max();
    for (std::size_t ch = 0; ch < filter_delays_blocks_.size(); ++ch) {
      filter_delays_blocks_[ch] =
          trust_filter && ch < analyzed.size() ? analyzed[ch] : delay_headroom_blocks_;
      min_delay = std::min(min_delay, filter_delays_blocks_[ch]);
    }
    if (!filter_delays_blocks_.empty()) min_filter_delay_blocks_ = min_delay;
  }

  // 4. Active render in the block aligned with the direct path.
  const Block& aligned = render.block(-min_filter_delay_blocks_);
  const float limit = config_.render_levels.active_render_limit;
  // Turns the amplitude limit into an energy over a block: a limit of 100 gives 100 * 100 * 64 =
  // 640000. One render channel above it is enough.
  const float active_limit = limit * limit * static_cast<float>(BLOCK_SIZE);
  bool active_render = false;
  float max_sample = 0.0f;
  for (std::size_t ch = 0; ch < aligned.num_channels(); ++ch) {
    float energy = 0.0f;
    for (float x : aligned.view(0, ch)) {
      energy += x * x;
      const float a = std::fabs(x);
      if (a > max_sample) max_sample = a;  // a NaN sample never wins
    }
    active_render = active_render || energy > active_limit;
  }
  if (active_render) {
    ++blocks_with_active_render_;
    if (!saturated_capture_) ++blocks_with_proper_filter_adaptation_;
  }

  // 5. Render power at the filter delay plus the reverberation of the older render.
  {
    const auto& ring = render.spectrum_buffer();
    // Positive offsets reach older spectra, so "at" is the direct path and "past" is one block
    // older. The tail is built from the older one and the direct path is added on top.
    const std::size_t at = ring.offset_index(ring.read, min_filter_delay_blocks_);
    const std::size_t past = ring.next_index(at);
    const SpectrumSlot& x2_at = ring.slots[at];
    const SpectrumSlot& x2_past = ring.slots[past];
    // The reverb model is updated at the end of this method, so this is the decay learnt up to the
    // previous block.
    const float decay = reverb_model_estimator_.reverb_decay(false);
    const std::size_t render_channels = ring.slots[0].size();
    if (render_channels == 1) {
      avg_render_reverb_.update_reverb_no_freq_shaping(x2_past[0], 1.0f, decay);
      const Spectrum65& reverb = avg_render_reverb_.reverb();
      for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) x2_reverb_[k] = x2_at[0][k] + reverb[k];
    } else if (render_channels > 1) {
      // Averaging rather than summing keeps the level independent of the channel count.
      const float scale = 1.0f / static_cast<float>(render_channels);
      x2_avg_.fill(0.0f);
      for (const auto& s : x2_past) {
        for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) x2_avg_[k] += s[k];
      }
      for (float& v : x2_avg_) v *= scale;
      avg_render_reverb_.update_reverb_no_freq_shaping(x2_avg_, 1.0f, decay);
      // The scratch spectrum is reused for the direct path, which is possible only because the
      // tail update above has already consumed it.
      x2_avg_.fill(0.0f);
      for (const auto& s : x2_at) {
        for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) x2_avg_[k] += s[k];
      }
      const Spectrum65& reverb = avg_render_reverb_.reverb();
      for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) x2_reverb_[k] = reverb[k] + x2_avg_[k] * scale;
    }
  }

  // 6. Render stationarity and echo audibility.
  const bool use_stationarity = config_.echo_audibility.use_stationarity_properties;
  if (use_stationarity) {
    echo_audibility_.update(render, avg_render_reverb_.reverb(), min_filter_delay_blocks_,
                            external_delay_.has_value());
  }

  // 7-8. ERLE: the estimate learnt in the initial state is partly forgotten when it ends.
  if (transition_triggered_) erle_estimator_.reset(false);
  erle_estimator_.update(render, in.adaptive_filter_frequency_responses, x2_reverb_, in.y2, in.e2,
                         converged_filters_);

  // 9. ERL.
  {
    const auto& ring = render.spectrum_buffer();
    const SpectrumSlot& x2_at = ring.slots[ring.offset_index(ring.read, min_filter_delay_blocks_)];
    // Uses the render power at the direct path alone, without the tail that the ERLE step
    // includes.
    erl_estimator_.update(converged_filters_, x2_at, in.y2);
  }

  // 10. Echo saturation: from the linear echo estimate when it is trusted, else from the render
  // peak through the echo path gain.
  if (config_.echo_path_strength.echo_can_saturate) {
    // Cleared per block, so a saturated echo is reported only while the capture itself is
    // saturated.
    saturated_echo_ = false;
    if (saturated_capture_) {
      if (usable_linear_estimate()) {
        for (std::size_t ch = 0; ch < channels; ++ch) {
          const SubtractorOutput& o = in.subtractor_output[ch];
          saturated_echo_ = saturated_echo_ || o.s_refined_max_abs > kSaturatingEchoAmplitude ||
                            o.s_coarse_max_abs > kSaturatingEchoAmplitude;
        }
      } else {
        // The factor 10 is a wide margin for an uncertain gain: a gain of 0.5 and a render peak of
        // 7000 give 35000, which counts as saturated, while a peak of 6000 gives 30000 and does
        // not.
        saturated_echo_ = max_echo_path_gain_ * max_sample * 10.0f > 32000.0f;
      }
    }
  }

  // 11. Initial state: ends after enough active render that did not saturate the microphone.
  if (active_render && !saturated_capture_) ++strong_not_saturated_render_blocks_;
  const bool was_initial = initial_state_;
  if (conservative_initial_phase_) {
    initial_state_ = strong_not_saturated_render_blocks_ < kConservativeInitialStateBlocks;
  } else {
    initial_state_ = initial_state_seconds_ * static_cast<float>(BLOCKS_PER_SECOND) >
                     static_cast<float>(strong_not_saturated_render_blocks_);
  }
  // True for a single update. The ERLE step has already run by now, so it acts on this flag in the
  // next block.
  transition_triggered_ = was_initial && !initial_state_;

  // 12. Transparent mode.
  bool transparent_active = false;
  // This has to come before the filter quality step, where active transparent mode vetoes the
  // linear estimate.
  if (transparent_state_) {
    TransparentModeInputs t;
    t.filter_delay_blocks = min_filter_delay_blocks_;
    t.any_filter_consistent = any_filter_consistent_;
    t.any_filter_converged = any_filter_converged;
    t.any_coarse_filter_converged = any_coarse_filter_converged;
    t.all_filters_diverged = all_filters_diverged;
    t.active_render = active_render;
    t.saturated_capture = saturated_capture_;
    transparent_state_->update(t);
    transparent_active = transparent_state_->active();
  }

  // 13. Filter quality.
  if (active_render && !saturated_capture_) {
    ++filter_update_blocks_since_reset_;
    ++filter_update_blocks_since_start_;
  }
  convergence_seen_ = convergence_seen_ || any_filter_converged;
  // From startup the 101st counted block is the first that can pass. After a delay change 51 new
  // blocks suffice, because the count since the start is kept. There must also be a delay reported
  // with this block or a filter that has converged at some time.
  overall_usable_linear_estimates_ = filter_update_blocks_since_start_ > 100 &&
                                     filter_update_blocks_since_reset_ > 50 &&
                                     (in.external_delay.has_value() || convergence_seen_) &&
                                     !transparent_active;
  // With the linear filter disabled the per-channel flags are not written here and keep their
  // initial zeros.
  if (config_.filter.use_linear_filter) {
    std::fill(usable_linear_filter_outputs_.begin(), usable_linear_filter_outputs_.end(),
              overall_usable_linear_estimates_ ? 1 : 0);
  }

  // 14-15. Reverb model, with stationary render blocks held out.
  const bool stationary_block = use_stationarity && echo_audibility_.is_block_stationary();
  // Runs last because it needs the delays, the linear quality and the usability flags of this
  // block.
  reverb_model_estimator_.update(filter_analyzer_.adjusted_filters(), in.adaptive_filter_frequency_responses,
                                 erle_estimator_.inst_linear_quality_estimates(), filter_delays_blocks_,
                                 usable_linear_filter_outputs_, stationary_block);
}

}  // namespace kalmet::aec3
