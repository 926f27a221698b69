/*
 * SSE2 build of the matched filter kernel. For each capture sample the circular render window is
 * split into at most two contiguous runs, so that output, energy and adaptation can use unaligned
 * vector loads without an index wrap. When pre-echo errors are wanted, a wrapped window is first
 * copied into scratch and the output is summed in coefficient order instead.
 */
#include <emmintrin.h>

#include "matched_filter_kernels.h"

namespace kalmet::aec3::matched_filter_kernels {

namespace {

float hsum(__m128 v) {
  alignas(16) float t[4];
  _mm_store_ps(t, v);
  return (t[0] + t[1]) + (t[2] + t[3]);
}

// Filter output and window energy over one contiguous run of coefficients.
void run_sums(const float* h, const float* x, std::size_t n, __m128& s0, __m128& s1, __m128& q0,
              __m128& q1, float& s_tail, float& q_tail) {
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m128 x0 = _mm_loadu_ps(x + k);
    const __m128 x1 = _mm_loadu_ps(x + k + 4);
    s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(h + k), x0));
    s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(h + k + 4), x1));
    q0 = _mm_add_ps(q0, _mm_mul_ps(x0, x0));
    q1 = _mm_add_ps(q1, _mm_mul_ps(x1, x1));
  }
  for (; k < n; ++k) {
    s_tail += h[k] * x[k];
    q_tail += x[k] * x[k];
  }
}

// Updates are independent per coefficient, so the 16, 4 and single steps can divide a run freely.
// The caller passes the two runs separately.
void run_adapt(float* h, const float* x, std::size_t n, float g) {
  const __m128 gv = _mm_set1_ps(g);
  std::size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    for (std::size_t m = 0; m < 16; m += 4) {
      _mm_storeu_ps(h + k + m, _mm_add_ps(_mm_loadu_ps(h + k + m),
                                          _mm_mul_ps(gv, _mm_loadu_ps(x + k + m))));
    }
  }
  for (; k + 4 <= n; k += 4) {
    _mm_storeu_ps(h + k, _mm_add_ps(_mm_loadu_ps(h + k), _mm_mul_ps(gv, _mm_loadu_ps(x + k))));
  }
  for (; k < n; ++k) h[k] += g * x[k];
}

}  // namespace

Result sse2(const Args& a) {
  Result r;
  std::size_t start = a.start;
  for (std::size_t i = 0; i < a.capture_len; ++i) {
    const float y = a.capture[i];
    // The first run ends at the end of the ring: with size 1000, start 900 and length 512 it is
    // 100 long, and the other 412 samples start at index 0.
    const std::size_t run1 = a.size - start < a.length ? a.size - start : a.length;
    const std::size_t run2 = a.length - run1;
    float s = 0.0f;
    float x2 = 0.0f;
    if (a.pre_echo == nullptr) {
      __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps();
      __m128 q0 = _mm_setzero_ps(), q1 = _mm_setzero_ps();
      float s_tail = 0.0f, q_tail = 0.0f;
      // Both calls add to the same accumulators; the second does nothing when its run is empty.
      run_sums(a.h, a.samples + start, run1, s0, s1, q0, q1, s_tail, q_tail);
      run_sums(a.h + run1, a.samples, run2, s0, s1, q0, q1, s_tail, q_tail);
      s = hsum(_mm_add_ps(s0, s1)) + s_tail;
      x2 = hsum(_mm_add_ps(q0, q1)) + q_tail;
    } else {
      const float* x = a.samples + start;
      if (run2 > 0) {
        for (std::size_t k = 0; k < run1; ++k) a.scratch[k] = a.samples[start + k];
        for (std::size_t k = 0; k < run2; ++k) a.scratch[run1 + k] = a.samples[k];
        x = a.scratch;
      }
      __m128 q0 = _mm_setzero_ps(), q1 = _mm_setzero_ps();
      // Steps of eight without a tail, which relies on the length being a multiple of 32.
      for (std::size_t k = 0; k + 8 <= a.length; k += 8) {
        const __m128 x0 = _mm_loadu_ps(x + k);
        const __m128 x1 = _mm_loadu_ps(x + k + 4);
        s += hsum(_mm_mul_ps(_mm_loadu_ps(a.h + k), x0));
        // The error is taken between the two halves because each entry needs the output after
        // exactly its own coefficients: k = 8 fills entry 2 after coefficient 11 and entry 3 after
        // coefficient 15.
        float d = y - s;
        a.pre_echo[k / 4] += d * d;
        s += hsum(_mm_mul_ps(_mm_loadu_ps(a.h + k + 4), x1));
        d = y - s;
        a.pre_echo[k / 4 + 1] += d * d;
        q0 = _mm_add_ps(q0, _mm_mul_ps(x0, x0));
        q1 = _mm_add_ps(q1, _mm_mul_ps(x1, x1));
      }
      x2 = hsum(_mm_add_ps(q0, q1));
    }
    const float e = y - s;
    r.error_sum += e * e;
    if (y < 32000.0f && y > -32000.0f && x2 > a.x2_threshold) {
      const float g = a.smoothing * e / x2;
      // Adaptation reads the ring itself, so it does not depend on scratch having been filled.
      run_adapt(a.h, a.samples + start, run1, g);
      run_adapt(a.h + run1, a.samples, run2, g);
      r.updated = true;
    }
    start = start == 0 ? a.size - 1 : start - 1;
  }
  return r;
}

}  // namespace kalmet::aec3::matched_filter_kernels
