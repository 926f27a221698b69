/*
 * Predicts from recent frame levels that a channel is about to clip and proposes how far to lower
 * the microphone level. analyze() stores one mean square and one peak per channel and frame in a
 * ring buffer; estimate_clipped_level_step() compares the newest window with an older reference
 * window from the same ring. Depending on the mode it looks for a shrinking distance between peak
 * and RMS, or projects the coming peak. No step is given until the ring holds enough frames, which
 * is also the state after reset().
 */
#include "kalmet_agc2/clipping_predictor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "platform/events.h"

namespace kalmet::agc2 {

namespace {

// Gain in dB for each volume 0..255, from -56 through 0 at volume 48 up to 64. The values never
// decrease, and the downward search in estimate_clipped_level_step() depends on that.
constexpr std::int32_t kGainMap[256] = {
    -56, -54, -52, -50, -48, -47, -45, -43, -42, -40, -38, -37, -35, -34, -33, -31,
    -30, -29, -27, -26, -25, -24, -23, -22, -20, -19, -18, -17, -16, -15, -14, -14,
    -13, -12, -11, -10, -9, -8, -8, -7, -6, -5, -5, -4, -3, -2, -2, -1,
    0, 0, 1, 1, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8,
    8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 13, 14, 14, 15, 15,
    15, 16, 16, 17, 17, 17, 18, 18, 18, 19, 19, 19, 20, 20, 21, 21,
    21, 22, 22, 22, 23, 23, 23, 24, 24, 24, 24, 25, 25, 25, 26, 26,
    26, 27, 27, 27, 28, 28, 28, 28, 29, 29, 29, 30, 30, 30, 30, 31,
    31, 31, 32, 32, 32, 32, 33, 33, 33, 33, 34, 34, 34, 35, 35, 35,
    35, 36, 36, 36, 36, 37, 37, 37, 38, 38, 38, 38, 39, 39, 39, 39,
    40, 40, 40, 40, 41, 41, 41, 41, 42, 42, 42, 42, 43, 43, 43, 44,
    44, 44, 44, 45, 45, 45, 45, 46, 46, 46, 46, 47, 47, 47, 47, 48,
    48, 48, 48, 49, 49, 49, 49, 50, 50, 50, 50, 51, 51, 51, 51, 52,
    52, 52, 52, 53, 53, 53, 53, 54, 54, 54, 54, 55, 55, 55, 55, 56,
    56, 56, 56, 57, 57, 57, 57, 58, 58, 58, 58, 59, 59, 59, 59, 60,
    60, 60, 60, 61, 61, 61, 61, 62, 62, 62, 62, 63, 63, 63, 63, 64};

// Saturating float-to-int conversion, NaN to 0.
std::int32_t saturating_int(float v) {
  if (std::isnan(v)) return 0;
  // As a float, 2147483647 rounds to 2^31, so the comparison catches every value too large for the
  // cast, whose result would be undefined.
  if (v >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

}  // namespace

std::int32_t volume_gain_db(std::int32_t volume) {
  if (volume < 0 || volume > 255) throw std::out_of_range("volume must be 0..255, got " + std::to_string(volume));
  return kGainMap[volume];
}

ClippingPredictorLevelBuffer::ClippingPredictorLevelBuffer(std::int32_t capacity) {
  if (capacity > 100) {
    diag::warn("kalmet_agc2::clipping_predictor_level_buffer",
               "[agc]: ClippingPredictorLevelBuffer exceeds the maximum allowed capacity. Capacity: " +
                   std::to_string(capacity),
               {});
  }
  // A large capacity is only warned about and still allocated. Anything below 2, negative values
  // included, becomes 1, so the ring is never empty storage.
  data_.assign(static_cast<std::size_t>(capacity < 2 ? 1 : capacity), Level{});
}

void ClippingPredictorLevelBuffer::push(Level level) {
  tail_ = tail_ + 1 >= capacity() ? 0 : tail_ + 1;
  size_ = std::min(size_ + 1, capacity());
  data_[static_cast<std::size_t>(tail_)] = level;
}

void ClippingPredictorLevelBuffer::reset() {
  // The old levels stay in data_; a size of zero keeps them from being read, and the tail of -1
  // makes the next push land in slot 0.
  tail_ = -1;
  size_ = 0;
}

std::optional<ClippingPredictorLevelBuffer::Level> ClippingPredictorLevelBuffer::compute_partial_metrics(
    std::int32_t delay, std::int32_t num_items) const {
  // A delay of 0 starts at the newest frame. The whole span must have been filled: delay 2 with 2
  // items needs 4 stored frames.
  if (num_items <= 0 || delay < 0 || size_ < delay + num_items) return std::nullopt;
  float sum = 0.0f, max = 0.0f;
  for (std::int32_t k = 0; k < num_items; ++k) {
    // Walks back in time and wraps below zero: with a capacity of 5 and the tail at 1, delay 2
    // reads slot 4 and then slot 3.
    std::int32_t idx = tail_ - delay - k;
    while (idx < 0) idx += capacity();
    const Level& l = data_[static_cast<std::size_t>(idx)];
    sum += l.average;
    if (l.max > max) max = l.max;
  }
  return Level{sum / static_cast<float>(num_items), max};
}

std::unique_ptr<ClippingPredictor> ClippingPredictor::create(std::size_t num_channels,
                                                             const ClippingPredictorConfig& config) {
  // A disabled predictor is a null pointer, so callers have to test the result before using it.
  if (!config.enabled) return nullptr;
  return std::unique_ptr<ClippingPredictor>(new ClippingPredictor(num_channels, config));
}

ClippingPredictor::ClippingPredictor(std::size_t num_channels, const ClippingPredictorConfig& config)
    : config_(config), integer_threshold_(saturating_int(config.clipping_threshold)) {
  buffers_.reserve(num_channels);
  for (std::size_t c = 0; c < num_channels; ++c) {
    // The ring holds just enough for the delayed reference window. A window_length above that sum
    // can never be filled, and the estimate would then always be empty.
    buffers_.emplace_back(config.reference_window_length + config.reference_window_delay);
  }
}

void ClippingPredictor::analyze(Channels channels) {
  // Checked before any push, so a refused call leaves the buffers untouched. With fewer channels
  // than buffers, the remaining buffers keep their old frames.
  if (channels.size() > buffers_.size()) {
    throw std::out_of_range("clipping predictor: " + std::to_string(channels.size()) + " channels for " +
                            std::to_string(buffers_.size()));
  }
  for (std::size_t c = 0; c < channels.size(); ++c) {
    float sum = 0.0f, peak = 0.0f;
    for (float v : channels[c]) {
      sum += v * v;
      const float a = std::fabs(v);
      if (a > peak) peak = a;
    }
    buffers_[c].push({sum / static_cast<float>(channels[c].size()), peak});
  }
}

void ClippingPredictor::reset() {
  for (auto& b : buffers_) b.reset();
}

std::optional<std::int32_t> ClippingPredictor::estimate_clipped_level_step(std::size_t channel, std::int32_t level,
                                                                           std::int32_t default_step,
                                                                           std::int32_t min_mic_level,
                                                                           std::int32_t max_mic_level) const {
  const auto& buffer = buffers_.at(channel);
  if (level <= min_mic_level) return std::nullopt;
  std::int32_t step = default_step;
  if (config_.mode == ClippingPredictorConfig::Mode::ClippingEventPrediction) {
    const auto window = buffer.compute_partial_metrics(0, config_.window_length);
    if (!window) return std::nullopt;
    const float peak_dbfs = dbfs_from_amplitude(window->max);
    if (!(peak_dbfs > config_.clipping_threshold)) return std::nullopt;
    const auto reference = buffer.compute_partial_metrics(config_.reference_window_delay, config_.reference_window_length);
    if (!reference) return std::nullopt;
    // The crest factor is peak minus RMS in dB. Clipping flattens peaks while the RMS keeps
    // growing, so a drop beyond the margin counts as a sign of it: with a margin of 3 and a
    // reference of 15, a crest of 10 triggers and 13 does not.
    const float crest = peak_dbfs - dbfs_from_amplitude(std::sqrt(window->average));
    const float reference_crest =
        dbfs_from_amplitude(reference->max) - dbfs_from_amplitude(std::sqrt(reference->average));
    if (!(reference_crest - config_.crest_factor_margin > crest)) return std::nullopt;
  } else {
    const auto reference = buffer.compute_partial_metrics(config_.reference_window_delay, config_.reference_window_length);
    const auto window = buffer.compute_partial_metrics(0, config_.window_length);
    if (!reference || !window) return std::nullopt;
    const float threshold = static_cast<float>(integer_threshold_);
    if (!(dbfs_from_amplitude(window->max) > threshold)) return std::nullopt;
    // Adds the older crest factor to the present RMS to estimate the next peak: an RMS of -12 dBFS
    // and a crest of 15 dB project to 3 dBFS.
    const float projected = dbfs_from_amplitude(std::sqrt(window->average)) +
                            (dbfs_from_amplitude(reference->max) - dbfs_from_amplitude(std::sqrt(reference->average)));
    if (!(projected > threshold)) return std::nullopt;
    if (config_.mode == ClippingPredictorConfig::Mode::AdaptiveStepClippingPeakPrediction) {
      // The overshoot is rounded up to whole dB, so 2.2 becomes -3. A projection at or below 0
      // dBFS gives no negative change, and the default step stays.
      const std::int32_t g = saturating_int(-std::ceil(projected));
      if (g < 0) {
        const std::int32_t target_change = std::max(g, -15);
        const std::int32_t base = volume_gain_db(level);
        // Lowers the volume until the table gain has dropped enough, by 15 dB at most. From level
        // 100 (23 dB) a change of -3 stops at 93 (20 dB), a step of 7, which counts only if it
        // exceeds the default.
        std::int32_t v = level;
        while (v > min_mic_level && kGainMap[v] - base > target_change) --v;
        step = std::max(default_step, level - v);
      }
    }
  }
  // std::clamp is undefined when its bounds are crossed, hence the check just before it.
  if (min_mic_level > max_mic_level) {
    throw std::invalid_argument("min > max. min = " + std::to_string(min_mic_level) +
                                ", max = " + std::to_string(max_mic_level));
  }
  // The returned step is the change after clamping: level 100 with step 15 and minimum 90 yields
  // 10, while level 255 with maximum 200 yields 55.
  const std::int32_t new_level = std::clamp(level - step, min_mic_level, max_mic_level);
  if (level - new_level > 0) return level - new_level;
  return std::nullopt;
}

}  // namespace kalmet::agc2
