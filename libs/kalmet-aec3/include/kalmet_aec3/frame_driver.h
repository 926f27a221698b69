// Cuts 10 ms frames (160 samples per band and channel) into the canceller's 64-sample blocks and
// back: two sub-frames of 80 samples give two blocks and leave 32 samples over, so every second
// frame runs a third block. The output lags the capture by one block. The one driver behind the
// engine's adapter and the developer tools' frame processors; in linear-only mode it hands on the
// linear stage's output (band 0) and skips the suppression.
#pragma once

#include <cstdint>
#include <span>

#include "kalmet_aec3/echo_remover.h"
#include "kalmet_simd/denormals.h"

namespace kalmet::aec3 {

class FrameDriver {
 public:
  enum class Mode { Full, LinearOnly };
  static constexpr std::size_t kBandFrameLength = 160;

  FrameDriver(const EchoCanceller3Config& config, std::size_t sample_rate_hz, std::size_t render_channels,
              std::size_t capture_channels, simd::SimdBackend backend, Mode mode = Mode::Full);

  // One render frame; render(band, channel) gives its 160 samples.
  template <class Render>
  void buffer_render(Render&& render) {
    const simd::ScopedFlushDenormals flush_denormals;
    for (std::size_t sub = 0; sub < 2; ++sub) {
      for (std::size_t b = 0; b < bands_; ++b) {
        for (std::size_t c = 0; c < render_channels_; ++c) {
          render_view_[b][c] = std::span<const float>(render(b, c)).subspan(sub * SUB_FRAME_LENGTH, SUB_FRAME_LENGTH);
        }
      }
      render_blocker_.insert_sub_frame_and_extract_block(render_view_, render_block_);
      canceller_.buffer_render(render_block_);
    }
    if (render_blocker_.is_block_available()) {
      render_blocker_.extract_block(render_block_);
      canceller_.buffer_render(render_block_);
    }
  }

  // One capture frame: capture(band, channel) gives its 160 samples, out(band, channel) the 160
  // samples the result goes to (band 0 only in linear-only mode). out may be the capture itself:
  // each sub-frame is taken in before its result is written.
  template <class Capture, class Out>
  void process_capture(Capture&& capture, Out&& out, bool echo_path_gain_change, bool saturated) {
    const simd::ScopedFlushDenormals flush_denormals;
    const std::size_t out_bands = mode_ == Mode::Full ? bands_ : 1;
    for (std::size_t sub = 0; sub < 2; ++sub) {
      for (std::size_t b = 0; b < bands_; ++b) {
        for (std::size_t c = 0; c < capture_channels_; ++c) {
          capture_view_[b][c] = std::span<const float>(capture(b, c)).subspan(sub * SUB_FRAME_LENGTH, SUB_FRAME_LENGTH);
        }
      }
      capture_blocker_.insert_sub_frame_and_extract_block(capture_view_, capture_block_);
      run_block(echo_path_gain_change, saturated);
      for (std::size_t b = 0; b < out_bands; ++b) {
        for (std::size_t c = 0; c < capture_channels_; ++c) {
          out_view_[b][c] = std::span<float>(out(b, c)).subspan(sub * SUB_FRAME_LENGTH, SUB_FRAME_LENGTH);
        }
      }
      output_framer_.insert_block_and_extract_sub_frame(result(), out_view_);
    }
    if (capture_blocker_.is_block_available()) {
      capture_blocker_.extract_block(capture_block_);
      run_block(echo_path_gain_change, saturated);
      output_framer_.insert_block(result());
    }
  }

  EchoCanceller& canceller() { return canceller_; }
  const EchoCanceller& canceller() const { return canceller_; }
  std::size_t num_bands() const { return bands_; }
  Mode mode() const { return mode_; }
  // Capture blocks run through the canceller, and how many of them it actually processed.
  std::uint64_t capture_blocks() const { return capture_blocks_; }
  std::uint64_t processed_blocks() const { return processed_blocks_; }
  // While measuring, the energies of the capture (band 0, before cleaning) and of the linear
  // stage's output are summed over processed blocks: their ratio is the linear ERLE.
  void set_measuring(bool on) { measuring_ = on; }
  double measured_capture_energy() const { return measured_capture_; }
  double measured_linear_energy() const { return measured_linear_; }

 private:
  void run_block(bool gain_change, bool saturated);
  const Block& result() const { return mode_ == Mode::Full ? capture_block_ : linear_block_; }

  std::size_t bands_;
  std::size_t render_channels_;
  std::size_t capture_channels_;
  Mode mode_;
  EchoCanceller canceller_;
  FrameBlocker render_blocker_;
  FrameBlocker capture_blocker_;
  BlockFramer output_framer_;
  Block render_block_;
  Block capture_block_;
  Block linear_block_;
  SubFrameView render_view_;
  SubFrameView capture_view_;
  SubFrameViewMut out_view_;
  bool measuring_ = false;
  double measured_capture_ = 0.0;
  double measured_linear_ = 0.0;
  std::uint64_t capture_blocks_ = 0;
  std::uint64_t processed_blocks_ = 0;
};

// 10 ms frames (160 samples per band, any band count, one render and one capture channel) through
// the whole canceller, as the developer tools and the evaluation drive it.
class EchoCancellerFrameProcessor {
 public:
  EchoCancellerFrameProcessor(const EchoCanceller3Config& config, std::size_t sample_rate_hz,
                              simd::SimdBackend backend = simd::detect());
  static constexpr std::size_t kBandFrameLength = FrameDriver::kBandFrameLength;
  // render / capture / out: one span of 160 samples per band.
  void process(std::span<const std::span<const float>> render, std::span<const std::span<const float>> capture,
               std::span<const std::span<float>> out, bool echo_path_gain_change = false);
  // Convenience for one band (16 kHz mono).
  void process(std::span<const float> render, std::span<const float> capture, std::span<float> out);
  const EchoCanceller& canceller() const { return driver_.canceller(); }
  std::uint64_t capture_blocks() const { return driver_.capture_blocks(); }
  std::uint64_t processed_blocks() const { return driver_.processed_blocks(); }
  std::size_t num_bands() const { return driver_.num_bands(); }

 private:
  FrameDriver driver_;
};

// Mono 10 ms frames at one band (16 kHz) through the linear stage alone: out receives the linear
// output, 64 samples behind the capture.
class LinearFrameProcessor {
 public:
  explicit LinearFrameProcessor(const EchoCanceller3Config& config, simd::SimdBackend backend = simd::detect());
  static constexpr std::size_t kFrameLength = FrameDriver::kBandFrameLength;
  void process(std::span<const float> render, std::span<const float> capture, std::span<float> out);
  const LinearStage& stage() const { return driver_.canceller().linear_stage(); }
  std::uint64_t capture_blocks() const { return driver_.capture_blocks(); }

 private:
  FrameDriver driver_;
};

}  // namespace kalmet::aec3
