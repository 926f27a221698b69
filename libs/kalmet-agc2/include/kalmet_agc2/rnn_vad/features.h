// The voice activity detector's 42 features of a 10 ms frame at 24 kHz (240 samples): cepstrum of
// the newest 20 ms on a non-uniform band scale with its history and variability, band-wise
// correlation with the frame one pitch period earlier, and the pitch period itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kalmet_agc2/rnn_vad/pitch_search.h"
#include "kalmet_fft/mixed_fft.h"
#include "kalmet_simd/simd.h"

namespace kalmet::agc2::rnn_vad {

inline constexpr std::size_t kFrameSize10ms24k = 240;
inline constexpr std::size_t kNumBands = 20;
inline constexpr std::size_t kNumLowerBands = 6;
inline constexpr std::size_t kCepstralCoeffs = 22;
inline constexpr std::size_t kCepstralHistory = 8;
inline constexpr std::size_t kFeatures = 42;

// Five coefficients of the whitening filter (order-4 prediction, bandwidth expanded, with a
// 0.8 pre-emphasis folded in) for the samples x.
std::array<float, 5> lpc_coefficients(std::span<const float> x);
void lp_residual_filter(const std::array<float, 5>& l, std::span<const float> x, std::span<float> y);

class SpectralFeaturesExtractor {
 public:
  SpectralFeaturesExtractor();
  // Writes the features of a non-silent frame (34 cepstral values, 6 correlation values and the
  // variability); returns true, touching nothing, when the reference frame is silent.
  bool compute(std::span<const float> reference, std::span<const float> lagged, std::span<float, kFeatures> features);

  // For tests: band sums of the bin products of two canonical spectra.
  void band_cross_correlation(std::span<const float> a, std::span<const float> b, std::span<float, kNumBands> out) const;
  float dct(std::size_t band, std::size_t k) const { return dct_table_[band * kCepstralCoeffs + k]; }
  float half_window(std::size_t i) const { return half_window_[i]; }

 private:
  void windowed_fft(std::span<const float> frame, std::vector<float>& spectrum);

  std::array<float, 240> half_window_{};
  fft::MixedFft fft_;
  std::vector<float> fft_input_, reference_spectrum_, lagged_spectrum_;
  std::array<float, 240> band_weights_{};
  std::array<std::array<float, kCepstralCoeffs>, kCepstralHistory> cepstra_{};
  std::size_t cepstra_index_ = 0;
  std::array<float, 49> cepstral_distances_{};
  std::array<float, kNumBands> reference_band_energy_{}, lagged_band_energy_{}, band_cross_corr_{};
  std::array<float, kCepstralCoeffs * kCepstralCoeffs> dct_table_{};
};

class FeaturesExtractor {
 public:
  explicit FeaturesExtractor(simd::SimdBackend backend);
  // frame: exactly 240 samples (std::invalid_argument otherwise, nothing changed). Returns the
  // silence flag; on silence only feature 40 is rewritten.
  bool extract(std::span<const float> frame, std::span<float, kFeatures> features);
  std::int32_t pitch_period_48khz() const { return pitch_period_48khz_; }

 private:
  std::array<float, kBufSize24k> pitch_buffer_{};
  std::array<float, kBufSize24k> lp_residual_buffer_{};
  PitchEstimator pitch_estimator_;
  SpectralFeaturesExtractor spectral_;
  std::int32_t pitch_period_48khz_ = 0;
};

}  // namespace kalmet::agc2::rnn_vad
