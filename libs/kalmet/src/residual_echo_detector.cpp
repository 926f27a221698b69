/*
 * Estimates how likely it is that echo remains in the capture by correlating the frame powers of
 * render and capture over a range of lags. analyze_render() queues one power value per frame, and
 * analyze_capture() takes the oldest and updates the running statistics. The strongest
 * correlation, weighted by how long the detector has been running, becomes the likelihood.
 */
#include "kalmet/residual_echo_detector.h"

#include <algorithm>
#include <cmath>

#include "kalmet/diagnostics.h"

namespace kalmet {

namespace {
constexpr float kAlpha = 0.001f;
constexpr float kKeep = 0.999f;
constexpr float kGuard = 0.0001f;
constexpr float kReportThreshold = 1.1f;
constexpr std::int32_t kMaxReports = 5;
constexpr std::size_t kRecentMaxWindow = 1000;

float power(std::span<const float> frame) {
  if (frame.empty()) return 0.0f;
  float s = 0.0f;
  for (float v : frame) s += v * v;
  return s / static_cast<float>(frame.size());
}
}  // namespace

void ResidualEchoDetector::Stats::update(float v) {
  // The mean moves first and the deviation is taken from the new mean. A weight of 0.001 gives a
  // memory of roughly 1000 frames.
  mean = kKeep * mean + kAlpha * v;
  const float d = v - mean;
  variance = kKeep * variance + kAlpha * d * d;
}

void ResidualEchoDetector::analyze_render(std::span<const float> frame) {
  if (count_ == 0) {
    frames_since_empty_ = 0;
  } else if (frames_since_empty_ >= kRenderBufferSize) {
    --count_;  // drop the oldest
    frames_since_empty_ = 0;
  }
  ++frames_since_empty_;
  ring_[ring_next_] = power(frame);
  ring_next_ = (ring_next_ + 1) % kRenderBufferSize;
  count_ = std::min(count_ + 1, kRenderBufferSize);
}

void ResidualEchoDetector::analyze_capture(std::span<const float> frame) {
  if (first_capture_call_) {
    // Render queued before the first capture frame belongs to no capture.
    ring_.fill(0.0f);
    ring_next_ = 0;
    count_ = 0;
    first_capture_call_ = false;
    return;
  }
  if (count_ == 0) return;
  // The oldest entry lies count_ places behind the write position. In a ring of 10 with ring_next_
  // at 2 and three entries, that is (2 + 10 - 3) % 10 = 9.
  const float r = ring_[(ring_next_ + kRenderBufferSize - count_) % kRenderBufferSize];
  --count_;

  render_stats_.update(r);
  const std::size_t i = next_insertion_;
  render_power_[i] = r;
  render_mean_[i] = render_stats_.mean;
  render_std_[i] = std::sqrt(render_stats_.variance);

  const float c = power(frame);
  capture_stats_.update(c);
  const float s = std::sqrt(capture_stats_.variance);

  echo_likelihood_ = 0.0f;
  std::size_t j = i;
  // Lag d pairs the current capture power with the render power taken d captures ago, walking
  // backward through the circular history. Each render value is used with the mean and deviation
  // stored alongside it, and kGuard keeps silence from dividing by zero.
  for (std::size_t d = 0; d < kLookbackFrames; ++d) {
    Covariance& cv = covariances_[d];
    cv.covariance = kKeep * cv.covariance +
                    kAlpha * (c - capture_stats_.mean) * (render_power_[j] - render_mean_[j]);
    cv.normalized = cv.covariance / (render_std_[j] * s + kGuard);
    if (cv.normalized > echo_likelihood_) echo_likelihood_ = cv.normalized;
    j = j == 0 ? kLookbackFrames - 1 : j - 1;
  }
  // Checked before the value is scaled and capped at 1, which would hide an implausible result.
  report_if_implausible();
  // Rises from 0 toward 1 and reaches about 0.63 after 1000 frames, so early correlations from
  // little data count for less.
  reliability_ = kKeep * reliability_ + kAlpha;
  echo_likelihood_ = std::min(reliability_ * echo_likelihood_, 1.0f);

  // A maximum is held for about 1000 frames and then fades by 1 percent per frame until a larger
  // likelihood replaces it.
  if (recent_max_counter_ >= kRecentMaxWindow - 1) {
    recent_max_ *= 0.99f;
  } else {
    ++recent_max_counter_;
  }
  if (echo_likelihood_ > recent_max_) {
    recent_max_ = echo_likelihood_;
    recent_max_counter_ = 0;
  }
  next_insertion_ = i + 1 == kLookbackFrames ? 0 : i + 1;
}

// A normalised correlation cannot exceed 1 by much; a larger value means the internal state is
// broken. Reported a few times per detector, never more, so a broken state cannot flood the log.
void ResidualEchoDetector::report_if_implausible() {
  if (echo_likelihood_ > kReportThreshold && report_counter_ < kMaxReports) {
    const std::pair<std::string_view, float> fields[] = {{"echo_likelihood", echo_likelihood_},
                                                         {"reliability", reliability_}};
    diagnostics::report({diagnostics::Level::Error, "kalmet::residual_echo_detector",
                         "echo detector internal state: echo likelihood > 1.1", fields});
    ++report_counter_;
  }
}

// Clears the signal state only. The report count stays, so resetting does not allow more log
// entries, and the next capture frame is not treated as the first one again.
void ResidualEchoDetector::reset() {
  ring_.fill(0.0f);
  ring_next_ = 0;
  count_ = 0;
  render_power_.fill(0.0f);
  render_mean_.fill(0.0f);
  render_std_.fill(0.0f);
  covariances_.fill(Covariance{});
  render_stats_ = Stats{};
  capture_stats_ = Stats{};
  recent_max_counter_ = 0;
  recent_max_ = 0.0f;
  echo_likelihood_ = 0.0f;
  reliability_ = 0.0f;
  next_insertion_ = 0;
}

}  // namespace kalmet
