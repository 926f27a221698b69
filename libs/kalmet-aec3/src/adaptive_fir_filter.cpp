/*
 * Filters and adapts an echo path model that is split into partitions, each one block long and
 * held as a spectrum per render channel. Filtering and adaptation walk the render FFT ring from
 * its read position in the same way, so partition p is paired with the FFT p slots further on. An
 * adapt call first moves the filter size, then adds the gradient, then constrains a single
 * partition in the time domain. Storage covers the maximum size, and current_partitions_ marks how
 * much of it is in use. Bins 0 to 63 go through the SIMD kernels and bin 64 is computed by hand
 * beside them.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "kalmet_aec3/linear_filter.h"
#include "kalmet_common_audio/checks.h"

namespace kalmet::aec3 {

namespace {
constexpr std::size_t kVectorBins = SPECTRUM_BINS - 1;  // bins 0..63 go through the kernels

std::span<const float> head(const std::array<float, SPECTRUM_BINS>& a) {
  return std::span<const float>(a.data(), kVectorBins);
}
std::span<float> head(std::array<float, SPECTRUM_BINS>& a) {
  return std::span<float>(a.data(), kVectorBins);
}

// Converting a NaN, negative or too large float to an integer is undefined in C++, so those cases
// are settled first: NaN and values up to zero give 0, huge values give the maximum. The cast then
// truncates, so 12.5 becomes 12.
std::size_t saturating_count(float f) {
  if (std::isnan(f) || f <= 0.0f) return 0;
  if (f >= static_cast<float>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(f);
}
}  // namespace

// Partitions are allocated for the maximum size here, so later size changes never reallocate them.
// Both target members are initialised from current_partitions_, which must therefore be declared
// before them in the class.
AdaptiveFirFilter::AdaptiveFirFilter(simd::SimdBackend backend, std::size_t max_partitions,
                                     std::size_t initial_partitions,
                                     std::size_t size_change_blocks,
                                     std::size_t num_render_channels)
    : partitions_(max_partitions, std::vector<FftData>(num_render_channels)),
      num_render_channels_(num_render_channels),
      max_partitions_(max_partitions),
      current_partitions_(std::min(max_partitions, initial_partitions)),
      target_partitions_(current_partitions_),
      previous_target_partitions_(current_partitions_),
      size_change_blocks_(static_cast<std::int32_t>(size_change_blocks)),
      size_change_step_(1.0f / static_cast<float>(size_change_blocks)),
      simd_(backend) {}

void AdaptiveFirFilter::filter(const RenderBuffer& render, FftData& s) const {
  s.clear();
  const auto& ffts = render.fft_buffer();
  std::size_t slot = ffts.read;
  for (std::size_t p = 0; p < current_partitions_; ++p) {
    const auto& xs = ffts.slots[slot];
    for (std::size_t ch = 0; ch < num_render_channels_; ++ch) {
      const FftData& x = xs[ch];
      const FftData& h = partitions_[p][ch];
      simd::complex_multiply_accumulate(simd_, head(x.re), head(x.im), head(h.re), head(h.im),
                                        head(s.re), head(s.im));
      s.re[64] += x.re[64] * h.re[64] - x.im[64] * h.im[64];
      s.im[64] += x.re[64] * h.im[64] + h.re[64] * x.im[64];
    }
    slot = ffts.next_index(slot);
  }
}

void AdaptiveFirFilter::zero_partitions(std::size_t from, std::size_t to) {
  for (std::size_t p = from; p < to && p < max_partitions_; ++p) {
    for (auto& h : partitions_[p]) h.clear();
  }
}

// Moves the size linearly from the previous target to the new one, one step per adapt call. Going
// from 10 to 20 partitions over 4 blocks, the factor e is 0.75, 0.5, 0.25 and 0, which gives sizes
// 12, 15, 17 and 20. The call after that records 20 as the start of the next change.
void AdaptiveFirFilter::size_step() {
  const std::size_t old = current_partitions_;
  if (size_change_remaining_ < 1) {
    current_partitions_ = target_partitions_;
    previous_target_partitions_ = target_partitions_;
  } else {
    --size_change_remaining_;
    const float e = static_cast<float>(size_change_remaining_) * size_change_step_;
    const float a = static_cast<float>(previous_target_partitions_) * e;
    const float f = a + (1.0f - e) * static_cast<float>(target_partitions_);
    current_partitions_ = std::min(saturating_count(f), max_partitions_);
    // constrain() indexes partitions with this value, so it is pulled back inside the range when
    // the filter shrinks.
    constrain_index_ =
        current_partitions_ == 0 ? 0 : std::min(constrain_index_, current_partitions_ - 1);
  }
  // Partitions that come back into use may hold coefficients from before an earlier shrink;
  // clearing them keeps stale echo paths out of the estimate.
  if (current_partitions_ > old) zero_partitions(old, current_partitions_);
}

// Adds conj(X) * G to the coefficients, with the same g for all partitions and channels. The slot
// order must match filter(), or the gradient would land on the wrong delay.
void AdaptiveFirFilter::update_partitions(const RenderBuffer& render, const FftData& g) {
  const auto& ffts = render.fft_buffer();
  std::size_t slot = ffts.read;
  for (std::size_t p = 0; p < current_partitions_; ++p) {
    const auto& xs = ffts.slots[slot];
    for (std::size_t ch = 0; ch < num_render_channels_; ++ch) {
      const FftData& x = xs[ch];
      FftData& h = partitions_[p][ch];
      simd::conj_multiply_accumulate(simd_, head(x.re), head(x.im), head(g.re), head(g.im),
                                     head(h.re), head(h.im));
      h.re[64] += x.re[64] * g.re[64] + x.im[64] * g.im[64];
      h.im[64] += x.re[64] * g.im[64] - x.im[64] * g.re[64];
    }
    slot = ffts.next_index(slot);
  }
}

// Multiplying spectra is a circular convolution, so a partition may only hold 64 taps in its
// 128-point transform. The upper half is zeroed in the time domain to keep that true. One
// partition is handled per call to spread the cost, and the index cycles through the active ones.
void AdaptiveFirFilter::constrain() {
  if (current_partitions_ == 0) return;
  std::array<float, FFT_LENGTH> t{};
  for (std::size_t ch = 0; ch < num_render_channels_; ++ch) {
    FftData& h = partitions_[constrain_index_][ch];
    fft_.ifft(h, t);
    // 0.015625 is 1/64 and undoes the gain of the unscaled inverse transform; without it the
    // coefficients would grow at each visit.
    for (std::size_t k = 0; k < BLOCK_SIZE; ++k) t[k] *= 0.015625f;
    std::fill(t.begin() + BLOCK_SIZE, t.end(), 0.0f);
    fft_.fft(t, h);
  }
  constrain_index_ = constrain_index_ + 1 >= current_partitions_ ? 0 : constrain_index_ + 1;
}

void AdaptiveFirFilter::adapt(const RenderBuffer& render, const FftData& g) {
  size_step();
  update_partitions(render, g);
  constrain();
}

// Does the work of adapt() and also stores the time domain taps of the partition being
// constrained. The other taps in ir keep their earlier values, so the caller has to pass the same
// vector again on later calls.
void AdaptiveFirFilter::adapt_with_impulse_response(const RenderBuffer& render, const FftData& g,
                                                    std::vector<float>& ir) {
  size_step();
  update_partitions(render, g);
  ir.resize(current_partitions_ * BLOCK_SIZE, 0.0f);
  if (current_partitions_ == 0) return;
  const std::size_t p = constrain_index_;
  float* taps = ir.data() + p * BLOCK_SIZE;
  std::fill(taps, taps + BLOCK_SIZE, 0.0f);
  std::array<float, FFT_LENGTH> t{};
  for (std::size_t ch = 0; ch < num_render_channels_; ++ch) {
    FftData& h = partitions_[p][ch];
    fft_.ifft(h, t);
    for (std::size_t k = 0; k < BLOCK_SIZE; ++k) t[k] *= 0.015625f;
    for (std::size_t k = 0; k < BLOCK_SIZE; ++k) {
      // With several render channels the tap of largest magnitude wins and keeps its sign: -0.5
      // and 0.3 give -0.5.
      if (ch == 0 || std::fabs(t[k]) > std::fabs(taps[k])) taps[k] = t[k];
    }
    std::fill(t.begin() + BLOCK_SIZE, t.end(), 0.0f);
    fft_.fft(t, h);
  }
  constrain_index_ = constrain_index_ + 1 >= current_partitions_ ? 0 : constrain_index_ + 1;
}

void AdaptiveFirFilter::compute_frequency_response(std::vector<Spectrum>& response) const {
  response.resize(current_partitions_);
  // The loop below takes a running maximum over the render channels, so values left from an
  // earlier call must go first.
  for (auto& r : response) r.fill(0.0f);
  Spectrum power{};
  for (std::size_t p = 0; p < current_partitions_; ++p) {
    for (std::size_t ch = 0; ch < num_render_channels_; ++ch) {
      const FftData& h = partitions_[p][ch];
      simd::power_spectrum(simd_, head(h.re), head(h.im), head(power));
      power[64] = h.re[64] * h.re[64] + h.im[64] * h.im[64];
      simd::elementwise_max(simd_, head(response[p]), head(power), head(response[p]));
      // A NaN power is ignored, and a NaN already stored is replaced by a valid power.
      if (!(response[p][64] > power[64]) && !std::isnan(power[64])) response[p][64] = power[64];
    }
  }
}

// An immediate change clears any newly used partitions and cancels a gradual change in progress. A
// gradual one only sets the target here; size_step() does the moving during later adapt calls.
void AdaptiveFirFilter::set_size_partitions(std::size_t count, bool immediate) {
  const std::size_t target = std::min(count, max_partitions_);
  if (immediate) {
    const std::size_t old = current_partitions_;
    target_partitions_ = current_partitions_ = previous_target_partitions_ = target;
    if (target > old) zero_partitions(old, target);
    constrain_index_ = target == 0 ? 0 : std::min(constrain_index_, target - 1);
    size_change_remaining_ = 0;
  } else {
    target_partitions_ = target;
    size_change_remaining_ = size_change_blocks_;
  }
}

// Copies as many partitions and channels as both sides have and leaves the rest as they were. The
// imaginary parts of bins 0 and 64 are forced to zero, as they must be for the spectrum of a real
// signal.
void AdaptiveFirFilter::set_filter(std::size_t count,
                                   const std::vector<std::vector<FftData>>& source) {
  const std::size_t n = std::min({current_partitions_, count, source.size()});
  for (std::size_t p = 0; p < n; ++p) {
    const std::size_t channels = std::min(num_render_channels_, source[p].size());
    for (std::size_t ch = 0; ch < channels; ++ch) {
      partitions_[p][ch] = source[p][ch];
      partitions_[p][ch].im[0] = 0.0f;
      partitions_[p][ch].im[64] = 0.0f;
    }
  }
}

// Clears only the partitions beyond the current size; the active coefficients are kept as a
// starting point.
void AdaptiveFirFilter::handle_echo_path_change() {
  zero_partitions(current_partitions_, max_partitions_);
}

void AdaptiveFirFilter::scale(float factor) {
  for (auto& partition : partitions_) {
    for (auto& h : partition) {
      for (auto& v : h.re) v *= factor;
      for (auto& v : h.im) v *= factor;
    }
  }
}

}  // namespace kalmet::aec3
