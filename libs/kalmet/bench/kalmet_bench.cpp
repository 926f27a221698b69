// Band splitting and per-frame allocation checks.
// Run: build/release/libs/kalmet/kalmet_bench
#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
