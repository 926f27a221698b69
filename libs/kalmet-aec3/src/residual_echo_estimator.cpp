/*
 * Predicts, per capture channel and frequency bin, the echo power left after the linear stage. A
 * call to estimate first tracks the stationary render floor, then follows either the linear path
 * (echo estimate over ERLE) or the non-linear path (windowed render maximum times a squared gain),
 * adds a reverb tail and may scale the sum by audibility. Each render_power call overwrites the
 * scratch buffer power_, so its content has to be consumed before the next one. Floor, hold
 * counters and reverb persist, so their timing is counted in calls.
 */
#include "kalmet_aec3/residual_echo_estimator.h"

#include <algorithm>
#include <cmath>

namespace kalmet::aec3 {

namespace {
// Residual echo counts as audible-scaled once the filter had time to converge.
constexpr std::uint64_t kConvergedBlocks = 199;
// The comparison is a strict greater-than, so convergence starts at block 200, or at block 375
// with the conservative initial phase.
constexpr std::uint64_t kConvergedBlocksConservative = 374;
}  // namespace

ResidualEchoEstimator::ResidualEchoEstimator(const EchoCanceller3Config& config,
                                             std::size_t num_render_channels)
    : num_render_channels_(num_render_channels),
      config_(config),
      early_reflections_general_gain_(config.echo_path_strength.default_gain),
      late_reflections_general_gain_(config.echo_path_strength.default_gain),
      erle_onset_compensation_in_dominant_nearend_(
          config.echo_path_strength.erle_onset_compensation_in_dominant_nearend) {
  x2_noise_floor_.fill(config.echo_model.min_noise_floor_power);
  // Starting at the hold limit lets the floor rise from the first call instead of waiting out a
  // hold.
  x2_noise_floor_counter_.fill(static_cast<std::int32_t>(config.echo_model.noise_floor_hold_blocks));
}

// Channels are summed, not averaged, so two equal channels give twice the power of one; an empty
// slot yields zeros.
void ResidualEchoEstimator::render_power(const SpectrumSlot& slot, Spectrum65& out) const {
  out.fill(0.0f);
  if (slot.empty()) return;
  out = slot[0];
  for (std::size_t ch = 1; ch < slot.size(); ++ch) {
    for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) out[k] += slot[ch][k];
  }
}

void ResidualEchoEstimator::update_reverb(ReverbKind kind, const AecState& state,
                                          const RenderBuffer& render, bool dominant_nearend) {
  // The tail is fed from behind the modelled path: a linear filter of 12 blocks reads partition
  // 13, the non-linear mode with a delay of 5 reads partition 6.
  const std::int32_t first_reverb_partition =
      kind == ReverbKind::Linear ? static_cast<std::int32_t>(state.filter_length_blocks()) + 1
                                 : state.min_filter_delay_blocks() + 1;
  render_power(render.spectrum(first_reverb_partition), power_);
  const float decay = state.reverb_decay(dominant_nearend);
  if (kind == ReverbKind::Linear) {
    echo_reverb_.update_reverb(power_, state.reverb_frequency_response(), decay);
  } else {
    const float gain = state.transparent_mode_active() ? late_reflections_transparent_mode_gain_
                                                       : late_reflections_general_gain_;
    // The gain applies to amplitude, so it is squared before it multiplies power.
    echo_reverb_.update_reverb_no_freq_shaping(power_, gain * gain, decay);
  }
}

void ResidualEchoEstimator::estimate(const AecState& state, const RenderBuffer& render,
                                     std::span<const Spectrum65> s2_linear,
                                     std::span<const Spectrum65> y2, bool dominant_nearend,
                                     std::span<Spectrum65> r2, std::span<Spectrum65> r2_unbounded) {
  const auto& em = config_.echo_model;
  const std::size_t channels = std::min({s2_linear.size(), y2.size(), r2.size(), r2_unbounded.size()});

  // 1. Stationary render noise floor: follows drops at once, rises slowly after a hold.
  render_power(render.spectrum(0), power_);
  const auto hold = static_cast<std::int32_t>(em.noise_floor_hold_blocks);
  for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
    if (power_[k] < x2_noise_floor_[k]) {
      x2_noise_floor_[k] = power_[k];
      // The counter stays at the limit once reached, so the floor then grows 10% per call. At 100
      // with render power 105 it becomes 110; the next call drops it to 105 and starts a new hold.
      x2_noise_floor_counter_[k] = 0;
    } else if (x2_noise_floor_counter_[k] >= hold) {
      x2_noise_floor_[k] = std::max(1.1f * x2_noise_floor_[k], em.min_noise_floor_power);
    } else {
      ++x2_noise_floor_counter_[k];
    }
  }

  const auto add_reverb = [&] {
    const Spectrum65& reverb = echo_reverb_.reverb();
    for (std::size_t ch = 0; ch < channels; ++ch) {
      for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
        r2[ch][k] += reverb[k];
        r2_unbounded[ch][k] += reverb[k];
      }
    }
  };

  if (state.usable_linear_estimate()) {
    // 2. Linear model: what the linear stage removed, over what it is known to remove.
    if (state.saturated_echo()) {
      // With saturated echo the filter's prediction is not used: the whole capture power counts as
      // echo.
      for (std::size_t ch = 0; ch < channels; ++ch) {
        r2[ch] = y2[ch];
        r2_unbounded[ch] = y2[ch];
      }
    } else {
      const bool onset_compensated = !dominant_nearend || erle_onset_compensation_in_dominant_nearend_;
      const auto erle = state.erle(onset_compensated);
      const auto erle_unbounded = state.erle_unbounded();
      for (std::size_t ch = 0; ch < channels; ++ch) {
        for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
          // An echo estimate of 1000 with an ERLE of 4 leaves 250.
          r2[ch][k] = s2_linear[ch][k] / erle[ch][k];
          r2_unbounded[ch][k] = s2_linear[ch][k] / erle_unbounded[ch][k];
        }
      }
    }
    update_reverb(ReverbKind::Linear, state, render, dominant_nearend);
    add_reverb();
  } else {
    // 3. Non-linear model: render power around the delay through a fixed echo path gain.
    const bool transparent = state.transparent_mode_active();
    const float gain = transparent ? early_reflections_transparent_mode_gain_ : early_reflections_general_gain_;
    const float g2 = gain * gain;
    if (state.saturated_echo()) {
      for (std::size_t ch = 0; ch < channels; ++ch) {
        r2[ch] = y2[ch];
        r2_unbounded[ch] = y2[ch];
      }
    } else {
      const std::int32_t d = state.min_filter_delay_blocks();
      const auto pre = static_cast<std::int32_t>(em.render_pre_window_blocks);
      const auto post = static_cast<std::int32_t>(em.render_post_window_blocks);
      const auto& ring = render.spectrum_buffer();
      // The window runs from d - pre, clamped at 0, through d + post, with an exclusive end: d = 5
      // and one block on each side gives offsets 4, 5 and 6. It must be shorter than the ring,
      // because the loop stops on index equality and a window of full ring length would be empty.
      const std::size_t from = ring.offset_index(ring.read, std::max(d - pre, 0));
      const std::size_t to = ring.offset_index(ring.read, d + post + 1);
      x2_.fill(0.0f);
      for (std::size_t i = from; i != to; i = ring.next_index(i)) {
        render_power(ring.slots[i], power_);
        for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
          if (power_[k] > x2_[k]) x2_[k] = power_[k];  // a NaN leaves the maximum
        }
      }
      if (!config_.echo_audibility.use_stationarity_properties) {
        for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
          if (em.noise_gate_power > x2_[k]) {
            // Power below the gate is pushed down further in proportion to the shortfall: gate
            // 100, slope 0.3 and power 80 give 80 - 20 * 0.3 = 74.
            x2_[k] = std::max(x2_[k] - (em.noise_gate_power - x2_[k]) * em.noise_gate_slope, 0.0f);
          }
        }
      }
      for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
        x2_[k] = std::max(x2_[k] - x2_noise_floor_[k] * em.stationary_gate_slope, 0.0f);
      }
      for (std::size_t ch = 0; ch < channels; ++ch) {
        for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
          r2[ch][k] = x2_[k] * g2;
          r2_unbounded[ch][k] = r2[ch][k];
        }
      }
    }
    // When this is skipped, echo_reverb_ is not advanced and keeps its last tail.
    if (em.reverb_in_nonlinear_mode && !transparent) {
      update_reverb(ReverbKind::NonLinear, state, render, dominant_nearend);
      add_reverb();
    }
  }

  // 4. Echo audibility: bins where the render is stationary carry no audible echo.
  if (config_.echo_audibility.use_stationarity_properties) {
    const bool converged = state.blocks_with_proper_filter_adaptation() >
                           (config_.filter.conservative_initial_phase ? kConvergedBlocksConservative
                                                                     : kConvergedBlocks);
    state.residual_echo_scaling(converged, scaling_);
    for (std::size_t ch = 0; ch < channels; ++ch) {
      for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
        // Scaling comes after the reverb was added, so the tail is scaled too.
        r2[ch][k] *= scaling_[k];
        r2_unbounded[ch][k] *= scaling_[k];
      }
    }
  }
}

}  // namespace kalmet::aec3
