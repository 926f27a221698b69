// Portable scalar kernels: one element at a time, in index order.
#include "kalmet_simd/backends.h"
#include "tail.h"

namespace kalmet::simd::fallback {

float dot_product(const float* a, const float* b, std::size_t n) {
  // Negative zero is the exact neutral start for addition: -0.0 + -0.0 stays -0.0, while a start
  // of +0.0 would turn it into +0.0. It is also what an empty input returns.
  float s = -0.0f;
  for (std::size_t i = 0; i < n; ++i) s = s + a[i] * b[i];
  return s;
}

float convolve_sinc(const float* input, const float* k1, const float* k2, double factor,
                    std::size_t n) {
  float s1 = 0.0f;
  float s2 = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    s1 = s1 + input[i] * k1[i];
    s2 = s2 + input[i] * k2[i];
  }
  // The two sums are accumulated in float, but weighed and added in double and narrowed once. The
  // vector kernels weigh in float, so their last bits can differ.
  return static_cast<float>((1.0 - factor) * static_cast<double>(s1) +
                            factor * static_cast<double>(s2));
}

void power_spectrum(const float* re, const float* im, float* out, std::size_t n) {
  // Starting the tail loop at 0 makes it cover the whole range, so the scalar backend and the
  // vector tails share one formula.
  detail::power_spectrum_tail(re, im, out, 0, n);
}

void elementwise_max(const float* a, const float* b, float* out, std::size_t n) {
  // With no vector lanes, the rule that a NaN in b yields a holds for all n elements.
  detail::max_tail(a, b, out, 0, n);
}

void elementwise_sqrt(float* x, std::size_t n) { detail::sqrt_tail(x, 0, n); }

void accumulate(const float* x, float* acc, std::size_t n) { detail::accumulate_tail(x, acc, 0, n); }

void conj_multiply_accumulate(const float* x_re, const float* x_im, const float* h_re,
                              const float* h_im, float* acc_re, float* acc_im, std::size_t n) {
  detail::conj_mac_tail(x_re, x_im, h_re, h_im, acc_re, acc_im, 0, n);
}

void complex_multiply_accumulate(const float* x_re, const float* x_im, const float* h_re,
                                 const float* h_im, float* acc_re, float* acc_im, std::size_t n) {
  detail::complex_mac_tail(x_re, x_im, h_re, h_im, acc_re, acc_im, 0, n);
}

}  // namespace kalmet::simd::fallback
