// A plain store of float samples, frames by channels, channel-major, optionally viewed as equal
// frequency bands: band b of channel c is the contiguous slice starting at
// c * num_frames + b * num_frames_per_band.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kalmet::common_audio {

class ChannelBuffer {
 public:
  // Throws, in this order: "num_bands must be > 0", "num_channels must be > 0",
  // "num_frames ({}) must be divisible by num_bands ({})".
  ChannelBuffer(std::size_t num_frames, std::size_t num_channels, std::size_t num_bands = 1);

  std::span<float> channel(std::size_t c);
  std::span<const float> channel(std::size_t c) const;
  std::span<float> band(std::size_t c, std::size_t b);
  std::span<const float> band(std::size_t c, std::size_t b) const;

  // "num_channels ({}) exceeds allocated ({})" when n is above the capacity.
  void set_num_channels(std::size_t n);

  // Views of, and owned copies of, the first n channels.
  std::vector<std::span<float>> channel_views(std::size_t n);
  std::vector<std::vector<float>> channel_copies(std::size_t n) const;

  std::size_t num_frames() const { return num_frames_; }
  std::size_t num_frames_per_band() const { return num_frames_per_band_; }
  std::size_t num_allocated_channels() const { return num_allocated_channels_; }
  std::size_t num_channels() const { return num_channels_; }
  std::size_t num_bands() const { return num_bands_; }

 private:
  void check_channel(std::size_t c) const;

  std::vector<float> data_;
  std::size_t num_frames_;
  std::size_t num_frames_per_band_;
  std::size_t num_allocated_channels_;
  std::size_t num_channels_;
  std::size_t num_bands_;
};

}  // namespace kalmet::common_audio
