// Raw per-backend kernels behind the dispatch of simd.h. They take pointers and an element count
// and do no length checks: callers guarantee that every array holds n elements. The avx2 functions
// may only run when kalmet::simd::avx2_supported() is true.
//
// The scalar tail formula of both vector backends (for the n mod W last elements) is the Sse2
// column of the kernel table; callers that finish a spectrum's last bin by hand use tail_* below.
#pragma once

#include <cstddef>

namespace kalmet::simd {

#define KALMET_SIMD_DECLARE_KERNELS                                                               \
  float dot_product(const float* a, const float* b, std::size_t n);                               \
  float convolve_sinc(const float* input, const float* k1, const float* k2, double factor,        \
                      std::size_t n);                                                             \
  void power_spectrum(const float* re, const float* im, float* out, std::size_t n);               \
  void elementwise_max(const float* a, const float* b, float* out, std::size_t n);                \
  void elementwise_sqrt(float* x, std::size_t n);                                                 \
  void accumulate(const float* x, float* acc, std::size_t n);                                     \
  void conj_multiply_accumulate(const float* x_re, const float* x_im, const float* h_re,          \
                                const float* h_im, float* acc_re, float* acc_im, std::size_t n);  \
  void complex_multiply_accumulate(const float* x_re, const float* x_im, const float* h_re,       \
                                   const float* h_im, float* acc_re, float* acc_im,               \
                                   std::size_t n);

namespace fallback {
KALMET_SIMD_DECLARE_KERNELS
}
namespace sse2 {
KALMET_SIMD_DECLARE_KERNELS
}
namespace avx2 {
KALMET_SIMD_DECLARE_KERNELS
}

#undef KALMET_SIMD_DECLARE_KERNELS

}  // namespace kalmet::simd
