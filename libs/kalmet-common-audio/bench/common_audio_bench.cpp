// Resampler and biquad speed, against plain loops of the same arithmetic.
// Run: build/release/libs/kalmet-common-audio/kalmet_common_audio_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "kalmet_common_audio/cascaded_biquad_filter.h"
#include "kalmet_common_audio/push_sinc_resampler.h"

namespace {

using kalmet::common_audio::BiquadCoefficients;
using kalmet::common_audio::CascadedBiquadFilter;
using kalmet::common_audio::PushSincResampler;
using kalmet::simd::SimdBackend;

// Test tone of n samples, 0.05 radians per sample with peak 10000, so a period is about 126
// samples and the values suit the 16-bit scale.
std::vector<float> sine(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 10000.0f * std::sin(0.05f * float(i));
  return v;
}

// The backend is a template argument, so each one is registered as a benchmark of its own, with
// source and destination frames as its two arguments.
template <SimdBackend B>
void BM_PushResampler(benchmark::State& state) {
  // All three variants are registered on every machine, so the AVX2 one has to bow out at run time
  // where the processor lacks it.
  if (B == SimdBackend::Avx2 && !kalmet::simd::avx2_supported()) {
    state.SkipWithError("AVX2 not supported");
    return;
  }
  const auto src_frames = static_cast<std::size_t>(state.range(0));
  const auto dst_frames = static_cast<std::size_t>(state.range(1));
  PushSincResampler r(src_frames, dst_frames, B);
  const auto src = sine(src_frames);
  std::vector<float> dst(dst_frames);
  // The first call also runs the zero priming pass; making it here keeps that one-time cost out of
  // the timed loop.
  r.resample(src, dst);
  for (auto _ : state) {
    r.resample(src, dst);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_PushResampler<SimdBackend::Fallback>)->Args({480, 320})->Args({320, 480});
BENCHMARK(BM_PushResampler<SimdBackend::Sse2>)->Args({480, 320})->Args({320, 480});
BENCHMARK(BM_PushResampler<SimdBackend::Avx2>)->Args({480, 320})->Args({320, 480});

// Plain scalar reference: the same 2 x 32 multiply-adds per output, no interpolation bookkeeping.
void BM_PlainLoopResampleEquivalent(benchmark::State& state) {
  const auto dst_frames = static_cast<std::size_t>(state.range(0));
  // The highest index read is dst_frames - 1 + 31, for example 350 of 704 samples when dst_frames
  // is 320.
  const auto src = sine(dst_frames * 2 + 64);
  std::vector<float> k1(32, 0.01f), k2(32, 0.02f), dst(dst_frames);
  for (auto _ : state) {
    for (std::size_t j = 0; j < dst_frames; ++j) {
      float s1 = 0, s2 = 0;
      for (std::size_t i = 0; i < 32; ++i) {
        s1 += src[j + i] * k1[i];
        s2 += src[j + i] * k2[i];
      }
      // Fixed weights stand in for the blend of two neighbouring kernel rows.
      dst[j] = 0.6f * s1 + 0.4f * s2;
    }
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_PlainLoopResampleEquivalent)->Arg(320)->Arg(480);

// Each row is in the order a1, a2, b0, b1, b2, so the feedback terms come first.
const BiquadCoefficients kHighPass48k[] = {
    {-1.96045f, 0.9611863f, 0.921379f, -1.8427552f, 0.921379f},
    {-1.9923834f, 0.9926001f, 1.0f, -1.9999789f, 1.0f},
    {-1.998357f, 0.99849284f, 1.0f, -1.9999633f, 1.0f},
};

// The filter lives outside the timed loop, so its history runs on from one iteration to the next.
void BM_BiquadCascade3(benchmark::State& state) {
  CascadedBiquadFilter f(kHighPass48k);
  auto x = sine(480);
  std::vector<float> y(480);
  for (auto _ : state) {
    f.process(x, y);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_BiquadCascade3);

void BM_PlainLoopBiquadCascade3(benchmark::State& state) {
  auto x = sine(480);
  std::vector<float> y(480);
  // Per section the history is x1, x2, y1, y2, the last two inputs followed by the last two
  // outputs.
  float st[3][4] = {};
  for (auto _ : state) {
    const float* in = x.data();
    for (int s = 0; s < 3; ++s) {
      const auto& c = kHighPass48k[s];
      for (std::size_t i = 0; i < 480; ++i) {
        const float v = in[i];
        const float out = c.b0 * v + c.b1 * st[s][0] + c.b2 * st[s][1] - c.a1 * st[s][2] - c.a2 * st[s][3];
        // The older slot is filled before the newer one is overwritten; the other order would lose
        // x1 and y1.
        st[s][1] = st[s][0];
        st[s][0] = v;
        st[s][3] = st[s][2];
        st[s][2] = out;
        y[i] = out;
      }
      in = y.data();
    }
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_PlainLoopBiquadCascade3);

}  // namespace

BENCHMARK_MAIN();
