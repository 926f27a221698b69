// The noise suppressor alone: one analyse + process of a 160-sample band-0 frame in steady state.
// Run: build/release/libs/kalmet-ns/kalmet_ns_bench
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "kalmet_ns/noise_suppressor.h"

namespace {

void BM_NoiseSuppressorFrame(benchmark::State& state) {
  kalmet::ns::NoiseSuppressor s(kalmet::ns::suppression_params(1), 2);
  std::mt19937 rng(1);
  std::normal_distribution<float> d(0.0f, 1000.0f);
  std::vector<float> input(160 * 500);
  for (float& v : input) v = d(rng);
  std::vector<float> frame(160);
  std::size_t f = 0;
  for (auto _ : state) {
    std::copy_n(input.begin() + (f % 500) * 160, 160, frame.begin());
    s.analyze(frame);
    s.process(frame);
    benchmark::DoNotOptimize(frame.data());
    ++f;
  }
}
BENCHMARK(BM_NoiseSuppressorFrame);

}  // namespace

BENCHMARK_MAIN();
