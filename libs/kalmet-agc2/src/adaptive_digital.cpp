/*
 * Tracks the background noise level and the headroom speech peaks need, and turns per-frame
 * measurements into a slowly moving digital gain. The noise estimator and the saturation protector
 * carry state from frame to frame, so 10 ms frames must arrive in order. The gain controller reads
 * levels and speech probability from FrameInfo, picks a target in dB, limits how far the gain may
 * move in one frame, and has the gain applier scale the samples in place.
 */
#include "kalmet_agc2/adaptive_digital.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kalmet::agc2 {

namespace {

float clamp_lo_hi(float x, float lo, float hi) {
  const float y = x < lo ? lo : x;
  return y > hi ? hi : y;
}

}  // namespace

void NoiseLevelEstimator::initialize(std::int32_t sample_rate) {
  sample_rate_ = sample_rate;
  // Energies here are sums of squares over a frame, so the floor grows with the frame length:
  // 48000 Hz means 480 samples and a floor of 4 * 480 = 1920.
  min_noise_energy_ = 4.0f * static_cast<float>(sample_rate) / 100.0f;
  preliminary_noise_energy_ = min_noise_energy_;
  noise_energy_ = min_noise_energy_;
  counter_ = 500;
  first_period_ = true;
  preliminary_set_ = false;
}

float NoiseLevelEstimator::analyze(Channels channels) {
  if (channels.empty()) throw std::invalid_argument("the noise level estimator needs at least one channel");
  const std::size_t n = channels[0].size();
  // The rate is inferred from the frame length at 100 frames a second. A change restarts the
  // estimate, because the stored sums belong to the old length.
  if (static_cast<std::int32_t>(n * 100) != sample_rate_) initialize(static_cast<std::int32_t>(n * 100));
  float frame_energy = 0.0f;
  for (const auto& ch : channels) {
    float e = -0.0f;
    for (float v : ch) e += v * v;
    if (e > frame_energy) frame_energy = e;  // a NaN channel never wins
  }
  if (frame_energy > min_noise_energy_) {
    if (preliminary_set_) {
      preliminary_noise_energy_ = std::fmin(preliminary_noise_energy_, frame_energy);
    } else {
      preliminary_noise_energy_ = frame_energy;
      preliminary_set_ = true;
    }
    // A period closes on a frame above the floor that finds the counter at zero. The estimate then
    // moves halfway up to the period's minimum but drops to a lower one at once: from 2000, a
    // minimum of 4000 gives 3000 and one of 1950 gives 1950.
    if (counter_ == 0) {
      first_period_ = false;
      preliminary_set_ = false;
      noise_energy_ = noise_energy_ < preliminary_noise_energy_
                          ? 0.5f * noise_energy_ + 0.5f * preliminary_noise_energy_
                          : preliminary_noise_energy_;
      counter_ = 500;
    } else {
      --counter_;
      noise_energy_ = first_period_ ? preliminary_noise_energy_ : std::fmin(noise_energy_, preliminary_noise_energy_);
    }
  }
  const float e = noise_energy_ / static_cast<float>(n);
  return e <= 1.0f ? kMinLevelDbfs : 10.0f * std::log10(e) + kMinLevelDbfs;
}

void SaturationProtectorBuffer::push(float v) {
  buffer_[next_] = v;
  next_ = (next_ + 1) % buffer_.size();
  size_ = std::min(size_ + 1, buffer_.size());
}

bool SaturationProtectorBuffer::front(float& out) const {
  if (size_ == 0) return false;
  // Until the ring is full slot 0 is the oldest entry; afterwards it is the slot the next push
  // will overwrite.
  out = size_ == buffer_.size() ? buffer_[next_] : buffer_[0];
  return true;
}

void SaturationProtector::reset() {
  preliminary_ = State{};
  reliable_ = State{};
  num_adjacent_speech_frames_ = 0;
  headroom_db_ = kInitialHeadroomDb;
}

void SaturationProtector::analyze(float p, float peak_dbfs, float speech_level_dbfs) {
  if (p < kVadConfidenceThreshold) {
    // A speech run long enough is committed; a shorter one is rolled back.
    if (num_adjacent_speech_frames_ >= kAdjacentSpeechFramesThreshold) {
      reliable_ = preliminary_;
    } else if (num_adjacent_speech_frames_ > 0) {
      preliminary_ = reliable_;
    }
    num_adjacent_speech_frames_ = 0;
    return;
  }
  ++num_adjacent_speech_frames_;
  State& s = preliminary_;
  s.max_peaks_dbfs = std::fmax(s.max_peaks_dbfs, peak_dbfs);
  s.time_since_push_ms += 10;
  if (s.time_since_push_ms > 400) {
    s.peak_delay_buffer.push(s.max_peaks_dbfs);
    s.max_peaks_dbfs = kMinLevelDbfs;
    s.time_since_push_ms = 0;
  }
  float delayed_peak = s.max_peaks_dbfs;
  // An empty buffer leaves delayed_peak at the running maximum, which serves until the first push.
  s.peak_delay_buffer.front(delayed_peak);
  const float difference = delayed_peak - speech_level_dbfs;
  // The headroom rises about five times faster than it falls: from 20 dB, a difference of 30 gives
  // 20.0115 after one frame and a difference of 10 gives 19.9977.
  if (difference > s.headroom_db) {
    s.headroom_db = s.headroom_db * 0.998849392f + difference * 0.00115060806f;
  } else {
    s.headroom_db = s.headroom_db * 0.999769747f + difference * 0.000230252743f;
  }
  s.headroom_db = clamp_lo_hi(s.headroom_db, 12.0f, 25.0f);
  // Published only once the run is long enough, so a short burst that will be rolled back does not
  // show in headroom_db_.
  if (num_adjacent_speech_frames_ >= kAdjacentSpeechFramesThreshold) headroom_db_ = s.headroom_db;
}

AdaptiveDigitalGainController::AdaptiveDigitalGainController(const AdaptiveDigitalConfig& config)
    : config_(config),
      max_gain_change_db_per_10ms_(config.max_gain_change_db_per_second * 10.0f / 1000.0f),
      last_gain_db_(config.initial_gain_db),
      gain_applier_(false, std::pow(10.0f, config.initial_gain_db / 20.0f)) {
  // Written as a negation so that NaN is refused too. A negative limit would turn the clamp range
  // in process() upside down.
  if (!(max_gain_change_db_per_10ms_ >= 0.0f)) {
    throw std::invalid_argument("the maximum gain change must not be negative");
  }
}

void AdaptiveDigitalGainController::process(const FrameInfo& info, Channels channels) {
  const float headroom = config_.headroom_db, max_gain = config_.max_gain_db;
  const float input_level = info.speech_level_dbfs + info.headroom_db;
  // The target fills the gap up to -headroom, within 0 and max_gain. With a headroom of 5 and a
  // maximum of 50, an input level of -30 asks for 25 dB, -60 for 50 and -3 for none.
  float target = 0.0f;
  if (-(headroom + max_gain) > input_level) {
    target = max_gain;
  } else if (-headroom > input_level) {
    target = -headroom - input_level;
  }
  // Noise must not be raised above the configured level.
  target = std::min(target, std::max(0.0f, config_.max_output_noise_level_dbfs - info.noise_rms_dbfs));
  // Near the limiter's threshold an unconfirmed level must not push into it.
  if (info.limiter_envelope_dbfs > -1.0f && !info.speech_level_reliable) {
    target = std::min(target, std::max(0.0f, last_gain_db_ - info.limiter_envelope_dbfs + -1.0f));
  }

  bool increase_allowed;
  float max_increase = max_gain_change_db_per_10ms_;
  if (info.speech_probability < kVadConfidenceThreshold) {
    // Each non-speech frame restarts the wait, so a rise needs an unbroken run of speech frames.
    // Decreases are not held back by it.
    frames_to_gain_increase_allowed_ = kAdjacentSpeechFramesThreshold;
    increase_allowed = frames_to_gain_increase_allowed_ == 0;
  } else if (frames_to_gain_increase_allowed_ > 0) {
    --frames_to_gain_increase_allowed_;
    increase_allowed = frames_to_gain_increase_allowed_ == 0;
    // The frames waited for are caught up at once.
    if (increase_allowed) max_increase = static_cast<float>(kAdjacentSpeechFramesThreshold) * max_gain_change_db_per_10ms_;
  } else {
    increase_allowed = true;
  }
  float change = target - last_gain_db_;
  if (!increase_allowed) change = std::min(change, 0.0f);
  change = clamp_lo_hi(change, -max_gain_change_db_per_10ms_, max_increase);
  // The applier ramps from the previous gain to this one within the frame, so last_gain_db_ must
  // follow by the same change to stay in step with it.
  if (change != 0.0f) gain_applier_.set_gain(std::pow(10.0f, (last_gain_db_ + change) / 20.0f));
  gain_applier_.apply(channels);
  last_gain_db_ += change;
}

}  // namespace kalmet::agc2
