// Flush-to-zero and denormals-are-zero for the span of one processing call.
//
// Decaying filter states and coefficients (IIR stages, the matched filter on speech pauses) sink
// into the denormal range, where every multiply takes a microcode assist: on speech with silences
// this tripled the engine's mean frame cost and its p99. Values that small are far below anything
// the engine's output can carry, so treating them as zero leaves the audio unchanged. The caller's
// floating-point mode is restored on exit, so the engine never changes the state of its host thread.
#pragma once

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace kalmet::simd {

class ScopedFlushDenormals {
 public:
#if defined(__SSE__) || defined(_M_X64)
  ScopedFlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero); }
  ~ScopedFlushDenormals() { _mm_setcsr(saved_); }
#else
  ScopedFlushDenormals() = default;
#endif
  ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
  ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

 private:
#if defined(__SSE__) || defined(_M_X64)
  static constexpr unsigned kFlushToZero = 0x8000;
  static constexpr unsigned kDenormalsAreZero = 0x0040;
  unsigned saved_;
#endif
};

}  // namespace kalmet::simd
