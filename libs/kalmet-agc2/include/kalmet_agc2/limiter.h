// The last stages of gain controller 2: a gain applier that ramps between frames, the limiter's
// peak envelope (20 sub-frames, one sub-frame of look-ahead) and the limiter itself, which keeps
// every sample within the 16-bit range through a fixed gain curve.
//
// A frame is a list of channels of equal length on the 16-bit scale (full scale 32768). Nothing
// here allocates after construction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kalmet::agc2 {

using Channels = std::span<const std::span<float>>;

inline constexpr float kMinLevelDbfs = -90.30899810791016f;
// 20 log10(amplitude) - 90.309 for amplitudes above 1, else -90.309.
float dbfs_from_amplitude(float amplitude);

inline constexpr std::size_t kSubFrames = 20;
inline constexpr std::size_t kMaxFrameSize = 480;

class GainApplier {
 public:
  GainApplier(bool hard_clip_samples, float initial_gain);
  // Multiplies every channel by the current gain, ramping linearly from the previous frame's.
  void apply(Channels channels);
  void set_gain(float gain) { current_gain_ = gain; }
  float gain() const { return current_gain_; }

 private:
  bool hard_clip_samples_;
  float last_gain_;
  float current_gain_;
  std::int32_t samples_per_channel_ = -1;
  float inverse_ = -1.0f;
};

class FixedDigitalLevelEstimator {
 public:
  // The peak envelope per sub-frame. A frame whose length is not a multiple of 20 has its
  // remainder in the last sub-frame.
  std::array<float, kSubFrames> compute_level(Channels channels);
  float filter_state_level() const { return filter_state_level_; }
  void set_filter_state_level(float level) { filter_state_level_ = level; }

 private:
  float filter_state_level_ = 0.0f;
};

struct InterpolatedGainCurve {
  static constexpr std::size_t kKnots = 32;
  static constexpr float kFirstKnot = 30057.2969f;
  static constexpr float kMaxInputLevel = 36766.3f;
  static float look_up_gain(float level);
};

class Limiter {
 public:
  // Throws std::invalid_argument when a channel holds more than 480 samples (nothing changed).
  void process(Channels channels);
  // The envelope after the last frame (linear), as the owner reads it.
  float envelope() const { return estimator_.filter_state_level(); }
  // The owner clears the envelope when its fixed gain changes.
  void reset_envelope() { estimator_.set_filter_state_level(0.0f); }
  float last_scaling_factor() const { return last_scaling_factor_; }

 private:
  std::array<float, kMaxFrameSize> per_sample_scaling_factors_{};
  FixedDigitalLevelEstimator estimator_;
  std::array<float, kSubFrames + 1> scaling_factors_{};
  float last_scaling_factor_ = 1.0f;
};

// Sub-frame boundaries of an n-sample frame: 20 equal parts of n / 20 samples, the last one
// also taking the n mod 20 samples left over.
inline std::size_t sub_frame_begin(std::size_t i, std::size_t n) { return i * (n / kSubFrames); }
inline std::size_t sub_frame_end(std::size_t i, std::size_t n) {
  return i + 1 == kSubFrames ? n : (i + 1) * (n / kSubFrames);
}

}  // namespace kalmet::agc2
