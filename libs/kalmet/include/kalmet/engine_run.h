// Runs the engine exactly as a live session configures it (48 kHz mono, 10 ms frames, render
// first) over whole signals, and measures it: the developer tool, the evaluation program and the
// quality tests share this. Also makes deterministic 48 kHz echo scenarios.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kalmet::engine_run {

inline constexpr std::size_t kRate = 48000;
inline constexpr std::size_t kFrame = 480;

struct Options {
  // Echo-only stretches, [from, to) in samples: the linear stage's ERLE is summed over the frames
  // that lie wholly inside one of them.
  std::vector<std::pair<std::size_t, std::size_t>> echo_only;
  // Time every frame (render + capture) with a steady clock.
  bool time_frames = false;
  // The live configuration with noise suppression switched on (at level 1, as a live session
  // has it, unless another level 0..3 is asked for).
  bool noise_suppression = false;
  std::uint8_t noise_suppression_level = 1;
};

struct Report {
  std::vector<float> output;                 // 16-bit scale, as long as the shorter input
  std::optional<double> delay_ms;            // the delay estimator's latest estimate
  std::optional<double> linear_erle_db;      // over the echo-only stretches
  std::uint64_t capture_blocks = 0;
  std::uint64_t processed_blocks = 0;
  std::vector<double> frame_ms;              // per frame, when timed
};

// render and capture: 48 kHz mono on the 16-bit scale (full scale 32768). The shorter length is
// processed, padded with zeros to whole frames.
Report run(std::span<const float> render, std::span<const float> capture, const Options& options = {});

// 48 kHz -> 16 kHz in 10 ms frames (what the recogniser hears); a trailing partial frame is dropped.
std::vector<float> to_16k(std::span<const float> x48);

// 10 log10(sum a^2 / sum b^2) over [from, to); none when either energy is zero.
std::optional<double> energy_ratio_db(std::span<const float> a, std::span<const float> b, std::size_t from,
                                      std::size_t to);

struct CostSummary {
  double mean_ms = 0.0;
  double p99_ms = 0.0;
  double max_ms = 0.0;
};
CostSummary summarize(std::vector<double> costs);

namespace scenario {

// Speech-like far or near end at 48 kHz: tilted noise in bursts (375 ms on, 125 ms off) of random
// level, bursts of about 3000 RMS on the 16-bit scale. `phase_ms` shifts the burst pattern.
std::vector<float> speech_like(std::size_t samples, std::uint32_t seed, std::size_t phase_ms = 0);

// 48 kHz impulse response: `delay_ms` of zeros, then a random tail decaying by 60 dB over
// `tail_ms`, scaled so the echo lies `erl_db` below the far end.
std::vector<float> echo_path(double delay_ms, double tail_ms, double erl_db, std::uint32_t seed);

std::vector<float> convolve(std::span<const float> x, std::span<const float> h);

}  // namespace scenario

// Quality of the whole engine on one seeded scenario, measured after down-sampling to 16 kHz:
// far end only for `far_s` seconds, then near end only for `near_s`, then double talk for
// `double_talk_s`; microphone noise at about -80 dBFS.
struct QualityScenario {
  double delay_ms = 30.0;
  double tail_ms = 30.0;
  double erl_db = 10.0;
  std::uint32_t seed = 1;
  double far_s = 8.0;
  double converged_s = 3.0;  // far-end ERLE windows start here
  double near_s = 2.0;
  double double_talk_s = 2.0;
};

struct QualityResult {
  double far_erle_median_db = 0.0;  // median over 0.5 s windows after convergence
  double near_loss_db = 0.0;        // near end alone: microphone over output energy
  double double_talk_loss_db = 0.0; // near end over output energy while both talk
  bool sane = true;                 // no NaN, nothing beyond full scale
  std::optional<double> delay_ms;
};

QualityResult evaluate(const QualityScenario& scenario);

// The echo path before and after an abrupt change: delay, tail and loss.
struct EchoPathChange {
  double delay_before_ms = 30.0, tail_before_ms = 30.0, erl_before_db = 10.0;
  double delay_after_ms = 60.0, tail_after_ms = 20.0, erl_after_db = 6.0;
};

// Far end only for `seconds`; at `change_s` the echo path jumps as `change` says. Returns the
// seconds after the change from which every 0.25 s window with far-end sound keeps an ERLE of at
// least `threshold_db`, or none when it never does.
std::optional<double> reconvergence_s(std::uint32_t seed, double seconds = 10.0, double change_s = 5.0,
                                      double threshold_db = 25.0, const EchoPathChange& change = {});

}  // namespace kalmet::engine_run
