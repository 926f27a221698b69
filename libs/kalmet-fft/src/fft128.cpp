// Fixed 128-point real FFT: 64 complex pairs through a bit reversal, the complex transform and
// the real post-processing. Tables are computed once, in double precision, then rounded.
#include "kalmet_fft/fft128.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "complex_pow2.h"

namespace kalmet::fft::fft128 {

namespace {

constexpr std::size_t kPairs = 64;

struct Tables {
  std::array<float, kPairs> roots;  // 32 pairs: exp(+2*pi*i*k/64)
  // Of the 64 six-bit indices, 8 read the same in both directions and stay put; the other 56 form
  // 28 swaps.
  std::array<std::pair<std::uint8_t, std::uint8_t>, 28> swaps;  // pair swaps of the bit reversal
  std::array<float, 32> wkr;  // 0.5 - 0.5 sin(pi k / 64)
  std::array<float, 32> wki;  // 0.5 cos(pi k / 64)
};

Tables make_tables() {
  Tables t{};
  const double pi = 3.14159265358979323846;
  for (std::size_t k = 0; k < kPairs / 2; ++k) {
    t.roots[2 * k] = static_cast<float>(std::cos(2 * pi * double(k) / kPairs));
    t.roots[2 * k + 1] = static_cast<float>(std::sin(2 * pi * double(k) / kPairs));
  }
  std::size_t count = 0;
  for (std::uint32_t j = 0; j < kPairs; ++j) {
    const std::uint32_t r = detail::reverse_bits(j, 6);
    // Keeping only j < r records each pair once and exactly fills the 28 entries.
    if (j < r) t.swaps[count++] = {static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(r)};
  }
  // Entry 0 stays zero and is not read, because both transforms treat bin 0 separately.
  for (std::size_t k = 1; k < 32; ++k) {
    t.wkr[k] = static_cast<float>(0.5 - 0.5 * std::sin(pi * double(k) / 64));
    t.wki[k] = static_cast<float>(0.5 * std::cos(pi * double(k) / 64));
  }
  return t;
}

const Tables& tables() {
  // A function-local static is built on first use, and the language guarantees this happens once
  // even with concurrent callers.
  static const Tables t = make_tables();
  return t;
}

inline void bit_reverse(float* a, const Tables& t) {
  for (const auto& [i, j] : t.swaps) {
    std::swap(a[2 * i], a[2 * j]);
    std::swap(a[2 * i + 1], a[2 * j + 1]);
  }
}

}  // namespace

void forward(std::span<float, kSize> buffer) {
  const Tables& t = tables();
  float* a = buffer.data();
  // Even samples act as real parts and odd samples as imaginary parts of 64 points.
  bit_reverse(a, t);
  detail::complex_pow2_dit(a, kPairs, t.roots.data());
  // Separates the mixed spectra of even and odd samples, bins k and 64 - k together: k = 1 handles
  // a[2] and a[126]. Both corrections are computed before either bin is overwritten. Bin 32 is its
  // own partner and already correct.
  for (std::size_t k = 1; k < 32; ++k) {
    const std::size_t j = 2 * k, m = kSize - 2 * k;
    const float xr = a[j] - a[m];
    const float xi = a[j + 1] + a[m + 1];
    const float yr = t.wkr[k] * xr - t.wki[k] * xi;
    const float yi = t.wkr[k] * xi + t.wki[k] * xr;
    a[j] = a[j] - yr;
    a[j + 1] = a[j + 1] - yi;
    a[m] = a[m] + yr;
    a[m + 1] = a[m + 1] - yi;
  }
  // Bin 0 holds the sums of the even and the odd samples; their sum is DC and their difference is
  // Nyquist.
  const float a0 = a[0], a1 = a[1];
  a[0] = a0 + a1;
  a[1] = a0 - a1;
}

void inverse(std::span<float, kSize> buffer) {
  const Tables& t = tables();
  float* a = buffer.data();
  // Undoes the DC and Nyquist step: 10 and 4 give 3, then 7, and the 3 is negated for the
  // conjugation.
  a[1] = (a[0] - a[1]) * 0.5f;
  a[0] = a[0] - a[1];
  a[1] = -a[1];
  for (std::size_t k = 1; k < 32; ++k) {
    const std::size_t j = 2 * k, m = kSize - 2 * k;
    const float xr = a[j] - a[m];
    const float xi = a[j + 1] + a[m + 1];
    const float yr = t.wkr[k] * xr + t.wki[k] * xi;
    const float yi = t.wkr[k] * xi - t.wki[k] * xr;
    a[j] = a[j] - yr;
    a[j + 1] = yi - a[j + 1];
    a[m] = a[m] + yr;
    a[m + 1] = yi - a[m + 1];
  }
  // Bin 32 is skipped by the loop, so it is conjugated here, before the transform.
  a[65] = -a[65];
  bit_reverse(a, t);
  detail::complex_pow2_dit(a, kPairs, t.roots.data());
  // The conjugation before and after makes the exp(+) transform act as the exp(-) one the inverse
  // needs.
  for (std::size_t k = 0; k < kPairs; ++k) a[2 * k + 1] = -a[2 * k + 1];
}

}  // namespace kalmet::fft::fft128
