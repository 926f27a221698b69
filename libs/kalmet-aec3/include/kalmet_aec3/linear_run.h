// Runs the linear stage over whole 16 kHz mono signals and measures it; shared by the developer
// tool, the evaluation program and the tests. Also makes the deterministic synthetic echo
// scenarios they use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kalmet_aec3/config.h"
#include "kalmet_aec3/delay_estimation.h"
#include "kalmet_simd/simd.h"

namespace kalmet::aec3 {

struct LinearRunOptions {
  EchoCanceller3Config config;
  simd::SimdBackend backend = simd::detect();
  // Far-end-only stretch (seconds) over which the echo return loss enhancement is measured.
  std::optional<double> echo_only_from_s;
  std::optional<double> echo_only_to_s;
};

struct LinearRunReport {
  std::vector<float> output;  // linear output, aligned with the capture (block latency removed)
  std::optional<std::size_t> delay_samples;  // latest estimate, band-rate samples
  std::optional<DelayQuality> quality;
  std::optional<std::uint64_t> blocks_to_first_estimate;
  std::optional<double> erle_db;  // 10 log10(capture energy / output energy) over the stretch
  std::uint64_t capture_blocks = 0;
};

// render and capture are 16 kHz mono on the 16-bit scale; the shorter length is processed,
// rounded up to whole 10 ms frames with zeros.
LinearRunReport run_linear(std::span<const float> render, std::span<const float> capture,
                           const LinearRunOptions& options);

// 10 log10(sum y^2 / sum e^2) over [from, to) samples; none when either energy is zero.
std::optional<double> erle_db(std::span<const float> capture, std::span<const float> output,
                              std::size_t from, std::size_t to);

namespace synthetic {

enum class FarEnd { WhiteNoise, SpeechLike };

// Deterministic far-end signal with an RMS of about 3000 (white) or bursts of that level
// (speech-like: tilted noise gated by a 4 Hz on/off envelope).
std::vector<float> far_end(FarEnd kind, std::size_t samples, std::uint32_t seed);

// Impulse response: `delay_samples` zeros, then an exponentially decaying random tail of
// `tail_ms` milliseconds, scaled so the echo is `erl_db` below the far end.
std::vector<float> echo_path(std::size_t delay_samples, double tail_ms, double erl_db,
                             std::uint32_t seed);

std::vector<float> convolve(std::span<const float> x, std::span<const float> h);

// Sum of squares over [from, to) samples (clipped to the signal).
double energy(std::span<const float> x, std::size_t from, std::size_t to);

// 10 log10(a / b), both floored at 1e-9 so silence gives a finite figure.
double ratio_db(double a, double b);

}  // namespace synthetic

}  // namespace kalmet::aec3
