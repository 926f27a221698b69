/*
 * Turns 10 ms frames of 24 kHz audio into a feature vector for voice activity detection. extract()
 * slides each frame into a longer buffer, removes the short-term spectral shape by linear
 * prediction, estimates the pitch on the residual, and then compares the newest 20 ms with the 20
 * ms one pitch period earlier. The spectral part reduces both to band energies, cepstral
 * coefficients and their changes over time. Pitch buffer, pitch estimator and cepstral history
 * persist, so frames must be passed in order. The returned flag is true when the signal is too
 * quiet for spectral features.
 */
#include "kalmet_agc2/rnn_vad/features.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

namespace kalmet::agc2::rnn_vad {

namespace {

// The widths add up to 240, the number of complex bins in a 480-point real spectrum. Nineteen
// widths serve twenty bands, because each bin is shared by two neighbours.
constexpr std::array<std::size_t, 19> kBandWidths = {4, 4, 4, 4, 4, 4, 4, 4, 8, 8, 8, 8, 16, 16, 16, 24, 24, 32, 48};
constexpr float kSqrt2By22 = 0.30151135f;

std::array<std::size_t, 19> band_starts() {
  std::array<std::size_t, 19> s{};
  std::size_t at = 0;
  for (std::size_t b = 0; b < 19; ++b) {
    s[b] = at;
    at += kBandWidths[b];
  }
  return s;
}

}  // namespace

std::array<float, 5> lpc_coefficients(std::span<const float> x) {
  std::array<float, 5> ac{};
  for (std::size_t k = 0; k < 5; ++k) {
    float s = -0.0f;
    for (std::size_t i = 0; i + k < x.size(); ++i) s += x[i] * x[i + k];
    ac[k] = s;
  }
  // A silent signal has nothing to predict; zero coefficients make lp_residual_filter() copy its
  // input.
  if (ac[0] == 0.0f) return {};
  // Raising the zero lag slightly and shrinking the others a little, more so at higher lags, keeps
  // the recursion below well conditioned.
  ac[0] = ac[0] * 1.000100017f;
  constexpr std::array<float, 5> lag_window = {0.0f, -0.000064f, -0.000256f, -0.000576f, -0.001024f};
  for (std::size_t k = 1; k < 5; ++k) ac[k] = ac[k] * lag_window[k] + ac[k];

  std::array<float, 4> a{};
  float error = ac[0];
  const float threshold = 0.001f * ac[0];
  for (std::size_t i = 0; i < 4; ++i) {
    // Keeps the division for k finite when almost nothing is left to predict, without changing the
    // sign of the error.
    if (std::fabs(error) < 1e-6f) error = std::copysign(1e-6f, error);
    float r = 0.0f;
    for (std::size_t j = 0; j < i; ++j) r += a[j] * ac[i - j];
    r += ac[i + 1];
    const float k = r / -error;
    // The update reads coefficients mirrored around the middle, so it needs the values from before
    // this round.
    const std::array<float, 4> old = a;
    for (std::size_t j = 0; j < i; ++j) a[j] = old[j] + k * old[i - 1 - j];
    a[i] = k;
    error = error - k * k * error;
    // Stops once less than 0.1 % of the energy is unexplained; the coefficients not reached stay
    // zero.
    if (i < 3 && error < threshold) break;
  }
  constexpr std::array<float, 4> g = {0.9f, 0.80999994f, 0.7289999f, 0.6560999f};
  std::array<float, 4> e{};
  for (std::size_t j = 0; j < 4; ++j) e[j] = a[j] * g[j];
  // Multiplies the predictor, damped by powers of 0.9, with the first-order filter 1 + 0.8 z^-1.
  // That is why four coefficients become five.
  return {0.8f + e[0], e[1] + 0.8f * e[0], e[2] + 0.8f * e[1], e[3] + 0.8f * e[2], 0.8f * e[3]};
}

void lp_residual_filter(const std::array<float, 5>& l, std::span<const float> x, std::span<float> y) {
  for (std::size_t n = 0; n < x.size(); ++n) {
    float v = x[n];
    // Samples before the start count as zero. The output must not overlap the input, because later
    // outputs still read earlier input samples.
    for (std::size_t t = 1; t <= 5 && t <= n; ++t) v = v + x[n - t] * l[t - 1];
    y[n] = v;
  }
}

SpectralFeaturesExtractor::SpectralFeaturesExtractor()
    : fft_(480, fft::TransformKind::Real), fft_input_(480), reference_spectrum_(480), lagged_spectrum_(480) {
  for (std::size_t i = 0; i < 240; ++i) {
    // Rising half of a sine-of-squared-sine window; windowed_fft() mirrors it for the second half.
    // The factor is 1/480 and scales for the transform length.
    const float s = std::sin(((static_cast<float>(i) + 0.5f) * 1.5707964f) / 240.0f);
    half_window_[i] = std::sin((s * 1.5707964f) * s) * 0.0020833334f;
  }
  const auto starts = band_starts();
  for (std::size_t b = 0; b < 19; ++b) {
    for (std::size_t j = 0; j < kBandWidths[b]; ++j) {
      band_weights_[starts[b] + j] = static_cast<float>(j) / static_cast<float>(kBandWidths[b]);
    }
  }
  for (std::size_t i = 0; i < kCepstralCoeffs; ++i) {
    for (std::size_t k = 0; k < kCepstralCoeffs; ++k) {
      dct_table_[i * kCepstralCoeffs + k] =
          k == 0 ? 0.70710677f
                 : static_cast<float>(std::cos(std::numbers::pi * (static_cast<double>(i) + 0.5) * double(k) / 22.0));
    }
  }
}

void SpectralFeaturesExtractor::windowed_fft(std::span<const float> frame, std::vector<float>& spectrum) {
  for (std::size_t i = 0; i < 480; ++i) fft_input_[i] = frame[i] * (i < 240 ? half_window_[i] : half_window_[479 - i]);
  fft_.transform(fft_input_, spectrum, fft::Direction::Forward, true);
  // Slot 1 is read later as the imaginary part of bin 0, which is zero for real input, so whatever
  // the transform stores there must not leak into the first band.
  spectrum[1] = 0.0f;
}

void SpectralFeaturesExtractor::band_cross_correlation(std::span<const float> a, std::span<const float> b,
                                                       std::span<float, kNumBands> out) const {
  const auto starts = band_starts();
  out[0] = 0.0f;
  for (std::size_t band = 0; band < 19; ++band) {
    out[band + 1] = 0.0f;
    float f_acc = 0.0f;
    for (std::size_t j = 0; j < kBandWidths[band]; ++j) {
      const std::size_t n = starts[band] + j;
      const float p = a[2 * n + 1] * b[2 * n + 1] + a[2 * n] * b[2 * n];
      const float f = band_weights_[n] * p;
      // Splits each bin between this band and the next by its weight: in a band 4 wide, bin 1
      // leaves 0.75 of its power here and passes 0.25 on. The share carried over from the previous
      // band is already in out[band].
      out[band] = (p - f) + out[band];
      f_acc = f_acc + f;
      out[band + 1] = f_acc;
    }
  }
  // The first band has only the falling half of its triangle, so its sum is doubled.
  out[0] = 2.0f * out[0];
}

bool SpectralFeaturesExtractor::compute(std::span<const float> reference, std::span<const float> lagged,
                                        std::span<float, kFeatures> features) {
  windowed_fft(reference, reference_spectrum_);
  band_cross_correlation(reference_spectrum_, reference_spectrum_, reference_band_energy_);
  float total = 0.0f;
  for (float e : reference_band_energy_) total += e;
  // Returning here leaves the given features and the cepstral history as they were, so quiet
  // frames do not enter the variability measure.
  if (total < 0.039999999f) return true;

  windowed_fft(lagged, lagged_spectrum_);
  band_cross_correlation(lagged_spectrum_, lagged_spectrum_, lagged_band_energy_);

  // Smoothed log spectrum: no band more than 1.5 below the running maximum.
  std::array<float, kCepstralCoeffs> y{};
  float m = -2.0f;
  for (std::size_t i = 0; i < kCepstralCoeffs; ++i) {
    // Entries past the last band get log10(0.01) = -2, the same value as a band without energy.
    const float x = i < kNumBands ? std::log10(reference_band_energy_[i] + 0.01f) : -2.0f;
    y[i] = std::max(x, m - 1.5f);
    m = std::max(m, y[i]);
  }
  std::array<float, kCepstralCoeffs> c{};
  for (std::size_t k = 0; k < kCepstralCoeffs; ++k) {
    float s = 0.0f;
    for (std::size_t i = 0; i < kCepstralCoeffs; ++i) s += y[i] * dct(i, k);
    c[k] = kSqrt2By22 * s;
  }
  // The offsets go in before the cepstrum is stored. They cancel in the distances and differences
  // between stored cepstra but remain in the sum of three.
  c[0] -= 12.0f;
  c[1] -= 4.0f;

  cepstra_[cepstra_index_] = c;
  cepstra_index_ = (cepstra_index_ + 1) % kCepstralHistory;
  const auto row = [&](std::size_t delay) -> const std::array<float, kCepstralCoeffs>& {
    return cepstra_[(cepstra_index_ + kCepstralHistory - 1 - delay) % kCepstralHistory];
  };
  // One frame later every pair of cepstra is one step older on both sides, which moves its
  // distance down by 8 places: the pair (0, 1) at index 48 becomes (1, 2) at index 40. Just the
  // distances to the newest cepstrum then have to be computed.
  for (std::size_t m8 = 0; m8 + 8 < cepstral_distances_.size(); ++m8) cepstral_distances_[m8] = cepstral_distances_[m8 + 8];
  for (std::size_t d = 1; d < kCepstralHistory; ++d) {
    float dist = 0.0f;
    for (std::size_t k = 0; k < kCepstralCoeffs; ++k) {
      const float diff = c[k] - row(d)[k];
      dist += diff * diff;
    }
    cepstral_distances_[48 - 7 * (d - 1)] = dist;
  }
  // Variability: the mean distance of each of the last 8 cepstra to its nearest neighbour.
  const auto distance = [&](std::size_t a, std::size_t b) {
    if (a > b) std::swap(a, b);
    return cepstral_distances_[(7 - b) * 7 + (6 - a)];
  };
  float variability = 0.0f;
  for (std::size_t a = 0; a < kCepstralHistory; ++a) {
    float nearest = std::numeric_limits<float>::max();
    for (std::size_t b = 0; b < kCepstralHistory; ++b) {
      if (b != a) nearest = std::min(nearest, distance(a, b));
    }
    variability = variability + nearest;
  }

  band_cross_correlation(reference_spectrum_, lagged_spectrum_, band_cross_corr_);
  for (std::size_t i = 0; i < kNumBands; ++i) {
    // Normalised by both energies, so a band that repeats after one pitch period comes out near 1.
    // The small constant prevents division by zero in empty bands.
    band_cross_corr_[i] = band_cross_corr_[i] / std::sqrt(reference_band_energy_[i] * lagged_band_energy_[i] + 0.001f);
  }
  for (std::size_t k = 0; k < kNumLowerBands; ++k) {
    float s = 0.0f;
    for (std::size_t i = 0; i < kNumBands; ++i) s += band_cross_corr_[i] * dct(i, k);
    features[34 + k] = kSqrt2By22 * s;
  }
  features[34] -= 1.3f;
  features[35] -= 0.9f;

  const auto& c0 = row(0);
  const auto& c1 = row(1);
  const auto& c2 = row(2);
  for (std::size_t k = 0; k < kNumLowerBands; ++k) {
    // Over the three newest cepstra, the low coefficients are stored as a sum, a first difference
    // and a second difference; the higher ones are taken from the newest alone.
    features[k] = (c0[k] + c1[k]) + c2[k];
    features[22 + k] = c0[k] - c2[k];
    features[28 + k] = (c0[k] - 2.0f * c1[k]) + c2[k];
  }
  for (std::size_t k = kNumLowerBands; k < kCepstralCoeffs; ++k) features[k] = c0[k];
  features[41] = variability * 0.125f - 2.1f;
  return false;
}

FeaturesExtractor::FeaturesExtractor(simd::SimdBackend backend) : pitch_estimator_(backend) {}

bool FeaturesExtractor::extract(std::span<const float> frame, std::span<float, kFeatures> features) {
  if (frame.size() != kFrameSize10ms24k) {
    throw std::invalid_argument("voice activity frames hold 240 samples, got " + std::to_string(frame.size()));
  }
  // Drops the oldest 10 ms. The ranges overlap, which std::copy permits because the destination
  // starts before the source.
  std::copy(pitch_buffer_.begin() + kFrameSize10ms24k, pitch_buffer_.end(), pitch_buffer_.begin());
  std::copy(frame.begin(), frame.end(), pitch_buffer_.end() - kFrameSize10ms24k);
  lp_residual_filter(lpc_coefficients(pitch_buffer_), pitch_buffer_, lp_residual_buffer_);
  pitch_period_48khz_ = pitch_estimator_.estimate(lp_residual_buffer_).period_48khz;
  // Written before the silence test, so it is set even when the call returns true. A period of 400
  // gives 1.0.
  features[40] = static_cast<float>(pitch_period_48khz_ - 300) * 0.01f;
  // The period is in 48 kHz samples while the buffer runs at 24 kHz, hence the halving.
  const std::size_t lag = static_cast<std::size_t>(pitch_period_48khz_ / 2);
  const std::span<const float> buffer(pitch_buffer_);
  return spectral_.compute(buffer.subspan(kMaxPitch24k, kFrameSize20ms24k),
                           buffer.subspan(kMaxPitch24k - lag, kFrameSize20ms24k), features);
}

}  // namespace kalmet::agc2::rnn_vad
