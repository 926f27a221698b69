// Stationary noise suppression on the lowest band of the band-split capture (16 kHz, 160-sample
// frames): a 256-point real FFT with 96 samples of overlap, a quantile noise tracker blended with
// a parametric (white/pink) model at start-up, a decision-directed Wiener gain per bin, and one
// common gain for the upper bands, which the engine delays by the same 96 samples.
//
// Everything is allocated at construction; analyze() and process() allocate nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kalmet_fft/pow2_fft.h"
#include "kalmet_ns/speech_probability.h"

namespace kalmet::ns {

inline constexpr std::size_t kFftSize = 256;
inline constexpr std::size_t kFrameSize = 160;
inline constexpr std::size_t kOverlap = 96;
inline constexpr std::int32_t kShortStartup = 50;
inline constexpr std::int32_t kLongStartup = 200;

struct SuppressionParams {
  float over_subtraction_factor;
  float minimum_attenuating_gain;
  bool use_attenuation_adjustment;
};

// Rows 0..3 of the level table; throws std::out_of_range "noise suppression level must be 0..3,
// got {level}" for any other level.
const SuppressionParams& suppression_params(int level);

// The analysis and synthesis window (256 taps).
const std::array<float, kFftSize>& window();
// ln(k) for k = 5..128 as the noise model uses it (entries 0..4 are 0).
const std::array<float, kBins>& log_table();

class NoiseSuppressor {
 public:
  // num_bands: 1, 2 or 3 (the capture processing rate / 16000). Throws std::invalid_argument on
  // another band count or a minimum gain outside [0, 1].
  NoiseSuppressor(const SuppressionParams& params, std::size_t num_bands);

  // Band 0 of one frame, exactly 160 samples (std::invalid_argument otherwise): updates the noise
  // estimate and the speech probability; the samples are not changed.
  void analyze(std::span<const float> frame);
  // Band 0 of one frame, 160 samples, suppressed in place (96 samples late) and clamped to the
  // 16-bit range. With more than one band it also computes upper_band_gain().
  void process(std::span<float> frame);

  // The engine's step for band b >= 1 of this suppressor's channel: the band (160 samples) is
  // replaced by the 96 samples held from the previous frame and its own first 64, times gain.
  void delay_upper_band(std::size_t band, std::span<float> samples, float gain);

  float upper_band_gain() const { return upper_band_gain_; }
  std::size_t num_bands() const { return num_bands_; }
  std::int32_t num_analyzed_frames() const { return num_analyzed_frames_; }
  const SuppressionParams& params() const { return params_; }

  // State for tests and diagnostics.
  const Spectrum& noise_spectrum() const { return noise_spectrum_; }
  const Spectrum& prev_noise_spectrum() const { return prev_noise_spectrum_; }
  const Spectrum& filter() const { return filter_; }
  const SpeechProbabilityEstimator& speech_probability() const { return speech_; }
  const std::array<std::int32_t, 3>& quantile_counters() const { return counter_; }
  std::int32_t quantile_updates() const { return num_updates_; }

 private:
  void transform(std::span<const float> frame, std::array<float, kOverlap>& memory);
  void spectrum_of_extended_frame();
  const Spectrum& quantile_estimate(const Spectrum& s);
  void pre_update(std::int32_t n, const Spectrum& s, float spectral_sum);
  void post_update(const Spectrum& s);
  void wiener_update(std::int32_t n, const Spectrum& s);
  float compute_upper_band_gain(const Spectrum& s) const;

  const SuppressionParams& params_;
  std::size_t num_bands_;
  fft::Pow2Fft fft_;
  std::vector<std::array<float, kOverlap>> upper_band_delay_;

  // Wiener filter.
  Spectrum spectrum_prev_process_{};
  Spectrum initial_spectral_estimate_{};
  Spectrum filter_{};

  // Noise estimator.
  float white_noise_level_ = 0.0f;
  float pink_noise_numerator_ = 0.0f;
  float pink_noise_exp_ = 0.0f;
  Spectrum prev_noise_spectrum_{};
  Spectrum conservative_noise_spectrum_{};
  Spectrum parametric_noise_spectrum_{};
  Spectrum noise_spectrum_{};

  // Quantile noise estimator: three staggered estimates.
  std::array<Spectrum, 3> density_{};
  std::array<Spectrum, 3> log_quantile_{};
  Spectrum quantile_{};
  std::array<std::int32_t, 3> counter_{};
  std::int32_t num_updates_ = 1;

  std::array<float, kOverlap> analysis_memory_{};
  std::array<float, kOverlap> process_memory_{};
  std::array<float, kOverlap> overlap_memory_{};
  SpeechProbabilityEstimator speech_;
  Spectrum prev_analysis_signal_spectrum_{};
  std::int32_t num_analyzed_frames_ = -1;
  float upper_band_gain_ = 1.0f;

  // Per-frame scratch.
  std::array<float, kFftSize> extended_frame_{};
  Spectrum real_{}, imag_{}, signal_spectrum_{};
  Spectrum post_snr_{}, prior_snr_{};
};

}  // namespace kalmet::ns
