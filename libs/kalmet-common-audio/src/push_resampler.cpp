/*
 * Validates sizes and channel count, then builds one independent resampler per channel so that
 * filter history is never shared. The mono entry point checks its spans and either copies or hands
 * the block to the first resampler.
 */
#include "kalmet_common_audio/push_resampler.h"

#include <algorithm>

#include "kalmet_common_audio/checks.h"

namespace kalmet::common_audio {

PushResampler::PushResampler(std::size_t src_samples_per_channel,
                             std::size_t dst_samples_per_channel, std::size_t num_channels)
    : src_samples_per_channel_(src_samples_per_channel),
      dst_samples_per_channel_(dst_samples_per_channel),
      num_channels_(num_channels) {
  // The order of these checks decides which message a caller sees when several arguments are bad.
  if (src_samples_per_channel == 0) fail("assertion failed: src_samples_per_channel > 0");
  if (dst_samples_per_channel == 0) fail("assertion failed: dst_samples_per_channel > 0");
  if (num_channels == 0) fail("assertion failed: num_channels > 0");
  if (num_channels > kMaxChannels) fail("max " + std::to_string(kMaxChannels) + " channels supported");
  if (src_samples_per_channel > kMaxFrames) fail("source frames exceed maximum");
  if (dst_samples_per_channel > kMaxFrames) fail("destination frames exceed maximum");
  resamplers_.reserve(num_channels);
  for (std::size_t c = 0; c < num_channels; ++c) {
    // Built even when both sizes are equal, so the inner resampler's own limits on the source size
    // apply then too.
    resamplers_.emplace_back(src_samples_per_channel, dst_samples_per_channel);
  }
}

void PushResampler::resample_mono(std::span<const float> src, std::span<float> dst) {
  if (num_channels_ != 1) fail_equal(num_channels_, 1, "resample_mono requires 1 channel");
  if (src.size() != src_samples_per_channel_) fail_equal(src.size(), src_samples_per_channel_);
  if (dst.size() < dst_samples_per_channel_) {
    fail("assertion failed: dst.len() >= self.dst_samples_per_channel");
  }
  if (src_samples_per_channel_ == dst_samples_per_channel_) {
    // This path bypasses the filter, so it adds no delay and keeps no history.
    std::copy(src.begin(), src.end(), dst.begin());
    return;
  }
  resamplers_[0].resample(src, dst);
}

}  // namespace kalmet::common_audio
