// Predicts, per capture channel, that the microphone is about to clip, from a short history of
// frame levels: by comparing crest factors (event kind) or by projecting the coming peak (peak
// kinds), and proposes by how many volume steps to lower the input volume.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kalmet_agc2/limiter.h"

namespace kalmet::agc2 {

struct ClippingPredictorConfig {
  enum class Mode : std::uint8_t { ClippingEventPrediction = 0, AdaptiveStepClippingPeakPrediction = 1,
                                   FixedStepClippingPeakPrediction = 2 };
  bool enabled = false;
  Mode mode = Mode::ClippingEventPrediction;
  std::int32_t window_length = 5;
  std::int32_t reference_window_length = 5;
  std::int32_t reference_window_delay = 5;
  float clipping_threshold = -1.0f;  // dBFS
  float crest_factor_margin = 3.0f;  // dB
};

class ClippingPredictorLevelBuffer {
 public:
  struct Level {
    float average = 0.0f;  // mean square of a frame
    float max = 0.0f;      // peak absolute sample
  };
  // A capacity below 2 becomes 1; above 100 a warning is logged and the buffer is still built.
  explicit ClippingPredictorLevelBuffer(std::int32_t capacity);
  void push(Level level);
  void reset();
  // Mean of the averages and largest max over num_items entries ending `delay` entries before
  // the newest; none while fewer entries are stored.
  std::optional<Level> compute_partial_metrics(std::int32_t delay, std::int32_t num_items) const;
  std::int32_t size() const { return size_; }
  std::int32_t capacity() const { return static_cast<std::int32_t>(data_.size()); }

 private:
  std::vector<Level> data_;
  std::int32_t tail_ = -1;
  std::int32_t size_ = 0;
};

// The input volume gain map: the gain in dB each volume 0..255 stands for.
std::int32_t volume_gain_db(std::int32_t volume);

class ClippingPredictor {
 public:
  // None when the configuration is disabled.
  static std::unique_ptr<ClippingPredictor> create(std::size_t num_channels, const ClippingPredictorConfig& config);
  // One frame; at most as many channels as the predictor has (std::out_of_range otherwise).
  void analyze(Channels channels);
  void reset();
  // Throws std::invalid_argument "min > max. min = {}, max = {}" for a bad volume range.
  std::optional<std::int32_t> estimate_clipped_level_step(std::size_t channel, std::int32_t level,
                                                          std::int32_t default_step, std::int32_t min_mic_level,
                                                          std::int32_t max_mic_level) const;

 private:
  ClippingPredictor(std::size_t num_channels, const ClippingPredictorConfig& config);
  ClippingPredictorConfig config_;
  std::vector<ClippingPredictorLevelBuffer> buffers_;
  std::int32_t integer_threshold_ = 0;
};

}  // namespace kalmet::agc2
