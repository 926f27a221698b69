// Pitch period of the voice activity detector's LP residual, coarse to fine: candidates from an
// FFT auto-correlation at 12 kHz, refinement at 24 kHz around the two best, then a search of
// sub-multiples at 48 kHz resolution that favours continuity with the previous frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kalmet_fft/mixed_fft.h"
#include "kalmet_simd/simd.h"

namespace kalmet::agc2::rnn_vad {

inline constexpr std::size_t kBufSize24k = 864;
inline constexpr std::size_t kBufSize12k = 432;
inline constexpr std::size_t kFrameSize20ms24k = 480;
inline constexpr std::size_t kMaxPitch24k = 384;
inline constexpr std::size_t kNumLags12k = 147;
inline constexpr std::size_t kNumLags24k = 294;
inline constexpr std::int32_t kMinPitch48k = 60;

struct PitchResult {
  std::int32_t period_48khz = 0;
  float gain = 0.0f;
};

class AutoCorrelationCalculator {
 public:
  AutoCorrelationCalculator();
  // x12: 432 samples; out: 147 correlations of the newest 240 samples with each lag.
  void compute(std::span<const float> x12, std::span<float, kNumLags12k> out);

 private:
  fft::MixedFft fft_;
  std::vector<float> scratch_, output_, x_spectrum_, h_spectrum_;
};

// The two best 12 kHz inverted lags (best first).
std::array<std::size_t, 2> pitch_candidates_12khz(std::span<const float> x12, std::span<const float> auto_corr,
                                                  simd::SimdBackend backend);
// 48 kHz inverted lag; records how many correlations it computed.
std::int32_t refine_pitch_24khz(std::span<const float> x, std::span<const float> y_energy, std::size_t c1,
                                std::size_t c2, simd::SimdBackend backend, std::size_t* computed = nullptr);
PitchResult extended_pitch_48khz(std::span<const float> x, std::span<const float> y_energy, std::int32_t initial_period,
                                 std::int32_t last_period, float last_gain, simd::SimdBackend backend);

class PitchEstimator {
 public:
  explicit PitchEstimator(simd::SimdBackend backend);
  // x: the 864-sample residual at 24 kHz.
  PitchResult estimate(std::span<const float> x);
  std::int32_t last_pitch_period_48khz() const { return last_period_; }
  float last_pitch_gain() const { return last_gain_; }

 private:
  AutoCorrelationCalculator auto_correlation_;
  std::array<float, kMaxPitch24k + 1> y_energy_{};
  std::array<float, kBufSize12k> pitch_buffer_12khz_{};
  std::array<float, kNumLags12k> auto_corr_12khz_{};
  std::int32_t last_period_ = 0;
  float last_gain_ = 0.0f;
  simd::SimdBackend backend_;
};

}  // namespace kalmet::agc2::rnn_vad
