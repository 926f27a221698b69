/*
 * Finds how far the capture signal lags behind the render signal and reports it in whole blocks.
 * Each capture block is mixed, decimated and matched against the render buffer, which gives at
 * most one lag. The aggregator lets recent lags vote in a histogram and passes on a delay once one
 * bin has enough votes. The estimator scales that delay to full-rate samples and feeds the drift
 * detector, and the controller turns it into blocks and holds back small increases. Units change
 * along this path, so check them before reusing a value.
 */
#include "kalmet_aec3/delay_estimation.h"

#include <algorithm>
#include <bit>

#include "kalmet_common_audio/checks.h"

namespace kalmet::aec3 {

// ---- Lag aggregator ------------------------------------------------------------------------

MatchedFilterLagAggregator::MatchedFilterLagAggregator(std::size_t max_filter_lag,
                                                       const EchoCanceller3Config::Delay& delay)
    : histogram_(max_filter_lag + 1, 0),
      threshold_initial_(delay.selection_threshold_initial),
      threshold_converged_(delay.selection_threshold_converged) {
  const std::size_t factor = delay.down_sampling_factor;
  if (factor == 0 || factor > BLOCK_SIZE) common_audio::fail("attempt to divide by zero");
  // Lags are counted in decimated samples, so the headroom is converted to match: 32 samples at
  // factor 4 become 8.
  headroom_ = static_cast<std::int32_t>(delay.headroom_samples) /
              static_cast<std::int32_t>(factor);
  // Shift from decimated samples to 64-sample blocks, exact for powers of two. Factor 4 gives 6 -
  // 2 = 4, as 16 decimated samples make up one block.
  bin_shift_ = factor < 64 ? 6 - static_cast<std::int32_t>(std::bit_width(factor) - 1) : 0;
  if (delay.detect_pre_echo) {
    PreEcho p;
    p.histogram.assign((factor * (max_filter_lag + 1)) / 64, 0);
    // Marks a slot as empty; 0 would not do because it is a valid bin.
    p.ring.fill(-1);
    pre_echo_ = std::move(p);
  }
}

// Clears the votes but leaves pre_echo_updates_ alone, so the start-up weighting in
// pre_echo_search is not repeated after a reset. Without reset_delay_confidence, reliable_
// survives and new estimates must still reach the converged threshold.
void MatchedFilterLagAggregator::reset(bool reset_delay_confidence) {
  std::fill(histogram_.begin(), histogram_.end(), 0);
  ring_.fill(0);
  ring_position_ = 0;
  if (pre_echo_) {
    std::fill(pre_echo_->histogram.begin(), pre_echo_->histogram.end(), 0);
    pre_echo_->ring.fill(-1);
    pre_echo_->ring_position = 0;
    pre_echo_lag_ = 0;
  }
  if (reset_delay_confidence) reliable_ = false;
}

std::int32_t MatchedFilterLagAggregator::pre_echo_search() const {
  const auto& h = pre_echo_->histogram;
  // Until the 500th update, early delays are favoured: each window of 32 bins offers its peak,
  // weighted by 0.7 per window. A peak of 10 at bin 5 beats 13 at bin 40, since 13 * 0.7 = 9.1.
  // Bins after the last full window are not considered, and fewer than 32 bins give 0.
  if (pre_echo_updates_ < 500) {
    if (h.size() < 32) return 0;
    float best = -1.0f;
    float w = 1.0f;
    std::int32_t result = 0;
    for (std::size_t block = 0; block + 32 <= h.size(); block += 32) {
      std::size_t arg = block;
      for (std::size_t k = block; k < block + 32; ++k) {
        if (h[k] >= h[arg]) arg = k;
      }
      const float weighted = static_cast<float>(h[arg]) * w;
      if (weighted > best) {
        best = weighted;
        result = static_cast<std::int32_t>(arg);
      }
      w *= 0.7f;
    }
    return result;
  }
  std::size_t arg = 0;
  for (std::size_t k = 0; k < h.size(); ++k) {
    // With >= the last of several equal peaks wins, here and in the other searches of this class.
    if (h[k] >= h[arg]) arg = k;
  }
  return static_cast<std::int32_t>(arg);
}

std::optional<DelayEstimate> MatchedFilterLagAggregator::aggregate(
    const std::optional<LagEstimate>& lag) {
  if (!lag) return std::nullopt;
  if (pre_echo_) {
    // The incoming estimate's pre-echo lag is binned; the aggregated result is kept apart.
    const std::int64_t incoming = static_cast<std::int64_t>(lag->pre_echo_lag);
    // Headroom comes off before binning, so lag 100 with headroom 8 and shift 4 lands in bin 92 >>
    // 4 = 5. The clamps below keep outliers in the end bins.
    std::int64_t bin = std::max<std::int64_t>(incoming - headroom_, 0) >> bin_shift_;
    bin = std::min<std::int64_t>(bin, static_cast<std::int64_t>(pre_echo_->histogram.size()) - 1);
    bin = std::max<std::int64_t>(bin, 0);
    auto& slot = pre_echo_->ring[pre_echo_->ring_position];
    if (slot != -1) --pre_echo_->histogram[static_cast<std::size_t>(slot)];
    slot = static_cast<std::int32_t>(bin);
    ++pre_echo_->histogram[static_cast<std::size_t>(bin)];
    pre_echo_->ring_position = (pre_echo_->ring_position + 1) % kRingSize;
    if (pre_echo_updates_ < 500) ++pre_echo_updates_;
    const std::int32_t result = pre_echo_search();
    // Back to decimated samples, the unit of the main histogram's bins: bin 5 with shift 4 becomes
    // 80.
    pre_echo_lag_ = result << bin_shift_;
  }

  const std::int64_t bin =
      std::max<std::int64_t>(static_cast<std::int64_t>(lag->lag) - headroom_, 0);
  if (static_cast<std::size_t>(bin) >= histogram_.size()) {
    common_audio::fail("lag histogram index out of bounds");
  }
  // Once the ring has gone round, this slot holds the vote from kRingSize updates ago. It must
  // leave the histogram before the slot is overwritten, or it would be counted forever.
  --histogram_[static_cast<std::size_t>(ring_[ring_position_])];
  ring_[ring_position_] = static_cast<std::int32_t>(bin);
  ++histogram_[static_cast<std::size_t>(bin)];
  ring_position_ = (ring_position_ + 1) % kRingSize;

  std::size_t peak = 0;
  for (std::size_t k = 0; k < histogram_.size(); ++k) {
    if (histogram_[k] >= histogram_[peak]) peak = k;
  }
  peak_bin_ = static_cast<std::int32_t>(peak);
  const std::int32_t c = histogram_[peak];
  // Set before the test below, so the estimate that first passes the converged threshold is
  // already Refined. With thresholds 5 and 20, a count of 12 gives a Coarse estimate early on but
  // nothing once reliable_ is set.
  reliable_ = reliable_ || c > threshold_converged_;
  if (c > threshold_converged_ || (c > threshold_initial_ && !reliable_)) {
    DelayEstimate e;
    // With pre-echo detection the delay comes from the pre-echo histogram, while the decision to
    // report and the quality still rest on the main one.
    e.delay = pre_echo_ ? static_cast<std::size_t>(pre_echo_lag_) : peak;
    e.quality = reliable_ ? DelayQuality::Refined : DelayQuality::Coarse;
    return e;
  }
  return std::nullopt;
}

// ---- Clock drift ---------------------------------------------------------------------------

void ClockdriftDetector::update(std::int32_t d) {
  // Repeated values never enter history_, so it holds the last changes however far apart they are.
  // More than 7500 repeats in a row clear the drift level.
  if (d == history_[0]) {
    if (++stable_blocks_ > 7500) level_ = DriftLevel::Absent;
    return;
  }
  stable_blocks_ = 0;
  // Differences formed in 64 bits: bins are small, but nothing may overflow.
  const std::int64_t d0 = static_cast<std::int64_t>(history_[0]) - d;
  const std::int64_t d1 = static_cast<std::int64_t>(history_[1]) - d;
  const std::int64_t d2 = static_cast<std::int64_t>(history_[2]) - d;
  // A steady climb such as 9, 10, 11 and then 12 gives differences -1, -2, -3 and is verified. The
  // two newest entries may be swapped, so 10, 9, 11, 10 and then 12 does not need strict order to
  // look probable, only matching distances of 1 and 2.
  const bool probable_up = (d0 == -1 && d1 == -2) || (d0 == -2 && d1 == -1);
  const bool verified_up = probable_up && d2 == -3;
  const bool probable_down = (d0 == 1 && d1 == 2) || (d0 == 2 && d1 == 1);
  const bool verified_down = probable_down && d2 == 3;
  if (verified_up || verified_down) {
    level_ = DriftLevel::Verified;
  } else if ((probable_up || probable_down) && level_ == DriftLevel::Absent) {
    level_ = DriftLevel::Probable;
  }
  // Shift from the oldest entry down, otherwise a value would be overwritten before it is moved.
  history_[2] = history_[1];
  history_[1] = history_[0];
  history_[0] = d;
}

// ---- Estimator -----------------------------------------------------------------------------

namespace {
// Checks the factor before it is used as a divisor; the upper bound keeps at least one sample in a
// sub-block.
std::size_t checked_factor(std::size_t factor) {
  if (factor == 0 || factor > BLOCK_SIZE) common_audio::fail("attempt to divide by zero");
  return factor;
}
}  // namespace

// lag_aggregator_ is sized from matched_filter_, so the class must declare matched_filter_ first,
// because members are built in declaration order.
EchoPathDelayEstimator::EchoPathDelayEstimator(simd::SimdBackend backend,
                                               const EchoCanceller3Config& config,
                                               std::size_t num_capture_channels)
    : matched_filter_(backend, BLOCK_SIZE / checked_factor(config.delay.down_sampling_factor),
                      MATCHED_FILTER_WINDOW_SUB_BLOCKS, config.delay.matched_filter_count,
                      MATCHED_FILTER_ALIGNMENT_SHIFT_SUB_BLOCKS,
                      config.delay.down_sampling_factor == 8
                          ? config.render_levels.poor_excitation_limit_factor8
                          : config.render_levels.poor_excitation_limit,
                      config.delay.estimate_smoothing, config.delay.estimate_smoothing_delay_found,
                      config.delay.candidate_detection_threshold, config.delay.detect_pre_echo),
      capture_mixer_(num_capture_channels, config.delay.capture_mixing.activity_power_threshold,
                     config.delay.capture_mixing.downmix,
                     config.delay.capture_mixing.adaptive_selection,
                     config.delay.capture_mixing.prefer_first_two_channels),
      capture_decimator_(config.delay.down_sampling_factor),
      lag_aggregator_(matched_filter_.max_filter_lag(), config.delay),
      down_sampling_factor_(config.delay.down_sampling_factor),
      subblock_size_(BLOCK_SIZE / config.delay.down_sampling_factor) {}

void EchoPathDelayEstimator::reset(bool reset_delay_confidence) {
  lag_aggregator_.reset(reset_delay_confidence);
  matched_filter_.reset(true);
  previous_estimate_.reset();
  consistent_blocks_ = 0;
}

std::optional<DelayEstimate> EchoPathDelayEstimator::estimate_delay(
    const DownsampledRenderBuffer& render, const Block& capture) {
  capture_mixer_.produce_output(capture, mixed_);
  const std::span<float> sub(decimated_.data(), subblock_size_);
  capture_decimator_.decimate(mixed_, sub);
  // The reliability passed here dates from earlier blocks, as this block's lag is aggregated only
  // afterwards.
  matched_filter_.update(render, sub, lag_aggregator_.reliable_delay_found());
  std::optional<DelayEstimate> estimate =
      lag_aggregator_.aggregate(matched_filter_.lag_estimate());
  // The detector gets the raw peak bin, not the reported delay, which may come from the pre-echo
  // search and moves in whole-block steps.
  if (estimate && estimate->quality == DelayQuality::Refined) {
    drift_.update(lag_aggregator_.peak_bin());
  }
  // From decimated to full-rate samples: 20 at factor 4 becomes 80.
  if (estimate) estimate->delay *= down_sampling_factor_;
  if (estimate && previous_estimate_ && previous_estimate_->delay == estimate->delay) {
    ++consistent_blocks_;
  } else {
    consistent_blocks_ = 0;
  }
  // Stored even when empty, so a single block without an estimate breaks the run of equal delays.
  previous_estimate_ = estimate;
  // After 126 repeats in a row the matched filter starts afresh, while the aggregator keeps its
  // votes and reliability. The current estimate is still returned.
  if (consistent_blocks_ > 125) {
    matched_filter_.reset(false);
    previous_estimate_.reset();
    consistent_blocks_ = 0;
  }
  return estimate;
}

// ---- Render delay controller ---------------------------------------------------------------

RenderDelayController::RenderDelayController(const EchoCanceller3Config& config,
                                             simd::SimdBackend backend,
                                             std::size_t num_capture_channels)
    : estimator_(backend, config, num_capture_channels),
      hysteresis_limit_blocks_(static_cast<std::int32_t>(config.delay.hysteresis_limit_blocks)) {}

// Forgets the applied delay, so get_delay returns nothing until a new estimate arrives.
void RenderDelayController::reset(bool reset_delay_confidence) {
  delay_.reset();
  delay_samples_.reset();
  estimator_.reset(reset_delay_confidence);
  if (reset_delay_confidence) last_quality_ = DelayQuality::Coarse;
}

std::optional<DelayEstimate> RenderDelayController::get_delay(
    const DownsampledRenderBuffer& render, const Block& capture) {
  return update(estimator_.estimate_delay(render, capture));
}

std::optional<DelayEstimate> RenderDelayController::update(const std::optional<DelayEstimate>& e) {
  if (e) {
    // An unchanged delay ages blocks_since_change and a different one restarts it. A block without
    // an estimate ages both counters and keeps the last delay.
    if (delay_samples_ && delay_samples_->delay == e->delay) {
      ++delay_samples_->blocks_since_change;
    } else if (delay_samples_) {
      delay_samples_->blocks_since_change = 0;
    } else {
      delay_samples_ = *e;
    }
    delay_samples_->blocks_since_update = 0;
    delay_samples_->delay = e->delay;
    delay_samples_->quality = e->quality;
  } else if (delay_samples_) {
    ++delay_samples_->blocks_since_change;
    ++delay_samples_->blocks_since_update;
  }
  if (delay_samples_) {
    const DelayEstimate& s = *delay_samples_;
    // Hysteresis needs the previous and the current quality to be Refined, so the step from Coarse
    // to Refined is applied at once.
    const std::int64_t h = (last_quality_ == DelayQuality::Refined &&
                            s.quality == DelayQuality::Refined)
                               ? hysteresis_limit_blocks_
                               : 0;
    // Whole blocks, rounded down: 200 samples become 3.
    const std::int64_t n = static_cast<std::int64_t>(s.delay / BLOCK_SIZE);
    std::int64_t applied = n;
    if (delay_) {
      const std::int64_t c = static_cast<std::int64_t>(delay_->delay);
      // Only small increases are held back. With 3 applied and a limit of 1, a new 4 stays at 3,
      // while 5 or 2 takes effect immediately.
      if (n > c && n <= c + h) applied = c;
    }
    delay_ = DelayEstimate{static_cast<std::size_t>(applied), s.blocks_since_change,
                           s.blocks_since_update, s.quality};
    // Updated after h is chosen, since that choice needs the quality from the previous call.
    last_quality_ = s.quality;
  }
  return delay_;
}

}  // namespace kalmet::aec3
