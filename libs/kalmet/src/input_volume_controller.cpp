/*
 * Recommends an input volume from 0 to 255, stepping down on clipping and otherwise moving speech
 * toward a target level range. In each frame analyze_input() stores the applied volume and handles
 * clipping, then recommend_input_volume() uses up that volume and makes the slower level
 * correction. Every channel keeps its own volume state, and aggregate() reduces these to one
 * recommendation.
 */
#include "kalmet/input_volume_controller.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kalmet {

InputVolumeController::InputVolumeController(const InputVolumeControllerConfig& config, std::size_t num_channels)
    : num_channels_(num_channels),
      min_volume_(config.min_volume),
      clipping_step_(config.clipping_step),
      clipping_ratio_threshold_(config.clipping_ratio_threshold),
      clipping_wait_frames_(config.clipping_wait_frames),
      frames_since_clipping_check_(config.clipping_wait_frames),
      target_max_dbfs_(config.target_max_dbfs),
      target_min_dbfs_(config.target_min_dbfs) {
  agc2::ClippingPredictorConfig pc;
  pc.enabled = config.clipping_predictor_enabled;
  pc.mode = agc2::ClippingPredictorConfig::Mode::ClippingEventPrediction;
  pc.window_length = 5;
  pc.reference_window_length = 5;
  pc.reference_window_delay = 5;
  pc.clipping_threshold = -1.0f;
  pc.crest_factor_margin = 3.0f;
  predictor_ = agc2::ClippingPredictor::create(num_channels, pc);
  use_predicted_step_ = predictor_ != nullptr && config.clipping_predictor_enabled;
  ChannelVolumeController c{};
  c.min_volume = config.min_volume;
  c.clipping_min_volume = config.clipping_min_volume;
  // At least 1, because the speech ratio is divided by this count.
  c.update_wait_frames = std::max(config.update_wait_frames, 1);
  c.speech_probability_threshold = config.speech_probability_threshold;
  c.speech_ratio_threshold = config.speech_ratio_threshold;
  channels_.assign(num_channels, c);
  predictor_channels_.reserve(num_channels);
}

// The lowest recommendation wins, so the channel that needs the most reduction decides; on a tie
// the lower index is kept. The minimum volume is enforced only if the applied volume is above 0,
// so a microphone set to zero is not turned up here.
void InputVolumeController::aggregate(std::optional<std::int32_t> applied) {
  if (channels_.empty()) return;
  std::size_t best = 0;
  for (std::size_t i = 1; i < channels_.size(); ++i) {
    if (channels_[i].recommended_volume < channels_[best].recommended_volume) best = i;
  }
  controlling_channel_ = best;
  recommended_volume_ = channels_[best].recommended_volume;
  if (applied && *applied > 0) recommended_volume_ = std::max(recommended_volume_, min_volume_);
}

void InputVolumeController::set_volume_after_clipping(ChannelVolumeController& c, std::int32_t step) {
  // Lowers the ceiling as well as the volume, so that level correction cannot climb straight back
  // to where it clipped. With volume 200, ceiling 255, step 15 and a floor of 70, the ceiling
  // becomes 240 and the volume 185.
  c.max_volume = std::max(c.max_volume - step, c.clipping_min_volume);
  if (c.volume <= c.clipping_min_volume) return;
  const std::int32_t new_volume = std::max(c.volume - step, c.clipping_min_volume);
  const std::int32_t r = c.recommended_volume;
  if (r >= 1 && r <= 255) {
    // In this call recommended_volume holds the volume actually applied. A gap of more than 25
    // from the last known volume is taken as a change by the user, which overrides the step.
    if (r > c.volume + 25 || r < c.volume - 25) {
      // The volume was changed outside: take it over.
      c.volume = r;
      c.max_volume = std::max(c.max_volume, r);
    } else {
      const std::int32_t v = std::min(new_volume, c.max_volume);
      if (v != c.volume) c.recommended_volume = c.volume = v;
    }
  }
  // Restarts the waiting period, so a level correction is based on frames heard after the clipping
  // step.
  c.frames_since_update = 0;
  c.speech_frames_since_update = 0;
  c.first_frame = false;
}

void InputVolumeController::analyze_input(std::int32_t applied_volume, AudioBuffer& audio) {
  applied_volume_ = applied_volume;
  for (auto& c : channels_) c.recommended_volume = applied_volume;
  aggregate(applied_volume_);

  // The predictor sees every frame, even those during the wait after a clipping step, so its
  // history has no gaps.
  if (predictor_) {
    predictor_channels_.clear();
    for (std::size_t c = 0; c < std::min(num_channels_, audio.num_channels()); ++c) {
      predictor_channels_.push_back(audio.channel(c).first(audio.buffer_num_frames()));
    }
    predictor_->analyze(predictor_channels_);
  }

  float clipped_ratio = 0.0f;
  if (audio.num_channels() > 0) {
    std::size_t largest = 0;
    for (std::size_t c = 0; c < audio.num_channels(); ++c) {
      std::size_t count = 0;
      // Counts samples at either end of the 16-bit range. The channel with the most decides the
      // ratio, so one clipping channel is not averaged away by quiet ones.
      for (float v : audio.channel(c).first(audio.buffer_num_frames())) count += (v >= 32767.0f || v <= -32768.0f);
      largest = std::max(largest, count);
    }
    clipped_ratio = static_cast<float>(largest) / static_cast<float>(audio.buffer_num_frames());
  }
  // After a step the next ones are held off for this many frames, giving the new volume time to
  // take effect. The counter starts at the limit, so clipping in the very first frame is handled.
  if (frames_since_clipping_check_ < clipping_wait_frames_) {
    ++frames_since_clipping_check_;
    return;
  }
  std::int32_t step = clipping_step_;
  bool predicted = false;
  if (predictor_) {
    std::optional<std::int32_t> largest;
    for (std::size_t c = 0; c < num_channels_; ++c) {
      const auto s = predictor_->estimate_clipped_level_step(c, recommended_volume_, clipping_step_,
                                                             channels_[c].clipping_min_volume, 255);
      if (s && (!largest || *s > *largest)) largest = s;
    }
    if (largest) {
      predicted = true;
      // A predicted step can enlarge the configured one but not shrink it.
      step = use_predicted_step_ ? std::max(*largest, clipping_step_) : clipping_step_;
    }
  }
  if (clipped_ratio > clipping_ratio_threshold_ || (predicted && use_predicted_step_)) {
    for (auto& c : channels_) set_volume_after_clipping(c, step);
    frames_since_clipping_check_ = 0;
    // The predictor's history was recorded at the old volume and would otherwise trigger again.
    if (predictor_) predictor_->reset();
  }
  aggregate(applied_volume_);
}

// Turns an error in dB into a volume by searching the gain table outward from the current volume.
// Upward it takes the first volume that gains at least the error, or 255 if none does; downward it
// stops at the first that loses enough, or at the minimum volume.
void InputVolumeController::update_volume(ChannelVolumeController& c, std::int32_t error) {
  const std::int32_t old = c.volume;
  std::int32_t new_volume = old;
  if (error > 0) {
    new_volume = 255;
    for (std::int32_t n = old + 1; n <= 255; ++n) {
      if (agc2::volume_gain_db(n) - agc2::volume_gain_db(old) >= error) {
        new_volume = n;
        break;
      }
    }
    if (old == 255) new_volume = old;
  } else if (error < 0) {
    for (std::int32_t n = old; n >= 0; --n) {
      new_volume = n;
      if (n <= c.min_volume || agc2::volume_gain_db(n) - agc2::volume_gain_db(old) <= error) break;
    }
  }
  const std::int32_t r = c.recommended_volume;
  if (r < 1 || r > 255) return;
  // As with clipping, a large outside change is adopted and this correction is dropped.
  if (r > old + 25 || r < old - 25) {
    c.volume = r;
    c.max_volume = std::max(c.max_volume, r);
    c.frames_since_update = 0;
    c.speech_frames_since_update = 0;
    return;
  }
  const std::int32_t v = std::min(new_volume, c.max_volume);
  if (v != old) c.recommended_volume = c.volume = v;
}

std::optional<std::int32_t> InputVolumeController::recommend_input_volume(float p, std::optional<float> level) {
  if (!applied_volume_) return std::nullopt;
  aggregate(applied_volume_);
  std::int32_t error = 0;
  // The error is the distance to the target range and zero inside it. With a range of -30 to -18,
  // a level of -40 gives +10 and a level of -10 gives -8. Without a confident level it stays 0.
  if (level) {
    const float l = std::clamp(*level, -90.0f, 30.0f);
    float e = 0.0f;
    if (l > static_cast<float>(target_max_dbfs_)) {
      e = static_cast<float>(target_max_dbfs_) - l;
    } else if (l < static_cast<float>(target_min_dbfs_)) {
      e = static_cast<float>(target_min_dbfs_) - l;
    }
    error = static_cast<std::int32_t>(std::round(e));  // |e| <= 120: no saturation needed
  }
  // Limits one correction to 15 dB in either direction, so a larger error is worked off over
  // several updates.
  const std::int32_t search_error = std::clamp(error, -15, 15);
  for (auto& c : channels_) {
    if (c.check_volume_next) {
      c.check_volume_next = false;
      std::int32_t r = c.recommended_volume;
      // Takes over the applied volume as the starting point. Zero is accepted only at startup,
      // where it is raised to the minimum; later it leaves the stored volume untouched.
      if (r >= 0 && r <= 255 && (r != 0 || c.startup)) {
        if (r < c.min_volume) {
          r = c.min_volume;
          c.recommended_volume = r;
        }
        c.volume = r;
        c.startup = false;
        c.first_frame = true;
        c.frames_since_update = 0;
        c.speech_frames_since_update = 0;
      }
    }
    if (p >= c.speech_probability_threshold) ++c.speech_frames_since_update;
    ++c.frames_since_update;
    if (c.frames_since_update >= c.update_wait_frames) {
      const float ratio = static_cast<float>(c.speech_frames_since_update) / static_cast<float>(c.update_wait_frames);
      // The window restarts whether or not it leads to a correction, so each decision rests on its
      // own set of frames.
      c.frames_since_update = 0;
      c.speech_frames_since_update = 0;
      if (ratio >= c.speech_ratio_threshold && level && !c.first_frame && error != 0) {
        update_volume(c, search_error);
      }
    }
    c.first_frame = false;
  }
  aggregate(applied_volume_);
  // Consumed here, so a second call without a new analyze_input() returns nullopt.
  applied_volume_.reset();
  return recommended_volume_;
}

}  // namespace kalmet
