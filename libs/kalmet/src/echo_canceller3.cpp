#include "kalmet/echo_canceller3.h"

#include <algorithm>
#include <utility>

namespace kalmet {

namespace {
constexpr std::size_t kFrame = 160;
constexpr std::size_t kSub = 80;
}  // namespace

EchoCanceller3::EchoCanceller3(const aec3::EchoCanceller3Config& config, std::size_t sample_rate_hz,
                               std::size_t num_render_channels, std::size_t num_capture_channels)
    : num_bands_(sample_rate_hz / 16000),
      num_render_input_channels_(num_render_channels),
      num_capture_channels_(num_capture_channels),
      // Mono render: the canceller gets channel 0 of the render input.
      canceller_(config, sample_rate_hz, 1, num_capture_channels, simd::detect()),
      render_frame_(num_bands_ * num_render_channels, std::vector<float>(kFrame, 0.0f)),
      queue_(kQueueFrames, render_frame_),
      render_output_frame_(render_frame_),
      render_blocker_(num_bands_, 1),
      render_block_(num_bands_, 1),
      render_view_(num_bands_, std::vector<std::span<const float>>(1)),
      output_framer_(num_bands_, num_capture_channels),
      capture_blocker_(num_bands_, num_capture_channels),
      capture_block_(num_bands_, num_capture_channels),
      linear_block_(1, num_capture_channels),
      capture_out_(num_bands_ * num_capture_channels, std::vector<float>(kSub, 0.0f)),
      capture_view_(num_bands_, std::vector<std::span<const float>>(num_capture_channels)),
      capture_out_view_(num_bands_, std::vector<std::span<float>>(num_capture_channels)) {
  for (std::size_t b = 0; b < num_bands_; ++b) {
    for (std::size_t c = 0; c < num_capture_channels; ++c) {
      capture_out_view_[b][c] = capture_out_[b * num_capture_channels + c];
    }
  }
}

void EchoCanceller3::analyze_render(AudioBuffer& render) {
  for (std::size_t b = 0; b < num_bands_; ++b) {
    for (std::size_t c = 0; c < num_render_input_channels_; ++c) {
      const auto src = render.split_band(std::min(c, render.num_channels() - 1), b);
      std::copy_n(src.begin(), kFrame, render_frame_[b * num_render_input_channels_ + c].begin());
    }
  }
  if (queue_count_ == kQueueFrames) {
    ++dropped_render_frames_;
    return;
  }
  std::swap(render_frame_, queue_[(queue_read_ + queue_count_) % kQueueFrames]);
  ++queue_count_;
}

void EchoCanceller3::run_block(bool gain_change) {
  ++capture_blocks_;
  double y2 = 0.0;
  if (measuring_) {
    for (std::size_t c = 0; c < num_capture_channels_; ++c) {
      for (float v : capture_block_.view(0, c)) y2 += double(v) * v;
    }
  }
  if (canceller_.process_capture(gain_change, saturated_capture_, capture_block_, linear_block_)) {
    ++processed_blocks_;
    if (measuring_) {
      measured_capture_ += y2;
      for (std::size_t c = 0; c < num_capture_channels_; ++c) {
        for (float v : linear_block_.view(0, c)) measured_linear_ += double(v) * v;
      }
    }
  }
}

void EchoCanceller3::process_capture(AudioBuffer& capture, bool echo_path_gain_change) {
  // Render first, through the canceller's own render entry so that it knows render has started.
  while (queue_count_ > 0) {
    std::swap(render_output_frame_, queue_[queue_read_]);
    queue_read_ = (queue_read_ + 1) % kQueueFrames;
    --queue_count_;
    for (std::size_t k = 0; k < 2; ++k) {
      for (std::size_t b = 0; b < num_bands_; ++b) {
        render_view_[b][0] = std::span<const float>(render_output_frame_[b * num_render_input_channels_])
                                 .subspan(k * kSub, kSub);
      }
      render_blocker_.insert_sub_frame_and_extract_block(render_view_, render_block_);
      canceller_.buffer_render(render_block_);
    }
    if (render_blocker_.is_block_available()) {
      render_blocker_.extract_block(render_block_);
      canceller_.buffer_render(render_block_);
    }
  }
  for (std::size_t k = 0; k < 2; ++k) {
    for (std::size_t b = 0; b < num_bands_; ++b) {
      for (std::size_t c = 0; c < num_capture_channels_; ++c) {
        capture_view_[b][c] = std::span<const float>(capture.split_band(c, b)).subspan(k * kSub, kSub);
      }
    }
    capture_blocker_.insert_sub_frame_and_extract_block(capture_view_, capture_block_);
    run_block(echo_path_gain_change);
    output_framer_.insert_block_and_extract_sub_frame(capture_block_, capture_out_view_);
    for (std::size_t b = 0; b < num_bands_; ++b) {
      for (std::size_t c = 0; c < num_capture_channels_; ++c) {
        const auto& src = capture_out_[b * num_capture_channels_ + c];
        std::copy(src.begin(), src.end(), capture.split_band(c, b).begin() + static_cast<std::ptrdiff_t>(k * kSub));
      }
    }
  }
  if (capture_blocker_.is_block_available()) {
    capture_blocker_.extract_block(capture_block_);
    run_block(echo_path_gain_change);
    output_framer_.insert_block(capture_block_);
  }
}

}  // namespace kalmet
