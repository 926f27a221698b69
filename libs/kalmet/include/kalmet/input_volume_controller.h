// Recommends an input (microphone) volume 0..255: lower when the capture clips (or is predicted
// to), and towards the volume that puts the speech level measured by gain controller 2 inside a
// target range.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kalmet/audio_buffer.h"
#include "kalmet_agc2/clipping_predictor.h"

namespace kalmet {

struct InputVolumeControllerConfig {
  std::int32_t min_volume = 20;
  std::int32_t clipping_min_volume = 70;
  std::int32_t clipping_step = 15;
  float clipping_ratio_threshold = 0.1f;
  std::int32_t clipping_wait_frames = 300;
  std::int32_t target_max_dbfs = -18;
  std::int32_t target_min_dbfs = -30;
  std::int32_t update_wait_frames = 0;
  float speech_probability_threshold = 0.5f;
  float speech_ratio_threshold = 0.8f;
  bool clipping_predictor_enabled = false;
};

struct ChannelVolumeController {
  std::int32_t min_volume;
  std::int32_t clipping_min_volume;
  std::int32_t max_volume = 255;
  std::int32_t volume = 0;
  std::int32_t recommended_volume = 0;
  std::int32_t update_wait_frames;
  std::int32_t frames_since_update = 0;
  std::int32_t speech_frames_since_update = 0;
  float speech_probability_threshold;
  float speech_ratio_threshold;
  bool check_volume_next = true;
  bool startup = true;
  bool first_frame = true;
};

class InputVolumeController {
 public:
  InputVolumeController(const InputVolumeControllerConfig& config, std::size_t num_channels);
  // The volume the frame was recorded with and the capture buffer before band splitting.
  void analyze_input(std::int32_t applied_volume, AudioBuffer& audio);
  // None without an analysis since the last recommendation.
  std::optional<std::int32_t> recommend_input_volume(float speech_probability, std::optional<float> speech_level_dbfs);

  const std::vector<ChannelVolumeController>& channels() const { return channels_; }
  std::int32_t recommended_volume() const { return recommended_volume_; }
  const agc2::ClippingPredictor* clipping_predictor() const { return predictor_.get(); }

 private:
  void aggregate(std::optional<std::int32_t> applied);
  void set_volume_after_clipping(ChannelVolumeController& c, std::int32_t step);
  void update_volume(ChannelVolumeController& c, std::int32_t error);

  std::unique_ptr<agc2::ClippingPredictor> predictor_;
  std::vector<ChannelVolumeController> channels_;
  std::optional<std::int32_t> applied_volume_;
  std::size_t num_channels_;
  std::size_t controlling_channel_ = 0;
  std::int32_t min_volume_;
  std::int32_t clipping_step_;
  float clipping_ratio_threshold_;
  std::int32_t clipping_wait_frames_;
  std::int32_t frames_since_clipping_check_;
  std::int32_t target_max_dbfs_;
  std::int32_t target_min_dbfs_;
  std::int32_t recommended_volume_ = 0;
  bool use_predicted_step_;
  std::vector<std::span<float>> predictor_channels_;
};

}  // namespace kalmet
