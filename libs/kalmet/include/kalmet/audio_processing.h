// The audio processing engine of one live session: stream format checks, the processing formats,
// and the render and capture paths around the echo canceller (band split, high-pass filter,
// echo cancellation, band merge, full-band output).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "kalmet/audio_buffer.h"
#include "kalmet/audio_converter.h"
#include "kalmet/audio_samples_scaler.h"
#include "kalmet/echo_canceller3.h"
#include "kalmet/gain_controller2.h"
#include "kalmet/high_pass_filter.h"
#include "kalmet/residual_echo_detector.h"
#include "kalmet/swap_queue.h"
#include "kalmet_ns/noise_suppressor.h"

namespace kalmet {

struct StreamConfig {
  std::uint32_t sample_rate_hz = 16000;
  std::uint16_t num_channels = 1;
  std::size_t num_frames() const { return sample_rate_hz / 100; }
  bool operator==(const StreamConfig&) const = default;
};

struct ProcessingError {
  enum class Kind { InvalidSampleRate, InvalidChannelCount, ChannelMismatch, StreamParameterClamped };
  Kind kind;
  std::uint32_t rate = 0;
  std::uint16_t count = 0;
  std::uint16_t input = 0;
  std::uint16_t output = 0;
  // "InvalidSampleRate { rate: 7000 }", "ChannelMismatch { input: 2, output: 3 }", ...
  std::string message() const;
};

// Validates one stream's input and output formats; on failure also fills destination with a
// defined fallback (copied input or zeros).
std::optional<ProcessingError> check_stream_formats(std::span<const std::span<const float>> source,
                                                    const StreamConfig& input,
                                                    const StreamConfig& output,
                                                    std::span<const std::span<float>> destination);

struct AudioProcessingConfig {
  enum class Downmix { Average = 0, FirstChannel = 1 };
  struct EchoCancellation {
    bool requires_high_pass = true;
    bool alternate_transparency = false;
  };
  struct HighPass {
    bool full_band = false;
  };
  struct NoiseSuppression {
    // Feed the suppressor's analysis with the echo-cancelled signal instead of the raw one.
    bool analyze_after_echo_cancellation = false;
    std::uint8_t level = 1;  // 0..3, index into the suppression level table
  };
  struct PreGain {
    float factor = 1.0f;
  };
  struct GainController {
    struct Adaptive {
      float headroom_db = 5.0f;
      float max_gain_db = 50.0f;
      float initial_gain_db = 15.0f;
      float max_gain_rate_db_per_s = 6.0f;
      float max_noise_dbfs = -50.0f;
    };
    std::optional<Adaptive> adaptive;  // absent: adaptive digital gain off
    float fixed_gain_db = 0.0f;
    bool input_volume_control = false;
  };
  struct LevelAdjustment {
    struct VolumeEmulation {
      std::uint8_t initial_volume = 255;
    };
    float pre_factor = 1.0f;
    float post_factor = 1.0f;
    std::optional<VolumeEmulation> volume_emulation;
  };
  std::optional<PreGain> pre_gain;
  std::optional<GainController> gain_controller;  // gain controller 2
  bool bands_at_48k = false;
  bool keep_render_channels = true;
  bool keep_capture_channels = true;
  Downmix capture_downmix = Downmix::Average;
  std::optional<LevelAdjustment> level_adjustment;
  std::optional<EchoCancellation> echo_cancellation;
  std::optional<NoiseSuppression> noise_suppression;
  std::optional<HighPass> high_pass;
  StreamConfig capture_format;
  StreamConfig render_format;
  // Creates the residual echo detector (off in a live session).
  bool echo_detector_enabled = false;

  // The configuration a live session uses: echo canceller only (plus the noise suppressor at
  // level 1 when asked for), 48 kHz mono both ways.
  static AudioProcessingConfig live(bool noise_suppression = false);
};

// What the engine reports about itself; absent values belong to submodules that do not exist.
struct AudioProcessingStats {
  std::optional<float> residual_echo_likelihood;
  std::optional<float> residual_echo_likelihood_recent_max;
};

// Pre-gain, post-gain and the emulated analog microphone volume.
struct LevelAdjuster {
  std::int32_t volume = 255;
  float base_pre_gain = 1.0f;
  float effective_pre_gain = 1.0f;
  AudioSamplesScaler pre_scaler{1.0f};
  AudioSamplesScaler post_scaler{1.0f};
  bool emulate_volume = false;
};

class AudioProcessing {
 public:
  explicit AudioProcessing(const AudioProcessingConfig& config);
  // Channel slices at full scale 1.0, each at least rate / 100 samples; formats that
  // check_stream_formats accepted.
  void process_reverse_stream(std::span<const std::span<const float>> source, const StreamConfig& input,
                              const StreamConfig& output, std::span<const std::span<float>> destination);
  void process_stream(std::span<const std::span<const float>> source, const StreamConfig& input,
                      const StreamConfig& output, std::span<const std::span<float>> destination);

  const StreamConfig& capture_processing() const { return capture_processing_; }
  const StreamConfig& render_processing() const { return render_processing_; }
  bool has_fullband_buffer() const { return capture_fullband_buffer_.has_value(); }
  const HighPassFilter* high_pass_filter() const { return high_pass_filter_ ? &*high_pass_filter_ : nullptr; }
  const EchoCanceller3* echo_canceller() const { return echo_canceller_.get(); }
  const AudioProcessingConfig& config() const { return config_; }
  const ResidualEchoDetector* echo_detector() const { return echo_detector_.get(); }
  std::span<const ns::NoiseSuppressor> noise_suppressors() const { return noise_suppressors_; }
  const GainController2* gain_controller2() const { return gain_controller2_.get(); }
  AudioProcessingStats statistics() const {
    AudioProcessingStats s;
    if (echo_detector_) {
      s.residual_echo_likelihood = echo_detector_->echo_likelihood();
      s.residual_echo_likelihood_recent_max = echo_detector_->recent_maximum();
    }
    return s;
  }
  // Render frames waiting for the echo detector.
  std::size_t echo_detector_queued() const { return echo_detector_queue_ ? echo_detector_queue_->size() : 0; }
  bool has_render_converter() const { return render_converter_ != nullptr; }
  const LevelAdjuster* level_adjuster() const { return level_adjuster_ ? &*level_adjuster_ : nullptr; }
  std::optional<std::int32_t> applied_volume() const { return applied_volume_; }
  std::optional<std::int32_t> recommended_volume() const { return recommended_volume_; }
  bool echo_gain_changed() const { return echo_gain_changed_; }

  // The echo canceller's settings for an engine configuration (the values of this system, with
  // the configuration's choice of transparent-mode detector).
  static aec3::EchoCanceller3Config echo_canceller_settings(const AudioProcessingConfig& config);

 private:
  void initialize_formats(const StreamConfig& input, const StreamConfig& output,
                          const StreamConfig& reverse_input, const StreamConfig& reverse_output);
  void initialize();
  bool band_processing_needed() const;
  void process_capture_frame();
  void analyze_noise(AudioBuffer& cap);
  void suppress_noise(AudioBuffer& cap);

  AudioProcessingConfig config_;
  StreamConfig input_, output_, reverse_input_, reverse_output_;
  StreamConfig render_processing_, capture_processing_;
  std::optional<AudioBuffer> capture_buffer_;
  std::optional<AudioBuffer> capture_fullband_buffer_;
  std::optional<AudioBuffer> render_buffer_;
  std::unique_ptr<AudioConverter> render_converter_;
  // Caller slices cut to exactly one frame for the render converter, sized at initialisation.
  std::vector<std::span<const float>> render_converter_src_;
  std::vector<std::span<float>> render_converter_dst_;
  std::optional<HighPassFilter> high_pass_filter_;
  std::unique_ptr<EchoCanceller3> echo_canceller_;
  std::unique_ptr<ResidualEchoDetector> echo_detector_;
  std::vector<ns::NoiseSuppressor> noise_suppressors_;
  std::unique_ptr<GainController2> gain_controller2_;
  std::unique_ptr<SwapQueue<std::vector<float>>> echo_detector_queue_;
  std::vector<float> echo_detector_render_scratch_;
  std::vector<float> echo_detector_capture_scratch_;
  std::optional<LevelAdjuster> level_adjuster_;
  std::optional<std::int32_t> applied_volume_;
  std::optional<std::int32_t> recommended_volume_;
  float last_pre_gain_ = -1.0f;
  bool echo_gain_changed_ = false;
};

}  // namespace kalmet
