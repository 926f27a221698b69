// The frame processor as the audio worker drives it (the live engine behind process_frame):
// cost per 10 ms frame pair and heap allocations per frame after warm-up (must be zero).
// Run: build/engine-release/libs/audio-processing/frame_processor_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "audio_processing/frame_processor.h"
#include "audio_processing/kalmet_engine.h"
#include "kalmet/engine_run.h"
#include "test_support/alloc_counter.h"


namespace {

namespace ap = audio_processing;
namespace er = kalmet::engine_run;

void BM_ProcessFrame(benchmark::State& state) {
  const std::size_t n = 10 * er::kRate;
  auto x = er::scenario::speech_like(n, 5);
  auto y = er::scenario::convolve(x, er::scenario::echo_path(40.0, 30.0, 10.0, 6));
  for (std::size_t i = 0; i < n; ++i) {
    x[i] /= 32768.0f;
    y[i] /= 32768.0f;
  }
  ap::FrameProcessor p(false, ap::make_engine(false));
  std::vector<float> out(ap::FRAME);
  std::size_t pos = 0;
  bool ok = true;
  const auto frame = [&] {
    ok = p.process_frame(std::span<const float>(x).subspan(pos, ap::FRAME),
                         std::span<const float>(y).subspan(pos, ap::FRAME), out)
             .ok() &&
         ok;
    pos = pos + 2 * ap::FRAME > n ? 0 : pos + ap::FRAME;
  };
  for (int i = 0; i < 300; ++i) frame();
  const long before = test_support::allocations();
  for (auto _ : state) frame();
  const long allocs = test_support::allocations() - before;
  state.counters["allocs_per_frame"] = double(allocs) / double(state.iterations());
  if (allocs != 0) state.SkipWithError("process_frame allocated");
  if (!ok) state.SkipWithError("a frame failed");
}
BENCHMARK(BM_ProcessFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
