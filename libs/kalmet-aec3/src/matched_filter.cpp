/*
 * Estimates the lag between render and capture by adapting a bank of filters on decimated signals,
 * where filter n starts n * filter_shift_ samples further back. A call to update() runs the
 * filters one after another through a kernel chosen by SIMD backend, takes the position of the
 * strongest coefficient as a lag candidate, and reports the one with the lowest error.
 * Coefficients persist between calls, so the estimate sharpens over time. For the last winning
 * filter an error curve over its length is kept as well, from which an earlier echo onset can be
 * found.
 */
#include <algorithm>
#include <cstdint>

#include "kalmet_aec3/delay_estimation.h"
#include "matched_filter_kernels.h"
#include "kalmet_common_audio/checks.h"

namespace kalmet::aec3 {

MatchedFilter::MatchedFilter(simd::SimdBackend backend, std::size_t subblock_size,
                             std::size_t window_sub_blocks, std::size_t num_filters,
                             std::size_t alignment_shift_sub_blocks, float excitation_limit,
                             float smoothing_fast, float smoothing_slow, float candidate_threshold,
                             bool detect_pre_echo)
    : filters_(num_filters, std::vector<float>(window_sub_blocks * subblock_size, 0.0f)),
      subblock_size_(subblock_size),
      filter_length_(window_sub_blocks * subblock_size),
      filter_shift_(alignment_shift_sub_blocks * subblock_size),
      excitation_limit_(excitation_limit),
      smoothing_fast_(smoothing_fast),
      smoothing_slow_(smoothing_slow),
      candidate_threshold_(candidate_threshold),
      detect_pre_echo_(detect_pre_echo),
      simd_(backend) {
  if (num_filters == 0) common_audio::fail("the matched filter needs at least one filter");
  if (detect_pre_echo_) {
    // One entry covers four coefficients. A value of 1 means that the filter up to that point
    // removes none of the capture energy.
    pre_echo_error_.assign(num_filters, std::vector<float>(filter_length_ / 4, 1.0f));
    instant_pre_echo_error_.assign(filter_length_ / 4, 0.0f);
  } else {
    pre_echo_error_.assign(num_filters, std::vector<float>());
  }
  wrap_scratch_.assign(filter_length_, 0.0f);
}

void MatchedFilter::reset(bool full_reset) {
  for (auto& h : filters_) std::fill(h.begin(), h.end(), 0.0f);
  reported_.reset();
  winner_.reset();
  // A partial reset keeps the error curves and their update count, so pre-echo reporting need not
  // start over.
  if (full_reset) {
    for (auto& e : pre_echo_error_) std::fill(e.begin(), e.end(), 1.0f);
    pre_echo_updates_ = 0;
  }
}

// Finds the index of the largest squared coefficient by tracking even and odd positions apart. An
// even index wins a tie with an odd one: for {0, 2, 2, 0} the result is 2, not 1.
std::size_t MatchedFilter::peak_index(std::span<const float> h) {
  const std::size_t n = h.size();
  if (n < 2) return 0;
  float even_max = h[0] * h[0];
  std::size_t even_idx = 0;
  float odd_max = h[1] * h[1];
  std::size_t odd_idx = 1;
  for (std::size_t k = 2; k < n - 1; k += 2) {
    const float e = h[k] * h[k];
    if (e > even_max) {
      even_max = e;
      even_idx = k;
    }
    const float o = h[k + 1] * h[k + 1];
    if (o > odd_max) {
      odd_max = o;
      odd_idx = k + 1;
    }
  }
  float best = even_max;
  std::size_t idx = even_idx;
  if (odd_max > even_max) {
    best = odd_max;
    idx = odd_idx;
  }
  // For an odd length the pair loop stops before the last coefficient, which is therefore compared
  // here; for an even length this changes nothing.
  if (h[n - 1] * h[n - 1] > best) idx = n - 1;
  return idx;
}

MatchedFilter::KernelResult MatchedFilter::run_filter(const DownsampledRenderBuffer& render,
                                                      std::span<const float> capture,
                                                      std::vector<float>& h, std::size_t start,
                                                      float smoothing, float x2_threshold,
                                                      bool compute_pre_echo) {
  matched_filter_kernels::Args args{render.samples.data(),
                                    render.size,
                                    capture.data(),
                                    capture.size(),
                                    h.data(),
                                    h.size(),
                                    start,
                                    smoothing,
                                    x2_threshold,
                                    compute_pre_echo ? instant_pre_echo_error_.data() : nullptr,
                                    wrap_scratch_.data()};
  matched_filter_kernels::Result r;
  switch (simd_) {
    case simd::SimdBackend::Fallback:
      r = matched_filter_kernels::scalar(args);
      break;
    case simd::SimdBackend::Sse2:
      r = matched_filter_kernels::sse2(args);
      break;
    default:
      // The CPU is asked again at run time, so a request for AVX2 falls back to SSE2 where the
      // instructions are absent.
      r = simd::avx2_supported() ? matched_filter_kernels::avx2(args)
                                 : matched_filter_kernels::sse2(args);
      break;
  }
  return {r.error_sum, r.updated};
}

// Walks back from the peak while the error curve stays at or below half the capture energy. With a
// peak at 42 and entries 9, 8 and 7 at 0.4, 0.45 and 0.7, it stops at entry 7 and returns 4 * 8 +
// 3 = 35 plus the filter's base. The lag must not lie before that base, or the unsigned
// subtraction wraps.
std::size_t MatchedFilter::compute_pre_echo_lag(std::size_t w, std::size_t lag) const {
  const std::size_t base = w * filter_shift_;
  std::size_t p = lag - base;
  const auto& errors = pre_echo_error_[w];
  const std::size_t m = std::min(p / 4, errors.size());
  for (std::size_t k = m; k-- > 0;) {
    if (errors[k] > 0.5f) break;
    p = 4 * k + 3;
  }
  return p + base;
}

void MatchedFilter::update(const DownsampledRenderBuffer& render, std::span<const float> capture,
                           bool use_slow_smoothing) {
  float x_energy = 0.0f;
  for (float y : capture) x_energy += y * y;
  const float smoothing = use_slow_smoothing ? smoothing_slow_ : smoothing_fast_;
  // The window energy of a constant signal at the excitation limit: length 512 and limit 150 give
  // 11520000. Weaker render does not adapt the filters.
  const float x2_threshold =
      static_cast<float>(filter_length_) * excitation_limit_ * excitation_limit_;
  const float error_threshold = candidate_threshold_ * x_energy;

  reported_.reset();
  winner_.reset();
  // Starting from the capture energy means a silent capture block can have no winner, as no error
  // sum is below 0.
  float winner_error = x_energy;
  std::int32_t winner_index = -1;
  std::optional<std::size_t> previous_lag;

  for (std::size_t n = 0; n < filters_.size(); ++n) {
    const std::size_t shift_n = n * filter_shift_;
    const bool compute_pre_echo =
        detect_pre_echo_ && static_cast<std::int32_t>(n) == pre_echo_filter_;
    if (compute_pre_echo) {
      std::fill(instant_pre_echo_error_.begin(), instant_pre_echo_error_.end(), 0.0f);
    }
    // Higher render indices hold older samples, so this is the oldest sample of the sub-block at
    // the read position, paired with capture sample 0.
    const std::size_t start = (render.read + subblock_size_ - 1 + shift_n) % render.size;
    const KernelResult r = run_filter(render, capture, filters_[n], start, smoothing,
                                      x2_threshold, compute_pre_echo);
    const std::size_t peak = peak_index(filters_[n]);
    const std::size_t lag = peak + shift_n;
    // Peaks at the filter edges are rejected: with length 512 only 3 to 501 qualify.
    if (peak > 2 && peak + 10 < filter_length_ && r.error_sum < error_threshold && r.updated &&
        r.error_sum < winner_error) {
      winner_error = r.error_sum;
      winner_ = lag;
      // Neighbouring filters can cover the same lag. With a shift of 384, peak 400 in filter 0 and
      // peak 16 in filter 1 both mean 400, and the win is credited to filter 0.
      winner_index = (n > 0 && previous_lag == lag) ? static_cast<std::int32_t>(n) - 1
                                                     : static_cast<std::int32_t>(n);
    }
    previous_lag = lag;
  }

  if (winner_index == -1) return;
  if (!winner_) common_audio::fail("winner_lag must be set when winner_index != -1");
  reported_ = LagEstimate{*winner_, *winner_};

  // The instantaneous errors were gathered for the previous winner, so they are usable only if the
  // same filter wins again.
  if (detect_pre_echo_ && pre_echo_filter_ == winner_index) {
    if (x_energy > 1.0f) {
      auto& errors = pre_echo_error_[static_cast<std::size_t>(winner_index)];
      const float inv = 1.0f / x_energy;
      const std::size_t count = std::min(instant_pre_echo_error_.size(), errors.size());
      for (std::size_t k = 0; k < count; ++k) {
        const float v = instant_pre_echo_error_[k] * inv;
        const float old = errors[k];
        // Drops are taken at once and rises slowly: from 0.4, a new 0.2 gives 0.2, but a new 1.0
        // gives only 0.409.
        errors[k] = v < old ? v : old + 0.015f * (v - old);
      }
      if (pre_echo_updates_ < INT32_MAX) ++pre_echo_updates_;  // saturates instead of wrapping
    }
    if (pre_echo_updates_ > 49) {
      reported_->pre_echo_lag =
          compute_pre_echo_lag(static_cast<std::size_t>(winner_index), *winner_);
    }
  }
  pre_echo_filter_ = winner_index;
}

}  // namespace kalmet::aec3
