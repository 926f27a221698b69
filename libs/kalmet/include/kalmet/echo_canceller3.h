// Connects the engine's band-split 10 ms frames to the block-based echo canceller: render frames
// travel through a queue of pre-allocated frames and are drained into the canceller at the next
// capture frame; capture frames are cut into 64-sample blocks (two, then three, alternately),
// cleaned and reassembled in place with one block of latency (the canceller's frame driver). Real multichannel render content
// switches the canceller between one render channel with the normal settings and all render
// channels with the multichannel settings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kalmet/audio_buffer.h"
#include "kalmet_aec3/frame_driver.h"
#include "kalmet_aec3/multi_channel_content_detector.h"

namespace kalmet {

class EchoCanceller3 {
 public:
  static constexpr std::size_t kQueueFrames = 100;

  EchoCanceller3(const aec3::EchoCanceller3Config& config,
                 const std::optional<aec3::EchoCanceller3Config>& multichannel_config,
                 std::size_t sample_rate_hz, std::size_t num_render_channels,
                 std::size_t num_capture_channels);
  // The render buffer after band split: its first 160 samples of each band and channel are queued.
  void analyze_render(AudioBuffer& render);
  // Drains the render queue into the canceller, then cleans the capture bands in place.
  void process_capture(AudioBuffer& capture, bool echo_path_gain_change);
  void set_saturated_capture(bool saturated) { saturated_capture_ = saturated; }
  bool saturated_capture() const { return saturated_capture_; }
  std::size_t num_capture_channels() const { return num_capture_channels_; }
  // The gain-change flag the canceller got with the last capture frame.
  bool last_gain_change() const { return last_gain_change_; }

  const aec3::EchoCanceller& canceller() const { return driver_->canceller(); }
  std::size_t num_bands() const { return num_bands_; }
  std::size_t num_render_channels_to_canceller() const { return num_render_channels_to_canceller_; }
  bool multichannel_active() const { return multichannel_active_; }
  const aec3::EchoCanceller3Config& active_config() const {
    return multichannel_active_ ? *multichannel_config_ : config_;
  }
  // Capture blocks run through the canceller, and how many of them it actually processed.
  std::uint64_t capture_blocks() const { return capture_blocks_ + driver_->capture_blocks(); }
  std::uint64_t processed_blocks() const { return processed_blocks_ + driver_->processed_blocks(); }
  std::uint64_t dropped_render_frames() const { return dropped_render_frames_; }
  std::size_t queued_render_frames() const { return queue_count_; }
  // While measuring, the energies of the capture (band 0, before cleaning) and of the linear
  // stage's output are summed over processed blocks: their ratio is the linear ERLE.
  void set_measuring(bool on) {
    measuring_ = on;
    driver_->set_measuring(on);
  }
  double measured_capture_energy() const { return measured_capture_ + driver_->measured_capture_energy(); }
  double measured_linear_energy() const { return measured_linear_ + driver_->measured_linear_energy(); }

 private:
  void build_render_side();
  void drain_render_queue();

  aec3::EchoCanceller3Config config_;
  std::optional<aec3::EchoCanceller3Config> multichannel_config_;
  std::size_t sample_rate_hz_;
  std::size_t num_bands_;
  std::size_t num_render_input_channels_;
  std::size_t num_render_channels_to_canceller_ = 1;
  std::size_t num_capture_channels_;
  bool multichannel_active_ = false;
  aec3::MultiChannelContentDetector detector_;
  // Rebuilt (with all canceller state) when the render channel count to the canceller changes.
  std::unique_ptr<aec3::FrameDriver> driver_;
  // Render frames: [band * render input channels + channel][160].
  using Frame = std::vector<std::vector<float>>;
  Frame render_frame_;
  std::vector<Frame> queue_;
  std::size_t queue_read_ = 0;
  std::size_t queue_count_ = 0;
  Frame render_output_frame_;
  // Per band, per render input channel: views of render_output_frame_ for the content detector.
  std::vector<std::vector<std::span<const float>>> detector_view_;
  bool saturated_capture_ = false;
  bool last_gain_change_ = false;
  // Counts and measured energies of the drivers replaced so far.
  bool measuring_ = false;
  double measured_capture_ = 0.0;
  double measured_linear_ = 0.0;
  std::uint64_t capture_blocks_ = 0;
  std::uint64_t processed_blocks_ = 0;
  std::uint64_t dropped_render_frames_ = 0;
};

}  // namespace kalmet
