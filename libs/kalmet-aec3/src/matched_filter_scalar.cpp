/*
 * Plain C++ build of the matched filter kernel: for each capture sample it computes the filter
 * output over the circular render window, adds the squared error, and adapts the coefficients when
 * level and energy allow.
 */
#include "matched_filter_kernels.h"

namespace kalmet::aec3::matched_filter_kernels {

Result scalar(const Args& a) {
  Result r;
  std::size_t start = a.start;
  for (std::size_t i = 0; i < a.capture_len; ++i) {
    const float y = a.capture[i];
    float s = 0.0f;
    float x2 = 0.0f;
    std::size_t j = start;
    for (std::size_t k = 0; k < a.length; ++k) {
      const float x = a.samples[j];
      s += a.h[k] * x;
      x2 += x * x;
      // Entry k / 4 takes the error after four more coefficients, so k = 7 fills entry 1.
      if (a.pre_echo != nullptr && (k + 1) % 4 == 0) {
        const float d = y - s;
        a.pre_echo[k / 4] += d * d;
      }
      j = j + 1 == a.size ? 0 : j + 1;
    }
    const float e = y - s;
    r.error_sum += e * e;
    if (y < 32000.0f && y > -32000.0f && x2 > a.x2_threshold) {
      const float g = a.smoothing * e / x2;
      // Adaptation walks the same window again from its start.
      j = start;
      for (std::size_t k = 0; k < a.length; ++k) {
        a.h[k] += g * a.samples[j];
        j = j + 1 == a.size ? 0 : j + 1;
      }
      r.updated = true;
    }
    start = start == 0 ? a.size - 1 : start - 1;
  }
  return r;
}

}  // namespace kalmet::aec3::matched_filter_kernels
