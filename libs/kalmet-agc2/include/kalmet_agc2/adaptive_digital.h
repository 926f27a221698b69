// The adaptive digital gain of gain controller 2: a noise floor estimate, a saturation protector
// (headroom between delayed speech peaks and the speech level) and the controller that moves the
// gain towards the level the headroom allows, slowly and only after sustained speech.
#pragma once

#include <array>
#include <cstdint>

#include "kalmet_agc2/limiter.h"

namespace kalmet::agc2 {

inline constexpr float kVadConfidenceThreshold = 0.95f;
inline constexpr std::int32_t kAdjacentSpeechFramesThreshold = 12;

class NoiseLevelEstimator {
 public:
  // At least one channel (std::invalid_argument otherwise); the noise level in dBFS.
  float analyze(Channels channels);

 private:
  void initialize(std::int32_t sample_rate);

  std::int32_t sample_rate_ = 48000;
  float min_noise_energy_ = 1920.0f;
  float preliminary_noise_energy_ = 1920.0f;
  float noise_energy_ = 1920.0f;
  std::int32_t counter_ = 500;
  bool first_period_ = true;
  bool preliminary_set_ = false;
};

class SaturationProtectorBuffer {
 public:
  void reset() {
    next_ = 0;
    size_ = 0;
  }
  void push(float v);
  // The oldest stored peak, or none.
  bool front(float& out) const;
  std::size_t size() const { return size_; }

 private:
  std::array<float, 4> buffer_{};
  std::size_t next_ = 0;
  std::size_t size_ = 0;
};

class SaturationProtector {
 public:
  static constexpr float kInitialHeadroomDb = 20.0f;
  void analyze(float speech_probability, float peak_dbfs, float speech_level_dbfs);
  void reset();
  float headroom_db() const { return headroom_db_; }

 private:
  struct State {
    SaturationProtectorBuffer peak_delay_buffer;
    float headroom_db = kInitialHeadroomDb;
    float max_peaks_dbfs = kMinLevelDbfs;
    std::int32_t time_since_push_ms = 0;
  };
  State preliminary_, reliable_;
  std::int32_t num_adjacent_speech_frames_ = 0;
  float headroom_db_ = kInitialHeadroomDb;
};

struct AdaptiveDigitalConfig {
  float headroom_db = 5.0f;
  float max_gain_db = 50.0f;
  float initial_gain_db = 15.0f;
  float max_gain_change_db_per_second = 6.0f;
  float max_output_noise_level_dbfs = -50.0f;
};

struct FrameInfo {
  float speech_probability = 0.0f;
  float speech_level_dbfs = kMinLevelDbfs;
  float noise_rms_dbfs = kMinLevelDbfs;
  float headroom_db = 0.0f;
  float limiter_envelope_dbfs = kMinLevelDbfs;
  bool speech_level_reliable = false;
};

class AdaptiveDigitalGainController {
 public:
  // Throws std::invalid_argument for a negative maximum gain change.
  explicit AdaptiveDigitalGainController(const AdaptiveDigitalConfig& config);
  void process(const FrameInfo& info, Channels channels);
  float last_gain_db() const { return last_gain_db_; }

 private:
  AdaptiveDigitalConfig config_;
  float max_gain_change_db_per_10ms_;
  std::int32_t frames_to_gain_increase_allowed_ = kAdjacentSpeechFramesThreshold;
  float last_gain_db_;
  GainApplier gain_applier_;
};

}  // namespace kalmet::agc2
