#include "kalmet/audio_processing.h"

#include <algorithm>
#include <cmath>

namespace kalmet {

std::string ProcessingError::message() const {
  switch (kind) {
    case Kind::InvalidSampleRate: return "InvalidSampleRate { rate: " + std::to_string(rate) + " }";
    case Kind::InvalidChannelCount: return "InvalidChannelCount { count: " + std::to_string(count) + " }";
    case Kind::ChannelMismatch:
      return "ChannelMismatch { input: " + std::to_string(input) + ", output: " + std::to_string(output) + " }";
    case Kind::StreamParameterClamped: return "StreamParameterClamped";
  }
  return "StreamParameterClamped";
}

std::optional<ProcessingError> check_stream_formats(std::span<const std::span<const float>> source,
                                                    const StreamConfig& input,
                                                    const StreamConfig& output,
                                                    std::span<const std::span<float>> destination) {
  const auto rate_ok = [](std::uint32_t r) { return r >= 8000 && r <= 384000; };
  const bool in_ch = input.num_channels == 0, out_ch = output.num_channels == 0;
  const bool in_rate = !in_ch && !rate_ok(input.sample_rate_hz);
  const bool out_rate = !out_ch && !rate_ok(output.sample_rate_hz);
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
  const std::size_t n = output.sample_rate_hz / 100;
  if (output.num_channels == 0) return e;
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

AudioProcessingConfig AudioProcessingConfig::live() {
  AudioProcessingConfig c;
  c.echo_cancellation = EchoCancellation{true, false};
  c.capture_format = {48000, 1};
  c.render_format = {48000, 1};
  return c;
}

AudioProcessing::AudioProcessing(const AudioProcessingConfig& config) : config_(config) {
  initialize_formats(config.capture_format, config.capture_format, config.render_format,
                     config.render_format);
}

bool AudioProcessing::band_processing_needed() const {
  return config_.high_pass.has_value() || config_.echo_cancellation.has_value();
}

void AudioProcessing::initialize_formats(const StreamConfig& input, const StreamConfig& output,
                                         const StreamConfig& reverse_input,
                                         const StreamConfig& reverse_output) {
  input_ = input;
  output_ = output;
  reverse_input_ = reverse_input;
  reverse_output_ = reverse_output;
  const std::uint32_t m = std::min(input.sample_rate_hz, output.sample_rate_hz);
  std::uint32_t rate = 48000;
  if (m <= 16000) rate = 16000;
  else if (m <= 32000) rate = 32000;
  else if (band_processing_needed() && !config_.bands_at_48k) rate = 32000;
  capture_processing_ = {rate, 1};
  if (config_.echo_cancellation) {
    render_processing_ = {rate, config_.keep_render_channels ? reverse_input.num_channels : std::uint16_t{1}};
  } else {
    render_processing_ = reverse_input;
  }
  initialize();
}

void AudioProcessing::initialize() {
  if (reverse_input_.num_channels >= 1) {
    render_buffer_.emplace(reverse_input_.sample_rate_hz, reverse_input_.num_channels,
                           render_processing_.sample_rate_hz, render_processing_.num_channels,
                           reverse_output_.sample_rate_hz >= 100 ? reverse_output_.sample_rate_hz
                                                                 : render_processing_.sample_rate_hz);
  } else {
    render_buffer_.reset();
  }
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
  if (output_.sample_rate_hz == 48000 && capture_processing_.sample_rate_hz < 48000) {
    capture_fullband_buffer_.emplace(input_.sample_rate_hz, input_.num_channels, 48000,
                                     output_.num_channels, 48000);
    set_downmix(*capture_fullband_buffer_);
  } else {
    capture_fullband_buffer_.reset();
  }
  const std::size_t processed_channels =
      config_.echo_cancellation && !config_.keep_capture_channels ? 1 : output_.num_channels;
  const bool hpf_needed = config_.high_pass.has_value() ||
                          (config_.echo_cancellation && config_.echo_cancellation->requires_high_pass);
  if (hpf_needed && config_.high_pass && config_.high_pass->full_band) {
    high_pass_filter_.emplace(capture_fullband_buffer_ ? 48000u : capture_processing_.sample_rate_hz,
                              output_.num_channels);
  } else if (hpf_needed) {
    high_pass_filter_.emplace(16000u, processed_channels);
  } else {
    high_pass_filter_.reset();
  }
  echo_canceller_.reset();
  if (config_.echo_cancellation) {
    echo_canceller_ = std::make_unique<EchoCanceller3>(aec3::EchoCanceller3Config{},
                                                       capture_processing_.sample_rate_hz,
                                                       std::max<std::size_t>(1, render_processing_.num_channels),
                                                       processed_channels);
  }
}

void AudioProcessing::process_reverse_stream(std::span<const std::span<const float>> source,
                                             const StreamConfig& input, const StreamConfig& output,
                                             std::span<const std::span<float>> destination) {
  if (!(input == reverse_input_) || !(output == reverse_output_)) {
    initialize_formats(input_, output_, input, output);
  }
  const bool split = render_processing_.sample_rate_hz > 16000 && echo_canceller_;
  if (render_buffer_) {
    render_buffer_->copy_from(source);
    if (split && render_buffer_->has_split_data()) render_buffer_->split_into_frequency_bands();
    if (echo_canceller_) echo_canceller_->analyze_render(*render_buffer_);
    if (split && render_buffer_->has_split_data()) render_buffer_->merge_frequency_bands();
  }
  // The render output is the caller's own input, unprocessed.
  const std::size_t n = output.num_frames();
  for (std::size_t c = 0; c < std::min(source.size(), destination.size()); ++c) {
    std::copy_n(source[c].begin(), std::min({n, source[c].size(), destination[c].size()}), destination[c].begin());
  }
}

void AudioProcessing::process_stream(std::span<const std::span<const float>> source,
                                     const StreamConfig& input, const StreamConfig& output,
                                     std::span<const std::span<float>> destination) {
  if (!(input == input_) || !(output == output_)) {
    initialize_formats(input, output, reverse_input_, reverse_output_);
  }
  AudioBuffer& cap = *capture_buffer_;
  cap.copy_from(source);
  if (capture_fullband_buffer_) capture_fullband_buffer_->copy_from(source);
  if (config_.high_pass && config_.high_pass->full_band && high_pass_filter_) {
    high_pass_filter_->process(cap, false);
  }
  if (echo_canceller_) {
    bool saturated = false;
    for (std::size_t c = 0; c < cap.num_channels() && !saturated; ++c) {
      for (float v : cap.channel(c)) {
        if (std::fabs(v) >= 32700.0f) {
          saturated = true;
          break;
        }
      }
    }
    echo_canceller_->set_saturated_capture(saturated);
  }
  const bool split = capture_processing_.sample_rate_hz > 16000 && band_processing_needed() &&
                     cap.has_split_data();
  if (split) cap.split_into_frequency_bands();
  if (echo_canceller_ && !config_.keep_capture_channels) cap.set_num_channels(1);
  if (high_pass_filter_ && !(config_.high_pass && config_.high_pass->full_band)) {
    high_pass_filter_->process(cap, split);
  }
  if (echo_canceller_) echo_canceller_->process_capture(cap, false);
  if (split) cap.merge_frequency_bands();
  AudioBuffer* result = &cap;
  if (capture_fullband_buffer_) {
    if (band_processing_needed()) cap.copy_to_buffer(*capture_fullband_buffer_);
    result = &*capture_fullband_buffer_;
  }
  result->copy_to(output.num_channels, destination);
}

}  // namespace kalmet
