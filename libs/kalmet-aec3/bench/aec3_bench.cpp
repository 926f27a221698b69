// Per-block costs of the echo canceller's linear stage: the matched filter update per backend,
// the subtractor and the render buffer insertion.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "kalmet_aec3/delay_estimation.h"
#include "kalmet_aec3/linear_filter.h"
#include "kalmet_aec3/render_delay_buffer.h"

namespace {

using namespace kalmet::aec3;
using kalmet::simd::SimdBackend;

// The caller's seeded generator advances with each call, so blocks differ from one another but
// repeat from run to run.
Block noise_block(std::mt19937& rng) {
  std::normal_distribution<float> n(0.0f, 3000.0f);
  Block b(1, 1);
  for (float& v : b.data()) v = n(rng);
  return b;
}

void BM_MatchedFilterUpdate(benchmark::State& state) {
  const auto backend = static_cast<SimdBackend>(state.range(0));
  const bool pre_echo = state.range(1) != 0;
  // Must return before any filter is built, or the AVX2 code would run on a processor that lacks
  // it.
  if (backend == SimdBackend::Avx2 && !kalmet::simd::avx2_supported()) {
    state.SkipWithError("no AVX2");
    return;
  }
  const EchoCanceller3Config config;
  RenderDelayBuffer buffer(config, 16000, 1);
  std::mt19937 rng(1);
  // Fills the render history before timing starts, so the filter correlates against noise rather
  // than an empty buffer.
  for (int i = 0; i < 200; ++i) {
    buffer.insert(noise_block(rng));
    buffer.prepare_capture();
  }
  MatchedFilter filter(backend, 16, 32, 5, 24, 150.0f, 0.7f, 0.7f, 0.2f, pre_echo);
  std::vector<float> capture(16, 1000.0f);
  for (auto _ : state) {
    // The render buffer stands still during the loop, so only the filter's own state changes
    // between iterations.
    filter.update(buffer.downsampled(), capture, false);
    benchmark::DoNotOptimize(filter.lag_estimate());
  }
  state.SetLabel(kalmet::simd::backend_name(backend));
}
// Each pair is {backend, pre-echo}: all three backends without pre-echo, then with it.
BENCHMARK(BM_MatchedFilterUpdate)
    ->Args({0, 0})->Args({1, 0})->Args({2, 0})->Args({0, 1})->Args({1, 1})->Args({2, 1});

void BM_SubtractorProcess(benchmark::State& state) {
  const auto backend = static_cast<SimdBackend>(state.range(0));
  if (backend == SimdBackend::Avx2 && !kalmet::simd::avx2_supported()) {
    state.SkipWithError("no AVX2");
    return;
  }
  const EchoCanceller3Config config;
  RenderDelayBuffer buffer(config, 16000, 1);
  std::mt19937 rng(2);
  for (int i = 0; i < 40; ++i) {
    buffer.insert(noise_block(rng));
    buffer.prepare_capture();
  }
  Subtractor subtractor(backend, config, 1, 1);
  RenderSignalAnalyzer analyzer(config);
  std::vector<SubtractorOutput> out(1);
  // Drawn after the render blocks, so it is unrelated noise with no echo in it. The loop measures
  // cost, not cancellation.
  const Block capture = noise_block(rng);
  for (auto _ : state) {
    // Capture and render stay the same in every iteration, while the subtractor carries its
    // adaptation from one to the next.
    subtractor.process(buffer.render_buffer(), capture, analyzer, false, out);
    benchmark::DoNotOptimize(out[0].e2_refined);
  }
  state.SetLabel(kalmet::simd::backend_name(backend));
}
BENCHMARK(BM_SubtractorProcess)->Arg(0)->Arg(1)->Arg(2);

void BM_RenderBufferInsert(benchmark::State& state) {
  const EchoCanceller3Config config;
  RenderDelayBuffer buffer(config, 32000, 1);
  std::mt19937 rng(3);
  // Two bands to match the 32 kHz buffer. The noise is drawn once, outside the loop, to keep
  // random number generation out of the timing.
  Block block(2, 1);
  std::normal_distribution<float> n(0.0f, 3000.0f);
  for (float& v : block.data()) v = n(rng);
  for (auto _ : state) {
    benchmark::DoNotOptimize(buffer.insert(block));
    // Paired with each insert as in the fill loops above, so the reported time covers both calls.
    buffer.prepare_capture();
  }
}
BENCHMARK(BM_RenderBufferInsert);

}  // namespace

BENCHMARK_MAIN();
