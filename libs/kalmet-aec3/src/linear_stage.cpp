#include "kalmet_aec3/linear_stage.h"

#include <algorithm>
#include <cmath>

#include "kalmet_common_audio/checks.h"

namespace kalmet::aec3 {

namespace {
std::size_t checked_bands(const EchoCanceller3Config& config, std::size_t sample_rate_hz) {
  // Evaluated first so a bad factor stops before anything is built.
  (void)downsampled_buffer_size(config.delay.down_sampling_factor,
                                config.delay.matched_filter_count);
  (void)render_delay_buffer_size(config.delay.down_sampling_factor,
                                 config.delay.matched_filter_count,
                                 config.filter.refined.length_blocks);
  const std::size_t bands = num_bands_for_rate(sample_rate_hz);
  if (bands == 0) common_audio::fail("sample rate below 16000 Hz");
  return sample_rate_hz;
}
}  // namespace

LinearStage::LinearStage(const EchoCanceller3Config& config, std::size_t sample_rate_hz,
                         std::size_t num_render_channels, std::size_t num_capture_channels,
                         simd::SimdBackend backend)
    : config_(config),
      render_buffer_(config, checked_bands(config, sample_rate_hz), num_render_channels),
      analyzer_(config),
      subtractor_(backend, config, num_render_channels, num_capture_channels),
      outputs_(num_capture_channels),
      num_capture_channels_(num_capture_channels),
      refined_last_selected_(true) {
  if (num_capture_channels == 0 || num_render_channels == 0) {
    common_audio::fail("the echo canceller needs at least one render and one capture channel");
  }
  if (!config.delay.use_external_delay_estimator) {
    delay_controller_.emplace(config, backend, num_capture_channels);
  }
}

void LinearStage::buffer_render(const Block& block) {
  render_event_ = render_buffer_.insert(block);
  render_started_ = true;
}

std::optional<DelayEstimate> LinearStage::delay_samples() const {
  if (!delay_controller_) return std::nullopt;
  return delay_controller_->delay_samples();
}

std::optional<std::size_t> LinearStage::filter_delay_blocks() const {
  // Stand-in for the filter analyzer: the partition holding the refined filter's largest tap.
  const auto& ir = subtractor_.refined_impulse_response(0);
  std::size_t peak = 0;
  for (std::size_t k = 0; k < ir.size(); ++k) {
    if (std::fabs(ir[k]) > std::fabs(ir[peak])) peak = k;
  }
  return peak / BLOCK_SIZE;
}

bool LinearStage::process_capture(bool echo_path_gain_change, bool capture_saturated,
                                  const Block& capture, Block& linear_output) {
  const auto pass_through = [&] {
    for (std::size_t ch = 0; ch < num_capture_channels_; ++ch) {
      const auto y = capture.view(0, ch);
      auto out = linear_output.view_mut(0, ch);
      std::copy(y.begin(), y.end(), out.begin());
    }
  };
  if (!render_started_) {
    render_buffer_.note_skipped_capture();
    pass_through();
    return false;
  }
  if (!capture_started_) {
    capture_started_ = true;
    render_buffer_.reset();
    if (delay_controller_) delay_controller_->reset(true);
  }
  EchoPathVariability variability;
  variability.gain_change = echo_path_gain_change;
  if (render_event_ == RenderBufferEvent::Overrun) {
    variability.delay_change = DelayAdjustment::BufferFlush;
    if (delay_controller_) delay_controller_->reset(true);
  }
  render_event_ = RenderBufferEvent::None;
  if (render_buffer_.prepare_capture() == RenderBufferEvent::Underrun && delay_controller_) {
    delay_controller_->reset(false);
  }
  if (delay_controller_) {
    estimated_delay_ = delay_controller_->get_delay(render_buffer_.downsampled(), capture);
    if (estimated_delay_ && render_buffer_.apply_estimated_delay(estimated_delay_->delay)) {
      variability.delay_change = DelayAdjustment::NewDetectedDelay;
    }
    variability.clock_drift = delay_controller_->has_clockdrift();
  } else {
    if (!render_buffer_.has_external_delay()) {
      pass_through();
      return false;
    }
    render_buffer_.apply_external_delay();
    variability.clock_drift = false;
  }
  last_variability_ = variability;

  const RenderBuffer render = render_buffer_.render_buffer();
  if (variability.audio_path_changed()) {
    subtractor_.handle_echo_path_change(variability);
    if (variability.delay_change != DelayAdjustment::None) {
      active_render_blocks_ = 0;
      initial_state_ = true;
    }
  }
  analyzer_.update(render, filter_delay_blocks());

  // Stand-in for the state estimator's initial-state rule: leave it after
  // `filter.initial_state_seconds` of active render.
  if (initial_state_) {
    const Block& x = render.block(0);
    float e = 0.0f;
    for (std::size_t ch = 0; ch < x.num_channels(); ++ch) {
      for (float v : x.view(0, ch)) e += v * v;
    }
    const float limit = config_.render_levels.active_render_limit;
    if (e > limit * limit * 64.0f) ++active_render_blocks_;
    if (static_cast<float>(active_render_blocks_) >
        config_.filter.initial_state_seconds * static_cast<float>(BLOCKS_PER_SECOND)) {
      initial_state_ = false;
      subtractor_.exit_initial_state();
    }
  }

  subtractor_.process(render, capture, analyzer_, capture_saturated, outputs_);

  // Linear output: the coarse filter's error when it is clearly better on every channel.
  bool use_refined = true;
  if (config_.filter.use_coarse_filter_output) {
    bool all_prefer_coarse = true;
    for (const SubtractorOutput& o : outputs_) {
      const bool a = o.e2_coarse < 0.9f * o.e2_refined && o.y2 > 57600.0f &&
                     (o.s2_refined > 230400.0f || o.s2_coarse > 230400.0f);
      const bool b = o.e2_refined > o.e2_coarse && o.e2_refined > o.y2;
      if (!(a || b)) all_prefer_coarse = false;
    }
    use_refined = !all_prefer_coarse;
  }
  for (std::size_t ch = 0; ch < num_capture_channels_; ++ch) {
    const SubtractorOutput& o = outputs_[ch];
    const auto& cur = use_refined ? o.e_refined : o.e_coarse;
    const auto& prev = refined_last_selected_ ? o.e_refined : o.e_coarse;
    auto out = linear_output.view_mut(0, ch);
    for (std::size_t i = 0; i < BLOCK_SIZE; ++i) {
      if (use_refined != refined_last_selected_ && i < 30) {
        const float w = static_cast<float>(i + 1) / 31.0f;
        out[i] = prev[i] * (1.0f - w) + cur[i] * w;
      } else {
        out[i] = cur[i];
      }
    }
  }
  refined_last_selected_ = use_refined;
  return true;
}

LinearFrameProcessor::LinearFrameProcessor(const EchoCanceller3Config& config,
                                           simd::SimdBackend backend)
    : stage_(config, BAND_RATE_HZ, 1, 1, backend),
      render_blocker_(1, 1),
      capture_blocker_(1, 1),
      output_framer_(1, 1),
      render_block_(1, 1),
      capture_block_(1, 1),
      linear_block_(1, 1) {}

void LinearFrameProcessor::run_capture_block(float frame_max_abs) {
  stage_.process_capture(false, frame_max_abs >= 32700.0f, capture_block_, linear_block_);
  ++capture_blocks_;
}

void LinearFrameProcessor::process(std::span<const float> render, std::span<const float> capture,
                                   std::span<float> out) {
  if (render.size() != kFrameLength || capture.size() != kFrameLength ||
      out.size() != kFrameLength) {
    common_audio::fail("frames must hold 160 samples");
  }
  for (std::size_t sub = 0; sub < 2; ++sub) {
    render_view_[0][0] = render.subspan(sub * SUB_FRAME_LENGTH, SUB_FRAME_LENGTH);
    render_blocker_.insert_sub_frame_and_extract_block(render_view_, render_block_);
    stage_.buffer_render(render_block_);
  }
  if (render_blocker_.is_block_available()) {
    render_blocker_.extract_block(render_block_);
    stage_.buffer_render(render_block_);
  }
  float max_abs = 0.0f;
  for (float v : capture) max_abs = std::max(max_abs, std::fabs(v));
  for (std::size_t sub = 0; sub < 2; ++sub) {
    capture_view_[0][0] = capture.subspan(sub * SUB_FRAME_LENGTH, SUB_FRAME_LENGTH);
    capture_blocker_.insert_sub_frame_and_extract_block(capture_view_, capture_block_);
    run_capture_block(max_abs);
    out_view_[0][0] = out.subspan(sub * SUB_FRAME_LENGTH, SUB_FRAME_LENGTH);
    output_framer_.insert_block_and_extract_sub_frame(linear_block_, out_view_);
  }
  if (capture_blocker_.is_block_available()) {
    capture_blocker_.extract_block(capture_block_);
    run_capture_block(max_abs);
    output_framer_.insert_block(linear_block_);
  }
}

}  // namespace kalmet::aec3
