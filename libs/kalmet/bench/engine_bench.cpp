// One engine frame (render then capture, 48 kHz mono, the live configuration) in steady state:
// mean and p99 cost per frame, and heap allocations per frame after warm-up (must be zero).
// Run: build/release/libs/kalmet/kalmet_engine_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include "kalmet/audio_processing.h"
#include "kalmet_aec3/linear_run.h"

namespace {
std::atomic<long> g_allocations{0};
}

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

static void BM_EngineFrame(benchmark::State& state) {
  using namespace kalmet;
  const std::size_t rate = 48000, seconds = 10, n = seconds * rate;
  const auto far = aec3::synthetic::far_end(aec3::synthetic::FarEnd::SpeechLike, n, 3);
  const auto echo = aec3::synthetic::convolve(far, aec3::synthetic::echo_path(1440, 60.0, 10.0, 4));
  std::vector<float> x(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = far[i] / 32768.0f;
    y[i] = echo[i] / 32768.0f;
  }
  AudioProcessing ap(AudioProcessingConfig::live());
  std::vector<float> out(480), sink(480);
  const StreamConfig fmt{48000, 1};
  std::size_t pos = 0;
  const auto frame = [&] {
    const std::span<const float> xs[1] = {std::span<const float>(x).subspan(pos, 480)};
    const std::span<const float> ys[1] = {std::span<const float>(y).subspan(pos, 480)};
    const std::span<float> os[1] = {out}, ss[1] = {sink};
    ap.process_reverse_stream(xs, fmt, fmt, ss);
    ap.process_stream(ys, fmt, fmt, os);
    pos += 480;
    if (pos + 480 > n) pos = 0;
  };
  for (int i = 0; i < 500; ++i) frame();  // warm-up: delay found, filters converged
  std::vector<double> costs;
  costs.reserve(1 << 20);
  const long allocs_before = g_allocations.load();
  std::size_t frames = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    frame();
    const auto t1 = std::chrono::steady_clock::now();
    if (costs.size() < costs.capacity()) costs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    ++frames;
  }
  const long allocs = g_allocations.load() - allocs_before;
  std::sort(costs.begin(), costs.end());
  state.counters["allocs_per_frame"] = frames ? double(allocs) / double(frames) : 0.0;
  if (!costs.empty()) {
    state.counters["p99_ms"] = costs[std::min(costs.size() - 1, costs.size() * 99 / 100)];
    double sum = 0;
    for (double c : costs) sum += c;
    state.counters["mean_ms"] = sum / double(costs.size());
  }
  if (allocs != 0) state.SkipWithError("the engine allocated on the audio path");
}
BENCHMARK(BM_EngineFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
