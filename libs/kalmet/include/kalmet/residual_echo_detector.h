// Estimates how likely echo of the render is still present in the processed capture, by
// correlating per-frame render and capture powers over a range of delays.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kalmet {

class ResidualEchoDetector {
 public:
  static constexpr std::size_t kRenderBufferSize = 30;
  static constexpr std::size_t kLookbackFrames = 650;

  void analyze_render(std::span<const float> frame);
  void analyze_capture(std::span<const float> frame);
  void reset();

  float echo_likelihood() const { return echo_likelihood_; }
  float recent_maximum() const { return recent_max_; }
  float reliability() const { return reliability_; }
  std::size_t buffered_render_frames() const { return count_; }
  std::int32_t reports() const { return report_counter_; }

 private:
  // Tests reach the report step directly: the correlation is bounded by 1, so no signal drives
  // the likelihood above the report threshold.
  friend struct ResidualEchoDetectorTestPeer;
  void report_if_implausible();

  struct Stats {
    float mean = 0.0f;
    float variance = 0.0f;
    void update(float v);
  };
  struct Covariance {
    float normalized = 0.0f;
    float covariance = 0.0f;
  };

  std::array<float, kRenderBufferSize> ring_{};
  std::size_t ring_next_ = 0;
  std::size_t count_ = 0;
  std::size_t frames_since_empty_ = 0;
  std::array<float, kLookbackFrames> render_power_{};
  std::array<float, kLookbackFrames> render_mean_{};
  std::array<float, kLookbackFrames> render_std_{};
  std::array<Covariance, kLookbackFrames> covariances_{};
  std::size_t next_insertion_ = 0;
  Stats render_stats_;
  Stats capture_stats_;
  std::size_t recent_max_counter_ = 0;
  float recent_max_ = 0.0f;
  float echo_likelihood_ = 0.0f;
  float reliability_ = 0.0f;
  std::int32_t report_counter_ = 0;
  bool first_capture_call_ = true;
};

}  // namespace kalmet
