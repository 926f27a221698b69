// Counts heap allocations per frame on every per-frame path of the audio building blocks, after
// construction and one warm-up frame. Each benchmark reports allocs_per_frame and fails when it
// is not zero.
// Run: build/release/libs/kalmet/kalmet_alloc_bench
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

#include "kalmet/audio_buffer.h"
#include "kalmet/audio_converter.h"
#include "kalmet/audio_samples_scaler.h"
#include "kalmet/high_pass_filter.h"
#include "kalmet_common_audio/cascaded_biquad_filter.h"
#include "kalmet_common_audio/push_resampler.h"
#include "kalmet_common_audio/push_sinc_resampler.h"
#include "kalmet_fft/fft128.h"
#include "kalmet_fft/mixed_fft.h"
#include "kalmet_fft/pow2_fft.h"
#include "kalmet_simd/simd.h"
#include "test_support/alloc_counter.h"


namespace {

// Each benchmark builds its objects, inputs and outputs first, then passes a lambda holding one
// frame of work to the function below. That function runs the lambda once unmeasured, then reads
// the shared allocation counter before and after it in each timed iteration and sums the
// differences. The lambdas capture by reference, so filter memories and buffers carry over from
// frame to frame. Anything built before the timed loop, the std::function wrapper included, stays
// out of the count.
void count_frames(benchmark::State& state, const std::function<void()>& frame) {
  frame();  // warm-up: first-call priming and static tables
  long allocations = 0;
  for (auto _ : state) {
    const long before = test_support::allocations();
    frame();
    allocations += test_support::allocations() - before;
  }
  const double per_frame = double(allocations) / double(state.iterations());
  state.counters["allocs_per_frame"] = per_frame;
  // Tests the integer sum rather than the average, so a single allocation in 1000 frames, reported
  // as 0.001, still fails the run.
  if (allocations != 0) state.SkipWithError("heap allocation on a per-frame path");
}

// The step is 0.05 radians per sample, about 126 samples per cycle, so 480 samples hold nearly
// four cycles and 65 samples about half of one.
std::vector<float> tone(std::size_t n, float scale) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = scale * std::sin(0.05f * float(i));
  return v;
}

void BM_AllocFft(benchmark::State& state) {
  std::array<float, 128> a{};
  const kalmet::fft::Pow2Fft pow2(256);
  kalmet::fft::MixedFft mixed(480, kalmet::fft::TransformKind::Real);
  auto x256 = tone(256, 1.0f);
  auto x480 = tone(480, 1.0f);
  std::vector<float> spectrum(480), back(480);
  count_frames(state, [&] {
    kalmet::fft::fft128::forward(a);
    kalmet::fft::fft128::inverse(a);
    pow2.forward(x256);
    pow2.inverse(x256);
    // The same flag goes to both directions, so the backward transform reads the spectrum layout
    // the forward one has just written. Two passes make four mixed transforms per frame.
    for (bool ordered : {false, true}) {
      mixed.transform(x480, spectrum, kalmet::fft::Direction::Forward, ordered);
      mixed.transform(spectrum, back, kalmet::fft::Direction::Backward, ordered);
    }
  });
}
BENCHMARK(BM_AllocFft);

void BM_AllocKernels(benchmark::State& state) {
  // Picked once, outside the counted frame, so a run covers only the backend detected on its own
  // machine.
  const auto backend = kalmet::simd::detect();
  auto a = tone(65, 1.0f), b = tone(65, 2.0f), c = tone(65, 3.0f), d = tone(65, 4.0f);
  std::vector<float> out(65), acc_re(64), acc_im(64);
  count_frames(state, [&] {
    // The result is otherwise unused, and DoNotOptimize keeps the compiler from dropping the
    // computation.
    benchmark::DoNotOptimize(kalmet::simd::dot_product(backend, a, b));
    benchmark::DoNotOptimize(kalmet::simd::convolve_sinc(backend, std::span(a).first(32),
                                                         std::span(b).first(32),
                                                         std::span(c).first(32), 0.3));
    kalmet::simd::power_spectrum(backend, a, b, out);
    kalmet::simd::elementwise_max(backend, a, b, out);
    kalmet::simd::elementwise_sqrt(backend, out);
    kalmet::simd::accumulate(backend, a, out);
    kalmet::simd::conj_multiply_accumulate(backend, a, b, c, d, acc_re, acc_im);
    kalmet::simd::complex_multiply_accumulate(backend, a, b, c, d, acc_re, acc_im);
  });
}
BENCHMARK(BM_AllocKernels);

void BM_AllocResamplersAndBiquad(benchmark::State& state) {
  kalmet::common_audio::PushSincResampler down(480, 320), up(320, 480);
  kalmet::common_audio::PushResampler vad(480, 240, 1);
  const kalmet::common_audio::BiquadCoefficients coeffs[] = {{-1.9f, 0.91f, 0.9f, -1.8f, 0.9f},
                                                            {0.5f, 0.25f, 0.3f, 0.2f, 0.1f}};
  kalmet::common_audio::CascadedBiquadFilter biquad(coeffs);
  auto in = tone(480, 1000.0f);
  std::vector<float> mid(320), out(480), vad_out(240);
  count_frames(state, [&] {
    // Must precede the upsampling, which takes mid as its input: 480 samples become 320, then 480
    // again.
    down.resample(in, mid);
    up.resample(mid, out);
    vad.resample_mono(in, vad_out);
    biquad.process(in, out);
  });
}
BENCHMARK(BM_AllocResamplersAndBiquad);

void BM_AllocEngineBuffers(benchmark::State& state) {
  kalmet::AudioBuffer capture(48000, 2, 32000, 1, 48000);
  kalmet::AudioBuffer full(48000, 1, 48000, 1, 48000);
  kalmet::AudioBuffer render(48000, 1, 48000, 1, 48000);
  // Capture processes at 32000 Hz, 320 samples per frame split into two 160-sample bands, so a
  // band runs at 16000 Hz, the rate given here.
  kalmet::HighPassFilter hpf(16000, 1);
  kalmet::AudioSamplesScaler scaler(1.0f);
  // Going from 2 channels of 480 to 1 of 160 needs both a downmix and a 3:1 rate change.
  auto converter = kalmet::AudioConverter::create(2, 480, 1, 160);
  auto left = tone(480, 0.3f), right = tone(480, 0.2f);
  std::vector<float> out(480), low(160);
  const std::span<const float> ins[] = {left, right};
  const std::span<float> outs[] = {out};
  const std::span<float> lows[] = {low};
  float gain = 1.0f;
  count_frames(state, [&] {
    capture.copy_from(ins);
    capture.split_into_frequency_bands();
    hpf.process(capture, true);
    capture.merge_frequency_bands();
    capture.copy_to_buffer(full);
    // Warm-up takes 0.7, the first counted frame 1.0, and so on, so the scaler gets a changed gain
    // every frame.
    gain = gain == 1.0f ? 0.7f : 1.0f;
    scaler.set_gain(gain);
    scaler.process(full);
    capture.copy_to(1, outs);
    // Render has one input channel, so only the first of the two slices is passed.
    render.copy_from(std::span(ins).first(1));
    render.split_into_frequency_bands();
    render.merge_frequency_bands();
    converter->convert(ins, lows);
  });
}
BENCHMARK(BM_AllocEngineBuffers);

}  // namespace

BENCHMARK_MAIN();
