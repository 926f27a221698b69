/*
 * Runs the whole audio processing chain offline over given signals and measures how well echo is
 * removed. run() feeds render and capture through it in lockstep frames and collects the output,
 * timings and echo figures. evaluate() and reconvergence_s() synthesise far-end, echo, near-end
 * and noise signals, pass them to run(), and reduce the result to figures compared at 16 kHz.
 * Signals outside run() use the 16-bit sample scale, which run() converts to and from floats
 * around ±1. The random generators are seeded from the caller's arguments, so a measurement can be
 * repeated.
 */
#include "kalmet/engine_run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include "kalmet/audio_processing.h"
#include "kalmet_common_audio/push_sinc_resampler.h"

namespace kalmet::engine_run {

// Only the length common to both signals is processed. Samples past it in the last frame are zero,
// and that padding is cut off again before the report is returned, so the output has exactly the
// common length.
Report run(std::span<const float> render, std::span<const float> capture, const Options& options) {
  const std::size_t n = std::min(render.size(), capture.size());
  // Rounds up: with n one sample over two frames, three frames are run.
  const std::size_t frames = (n + kFrame - 1) / kFrame;
  auto config = AudioProcessingConfig::live(options.noise_suppression);
  if (config.noise_suppression) config.noise_suppression->level = options.noise_suppression_level;
  AudioProcessing ap(config);
  std::vector<float> x(kFrame), y(kFrame), o(kFrame), sink(kFrame);
  const std::span<const float> xs[1] = {x}, ys[1] = {y};
  const std::span<float> os[1] = {o}, ss[1] = {sink};
  Report report;
  report.output.assign(frames * kFrame, 0.0f);
  if (options.time_frames) report.frame_ms.reserve(frames);
  // The canceller is built once for these fixed formats; the pointer stays valid.
  auto* ec = const_cast<EchoCanceller3*>(ap.echo_canceller());
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t i = 0; i < kFrame; ++i) {
      const std::size_t k = f * kFrame + i;
      x[i] = k < n ? render[k] / 32768.0f : 0.0f;
      y[i] = k < n ? capture[k] / 32768.0f : 0.0f;
    }
    bool measuring = false;
    // The ranges are half-open sample ranges. A frame is measured only if it lies wholly inside
    // one of them, so a frame with some near-end speech at a range's edge does not enter the
    // energy sums.
    for (const auto& [from, to] : options.echo_only) {
      measuring = measuring || (f * kFrame >= from && (f + 1) * kFrame <= to);
    }
    ec->set_measuring(measuring);
    const auto t0 = std::chrono::steady_clock::now();
    // Render goes in before capture, so the far-end frame is already known when the capture that
    // may hold its echo is cancelled. The measured time covers both calls, but not the sample
    // conversion around them.
    ap.process_reverse_stream(xs, config.render_format, config.render_format, ss);
    ap.process_stream(ys, config.capture_format, config.capture_format, os);
    if (options.time_frames) {
      report.frame_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    for (std::size_t i = 0; i < kFrame; ++i) report.output[f * kFrame + i] = o[i] * 32768.0f;
  }
  report.output.resize(n);
  // Band-rate (16 kHz) samples.
  if (const auto delay = ec->canceller().linear_stage().delay_samples()) report.delay_ms = double(delay->delay) / 16.0;
  // Both energies must be positive, or the ratio and its logarithm would not be finite.
  if (!options.echo_only.empty() && ec->measured_capture_energy() > 0.0 && ec->measured_linear_energy() > 0.0) {
    report.linear_erle_db = 10.0 * std::log10(ec->measured_capture_energy() / ec->measured_linear_energy());
  }
  report.capture_blocks = ec->capture_blocks();
  report.processed_blocks = ec->processed_blocks();
  return report;
}

// Converts whole frames only and drops a shorter remainder. One resampler serves the entire signal
// because it carries filter history from frame to frame; a new one per frame would leave a seam at
// each boundary.
std::vector<float> to_16k(std::span<const float> x48) {
  common_audio::PushSincResampler resampler(kFrame, kFrame / 3);
  const std::size_t frames = x48.size() / kFrame;
  std::vector<float> out(frames * (kFrame / 3));
  for (std::size_t f = 0; f < frames; ++f) {
    resampler.resample(x48.subspan(f * kFrame, kFrame), std::span<float>(out).subspan(f * (kFrame / 3), kFrame / 3));
  }
  return out;
}

// Sums a and b over [from, to), clipped to each signal's own length. A hundredfold energy ratio
// gives 20 dB; a positive result means a is the louder one.
std::optional<double> energy_ratio_db(std::span<const float> a, std::span<const float> b, std::size_t from,
                                      std::size_t to) {
  double ea = 0.0, eb = 0.0;
  for (std::size_t i = from; i < std::min(to, a.size()); ++i) ea += double(a[i]) * a[i];
  for (std::size_t i = from; i < std::min(to, b.size()); ++i) eb += double(b[i]) * b[i];
  // Written as negated comparisons so that a NaN energy is rejected along with zero.
  if (!(ea > 0.0) || !(eb > 0.0)) return std::nullopt;
  return 10.0 * std::log10(ea / eb);
}

CostSummary summarize(std::vector<double> costs) {
  CostSummary s;
  if (costs.empty()) return s;
  std::sort(costs.begin(), costs.end());
  double sum = 0.0;
  for (double c : costs) sum += c;
  s.mean_ms = sum / double(costs.size());
  // With 200 costs the index is 200 * 99 / 100 = 198, the second largest; with a single cost it is
  // 0.
  s.p99_ms = costs[std::min(costs.size() - 1, costs.size() * 99 / 100)];
  s.max_ms = costs.back();
  return s;
}

namespace scenario {

// Makes tilted noise in a repeating half-second pattern: 375 ms of sound, then 125 ms of silence.
// phase_ms shifts the pattern, so two signals can have their pauses at different times.
std::vector<float> speech_like(std::size_t samples, std::uint32_t seed, std::size_t phase_ms) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_real_distribution<float> uni(0.5f, 1.5f);
  std::vector<float> x(samples);
  constexpr std::size_t kBurst = 125 * kRate / 1000;  // 125 ms units: three on, one off
  const std::size_t shift = phase_ms * kRate / 1000;
  float lp = 0.0f, level = 1.0f;
  for (std::size_t i = 0; i < samples; ++i) {
    const std::size_t t = i + shift;
    // The level is redrawn at each 125 ms unit, and also at the first sample, because a shifted
    // pattern may start in the middle of a unit.
    if (t % kBurst == 0 || i == 0) level = uni(rng);
    // One-pole tilt at 48 kHz: most energy below about 2 kHz, like voiced speech.
    lp = 0.9f * lp + noise(rng);
    x[i] = (t / kBurst) % 4 != 3 ? 1300.0f * level * lp : 0.0f;
  }
  return x;
}

// Builds an impulse response of leading zeros for the delay, followed by a decaying noise tail.
// Scaling fixes the total tap energy: an erl_db of 20 gives an energy of 0.01, whatever the tail's
// length or seed.
std::vector<float> echo_path(double delay_ms, double tail_ms, double erl_db, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  const auto delay = static_cast<std::size_t>(delay_ms * kRate / 1000.0);
  // At least one tap keeps the tail from being empty, which would leave no energy to scale by.
  const auto tail = std::max<std::size_t>(1, static_cast<std::size_t>(tail_ms * kRate / 1000.0));
  std::vector<double> t(tail);
  double energy = 0.0;
  for (std::size_t i = 0; i < tail; ++i) {
    // The amplitude falls by a factor of 1000, or 60 dB, across the tail.
    t[i] = noise(rng) * std::pow(10.0, -3.0 * double(i) / double(tail));
    energy += t[i] * t[i];
  }
  const double scale = std::pow(10.0, -erl_db / 20.0) / std::sqrt(energy);
  std::vector<float> h(delay + tail, 0.0f);
  for (std::size_t i = 0; i < tail; ++i) h[delay + i] = static_cast<float>(t[i] * scale);
  return h;
}

// Direct convolution, cut to the length of x. The zero taps that make up the delay are skipped
// once at the start, which saves a multiplication per tap and sample.
std::vector<float> convolve(std::span<const float> x, std::span<const float> h) {
  std::vector<float> y(x.size(), 0.0f);
  std::size_t first = 0;
  while (first < h.size() && h[first] == 0.0f) ++first;
  for (std::size_t i = first; i < x.size(); ++i) {
    double acc = 0.0;
    const std::size_t last = std::min(h.size() - 1, i);
    for (std::size_t k = first; k <= last; ++k) acc += double(h[k]) * x[i - k];
    y[i] = static_cast<float>(acc);
  }
  return y;
}

}  // namespace scenario

namespace {
// Adds a faint noise floor, with a standard deviation of 3 on the 16-bit scale, so the capture is
// not pure digital silence while both talkers pause.
void add_noise(std::vector<float>& y, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 3.0f);
  for (float& v : y) v += noise(rng);
}

std::size_t at16(double seconds) { return static_cast<std::size_t>(seconds * 16000.0); }
}  // namespace

// Lays out three stretches: far end alone, near end alone, then both at once. The four random
// sources use seed to seed + 3, so they differ from one another.
QualityResult evaluate(const QualityScenario& sc) {
  const std::size_t far_n = static_cast<std::size_t>(sc.far_s * kRate);
  const std::size_t near_end = far_n + static_cast<std::size_t>(sc.near_s * kRate);
  const std::size_t n = near_end + static_cast<std::size_t>(sc.double_talk_s * kRate);
  auto x = scenario::speech_like(n, sc.seed);
  // The far end is silenced before the convolution, so its echo still rings into the near-end
  // stretch as it would in a room.
  std::fill(x.begin() + static_cast<std::ptrdiff_t>(far_n), x.begin() + static_cast<std::ptrdiff_t>(near_end), 0.0f);
  auto echo = scenario::convolve(x, scenario::echo_path(sc.delay_ms, sc.tail_ms, sc.erl_db, sc.seed + 1));
  auto near = scenario::speech_like(n, sc.seed + 2, 60);
  for (std::size_t i = 0; i < n; ++i) near[i] = i < far_n ? 0.0f : 0.5f * near[i];
  std::vector<float> y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = echo[i] + near[i];
  add_noise(y, sc.seed + 3);
  const Report r = run(x, y);

  QualityResult q;
  q.delay_ms = r.delay_ms;
  // One sample that is not finite or lies beyond full scale clears the flag for the whole run.
  for (float v : r.output) q.sane = q.sane && std::isfinite(v) && std::fabs(v) <= 32768.0f;
  // The signals to be compared pass through the same resampling, so its delay is the same in each
  // and the windows stay aligned.
  const auto y16 = to_16k(y), o16 = to_16k(r.output), near16 = to_16k(near);
  std::vector<double> w;
  // Takes half-second windows from the converged point to the end of the far-end stretch. The 1e-9
  // keeps the last window when rounding puts s + 0.5 just past far_s. The median then limits the
  // effect of a few odd windows.
  for (double s = sc.converged_s; s + 0.5 <= sc.far_s + 1e-9; s += 0.5) {
    if (auto e = energy_ratio_db(y16, o16, at16(s), at16(s + 0.5))) w.push_back(*e);
  }
  std::sort(w.begin(), w.end());
  q.far_erle_median_db = w.empty() ? 0.0 : w[w.size() / 2];
  // The echo tail and the render's last frames fade in the first 0.5 s of each stretch.
  const double near_from = sc.far_s + 0.5, near_to = sc.far_s + sc.near_s - 0.05;
  q.near_loss_db = energy_ratio_db(y16, o16, at16(near_from), at16(near_to)).value_or(0.0);
  const double dt_from = sc.far_s + sc.near_s + 0.5, dt_to = sc.far_s + sc.near_s + sc.double_talk_s - 0.05;
  // Compares against the near end alone, not the microphone signal, since that also holds echo
  // whose removal would count as loss.
  q.double_talk_loss_db = energy_ratio_db(near16, o16, at16(dt_from), at16(dt_to)).value_or(0.0);
  return q;
}

// Swaps the echo path at change_s and returns the seconds from then to the first quarter-second
// window from which every later window with enough far-end sound reaches the threshold. One late
// relapse therefore moves the answer past it; nullopt means no starting point qualified.
std::optional<double> reconvergence_s(std::uint32_t seed, double seconds, double change_s, double threshold_db,
                                      const EchoPathChange& path) {
  const std::size_t n = static_cast<std::size_t>(seconds * kRate), change = static_cast<std::size_t>(change_s * kRate);
  const auto x = scenario::speech_like(n, seed);
  const auto a = scenario::convolve(x, scenario::echo_path(path.delay_before_ms, path.tail_before_ms, path.erl_before_db, seed + 1));
  const auto b = scenario::convolve(x, scenario::echo_path(path.delay_after_ms, path.tail_after_ms, path.erl_after_db, seed + 2));
  std::vector<float> y(n);
  // Both echoes are computed over the whole far end, so after the switch the new path's tail
  // already holds earlier sound and does not build up from silence.
  for (std::size_t i = 0; i < n; ++i) y[i] = i < change ? a[i] : b[i];
  add_noise(y, seed + 3);
  const Report r = run(x, y);
  const auto x16 = to_16k(x), y16 = to_16k(y), o16 = to_16k(r.output);
  const std::size_t win = at16(0.25);
  const std::size_t from = at16(change_s), end = std::min(o16.size(), y16.size());
  // Far-end windows with sound: at least a tenth of the far end's mean window energy.
  double mean = 0.0;
  for (float v : x16) mean += double(v) * v;
  mean = mean / double(std::max<std::size_t>(1, x16.size())) * double(win);
  for (std::size_t s = from; s + win <= end; s += win) {
    bool all = true;
    for (std::size_t t = s; t + win <= end && all; t += win) {
      double ex = 0.0;
      for (std::size_t i = t; i < t + win; ++i) ex += double(x16[i]) * x16[i];
      // Pauses in the far end contain hardly any echo to remove, so their ratio says nothing about
      // convergence.
      if (ex < 0.1 * mean) continue;
      const auto e = energy_ratio_db(y16, o16, t, t + win);
      all = e && *e >= threshold_db;
    }
    // With the change at 5 s, from is 80000; success at s = 88000 returns 0.5.
    if (all) return double(s - from) / 16000.0;
  }
  return std::nullopt;
}

}  // namespace kalmet::engine_run
