// Gain controller 2's per-frame stages on 48 kHz frames: the limiter, and the voice activity
// detector (resampling to 24 kHz, features with the pitch search, network).
// Run: build/release/libs/kalmet-agc2/kalmet_agc2_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "kalmet_agc2/limiter.h"
#include "kalmet_agc2/vad_wrapper.h"

namespace {

std::vector<float> voice_like(std::size_t n) {
  // The fixed seed gives each run the same signal, so timings are taken on equal input.
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 300.0f);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / 48000.0;
    x[i] = static_cast<float>(8000.0 * std::sin(2.0 * M_PI * 150.0 * t) + 3000.0 * std::sin(2.0 * M_PI * 450.0 * t)) +
           noise(rng);
  }
  return x;
}

void BM_Limiter(benchmark::State& state) {
  const auto x = voice_like(48000);
  kalmet::agc2::Limiter limiter;
  std::vector<float> frame(480);
  std::span<float> ch[1] = {frame};
  std::size_t pos = 0;
  for (auto _ : state) {
    // A fresh copy is needed in each iteration because the frame is scaled in place; otherwise the
    // factor 4 would compound.
    std::copy_n(x.begin() + pos, 480, frame.begin());
    // Raises the tone peaks from about 7800 to about 31100, and the noise then carries some
    // samples past 32767.
    for (float& v : frame) v *= 4.0f;
    limiter.process(ch);
    pos = (pos + 480) % (x.size() - 480);
  }
}
BENCHMARK(BM_Limiter);

void BM_VoiceActivityDetector(benchmark::State& state) {
  const auto x = voice_like(48000);
  kalmet::agc2::VadWrapper vad(1500, kalmet::simd::detect(), 48000);
  std::size_t pos = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vad.analyze(std::span<const float>(x).subspan(pos, 480)));
    // Wraps at 47520, so the last frame starts at 47040 and stays inside the 48000 samples. The
    // detector keeps its state across the 99 frames and the wrap.
    pos = (pos + 480) % (x.size() - 480);
  }
}
BENCHMARK(BM_VoiceActivityDetector);

}  // namespace

BENCHMARK_MAIN();
