// Eight-lane AVX2 kernels with fused multiply-add where the kernel table asks for it. This file
// alone is compiled with -mavx2 -mfma; it uses raw pointers and intrinsics only, so no shared
// inline function is ever emitted here with AVX2 instructions.
#include <immintrin.h>

#include "kalmet_simd/backends.h"
#include "tail.h"

namespace kalmet::simd::avx2 {

namespace {
// Lanes per 256-bit register. Each kernel rounds n down to a multiple of W and leaves the rest to
// scalar code: n = 13 gives groups = 8, so elements 8 to 12 are handled one by one, and n below 8
// skips the vector loop.
constexpr std::size_t W = 8;
}

// Keeps eight running sums, where lane j collects the products whose index i has i % 8 == j, and
// adds the lanes up at the end. The leftover products are then added to that total in index order.
float dot_product(const float* a, const float* b, std::size_t n) {
  __m256 acc = _mm256_setzero_ps();
  const std::size_t groups = n / W * W;
  for (std::size_t i = 0; i < groups; i += W) {
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
  }
  alignas(32) float l[8];
  _mm256_store_ps(l, acc);
  // The order of these additions fixes the last bits of the result, and model_dot in the tests
  // repeats it exactly. The upper four lanes are folded onto the lower four, then lanes two apart
  // are paired, then the two halves are joined.
  float total = ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
  for (std::size_t i = groups; i < n; ++i) total = total + a[i] * b[i];
  return total;
}

float convolve_sinc(const float* input, const float* k1, const float* k2, double factor,
                    std::size_t n) {
  __m256 s1 = _mm256_setzero_ps();
  __m256 s2 = _mm256_setzero_ps();
  const std::size_t groups = n / W * W;
  for (std::size_t i = 0; i < groups; i += W) {
    const __m256 x = _mm256_loadu_ps(input + i);
    s1 = _mm256_fmadd_ps(x, _mm256_loadu_ps(k1 + i), s1);
    s2 = _mm256_fmadd_ps(x, _mm256_loadu_ps(k2 + i), s2);
  }
  // The weights are formed in double and narrowed once. Only w2 goes on to the tail, which derives
  // its own first weight as 1.0f - w2, and that can differ from w1 in the last bit.
  const float w1 = static_cast<float>(1.0 - factor);
  const float w2 = static_cast<float>(factor);
  // Fold the upper four lanes onto the lower four, then weigh (separate multiply and add).
  const __m128 f1 = _mm_add_ps(_mm256_castps256_ps128(s1), _mm256_extractf128_ps(s1, 1));
  const __m128 f2 = _mm_add_ps(_mm256_castps256_ps128(s2), _mm256_extractf128_ps(s2, 1));
  // Weighing happens per lane, before the horizontal sum, so both kernel sums share one reduction.
  // Summing s1 and s2 first would round differently.
  const __m128 c = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(w1), f1), _mm_mul_ps(_mm_set1_ps(w2), f2));
  alignas(16) float l[4];
  _mm_store_ps(l, c);
  const float result = (l[0] + l[2]) + (l[1] + l[3]);
  return detail::sinc_tail(result, input, k1, k2, w2, groups, n);
}

void power_spectrum(const float* re, const float* im, float* out, std::size_t n) {
  const std::size_t groups = n / W * W;
  for (std::size_t i = 0; i < groups; i += W) {
    const __m256 r = _mm256_loadu_ps(re + i);
    const __m256 m = _mm256_loadu_ps(im + i);
    // Multiply and add are written separately here, because a fused form would round once instead
    // of twice and break bit identity with the other backends.
    _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_mul_ps(r, r), _mm256_mul_ps(m, m)));
  }
  detail::power_spectrum_tail(re, im, out, groups, n);
}

void elementwise_max(const float* a, const float* b, float* out, std::size_t n) {
  const std::size_t groups = n / W * W;
  for (std::size_t i = 0; i < groups; i += W) {
    // Operand order matters: the second operand wins on NaN and on equal values, so a = +0.0 with
    // b = -0.0 gives -0.0.
    _mm256_storeu_ps(out + i, _mm256_max_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  }
  detail::max_tail(a, b, out, groups, n);
}

void elementwise_sqrt(float* x, std::size_t n) {
  const std::size_t groups = n / W * W;
  for (std::size_t i = 0; i < groups; i += W) {
    // IEEE square root is correctly rounded, so a lane gives the same bits as the scalar tail.
    _mm256_storeu_ps(x + i, _mm256_sqrt_ps(_mm256_loadu_ps(x + i)));
  }
  detail::sqrt_tail(x, groups, n);
}

void accumulate(const float* x, float* acc, std::size_t n) {
  const std::size_t groups = n / W * W;
  for (std::size_t i = 0; i < groups; i += W) {
    _mm256_storeu_ps(acc + i, _mm256_add_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(acc + i)));
  }
  detail::accumulate_tail(x, acc, groups, n);
}

void conj_multiply_accumulate(const float* x_re, const float* x_im, const float* h_re,
                              const float* h_im, float* acc_re, float* acc_im, std::size_t n) {
  const std::size_t groups = n / W * W;
  for (std::size_t i = 0; i < groups; i += W) {
    const __m256 xr = _mm256_loadu_ps(x_re + i);
    const __m256 xi = _mm256_loadu_ps(x_im + i);
    const __m256 hr = _mm256_loadu_ps(h_re + i);
    const __m256 hi = _mm256_loadu_ps(h_im + i);
    // The products are fused onto the old accumulator one after the other, which rounds twice
    // where the scalar formula rounds four times. Swapping the inner and outer product would
    // change the last bits.
    const __m256 re = _mm256_fmadd_ps(xi, hi, _mm256_fmadd_ps(xr, hr, _mm256_loadu_ps(acc_re + i)));
    // fnmadd subtracts its product, giving acc + xr * hi - xi * hr. For x = 1+2i and h = 3+4i the
    // step adds 3 + 8 = 11 to the real part and 4 - 6 = -2 to the imaginary part.
    const __m256 im = _mm256_fnmadd_ps(xi, hr, _mm256_fmadd_ps(xr, hi, _mm256_loadu_ps(acc_im + i)));
    _mm256_storeu_ps(acc_re + i, re);
    _mm256_storeu_ps(acc_im + i, im);
  }
  detail::conj_mac_tail(x_re, x_im, h_re, h_im, acc_re, acc_im, groups, n);
}

void complex_multiply_accumulate(const float* x_re, const float* x_im, const float* h_re,
                                 const float* h_im, float* acc_re, float* acc_im, std::size_t n) {
  const std::size_t groups = n / W * W;
  for (std::size_t i = 0; i < groups; i += W) {
    const __m256 xr = _mm256_loadu_ps(x_re + i);
    const __m256 xi = _mm256_loadu_ps(x_im + i);
    const __m256 hr = _mm256_loadu_ps(h_re + i);
    const __m256 hi = _mm256_loadu_ps(h_im + i);
    // Compared with the conjugate kernel, the subtraction moves from the imaginary to the real
    // part: x = 1+2i and h = 3+4i add 3 - 8 = -5 here and 4 + 6 = 10 below.
    const __m256 re = _mm256_fnmadd_ps(xi, hi, _mm256_fmadd_ps(xr, hr, _mm256_loadu_ps(acc_re + i)));
    const __m256 im = _mm256_fmadd_ps(xi, hr, _mm256_fmadd_ps(xr, hi, _mm256_loadu_ps(acc_im + i)));
    _mm256_storeu_ps(acc_re + i, re);
    _mm256_storeu_ps(acc_im + i, im);
  }
  detail::complex_mac_tail(x_re, x_im, h_re, h_im, acc_re, acc_im, groups, n);
}

}  // namespace kalmet::simd::avx2
