// The echo canceller's block engine up to its linear stage: render buffering and delay control
// (the block processor), then the linear half of the echo remover: echo path change handling,
// render analysis, the subtractor, the choice of the linear output, its spectra and the echo
// path state update. `EchoCanceller` (echo_remover.h) adds residual suppression behind it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kalmet_aec3/aec3_fft.h"
#include "kalmet_aec3/aec_state.h"
#include "kalmet_aec3/common.h"
#include "kalmet_aec3/config.h"
#include "kalmet_aec3/delay_estimation.h"
#include "kalmet_aec3/linear_filter.h"
#include "kalmet_aec3/render_delay_buffer.h"
#include "kalmet_simd/simd.h"

namespace kalmet::aec3 {

class LinearStage {
 public:
  // A gain change is acted on at most once per this many blocks.
  static constexpr std::int32_t kGainChangeHangoverBlocks = 3;

  LinearStage(const EchoCanceller3Config& config, std::size_t sample_rate_hz,
              std::size_t num_render_channels, std::size_t num_capture_channels,
              simd::SimdBackend backend);

  void buffer_render(const Block& block);
  // Runs one capture block. linear_output (one band, the capture channels) receives the linear
  // output (the chosen filter's error, cross-faded on a switch); the capture block itself is left
  // as it is. Returns false when the block was not processed (no render yet, or no external delay
  // in external-delay mode); linear_output then holds a copy of band 0 of the capture.
  bool process_capture(bool echo_path_gain_change, bool capture_saturated, const Block& capture,
                       Block& linear_output) {
    return process_capture(echo_path_gain_change, capture_saturated, capture, &linear_output);
  }
  // As above; without a linear output block nothing is exported.
  bool process_capture(bool echo_path_gain_change, bool capture_saturated, const Block& capture,
                       Block* linear_output);

  // Delay applied to the render buffers (blocks) and the latest estimate (band-rate samples).
  std::optional<DelayEstimate> estimated_delay() const { return estimated_delay_; }
  std::optional<DelayEstimate> delay_samples() const;
  const RenderDelayBuffer& render_delay_buffer() const { return render_buffer_; }
  RenderDelayBuffer& render_delay_buffer_mut() { return render_buffer_; }
  const Subtractor& subtractor() const { return subtractor_; }
  const RenderSignalAnalyzer& analyzer() const { return analyzer_; }
  // The delay controller, absent in external-delay mode (for diagnostics).
  const RenderDelayController* delay_controller() const {
    return delay_controller_ ? &*delay_controller_ : nullptr;
  }
  const AecState& state() const { return state_; }
  const SubtractorOutput& subtractor_output(std::size_t ch) const { return outputs_[ch]; }
  // The echo path variability of the latest processed block, as handed to the echo remover's
  // components (a gain change dropped by the hangover is cleared).
  EchoPathVariability last_variability() const { return last_variability_; }
  RenderBufferEvent pending_render_event() const { return render_event_; }
  bool initial_state() const { return state_.initial_state(); }
  // The latest processed block left the initial state (the subtractor switched its parameters).
  bool exited_initial_state() const { return exited_initial_state_; }
  bool refined_output_selected() const { return refined_output_last_selected_; }
  std::int32_t gain_change_hangover() const { return gain_change_hangover_; }
  // Spectra of the latest processed block, per capture channel: capture (Y), linear output (E),
  // their powers and the power of the echo the linear filter removed.
  std::span<const FftData> capture_spectrum() const { return y_fft_; }
  std::span<const FftData> linear_output_spectrum() const { return e_fft_; }
  std::span<const Spectrum65> capture_power() const { return y2_; }
  std::span<const Spectrum65> linear_output_power() const { return e2_; }
  std::span<const Spectrum65> linear_echo_power() const { return s2_linear_; }

 private:
  bool choose_refined_output() const;

  EchoCanceller3Config config_;
  simd::SimdBackend backend_;
  RenderDelayBuffer render_buffer_;
  std::optional<RenderDelayController> delay_controller_;
  RenderSignalAnalyzer analyzer_;
  AecState state_;
  Subtractor subtractor_;
  Aec3Fft fft_;
  std::vector<SubtractorOutput> outputs_;
  std::optional<DelayEstimate> estimated_delay_;
  bool capture_started_ = false;
  bool render_started_ = false;
  RenderBufferEvent render_event_ = RenderBufferEvent::None;
  EchoPathVariability last_variability_;
  std::size_t num_capture_channels_;
  std::int32_t gain_change_hangover_ = 0;
  bool use_coarse_filter_output_;
  bool refined_output_last_selected_ = true;
  bool exited_initial_state_ = false;
  // Previous blocks for the overlapping transforms, and the working data of one block, all
  // allocated at construction.
  std::vector<std::array<float, BLOCK_SIZE>> e_old_, y_old_, e_;
  std::vector<FftData> y_fft_, e_fft_;
  std::vector<Spectrum65> y2_, e2_, s2_linear_;
};

}  // namespace kalmet::aec3
