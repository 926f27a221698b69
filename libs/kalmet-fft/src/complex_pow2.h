// Complex power-of-two transform shared by fft128 and Pow2Fft: decimation in time on pairs that
// are already in bit-reversed order, computing Z[k] = sum z[j] exp(+2*pi*i*jk/M). Two radix-2
// stages are fused into one radix-4 pass (one load and store of four pairs); a leading radix-2
// pass covers odd powers of two.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalmet::fft::detail {

// roots: M/2 interleaved pairs, roots[k] = exp(+2*pi*i*k/M).
inline void complex_pow2_dit(float* a, std::size_t m, const float* roots) {
  std::size_t len = 1;
  std::size_t log2m = 0;
  while ((std::size_t{1} << log2m) < m) ++log2m;
  if (log2m % 2 == 1) {
    for (std::size_t i = 0; i < 2 * m; i += 4) {
      const float r0 = a[i], i0 = a[i + 1], r1 = a[i + 2], i1 = a[i + 3];
      a[i] = r0 + r1;
      a[i + 1] = i0 + i1;
      a[i + 2] = r0 - r1;
      a[i + 3] = i0 - i1;
    }
    len = 2;
  }
  while (len < m) {
    const std::size_t h = len;
    const std::size_t step4 = m / (4 * h);  // index step of exp(+2*pi*i*j/(4h)) in roots
    for (std::size_t base = 0; base < m; base += 4 * h) {
      for (std::size_t j = 0; j < h; ++j) {
        const float w2r = roots[2 * (2 * j * step4)], w2i = roots[2 * (2 * j * step4) + 1];
        const float w4r = roots[2 * (j * step4)], w4i = roots[2 * (j * step4) + 1];
        float* p0 = a + 2 * (base + j);
        float* p1 = p0 + 2 * h;
        float* p2 = p1 + 2 * h;
        float* p3 = p2 + 2 * h;
        // First radix-2 level (length 2h) on (p0, p1) and (p2, p3).
        const float t1r = w2r * p1[0] - w2i * p1[1], t1i = w2r * p1[1] + w2i * p1[0];
        const float t3r = w2r * p3[0] - w2i * p3[1], t3i = w2r * p3[1] + w2i * p3[0];
        const float y0r = p0[0] + t1r, y0i = p0[1] + t1i;
        const float y1r = p0[0] - t1r, y1i = p0[1] - t1i;
        const float y2r = p2[0] + t3r, y2i = p2[1] + t3i;
        const float y3r = p2[0] - t3r, y3i = p2[1] - t3i;
        // Second level (length 4h): twiddle w4 on y2, i * w4 on y3.
        const float u2r = w4r * y2r - w4i * y2i, u2i = w4r * y2i + w4i * y2r;
        const float v3r = w4r * y3r - w4i * y3i, v3i = w4r * y3i + w4i * y3r;
        const float u3r = -v3i, u3i = v3r;
        p0[0] = y0r + u2r;
        p0[1] = y0i + u2i;
        p2[0] = y0r - u2r;
        p2[1] = y0i - u2i;
        p1[0] = y1r + u3r;
        p1[1] = y1i + u3i;
        p3[0] = y1r - u3r;
        p3[1] = y1i - u3i;
      }
    }
    len = 4 * h;
  }
}

inline std::uint32_t reverse_bits(std::uint32_t value, std::size_t bits) {
  std::uint32_t out = 0;
  for (std::size_t b = 0; b < bits; ++b) out |= ((value >> b) & 1u) << (bits - 1 - b);
  return out;
}

}  // namespace kalmet::fft::detail
