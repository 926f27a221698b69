/*
 * Applies adaptive gain, a fixed gain and a limiter to each frame, and can recommend an input
 * volume. When volume control is on, analyze_input_volume() has to run before process() in each
 * frame, because the recommendation depends on the volume stored there. process() measures speech
 * probability and level, updates the speech level estimate, and passes it to both the volume
 * controller and the adaptive gain.
 */
#include "kalmet/gain_controller2.h"

#include <algorithm>
#include <cmath>

namespace kalmet {

namespace {

float clamp_lo_hi(float x, float lo, float hi) {
  const float y = x < lo ? lo : x;
  return y > hi ? hi : y;
}

}  // namespace

SpeechLevelEstimator::SpeechLevelEstimator(float initial_level_dbfs)
    : initial_level_dbfs_(initial_level_dbfs),
      preliminary_{initial_level_dbfs, 1.0f, 400},
      reliable_{initial_level_dbfs, 1.0f, 400},
      level_dbfs_(initial_level_dbfs) {}

void SpeechLevelEstimator::reset() {
  preliminary_ = reliable_ = {initial_level_dbfs_, 1.0f, 400};
  level_dbfs_ = initial_level_dbfs_;
  adjacent_speech_frames_ = 0;
  is_confident_ = false;
}

// Keeps two running averages. preliminary_ takes in speech frames at once, while reliable_ holds
// the state as of the last speech run that was long enough. When a run ends, it is either
// committed to reliable_ or rolled back, so short bursts taken for speech leave no trace.
void SpeechLevelEstimator::update(float rms_dbfs, float p) {
  constexpr std::int32_t threshold = agc2::kAdjacentSpeechFramesThreshold;
  if (p < agc2::kVadConfidenceThreshold) {
    if (adjacent_speech_frames_ >= threshold) {
      reliable_ = preliminary_;
    } else if (adjacent_speech_frames_ > 0) {
      preliminary_ = reliable_;  // an unfinished speech run is discarded
    }
    adjacent_speech_frames_ = 0;
  } else {
    ++adjacent_speech_frames_;
    float w = 0.9975f;
    // The first 400 ms of speech, 40 frames at 10 ms, are averaged without forgetting. After that,
    // each frame fades the older ones by 0.25 percent.
    if (preliminary_.time_to_confidence_ms > 0) {
      preliminary_.time_to_confidence_ms -= 10;
      w = 1.0f;
    }
    preliminary_.level_sum = preliminary_.level_sum * w + rms_dbfs * p;
    preliminary_.weight_sum = preliminary_.weight_sum * w + p;
    if (adjacent_speech_frames_ >= threshold) {
      // A mean weighted by speech probability, in which the initial level counts as one full
      // frame: starting at -30, a single frame of -20 with p = 1 would average -25. It is
      // published only once the current run is long enough.
      level_dbfs_ = clamp_lo_hi(preliminary_.level_sum / preliminary_.weight_sum, -90.0f, 30.0f);
    }
  }
  // Confidence comes from committed speech or from a current run that is already long enough; an
  // unfinished short run cannot grant it.
  is_confident_ = reliable_.time_to_confidence_ms == 0 ||
                  (adjacent_speech_frames_ >= threshold && preliminary_.time_to_confidence_ms == 0);
}

GainController2::GainController2(const GainController2Config& config, const InputVolumeControllerConfig& ivc_config,
                                 std::uint32_t sample_rate_hz, std::size_t num_channels, bool use_internal_vad)
    : adaptive_enabled_(config.adaptive_digital_enabled),
      fixed_gain_applier_(false, std::pow(10.0f, config.fixed_gain_db / 20.0f)) {
  if (config.adaptive_digital_enabled || config.input_volume_control) {
    if (use_internal_vad) {
      vad_ = std::make_unique<agc2::VadWrapper>(1500, simd::detect(), static_cast<std::int32_t>(sample_rate_hz));
    }
    if (config.input_volume_control) {
      input_volume_controller_ = std::make_unique<InputVolumeController>(ivc_config, num_channels);
    }
    // Also needed when only volume control is on, since that uses the level too. With an initial
    // gain of 15 dB and a headroom of 5 dB the starting level is -40 dBFS.
    speech_level_.emplace(clamp_lo_hi(-20.0f - config.initial_gain_db - config.headroom_db, -90.0f, 30.0f));
  }
  if (config.adaptive_digital_enabled) {
    saturation_protector_.emplace();
    noise_level_.emplace();
    adaptive_.emplace(agc2::AdaptiveDigitalConfig{config.headroom_db, config.max_gain_db, config.initial_gain_db,
                                                  config.max_gain_rate_db_per_s, config.max_noise_dbfs});
  }
  channels_.reserve(num_channels);
}

void GainController2::analyze_input_volume(std::int32_t applied_volume, AudioBuffer& audio) {
  recommended_input_volume_.reset();
  if (input_volume_controller_) input_volume_controller_->analyze_input(applied_volume, audio);
}

void GainController2::process(bool applied_volume_changed, AudioBuffer& audio) {
  recommended_input_volume_.reset();
  // Levels and peaks gathered at the old volume do not describe the signal at the new one, so both
  // estimators start over.
  if (applied_volume_changed) {
    if (speech_level_) speech_level_->reset();
    if (saturation_protector_) saturation_protector_->reset();
  }
  const std::size_t n = audio.buffer_num_frames();
  channels_.clear();
  for (std::size_t c = 0; c < audio.num_channels(); ++c) channels_.push_back(audio.channel(c).first(n));
  // Speech, peak and RMS are taken from the first channel alone, so the buffer must have at least
  // one; the noise estimate receives all channels.
  const std::span<float> ch0 = channels_[0];

  const float p = vad_ ? vad_->analyze(ch0) : 0.0f;
  last_speech_probability_ = p;
  float peak = 0.0f, sum = 0.0f;
  for (float v : ch0) {
    const float a = std::fabs(v);
    if (a > peak) peak = a;
    sum += v * v;
  }
  const float peak_dbfs = agc2::dbfs_from_amplitude(peak);
  const float rms_dbfs = agc2::dbfs_from_amplitude(std::sqrt(sum / static_cast<float>(n)));
  const float noise_dbfs = noise_level_ ? noise_level_->analyze(channels_) : agc2::kMinLevelDbfs;

  if (speech_level_) {
    speech_level_->update(rms_dbfs, p);
    if (input_volume_controller_) {
      const std::optional<float> level =
          speech_level_->is_confident() ? std::optional<float>(speech_level_->level_dbfs()) : std::nullopt;
      recommended_input_volume_ = input_volume_controller_->recommend_input_volume(p, level);
    }
  }
  // The constructor creates the speech level, noise and saturation estimators whenever it creates
  // adaptive_, which is why they are used here without a check. The protector is updated first so
  // that its headroom includes this frame.
  if (adaptive_) {
    saturation_protector_->analyze(p, peak_dbfs, speech_level_->level_dbfs());
    agc2::FrameInfo info;
    info.speech_probability = p;
    info.speech_level_dbfs = speech_level_->level_dbfs();
    info.noise_rms_dbfs = noise_dbfs;
    info.headroom_db = saturation_protector_->headroom_db();
    // The limiter runs last, so this envelope still describes the previous frame.
    info.limiter_envelope_dbfs = agc2::dbfs_from_amplitude(limiter_.envelope());
    info.speech_level_reliable = speech_level_->is_confident();
    adaptive_->process(info, channels_);
  }
  fixed_gain_applier_.apply(channels_);
  // Comes after both gains, so that it acts on the peaks they produce.
  limiter_.process(channels_);
}

}  // namespace kalmet
