/*
 * Judges adaptive echo filters in two independent ways. FilterAnalyzer searches a high-passed copy
 * of each channel's filter for its peak, one region of taps per update, and derives delay, gain
 * and a consistency flag from it. begin_update() moves the shared region and refreshes the copy,
 * so analyze() and then check_consistency() must follow it, and finish_update() merges the
 * channels last. ErlEstimator tracks the ratio of capture to render power per bin and over the
 * full band: it falls towards lower ratios, holds, then climbs back by doubling.
 */
#include "kalmet_aec3/filter_analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kalmet::aec3 {

namespace {
constexpr std::size_t kRegionTaps = 64;
// Active render blocks with an unchanged significant delay before the estimate counts as
// consistent (1.5 s).
constexpr std::size_t kConsistentBlocks = 375;
// At the same 250 blocks per second this is 5 s after a reset.
constexpr std::uint64_t kGainTrackingBlocks = 1250;

// Whole blocks of 64 taps, rounded down: 130 taps give 2.03 and so 2.
std::size_t to_blocks(std::size_t length) {
  const float v = static_cast<float>(length) * 0.015625f;
  return v > 0.0f ? static_cast<std::size_t>(v) : 0;
}
}  // namespace

// At least one channel slot is made even for a count of zero, because finish_update() reads index
// 0 unconditionally.
FilterAnalyzer::FilterAnalyzer(const EchoCanceller3Config& config, std::size_t channels)
    : h_highpass_(std::max<std::size_t>(1, channels)),
      states_(std::max<std::size_t>(1, channels)),
      filter_delays_blocks_(std::max<std::size_t>(1, channels), 0),
      default_gain_(config.echo_path_strength.default_gain),
      bounded_erl_(config.echo_path_strength.bounded_erl) {
  const std::size_t taps = config.filter.refined.length_blocks * BLOCK_SIZE;
  const std::size_t capacity =
      std::max(taps, config.filter.refined_initial.length_blocks * BLOCK_SIZE);
  // Reserved once so that following the filter's length never allocates on the audio path.
  for (auto& h : h_highpass_) {
    h.reserve(capacity);
    h.assign(taps, 0.0f);
  }
  const float limit = config.render_levels.active_render_limit;
  for (auto& s : states_) {
    s.filter_length_blocks = config.filter.refined_initial.length_blocks;
    // check_consistency() compares this with a sum of squares over a block, so the limit is
    // squared and scaled by the block length. With a limit of 100 and 64 samples the sum must
    // exceed 640000.
    s.active_render_threshold = limit * limit * static_cast<float>(BLOCK_SIZE);
    s.gain = default_gain_;
  }
}

void FilterAnalyzer::reset() {
  blocks_since_reset_ = 0;
  region_start_ = 0;
  region_end_ = 0;
  for (auto& s : states_) {
    s.peak_index = 0;
    s.gain = default_gain_;
    s.significant_peak = false;
    s.filter_floor_low_limit = 0;
    s.filter_floor_high_limit = 0;
    s.consistent_estimate_counter = 0;
    s.filter_floor_accum = 0.0f;
    s.filter_secondary_peak = 0.0f;
    // Delays come from a tap index and are not negative, so -10 matches none. The first
    // significant peak after a reset therefore sets the reference instead of being counted.
    s.consistent_delay_reference = -10;
  }
  std::fill(filter_delays_blocks_.begin(), filter_delays_blocks_.end(), 0);
}

FilterAnalyzer::Result FilterAnalyzer::update(std::span<const std::vector<float>> filters,
                                              const RenderBuffer& render) {
  // A delay of d blocks maps to offset -d in the render buffer, so a delay of 3 reads block(-3).
  return update_with(filters, [&render](std::int32_t d) { return &render.block(-d); });
}

void FilterAnalyzer::begin_update(std::span<const std::vector<float>> filters) {
  // Counted even when there are no filters, so the waiting time for gain tracking runs on
  // regardless.
  ++blocks_since_reset_;
  const std::size_t length0 = filters.empty() ? 0 : filters[0].size();
  if (length0 == 0) {
    // Nothing to analyse; keep the region where it is.
    return;
  }
  const std::size_t last = length0 - 1;
  // The region continues after the previous one and wraps to 0 once the last tap was covered.
  // After reset() both bounds are 0, so with 768 taps the sweep runs 1 to 64, 65 to 128 and so on
  // to 705 to 767, then 0 to 63.
  region_start_ = region_end_ < last ? region_end_ + 1 : 0;
  region_end_ = std::min(last, region_start_ + kRegionTaps - 1);

  for (std::size_t ch = 0; ch < h_highpass_.size() && ch < filters.size(); ++ch) {
    const auto& h = filters[ch];
    auto& hp = h_highpass_[ch];
    hp.resize(h.size(), 0.0f);
    if (hp.empty()) continue;
    // The region is derived from channel 0's length, so it is clamped for a channel with a shorter
    // filter and skipped if it lies wholly past its end.
    const std::size_t end = std::min(region_end_, hp.size() - 1);
    if (region_start_ > end) continue;
    // The loop below adds onto hp[k]. Without this clearing, values from the previous sweep would
    // pile up.
    std::fill(hp.begin() + static_cast<std::ptrdiff_t>(region_start_),
              hp.begin() + static_cast<std::ptrdiff_t>(end) + 1, 0.0f);
    // Three-tap high-pass that reads only the unfiltered h, so regions can be computed separately
    // without a seam. It needs h[k - 2], hence the start at 2, and taps 0 and 1 stay zero. The
    // coefficients sum to about -0.038, so a constant offset in the filter nearly vanishes.
    for (std::size_t k = std::max<std::size_t>(2, region_start_); k <= end; ++k) {
      float v = 0.7929742f * h[k];
      v = v + hp[k];
      v = v - 0.3607213f * h[k - 1];
      v = v - 0.4704777f * h[k - 2];
      hp[k] = v;
    }
  }
}

// Updates peak, delay and gain from the current region. Returns false without touching the state
// when the filter is empty or the high-passed copy has another length.
bool FilterAnalyzer::analyze(std::size_t ch, std::size_t length) {
  State& s = states_[ch];
  const auto& hp = h_highpass_[ch];
  if (length == 0 || hp.size() != length) return false;
  const std::size_t start = region_start_;
  const std::size_t end = std::min(region_end_, length - 1);

  // Peak.
  s.peak_index = std::min(s.peak_index, length - 1);
  // The old peak competes with its present value, so a peak outside the region survives until a
  // region holds a larger tap. On a tie the old index stays, which keeps the delay from
  // flickering.
  float max_h2 = hp[s.peak_index] * hp[s.peak_index];
  for (std::size_t k = start; k <= end; ++k) {
    const float h2 = hp[k] * hp[k];
    if (h2 > max_h2) {
      max_h2 = h2;
      s.peak_index = k;
    }
  }
  // Tap index to block index: a peak at tap 200 gives a delay of 3 blocks.
  filter_delays_blocks_[ch] = static_cast<std::int32_t>(s.peak_index >> 6);
  const float peak = std::fabs(hp[s.peak_index]);

  // Gain: follows the peak once the estimate is trusted, otherwise only grows.
  if (blocks_since_reset_ > kGainTrackingBlocks && s.consistent_estimate) {
    s.gain = peak;
  } else if (s.gain != 0.0f) {
    // Before that the gain can rise but not fall. A gain of exactly 0 is left at 0 by this branch
    // and by the lower bound below.
    s.gain = std::max(s.gain, peak);
  }
  if (bounded_erl_ && s.gain != 0.0f) s.gain = std::max(s.gain, 0.01f);

  s.filter_length_blocks = to_blocks(length);
  return true;
}

// Collects floor statistics over a whole sweep and counts how long the delay holds. The length
// must be nonzero and match the high-passed copy, as analyze() checks, since length - 1 would wrap
// at zero.
void FilterAnalyzer::check_consistency(std::size_t ch, std::size_t length, const Block* render_block) {
  State& s = states_[ch];
  const auto& hp = h_highpass_[ch];
  const std::size_t start = region_start_;
  const std::size_t end = std::min(region_end_, length - 1);
  const float peak = std::fabs(hp[s.peak_index]);
  if (start == 0) {
    s.filter_floor_accum = 0.0f;
    s.filter_secondary_peak = 0.0f;
    // The window around the peak is fixed at the start of a sweep so that all its regions use the
    // same limits. A peak at tap 200 gives 136 and 328, leaving taps 136 to 327 out of the floor.
    s.filter_floor_low_limit = s.peak_index < 64 ? 0 : s.peak_index - 64;
    // A peak too near the end leaves no upper floor window (the whole tail counts as floor).
    s.filter_floor_high_limit = s.peak_index + 129 > length ? 0 : s.peak_index + 128;
  }
  const auto accumulate = [&s, &hp](std::size_t k) {
    const float a = std::fabs(hp[k]);
    s.filter_floor_accum += a;
    s.filter_secondary_peak = std::max(s.filter_secondary_peak, a);
  };
  for (std::size_t k = start; k < std::min(end + 1, s.filter_floor_low_limit); ++k) accumulate(k);
  for (std::size_t k = std::max(s.filter_floor_high_limit, start); k <= end; ++k) accumulate(k);

  // Only the last region completes the sums, so the verdict changes once per sweep and is kept in
  // between. For a peak at 200 in 768 taps the span is 136 + 768 - 328 = 576 taps.
  if (end == length - 1) {
    const std::size_t span = s.filter_floor_low_limit + length - s.filter_floor_high_limit;
    const float floor = s.filter_floor_accum / static_cast<float>(std::max<std::size_t>(1, span));
    // The peak must exceed ten times the mean floor and twice the largest floor tap. With a floor
    // of 0.01 and a secondary peak of 0.04, a peak of 0.11 passes, as both 0.1 and 0.08 lie below
    // it.
    s.significant_peak = floor * 10.0f < peak && 2.0f * s.filter_secondary_peak < peak;
  }

  // Without a significant peak or a render block the counter is frozen, not cleared.
  if (s.significant_peak && render_block != nullptr) {
    const std::int32_t d = filter_delays_blocks_[ch];
    if (s.consistent_delay_reference == d) {
      bool active = false;
      for (std::size_t c = 0; c < render_block->num_channels() && !active; ++c) {
        float e = 0.0f;
        for (float v : render_block->view(0, c)) e += v * v;
        // One loud render channel is enough. A quiet block says nothing about the echo, so it
        // neither advances nor resets the count.
        active = e > s.active_render_threshold;
      }
      if (active) ++s.consistent_estimate_counter;
    } else {
      // A changed delay restarts the count, and the block that brings the change is not counted
      // itself.
      s.consistent_estimate_counter = 0;
      s.consistent_delay_reference = d;
    }
  }
  s.consistent_estimate = s.consistent_estimate_counter > kConsistentBlocks;
}

FilterAnalyzer::Result FilterAnalyzer::finish_update() {
  Result r;
  // Channels are merged to the largest gain, the smallest delay, and consistent if at least one
  // channel is.
  r.max_echo_path_gain = states_[0].gain;
  min_filter_delay_blocks_ = filter_delays_blocks_[0];
  for (std::size_t ch = 0; ch < states_.size(); ++ch) {
    r.any_filter_consistent = r.any_filter_consistent || states_[ch].consistent_estimate;
    if (ch > 0) {
      r.max_echo_path_gain = std::max(r.max_echo_path_gain, states_[ch].gain);
      min_filter_delay_blocks_ = std::min(min_filter_delay_blocks_, filter_delays_blocks_[ch]);
    }
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
namespace {
constexpr float kErlMin = 0.01f;
constexpr float kErlMax = 1000.0f;
constexpr float kErlSmoothing = 0.1f;
constexpr std::int32_t kErlHoldBlocks = 1000;

// Per-bin maximum, NaN values ignored (on either side).
void max_into(std::array<float, SPECTRUM_BINS>& acc, const std::array<float, SPECTRUM_BINS>& v) {
  for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
    if (std::isnan(acc[k]) || v[k] > acc[k]) acc[k] = v[k];
  }
}

// Counts a hold down by one block. Below zero the count has no further meaning, so it stops at
// the lowest value instead of overflowing after months of blocks.
bool hold_expired(std::int32_t& counter) {
  if (counter > std::numeric_limits<std::int32_t>::min()) --counter;
  return counter <= 0;
}
}  // namespace

ErlEstimator::ErlEstimator(std::size_t startup_phase_length_blocks)
    : startup_phase_length_blocks_(startup_phase_length_blocks) {
  // Starts at the upper limit, so measured ratios pull the estimate down from there.
  erl_.fill(kErlMax);
}

void ErlEstimator::update(std::span<const std::uint8_t> converged,
                          std::span<const std::array<float, SPECTRUM_BINS>> render,
                          std::span<const std::array<float, SPECTRUM_BINS>> capture) {
  ++blocks_since_reset_;
  const std::size_t n = std::min(converged.size(), capture.size());
  bool any = false;
  for (std::size_t ch = 0; ch < n; ++ch) any = any || converged[ch] != 0;
  // An early return leaves both the estimates and their hold counters as they were.
  if (!any || render.empty() || blocks_since_reset_ < startup_phase_length_blocks_) return;

  std::array<float, SPECTRUM_BINS> y2;
  if (capture.size() == 1) {
    y2 = capture[0];
  } else {
    // y2 is uninitialised until the first converged channel is copied in. The check on any above
    // guarantees that there is one.
    bool first = true;
    for (std::size_t ch = 0; ch < n; ++ch) {
      if (converged[ch] == 0) continue;
      if (first) {
        y2 = capture[ch];
        first = false;
      } else {
        max_into(y2, capture[ch]);
      }
    }
  }
  std::array<float, SPECTRUM_BINS> x2 = render[0];
  for (std::size_t ch = 1; ch < render.size(); ++ch) max_into(x2, render[ch]);

  // The outermost bins are not measured but copied from their neighbours further down. Bin k
  // therefore uses hold counter k - 1.
  for (std::size_t k = 1; k < SPECTRUM_BINS - 1; ++k) {
    if (x2[k] > kMinRenderPowerPerBin) {
      const float ratio = y2[k] / x2[k];
      if (ratio < erl_[k]) {
        hold_counters_[k - 1] = kErlHoldBlocks;
        // Moves a tenth of the way towards a lower ratio: from 1000 with a ratio of 10 the result
        // is 901. Higher ratios are ignored here, so the estimate rises only through the expired
        // hold.
        erl_[k] = std::max(erl_[k] + kErlSmoothing * (ratio - erl_[k]), kErlMin);
      }
    }
  }
  for (std::size_t k = 1; k < SPECTRUM_BINS - 1; ++k) {
    // Runs for quiet bins too. Once expired, a hold stays expired until the next drop, so the
    // estimate doubles every block: from 1 it takes ten steps to reach the cap of 1000.
    if (hold_expired(hold_counters_[k - 1])) erl_[k] = std::min(2.0f * erl_[k], kErlMax);
  }
  erl_[0] = erl_[1];
  erl_[SPECTRUM_BINS - 1] = erl_[SPECTRUM_BINS - 2];

  float x2_sum = 0.0f, y2_sum = 0.0f;
  for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) x2_sum += x2[k];
  for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) y2_sum += y2[k];
  // The full-band estimate repeats the same scheme on power sums, with its own hold counter.
  if (x2_sum > kMinRenderPowerFullBand) {
    const float ratio = y2_sum / x2_sum;
    if (ratio < erl_time_domain_) {
      hold_counter_time_domain_ = kErlHoldBlocks;
      erl_time_domain_ = std::max(erl_time_domain_ + kErlSmoothing * (ratio - erl_time_domain_), kErlMin);
    }
  }
  if (hold_expired(hold_counter_time_domain_)) erl_time_domain_ = std::min(2.0f * erl_time_domain_, kErlMax);
}

}  // namespace kalmet::aec3
