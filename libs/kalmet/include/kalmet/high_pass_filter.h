// Capture high-pass filter: per channel a cascade of three biquad sections with fixed
// coefficients for 16, 32 or 48 kHz, filtering the full band or the lowest band in place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kalmet_common_audio/cascaded_biquad_filter.h"

namespace kalmet {

class AudioBuffer;

class HighPassFilter {
 public:
  // The three sections (a1, a2, b0, b1, b2) for 16000, 32000 or 48000 Hz; none for other rates.
  static std::optional<std::array<common_audio::BiquadCoefficients, 3>> coefficients_for(
      std::uint32_t sample_rate);

  // Throws std::invalid_argument for a rate without coefficients.
  HighPassFilter(std::uint32_t sample_rate, std::size_t num_channels);

  // Filters each active channel of the buffer: band 0 (the whole channel when unsplit) when
  // use_split_band_data is set, else the full-band data. A buffer with more active channels than
  // the filter has cascades throws std::out_of_range.
  void process(AudioBuffer& buffer, bool use_split_band_data);
  // Filters one channel's samples through cascade c.
  void process_channel(std::size_t c, std::span<float> samples);

  std::uint32_t sample_rate() const { return sample_rate_; }
  std::size_t num_channels() const { return cascades_.size(); }

 private:
  std::vector<common_audio::CascadedBiquadFilter> cascades_;
  std::uint32_t sample_rate_;
};

}  // namespace kalmet
