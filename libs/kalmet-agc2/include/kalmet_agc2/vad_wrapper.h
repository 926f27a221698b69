// The voice activity detector as gain controller 2 uses it: frames at the controller's rate
// resampled to 24 kHz, a recurrent network over 42 features per 10 ms, its memory cleared every
// reset period. Returns the raw speech probability of each frame.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "kalmet_agc2/rnn_vad/features.h"
#include "kalmet_agc2/rnn_vad/rnn.h"
#include "kalmet_common_audio/push_resampler.h"
#include "kalmet_simd/simd.h"

namespace kalmet::agc2 {

class MonoVad {
 public:
  virtual ~MonoVad() = default;
  virtual std::int32_t sample_rate_hz() const = 0;
  virtual void reset() = 0;
  virtual float analyze(std::span<const float> frame) = 0;
};

class RnnMonoVad final : public MonoVad {
 public:
  RnnMonoVad(std::span<const std::int8_t> weights, simd::SimdBackend backend);
  std::int32_t sample_rate_hz() const override { return 24000; }
  void reset() override { rnn_.reset(); }
  float analyze(std::span<const float> frame) override;

 private:
  rnn_vad::FeaturesExtractor features_;
  rnn_vad::RnnVad rnn_;
  std::array<float, rnn_vad::kFeatures> feature_vector_{};
};

class VadWrapper {
 public:
  // The network with the given parameter table (default: the engine's trained table).
  VadWrapper(std::int32_t reset_period_ms, simd::SimdBackend backend, std::int32_t sample_rate_hz,
             std::span<const std::int8_t> weights = rnn_vad::trained_weights());
  VadWrapper(std::int32_t reset_period_ms, std::unique_ptr<MonoVad> vad, std::int32_t sample_rate_hz);
  // One 10 ms frame at the wrapper's rate.
  float analyze(std::span<const float> frame);

 private:
  std::array<float, 240> resampled_frame_{};
  common_audio::PushResampler resampler_;
  std::unique_ptr<MonoVad> vad_;
  std::int32_t reset_period_frames_;
  std::int32_t time_to_reset_;
};

}  // namespace kalmet::agc2
