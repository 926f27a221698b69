/*
 * Filters low frequencies out of each channel with a cascade of three biquads. The sample rate
 * given at construction selects the coefficients, and the cascades carry their history between
 * calls, so the frames of a channel must be passed in order.
 */
#include "kalmet/high_pass_filter.h"

#include <stdexcept>
#include <string>

#include "kalmet/audio_buffer.h"

namespace kalmet {

using common_audio::BiquadCoefficients;

// Supports 16, 32 and 48 kHz only. Other rates return nullopt, which the constructor turns into an
// exception instead of filtering at the wrong cutoff.
std::optional<std::array<BiquadCoefficients, 3>> HighPassFilter::coefficients_for(
    std::uint32_t sample_rate) {
  switch (sample_rate) {
    case 16000:
      return std::array<BiquadCoefficients, 3>{{
          {-1.8816873f, 0.8880585f, 0.87735397f, -1.754684f, 0.87735397f},
          {-1.9760355f, 0.97797084f, 1.0f, -1.9998101f, 1.0f},
          {-1.9942658f, 0.99548614f, 1.0f, -1.9996692f, 1.0f},
      }};
    case 32000:
      return std::array<BiquadCoefficients, 3>{{
          {-1.9407109f, 0.9423513f, 0.91020554f, -1.8204049f, 0.91020554f},
          {-1.9884346f, 0.9889212f, 1.0f, -1.9999526f, 1.0f},
          {-1.9974347f, 0.9977402f, 1.0f, -1.9999173f, 1.0f},
      }};
    case 48000:
      return std::array<BiquadCoefficients, 3>{{
          {-1.96045f, 0.9611863f, 0.921379f, -1.8427552f, 0.921379f},
          {-1.9923834f, 0.9926001f, 1.0f, -1.9999789f, 1.0f},
          {-1.998357f, 0.99849284f, 1.0f, -1.9999633f, 1.0f},
      }};
    default:
      return std::nullopt;
  }
}

HighPassFilter::HighPassFilter(std::uint32_t sample_rate, std::size_t num_channels)
    : sample_rate_(sample_rate) {
  const auto coefficients = coefficients_for(sample_rate);
  if (!coefficients) {
    throw std::invalid_argument("no high-pass filter coefficients for " +
                                std::to_string(sample_rate) + " Hz");
  }
  cascades_.reserve(num_channels);
  // Each channel gets its own cascade, since sharing one would mix the channels' histories.
  for (std::size_t c = 0; c < num_channels; ++c) cascades_.emplace_back(*coefficients);
}

void HighPassFilter::process_channel(std::size_t c, std::span<float> samples) {
  if (c >= cascades_.size()) {
    throw std::out_of_range("high-pass filter has no cascade for channel " + std::to_string(c));
  }
  cascades_[c].process_in_place(samples);
}

// With split-band data only band 0 is filtered, as it holds the lowest frequencies; the filter
// must then have been built for the band's rate, not the full rate. A buffer with more channels
// than the filter throws after the earlier channels have already been changed.
void HighPassFilter::process(AudioBuffer& buffer, bool use_split_band_data) {
  for (std::size_t c = 0; c < buffer.num_channels(); ++c) {
    process_channel(c, use_split_band_data ? buffer.split_band(c, 0) : buffer.channel(c));
  }
}

}  // namespace kalmet
