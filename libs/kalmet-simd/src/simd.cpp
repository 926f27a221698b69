// Dispatch and the processor probe.
#include "kalmet_simd/simd.h"

#include <cpuid.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "kalmet_simd/backends.h"

namespace kalmet::simd {

namespace {

// 0xFF: not probed yet; then 1 when the AVX2 kernels may run, else 0. Relaxed atomics: two threads
// probing at once both store the same answer.
std::atomic<std::uint8_t> g_capability{0xFF};

// Returns 1 only when the processor reports AVX, FMA and AVX2 and the operating system preserves
// the wide registers. A missing CPUID leaf or feature bit leads to 0, never to an error.
std::uint8_t probe() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return 0;
  const unsigned ecx1 = ecx;
  constexpr unsigned kXsave = 1u << 26, kOsxsave = 1u << 27, kAvx = 1u << 28, kFma = 1u << 12;
  // This check must come before xgetbv below, which raises an invalid-opcode fault when the
  // operating system has not enabled it (OSXSAVE clear).
  if ((ecx1 & kXsave) == 0 || (ecx1 & kOsxsave) == 0) return 0;
  unsigned ebx7 = 0;
  // Leaf 7, subleaf 0 reports AVX2 in EBX bit 5. If the leaf is not available, ebx7 stays 0 and
  // the final test fails.
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) ebx7 = ebx;
  unsigned xcr0_lo = 0, xcr0_hi = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  // Bits 1 and 2 of XCR0 say that the system saves the XMM and YMM state. Both are needed, or the
  // upper register halves could be lost on a context switch: 0x7 passes, 0x3 does not.
  const bool os_saves_ymm = (xcr0_lo & 0x6u) == 0x6u;
  const bool ok = os_saves_ymm && (ecx1 & kAvx) != 0 && (ecx1 & kFma) != 0 && (ebx7 & (1u << 5)) != 0;
  return ok ? 1 : 0;
}

// Probes on first use and then reads the cached byte. No ordering is needed, since the byte
// publishes no other data.
std::uint8_t capability() {
  std::uint8_t value = g_capability.load(std::memory_order_relaxed);
  if (value == 0xFF) {
    value = probe();
    g_capability.store(value, std::memory_order_relaxed);
  }
  return value;
}

[[noreturn]] void out_of_bounds(std::size_t len, std::size_t index) {
  throw std::out_of_range("index out of bounds: the len is " + std::to_string(len) +
                          " but the index is " + std::to_string(index));
}

// Every slice must cover n elements; the failure names the first index that would be read.
inline void require(std::size_t len, std::size_t n) {
  // Valid indices end at len - 1, so the first missing one is len itself: a slice of 8 with n = 9
  // reports length 8 and index 8. A slice longer than n passes, and its surplus is ignored.
  if (len < n) out_of_bounds(len, len);
}

}  // namespace

SimdBackend detect() { return capability() == 1 ? SimdBackend::Avx2 : SimdBackend::Sse2; }

bool avx2_supported() { return capability() == 1; }

const char* backend_name(SimdBackend backend) {
  // Switching on the underlying number lets values outside the enumerators, such as 7, reach the
  // default branch, in step with KALMET_DISPATCH.
  switch (static_cast<std::uint8_t>(backend)) {
    case 0: return "Fallback";
    case 1: return "Sse2";
    default: return "Avx2";
  }
}

// Pastes the call behind the namespace of the chosen backend and reads the variable backend from
// the enclosing function. Each branch returns, so it has to be the last statement there. It does
// not consult the probe: a caller passing Avx2 must already know that avx2_supported() is true.
#define KALMET_DISPATCH(call)                                  \
  switch (static_cast<std::uint8_t>(backend)) {                \
    case 0: return fallback::call;                             \
    case 1: return sse2::call;                                 \
    default: return avx2::call;                                \
  }

float dot_product(SimdBackend backend, std::span<const float> a, std::span<const float> b) {
  // Fallback is handled before the length check because it accepts slices of different lengths and
  // stops at the shorter one. The vector backends instead take n from a and reject a shorter b.
  if (static_cast<std::uint8_t>(backend) == 0) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    return fallback::dot_product(a.data(), b.data(), n);
  }
  const std::size_t n = a.size();
  require(b.size(), n);
  KALMET_DISPATCH(dot_product(a.data(), b.data(), n))
}

float convolve_sinc(SimdBackend backend, std::span<const float> input, std::span<const float> k1,
                    std::span<const float> k2, double factor) {
  const std::size_t n = input.size();
  // The kernels receive bare pointers and one count, so lengths can only be checked here, before
  // dispatch.
  require(k1.size(), n);
  require(k2.size(), n);
  KALMET_DISPATCH(convolve_sinc(input.data(), k1.data(), k2.data(), factor, n))
}

void power_spectrum(SimdBackend backend, std::span<const float> re, std::span<const float> im,
                    std::span<float> out) {
  // The output length sets n, so a caller can process just the front of longer inputs by passing a
  // shorter output.
  const std::size_t n = out.size();
  require(re.size(), n);
  require(im.size(), n);
  KALMET_DISPATCH(power_spectrum(re.data(), im.data(), out.data(), n))
}

void elementwise_max(SimdBackend backend, std::span<const float> a, std::span<const float> b,
                     std::span<float> out) {
  const std::size_t n = out.size();
  require(a.size(), n);
  require(b.size(), n);
  KALMET_DISPATCH(elementwise_max(a.data(), b.data(), out.data(), n))
}

void elementwise_sqrt(SimdBackend backend, std::span<float> x) {
  // The only slice also supplies n, so there is nothing to compare it with.
  KALMET_DISPATCH(elementwise_sqrt(x.data(), x.size()))
}

void accumulate(SimdBackend backend, std::span<const float> x, std::span<float> acc) {
  const std::size_t n = acc.size();
  require(x.size(), n);
  KALMET_DISPATCH(accumulate(x.data(), acc.data(), n))
}

void conj_multiply_accumulate(SimdBackend backend, std::span<const float> x_re,
                              std::span<const float> x_im, std::span<const float> h_re,
                              std::span<const float> h_im, std::span<float> acc_re,
                              std::span<float> acc_im) {
  const std::size_t n = acc_re.size();
  // When several slices are too short, the order of these checks decides which length the
  // exception reports. All of them precede the dispatch, so neither accumulator has been touched
  // if one fails.
  require(x_re.size(), n);
  require(h_re.size(), n);
  require(x_im.size(), n);
  require(h_im.size(), n);
  require(acc_im.size(), n);
  KALMET_DISPATCH(conj_multiply_accumulate(x_re.data(), x_im.data(), h_re.data(), h_im.data(),
                                           acc_re.data(), acc_im.data(), n))
}

void complex_multiply_accumulate(SimdBackend backend, std::span<const float> x_re,
                                 std::span<const float> x_im, std::span<const float> h_re,
                                 std::span<const float> h_im, std::span<float> acc_re,
                                 std::span<float> acc_im) {
  const std::size_t n = acc_re.size();
  require(x_re.size(), n);
  require(h_re.size(), n);
  require(x_im.size(), n);
  require(h_im.size(), n);
  require(acc_im.size(), n);
  KALMET_DISPATCH(complex_multiply_accumulate(x_re.data(), x_im.data(), h_re.data(), h_im.data(),
                                              acc_re.data(), acc_im.data(), n))
}

}  // namespace kalmet::simd
