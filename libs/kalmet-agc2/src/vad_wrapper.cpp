/*
 * Gives each 10 ms frame a voice probability. The wrapper resamples the frame to the detector's
 * rate, then the detector extracts features and runs the network on them. Periodic resets bound
 * how long old state can influence the result.
 */
#include "kalmet_agc2/vad_wrapper.h"

namespace kalmet::agc2 {

RnnMonoVad::RnnMonoVad(std::span<const std::int8_t> weights, simd::SimdBackend backend)
    : features_(backend), rnn_(weights, backend) {}

float RnnMonoVad::analyze(std::span<const float> frame) {
  const bool silence = features_.extract(frame, feature_vector_);
  return rnn_.compute(feature_vector_, silence);
}

VadWrapper::VadWrapper(std::int32_t reset_period_ms, simd::SimdBackend backend, std::int32_t sample_rate_hz,
                       std::span<const std::int8_t> weights)
    : VadWrapper(reset_period_ms, std::make_unique<RnnMonoVad>(weights, backend), sample_rate_hz) {}

// resampler_ reads the rate through vad, so it must be initialised before vad_ takes the pointer.
VadWrapper::VadWrapper(std::int32_t reset_period_ms, std::unique_ptr<MonoVad> vad, std::int32_t sample_rate_hz)
    : resampler_(static_cast<std::size_t>(sample_rate_hz / 100), static_cast<std::size_t>(vad->sample_rate_hz() / 100), 1),
      vad_(std::move(vad)),
      reset_period_frames_(reset_period_ms / 10),
      time_to_reset_(reset_period_ms / 10) {
  vad_->reset();
}

float VadWrapper::analyze(std::span<const float> frame) {
  // With 1500 ms the counter starts at 150, so the 150th call resets before it analyses.
  if (--time_to_reset_ <= 0) {
    vad_->reset();
    time_to_reset_ = reset_period_frames_;
  }
  resampler_.resample_mono(frame, resampled_frame_);
  return vad_->analyze(resampled_frame_);
}

}  // namespace kalmet::agc2
