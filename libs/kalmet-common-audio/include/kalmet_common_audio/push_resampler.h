// One PushSincResampler per channel (up to 8 channels, up to 3840 frames per channel), with a
// mono entry point that copies unchanged when source and destination sizes are equal.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "kalmet_common_audio/push_sinc_resampler.h"

namespace kalmet::common_audio {

class PushResampler {
 public:
  static constexpr std::size_t kMaxChannels = 8;
  static constexpr std::size_t kMaxFrames = 3840;

  // Throws, in this order: "assertion failed: src_samples_per_channel > 0",
  // "assertion failed: dst_samples_per_channel > 0", "assertion failed: num_channels > 0",
  // "max 8 channels supported", "source frames exceed maximum",
  // "destination frames exceed maximum".
  PushResampler(std::size_t src_samples_per_channel, std::size_t dst_samples_per_channel,
                std::size_t num_channels);

  // Requires one channel ("resample_mono requires 1 channel"), a source of exactly
  // src_samples_per_channel and a destination of at least dst_samples_per_channel
  // ("assertion failed: dst.len() >= self.dst_samples_per_channel").
  void resample_mono(std::span<const float> src, std::span<float> dst);

 private:
  std::vector<PushSincResampler> resamplers_;
  std::size_t src_samples_per_channel_;
  std::size_t dst_samples_per_channel_;
  std::size_t num_channels_;
};

}  // namespace kalmet::common_audio
