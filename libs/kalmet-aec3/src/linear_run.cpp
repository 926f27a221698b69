/*
 * Runs the linear echo canceller over whole recordings and builds synthetic signals to feed it.
 * run_linear() cuts render and capture into frames, removes the block delay from the output, and
 * reports the delay estimate and, on request, the echo reduction from erle_db(). In the synthetic
 * part, far_end() makes a render signal, echo_path() an impulse response and convolve() the echo
 * of one through the other, while energy() and ratio_db() help to compare results.
 */
#include "kalmet_aec3/linear_run.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "kalmet_aec3/frame_driver.h"

namespace kalmet::aec3 {

std::optional<double> erle_db(std::span<const float> capture, std::span<const float> output,
                              std::size_t from, std::size_t to) {
  // The range is clamped to both signals. An empty or reversed range leaves the sums at 0 and so
  // yields no value instead of a division by zero.
  to = std::min({to, capture.size(), output.size()});
  double y2 = 0.0;
  double e2 = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    y2 += static_cast<double>(capture[i]) * capture[i];
    e2 += static_cast<double>(output[i]) * output[i];
  }
  if (y2 <= 0.0 || e2 <= 0.0) return std::nullopt;
  // Positive when the output is weaker: energies of 100 and 1 give 20 dB.
  return 10.0 * std::log10(y2 / e2);
}

LinearRunReport run_linear(std::span<const float> render, std::span<const float> capture,
                           const LinearRunOptions& options) {
  constexpr std::size_t kFrame = LinearFrameProcessor::kFrameLength;
  const std::size_t n = std::min(render.size(), capture.size());
  // Rounded up so a partial last frame is processed as well: 400 samples make 3 frames of 160.
  const std::size_t frames = (n + kFrame - 1) / kFrame;
  LinearFrameProcessor processor(options.config, options.backend);
  LinearRunReport report;
  // The extra block keeps the shifted copy below within bounds. When n is a multiple of the frame
  // length, the last BLOCK_SIZE samples of the report are these zeros.
  std::vector<float> out(frames * kFrame + BLOCK_SIZE, 0.0f);
  std::array<float, kFrame> r{};
  std::array<float, kFrame> c{};
  for (std::size_t f = 0; f < frames; ++f) {
    // Clearing first pads the last, shorter frame with silence instead of leftovers from the
    // previous one.
    r.fill(0.0f);
    c.fill(0.0f);
    for (std::size_t i = 0; i < kFrame && f * kFrame + i < n; ++i) {
      r[i] = render[f * kFrame + i];
      c[i] = capture[f * kFrame + i];
    }
    processor.process(r, c, std::span<float>(out.data() + f * kFrame, kFrame));
    // Checked once per frame, so the block count is that at the end of the frame in which the
    // estimate appeared.
    if (!report.blocks_to_first_estimate && processor.stage().delay_samples()) {
      report.blocks_to_first_estimate = processor.capture_blocks();
    }
  }
  // The framer delays by one block: drop it so output[i] belongs to capture[i].
  report.output.assign(out.begin() + BLOCK_SIZE, out.begin() + BLOCK_SIZE + n);
  // Reports the estimate standing at the end of the run, which may differ from the first one.
  if (const auto d = processor.stage().delay_samples()) {
    report.delay_samples = d->delay;
    report.quality = d->quality;
  }
  report.capture_blocks = processor.capture_blocks();
  if (options.echo_only_from_s && options.echo_only_to_s) {
    // Seconds to samples at 16 kHz: 1.5 s is sample 24000. Negative times are raised to 0 first,
    // since converting a negative double to an unsigned type is undefined.
    const auto from = static_cast<std::size_t>(std::max(0.0, *options.echo_only_from_s) * 16000.0);
    const auto to = static_cast<std::size_t>(std::max(0.0, *options.echo_only_to_s) * 16000.0);
    report.erle_db = erle_db(capture.first(n), report.output, from, to);
  }
  return report;
}

namespace synthetic {

// The generator is seeded by the caller, so the same arguments repeat the same signal on a given
// standard library.
std::vector<float> far_end(FarEnd kind, std::size_t samples, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> x(samples);
  if (kind == FarEnd::WhiteNoise) {
    for (auto& v : x) v = 3000.0f * noise(rng);
    return x;
  }
  // Speech-like: first-order low-pass tilt, 4 Hz on/off envelope with random burst levels.
  float lp = 0.0f;
  float level = 1.0f;
  std::uniform_real_distribution<float> uni(0.5f, 1.5f);
  for (std::size_t i = 0; i < samples; ++i) {
    if (i % 2000 == 0) level = uni(rng);
    // The filter keeps running through the pauses, so sound resumes without a start-up transient.
    // Its output has a deviation of about 1.67, which 1800 scales to roughly the 3000 of the white
    // noise.
    lp = 0.8f * lp + noise(rng);
    const bool on = (i / 2000) % 4 != 3;  // 375 ms of sound, then 125 ms pause
    x[i] = on ? 1800.0f * level * lp : 0.0f;
  }
  return x;
}

std::vector<float> echo_path(std::size_t delay_samples, double tail_ms, double erl_db,
                             std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  // 16 samples per millisecond, so 50 ms give 800 taps after the leading zeros.
  const auto tail = static_cast<std::size_t>(tail_ms * 16.0);
  std::vector<float> h(delay_samples + tail, 0.0f);
  std::vector<double> t(tail);
  double energy = 0.0;
  for (std::size_t i = 0; i < tail; ++i) {
    // -60 dB over the tail.
    t[i] = noise(rng) * std::pow(10.0, -3.0 * static_cast<double>(i) / static_cast<double>(tail));
    energy += t[i] * t[i];
  }
  // Normalises the sum of squares to the requested loss: 20 dB gives 0.01. With an empty tail the
  // loops do not run and only the delay zeros are returned.
  const double scale = std::pow(10.0, -erl_db / 20.0) / std::sqrt(energy);
  for (std::size_t i = 0; i < tail; ++i) h[delay_samples + i] = static_cast<float>(t[i] * scale);
  return h;
}

std::vector<float> convolve(std::span<const float> x, std::span<const float> h) {
  std::vector<float> y(x.size(), 0.0f);
  // Skips the pure delay at the start of the response, which would only add zero products for each
  // sample.
  std::size_t first = 0;
  while (first < h.size() && h[first] == 0.0f) ++first;
  for (std::size_t i = 0; i < x.size(); ++i) {
    double acc = 0.0;
    // Input before the first sample counts as zero. The output has the length of x, so the echo's
    // tail beyond it is cut off.
    for (std::size_t k = first; k < h.size() && k <= i; ++k) acc += static_cast<double>(h[k]) * x[i - k];
    y[i] = static_cast<float>(acc);
  }
  return y;
}

double energy(std::span<const float> x, std::size_t from, std::size_t to) {
  double e = 0.0;
  for (std::size_t i = from; i < std::min(to, x.size()); ++i) e += double(x[i]) * x[i];
  return e;
}

// The lower bound of 1e-9 keeps the logarithm finite: two silent signals give 0 dB, and 1 against
// 0 gives 90 dB.
double ratio_db(double a, double b) { return 10.0 * std::log10(std::max(a, 1e-9) / std::max(b, 1e-9)); }

}  // namespace synthetic
}  // namespace kalmet::aec3
