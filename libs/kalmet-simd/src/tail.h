// Scalar element formulas shared by the kernels: the Fallback loops and the tails of the vector
// loops. Internal linkage on purpose: the AVX2 object gets its own copy, so no function compiled
// for AVX2 can be picked by the linker for use elsewhere. For the same reason only compiler
// builtins are called here, never inline library functions such as std::sqrt.
#pragma once

#include <cstddef>

namespace kalmet::simd::detail {

// Tail of the vector sinc convolution: one element with the single-precision weights.
static inline float sinc_tail(float result, const float* input, const float* k1, const float* k2,
                              float w2, std::size_t from, std::size_t n) {
  const float one_minus_w2 = 1.0f - w2;
  for (std::size_t i = from; i < n; ++i) {
    result = result + (((one_minus_w2 * input[i]) * k1[i]) + ((input[i] * w2) * k2[i]));
  }
  return result;
}

static inline void power_spectrum_tail(const float* re, const float* im, float* out,
                                       std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < n; ++i) out[i] = re[i] * re[i] + im[i] * im[i];
}

// NaN in b gives a; otherwise a > b ? a : b.
static inline void max_tail(const float* a, const float* b, float* out, std::size_t from,
                            std::size_t n) {
  for (std::size_t i = from; i < n; ++i) {
    const float x = a[i];
    const float y = b[i];
    out[i] = __builtin_isnan(y) ? x : (x > y ? x : y);
  }
}

static inline void sqrt_tail(float* x, std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < n; ++i) x[i] = __builtin_sqrtf(x[i]);
}

static inline void accumulate_tail(const float* x, float* acc, std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < n; ++i) acc[i] = x[i] + acc[i];
}

static inline void conj_mac_tail(const float* x_re, const float* x_im, const float* h_re,
                                 const float* h_im, float* acc_re, float* acc_im,
                                 std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < n; ++i) {
    acc_re[i] = (x_re[i] * h_re[i] + x_im[i] * h_im[i]) + acc_re[i];
    acc_im[i] = (x_re[i] * h_im[i] - x_im[i] * h_re[i]) + acc_im[i];
  }
}

static inline void complex_mac_tail(const float* x_re, const float* x_im, const float* h_re,
                                    const float* h_im, float* acc_re, float* acc_im,
                                    std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < n; ++i) {
    acc_re[i] = (x_re[i] * h_re[i] - x_im[i] * h_im[i]) + acc_re[i];
    acc_im[i] = (x_re[i] * h_im[i] + x_im[i] * h_re[i]) + acc_im[i];
  }
}

}  // namespace kalmet::simd::detail
