// Power spectrum of the echo left in the signal handed to the suppressor: the linear echo
// estimate over the ERLE when the linear stage is trusted, else the render power around the echo
// path delay through a fixed echo path gain; in both cases plus a reverberant tail.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "kalmet_aec3/aec_state.h"
#include "kalmet_aec3/common.h"
#include "kalmet_aec3/config.h"
#include "kalmet_aec3/render_delay_buffer.h"
#include "kalmet_aec3/reverb_model.h"

namespace kalmet::aec3 {

class ResidualEchoEstimator {
 public:
  // Echo path amplitude gains while transparent mode is active.
  static constexpr float kTransparentModeGain = 0.01f;

  explicit ResidualEchoEstimator(const EchoCanceller3Config& config, std::size_t num_render_channels = 1);
  // Writes r2 and r2_unbounded for the smallest number of channels among the spans.
  void estimate(const AecState& state, const RenderBuffer& render,
                std::span<const Spectrum65> s2_linear, std::span<const Spectrum65> y2,
                bool dominant_nearend, std::span<Spectrum65> r2, std::span<Spectrum65> r2_unbounded);

  const Spectrum65& x2_noise_floor() const { return x2_noise_floor_; }
  const Spectrum65& echo_reverb() const { return echo_reverb_.reverb(); }

 private:
  enum class ReverbKind { Linear, NonLinear };
  void update_reverb(ReverbKind kind, const AecState& state, const RenderBuffer& render,
                     bool dominant_nearend);
  // Channel 0's spectrum at the offset, or the sum over the render channels.
  void render_power(const SpectrumSlot& slot, Spectrum65& out) const;

  std::size_t num_render_channels_;
  EchoCanceller3Config config_;
  float early_reflections_transparent_mode_gain_ = kTransparentModeGain;
  float late_reflections_transparent_mode_gain_ = kTransparentModeGain;
  float early_reflections_general_gain_;
  float late_reflections_general_gain_;
  Spectrum65 x2_noise_floor_;
  std::array<std::int32_t, SPECTRUM_BINS> x2_noise_floor_counter_;
  ReverbModel echo_reverb_;
  bool erle_onset_compensation_in_dominant_nearend_;
  // Working spectra, kept so an estimate allocates nothing.
  Spectrum65 x2_{}, power_{}, scaling_{};
};

}  // namespace kalmet::aec3
