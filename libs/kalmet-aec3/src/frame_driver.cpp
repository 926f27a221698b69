/*
 * Adapts fixed frames of 160 samples per band to an echo canceller that works in blocks.
 * FrameDriver owns the canceller, the blockers and framer on either side of it, and the reusable
 * blocks and views. Both frame processors are single-channel fronts that validate the frame, pass
 * render in, then request the processed capture along with a saturation flag. run_block() is the
 * step that hands one assembled capture block to the canceller and keeps the counters and energy
 * totals.
 */
#include "kalmet_aec3/frame_driver.h"

#include <algorithm>
#include <cmath>

#include "kalmet_common_audio/checks.h"

namespace kalmet::aec3 {

// The framer and the output view share one band count: all bands in full mode, a single one in
// linear-only mode. They must stay equal to each other when a mode is added.
FrameDriver::FrameDriver(const EchoCanceller3Config& config, std::size_t sample_rate_hz, std::size_t render_channels,
                         std::size_t capture_channels, simd::SimdBackend backend, Mode mode)
    : bands_(num_bands_for_rate(sample_rate_hz)),
      render_channels_(render_channels),
      capture_channels_(capture_channels),
      mode_(mode),
      canceller_(config, sample_rate_hz, render_channels, capture_channels, backend),
      render_blocker_(bands_, render_channels),
      capture_blocker_(bands_, capture_channels),
      output_framer_(mode == Mode::Full ? bands_ : 1, capture_channels),
      render_block_(bands_, render_channels),
      capture_block_(bands_, capture_channels),
      linear_block_(1, capture_channels),
      render_view_(bands_, std::vector<std::span<const float>>(render_channels)),
      capture_view_(bands_, std::vector<std::span<const float>>(capture_channels)),
      out_view_(mode == Mode::Full ? bands_ : 1, std::vector<std::span<float>>(capture_channels)) {
  // Linear-only: the suppression is skipped while the filters and estimators keep running.
  if (mode == Mode::LinearOnly) canceller_.set_capture_output_used(false);
}

// capture_blocks_ counts every block handed in, processed_blocks_ only those for which the
// canceller returned true.
void FrameDriver::run_block(bool gain_change, bool saturated) {
  ++capture_blocks_;
  // Kept aside until the call below has succeeded, so the capture and linear totals cover exactly
  // the same blocks. Only band 0 enters either total, as the linear block has just that band.
  double y2 = 0.0;
  if (measuring_) {
    for (std::size_t c = 0; c < capture_channels_; ++c) {
      for (float v : capture_block_.view(0, c)) y2 += double(v) * v;
    }
  }
  if (canceller_.process_capture(gain_change, saturated, capture_block_, linear_block_)) {
    ++processed_blocks_;
    if (measuring_) {
      measured_capture_ += y2;
      for (std::size_t c = 0; c < capture_channels_; ++c) {
        for (float v : linear_block_.view(0, c)) measured_linear_ += double(v) * v;
      }
    }
  }
}

namespace {
// A frame whose capture reaches this level is taken as saturated, as the engine judges it.
constexpr float kSaturationLevel = 32700.0f;

// Gives 0 for an empty span. A NaN sample does not replace the maximum, because the comparison
// inside std::max is false for it.
float max_abs(std::span<const float> x) {
  float m = 0.0f;
  for (float v : x) m = std::max(m, std::fabs(v));
  return m;
}

void check_frame(std::span<const float> x) {
  if (x.size() != FrameDriver::kBandFrameLength) common_audio::fail("frames must hold 160 samples per band");
}
}  // namespace

EchoCancellerFrameProcessor::EchoCancellerFrameProcessor(const EchoCanceller3Config& config,
                                                         std::size_t sample_rate_hz, simd::SimdBackend backend)
    : driver_(config, sample_rate_hz, 1, 1, backend) {}

// Wraps the frame as one band and forwards it. The band check in the other overload then rejects
// the call if the driver runs with more than one band.
void EchoCancellerFrameProcessor::process(std::span<const float> render, std::span<const float> capture,
                                          std::span<float> out) {
  const std::span<const float> r[1] = {render};
  const std::span<const float> c[1] = {capture};
  const std::span<float> o[1] = {out};
  process(r, c, o);
}

void EchoCancellerFrameProcessor::process(std::span<const std::span<const float>> render,
                                          std::span<const std::span<const float>> capture,
                                          std::span<const std::span<float>> out, bool echo_path_gain_change) {
  const std::size_t bands = driver_.num_bands();
  if (render.size() != bands || capture.size() != bands || out.size() != bands) {
    common_audio::fail("frames must hold one slice per band");
  }
  // All bands of all three signals are checked before anything is buffered, so a wrong length in a
  // later band is found before render has already gone in.
  for (std::size_t b = 0; b < bands; ++b) {
    check_frame(render[b]);
    check_frame(capture[b]);
    check_frame(out[b]);
  }
  // Render goes in ahead of the capture of the same frame. The second lambda argument is the
  // channel, ignored because the driver was built with one channel per side.
  driver_.buffer_render([&](std::size_t b, std::size_t) { return render[b]; });
  // Saturation is judged on band 0 alone. The sign does not matter: a sample of -32700 sets the
  // flag just as 32700 does.
  driver_.process_capture([&](std::size_t b, std::size_t) { return capture[b]; },
                          [&](std::size_t b, std::size_t) { return out[b]; }, echo_path_gain_change,
                          max_abs(capture[0]) >= kSaturationLevel);
}

// Fixed to the rate of a single band, which is why process() takes plain spans instead of one
// slice per band.
LinearFrameProcessor::LinearFrameProcessor(const EchoCanceller3Config& config, simd::SimdBackend backend)
    : driver_(config, BAND_RATE_HZ, 1, 1, backend, FrameDriver::Mode::LinearOnly) {}

void LinearFrameProcessor::process(std::span<const float> render, std::span<const float> capture,
                                   std::span<float> out) {
  if (render.size() != kFrameLength || capture.size() != kFrameLength || out.size() != kFrameLength) {
    common_audio::fail("frames must hold 160 samples");
  }
  // With one band and one channel both indices can be ignored. The same render-then-capture order
  // applies here.
  driver_.buffer_render([&](std::size_t, std::size_t) { return render; });
  // The constant false means that this front never signals a gain change of the echo path.
  driver_.process_capture([&](std::size_t, std::size_t) { return capture; },
                          [&](std::size_t, std::size_t) { return out; }, false,
                          max_abs(capture) >= kSaturationLevel);
}

}  // namespace kalmet::aec3
