// Band splitting, the engine's buffer path, the high-pass filter and the gain scaler per 10 ms
// frame, against plain loops of comparable arithmetic.
// Run: build/release/libs/kalmet/kalmet_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "kalmet/audio_buffer.h"
#include "kalmet/audio_samples_scaler.h"
#include "kalmet/high_pass_filter.h"
#include "kalmet/splitting_filter.h"

namespace {

using kalmet::common_audio::ChannelBuffer;

void fill(ChannelBuffer& b) {
  auto ch = b.channel(0);
  for (std::size_t i = 0; i < ch.size(); ++i) ch[i] = 8000.0f * std::sin(0.03f * float(i));
}

void BM_SplitAnalysis(benchmark::State& state) {
  const auto bands = static_cast<std::size_t>(state.range(0));
  kalmet::SplittingFilter f(1, bands);
  ChannelBuffer full(160 * bands, 1, 1), split(160 * bands, 1, bands);
  fill(full);
  for (auto _ : state) {
    f.analysis(full, split);
    benchmark::DoNotOptimize(split.channel(0).data());
  }
}
BENCHMARK(BM_SplitAnalysis)->Arg(2)->Arg(3);

void BM_SplitSynthesis(benchmark::State& state) {
  const auto bands = static_cast<std::size_t>(state.range(0));
  kalmet::SplittingFilter f(1, bands);
  ChannelBuffer full(160 * bands, 1, 1), split(160 * bands, 1, bands);
  fill(full);
  f.analysis(full, split);
  for (auto _ : state) {
    f.synthesis(split, full);
    benchmark::DoNotOptimize(full.channel(0).data());
  }
}
BENCHMARK(BM_SplitSynthesis)->Arg(2)->Arg(3);

// Plain reference: a 40-tap FIR per output sample over 480 samples (the three-band bank's
// analysis does ten 4-tap sub-filters over 160 samples, times three modulations).
void BM_PlainLoopFir480(benchmark::State& state) {
  std::vector<float> x(480 + 40), h(40, 0.01f), y(480);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.03f * float(i));
  for (auto _ : state) {
    for (std::size_t k = 0; k < 480; ++k) {
      float acc = 0;
      for (std::size_t j = 0; j < 40; ++j) acc += h[j] * x[k + j];
      y[k] = acc;
    }
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_PlainLoopFir480);

// The capture path's buffer work per frame: 48 kHz in, 32 kHz processing in two bands, back out.
void BM_CaptureBufferFrame(benchmark::State& state) {
  kalmet::AudioBuffer buffer(48000, 1, 32000, 1, 48000);
  kalmet::HighPassFilter hpf(16000, 1);
  std::vector<float> in(480), out(480);
  for (std::size_t i = 0; i < 480; ++i) in[i] = 0.3f * std::sin(0.05f * float(i));
  const std::span<const float> ins[] = {in};
  const std::span<float> outs[] = {out};
  for (auto _ : state) {
    buffer.copy_from(ins);
    buffer.split_into_frequency_bands();
    hpf.process(buffer, true);
    buffer.merge_frequency_bands();
    buffer.copy_to(1, outs);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_CaptureBufferFrame);

void BM_HighPassFilter48k(benchmark::State& state) {
  kalmet::AudioBuffer buffer(48000, 1, 48000, 1, 48000);
  kalmet::HighPassFilter hpf(48000, 1);
  for (auto _ : state) {
    hpf.process(buffer, false);
    benchmark::DoNotOptimize(buffer.channel(0).data());
  }
}
BENCHMARK(BM_HighPassFilter48k);

void BM_GainScalerRamp(benchmark::State& state) {
  kalmet::AudioBuffer buffer(48000, 1, 48000, 1, 48000);
  kalmet::AudioSamplesScaler scaler(1.0f);
  float gain = 1.0f;
  for (auto _ : state) {
    gain = gain == 1.0f ? 0.5f : 1.0f;
    scaler.set_gain(gain);
    scaler.process(buffer);
    benchmark::DoNotOptimize(buffer.channel(0).data());
  }
}
BENCHMARK(BM_GainScalerRamp);

}  // namespace

BENCHMARK_MAIN();
