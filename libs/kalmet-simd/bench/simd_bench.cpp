// Kernel speed per backend, against a plain scalar loop of the same arithmetic.
// Run: build/release/libs/kalmet-simd/kalmet_simd_bench
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "kalmet_simd/simd.h"

using kalmet::simd::SimdBackend;

namespace {

// The fixed seed gives every backend the same input for a given size. Values from 0.1 to 1 keep
// zeros and denormals, which could distort the timing, out of the initial data.
std::vector<float> data(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(0.1f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

// SkipWithError only marks the run and does not leave the benchmark function, so callers must
// return on true before they reach a kernel. Only AVX2 is checked at run time.
bool skip(benchmark::State& state, SimdBackend b) {
  if (b == SimdBackend::Avx2 && !kalmet::simd::avx2_supported()) {
    state.SkipWithError("AVX2 not supported on this processor");
    return true;
  }
  return false;
}

void BM_PlainLoopDot(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto a = data(n, 1), b = data(n, 2);
  for (auto _ : state) {
    float s = 0;
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    // Without this use of the sum the compiler could drop the whole loop.
    benchmark::DoNotOptimize(s);
  }
}
// 42 leaves two elements over for vectors of 4 or 8 floats, so it includes tail handling; 512
// divides evenly by both.
BENCHMARK(BM_PlainLoopDot)->Arg(42)->Arg(512);

// The backend is a template argument, so each one is registered and reported under its own name,
// with the same seeds and sizes as the plain loop.
template <SimdBackend B>
void BM_Dot(benchmark::State& state) {
  if (skip(state, B)) return;
  const auto n = static_cast<std::size_t>(state.range(0));
  auto a = data(n, 1), b = data(n, 2);
  for (auto _ : state) benchmark::DoNotOptimize(kalmet::simd::dot_product(B, a, b));
}
BENCHMARK(BM_Dot<SimdBackend::Fallback>)->Arg(42)->Arg(512);
BENCHMARK(BM_Dot<SimdBackend::Sse2>)->Arg(42)->Arg(512);
BENCHMARK(BM_Dot<SimdBackend::Avx2>)->Arg(42)->Arg(512);

// Two dot products over one input, blended 0.7 to 0.3 to match the factor 0.3 that
// BM_ConvolveSinc32 passes.
void BM_PlainLoopConvolve(benchmark::State& state) {
  auto x = data(32, 1), k1 = data(32, 2), k2 = data(32, 3);
  for (auto _ : state) {
    float s1 = 0, s2 = 0;
    for (int i = 0; i < 32; ++i) {
      s1 += x[i] * k1[i];
      s2 += x[i] * k2[i];
    }
    benchmark::DoNotOptimize(0.7f * s1 + 0.3f * s2);
  }
}
BENCHMARK(BM_PlainLoopConvolve);

template <SimdBackend B>
void BM_ConvolveSinc32(benchmark::State& state) {
  if (skip(state, B)) return;
  auto x = data(32, 1), k1 = data(32, 2), k2 = data(32, 3);
  for (auto _ : state) benchmark::DoNotOptimize(kalmet::simd::convolve_sinc(B, x, k1, k2, 0.3));
}
BENCHMARK(BM_ConvolveSinc32<SimdBackend::Fallback>);
BENCHMARK(BM_ConvolveSinc32<SimdBackend::Sse2>);
BENCHMARK(BM_ConvolveSinc32<SimdBackend::Avx2>);

void BM_PlainLoopPowerSpectrum(benchmark::State& state) {
  auto re = data(65, 1), im = data(65, 2);
  std::vector<float> out(65);
  for (auto _ : state) {
    for (int i = 0; i < 65; ++i) out[i] = re[i] * re[i] + im[i] * im[i];
    // Exposes the buffer's address, so that ClobberMemory forces the stores of each pass to be
    // treated as visible.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainLoopPowerSpectrum);

// 65 elements are one more than a multiple of 4 and 8, so both vector widths leave a single
// element for the tail.
template <SimdBackend B>
void BM_PowerSpectrum65(benchmark::State& state) {
  if (skip(state, B)) return;
  auto re = data(65, 1), im = data(65, 2);
  std::vector<float> out(65);
  for (auto _ : state) {
    kalmet::simd::power_spectrum(B, re, im, out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PowerSpectrum65<SimdBackend::Fallback>);
BENCHMARK(BM_PowerSpectrum65<SimdBackend::Sse2>);
BENCHMARK(BM_PowerSpectrum65<SimdBackend::Avx2>);

// 64 elements divide evenly by 4 and 8, so no tail is left, unlike in the 65-element benchmarks.
template <SimdBackend B>
void BM_ElementwiseMax64(benchmark::State& state) {
  if (skip(state, B)) return;
  auto a = data(64, 1), b = data(64, 2);
  std::vector<float> out(64);
  for (auto _ : state) {
    kalmet::simd::elementwise_max(B, a, b, out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ElementwiseMax64<SimdBackend::Fallback>);
BENCHMARK(BM_ElementwiseMax64<SimdBackend::Sse2>);
BENCHMARK(BM_ElementwiseMax64<SimdBackend::Avx2>);

template <SimdBackend B>
void BM_ElementwiseSqrt65(benchmark::State& state) {
  if (skip(state, B)) return;
  auto x = data(65, 1);
  for (auto _ : state) {
    kalmet::simd::elementwise_sqrt(B, x);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ElementwiseSqrt65<SimdBackend::Fallback>);
BENCHMARK(BM_ElementwiseSqrt65<SimdBackend::Sse2>);
BENCHMARK(BM_ElementwiseSqrt65<SimdBackend::Avx2>);

// acc carries over between passes and keeps growing, but stays finite: once it is large enough,
// adding a value below 1 no longer changes it.
template <SimdBackend B>
void BM_Accumulate64(benchmark::State& state) {
  if (skip(state, B)) return;
  auto x = data(64, 1), acc = data(64, 2);
  for (auto _ : state) {
    kalmet::simd::accumulate(B, x, acc);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Accumulate64<SimdBackend::Fallback>);
BENCHMARK(BM_Accumulate64<SimdBackend::Sse2>);
BENCHMARK(BM_Accumulate64<SimdBackend::Avx2>);

// Baseline for the non-conjugated kernel, accumulating x * h with real and imaginary parts in
// separate arrays. The sums are not reset between passes.
void BM_PlainLoopComplexMac(benchmark::State& state) {
  auto xr = data(64, 1), xi = data(64, 2), hr = data(64, 3), hi = data(64, 4), ar = data(64, 5),
       ai = data(64, 6);
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) {
      ar[i] += xr[i] * hr[i] - xi[i] * hi[i];
      ai[i] += xr[i] * hi[i] + xi[i] * hr[i];
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainLoopComplexMac);

// Conj is a compile-time constant, so the branch inside the timed loop need not cost anything.
// Both variants use the same six input arrays.
template <SimdBackend B, bool Conj>
void BM_ComplexMac64(benchmark::State& state) {
  if (skip(state, B)) return;
  auto xr = data(64, 1), xi = data(64, 2), hr = data(64, 3), hi = data(64, 4), ar = data(64, 5),
       ai = data(64, 6);
  for (auto _ : state) {
    if (Conj) {
      kalmet::simd::conj_multiply_accumulate(B, xr, xi, hr, hi, ar, ai);
    } else {
      kalmet::simd::complex_multiply_accumulate(B, xr, xi, hr, hi, ar, ai);
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ComplexMac64<SimdBackend::Fallback, false>);
BENCHMARK(BM_ComplexMac64<SimdBackend::Sse2, false>);
BENCHMARK(BM_ComplexMac64<SimdBackend::Avx2, false>);
BENCHMARK(BM_ComplexMac64<SimdBackend::Fallback, true>);
BENCHMARK(BM_ComplexMac64<SimdBackend::Sse2, true>);
BENCHMARK(BM_ComplexMac64<SimdBackend::Avx2, true>);

}  // namespace

// Defines main, so it must stand outside the unnamed namespace. The BENCHMARK registrations above
// are static objects, initialized before main runs them.
BENCHMARK_MAIN();
