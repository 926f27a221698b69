// Multiplies the full-band data of an AudioBuffer by a gain, ramping linearly from the previous
// gain to a new one within one frame, then saturates to [-32768, 32767].
#pragma once

#include <cstdint>

namespace kalmet {

class AudioBuffer;

class AudioSamplesScaler {
 public:
  explicit AudioSamplesScaler(float initial_gain) : applied_gain_(initial_gain), wanted_gain_(initial_gain) {}

  void set_gain(float gain) { wanted_gain_ = gain; }
  void process(AudioBuffer& buffer);

  float applied_gain() const { return applied_gain_; }
  float wanted_gain() const { return wanted_gain_; }

 private:
  float applied_gain_;
  float wanted_gain_;
  std::int32_t frame_length_ = -1;
  float inverse_frame_length_ = -1.0f;
};

}  // namespace kalmet
