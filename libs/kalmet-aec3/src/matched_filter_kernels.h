// The per-filter loop of the matched filter update in three builds. Plain data only here: the
// AVX2 object must not share inline functions with the rest of the program.
#pragma once

#include <cstddef>

namespace kalmet::aec3::matched_filter_kernels {

struct Args {
  const float* samples;   // circular decimated render buffer
  std::size_t size;       // its length
  const float* capture;   // decimated capture sub-block
  std::size_t capture_len;
  float* h;               // filter coefficients
  std::size_t length;     // filter length (a multiple of 32)
  std::size_t start;      // render index of the first coefficient for capture sample 0
  float smoothing;
  float x2_threshold;
  float* pre_echo;        // length / 4 entries, or null when not computed
  float* scratch;         // length entries, for a wrapping window
};

struct Result {
  float error_sum = 0.0f;
  bool updated = false;
};

Result scalar(const Args& a);
Result sse2(const Args& a);
Result avx2(const Args& a);

}  // namespace kalmet::aec3::matched_filter_kernels
