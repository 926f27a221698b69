// Four-lane SSE2 kernels: separate multiply and add, unaligned loads, scalar tail.
#include <emmintrin.h>

#include "kalmet_simd/backends.h"
#include "tail.h"

namespace kalmet::simd::sse2 {

namespace {
// Lanes per 128-bit register. n = 13 gives groups = 12, leaving one element for the scalar tail.
constexpr std::size_t W = 4;
}

// Keeps four running sums, lane j taking the products with i % 4 == j. For a = 1, 2, 3, 4, 5 and b
// all ones the lanes hold 1, 2, 3, 4, the reduction gives (1 + 3) + (2 + 4) = 10, and the tail
// adds 5 for a result of 15.
float dot_product(const float* a, const float* b, std::size_t n) {
  __m128 acc = _mm_setzero_ps();
  const std::size_t groups = n / W * W;
  for (std::size_t i = 0; i < groups; i += W) {
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
  }
  alignas(16) float l[4];
  _mm_store_ps(l, acc);
  // Lanes two apart are paired first. The grouping decides the last bits, so it has to stay in
  // step with model_dot in the tests.
  float total = (l[0] + l[2]) + (l[1] + l[3]);
  for (std::size_t i = groups; i < n; ++i) total = total + a[i] * b[i];
  return total;
}

float convolve_sinc(const float* input, const float* k1, const float* k2, double factor,
                    std::size_t n) {
  __m128 s1 = _mm_setzero_ps();
  __m128 s2 = _mm_setzero_ps();
  const std::size_t groups = n / W * W;
  for (std::size_t i = 0; i < groups; i += W) {
    const __m128 x = _mm_loadu_ps(input + i);
    s1 = _mm_add_ps(s1, _mm_mul_ps(x, _mm_loadu_ps(k1 + i)));
    s2 = _mm_add_ps(s2, _mm_mul_ps(x, _mm_loadu_ps(k2 + i)));
  }
  // The subtraction is done in double before narrowing, so w1 is rounded from the double result
  // and not from the already narrowed w2.
  const float w1 = static_cast<float>(1.0 - factor);
  const float w2 = static_cast<float>(factor);
  // Each lane is weighed before the lanes are added together, whereas the Fallback finishes both
  // sums first and weighs them in double.
  const __m128 c = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(w1), s1), _mm_mul_ps(_mm_set1_ps(w2), s2));
  alignas(16) float l[4];
  _mm_store_ps(l, c);
  const float result = (l[0] + l[2]) + (l[1] + l[3]);
  // The tail continues from the reduced result, so the leftover elements are weighed and added one
  // at a time. With n below 4 it does all the work, starting from a zero result.
  return detail::sinc_tail(result, input, k1, k2, w2, groups, n);
}

void power_spectrum(const float* re, const float* im, float* out, std::size_t n) {
  const std::size_t groups = n / W * W;
  for (std::size_t i = 0; i < groups; i += W) {
    const __m128 r = _mm_loadu_ps(re + i);
    const __m128 m = _mm_loadu_ps(im + i);
    // This rounds each product and then the sum, as the scalar formula does, which keeps lanes and
    // tail bit-identical.
    _mm_storeu_ps(out + i, _mm_add_ps(_mm_mul_ps(r, r), _mm_mul_ps(m, m)));
  }
  detail::power_spectrum_tail(re, im, out, groups, n);
}

void elementwise_max(const float* a, const float* b, float* out, std::size_t n) {
  const std::size_t groups = n / W * W;
  for (std::size_t i = 0; i < groups; i += W) {
    // MAXPS(a, b) = a > b ? a : b, so b whenever either is NaN or both are equal.
    _mm_storeu_ps(out + i, _mm_max_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
  }
  detail::max_tail(a, b, out, groups, n);
}

void elementwise_sqrt(float* x, std::size_t n) {
  const std::size_t groups = n / W * W;
  // Each group is loaded in full before it is written back, so working in place is sound. A
  // negative element becomes NaN, as in the tail.
  for (std::size_t i = 0; i < groups; i += W) _mm_storeu_ps(x + i, _mm_sqrt_ps(_mm_loadu_ps(x + i)));
  detail::sqrt_tail(x, groups, n);
}

void accumulate(const float* x, float* acc, std::size_t n) {
  const std::size_t groups = n / W * W;
  for (std::size_t i = 0; i < groups; i += W) {
    _mm_storeu_ps(acc + i, _mm_add_ps(_mm_loadu_ps(x + i), _mm_loadu_ps(acc + i)));
  }
  detail::accumulate_tail(x, acc, groups, n);
}

void conj_multiply_accumulate(const float* x_re, const float* x_im, const float* h_re,
                              const float* h_im, float* acc_re, float* acc_im, std::size_t n) {
  const std::size_t groups = n / W * W;
  for (std::size_t i = 0; i < groups; i += W) {
    const __m128 xr = _mm_loadu_ps(x_re + i);
    const __m128 xi = _mm_loadu_ps(x_im + i);
    const __m128 hr = _mm_loadu_ps(h_re + i);
    const __m128 hi = _mm_loadu_ps(h_im + i);
    // The two products are combined first and the old accumulator is added last, the same grouping
    // as conj_mac_tail. Adding the products to the accumulator one by one would break the
    // bit-for-bit agreement with Fallback.
    const __m128 re = _mm_add_ps(_mm_mul_ps(xr, hr), _mm_mul_ps(xi, hi));
    // The conjugate flips the sign of xi, so the minus lands here: x = 1+2i and h = 3+4i give a
    // real part of 3 + 8 = 11 and an imaginary part of 4 - 6 = -2.
    const __m128 im = _mm_sub_ps(_mm_mul_ps(xr, hi), _mm_mul_ps(xi, hr));
    _mm_storeu_ps(acc_re + i, _mm_add_ps(re, _mm_loadu_ps(acc_re + i)));
    _mm_storeu_ps(acc_im + i, _mm_add_ps(im, _mm_loadu_ps(acc_im + i)));
  }
  detail::conj_mac_tail(x_re, x_im, h_re, h_im, acc_re, acc_im, groups, n);
}

void complex_multiply_accumulate(const float* x_re, const float* x_im, const float* h_re,
                                 const float* h_im, float* acc_re, float* acc_im, std::size_t n) {
  const std::size_t groups = n / W * W;
  for (std::size_t i = 0; i < groups; i += W) {
    const __m128 xr = _mm_loadu_ps(x_re + i);
    const __m128 xi = _mm_loadu_ps(x_im + i);
    const __m128 hr = _mm_loadu_ps(h_re + i);
    const __m128 hi = _mm_loadu_ps(h_im + i);
    // Without the conjugate the minus belongs to the real part: the same x and h give 3 - 8 = -5
    // here and 4 + 6 = 10 for the imaginary part.
    const __m128 re = _mm_sub_ps(_mm_mul_ps(xr, hr), _mm_mul_ps(xi, hi));
    const __m128 im = _mm_add_ps(_mm_mul_ps(xr, hi), _mm_mul_ps(xi, hr));
    _mm_storeu_ps(acc_re + i, _mm_add_ps(re, _mm_loadu_ps(acc_re + i)));
    _mm_storeu_ps(acc_im + i, _mm_add_ps(im, _mm_loadu_ps(acc_im + i)));
  }
  detail::complex_mac_tail(x_re, x_im, h_re, h_im, acc_re, acc_im, groups, n);
}

}  // namespace kalmet::simd::sse2
