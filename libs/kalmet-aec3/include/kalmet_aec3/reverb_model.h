// The reverberant tail of the echo: render power decaying block by block, the decay factor
// (fixed, or estimated from the late part of the adaptive filter) and the tail's spectral shape.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kalmet_aec3/common.h"
#include "kalmet_aec3/config.h"

namespace kalmet::aec3 {

// Keeps one running power spectrum of the tail between blocks. A caller feeds in a block's render
// power through one of the two update methods and then reads reverb(). AecState::update feeds the
// spectrum one slot past the direct path, so that the direct path power it adds afterwards is not
// counted twice.
class ReverbModel {
 public:
  using Bins = std::array<float, SPECTRUM_BINS>;
  void reset() { reverb_.fill(0.0f); }
  void update_reverb(const Bins& power_spectrum, const Bins& scaling, float decay);
  // Takes a single gain for the whole spectrum, where update_reverb takes one per bin. AecState
  // passes 1.0 to get the unshaped render tail.
  void update_reverb_no_freq_shaping(const Bins& power_spectrum, float scaling, float decay);
  const Bins& reverb() const { return reverb_; }

 private:
  Bins reverb_{};
};

class ReverbDecayEstimator {
 public:
  explicit ReverbDecayEstimator(const EchoCanceller3Config& config);
  void update(std::span<const float> filter, std::optional<float> quality, std::int32_t filter_delay_blocks,
              bool usable_linear_filter, bool stationary_block);
  // The mild value is returned only when the caller asks for it and the adaptive estimate is off.
  // With adaptation on, both kinds of request get decay_.
  float decay(bool mild) const { return mild && !use_adaptive_echo_decay_ ? mild_decay_ : decay_; }
  std::span<const float> previous_gains() const { return previous_gains_; }
  std::size_t block_to_analyze() const { return block_to_analyze_; }
  float smoothing_constant() const { return smoothing_constant_; }

 private:
  void reset_estimation();
  void analyze_block(std::span<const float> filter);
  void estimate_decay(std::span<const float> filter, std::int32_t peak_block);
  void accumulate_early(float v, float smoothing);
  std::size_t early_reverb_length() const;
  void restart_early();

  // Early reverberation: regression numerators over sections of 6 overlapping blocks.
  std::vector<float> numerators_smooth_;
  std::vector<float> numerators_;
  std::size_t coefficients_counter_ = 0;
  std::size_t block_counter_ = 0;
  std::size_t n_sections_ = 0;
  std::vector<float> previous_gains_;
  std::size_t filter_length_blocks_;
  std::size_t filter_length_coefficients_;
  std::size_t late_reverb_start_ = 3;
  std::size_t late_reverb_end_ = 3;
  std::size_t block_to_analyze_ = 0;
  std::size_t estimation_region_candidate_size_ = 0;
  // Late reverberation: linear regression of log2 energy against tap index.
  float nz_ = 0.0f;
  float nn_ = 0.0f;
  float count_ = 0.0f;
  std::int32_t num_points_ = 0;
  std::int32_t n_ = 0;
  float decay_;
  float mild_decay_;
  float tail_gain_ = 0.0f;
  float smoothing_constant_ = 0.0f;
  bool use_adaptive_echo_decay_;
  bool estimation_region_identified_ = false;
};

class ReverbFrequencyResponse {
 public:
  using Bins = std::array<float, SPECTRUM_BINS>;
  explicit ReverbFrequencyResponse(bool use_conservative_tail_frequency_response)
      : conservative_(use_conservative_tail_frequency_response) {}
  void update(std::span<const Bins> frequency_response, std::int32_t filter_delay_blocks,
              std::optional<float> quality, bool stationary_block);
  const Bins& tail_response() const { return tail_response_; }
  float average_decay() const { return average_decay_; }

 private:
  float average_decay_ = 0.0f;
  Bins tail_response_{};
  bool conservative_;
};

// Keeps decay and tail shape estimators in vectors, while the getters hand out the results of the
// first channel alone.
class ReverbModelEstimator {
 public:
  using Bins = std::array<float, SPECTRUM_BINS>;
  ReverbModelEstimator(const EchoCanceller3Config& config, std::size_t channels);
  // The spans are parallel and indexed by capture channel. AecState::update calls this as its last
  // step, once the filter delays, quality estimates and usability flags of the block are settled,
  // so the new decay is first used by the following update.
  void update(std::span<const std::vector<float>> impulse_responses,
              std::span<const std::vector<Bins>> frequency_responses,
              std::span<const std::optional<float>> linear_filter_qualities,
              std::span<const std::int32_t> filter_delays_blocks,
              std::span<const std::uint8_t> usable_linear_estimates, bool stationary_block);
  // Reads element 0, so the object must be built with at least one channel.
  float reverb_decay(bool mild) const { return decay_estimators_[0].decay(mild); }
  const Bins& reverb_frequency_response() const { return frequency_responses_[0].tail_response(); }

 private:
  std::vector<ReverbDecayEstimator> decay_estimators_;
  std::vector<ReverbFrequencyResponse> frequency_responses_;
};

}  // namespace kalmet::aec3
