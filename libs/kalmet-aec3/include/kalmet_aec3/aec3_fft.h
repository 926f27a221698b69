// The echo canceller's spectrum record and its 128-point transform wrapper.
#pragma once

#include <array>
#include <span>

#include "kalmet_aec3/common.h"
#include "kalmet_simd/simd.h"

namespace kalmet::aec3 {

struct FftData {
  std::array<float, SPECTRUM_BINS> re{};
  std::array<float, SPECTRUM_BINS> im{};

  void clear() {
    re.fill(0.0f);
    im.fill(0.0f);
  }
  // re^2 + im^2 per bin.
  void spectrum(simd::SimdBackend backend, std::span<float, SPECTRUM_BINS> power) const;
  // Packed layout of the 128-point transform: a[0] = re[0], a[1] = re[64], a[2k] / a[2k+1] = re/im.
  void copy_to_packed(std::span<float, FFT_LENGTH> packed) const;
  void copy_from_packed(std::span<const float, FFT_LENGTH> packed);
};

enum class FftWindow { Rectangular = 0, Hanning = 1, SqrtHanning = 2 };

const std::array<float, BLOCK_SIZE>& hanning_window_64();
const std::array<float, FFT_LENGTH>& sqrt_hanning_window_128();

// Stateless; any number of users may share one.
class Aec3Fft {
 public:
  // Forward transform of the 128 samples (used as scratch).
  void fft(std::span<float, FFT_LENGTH> x, FftData& out) const;
  // 64 zeros followed by x (optionally Hanning windowed). SqrtHanning throws.
  void zero_padded_fft(std::span<const float, BLOCK_SIZE> x, FftWindow window, FftData& out) const;
  // x_old followed by x. Rectangular needs 64 + 64 samples; Hanning throws.
  void padded_fft(std::span<const float> x, std::span<const float> x_old, FftWindow window,
                  FftData& out) const;
  // Unscaled inverse: the time signal times 64.
  void ifft(const FftData& x, std::span<float, FFT_LENGTH> out) const;
};

}  // namespace kalmet::aec3
