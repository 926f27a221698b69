// Echo path delay estimation: the matched filter bank over the decimated render signal, the lag
// histogram aggregator, the estimator around them and the render delay controller that turns its
// estimates into the delay the render buffers apply.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "kalmet_aec3/alignment.h"
#include "kalmet_aec3/config.h"
#include "kalmet_aec3/render_delay_buffer.h"
#include "kalmet_simd/simd.h"

namespace kalmet::aec3 {

// Lags in decimated samples; pre_echo_lag <= lag.
struct LagEstimate {
  std::size_t lag = 0;
  std::size_t pre_echo_lag = 0;
  bool operator==(const LagEstimate&) const = default;
};

// Coarse is the starting value both in a new DelayEstimate and in the controller, so nothing
// counts as refined until an estimate says so.
enum class DelayQuality : std::uint8_t { Coarse = 0, Refined = 1 };

// The same type carries two units. An estimate of 320 band-rate samples corresponds to 320 / 64 =
// 5 blocks, so check which side of the controller a value comes from before using it. Equality
// includes the two counters: estimates with the same delay still differ when their ages do.
struct DelayEstimate {
  std::size_t delay = 0;  // samples at the band rate (blocks once the controller applied it)
  std::size_t blocks_since_change = 0;
  std::size_t blocks_since_update = 0;
  DelayQuality quality = DelayQuality::Coarse;
  bool operator==(const DelayEstimate&) const = default;
};

// A bank of equally long filters, neighbours being filter_shift_ samples apart. With the shared
// constants a window spans 32 sub-blocks and the shift is 24, so neighbours overlap by 8 and a
// peak near the end of one window also falls inside the next. Coefficients persist between
// updates, which makes the result depend on the sequence of blocks since the last reset.
class MatchedFilter {
 public:
  MatchedFilter(simd::SimdBackend backend, std::size_t subblock_size, std::size_t window_sub_blocks,
                std::size_t num_filters, std::size_t alignment_shift_sub_blocks,
                float excitation_limit, float smoothing_fast, float smoothing_slow,
                float candidate_threshold, bool detect_pre_echo);

  void update(const DownsampledRenderBuffer& render, std::span<const float> capture,
              bool use_slow_smoothing);
  void reset(bool full_reset);
  std::optional<LagEstimate> lag_estimate() const { return reported_; }
  // In decimated samples. For 5 filters with a shift of 384 and a length of 512 this is 5 * 384 +
  // 512 = 2432; one shift is counted for every filter, the first included.
  std::size_t max_filter_lag() const {
    return filters_.size() * filter_shift_ + filter_length_;
  }

  // Inspection for tests and diagnostics.
  std::span<const float> filter(std::size_t n) const { return filters_[n]; }
  // The span refers to the live coefficients, so writes change what the next update starts from.
  // The index is not range-checked and must stay below the number of filters.
  std::span<float> filter_mut(std::size_t n) { return filters_[n]; }
  std::size_t filter_length() const { return filter_length_; }
  std::size_t filter_shift() const { return filter_shift_; }
  std::int32_t pre_echo_filter() const { return pre_echo_filter_; }

  // Index of the largest squared coefficient with the fixed lane tie-breaks.
  static std::size_t peak_index(std::span<const float> h);

 private:
  struct KernelResult {
    float error_sum;
    bool updated;
  };
  KernelResult run_filter(const DownsampledRenderBuffer& render, std::span<const float> capture,
                          std::vector<float>& h, std::size_t start, float smoothing,
                          float x2_threshold, bool compute_pre_echo);
  std::size_t compute_pre_echo_lag(std::size_t winner_index, std::size_t lag) const;

  std::optional<LagEstimate> reported_;
  std::optional<std::size_t> winner_;
  std::vector<std::vector<float>> filters_;
  std::vector<std::vector<float>> pre_echo_error_;
  std::vector<float> instant_pre_echo_error_;
  std::vector<float> wrap_scratch_;
  std::size_t subblock_size_;
  std::size_t filter_length_;
  std::size_t filter_shift_;
  // -1 stands for no filter, since 0 is a valid index; test the sign before indexing with it.
  std::int32_t pre_echo_filter_ = -1;
  float excitation_limit_;
  float smoothing_fast_;
  float smoothing_slow_;
  float candidate_threshold_;
  std::int32_t pre_echo_updates_ = 0;
  bool detect_pre_echo_;
  simd::SimdBackend simd_;
};

// Collects lags over time so that a single outlier does not decide the delay. The ring of 250
// entries bounds the history behind the histogram, and the selection thresholds from the
// configuration come in an initial and a converged form. An empty result means there is no delay
// to report for this call.
class MatchedFilterLagAggregator {
 public:
  static constexpr std::size_t kRingSize = 250;

  MatchedFilterLagAggregator(std::size_t max_filter_lag, const EchoCanceller3Config::Delay& delay);

  std::optional<DelayEstimate> aggregate(const std::optional<LagEstimate>& lag);
  void reset(bool reset_delay_confidence);
  bool reliable_delay_found() const { return reliable_; }
  std::int32_t peak_bin() const { return peak_bin_; }
  std::int32_t pre_echo_lag() const { return pre_echo_lag_; }
  std::span<const std::int32_t> histogram() const { return histogram_; }

 private:
  struct PreEcho {
    std::vector<std::int32_t> histogram;
    // Unlike ring_ below, this array has no initializer, so it has to be filled before the first
    // read.
    std::array<std::int32_t, kRingSize> ring;
    std::size_t ring_position = 0;
  };
  std::int32_t pre_echo_search() const;

  std::vector<std::int32_t> histogram_;
  std::array<std::int32_t, kRingSize> ring_{};
  std::size_t ring_position_ = 0;
  // -1 until a peak is known, because bin 0 is a real bin.
  std::int32_t peak_bin_ = -1;
  std::optional<PreEcho> pre_echo_;
  std::int32_t bin_shift_ = 0;
  std::int32_t pre_echo_lag_ = 0;
  std::int32_t pre_echo_updates_ = 0;
  std::int32_t threshold_initial_;
  std::int32_t threshold_converged_;
  // Signed although the configuration holds it as std::size_t: subtracting it from a smaller
  // signed lag gives a negative number that can be clamped, where unsigned arithmetic would wrap.
  std::int32_t headroom_;
  bool reliable_ = false;
};

enum class DriftLevel : std::uint8_t { Absent = 0, Probable = 1, Verified = 2 };

// Judges drift from how the delay bin moves between calls, keeping three bins of history and a
// count of stable blocks. It therefore needs the bins in time order.
class ClockdriftDetector {
 public:
  void update(std::int32_t delay_bin);
  DriftLevel level() const { return level_; }

 private:
  std::uint64_t stable_blocks_ = 0;
  std::array<std::int32_t, 3> history_{0, 0, 0};
  DriftLevel level_ = DriftLevel::Absent;
};

// Chains the steps for one capture block: mix the channels into mixed_, decimate into decimated_,
// run the matched filters on that against the render buffer, then pass the lag to the aggregator.
// The drift detector follows the aggregator's bins.
class EchoPathDelayEstimator {
 public:
  EchoPathDelayEstimator(simd::SimdBackend backend, const EchoCanceller3Config& config,
                         std::size_t num_capture_channels);

  std::optional<DelayEstimate> estimate_delay(const DownsampledRenderBuffer& render,
                                              const Block& capture);
  void reset(bool reset_delay_confidence);
  // True for Probable as well as Verified; use drift_level() where the difference matters.
  bool has_clockdrift() const { return drift_.level() != DriftLevel::Absent; }
  DriftLevel drift_level() const { return drift_.level(); }
  const MatchedFilter& matched_filter() const { return matched_filter_; }
  const MatchedFilterLagAggregator& aggregator() const { return lag_aggregator_; }

 private:
  // Members are constructed in declaration order. Keep this one ahead of lag_aggregator_, whose
  // constructor takes the maximum lag that max_filter_lag() supplies.
  MatchedFilter matched_filter_;
  AlignmentMixer capture_mixer_;
  Decimator capture_decimator_;
  MatchedFilterLagAggregator lag_aggregator_;
  ClockdriftDetector drift_;
  std::optional<DelayEstimate> previous_estimate_;
  std::size_t down_sampling_factor_;
  std::size_t subblock_size_;
  std::size_t consistent_blocks_ = 0;
  std::array<float, BLOCK_SIZE> mixed_{};
  // Sized for a factor of 1; at the default factor of 4 just the first 16 samples carry data.
  std::array<float, BLOCK_SIZE> decimated_{};
};

// Feeds the estimator and keeps its latest result in two forms: delay_samples_ as estimated and
// delay_ in blocks as applied. Because of the hysteresis the two may disagree for a while.
class RenderDelayController {
 public:
  RenderDelayController(const EchoCanceller3Config& config, simd::SimdBackend backend,
                        std::size_t num_capture_channels);
  void reset(bool reset_delay_confidence);
  // Delay in blocks.
  std::optional<DelayEstimate> get_delay(const DownsampledRenderBuffer& render,
                                         const Block& capture);
  // Steps after the estimator: takes one estimate (band-rate samples, or none) and returns the
  // delay to apply (blocks), with hysteresis against small increases.
  std::optional<DelayEstimate> update(const std::optional<DelayEstimate>& estimate);
  bool has_clockdrift() const { return estimator_.has_clockdrift(); }
  // Latest estimate in band-rate samples.
  std::optional<DelayEstimate> delay_samples() const { return delay_samples_; }
  const EchoPathDelayEstimator& estimator() const { return estimator_; }

 private:
  EchoPathDelayEstimator estimator_;
  std::optional<DelayEstimate> delay_;
  std::optional<DelayEstimate> delay_samples_;
  std::int32_t hysteresis_limit_blocks_;
  DelayQuality last_quality_ = DelayQuality::Coarse;
};

}  // namespace kalmet::aec3
