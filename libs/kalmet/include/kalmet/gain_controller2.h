// Gain controller 2: measures each capture frame (voice activity, peak, RMS, noise), keeps a
// speech level estimate, optionally drives the input volume controller and the adaptive digital
// gain, then applies the fixed digital gain and the limiter, in place on the full-band data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kalmet/audio_buffer.h"
#include "kalmet/input_volume_controller.h"
#include "kalmet_agc2/adaptive_digital.h"
#include "kalmet_agc2/limiter.h"
#include "kalmet_agc2/vad_wrapper.h"
#include "kalmet_simd/simd.h"

namespace kalmet {

struct GainController2Config {
  float fixed_gain_db = 0.0f;
  float headroom_db = 5.0f;
  float max_gain_db = 50.0f;
  float initial_gain_db = 15.0f;
  float max_gain_rate_db_per_s = 6.0f;
  float max_noise_dbfs = -50.0f;
  bool adaptive_digital_enabled = false;
  bool input_volume_control = false;
};

// The speech level of gain controller 2: a weighted mean of speech-frame RMS levels, committed
// after 12 adjacent speech frames.
class SpeechLevelEstimator {
 public:
  explicit SpeechLevelEstimator(float initial_level_dbfs);
  void update(float rms_dbfs, float speech_probability);
  void reset();
  float level_dbfs() const { return level_dbfs_; }
  bool is_confident() const { return is_confident_; }

 private:
  struct State {
    float level_sum;
    float weight_sum;
    std::int32_t time_to_confidence_ms;
  };
  float initial_level_dbfs_;
  State preliminary_, reliable_;
  float level_dbfs_;
  std::int32_t adjacent_speech_frames_ = 0;
  bool is_confident_ = false;
};

class GainController2 {
 public:
  GainController2(const GainController2Config& config, const InputVolumeControllerConfig& ivc_config,
                  std::uint32_t sample_rate_hz, std::size_t num_channels, bool use_internal_vad);
  // Clears the pending recommendation, then lets the input volume controller see the frame.
  void analyze_input_volume(std::int32_t applied_volume, AudioBuffer& audio);
  void process(bool applied_volume_changed, AudioBuffer& audio);

  std::optional<std::int32_t> recommended_input_volume() const { return recommended_input_volume_; }
  bool input_volume_control() const { return input_volume_controller_ != nullptr; }
  const SpeechLevelEstimator* speech_level() const { return speech_level_ ? &*speech_level_ : nullptr; }
  const agc2::Limiter& limiter() const { return limiter_; }
  float last_speech_probability() const { return last_speech_probability_; }
  std::optional<float> adaptive_gain_db() const {
    return adaptive_ ? std::optional<float>(adaptive_->last_gain_db()) : std::nullopt;
  }

 private:
  bool adaptive_enabled_;
  std::optional<agc2::SaturationProtector> saturation_protector_;
  std::unique_ptr<InputVolumeController> input_volume_controller_;
  std::unique_ptr<agc2::VadWrapper> vad_;
  std::optional<std::int32_t> recommended_input_volume_;
  agc2::Limiter limiter_;
  std::optional<agc2::NoiseLevelEstimator> noise_level_;
  std::optional<agc2::AdaptiveDigitalGainController> adaptive_;
  agc2::GainApplier fixed_gain_applier_;
  std::optional<SpeechLevelEstimator> speech_level_;
  float last_speech_probability_ = 0.0f;
  std::vector<std::span<float>> channels_;  // the active full-band channels of this frame
};

}  // namespace kalmet
