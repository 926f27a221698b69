// The echo canceller's block engine up to its linear stage: render buffering, delay control and
// the subtractor. It follows the block processor's order of steps; `EchoCanceller`
// (echo_remover.h) adds residual suppression behind it. The subtractor's initial-state rule
// (2.5 s of active render) and its filter delay (the refined filter's largest tap) are kept here
// in their simple form (see linear_stage.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kalmet_aec3/common.h"
#include "kalmet_aec3/config.h"
#include "kalmet_aec3/delay_estimation.h"
#include "kalmet_aec3/linear_filter.h"
#include "kalmet_aec3/render_delay_buffer.h"
#include "kalmet_simd/simd.h"

namespace kalmet::aec3 {

class LinearStage {
 public:
  LinearStage(const EchoCanceller3Config& config, std::size_t sample_rate_hz,
              std::size_t num_render_channels, std::size_t num_capture_channels,
              simd::SimdBackend backend);

  void buffer_render(const Block& block);
  // Runs one capture block. linear_output (one band, the capture channels) receives the refined
  // filter's error; the capture block itself is left as it is. Returns false when the block was
  // not processed (no render yet, or no external delay in external-delay mode); linear_output
  // then holds a copy of band 0 of the capture.
  bool process_capture(bool echo_path_gain_change, bool capture_saturated, const Block& capture,
                       Block& linear_output);

  // Delay applied to the render buffers (blocks) and the latest estimate (band-rate samples).
  std::optional<DelayEstimate> estimated_delay() const { return estimated_delay_; }
  std::optional<DelayEstimate> delay_samples() const;
  const RenderDelayBuffer& render_delay_buffer() const { return render_buffer_; }
  RenderDelayBuffer& render_delay_buffer_mut() { return render_buffer_; }
  const Subtractor& subtractor() const { return subtractor_; }
  const RenderSignalAnalyzer& analyzer() const { return analyzer_; }
  const SubtractorOutput& subtractor_output(std::size_t ch) const { return outputs_[ch]; }
  EchoPathVariability last_variability() const { return last_variability_; }
  RenderBufferEvent pending_render_event() const { return render_event_; }
  bool initial_state() const { return initial_state_; }

 private:
  std::optional<std::size_t> filter_delay_blocks() const;

  EchoCanceller3Config config_;
  RenderDelayBuffer render_buffer_;
  std::optional<RenderDelayController> delay_controller_;
  RenderSignalAnalyzer analyzer_;
  Subtractor subtractor_;
  std::vector<SubtractorOutput> outputs_;
  std::optional<DelayEstimate> estimated_delay_;
  bool capture_started_ = false;
  bool render_started_ = false;
  RenderBufferEvent render_event_ = RenderBufferEvent::None;
  EchoPathVariability last_variability_;
  std::size_t num_capture_channels_;
  // Stand-in for the state estimator's initial-state rule: active render blocks seen so far.
  std::uint64_t active_render_blocks_ = 0;
  bool initial_state_ = true;
  bool refined_last_selected_ = true;
};

// Frame-level driver for mono 10 ms frames at one band (16 kHz): the frame blockers, the linear
// stage and the output framer, with one block of latency as the engine's wrapper has.
class LinearFrameProcessor {
 public:
  explicit LinearFrameProcessor(const EchoCanceller3Config& config,
                                simd::SimdBackend backend = simd::detect());
  static constexpr std::size_t kFrameLength = 160;
  // render, capture and out hold kFrameLength samples each; out lags capture by 64 samples.
  void process(std::span<const float> render, std::span<const float> capture,
               std::span<float> out);
  const LinearStage& stage() const { return stage_; }
  std::uint64_t capture_blocks() const { return capture_blocks_; }

 private:
  void run_capture_block(float frame_max_abs);

  LinearStage stage_;
  FrameBlocker render_blocker_;
  FrameBlocker capture_blocker_;
  BlockFramer output_framer_;
  Block render_block_;
  Block capture_block_;
  Block linear_block_;
  // Sub-frame views reused every frame so processing allocates nothing.
  SubFrameView render_view_{{std::span<const float>()}};
  SubFrameView capture_view_{{std::span<const float>()}};
  SubFrameViewMut out_view_{{std::span<float>()}};
  std::uint64_t capture_blocks_ = 0;
};

}  // namespace kalmet::aec3
