/*
 * Turns 128 real samples into a 65-bin spectrum with separate real and imaginary arrays, and back.
 * The padded variants assemble and window the 128 samples in a local array and pass it to fft(),
 * which transforms in place and unpacks the result. The inverse packs the spectrum into the output
 * and transforms it there, without scaling.
 */
#include "kalmet_aec3/aec3_fft.h"

#include <cmath>
#include <numbers>

#include "kalmet_common_audio/checks.h"
#include "kalmet_fft/fft128.h"

namespace kalmet::aec3 {

void FftData::spectrum(simd::SimdBackend backend, std::span<float, SPECTRUM_BINS> power) const {
  simd::power_spectrum(backend, re, im, power);
}

// Bins 0 and 64 of a real signal have no imaginary part, so the real part of bin 64 takes the slot
// where that of bin 0 would go. Their im values are dropped.
void FftData::copy_to_packed(std::span<float, FFT_LENGTH> a) const {
  a[0] = re[0];
  a[1] = re[64];
  for (std::size_t k = 1; k < 64; ++k) {
    a[2 * k] = re[k];
    a[2 * k + 1] = im[k];
  }
}

void FftData::copy_from_packed(std::span<const float, FFT_LENGTH> a) {
  re[0] = a[0];
  re[64] = a[1];
  im[0] = 0.0f;
  im[64] = 0.0f;
  for (std::size_t k = 1; k < 64; ++k) {
    re[k] = a[2 * k];
    im[k] = a[2 * k + 1];
  }
}

const std::array<float, BLOCK_SIZE>& hanning_window_64() {
  static const std::array<float, BLOCK_SIZE> table = [] {
    std::array<float, BLOCK_SIZE> t{};
    for (std::size_t n = 0; n < BLOCK_SIZE; ++n) {
      // Evaluated in double and stored as f32: within 1e-8 of the 8-digit table values.
      t[n] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * n / 63.0)));
    }
    // Pins both ends to exactly zero, whatever rounding the cosine leaves.
    t[0] = 0.0f;
    t[63] = 0.0f;
    return t;
  }();
  return table;
}

const std::array<float, FFT_LENGTH>& sqrt_hanning_window_128() {
  static const std::array<float, FFT_LENGTH> table = [] {
    std::array<float, FFT_LENGTH> t{};
    for (std::size_t n = 0; n < FFT_LENGTH; ++n) {
      // The squares of points 64 apart add up to one, so windowing before and after processing
      // with half overlap restores the signal: points 32 and 96 are both 0.7071, and 0.5 + 0.5 =
      // 1.
      t[n] = static_cast<float>(std::sin(std::numbers::pi * n / 128.0));
    }
    t[0] = 0.0f;
    t[64] = 1.0f;
    return t;
  }();
  return table;
}

// The transform overwrites x, so callers pass a scratch copy.
void Aec3Fft::fft(std::span<float, FFT_LENGTH> x, FftData& out) const {
  fft::fft128::forward(x);
  out.copy_from_packed(x);
}

// The samples go in the upper half and the lower half stays zero.
void Aec3Fft::zero_padded_fft(std::span<const float, BLOCK_SIZE> x, FftWindow window,
                              FftData& out) const {
  std::array<float, FFT_LENGTH> a{};
  if (window == FftWindow::Rectangular) {
    for (std::size_t n = 0; n < BLOCK_SIZE; ++n) a[BLOCK_SIZE + n] = x[n];
  } else if (window == FftWindow::Hanning) {
    const auto& h = hanning_window_64();
    for (std::size_t n = 0; n < BLOCK_SIZE; ++n) a[BLOCK_SIZE + n] = x[n] * h[n];
  } else {
    common_audio::fail("internal error: entered unreachable code: SqrtHanning not supported for ZeroPaddedFft");
  }
  fft(a, out);
}

void Aec3Fft::padded_fft(std::span<const float> x, std::span<const float> x_old, FftWindow window,
                         FftData& out) const {
  std::array<float, FFT_LENGTH> a{};
  switch (window) {
    // Needs exactly 64 samples in both spans, while the SqrtHanning case treats missing samples as
    // zeros and ignores extra ones.
    case FftWindow::Rectangular:
      if (x_old.size() != BLOCK_SIZE) common_audio::fail_equal(x_old.size(), BLOCK_SIZE);
      if (x.size() != BLOCK_SIZE) common_audio::fail_equal(x.size(), BLOCK_SIZE);
      for (std::size_t i = 0; i < BLOCK_SIZE; ++i) {
        a[i] = x_old[i];
        a[BLOCK_SIZE + i] = x[i];
      }
      break;
    case FftWindow::SqrtHanning: {
      const auto& s = sqrt_hanning_window_128();
      for (std::size_t i = 0; i < std::min<std::size_t>(x_old.size(), BLOCK_SIZE); ++i) {
        a[i] = x_old[i] * s[i];
      }
      for (std::size_t i = 0; i < std::min<std::size_t>(x.size(), BLOCK_SIZE); ++i) {
        a[BLOCK_SIZE + i] = x[i] * s[BLOCK_SIZE + i];
      }
      break;
    }
    case FftWindow::Hanning:
      common_audio::fail("internal error: entered unreachable code: Hanning not supported for PaddedFft");
  }
  fft(a, out);
}

void Aec3Fft::ifft(const FftData& x, std::span<float, FFT_LENGTH> out) const {
  x.copy_to_packed(out);
  fft::fft128::inverse(out);
}

}  // namespace kalmet::aec3
