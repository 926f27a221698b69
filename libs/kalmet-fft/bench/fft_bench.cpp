// FFT speed against a naive O(n log n) radix-2 complex transform written here.
// Run: build/release/libs/kalmet-fft/kalmet_fft_bench
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "kalmet_fft/fft128.h"
#include "kalmet_fft/mixed_fft.h"
#include "kalmet_fft/pow2_fft.h"

namespace {

// The fixed seed gives each benchmark the same data on each run, so timings can be compared.
std::vector<float> signal(std::size_t n) {
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

// Naive reference: iterative radix-2 on n complex points, twiddles from std::polar per stage.
void naive_radix2(std::vector<std::complex<float>>& a) {
  const std::size_t n = a.size();
  // j is i with its bits reversed, kept up to date by adding one at the top bit and carrying
  // downwards: for n = 8 it runs 4, 2, 6, 1. The test i < j swaps each pair once; without it the
  // second visit would undo the first. n must be a power of two.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const float angle = 2.0f * 3.14159265f / static_cast<float>(len);
    const std::complex<float> wl = std::polar(1.0f, angle);
    // w starts again at 1 for each block and is then advanced by multiplication, which is simple
    // but lets rounding error build up over long stages.
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<float> w(1.0f, 0.0f);
      for (std::size_t j = 0; j < len / 2; ++j) {
        const auto u = a[i + j], v = a[i + j + len / 2] * w;
        a[i + j] = u + v;
        a[i + j + len / 2] = u - v;
        w *= wl;
      }
    }
  }
}

void BM_NaiveRadix2Real(benchmark::State& state) {
  // A real transform of n points done naively as an n-point complex transform.
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto x = signal(n);
  std::vector<std::complex<float>> a(n);
  for (auto _ : state) {
    // The transform overwrites its input, so the data are restored in each iteration and the copy
    // is part of the measured time.
    for (std::size_t i = 0; i < n; ++i) a[i] = {x[i], 0.0f};
    naive_radix2(a);
    benchmark::DoNotOptimize(a.data());
  }
}
BENCHMARK(BM_NaiveRadix2Real)->Arg(128)->Arg(256)->Arg(512);

void BM_Fft128Forward(benchmark::State& state) {
  const auto x = signal(128);
  std::array<float, 128> a{};
  for (auto _ : state) {
    std::copy(x.begin(), x.end(), a.begin());
    kalmet::fft::fft128::forward(a);
    benchmark::DoNotOptimize(a.data());
  }
}
BENCHMARK(BM_Fft128Forward);

void BM_Fft128Inverse(benchmark::State& state) {
  const auto x = signal(128);
  std::array<float, 128> a{};
  for (auto _ : state) {
    // The noise is taken directly as a packed spectrum; any 128 floats are valid input, so no
    // forward pass is needed first.
    std::copy(x.begin(), x.end(), a.begin());
    kalmet::fft::fft128::inverse(a);
    benchmark::DoNotOptimize(a.data());
  }
}
BENCHMARK(BM_Fft128Inverse);

void BM_Fft128ForwardInverse(benchmark::State& state) {
  const auto x = signal(128);
  std::array<float, 128> a{};
  std::copy(x.begin(), x.end(), a.begin());
  for (auto _ : state) {
    kalmet::fft::fft128::forward(a);
    kalmet::fft::fft128::inverse(a);
    // The pair has a gain of 64. Scaling by 1/64 keeps the values from growing until they
    // overflow, since this loop never reloads the input.
    for (float& v : a) v *= 0.015625f;
    benchmark::DoNotOptimize(a.data());
  }
}
BENCHMARK(BM_Fft128ForwardInverse);

void BM_Pow2Fft(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const kalmet::fft::Pow2Fft fft(n);
  auto a = signal(n);
  // The round trip has a gain of n/2, which is 128 for n = 256.
  const float scale = 2.0f / static_cast<float>(n);
  for (auto _ : state) {
    fft.forward(a);
    fft.inverse(a);
    for (float& v : a) v *= scale;
    benchmark::DoNotOptimize(a.data());
  }
}
BENCHMARK(BM_Pow2Fft)->Arg(256);

void BM_MixedFftReal(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  kalmet::fft::MixedFft fft(n, kalmet::fft::TransformKind::Real);
  const auto x = signal(n);
  std::vector<float> spectrum(n);
  for (auto _ : state) {
    // Input and output are separate, so x stays intact and no copy is timed. Passing false asks
    // for the internal order.
    fft.transform(x, spectrum, kalmet::fft::Direction::Forward, false);
    benchmark::DoNotOptimize(spectrum.data());
  }
}
BENCHMARK(BM_MixedFftReal)->Arg(480)->Arg(512);

}  // namespace

BENCHMARK_MAIN();
