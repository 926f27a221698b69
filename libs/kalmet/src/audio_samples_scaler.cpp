#include "kalmet/audio_samples_scaler.h"

#include <algorithm>

#include "kalmet/audio_buffer.h"

namespace kalmet {

void AudioSamplesScaler::process(AudioBuffer& buffer) {
  const std::size_t n = buffer.buffer_num_frames();
  if (static_cast<std::int64_t>(n) != frame_length_) {
    frame_length_ = static_cast<std::int32_t>(n);
    inverse_frame_length_ = 1.0f / static_cast<float>(n);
  }
  if (wanted_gain_ == 1.0f && applied_gain_ == wanted_gain_) return;

  const std::size_t channels = buffer.num_channels();
  if (applied_gain_ == wanted_gain_) {
    for (std::size_t c = 0; c < channels; ++c) {
      for (float& v : buffer.channel(c).first(n)) v *= applied_gain_;
    }
  } else {
    const float increment = (wanted_gain_ - applied_gain_) * inverse_frame_length_;
    for (std::size_t c = 0; c < channels; ++c) {
      float g = applied_gain_;
      auto samples = buffer.channel(c).first(n);
      for (std::size_t i = 0; i < n; ++i) {
        g = increment > 0.0f ? std::min(g + increment, wanted_gain_)
                             : std::max(g + increment, wanted_gain_);
        // The float sum of n increments can stop a hair short of the target; the last sample
        // gets the target itself so that the next frame continues without a step.
        if (i + 1 == n) g = wanted_gain_;
        samples[i] *= g;
      }
    }
  }
  applied_gain_ = wanted_gain_;
  for (std::size_t c = 0; c < channels; ++c) {
    for (float& v : buffer.channel(c).first(n)) v = std::clamp(v, -32768.0f, 32767.0f);
  }
}

}  // namespace kalmet
