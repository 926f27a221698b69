/*
 * Models the echo tail as power that shrinks by a constant factor per block, and learns that
 * factor and the tail's spectral shape from the adaptive filter. ReverbModel accumulates the tail;
 * ReverbDecayEstimator fits a line to the log energy of the filter taps, and
 * ReverbFrequencyResponse scales the direct-path response down to tail level. ReverbModelEstimator
 * runs one pair of estimators per channel. The decay fit is spread over many updates: each one
 * analyses a single filter block, and a closing update turns the sums into a decay and plans the
 * region for the next pass.
 */
#include "kalmet_aec3/reverb_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kalmet::aec3 {

namespace {
constexpr std::size_t kEarlyReverbMinSections = 9;
// These limits are compared with unnormalised regression sums, so they are tied to the section
// length of six blocks and to 64 taps per block.
constexpr float kEarlyReverbRiseLimit = 10137.791f;
constexpr float kEarlyReverbFallLimit = -23734.955f;

// The factor is 1/64, so the result is a mean only for spans of exactly one 64-tap block.
float mean_square(std::span<const float> taps) {
  float s = 0.0f;
  for (float v : taps) s += v * v;
  return s * 0.015625f;
}
}  // namespace

void ReverbModel::update_reverb(const Bins& power_spectrum, const Bins& scaling, float decay) {
  // The negated test also catches NaN; in that case, as with zero or negative decay, the tail
  // stays as it was.
  if (!(decay > 0.0f)) return;
  for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
    // New power is added before the decay, so it enters already attenuated by one block: tail 10,
    // power 20, scaling 0.5 and decay 0.5 give (10 + 10) * 0.5 = 10.
    reverb_[k] = (reverb_[k] + power_spectrum[k] * scaling[k]) * decay;
  }
}

void ReverbModel::update_reverb_no_freq_shaping(const Bins& power_spectrum, float scaling, float decay) {
  if (!(decay > 0.0f)) return;
  for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
    reverb_[k] = (reverb_[k] + power_spectrum[k] * scaling) * decay;
  }
}

// ---------------------------------------------------------------------------------------------
ReverbDecayEstimator::ReverbDecayEstimator(const EchoCanceller3Config& config)
    : numerators_smooth_(config.filter.refined.length_blocks > 9 ? config.filter.refined.length_blocks - 9 : 0,
                         0.0f),
      numerators_(numerators_smooth_.size(), 0.0f),
      previous_gains_(config.filter.refined.length_blocks, 0.0f),
      filter_length_blocks_(config.filter.refined.length_blocks),
      filter_length_coefficients_(config.filter.refined.length_blocks * BLOCK_SIZE),
      decay_(std::fabs(config.echo_path_strength.default_decay)),
      mild_decay_(std::fabs(config.echo_path_strength.nearend_decay)),
      use_adaptive_echo_decay_(config.echo_path_strength.default_decay < 0.0f) {}

// Clears the running section sums but keeps numerators_smooth_ and n_sections_, so smoothing
// carries over from pass to pass.
void ReverbDecayEstimator::restart_early() {
  coefficients_counter_ = 0;
  block_counter_ = 0;
  std::fill(numerators_.begin(), numerators_.end(), 0.0f);
}

// Drops the pass in progress and its planned region; the learned decay_ and the stored block gains
// survive.
void ReverbDecayEstimator::reset_estimation() {
  restart_early();
  nz_ = 0.0f;
  nn_ = -0.0f;
  count_ = 0.0f;
  num_points_ = 0;
  n_ = 0;
  estimation_region_identified_ = false;
  smoothing_constant_ = 0.0f;
  late_reverb_start_ = 0;
  late_reverb_end_ = 0;
  block_to_analyze_ = 0;
  estimation_region_candidate_size_ = 0;
}

void ReverbDecayEstimator::update(std::span<const float> filter, std::optional<float> quality,
                                  std::int32_t filter_delay_blocks, bool usable_linear_filter,
                                  bool stationary_block) {
  if (stationary_block) return;
  // The length test comes first because the unsigned subtraction would wrap for short filters. The
  // delay bound guarantees that block delay + 3 exists: with 13 blocks, delays 1 to 9 qualify.
  const bool feasible = usable_linear_filter && filter_delay_blocks > 0 && filter_length_blocks_ > 3 &&
                        static_cast<std::size_t>(filter_delay_blocks) < filter_length_blocks_ - 3 &&
                        filter.size() == filter_length_coefficients_;
  if (!feasible) {
    reset_estimation();
    return;
  }
  // The sign of the configured default decay is the switch: a negative value enables adaptation,
  // and its magnitude is the starting decay.
  if (!use_adaptive_echo_decay_) return;
  // Holds the best quality seen during the pass, so a quality of 0.5 gives at least 0.1. No pass
  // starts or advances while it is zero.
  smoothing_constant_ = std::max(quality ? *quality * 0.2f : 0.0f, smoothing_constant_);
  if (smoothing_constant_ == 0.0f) return;
  // With 13 blocks and a peak at block 5, a pass covers blocks 8 to 12 in five updates and the
  // sixth estimates the decay.
  if (block_to_analyze_ < filter_length_blocks_) {
    analyze_block(filter);
    ++block_to_analyze_;
  } else {
    estimate_decay(filter, filter_delay_blocks);
  }
}

void ReverbDecayEstimator::analyze_block(std::span<const float> filter) {
  const std::size_t b = block_to_analyze_;
  const auto taps = filter.subspan(b * BLOCK_SIZE, BLOCK_SIZE);
  const float gain = std::max(mean_square(taps), 1e-32f);
  // A block counts as stable within roughly 10% of its previous gain: from 1.0, gains between
  // about 0.91 and 1.11 pass.
  const bool adapting = previous_gains_[b] > 1.1f * gain || previous_gains_[b] < 0.9f * gain;
  const bool below_floor = gain <= tail_gain_;
  previous_gains_[b] = gain;
  // The flag is sticky, so the candidate size counts just the unbroken run of stable blocks above
  // the tail level.
  estimation_region_identified_ = estimation_region_identified_ || adapting || below_floor;
  if (!estimation_region_identified_) ++estimation_region_candidate_size_;
  if (b > late_reverb_end_) return;
  for (float t : taps) {
    // The small offset keeps the logarithm finite for a zero tap.
    const float v = fast_log2(t * t + 1e-10f);
    if (b >= late_reverb_start_) {
      // count_ is the tap index centred on zero, which makes this sum the numerator of a
      // least-squares slope.
      nz_ += count_ * v;
      count_ += 1.0f;
      ++n_;
    }
    accumulate_early(v, smoothing_constant_);
  }
}

// Adds one log-energy value to the slope sums of all overlapping six-block sections that contain
// the current block. Block 7 belongs to sections 2 to 7, and its centred position grows by 64 with
// each earlier section. An empty numerator list makes last -1, so the loop is skipped.
void ReverbDecayEstimator::accumulate_early(float v, float smoothing) {
  const std::int64_t bc = static_cast<std::int64_t>(block_counter_);
  const std::int64_t first = std::max<std::int64_t>(bc - 5, 0);
  const std::int64_t last = std::min<std::int64_t>(bc, static_cast<std::int64_t>(numerators_.size()) - 1);
  if (last >= first) {
    float e = (static_cast<float>(coefficients_counter_) - 191.5f) * v +
              static_cast<float>(bc - last) * (64.0f * v);
    for (std::int64_t idx = last; idx >= first; --idx) {
      numerators_[static_cast<std::size_t>(idx)] += e;
      e += 64.0f * v;
    }
  }
  if (++coefficients_counter_ == BLOCK_SIZE) {
    // Sections beyond the numerator list (short filters) have nothing to smooth.
    if (block_counter_ >= 5 && block_counter_ - 5 < numerators_.size()) {
      // A section is complete once its sixth block ends: after block 5, section 0 is smoothed and
      // n_sections_ becomes 1.
      float& s = numerators_smooth_[block_counter_ - 5];
      s += smoothing * (numerators_[block_counter_ - 5] - s);
      n_sections_ = block_counter_ - 4;
    }
    ++block_counter_;
    coefficients_counter_ = 0;
  }
}

// Returns how many blocks after the start still behave unlike the later tail, taken from the last
// deviating section among 1 to 8. With exactly nine sections there is no tail to compare with, so
// min_tail stays infinite and the fall limit alone decides.
std::size_t ReverbDecayEstimator::early_reverb_length() const {
  if (n_sections_ < kEarlyReverbMinSections) return 0;
  const std::size_t end = std::min(n_sections_, numerators_smooth_.size());
  float min_tail = std::numeric_limits<float>::infinity();
  for (std::size_t k = kEarlyReverbMinSections; k < end; ++k) min_tail = std::min(min_tail, numerators_smooth_[k]);
  min_tail *= 0.9f;
  std::size_t length = 0;
  for (std::size_t k = 1; k <= 8 && k < numerators_smooth_.size(); ++k) {
    const float n = numerators_smooth_[k];
    if (n > kEarlyReverbRiseLimit || (n < kEarlyReverbFallLimit && n < min_tail)) length = k + 1;
  }
  return length;
}

void ReverbDecayEstimator::estimate_decay(std::span<const float> filter, std::int32_t peak_block) {
  const std::size_t peak = static_cast<std::size_t>(peak_block);
  block_to_analyze_ = std::min(peak + 3, filter_length_blocks_);
  const float first_gain = mean_square(filter.subspan(block_to_analyze_ * BLOCK_SIZE, BLOCK_SIZE));
  tail_gain_ = mean_square(filter.subspan(filter.size() - BLOCK_SIZE, BLOCK_SIZE));
  float peak_energy = 0.0f;
  for (float t : filter.subspan(peak * BLOCK_SIZE, BLOCK_SIZE)) peak_energy = std::max(peak_energy, t * t);
  const bool valid = 2.0f * tail_gain_ < first_gain && peak_energy < 100.0f;
  // Stricter than valid: with a tail of 1 and a first gain of 3 the decay may still be updated,
  // but the next pass does not search for a region.
  const bool sufficient = first_gain > 4.0f * tail_gain_;

  const std::size_t early_size = early_reverb_length();
  const std::int64_t late_size = static_cast<std::int64_t>(estimation_region_candidate_size_) -
                                 static_cast<std::int64_t>(early_size);
  if (late_size >= 5) {
    // The sums belong to the region planned by the previous pass, so they are used only if exactly
    // that many taps were collected.
    if (valid && n_ == num_points_ && num_points_ != 0) {
      // nz_ / nn_ is the log2 slope per tap; a slope of -1/64 gives exp2(-1) = 0.5 per block.
      float fresh = nn_ == 0.0f ? 1.0f : std::exp2(64.0f * nz_ / nn_);
      // A fresh value may fall at most 3% below the current decay, while a rise is bounded just by
      // 0.95.
      fresh = std::max(fresh, 0.97f * decay_);
      fresh = std::min(fresh, 0.95f);
      fresh = std::max(fresh, 0.02f);
      decay_ += (fresh - decay_) * smoothing_constant_;
    }
    num_points_ = static_cast<std::int32_t>(late_size * 64);
    const float N = static_cast<float>(num_points_);
    nz_ = 0.0f;
    // This is the sum of squared centred indices, N(N² - 1)/12. For 320 taps the index starts at
    // -159.5 and the sum is 2730640.
    nn_ = (N * N - 1.0f) * N * 0.083333336f;
    count_ = num_points_ > 0 ? -N * 0.5f + 0.5f : 0.0f;
    n_ = 0;
    late_reverb_start_ = peak + 3 + early_size;
    // The end is inclusive: peak 5, seven candidate blocks and an early length of 2 give blocks 10
    // to 14.
    late_reverb_end_ = block_to_analyze_ + estimation_region_candidate_size_ - 1;
  } else {
    nz_ = 0.0f;
    nn_ = -0.0f;
    count_ = 0.0f;
    num_points_ = 0;
    n_ = 0;
    late_reverb_start_ = 0;
    late_reverb_end_ = 0;
  }
  // Starting with the flag set keeps the candidate size at zero, so the next pass cannot plan a
  // late region.
  estimation_region_identified_ = !(valid && sufficient);
  estimation_region_candidate_size_ = 0;
  smoothing_constant_ = 0.0f;
  restart_early();
}

// ---------------------------------------------------------------------------------------------
void ReverbFrequencyResponse::update(std::span<const Bins> frequency_response, std::int32_t filter_delay_blocks,
                                     std::optional<float> quality, bool stationary_block) {
  if (stationary_block || !quality || frequency_response.empty() || filter_delay_blocks < 0 ||
      static_cast<std::size_t>(filter_delay_blocks) >= frequency_response.size()) {
    return;
  }
  const Bins& direct = frequency_response[static_cast<std::size_t>(filter_delay_blocks)];
  const Bins& tail = frequency_response.back();
  float direct_energy = 0.0f, tail_energy = 0.0f;
  // Bin 0 is left out of both energy sums, so DC does not influence the ratio.
  for (std::size_t k = 1; k < SPECTRUM_BINS; ++k) direct_energy += direct[k];
  for (std::size_t k = 1; k < SPECTRUM_BINS; ++k) tail_energy += tail[k];
  const float average = direct_energy == 0.0f ? 0.0f : tail_energy / direct_energy;
  average_decay_ += (average - average_decay_) * (0.2f * *quality);
  for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
    tail_response_[k] = direct[k] * average_decay_;
    if (conservative_) tail_response_[k] = std::max(tail_response_[k], tail[k]);
  }
  for (std::size_t k = 1; k + 1 < SPECTRUM_BINS; ++k) {
    // Dips are raised to the mean of their neighbours: 1 between 4 and 2 becomes 3. The update is
    // in place, so the left neighbour is already smoothed and raised values can spread towards
    // higher bins.
    tail_response_[k] = std::max(tail_response_[k], 0.5f * (tail_response_[k - 1] + tail_response_[k + 1]));
  }
}

// ---------------------------------------------------------------------------------------------
ReverbModelEstimator::ReverbModelEstimator(const EchoCanceller3Config& config, std::size_t channels)
    : decay_estimators_(std::max<std::size_t>(1, channels), ReverbDecayEstimator(config)),
      frequency_responses_(std::max<std::size_t>(1, channels),
                           ReverbFrequencyResponse(config.echo_path_strength.use_conservative_tail_frequency_response)) {}

void ReverbModelEstimator::update(std::span<const std::vector<float>> impulse_responses,
                                  std::span<const std::vector<Bins>> frequency_responses,
                                  std::span<const std::optional<float>> qualities,
                                  std::span<const std::int32_t> delays, std::span<const std::uint8_t> usable,
                                  bool stationary_block) {
  // Channels missing from any input are skipped and keep their earlier estimates.
  const std::size_t channels = std::min({decay_estimators_.size(), impulse_responses.size(),
                                         frequency_responses.size(), qualities.size(), delays.size(),
                                         usable.size()});
  for (std::size_t ch = 0; ch < channels; ++ch) {
    frequency_responses_[ch].update(frequency_responses[ch], delays[ch], qualities[ch], stationary_block);
    // The usable flag gates just the decay; the frequency response relies on quality and delay.
    decay_estimators_[ch].update(impulse_responses[ch], qualities[ch], delays[ch], usable[ch] != 0,
                                 stationary_block);
  }
}

}  // namespace kalmet::aec3
