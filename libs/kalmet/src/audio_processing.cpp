/*
 * Runs the capture and render sides of a voice processing chain on 10 ms frames.
 * process_reverse_stream feeds the render signal to the echo canceller and queues it for the echo
 * detector, while process_stream cleans the captured signal with what those have learnt. Either
 * entry point rebuilds the whole chain through initialize_formats when its stream formats change,
 * which discards adaptive state on both sides. The two sides share buffers, queue and scratch
 * storage without a lock here, so the caller must not run them at the same time.
 */
#include "kalmet/audio_processing.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kalmet_simd/denormals.h"

namespace kalmet {

std::string ProcessingError::message() const {
  switch (kind) {
    case Kind::InvalidSampleRate: return "InvalidSampleRate { rate: " + std::to_string(rate) + " }";
    case Kind::InvalidChannelCount: return "InvalidChannelCount { count: " + std::to_string(count) + " }";
    case Kind::ChannelMismatch:
      return "ChannelMismatch { input: " + std::to_string(input) + ", output: " + std::to_string(output) + " }";
    case Kind::StreamParameterClamped: return "StreamParameterClamped";
  }
  // Reached only if kind holds a value outside the enumerators, since each case above returns.
  return "StreamParameterClamped";
}

// Returns nullopt for usable formats and then leaves the destination alone. Otherwise it reports
// the first problem in the order input channels, input rate, output channels, output rate, channel
// mismatch, and still fills the destination with a fallback so that the caller has defined audio
// to play.
std::optional<ProcessingError> check_stream_formats(std::span<const std::span<const float>> source,
                                                    const StreamConfig& input,
                                                    const StreamConfig& output,
                                                    std::span<const std::span<float>> destination) {
  const auto rate_ok = [](std::uint32_t r) { return r >= 8000 && r <= 384000; };
  const bool in_ch = input.num_channels == 0, out_ch = output.num_channels == 0;
  // A rate is judged only when its stream has channels, so a stream with neither reports the
  // channel count.
  const bool in_rate = !in_ch && !rate_ok(input.sample_rate_hz);
  const bool out_rate = !out_ch && !rate_ok(output.sample_rate_hz);
  // The output must be mono or match the input: 2 to 1 and 2 to 2 pass, 1 to 2 is a mismatch.
  if (!in_ch && !in_rate && !out_ch && !out_rate &&
      (output.num_channels == 1 || output.num_channels == input.num_channels)) {
    return std::nullopt;
  }
  ProcessingError e{ProcessingError::Kind::ChannelMismatch};
  if (in_ch) {
    e.kind = ProcessingError::Kind::InvalidChannelCount;
  } else if (in_rate) {
    e.kind = ProcessingError::Kind::InvalidSampleRate;
    e.rate = input.sample_rate_hz;
  } else if (out_ch) {
    e.kind = ProcessingError::Kind::InvalidChannelCount;
  } else if (out_rate) {
    e.kind = ProcessingError::Kind::InvalidSampleRate;
    e.rate = output.sample_rate_hz;
  } else {
    e.input = input.num_channels;
    e.output = output.num_channels;
  }
  // One 10 ms frame at the output rate, for example 480 samples at 48000 Hz. The copies below also
  // cap it by the span lengths, so short spans are not overrun.
  const std::size_t n = output.sample_rate_hz / 100;
  if (output.num_channels == 0) return e;
  // Differing rates cannot be passed through without resampling, so the fallback is silence. Equal
  // rates pass the source through even when the rate itself was rejected.
  if (input.num_channels == 0 || input.sample_rate_hz != output.sample_rate_hz) {
    for (const auto& d : destination) std::fill_n(d.begin(), std::min(n, d.size()), 0.0f);
  } else if (input.num_channels == output.num_channels) {
    for (std::size_t c = 0; c < std::min(source.size(), destination.size()); ++c) {
      std::copy_n(source[c].begin(), std::min({n, source[c].size(), destination[c].size()}), destination[c].begin());
    }
  } else if (!source.empty()) {
    for (const auto& d : destination) {
      std::copy_n(source[0].begin(), std::min({n, source[0].size(), d.size()}), d.begin());
    }
  }
  return e;
}

// Preset with 48 kHz mono in both directions. Echo cancellation is on regardless of the argument,
// and with the echo detector disabled the branches that test echo_detector_ are skipped.
AudioProcessingConfig AudioProcessingConfig::live(bool noise_suppression) {
  AudioProcessingConfig c;
  c.echo_cancellation = EchoCancellation{true, false};
  if (noise_suppression) c.noise_suppression = NoiseSuppression{false, 1};
  c.capture_format = {48000, 1};
  c.render_format = {48000, 1};
  c.echo_detector_enabled = false;
  return c;
}

aec3::EchoCanceller3Config AudioProcessing::echo_canceller_settings(const AudioProcessingConfig& config) {
  // The record's defaults are this system's values; only the transparent-mode choice varies.
  aec3::EchoCanceller3Config settings;
  settings.echo_removal_control.probabilistic_transparent_mode =
      config.echo_cancellation && config.echo_cancellation->alternate_transparency;
  return settings;
}

// The detector must exist before initialize_formats runs, because initialize sizes its queue and
// scratch buffers only when it finds one. Afterwards capture_buffer_ is always set, which is why
// process_stream uses it without a test.
AudioProcessing::AudioProcessing(const AudioProcessingConfig& config) : config_(config) {
  if (config.echo_detector_enabled) echo_detector_ = std::make_unique<ResidualEchoDetector>();
  initialize_formats(config.capture_format, config.capture_format, config.render_format,
                     config.render_format);
}

// The suppressors exist exactly when noise suppression is configured (the list is rebuilt with
// the configuration, which never changes after construction).
bool AudioProcessing::band_processing_needed() const {
  // The answer steers three things that must agree: the processing rate, whether the capture frame
  // is split, and whether the processed frame replaces the full-band copy.
  return config_.noise_suppression.has_value() || config_.high_pass.has_value() ||
         config_.echo_cancellation.has_value();
}

void AudioProcessing::initialize_formats(const StreamConfig& input, const StreamConfig& output,
                                         const StreamConfig& reverse_input,
                                         const StreamConfig& reverse_output) {
  input_ = input;
  output_ = output;
  reverse_input_ = reverse_input;
  reverse_output_ = reverse_output;
  // The rate follows the slower capture end, rounded up to a supported step: 8000 gives 16000 and
  // 24000 gives 32000. Above 32000 the result is 48000, unless band processing is needed without
  // bands_at_48k, which holds it at 32000.
  const std::uint32_t m = std::min(input.sample_rate_hz, output.sample_rate_hz);
  std::uint32_t rate = 48000;
  if (m <= 16000) rate = 16000;
  else if (m <= 32000) rate = 32000;
  else if (band_processing_needed() && !config_.bands_at_48k) rate = 32000;
  capture_processing_ = {rate, 1};
  // The echo canceller is built with a single rate for both signals, so render must then use the
  // capture processing rate. Without a canceller, render stays in the caller's format.
  if (config_.echo_cancellation) {
    render_processing_ = {rate, config_.keep_render_channels ? reverse_input.num_channels : std::uint16_t{1}};
  } else {
    render_processing_ = reverse_input;
  }
  initialize();
}

// Rebuilds every stage from the stored formats and configuration. initialize_formats must have set
// the formats first, since the buffer shapes, filter rates and channel counts below derive from
// them.
void AudioProcessing::initialize() {
  if (reverse_input_.num_channels >= 1) {
    // An output rate below 100 Hz has no whole sample in 10 ms, so the processing rate stands in
    // for it.
    render_buffer_.emplace(reverse_input_.sample_rate_hz, reverse_input_.num_channels,
                           render_processing_.sample_rate_hz, render_processing_.num_channels,
                           reverse_output_.sample_rate_hz >= 100 ? reverse_output_.sample_rate_hz
                                                                 : render_processing_.sample_rate_hz);
    // Identical formats need no converter; process_reverse_stream copies the samples directly in
    // that case.
    if (reverse_input_ == reverse_output_) {
      render_converter_.reset();
    } else {
      render_converter_ = AudioConverter::create(reverse_input_.num_channels, reverse_input_.num_frames(),
                                                 reverse_output_.num_channels, reverse_output_.num_frames());
    }
  } else {
    render_buffer_.reset();
    render_converter_.reset();
  }
  // Sized here so that the per-frame path only assigns views and does not grow these lists.
  render_converter_src_.assign(reverse_input_.num_channels, {});
  render_converter_dst_.assign(reverse_output_.num_channels, {});
  const auto set_downmix = [&](AudioBuffer& b) {
    if (config_.capture_downmix == AudioProcessingConfig::Downmix::FirstChannel) {
      b.set_downmixing_to_specific_channel(0);
    } else {
      b.set_downmixing_by_averaging();
    }
  };
  capture_buffer_.emplace(input_.sample_rate_hz, input_.num_channels, capture_processing_.sample_rate_hz,
                          output_.num_channels, output_.sample_rate_hz);
  set_downmix(*capture_buffer_);
  // Processing below 48 kHz would lose the upper spectrum of a 48 kHz output, so a second buffer
  // holds the frame at the full rate.
  if (output_.sample_rate_hz == 48000 && capture_processing_.sample_rate_hz < 48000) {
    capture_fullband_buffer_.emplace(input_.sample_rate_hz, input_.num_channels, 48000,
                                     output_.num_channels, 48000);
    set_downmix(*capture_fullband_buffer_);
  } else {
    capture_fullband_buffer_.reset();
  }
  if (echo_detector_) {
    const std::size_t n = std::max<std::size_t>(1, reverse_input_.sample_rate_hz / 100);
    // Storage that is already long enough is kept and only emptied. Otherwise a queue of 100
    // frames is built, which is one second of render at 10 ms each.
    if (echo_detector_queue_ && echo_detector_render_scratch_.size() >= n) {
      echo_detector_queue_->clear();
    } else {
      echo_detector_queue_ = std::make_unique<SwapQueue<std::vector<float>>>(100, std::vector<float>(n, 0.0f));
      echo_detector_render_scratch_.resize(n, 0.0f);
      echo_detector_capture_scratch_.resize(n, 0.0f);
    }
  }
  // Must agree with process_capture_frame, which reduces the capture buffer to one channel under
  // the same condition. The canceller, the suppressors and the band-limited filter are all sized
  // by this count.
  const std::size_t processed_channels =
      config_.echo_cancellation && !config_.keep_capture_channels ? 1 : output_.num_channels;
  const bool hpf_needed = config_.high_pass.has_value() || config_.noise_suppression.has_value() ||
                          (config_.echo_cancellation && config_.echo_cancellation->requires_high_pass);
  if (hpf_needed && config_.high_pass && config_.high_pass->full_band) {
    high_pass_filter_.emplace(capture_fullband_buffer_ ? 48000u : capture_processing_.sample_rate_hz,
                              output_.num_channels);
  } else if (hpf_needed) {
    // This filter runs after the band split, where each band is at 16000 Hz, or on an unsplit
    // 16000 Hz frame, so its rate does not depend on the processing rate.
    high_pass_filter_.emplace(16000u, processed_channels);
  } else {
    high_pass_filter_.reset();
  }
  if (echo_detector_) echo_detector_->reset();
  echo_canceller_.reset();
  if (config_.echo_cancellation) {
    echo_canceller_ = std::make_unique<EchoCanceller3>(echo_canceller_settings(config_),
                                                       aec3::create_default_multichannel_config(),
                                                       capture_processing_.sample_rate_hz,
                                                       render_processing_.num_channels, processed_channels);
  }
  gain_controller2_.reset();
  if (config_.gain_controller) {
    const auto& gc = *config_.gain_controller;
    // Default adaptive settings only fill the fields when none are configured;
    // adaptive_digital_enabled below still records that the adaptive part is off.
    const AudioProcessingConfig::GainController::Adaptive adaptive = gc.adaptive.value_or(
        AudioProcessingConfig::GainController::Adaptive{});
    GainController2Config c;
    c.fixed_gain_db = gc.fixed_gain_db;
    c.headroom_db = adaptive.headroom_db;
    c.max_gain_db = adaptive.max_gain_db;
    c.initial_gain_db = adaptive.initial_gain_db;
    c.max_gain_rate_db_per_s = adaptive.max_gain_rate_db_per_s;
    c.max_noise_dbfs = adaptive.max_noise_dbfs;
    c.adaptive_digital_enabled = gc.adaptive.has_value();
    c.input_volume_control = gc.input_volume_control;
    // Takes the rate and channel count of the buffer it will process, which is the full-band one
    // when that exists.
    gain_controller2_ = std::make_unique<GainController2>(
        c, InputVolumeControllerConfig{}, capture_fullband_buffer_ ? 48000u : capture_processing_.sample_rate_hz,
        output_.num_channels, true);
  }
  noise_suppressors_.clear();
  if (config_.noise_suppression && processed_channels > 0) {
    const auto& params = ns::suppression_params(config_.noise_suppression->level);
    // One band per 16000 Hz of processing rate: 1 at 16000, 2 at 32000, 3 at 48000.
    const std::size_t bands = capture_processing_.sample_rate_hz / 16000;
    noise_suppressors_.reserve(processed_channels);
    for (std::size_t c = 0; c < processed_channels; ++c) noise_suppressors_.emplace_back(params, bands);
  }
  if (config_.pre_gain || config_.level_adjustment) {
    LevelAdjuster& la = level_adjuster_.emplace();
    const auto& adj = config_.level_adjustment;
    // The two configured gains multiply, with a missing one counting as 1.
    la.base_pre_gain = (config_.pre_gain ? config_.pre_gain->factor : 1.0f) * (adj ? adj->pre_factor : 1.0f);
    const float post = adj ? adj->post_factor : 1.0f;
    la.emulate_volume = adj && adj->volume_emulation.has_value();
    la.volume = la.emulate_volume ? adj->volume_emulation->initial_volume : 255;
    // The emulated volume scales the base gain linearly: base 2.0 at volume 128 gives 2.0 * 128 /
    // 255, about 1.004. Rebuilding returns the volume to its configured start.
    la.effective_pre_gain =
        la.emulate_volume ? la.base_pre_gain * (static_cast<float>(la.volume) / 255.0f) : la.base_pre_gain;
    la.pre_scaler = AudioSamplesScaler(la.effective_pre_gain);
    la.post_scaler = AudioSamplesScaler(post);
  } else {
    level_adjuster_.reset();
  }
}

void AudioProcessing::process_reverse_stream(std::span<const std::span<const float>> source,
                                             const StreamConfig& input, const StreamConfig& output,
                                             std::span<const std::span<float>> destination) {
  // Holds for the whole call, since decaying filter tails can reach denormal values that are slow
  // to compute.
  const simd::ScopedFlushDenormals flush_denormals;
  if (!(input == reverse_input_) || !(output == reverse_output_)) {
    // The capture formats are passed back unchanged, but capture processing is rebuilt as well.
    initialize_formats(input_, output_, input, output);
  }
  // Only the canceller reads render bands, and at 16000 Hz there is just one, so other cases skip
  // the split.
  const bool split = render_processing_.sample_rate_hz > 16000 && config_.echo_cancellation.has_value();
  if (render_buffer_) {
    render_buffer_->copy_from(source);
    if (echo_detector_ && echo_detector_queue_) {
      // Channel 0 at the render processing rate, before any split.
      const auto ch0 = render_buffer_->channel(0).first(render_buffer_->buffer_num_frames());
      echo_detector_render_scratch_.assign(ch0.begin(), ch0.end());
      // A full queue means that capture has fallen behind. The waiting frames are handed to the
      // detector here, oldest first, and the insert is then repeated, so render order is kept and
      // the new frame is not lost.
      if (!echo_detector_queue_->insert(echo_detector_render_scratch_)) {
        while (echo_detector_queue_->remove(echo_detector_capture_scratch_)) {
          echo_detector_->analyze_render(echo_detector_capture_scratch_);
        }
        echo_detector_queue_->insert(echo_detector_render_scratch_);
      }
    }
    if (split && render_buffer_->has_split_data()) render_buffer_->split_into_frequency_bands();
    if (echo_canceller_) echo_canceller_->analyze_render(*render_buffer_);
    if (split && render_buffer_->has_split_data()) render_buffer_->merge_frequency_bands();
  }
  // The render output comes from the caller's own input, never from the processed buffer.
  if (reverse_input_ == reverse_output_) {
    for (std::size_t c = 0; c < std::min(source.size(), destination.size()); ++c) {
      std::copy_n(source[c].begin(), std::min(source[c].size(), destination[c].size()), destination[c].begin());
    }
  } else if (render_converter_) {
    const std::size_t in_frames = input.num_frames(), out_frames = output.num_frames();
    // Callers may pass fewer channels or shorter spans than the format states, so both views are
    // trimmed before the converter sees them.
    const std::size_t ns = std::min(source.size(), render_converter_src_.size());
    const std::size_t nd = std::min(destination.size(), render_converter_dst_.size());
    for (std::size_t c = 0; c < ns; ++c) render_converter_src_[c] = source[c].first(std::min(in_frames, source[c].size()));
    for (std::size_t c = 0; c < nd; ++c) {
      render_converter_dst_[c] = destination[c].first(std::min(out_frames, destination[c].size()));
    }
    render_converter_->convert(std::span<const std::span<const float>>(render_converter_src_).first(ns),
                               std::span<const std::span<float>>(render_converter_dst_).first(nd));
  }
}

void AudioProcessing::process_stream(std::span<const std::span<const float>> source,
                                     const StreamConfig& input, const StreamConfig& output,
                                     std::span<const std::span<float>> destination) {
  const simd::ScopedFlushDenormals flush_denormals;
  if (!(input == input_) || !(output == output_)) {
    initialize_formats(input, output, reverse_input_, reverse_output_);
  }
  // Both buffers take the caller's original samples; the full-band copy is overwritten later if
  // band processing runs.
  capture_buffer_->copy_from(source);
  if (capture_fullband_buffer_) capture_fullband_buffer_->copy_from(source);
  process_capture_frame();
  AudioBuffer& result = capture_fullband_buffer_ ? *capture_fullband_buffer_ : *capture_buffer_;
  result.copy_to(output.num_channels, destination);
}

// Processes the frame already loaded in the capture buffers, in place. The order matters: level
// and saturation checks need the full-band signal, cancellation and suppression work on bands, and
// gain control acts on the merged result.
void AudioProcessing::process_capture_frame() {
  AudioBuffer& cap = *capture_buffer_;
  // Render queued for the echo detector since the last capture frame, oldest first.
  if (echo_detector_ && echo_detector_queue_) {
    while (echo_detector_queue_->remove(echo_detector_capture_scratch_)) {
      echo_detector_->analyze_render(echo_detector_capture_scratch_);
    }
  }
  // Full-band filtering comes before the split and before the reduction to one channel, while all
  // output channels are still present.
  if (config_.high_pass && config_.high_pass->full_band && high_pass_filter_) {
    high_pass_filter_->process(cap, false);
  }
  if (level_adjuster_) {
    if (level_adjuster_->emulate_volume) applied_volume_ = level_adjuster_->volume;
    level_adjuster_->pre_scaler.process(cap);
  }
  if (echo_canceller_) {
    // A changed pre-gain changes the echo path the canceller has learnt.
    echo_gain_changed_ = level_adjuster_ && last_pre_gain_ >= 0.0f &&
                         level_adjuster_->effective_pre_gain != last_pre_gain_;
    if (level_adjuster_) last_pre_gain_ = level_adjuster_->effective_pre_gain;
  }
  if (echo_canceller_) {
    // Checked after the pre-gain, so clipping caused by that gain counts too. One sample at 32700
    // or beyond, just under the 16-bit limit of 32767, marks the whole frame.
    bool saturated = false;
    for (std::size_t c = 0; c < cap.num_channels() && !saturated; ++c) {
      for (float v : cap.channel(c).first(cap.buffer_num_frames())) {
        if (std::fabs(v) >= 32700.0f) {
          saturated = true;
          break;
        }
      }
    }
    echo_canceller_->set_saturated_capture(saturated);
  }
  // Reads the level before cancellation and suppression alter the signal, and needs to know which
  // volume produced it.
  if (gain_controller2_ && gain_controller2_->input_volume_control() && applied_volume_) {
    gain_controller2_->analyze_input_volume(*applied_volume_, cap);
  }
  const bool split = capture_processing_.sample_rate_hz > 16000 && band_processing_needed() &&
                     cap.has_split_data();
  if (split) cap.split_into_frequency_bands();
  // Done after the split, and before the stages that were sized for a single channel.
  if (echo_canceller_ && !config_.keep_capture_channels) cap.set_num_channels(1);
  if (high_pass_filter_ && !(config_.high_pass && config_.high_pass->full_band)) {
    high_pass_filter_->process(cap, split);
  }
  // Noise is analysed once per frame, on the signal either before or after cancellation.
  // Suppression follows in both cases, so it works on an estimate from the current frame.
  const bool analyze_after = config_.noise_suppression && config_.noise_suppression->analyze_after_echo_cancellation;
  if (!analyze_after) analyze_noise(cap);
  if (echo_canceller_) echo_canceller_->process_capture(cap, echo_gain_changed_);
  if (analyze_after) analyze_noise(cap);
  suppress_noise(cap);
  if (split) cap.merge_frequency_bands();
  // Brings the processed frame into the 48 kHz buffer, replacing the raw samples that
  // process_stream loaded there.
  if (capture_fullband_buffer_ && band_processing_needed()) cap.copy_to_buffer(*capture_fullband_buffer_);
  AudioBuffer& result = capture_fullband_buffer_ ? *capture_fullband_buffer_ : cap;
  // Looks for leftover echo after cancellation but before gain control, so that gain changes do
  // not disturb the comparison with render.
  if (echo_detector_) echo_detector_->analyze_capture(result.channel(0).first(result.buffer_num_frames()));
  if (gain_controller2_) gain_controller2_->process(false, result);
  // Without an input volume controller the recommendation is the volume the frame came with.
  if (!applied_volume_) {
    recommended_volume_.reset();
  } else if (gain_controller2_ && gain_controller2_->input_volume_control()) {
    recommended_volume_ = gain_controller2_->recommended_input_volume();
  } else {
    recommended_volume_ = applied_volume_;
  }
  if (level_adjuster_) {
    level_adjuster_->post_scaler.process(result);
    // The recommendation takes effect on the next frame: the pre-scaler ramps to the new gain
    // then, and the comparison with last_pre_gain_ reports the change to the canceller.
    if (level_adjuster_->emulate_volume && recommended_volume_) {
      level_adjuster_->volume = std::clamp(*recommended_volume_, 0, 255);
      level_adjuster_->effective_pre_gain =
          level_adjuster_->base_pre_gain * (static_cast<float>(level_adjuster_->volume) / 255.0f);
      level_adjuster_->pre_scaler.set_gain(level_adjuster_->effective_pre_gain);
    }
  }
}

// Band 0 of channel i (the full band when the buffer is not split) for suppressor i; a band
// that is not exactly one suppressor frame long is skipped.
static std::span<float> suppressor_band(AudioBuffer& cap, std::size_t c, std::size_t b) {
  if (c >= cap.num_channels()) return {};
  const std::span<float> band =
      cap.has_split_data() && cap.num_bands() > 1 ? cap.split_band(c, b) : cap.channel(c).first(cap.buffer_num_frames());
  return band.size() == ns::kFrameSize ? band : std::span<float>{};
}

// Updates each channel's noise estimate from band 0 without altering the audio.
void AudioProcessing::analyze_noise(AudioBuffer& cap) {
  for (std::size_t i = 0; i < noise_suppressors_.size(); ++i) {
    if (const auto band = suppressor_band(cap, i, 0); !band.empty()) noise_suppressors_[i].analyze(band);
  }
}

void AudioProcessing::suppress_noise(AudioBuffer& cap) {
  if (noise_suppressors_.empty()) return;
  // This pass must finish for all channels first, because the shared upper-band gain below is
  // taken from every suppressor.
  for (std::size_t i = 0; i < noise_suppressors_.size(); ++i) {
    if (const auto band = suppressor_band(cap, i, 0); !band.empty()) noise_suppressors_[i].process(band);
  }
  if (cap.num_bands() <= 1 || !cap.has_split_data()) return;
  // All channels' upper bands take the most cautious gain, so the stereo image stays put.
  float gain = std::numeric_limits<float>::max();
  // Gains of 0.8 and 0.5 give 0.5 for both channels; a NaN gain is left out so that it cannot
  // affect the minimum.
  for (const auto& s : noise_suppressors_) {
    if (!std::isnan(s.upper_band_gain())) gain = std::min(gain, s.upper_band_gain());
  }
  for (std::size_t i = 0; i < noise_suppressors_.size() && i < cap.num_channels(); ++i) {
    for (std::size_t b = 1; b < cap.num_bands(); ++b) {
      if (const auto band = suppressor_band(cap, i, b); !band.empty()) {
        noise_suppressors_[i].delay_upper_band(b, band, gain);
      }
    }
    // Limits every band, band 0 included, to the 16-bit range before the bands are merged.
    for (std::size_t b = 0; b < cap.num_bands(); ++b) {
      for (float& v : cap.split_band(i, b)) v = std::clamp(v, -32768.0f, 32767.0f);
    }
  }
}

}  // namespace kalmet
