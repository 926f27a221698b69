// Vector kernels of the audio engine and their run-time dispatch.
//
// Every operation exists as a scalar loop (Fallback), a 4-lane SSE2 loop and an 8-lane AVX2 loop
// with fused multiply-add. They compute the same mathematical result; where lane order or fused
// rounding changes the last bits, that is documented per operation below. Kernels never allocate,
// keep no state and need no alignment.
//
// n, the number of elements processed, is taken from one slice per operation (noted below). The
// other slices must hold at least n elements; a shorter one throws std::out_of_range before any
// element is written.
#pragma once

#include <cstdint>
#include <span>

namespace kalmet::simd {

// The implementation to run. Dispatch treats 0 as Fallback, 1 as Sse2 and any other value as Avx2.
enum class SimdBackend : std::uint8_t { Fallback = 0, Sse2 = 1, Avx2 = 2 };

// Probes the processor once per process (cached in one atomic byte) and returns Avx2 when the CPU
// and the operating system support AVX, AVX2 and FMA, else Sse2. Never returns Fallback.
SimdBackend detect();

// True when the AVX2 kernels may run on this machine (same probe as detect()).
bool avx2_supported();

const char* backend_name(SimdBackend backend);

// Sum of a[i] * b[i]. n = len(a) (Fallback: min(len a, len b)). With n = 0 the Fallback returns
// -0.0 and the vector backends +0.0. Summation order differs between backends.
float dot_product(SimdBackend backend, std::span<const float> a, std::span<const float> b);

// (1 - factor) * sum(input * k1) + factor * sum(input * k2). n = len(input).
float convolve_sinc(SimdBackend backend, std::span<const float> input, std::span<const float> k1,
                    std::span<const float> k2, double factor);

// out[i] = re[i]^2 + im[i]^2. n = len(out). Bit-identical on every backend.
void power_spectrum(SimdBackend backend, std::span<const float> re, std::span<const float> im,
                    std::span<float> out);

// out[i] = max(a[i], b[i]). n = len(out). Vector lanes compute a > b ? a : b (b when either is
// NaN); scalar elements return a when b is NaN.
void elementwise_max(SimdBackend backend, std::span<const float> a, std::span<const float> b,
                     std::span<float> out);

// x[i] = sqrt(x[i]) in place. n = len(x). Bit-identical on every backend.
void elementwise_sqrt(SimdBackend backend, std::span<float> x);

// acc[i] += x[i]. n = len(acc). Bit-identical on every backend.
void accumulate(SimdBackend backend, std::span<const float> x, std::span<float> acc);

// acc[i] += conj(x[i]) * h[i]. n = len(acc_re). Fallback and Sse2 agree bit for bit; Avx2 fuses.
void conj_multiply_accumulate(SimdBackend backend, std::span<const float> x_re,
                              std::span<const float> x_im, std::span<const float> h_re,
                              std::span<const float> h_im, std::span<float> acc_re,
                              std::span<float> acc_im);

// acc[i] += x[i] * h[i]. n = len(acc_re). Fallback and Sse2 agree bit for bit; Avx2 fuses.
void complex_multiply_accumulate(SimdBackend backend, std::span<const float> x_re,
                                 std::span<const float> x_im, std::span<const float> h_re,
                                 std::span<const float> h_im, std::span<float> acc_re,
                                 std::span<float> acc_im);

}  // namespace kalmet::simd
