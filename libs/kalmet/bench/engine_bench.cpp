// One engine frame (render then capture, 48 kHz mono, the live configuration) in steady state:
// mean and 99th percentile per frame, frames with two and with three capture blocks apart, and
// the frames on which the canceller takes a new delay; heap allocations per frame after warm-up
// (counted by the replaced operator new; must be zero).
// Run: build/engine-release/libs/kalmet/kalmet_engine_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "kalmet/audio_processing.h"
#include "kalmet/engine_run.h"
#include "test_support/alloc_counter.h"


namespace {

namespace er = kalmet::engine_run;

// Speech-like far end heard through an echo path whose delay jumps between `delays_ms` every
// `segment_s` seconds (one delay: a fixed path).
struct Signals {
  std::vector<float> x, y;
  Signals(std::vector<double> delays_ms, double segment_s, double seconds) {
    const std::size_t n = static_cast<std::size_t>(seconds * er::kRate);
    const std::size_t seg = static_cast<std::size_t>(segment_s * er::kRate);
    const auto far = er::scenario::speech_like(n, 3);
    std::vector<std::vector<float>> echoes;
    for (std::size_t k = 0; k < delays_ms.size(); ++k) {
      echoes.push_back(er::scenario::convolve(far, er::scenario::echo_path(delays_ms[k], 30.0, 10.0, 4 + k)));
    }
    x.resize(n);
    y.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = far[i] / 32768.0f;
      y[i] = echoes[(i / seg) % echoes.size()][i] / 32768.0f;
    }
  }
};

class Runner {
 public:
  explicit Runner(const Signals& s, bool noise_suppression = false)
      : s_(s), ap_(kalmet::AudioProcessingConfig::live(noise_suppression)), out_(480), sink_(480) {}
  // One frame; returns the number of capture blocks it ran.
  std::uint64_t frame() {
    const kalmet::StreamConfig fmt{48000, 1};
    const std::span<const float> xs[1] = {std::span<const float>(s_.x).subspan(pos_, 480)};
    const std::span<const float> ys[1] = {std::span<const float>(s_.y).subspan(pos_, 480)};
    const std::span<float> os[1] = {out_}, ss[1] = {sink_};
    const std::uint64_t before = ap_.echo_canceller()->capture_blocks();
    ap_.process_reverse_stream(xs, fmt, fmt, ss);
    ap_.process_stream(ys, fmt, fmt, os);
    pos_ += 480;
    if (pos_ + 480 > s_.x.size()) pos_ = 0;
    return ap_.echo_canceller()->capture_blocks() - before;
  }
  std::optional<std::size_t> delay() const {
    const auto d = ap_.echo_canceller()->canceller().linear_stage().delay_samples();
    return d ? std::optional<std::size_t>(d->delay) : std::nullopt;
  }

 private:
  const Signals& s_;
  kalmet::AudioProcessing ap_;
  std::vector<float> out_, sink_;
  std::size_t pos_ = 0;
};

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void report(benchmark::State& state, const char* prefix, std::vector<double>& costs) {
  const er::CostSummary c = er::summarize(costs);
  state.counters[std::string(prefix) + "mean_ms"] = c.mean_ms;
  state.counters[std::string(prefix) + "p99_ms"] = c.p99_ms;
  state.counters[std::string(prefix) + "max_ms"] = c.max_ms;
}

void BM_EngineFrame(benchmark::State& state) {
  static const Signals signals({30.0}, 1e9, 10.0);
  Runner run(signals);
  for (int i = 0; i < 500; ++i) run.frame();  // warm-up: delay found, filters converged
  std::vector<double> all, two, three;
  all.reserve(1 << 20);
  two.reserve(1 << 19);
  three.reserve(1 << 19);
  const long allocs_before = test_support::allocations();
  std::size_t frames = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t blocks = run.frame();
    const double ms = ms_since(t0);
    if (all.size() < all.capacity()) all.push_back(ms);
    auto& side = blocks == 2 ? two : three;
    if (side.size() < side.capacity()) side.push_back(ms);
    ++frames;
  }
  const long allocs = test_support::allocations() - allocs_before;
  state.counters["allocs_per_frame"] = frames ? double(allocs) / double(frames) : 0.0;
  report(state, "", all);
  report(state, "two_block_", two);
  report(state, "three_block_", three);
  if (allocs != 0) state.SkipWithError("the engine allocated on the audio path");
}
BENCHMARK(BM_EngineFrame)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Echo cancellation alone beside echo cancellation with noise suppression (the live configuration's
// option, which no session turns on), on the same signal in the same run, frames interleaved so
// that both see the same machine load: speech-like far end, its echo and a steady noise floor in
// the microphone.
void BM_EngineFrameWithNoiseSuppression(benchmark::State& state) {
  static const Signals signals = [] {
    Signals s({30.0}, 1e9, 10.0);
    std::mt19937 rng(17);
    std::normal_distribution<float> noise(0.0f, 300.0f / 32768.0f);
    for (float& v : s.y) v += noise(rng);
    return s;
  }();
  Runner echo_only(signals), with_ns(signals, true);
  for (int i = 0; i < 500; ++i) {
    echo_only.frame();
    with_ns.frame();
  }
  std::vector<double> ec, ns;
  ec.reserve(1 << 20);
  ns.reserve(1 << 20);
  const long allocs_before = test_support::allocations();
  std::size_t frames = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    echo_only.frame();
    if (ec.size() < ec.capacity()) ec.push_back(ms_since(t0));
    t0 = std::chrono::steady_clock::now();
    with_ns.frame();
    if (ns.size() < ns.capacity()) ns.push_back(ms_since(t0));
    ++frames;
  }
  const long allocs = test_support::allocations() - allocs_before;
  state.counters["allocs_per_frame"] = frames ? double(allocs) / double(frames) : 0.0;
  report(state, "echo_only_", ec);
  report(state, "with_ns_", ns);
  if (allocs != 0) state.SkipWithError("the engine allocated on the audio path");
}
BENCHMARK(BM_EngineFrameWithNoiseSuppression)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The echo delay jumps between 30 and 90 ms every 2 s: the frames on which the canceller takes a
// new delay estimate (and realigns its render buffer), measured apart from the others.
void BM_EngineFrameAfterDelayChange(benchmark::State& state) {
  static const Signals signals({30.0, 90.0}, 2.0, 20.0);
  Runner run(signals);
  for (int i = 0; i < 500; ++i) run.frame();
  std::vector<double> change, rest;
  change.reserve(1 << 16);
  rest.reserve(1 << 20);
  std::optional<std::size_t> delay = run.delay();
  const long allocs_before = test_support::allocations();
  std::size_t frames = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    run.frame();
    const double ms = ms_since(t0);
    const auto now = run.delay();
    auto& side = now != delay ? change : rest;
    if (side.size() < side.capacity()) side.push_back(ms);
    delay = now;
    ++frames;
  }
  const long allocs = test_support::allocations() - allocs_before;
  state.counters["allocs_per_frame"] = frames ? double(allocs) / double(frames) : 0.0;
  state.counters["delay_changes"] = double(change.size());
  report(state, "change_", change);
  report(state, "other_", rest);
  if (allocs != 0) state.SkipWithError("the engine allocated on the audio path");
}
BENCHMARK(BM_EngineFrameAfterDelayChange)->Unit(benchmark::kMillisecond)->MinTime(5.0);

// A new engine (the start of a live session): construction, and the first 50 frames of it.
void BM_EngineStart(benchmark::State& state) {
  static const Signals signals({30.0}, 1e9, 2.0);
  std::vector<double> build, first;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Runner run(signals);
    build.push_back(ms_since(t0));
    for (int f = 0; f < 50; ++f) {
      const auto t1 = std::chrono::steady_clock::now();
      run.frame();
      first.push_back(ms_since(t1));
    }
  }
  report(state, "build_", build);
  report(state, "first_frames_", first);
}
BENCHMARK(BM_EngineStart)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
