/*
 * Finds the pitch period of a 24 kHz buffer and how strongly the signal repeats, in three stages
 * of rising resolution. The buffer is first decimated to 12 kHz, where an FFT-based correlation
 * gives two candidates; these are refined at 24 kHz, and the result is checked against its
 * fractions to avoid reporting a multiple of the true period. The first two stages index segments
 * by start position, so a larger index means a shorter lag; the last stage works with real lags.
 * The previous period and gain bias the next call, so calls must follow the order of the signal.
 */
#include "kalmet_agc2/rnn_vad/pitch_search.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kalmet::agc2::rnn_vad {

namespace {

constexpr std::array<std::int32_t, 14> kSubMultipleFactors = {3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};
// Entry k - 2 is 5 * k * k for the divisor k, so 20 for 2 and 45 for 3.
constexpr std::array<std::int32_t, 14> kFiveKSquared = {20, 45, 80, 125, 180, 245, 320, 405, 500, 605, 720, 845, 980, 1125};

// Correlation of the newest 480 samples with the segment t samples (24 kHz) earlier.
float lagged_dot(std::span<const float> x, std::int32_t t, simd::SimdBackend backend) {
  const auto lag = static_cast<std::size_t>(t);
  return simd::dot_product(backend, x.subspan(kMaxPitch24k, kFrameSize20ms24k),
                           x.subspan(kMaxPitch24k - lag, kFrameSize20ms24k));
}

}  // namespace

AutoCorrelationCalculator::AutoCorrelationCalculator()
    : fft_(512, fft::TransformKind::Real), scratch_(512), output_(512), x_spectrum_(512), h_spectrum_(512) {}

void AutoCorrelationCalculator::compute(std::span<const float> x12, std::span<float, kNumLags12k> out) {
  if (x12.size() < kBufSize12k) throw std::out_of_range("auto-correlation needs 432 samples");
  std::fill(scratch_.begin(), scratch_.end(), 0.0f);
  // Reversing the newest 240 samples turns the convolution computed by the FFT into a correlation.
  for (std::size_t j = 0; j < 240; ++j) scratch_[j] = x12[431 - j];
  fft_.transform(scratch_, h_spectrum_, fft::Direction::Forward, false);
  std::fill(scratch_.begin(), scratch_.end(), 0.0f);
  std::copy_n(x12.begin(), 387, scratch_.begin());
  fft_.transform(scratch_, x_spectrum_, fft::Direction::Forward, false);
  std::fill(scratch_.begin(), scratch_.end(), 0.0f);
  // The product is added to scratch_, which is why it is cleared first. The factor 1/512 undoes
  // the gain of a forward and a backward transform.
  fft_.convolve_accumulate(x_spectrum_, h_spectrum_, scratch_, 0.001953125f);
  fft_.transform(scratch_, output_, fft::Direction::Backward, false);
  // Output 239 + k is the correlation with the segment starting at k. The full convolution has 626
  // values and wraps at 512, but the wrapped ones end at index 113, well before the part copied.
  std::copy_n(output_.begin() + 239, kNumLags12k, out.begin());
}

std::array<std::size_t, 2> pitch_candidates_12khz(std::span<const float> x12, std::span<const float> auto_corr,
                                                  simd::SimdBackend backend) {
  struct Candidate {
    std::size_t index;
    float num, den;
  };
  float den = simd::dot_product(backend, x12.first(241), x12.first(241)) + 1.0f;
  Candidate best{0, -1.0f, 0.0f}, second{1, -1.0f, 0.0f};
  for (std::size_t k = 0; k < kNumLags12k; ++k) {
    const float c = auto_corr[k];
    // Squaring below would lose the sign, so negative correlations are excluded here. If none is
    // positive, the initial indices 0 and 1 are returned.
    if (c > 0.0f) {
      const float num = c * c;
      // Compares num / den by cross-multiplication. The starting entries with numerator -1 and
      // denominator 0 lose to any candidate of positive energy.
      if (num * second.den > den * second.num) {
        if (num * best.den > den * best.num) {
          second = best;
          best = {k, num, den};
        } else {
          second = {k, num, den};
        }
      }
    }
    const float d = x12[k + 240] * x12[k + 240] + (den - x12[k] * x12[k]);
    // The energy is updated step by step instead of summed anew, and rounding could otherwise push
    // it below zero.
    den = d > 0.0f ? d : 0.0f;
  }
  return {best.index, second.index};
}

std::int32_t refine_pitch_24khz(std::span<const float> x, std::span<const float> y_energy, std::size_t c1,
                                std::size_t c2, simd::SimdBackend backend, std::size_t* computed_count) {
  std::array<float, kNumLags24k> corr{};
  std::array<std::size_t, 10> computed{};
  std::size_t num_computed = 0;
  const std::size_t last = kNumLags24k - 1;
  const auto correlate = [&](std::size_t s, std::size_t e) {
    if (s > 0) corr[s - 1] = 0.0f;
    if (e < last) corr[e + 1] = 0.0f;
    for (std::size_t k = s; k <= e; ++k) {
      corr[k] = simd::dot_product(backend, x.subspan(kMaxPitch24k, kFrameSize20ms24k), x.subspan(k, kFrameSize20ms24k));
      computed.at(num_computed++) = k;
    }
  };
  const std::size_t lo = std::min(c1, c2), hi = std::max(c1, c2);
  const std::size_t s1 = lo >= 2 ? lo - 2 : 0, e1 = std::min(lo + 2, last);
  const std::size_t s2 = hi >= 2 ? hi - 2 : 0, e2 = std::min(hi + 2, last);
  // Overlapping or touching neighbourhoods are merged so that no position is computed twice: 20
  // and 23 give the single range 18..25. Two separate ranges have at most 5 positions each, which
  // fills computed exactly.
  if (e1 + 1 < s2) {
    correlate(s1, e1);
    correlate(s2, e2);
  } else {
    correlate(s1, e2);
  }
  if (computed_count) *computed_count = num_computed;
  std::size_t best_k = 0;
  float best_num = -1.0f, best_den = 0.0f;
  for (std::size_t i = 0; i < num_computed; ++i) {
    const std::size_t k = computed[i];
    const float c = corr[k];
    if (c > 0.0f) {
      const float num = c * c, den = y_energy[k];
      if (num * best_den > den * best_num) {
        best_k = k;
        best_num = num;
        best_den = den;
      }
    }
  }
  // At either end one neighbour is absent, so no half-step correction is tried. The result is a
  // start position in 48 kHz steps, not a lag; estimate() converts it.
  if (best_k == 0 || best_k >= last) return static_cast<std::int32_t>(2 * best_k);
  const float prev = corr[best_k - 1], cur = corr[best_k], next = corr[best_k + 1];
  std::int32_t offset = 0;
  if (prev - next > 0.7f * (cur - next)) {
    offset = 1;
  } else if (next - prev > 0.7f * (cur - prev)) {
    offset = -1;
  }
  return static_cast<std::int32_t>(2 * best_k) + offset;
}

PitchResult extended_pitch_48khz(std::span<const float> x, std::span<const float> y_energy, std::int32_t a,
                                 std::int32_t last_period, float last_gain, simd::SimdBackend backend) {
  const std::int32_t t0 = std::min(a / 2, static_cast<std::int32_t>(kMaxPitch24k) - 1);
  const float xx = y_energy[kMaxPitch24k];
  struct Best {
    std::int32_t period;
    float xy, yy, gain;
  };
  const float xy0 = lagged_dot(x, t0, backend);
  // y_energy is indexed by start position, so lag t is found at kMaxPitch24k - t, and the newest
  // segment itself at kMaxPitch24k.
  const float yy0 = y_energy[kMaxPitch24k - static_cast<std::size_t>(t0)];
  const float g0 = xy0 / std::sqrt(xx * yy0 + 1.0f);
  Best best{t0, xy0, yy0, g0};
  if (a > 117) {
    const std::int32_t max_k = std::max(2, (2 * t0) / 59);
    for (std::int32_t k = 2; k <= max_k; ++k) {
      // Rounded t0 / k; tk2 is another multiple of that fraction. For t0 = 100 and k = 3 they are
      // 33 and 67. A true shorter period correlates at both, so the two are averaged.
      const std::int32_t tk = (2 * t0 + k) / (2 * k);
      std::int32_t tk2 = (kSubMultipleFactors[k - 2] * 2 * t0 + k) / (2 * k);
      // From 514 on, one and a half times t0 would reach 386 and leave the 384 samples of history,
      // so t0 itself is used.
      if (k == 2 && a >= 514) tk2 = t0;
      const float xy = (lagged_dot(x, tk, backend) + lagged_dot(x, tk2, backend)) * 0.5f;
      const float yy = (y_energy[kMaxPitch24k - static_cast<std::size_t>(tk)] +
                        y_energy[kMaxPitch24k - static_cast<std::size_t>(tk2)]) * 0.5f;
      const float g = xy / std::sqrt(xx * yy + 1.0f);
      const std::int32_t d = std::abs(tk - last_period / 2);
      float bonus = 0.0f;
      // A fraction close to the previous period gets a lower threshold in proportion to the
      // previous gain, which keeps the pitch steady across frames.
      if (d <= 1) {
        bonus = last_gain;
      } else if (d == 2 && t0 > kFiveKSquared[k - 2]) {
        bonus = 0.5f * last_gain;
      }
      // Lags under 90 must meet a stricter test. With g0 = 0.8 and no bonus, 60 needs more than
      // 0.68 and 120 more than 0.56. Each fraction is measured against g0 rather than the best so
      // far, so the last one to pass wins.
      const float threshold =
          tk < 90 ? std::max(0.4f, 0.85f * g0 - bonus) : std::max(0.3f, 0.7f * g0 - bonus);
      if (g > threshold) best = {tk, xy, yy, g};
    }
  }
  std::int32_t offset = 0;
  // Keeps both neighbouring lags inside the buffer.
  if (best.period >= 1 && best.period <= static_cast<std::int32_t>(kMaxPitch24k) - 1) {
    const float p = lagged_dot(x, best.period - 1, backend), c = lagged_dot(x, best.period, backend),
                n = lagged_dot(x, best.period + 1, backend);
    // Moves half a 24 kHz sample towards a neighbour nearly as strong as the centre: 0.2, 1.0 and
    // 0.9 give 0.7 > 0.56 and an offset of +1.
    if (n - p > 0.7f * (c - p)) {
      offset = 1;
    } else if (p - n > 0.7f * (c - n)) {
      offset = -1;
    }
  }
  const float xy_pos = best.xy > 0.0f ? best.xy : 0.0f;
  // Caps the gain at 1 even when the correlation exceeds the energy of the lagged segment.
  const float h = xy_pos >= best.yy ? 1.0f : xy_pos / (best.yy + 1.0f);
  const float gain = std::fmin(best.gain, h);
  std::int32_t period = 2 * best.period + offset;
  if (period <= kMinPitch48k) period = kMinPitch48k;
  return {period, gain};
}

PitchEstimator::PitchEstimator(simd::SimdBackend backend) : backend_(backend) {}

PitchResult PitchEstimator::estimate(std::span<const float> x) {
  if (x.size() < kBufSize24k) throw std::out_of_range("pitch search needs 864 samples");
  for (std::size_t i = 0; i < kBufSize12k; ++i) pitch_buffer_12khz_[i] = x[2 * i];
  auto_correlation_.compute(pitch_buffer_12khz_, auto_corr_12khz_);
  const auto candidates = pitch_candidates_12khz(pitch_buffer_12khz_, auto_corr_12khz_, backend_);

  float e = simd::dot_product(backend_, x.first(480), x.first(480));
  y_energy_[0] = e;
  for (std::size_t k = 1; k <= kMaxPitch24k; ++k) {
    const float v = x[479 + k] * x[479 + k] + (e - x[k - 1] * x[k - 1]);
    // The floor keeps later divisions and square roots valid if rounding eats up the energy.
    e = v > 1.0f ? v : 1.0f;  // a NaN becomes 1
    y_energy_[k] = e;
  }
  const std::int32_t inverted = refine_pitch_24khz(x, y_energy_, 2 * candidates[0], 2 * candidates[1], backend_);
  // Start position k at 24 kHz means a lag of 384 - k, or 768 - 2k at 48 kHz: an inverted value of
  // 168 becomes a period of 600.
  const std::int32_t a = 768 - inverted;
  const PitchResult r = extended_pitch_48khz(x, y_energy_, a, last_period_, last_gain_, backend_);
  last_period_ = r.period_48khz;
  last_gain_ = r.gain;
  return r;
}

}  // namespace kalmet::agc2::rnn_vad
