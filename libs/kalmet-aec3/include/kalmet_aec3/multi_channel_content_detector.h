// Tells whether the render channels really carry different content.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kalmet::aec3 {

class MultiChannelContentDetector {
 public:
  MultiChannelContentDetector(bool detect_content, std::size_t num_render_channels,
                              float detection_threshold, std::int32_t timeout_seconds,
                              float hysteresis_seconds);
  // frame: per band, per channel samples. Returns true when the persistent decision changed.
  bool update_detection(const std::vector<std::vector<std::span<const float>>>& frame);
  bool is_persistent_content() const { return persistent_content_; }
  bool is_temporary_content() const { return temporary_content_; }

 private:
  bool has_timeout_;
  std::int64_t timeout_frames_;
  std::int64_t hysteresis_frames_;
  std::int64_t frames_since_content_ = 0;
  std::int64_t consecutive_content_frames_ = 0;
  float detection_threshold_;
  bool detection_enabled_;
  bool persistent_content_;
  bool temporary_content_ = false;
};

}  // namespace kalmet::aec3
