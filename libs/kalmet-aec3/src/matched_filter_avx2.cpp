// Compiled with -mavx2 -mfma and reached only through dispatch: no shared inline functions here.
#include <immintrin.h>

#include "matched_filter_kernels.h"

namespace kalmet::aec3::matched_filter_kernels {

namespace {

// Adds the lanes in pairs. The array must be 32-byte aligned because the store is the aligned
// form.
float hsum8(__m256 v) {
  alignas(32) float t[8];
  _mm256_store_ps(t, v);
  return ((t[0] + t[1]) + (t[2] + t[3])) + ((t[4] + t[5]) + (t[6] + t[7]));
}

float hsum4(__m128 v) {
  alignas(16) float t[4];
  _mm_store_ps(t, v);
  return (t[0] + t[1]) + (t[2] + t[3]);
}

// Adds filter output and window energy for one contiguous run into the caller's accumulators, so
// the two runs of a wrapped window can share them. Leftover samples go to the scalar tails.
void run_sums(const float* h, const float* x, std::size_t n, __m256& s0, __m256& s1, __m256& q0,
              __m256& q1, float& s_tail, float& q_tail) {
  std::size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    const __m256 x0 = _mm256_loadu_ps(x + k);
    const __m256 x1 = _mm256_loadu_ps(x + k + 8);
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(h + k), x0, s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(h + k + 8), x1, s1);
    q0 = _mm256_fmadd_ps(x0, x0, q0);
    q1 = _mm256_fmadd_ps(x1, x1, q1);
  }
  for (; k < n; ++k) {
    s_tail = __builtin_fmaf(h[k], x[k], s_tail);
    q_tail = __builtin_fmaf(x[k], x[k], q_tail);
  }
}

// Each loop uses a fused multiply-add, so a coefficient is rounded the same way whichever loop
// reaches it; where the ring wraps therefore does not change the update.
void run_adapt(float* h, const float* x, std::size_t n, float g) {
  const __m256 gv = _mm256_set1_ps(g);
  std::size_t k = 0;
  for (; k + 32 <= n; k += 32) {
    for (std::size_t m = 0; m < 32; m += 8) {
      _mm256_storeu_ps(h + k + m,
                       _mm256_fmadd_ps(gv, _mm256_loadu_ps(x + k + m), _mm256_loadu_ps(h + k + m)));
    }
  }
  for (; k + 8 <= n; k += 8) {
    _mm256_storeu_ps(h + k, _mm256_fmadd_ps(gv, _mm256_loadu_ps(x + k), _mm256_loadu_ps(h + k)));
  }
  for (; k < n; ++k) h[k] = __builtin_fmaf(g, x[k], h[k]);
}

}  // namespace

Result avx2(const Args& a) {
  Result r;
  std::size_t start = a.start;
  for (std::size_t i = 0; i < a.capture_len; ++i) {
    const float y = a.capture[i];
    // Splits the window where the ring ends: size 1000, start 900 and length 512 give runs of 100
    // and 412. The plain conditional avoids pulling in an inline std::min.
    const std::size_t run1 = a.size - start < a.length ? a.size - start : a.length;
    const std::size_t run2 = a.length - run1;
    float s = 0.0f;
    float x2 = 0.0f;
    if (a.pre_echo == nullptr) {
      __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
      __m256 q0 = _mm256_setzero_ps(), q1 = _mm256_setzero_ps();
      float s_tail = 0.0f, q_tail = 0.0f;
      run_sums(a.h, a.samples + start, run1, s0, s1, q0, q1, s_tail, q_tail);
      run_sums(a.h + run1, a.samples, run2, s0, s1, q0, q1, s_tail, q_tail);
      s = hsum8(_mm256_add_ps(s0, s1)) + s_tail;
      x2 = hsum8(_mm256_add_ps(q0, q1)) + q_tail;
    } else {
      const float* x = a.samples + start;
      if (run2 > 0) {
        // The pre-echo loop needs contiguous samples, as a group of four could otherwise straddle
        // the end of the ring.
        for (std::size_t k = 0; k < run1; ++k) a.scratch[k] = a.samples[start + k];
        for (std::size_t k = 0; k < run2; ++k) a.scratch[run1 + k] = a.samples[k];
        x = a.scratch;
      }
      __m256 q0 = _mm256_setzero_ps(), q1 = _mm256_setzero_ps();
      // There is no tail loop, so the length must be a multiple of 16, which the multiple of 32
      // required by Args ensures.
      for (std::size_t k = 0; k + 16 <= a.length; k += 16) {
        const __m256 x0 = _mm256_loadu_ps(x + k);
        const __m256 x1 = _mm256_loadu_ps(x + k + 8);
        const __m256 p0 = _mm256_mul_ps(_mm256_loadu_ps(a.h + k), x0);
        const __m256 p1 = _mm256_mul_ps(_mm256_loadu_ps(a.h + k + 8), x1);
        const __m128 parts[4] = {_mm256_castps256_ps128(p0), _mm256_extractf128_ps(p0, 1),
                                 _mm256_castps256_ps128(p1), _mm256_extractf128_ps(p1, 1)};
        for (std::size_t m = 0; m < 4; ++m) {
          // The output has to grow in coefficient order, four at a time, because every partial sum
          // is an output of a shortened filter. At k = 16 and m = 2, coefficients 24 to 27 are
          // added and entry 6 receives the squared error.
          s += hsum4(parts[m]);
          const float d = y - s;
          a.pre_echo[k / 4 + m] += d * d;
        }
        q0 = _mm256_fmadd_ps(x0, x0, q0);
        q1 = _mm256_fmadd_ps(x1, x1, q1);
      }
      x2 = hsum8(_mm256_add_ps(q0, q1));
    }
    const float e = y - s;
    r.error_sum += e * e;
    // Near-full-scale capture still counts in the error sum but does not adapt the filter. The
    // energy test also keeps the divisor above zero for the non-negative threshold that update()
    // passes.
    if (y < 32000.0f && y > -32000.0f && x2 > a.x2_threshold) {
      const float g = a.smoothing * e / x2;
      run_adapt(a.h, a.samples + start, run1, g);
      run_adapt(a.h + run1, a.samples, run2, g);
      r.updated = true;
    }
    // The next capture sample is one newer, and newer render lies at lower indices.
    start = start == 0 ? a.size - 1 : start - 1;
  }
  return r;
}

}  // namespace kalmet::aec3::matched_filter_kernels
