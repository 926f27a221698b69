// Echo return loss enhancement of the linear stage: per bin (with an onset-compensated and an
// unbounded variant), optionally corrected by which filter sections carry the echo, and over the
// whole band with an instantaneous quality of the linear filter.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kalmet_aec3/common.h"
#include "kalmet_aec3/config.h"
#include "kalmet_aec3/render_delay_buffer.h"

namespace kalmet::aec3 {

using Spectrum65 = std::array<float, SPECTRUM_BINS>;

// Measures how much echo the linear filter takes out and lets ErleEstimator decide which figures
// readers see. Its three estimators are fed with the same x2, y2, e2 and converged flags, the
// flags and the y2 and e2 spectra being per capture channel. The signal-dependent one also takes
// average ERLE spectra as input, so those must be up to date before its own update. Per-bin
// readers get its spectra when it exists and the subband ones otherwise, while whole-band figures
// come from FullbandErleEstimator either way. Results are views into the estimators' own vectors
// and must not outlive them.
class FullbandErleEstimator {
 public:
  // The range starts inverted, max_log2 at -10 below min_log2 at 33, so it holds no value until
  // both ends have moved. In log2 units -10 is a power ratio of 1/1024.
  struct Instantaneous {
    // Empty means no estimate, which differs from 0: in log2 that is a ratio of 1, no echo
    // removed.
    std::optional<float> erle_log2;
    float quality = 0.0f;
    float max_log2 = -10.0f;
    float min_log2 = 33.0f;
    float y2_sum = 0.0f;
    float e2_sum = 0.0f;
    std::int32_t points = 0;
    bool clamp_to_zero = true;
    bool clamp_to_one = true;
  };

  FullbandErleEstimator(const EchoCanceller3Config::Erle& c, std::size_t channels);
  void reset();
  void update(const Spectrum65& x2, std::span<const Spectrum65> y2, std::span<const Spectrum65> e2,
              std::span<const std::uint8_t> converged);
  float fullband_erle_log2() const;
  // An entry can be empty, so test it before reading the quality.
  std::span<const std::optional<float>> linear_quality() const { return linear_quality_; }
  const Instantaneous& instantaneous(std::size_t ch) const { return inst_[ch]; }
  float min_erle_log2() const { return min_erle_log2_; }

 private:
  std::vector<std::int32_t> hold_;
  std::vector<float> time_domain_erle_log2_;
  std::vector<Instantaneous> inst_;
  std::vector<std::optional<float>> linear_quality_;
  float min_erle_log2_;
};

class SubbandErleEstimator {
 public:
  SubbandErleEstimator(const EchoCanceller3Config::Erle& c, std::size_t channels);
  void reset();
  void update(const Spectrum65& x2, std::span<const Spectrum65> y2, std::span<const Spectrum65> e2,
              std::span<const std::uint8_t> converged);
  std::span<const Spectrum65> erle(bool onset_compensated) const {
    // Both conditions must hold: with onset detection off, a caller that asks for compensation
    // still gets the plain spectra.
    return onset_compensated && onset_detection_ ? erle_onset_ : erle_;
  }
  std::span<const Spectrum65> erle_unbounded() const { return erle_unbounded_; }

 private:
  std::vector<Spectrum65> y2_accum_, e2_accum_;
  std::vector<std::array<bool, SPECTRUM_BINS>> low_render_;
  std::vector<std::int32_t> points_;
  std::vector<Spectrum65> erle_, erle_onset_, erle_unbounded_;
  std::vector<std::array<std::int32_t, SPECTRUM_BINS>> onset_hold_;
  float min_erle_;
  // The upper limit can differ from bin to bin, while one min_erle_ serves the whole spectrum.
  // Neither has an initialiser here, so the constructor must set both.
  Spectrum65 max_erle_;
  bool onset_detection_;
};

class SignalDependentErleEstimator {
 public:
  static constexpr std::size_t kSubbands = 6;
  SignalDependentErleEstimator(const EchoCanceller3Config& config, std::size_t channels);
  void reset();
  // responses: per capture channel the refined filter's power response per partition.
  void update(const RenderBuffer& render, std::span<const std::vector<Spectrum65>> responses,
              const Spectrum65& x2, std::span<const Spectrum65> y2, std::span<const Spectrum65> e2,
              std::span<const Spectrum65> average_erle,
              std::span<const Spectrum65> average_erle_onset_compensated,
              std::span<const std::uint8_t> converged);
  std::span<const Spectrum65> erle(bool onset_compensated) const {
    return onset_compensated && onset_detection_ ? erle_onset_ : erle_;
  }
  std::span<const std::size_t> section_edges() const { return section_edges_; }
  std::size_t active_section(std::size_t ch, std::size_t k) const { return active_sections_[ch][k]; }
  // The last index is a subband, 0 to 5, and not a bin; subband_of_bin_ holds the mapping. No
  // index is range-checked.
  float correction(std::size_t ch, std::size_t section, std::size_t subband) const {
    return correction_[ch][section][subband];
  }

 private:
  using Subbands = std::array<float, kSubbands>;
  std::size_t num_sections_;
  std::vector<std::size_t> section_edges_;
  std::vector<Spectrum65> erle_, erle_onset_;
  std::vector<std::vector<Spectrum65>> section_echo_power_;
  std::vector<std::vector<Subbands>> section_erle_;
  std::vector<Subbands> reference_erle_;
  std::vector<std::vector<Subbands>> correction_;
  std::vector<std::array<std::int32_t, kSubbands>> update_counts_;
  std::vector<std::array<std::size_t, SPECTRUM_BINS>> active_sections_;
  std::array<std::size_t, SPECTRUM_BINS> subband_of_bin_{};
  Subbands subband_max_erle_{};
  float min_erle_;
  bool onset_detection_;
};

class ErleEstimator {
 public:
  ErleEstimator(std::size_t startup_phase_length_blocks, const EchoCanceller3Config& config,
                std::size_t channels);
  // full: also restarts the start-up phase (echo path delay change).
  void reset(bool full);
  void update(const RenderBuffer& render, std::span<const std::vector<Spectrum65>> responses,
              const Spectrum65& x2, std::span<const Spectrum65> y2, std::span<const Spectrum65> e2,
              std::span<const std::uint8_t> converged);
  std::span<const Spectrum65> erle(bool onset_compensated) const {
    // Both estimators apply the same onset rule, so the flag means the same whichever one answers.
    return signal_dependent_ ? signal_dependent_->erle(onset_compensated)
                             : subband_.erle(onset_compensated);
  }
  std::span<const Spectrum65> erle_unbounded() const {
    // With the signal-dependent estimator present this gives its spectra without onset
    // compensation; the subband unbounded spectra are reached only when it is absent.
    return signal_dependent_ ? signal_dependent_->erle(false) : subband_.erle_unbounded();
  }
  float fullband_erle_log2() const { return fullband_.fullband_erle_log2(); }
  std::span<const std::optional<float>> inst_linear_quality_estimates() const {
    return fullband_.linear_quality();
  }
  // Present only when the configuration splits the filter into more than one section.
  const SignalDependentErleEstimator* signal_dependent() const {
    // The pointer leads into this object's own optional, so it is null without sections and does
    // not follow a copy or move of the ErleEstimator.
    return signal_dependent_ ? &*signal_dependent_ : nullptr;
  }

 private:
  std::optional<SignalDependentErleEstimator> signal_dependent_;
  FullbandErleEstimator fullband_;
  SubbandErleEstimator subband_;
  std::size_t startup_phase_length_blocks_;
  std::size_t blocks_since_reset_ = 0;
};

}  // namespace kalmet::aec3
