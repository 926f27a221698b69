#include "kalmet/echo_canceller3.h"

#include <algorithm>
#include <utility>

namespace kalmet {

namespace {
constexpr std::size_t kFrame = 160;

// The multichannel settings apply from the start when the render is multichannel and stereo
// detection is off; otherwise the canceller starts on the normal settings.
bool multichannel_from_start(const aec3::EchoCanceller3Config& config,
                             const std::optional<aec3::EchoCanceller3Config>& multichannel,
                             std::size_t render_channels) {
  return render_channels >= 2 && !config.multi_channel.detect_content && multichannel.has_value();
}

const aec3::EchoCanceller3Config& initial_config(const aec3::EchoCanceller3Config& config,
                                                 const std::optional<aec3::EchoCanceller3Config>& multichannel,
                                                 std::size_t render_channels) {
  return multichannel_from_start(config, multichannel, render_channels) ? *multichannel : config;
}
}  // namespace

EchoCanceller3::EchoCanceller3(const aec3::EchoCanceller3Config& config,
                               const std::optional<aec3::EchoCanceller3Config>& multichannel_config,
                               std::size_t sample_rate_hz, std::size_t num_render_channels,
                               std::size_t num_capture_channels)
    : config_(config),
      multichannel_config_(multichannel_config),
      sample_rate_hz_(sample_rate_hz),
      num_bands_(sample_rate_hz / 16000),
      num_render_input_channels_(std::max<std::size_t>(1, num_render_channels)),
      num_capture_channels_(num_capture_channels),
      multichannel_active_(multichannel_from_start(config, multichannel_config, num_render_channels)),
      detector_(initial_config(config, multichannel_config, num_render_channels).multi_channel.detect_content,
                num_render_input_channels_,
                initial_config(config, multichannel_config, num_render_channels).multi_channel.detection_threshold,
                initial_config(config, multichannel_config, num_render_channels).multi_channel.detection_timeout_seconds,
                initial_config(config, multichannel_config, num_render_channels)
                    .multi_channel.detection_hysteresis_seconds),
      render_frame_(num_bands_ * num_render_input_channels_, std::vector<float>(kFrame, 0.0f)),
      queue_(kQueueFrames, render_frame_),
      render_output_frame_(render_frame_),
      detector_view_(num_bands_, std::vector<std::span<const float>>(num_render_input_channels_)) {
  // Persistent multichannel content detected from the start (detection off, several channels)
  // sends every render channel to the canceller.
  if (detector_.is_persistent_content()) num_render_channels_to_canceller_ = num_render_input_channels_;
  build_render_side();
}

// (Re)builds everything that depends on the render channel count the canceller takes and on the
// active settings; the canceller's adaptive state starts afresh.
void EchoCanceller3::build_render_side() {
  if (driver_) {
    capture_blocks_ += driver_->capture_blocks();
    processed_blocks_ += driver_->processed_blocks();
    measured_capture_ += driver_->measured_capture_energy();
    measured_linear_ += driver_->measured_linear_energy();
  }
  driver_ = std::make_unique<aec3::FrameDriver>(active_config(), sample_rate_hz_, num_render_channels_to_canceller_,
                                                num_capture_channels_, simd::detect());
  driver_->set_measuring(measuring_);
}

void EchoCanceller3::analyze_render(AudioBuffer& render) {
  for (std::size_t b = 0; b < num_bands_; ++b) {
    for (std::size_t c = 0; c < num_render_input_channels_; ++c) {
      const auto src = render.split_band(std::min(c, render.num_channels() - 1), b);
      std::copy_n(src.begin(), kFrame, render_frame_[b * num_render_input_channels_ + c].begin());
    }
  }
  // A full queue drops the frame; the canceller misses that render audio.
  if (queue_count_ == kQueueFrames) {
    ++dropped_render_frames_;
    return;
  }
  std::swap(render_frame_, queue_[(queue_read_ + queue_count_) % kQueueFrames]);
  ++queue_count_;
}

void EchoCanceller3::drain_render_queue() {
  const std::size_t ch_in = num_render_input_channels_;
  while (queue_count_ > 0) {
    std::swap(render_output_frame_, queue_[queue_read_]);
    queue_read_ = (queue_read_ + 1) % kQueueFrames;
    --queue_count_;

    for (std::size_t b = 0; b < num_bands_; ++b) {
      for (std::size_t c = 0; c < ch_in; ++c) detector_view_[b][c] = render_output_frame_[b * ch_in + c];
    }
    if (detector_.update_detection(detector_view_)) {
      const bool persistent = detector_.is_persistent_content();
      num_render_channels_to_canceller_ = persistent ? ch_in : 1;
      multichannel_active_ = persistent && multichannel_config_.has_value();
      build_render_side();
    }
    const std::size_t ch_out = num_render_channels_to_canceller_;
    if (ch_in > ch_out && detector_.is_temporary_content()) {
      // Short-lived stereo content: the canceller hears the average of all channels.
      const float scale = 1.0f / static_cast<float>(ch_in);
      for (std::size_t b = 0; b < num_bands_; ++b) {
        auto& first = render_output_frame_[b * ch_in];
        for (std::size_t c = 1; c < ch_in; ++c) {
          const auto& other = render_output_frame_[b * ch_in + c];
          for (std::size_t i = 0; i < kFrame; ++i) first[i] += other[i];
        }
        for (float& v : first) v *= scale;
      }
    }
    // Channel c of band b; the canceller takes the first ch_out channels.
    driver_->buffer_render(
        [&](std::size_t b, std::size_t c) -> std::span<const float> { return render_output_frame_[b * ch_in + c]; });
  }
}

void EchoCanceller3::process_capture(AudioBuffer& capture, bool echo_path_gain_change) {
  drain_render_queue();
  const bool gain_change = echo_path_gain_change || detector_.is_temporary_content();
  last_gain_change_ = gain_change;
  // Cleaned in place: each sub-frame is taken in before its result is written back.
  const auto band = [&](std::size_t b, std::size_t c) { return capture.split_band(c, b); };
  driver_->process_capture(band, band, gain_change, saturated_capture_);
}

}  // namespace kalmet
