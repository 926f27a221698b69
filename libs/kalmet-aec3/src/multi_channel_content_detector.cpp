/*
 * Decides whether render audio truly differs between its first two channels. Frames with a large
 * enough difference feed one counter and the others a second; the counters switch a persistent
 * state on after a hysteresis and off after a timeout.
 */
#include "kalmet_aec3/multi_channel_content_detector.h"

#include <cmath>
#include <limits>

#include "kalmet_common_audio/checks.h"

namespace kalmet::aec3 {

namespace {
std::int64_t saturating_frames(float seconds) {
  const float frames = 100.0f * seconds;
  if (std::isnan(frames)) return 0;
  // As a float this literal rounds to 2^63, the first value the cast could not represent.
  if (frames >= 9.2233720e18f) return std::numeric_limits<std::int64_t>::max();
  if (frames <= -9.2233720e18f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(frames);
}
}  // namespace

// With detection off the state is fixed by the channel count; with it on, the state starts as no
// persistent content.
MultiChannelContentDetector::MultiChannelContentDetector(bool detect_content,
                                                         std::size_t num_render_channels,
                                                         float detection_threshold,
                                                         std::int32_t timeout_seconds,
                                                         float hysteresis_seconds)
    : has_timeout_(timeout_seconds >= 1),
      timeout_frames_(100 * static_cast<std::int64_t>(timeout_seconds)),
      hysteresis_frames_(saturating_frames(hysteresis_seconds)),
      detection_threshold_(detection_threshold),
      detection_enabled_(detect_content),
      persistent_content_(num_render_channels >= 2 && !detect_content) {}

// Returns true only when the persistent state changed in this call.
bool MultiChannelContentDetector::update_detection(
    const std::vector<std::vector<std::span<const float>>>& frame) {
  if (!detection_enabled_) return false;
  if (frame.empty()) common_audio::fail("render frame without bands");
  bool content = false;
  if (frame[0].size() >= 2) {
    for (const auto& band : frame) {
      if (band.size() < 2) common_audio::fail("render band with fewer than two channels");
      const std::size_t n = std::min(band[0].size(), band[1].size());
      for (std::size_t i = 0; i < n && !content; ++i) {
        if (std::fabs(band[0][i] - band[1][i]) > detection_threshold_) content = true;
      }
      if (content) break;
    }
  }
  // Counters saturate instead of wrapping.
  if (content) {
    if (consecutive_content_frames_ < std::numeric_limits<std::int64_t>::max()) {
      ++consecutive_content_frames_;
    }
    frames_since_content_ = 0;
  } else {
    consecutive_content_frames_ = 0;
    if (frames_since_content_ < std::numeric_limits<std::int64_t>::max()) ++frames_since_content_;
  }
  const bool before = persistent_content_;
  // The comparison is strict: a hysteresis of 2 s is 200 frames, so the 201st content frame in a
  // row switches the state on.
  if (consecutive_content_frames_ > hysteresis_frames_) persistent_content_ = true;
  if (has_timeout_ && frames_since_content_ >= timeout_frames_) persistent_content_ = false;
  // Evaluated after the switch, so a frame is never both temporary and persistent content.
  temporary_content_ = content && !persistent_content_;
  return before != persistent_content_;
}

}  // namespace kalmet::aec3
