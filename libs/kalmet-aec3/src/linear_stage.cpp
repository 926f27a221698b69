/*
 * Runs the linear part of echo cancellation block by block: render blocks are queued, and a
 * capture block is aligned with them, passed through the adaptive filters and turned into an error
 * signal with its spectra. A capture block first settles the render read positions from the
 * estimated or external delay, then reports path changes to the subtractor and the state, then
 * filters. The state is updated last, so what the analyzer reads from it early in a block does not
 * yet include that block's filter results. Until render has arrived, or while a required external
 * delay is unknown, capture is only copied through.
 */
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
  // The rate is handed back, not the band count, because the render buffer derives its own bands
  // from the rate.
  return sample_rate_hz;
}

// Checked before any component is built with the counts.
std::size_t checked_render_channels(std::size_t num_render_channels, std::size_t num_capture_channels) {
  if (num_capture_channels == 0 || num_render_channels == 0) {
    common_audio::fail("the echo canceller needs at least one render and one capture channel");
  }
  // Passed through unchanged so that both counts are checked inside the render buffer's
  // initializer.
  return num_render_channels;
}
}  // namespace

LinearStage::LinearStage(const EchoCanceller3Config& config, std::size_t sample_rate_hz,
                         std::size_t num_render_channels, std::size_t num_capture_channels,
                         simd::SimdBackend backend)
    : config_(config),
      backend_(backend),
      render_buffer_(config, checked_bands(config, sample_rate_hz),
                     checked_render_channels(num_render_channels, num_capture_channels)),
      analyzer_(config),
      state_(config, num_capture_channels),
      subtractor_(backend, config, num_render_channels, num_capture_channels),
      outputs_(num_capture_channels),
      num_capture_channels_(num_capture_channels),
      use_coarse_filter_output_(config.filter.use_coarse_filter_output),
      e_old_(num_capture_channels, std::array<float, BLOCK_SIZE>{}),
      y_old_(num_capture_channels, std::array<float, BLOCK_SIZE>{}),
      e_(num_capture_channels, std::array<float, BLOCK_SIZE>{}),
      y_fft_(num_capture_channels),
      e_fft_(num_capture_channels),
      y2_(num_capture_channels, Spectrum65{}),
      e2_(num_capture_channels, Spectrum65{}),
      s2_linear_(num_capture_channels, Spectrum65{}) {
  // With an external estimator there is no controller, so delay_samples() has nothing to report
  // and process_capture() waits for the external value.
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

bool LinearStage::choose_refined_output() const {
  if (!use_coarse_filter_output_) return true;
  // The coarse filter's output is taken only when it is clearly better on every channel
  // (energies over one block of amplitudes 30 and 60).
  for (const SubtractorOutput& o : outputs_) {
    // With e2_refined at 100000, an e2_coarse of 85000 passes the limit of 90000; the y2 and s2
    // floors then keep quiet blocks from switching the output on small differences.
    const bool coarse_better = o.e2_coarse < 0.9f * o.e2_refined && o.y2 > 57600.0f &&
                               (o.s2_refined > 230400.0f || o.s2_coarse > 230400.0f);
    // A refined error above the capture energy means the filter adds more than it removes, so no
    // level floor applies here.
    const bool refined_diverged = o.e2_refined > o.e2_coarse && o.e2_refined > o.y2;
    // One channel that meets neither test keeps the refined output for all of them, since the
    // channels share a single choice.
    if (!(coarse_better || refined_diverged)) return true;
  }
  return false;
}

// Returns false when the block was only passed through; the member spectra are then left as they
// were.
bool LinearStage::process_capture(bool echo_path_gain_change, bool capture_saturated,
                                  const Block& capture, Block* linear_output) {
  const auto pass_through = [&] {
    if (linear_output == nullptr) return;
    for (std::size_t ch = 0; ch < num_capture_channels_; ++ch) {
      const auto y = capture.view(0, ch);
      auto out = linear_output->view_mut(0, ch);
      std::copy(y.begin(), y.end(), out.begin());
    }
  };
  exited_initial_state_ = false;
  if (!render_started_) {
    render_buffer_.note_skipped_capture();
    pass_through();
    return false;
  }
  // Render queued before the first capture leaves an arbitrary distance between write and read, so
  // the positions are set anew here.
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
  // Must precede the delay lookup: it moves the decimated read position on by one sub-block, and
  // the lookup searches from there.
  if (render_buffer_.prepare_capture() == RenderBufferEvent::Underrun && delay_controller_) {
    delay_controller_->reset(false);
  }
  if (delay_controller_) {
    estimated_delay_ = delay_controller_->get_delay(render_buffer_.downsampled(), capture);
    // A repeated estimate returns false, so the filters hear of a new delay only when the
    // requested value differs.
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

  // The echo remover's linear half.
  const RenderBuffer render = render_buffer_.render_buffer();
  state_.set_saturated_capture(capture_saturated);
  if (variability.audio_path_changed()) {
    if (variability.gain_change) {
      // A gain change is acted on once, then ignored while the hangover runs. The accepting block
      // already counts one down, so for a constant of n the next n - 1 filtered blocks are
      // suppressed.
      if (gain_change_hangover_ != 0) {
        variability.gain_change = false;
      } else {
        gain_change_hangover_ = kGainChangeHangoverBlocks;
      }
    }
    subtractor_.handle_echo_path_change(variability);
    state_.handle_echo_path_change(variability);
  }
  if (gain_change_hangover_ > 0) --gain_change_hangover_;
  last_variability_ = variability;

  // A negative delay is raised to 0 first, since the cast would turn it into a huge block count.
  analyzer_.update(render, static_cast<std::size_t>(std::max(0, state_.min_filter_delay_blocks())));
  if (state_.transition_triggered()) {
    subtractor_.exit_initial_state();
    exited_initial_state_ = true;
  }
  subtractor_.process(render, capture, analyzer_, state_.saturated_capture(), outputs_);

  const bool use_refined = choose_refined_output();
  for (std::size_t ch = 0; ch < num_capture_channels_; ++ch) {
    const SubtractorOutput& o = outputs_[ch];
    const auto& cur = use_refined ? o.e_refined : o.e_coarse;
    auto& e = e_[ch];
    if (use_refined == refined_output_last_selected_) {
      e = cur;
    } else {
      // Cross-fade from the previous choice over the first 30 samples.
      const auto& prev = refined_output_last_selected_ ? o.e_refined : o.e_coarse;
      for (std::size_t i = 0; i < 30; ++i) {
        // The weights sum to 1: sample 0 takes 30/31 of the old choice and 1/31 of the new, sample
        // 29 the reverse, and from sample 30 the new choice stands alone.
        e[i] = prev[i] * (static_cast<float>(30 - i) / 31.0f) + cur[i] * (static_cast<float>(i + 1) / 31.0f);
      }
      std::copy(cur.begin() + 30, cur.end(), e.begin() + 30);
    }
    const auto y = capture.view(0, ch);
    fft_.padded_fft(y, y_old_[ch], FftWindow::SqrtHanning, y_fft_[ch]);
    // The history is replaced only after the transform, which needs the previous block next to the
    // current one.
    std::copy(y.begin(), y.end(), y_old_[ch].begin());
    fft_.padded_fft(e, e_old_[ch], FftWindow::SqrtHanning, e_fft_[ch]);
    e_old_[ch] = e;
    const FftData& Y = y_fft_[ch];
    const FftData& E = e_fft_[ch];
    for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
      // Both spectra use the same window and padding, so their difference is the spectrum of the
      // echo estimate that was subtracted.
      const float dr = Y.re[k] - E.re[k];
      const float di = Y.im[k] - E.im[k];
      s2_linear_[ch][k] = dr * dr + di * di;
    }
    Y.spectrum(backend_, y2_[ch]);
    E.spectrum(backend_, e2_[ch]);
  }
  // Stored after the channel loop, because each channel has to compare with the choice of the
  // previous block.
  refined_output_last_selected_ = use_refined;
  if (linear_output != nullptr) {
    for (std::size_t ch = 0; ch < num_capture_channels_; ++ch) {
      auto out = linear_output->view_mut(0, ch);
      std::copy(e_[ch].begin(), e_[ch].end(), out.begin());
    }
  }

  state_.update(AecStateUpdateInputs{estimated_delay_, subtractor_.refined_frequency_responses(),
                                     subtractor_.refined_impulse_responses(), render, e2_, y2_,
                                     outputs_});
  return true;
}

}  // namespace kalmet::aec3
