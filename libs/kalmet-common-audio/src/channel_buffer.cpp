/*
 * Keeps all channels in one zero-filled block and hands out spans into it by channel or by band.
 * Every accessor computes an offset from the sizes fixed at construction, after checking its
 * indices. The number of channels in use can be changed separately, and that neither moves nor
 * clears samples.
 */
#include "kalmet_common_audio/channel_buffer.h"

#include <stdexcept>
#include <string>

#include "kalmet_common_audio/checks.h"

namespace kalmet::common_audio {

namespace {
// Returns num_bands so that the checks can sit inside the constructor's initializer list.
std::size_t checked_bands(std::size_t num_frames, std::size_t num_channels, std::size_t num_bands) {
  if (num_bands == 0) fail("num_bands must be > 0");
  if (num_channels == 0) fail("num_channels must be > 0");
  if (num_frames % num_bands != 0) {
    fail("num_frames (" + std::to_string(num_frames) + ") must be divisible by num_bands (" +
         std::to_string(num_bands) + ")");
  }
  return num_bands;
}
}  // namespace

// The checks run as part of the divisor, so zero bands is rejected before the division happens.
// With 480 frames and 3 bands, each band gets 160 frames.
ChannelBuffer::ChannelBuffer(std::size_t num_frames, std::size_t num_channels, std::size_t num_bands)
    : num_frames_(num_frames),
      num_frames_per_band_(num_frames / checked_bands(num_frames, num_channels, num_bands)),
      num_allocated_channels_(num_channels),
      num_channels_(num_channels),
      num_bands_(num_bands) {
  data_.assign(num_frames * num_channels, 0.0f);
}

void ChannelBuffer::check_channel(std::size_t c) const {
  // The limit is the allocated count, not the count in use, so channels beyond num_channels() stay
  // reachable.
  if (c >= num_allocated_channels_) {
    throw std::out_of_range("channel " + std::to_string(c) + " out of range (" +
                            std::to_string(num_allocated_channels_) + " allocated)");
  }
}

std::span<float> ChannelBuffer::channel(std::size_t c) {
  check_channel(c);
  return {data_.data() + c * num_frames_, num_frames_};
}

std::span<const float> ChannelBuffer::channel(std::size_t c) const {
  check_channel(c);
  return {data_.data() + c * num_frames_, num_frames_};
}

std::span<float> ChannelBuffer::band(std::size_t c, std::size_t b) {
  check_channel(c);
  // Without this check a band index too large would run into the next channel's samples.
  if (b >= num_bands_) throw std::out_of_range("band " + std::to_string(b) + " out of range");
  // With 480 frames and 3 bands, band 1 of channel 1 starts at 480 + 160 = 640.
  return {data_.data() + c * num_frames_ + b * num_frames_per_band_, num_frames_per_band_};
}

std::span<const float> ChannelBuffer::band(std::size_t c, std::size_t b) const {
  check_channel(c);
  if (b >= num_bands_) throw std::out_of_range("band " + std::to_string(b) + " out of range");
  return {data_.data() + c * num_frames_ + b * num_frames_per_band_, num_frames_per_band_};
}

void ChannelBuffer::set_num_channels(std::size_t n) {
  if (n > num_allocated_channels_) {
    fail("num_channels (" + std::to_string(n) + ") exceeds allocated (" +
         std::to_string(num_allocated_channels_) + ")");
  }
  // Only the count changes; samples of channels left out are still there when it is raised again.
  num_channels_ = n;
}

// The spans point into this buffer, so writes through them change it and they must not outlive it.
// An n above the allocated count throws std::out_of_range from channel().
std::vector<std::span<float>> ChannelBuffer::channel_views(std::size_t n) {
  std::vector<std::span<float>> out;
  for (std::size_t c = 0; c < n; ++c) out.push_back(channel(c));
  return out;
}

std::vector<std::vector<float>> ChannelBuffer::channel_copies(std::size_t n) const {
  std::vector<std::vector<float>> out;
  for (std::size_t c = 0; c < n; ++c) {
    const auto ch = channel(c);
    out.emplace_back(ch.begin(), ch.end());
  }
  return out;
}

}  // namespace kalmet::common_audio
