// Analysis of the refined filter's impulse response (direct-path delay, echo path gain,
// consistency over time, a high-pass filtered copy for the reverb model) and the echo return
// loss estimate (minimum statistics per bin and over the whole band).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kalmet_aec3/common.h"
#include "kalmet_aec3/config.h"
#include "kalmet_aec3/render_delay_buffer.h"

namespace kalmet::aec3 {

// Looks at one region of 64 taps per update so that the cost per block stays bounded; quantities
// that need the whole filter (its floor, whether the peak is significant) are concluded when a
// sweep reaches the last tap.
class FilterAnalyzer {
 public:
  struct State {
    std::size_t peak_index = 0;
    std::size_t filter_length_blocks = 0;
    std::size_t filter_floor_low_limit = 0;
    std::size_t filter_floor_high_limit = 0;
    std::size_t consistent_estimate_counter = 0;
    float filter_floor_accum = 0.0f;
    float filter_secondary_peak = 0.0f;
    float active_render_threshold = 0.0f;
    std::int32_t consistent_delay_reference = -10;
    bool significant_peak = false;
    float gain = 1.0f;
    bool consistent_estimate = false;
  };
  struct Result {
    bool any_filter_consistent = false;
    float max_echo_path_gain = 0.0f;
  };

  FilterAnalyzer(const EchoCanceller3Config& config, std::size_t num_capture_channels);

  // filters: one impulse response per capture channel, all of channel 0's length.
  Result update(std::span<const std::vector<float>> filters, const RenderBuffer& render);
  // As above with the render block at a delay of d blocks supplied by the caller (d >= 0).
  template <class BlockAtDelay>
  Result update_with(std::span<const std::vector<float>> filters, BlockAtDelay&& block_at_delay) {
    begin_update(filters);
    for (std::size_t ch = 0; ch < states_.size() && ch < filters.size(); ++ch) {
      // The consistency check looks at the render block at the delay this update found.
      if (analyze(ch, filters[ch].size())) {
        check_consistency(ch, filters[ch].size(), block_at_delay(filter_delays_blocks_[ch]));
      }
    }
    return finish_update();
  }
  void reset();

  std::span<const std::int32_t> filter_delays_blocks() const { return filter_delays_blocks_; }
  std::int32_t min_filter_delay_blocks() const { return min_filter_delay_blocks_; }
  const std::vector<std::vector<float>>& adjusted_filters() const { return h_highpass_; }
  std::size_t filter_length_blocks() const { return states_[0].filter_length_blocks; }
  float gain(std::size_t ch) const { return states_[ch].gain; }
  const State& state(std::size_t ch) const { return states_[ch]; }
  std::size_t region_start() const { return region_start_; }
  std::size_t region_end() const { return region_end_; }

 private:
  void begin_update(std::span<const std::vector<float>> filters);
  // Peak, delay, gain, length; false when the channel's filter cannot be analysed.
  bool analyze(std::size_t ch, std::size_t length);
  // Filter floor, significant peak and the consistency counter, with the render block at the
  // channel's delay (none: the counter is left alone).
  void check_consistency(std::size_t ch, std::size_t length, const Block* render_block);
  Result finish_update();

  std::vector<std::vector<float>> h_highpass_;
  std::vector<State> states_;
  std::vector<std::int32_t> filter_delays_blocks_;
  std::uint64_t blocks_since_reset_ = 0;
  std::size_t region_start_ = 0;
  std::size_t region_end_ = 0;
  float default_gain_;
  std::int32_t min_filter_delay_blocks_ = 0;
  bool bounded_erl_;
};

// Echo return loss: falls quickly towards a lower observed capture/render ratio and, after 1000
// blocks without a lower one, rises by doubling each block.
class ErlEstimator {
 public:
  explicit ErlEstimator(std::size_t startup_phase_length_blocks = 500);
  // converged: one flag (non-zero = converged) per capture channel.
  void update(std::span<const std::uint8_t> converged_filters,
              std::span<const std::array<float, SPECTRUM_BINS>> render_spectra,
              std::span<const std::array<float, SPECTRUM_BINS>> capture_spectra);
  void reset() { blocks_since_reset_ = 0; }
  const std::array<float, SPECTRUM_BINS>& erl() const { return erl_; }
  float erl_time_domain() const { return erl_time_domain_; }

  static constexpr float kMinRenderPowerPerBin = 44015068.0f;
  static constexpr float kMinRenderPowerFullBand = 2.8609795e9f;

 private:
  std::size_t startup_phase_length_blocks_;
  std::size_t blocks_since_reset_ = 0;
  std::array<float, SPECTRUM_BINS> erl_;
  std::array<std::int32_t, SPECTRUM_BINS - 2> hold_counters_{};
  float erl_time_domain_ = 1000.0f;
  std::int32_t hold_counter_time_domain_ = 0;
};

}  // namespace kalmet::aec3
