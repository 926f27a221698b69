// The working buffer of one stream (capture or render) for one 10 ms frame. Takes the caller's
// channels (full scale 1.0) at the input rate, holds them on the 16-bit scale (full scale 32768)
// at the processing rate (full band and, at 32 and 48 kHz, split into 160-sample bands), and
// hands them back at the output rate. Everything, scratch included, is allocated at
// construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kalmet/splitting_filter.h"
#include "kalmet_common_audio/channel_buffer.h"
#include "kalmet_common_audio/push_sinc_resampler.h"

namespace kalmet {

class AudioBuffer {
 public:
  // Rates in Hz; frame counts are rate / 100. Throws "num_channels must be > 0".
  AudioBuffer(std::uint32_t input_rate, std::size_t input_num_channels, std::uint32_t buffer_rate,
              std::size_t buffer_num_channels, std::uint32_t output_rate);

  // One slice per input channel, each input_num_frames long, full scale 1.0.
  void copy_from(std::span<const std::span<const float>> channels);
  // Fills stream_num_channels destination slices (each at least output_num_frames long), the
  // ones beyond the active channels as copies of channel 0.
  void copy_to(std::size_t stream_num_channels, std::span<const std::span<float>> destination);
  // Moves the samples into another buffer at its processing rate, on the 16-bit scale.
  void copy_to_buffer(AudioBuffer& destination);

  // Band splitting; throw std::logic_error when the buffer has a single band.
  void split_into_frequency_bands();
  void merge_frequency_bands();

  // "num_channels ({}) exceeds allocated ({})" above the capacity.
  void set_num_channels(std::size_t n);
  void set_downmixing_to_specific_channel(std::size_t channel);
  void set_downmixing_by_averaging();

  std::size_t num_channels() const { return num_channels_; }
  std::size_t num_bands() const { return num_bands_; }
  std::size_t buffer_num_frames() const { return buffer_num_frames_; }
  std::size_t num_split_frames() const { return num_split_frames_; }
  std::size_t input_num_frames() const { return input_num_frames_; }
  std::size_t output_num_frames() const { return output_num_frames_; }

  // Full-band channel c and band b of channel c (band 0 is the whole channel without splitting).
  std::span<float> channel(std::size_t c) { return data_.channel(c); }
  std::span<const float> channel(std::size_t c) const { return data_.channel(c); }
  std::span<float> split_band(std::size_t c, std::size_t b);
  common_audio::ChannelBuffer& data() { return data_; }
  common_audio::ChannelBuffer* split_data() { return split_data_ ? &*split_data_ : nullptr; }
  bool has_split_data() const { return split_data_.has_value(); }

 private:
  std::optional<SplittingFilter> splitting_filter_;
  common_audio::ChannelBuffer data_;
  std::vector<common_audio::PushSincResampler> input_resamplers_;
  std::vector<common_audio::PushSincResampler> output_resamplers_;
  std::optional<common_audio::ChannelBuffer> split_data_;
  std::size_t input_num_frames_;
  std::size_t input_num_channels_;
  std::size_t buffer_num_frames_;
  std::size_t buffer_num_channels_;
  std::size_t output_num_frames_;
  std::size_t num_channels_;
  std::size_t num_bands_;
  std::size_t num_split_frames_;
  std::size_t downmix_channel_ = 0;
  bool downmix_by_averaging_ = true;
  std::vector<float> input_scratch_;   // downmix of the input, input_num_frames
  std::vector<float> output_scratch_;  // resampled output for copy_to_buffer, output_num_frames
};

}  // namespace kalmet
