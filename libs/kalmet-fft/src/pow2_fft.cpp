// Power-of-two real FFT. The constructor builds the bit-reversal offsets and the twiddle and
// cosine tables (single precision, cosf/sinf) and the working tables of the complex stages; the
// transforms only read them.
#include "kalmet_fft/pow2_fft.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "complex_pow2.h"

namespace kalmet::fft {

namespace {

constexpr float kQuarterPi = 0.7853982f;

// Rounds up to the next exponent, so the result is exact only for powers of two, which is what the
// constructor passes.
std::size_t log2_of(std::size_t n) {
  std::size_t bits = 0;
  while ((std::size_t{1} << bits) < n) ++bits;
  return bits;
}

// Real post-processing with single-rounding fused multiply-adds. Built twice, with hardware FMA
// and for the baseline (the C library's fmaf, same rounding), chosen once by the loader.
__attribute__((target_clones("fma", "default"))) void forward_post(float* a, std::size_t n,
                                                                   const float* c,
                                                                   std::size_t nc) {
  // Each step rewrites bins k and n/2 - k together, since each needs the old value of the other.
  // Bin 0 is left to forward, and bin n/4 is its own partner and is already right. For n = 8 only
  // k = 1 runs, with wkr = 0.5 - 0.3536 = 0.1464 and wki = 0.3536.
  for (std::size_t k = 1; k < n / 4; ++k) {
    const std::size_t j = 2 * k, m = n - 2 * k;
    const float wkr = 0.5f - c[nc - k];
    const float wki = c[k];
    const float xr = a[j] - a[m];
    const float xi = a[j + 1] + a[m + 1];
    const float yr = __builtin_fmaf(wkr, xr, -(wki * xi));
    const float yi = __builtin_fmaf(wkr, xi, xr * wki);
    a[j] -= yr;
    a[j + 1] -= yi;
    a[m] += yr;
    a[m + 1] -= yi;
  }
}

__attribute__((target_clones("fma", "default"))) void inverse_post(float* a, std::size_t n,
                                                                   const float* c,
                                                                   std::size_t nc) {
  // Undoes forward_post with the sign of wki reversed, and leaves the imaginary parts negated.
  // inverse relies on this to reuse the exp(+) roots.
  for (std::size_t k = 1; k < n / 4; ++k) {
    const std::size_t j = 2 * k, m = n - 2 * k;
    const float wkr = 0.5f - c[nc - k];
    const float wki = c[k];
    const float xr = a[j] - a[m];
    const float xi = a[j + 1] + a[m + 1];
    const float yr = __builtin_fmaf(wkr, xr, wki * xi);
    const float yi = __builtin_fmaf(wkr, xi, -(wki * xr));
    a[j] -= yr;
    a[j + 1] = yi - a[j + 1];
    a[m] += yr;
    a[m + 1] = yi - a[m + 1];
  }
}

}  // namespace

Pow2Fft::Pow2Fft(std::size_t n) : size_(n) {
  // This test must stay beside the next one: 0 and 1 both pass the power-of-two check, as n & (n -
  // 1) is 0 for them.
  if (n < 2) throw std::invalid_argument("FFT size must be >= 2, got " + std::to_string(n));
  if ((n & (n - 1)) != 0) {
    throw std::invalid_argument("FFT size must be a power of 2, got " + std::to_string(n));
  }
  twiddle_count_ = n / 4;
  cosine_count_ = n / 4;

  // 1. Bit-reversal offsets.
  {
    std::vector<std::uint64_t> offsets{0};
    std::size_t l = n, m = 1;
    // Each round halves l and appends a copy of the list shifted by l. For n = 128 the list grows
    // from {0} to {0, 64} and {0, 64, 32, 96}, ending with m = 4 and l = 32, so bitrev_square_ is
    // true. For 256 it ends with m = 8 and l = 32, so it is false.
    while (8 * m < l) {
      l /= 2;
      offsets.resize(2 * m);
      for (std::size_t j = 0; j < m; ++j) offsets[m + j] = offsets[j] + l;
      m *= 2;
    }
    bitrev_table_ = std::move(offsets);
    bitrev_square_ = (8 * m == l);
  }

  twiddles_.assign(n / 2, 0.0f);
  // 2. Complex twiddles (first n/4 floats).
  const std::size_t nw = twiddle_count_;
  if (nw > 2) {
    float* w = twiddles_.data();
    const std::size_t half = nw / 2;
    const float delta = kQuarterPi / static_cast<float>(half);
    w[0] = 1.0f;
    w[1] = 0.0f;
    w[half] = w[half + 1] = std::cos(static_cast<float>(half) * delta);
    if (half > 2) {
      // Only angles below pi/4 are evaluated; the mirrored pair swaps cosine and sine to cover
      // pi/2 - x.
      for (std::size_t j = 2; j < half; j += 2) {
        const float x = static_cast<float>(j) * delta;
        w[j] = std::cos(x);
        w[j + 1] = std::sin(x);
        w[nw - j] = std::sin(x);
        w[nw - j + 1] = std::cos(x);
      }
    }
    // Permute the nw/2 pairs by the bit reversal for that length.
    const std::size_t pairs = nw / 2;
    const std::size_t bits = log2_of(pairs);
    for (std::uint32_t p = 0; p < pairs; ++p) {
      const std::uint32_t r = detail::reverse_bits(p, bits);
      // Swapping only when p < r handles each pair once; otherwise the second visit would undo the
      // first.
      if (p < r) {
        std::swap(w[2 * p], w[2 * r]);
        std::swap(w[2 * p + 1], w[2 * r + 1]);
      }
    }
  }
  // 3. Cosine weights (last n/4 floats).
  const std::size_t nc = cosine_count_;
  if (nc > 1) {
    float* c = twiddles_.data() + nw;
    const std::size_t half = nc / 2;
    const float delta = kQuarterPi / static_cast<float>(half);
    // c[0] is the full cos(pi/4), not halved like the others. The post-processing loops read
    // indices 1 to nc - 1.
    c[0] = std::cos(static_cast<float>(half) * delta);
    c[half] = 0.5f * c[0];
    for (std::size_t j = 1; j < half; ++j) {
      c[j] = 0.5f * std::cos(static_cast<float>(j) * delta);
      c[nc - j] = 0.5f * std::sin(static_cast<float>(j) * delta);
    }
  }

  // Working tables of the complex stages over n/2 pairs.
  const std::size_t pairs = n / 2;
  // For n = 2 both tables stay empty, so forward and inverse must not reach bit_reverse or
  // complex_transform at that size.
  if (pairs >= 2) {
    const std::size_t bits = log2_of(pairs);
    pair_reverse_.resize(pairs);
    for (std::uint32_t p = 0; p < pairs; ++p) pair_reverse_[p] = detail::reverse_bits(p, bits);
    roots_.resize(pairs);  // pairs/2 complex roots
    const double pi = 3.14159265358979323846;
    for (std::size_t k = 0; k < pairs / 2; ++k) {
      roots_[2 * k] = static_cast<float>(std::cos(2 * pi * double(k) / double(pairs)));
      roots_[2 * k + 1] = static_cast<float>(std::sin(2 * pi * double(k) / double(pairs)));
    }
  }
}

void Pow2Fft::check_length(std::span<float> data) const {
  if (data.size() != size_) {
    throw std::invalid_argument("input length must be " + std::to_string(size_));
  }
}

void Pow2Fft::bit_reverse(float* a) const {
  const std::size_t pairs = size_ / 2;
  for (std::size_t p = 0; p < pairs; ++p) {
    const std::size_t r = pair_reverse_[p];
    if (p < r) {
      std::swap(a[2 * p], a[2 * r]);
      std::swap(a[2 * p + 1], a[2 * r + 1]);
    }
  }
}

void Pow2Fft::complex_transform(float* a) const {
  detail::complex_pow2_dit(a, size_ / 2, roots_.data());
}

// Reordering must come before the complex stages and the split after them. For n = 4 the two pairs
// are already in order and no bins need splitting. Slot 1 ends up with the real bin n/2, so {3, 1}
// becomes {4, 2}.
void Pow2Fft::forward(std::span<float> data) const {
  check_length(data);
  float* a = data.data();
  const std::size_t n = size_;
  if (n > 4) bit_reverse(a);
  if (n >= 4) complex_transform(a);
  if (n > 4) forward_post(a, n, twiddles_.data() + twiddle_count_, cosine_count_);
  const float a0 = a[0], a1 = a[1];
  a[0] = a0 + a1;
  a[1] = a0 - a1;
}

void Pow2Fft::inverse(std::span<float> data) const {
  check_length(data);
  float* a = data.data();
  const std::size_t n = size_;
  // The second line uses the new a[1], which makes a[0] half the sum: {4, 2} gives a[1] = 1, then
  // a[0] = 3. The inverse is unscaled, so forward followed by inverse multiplies the data by n/2.
  a[1] = (a[0] - a[1]) * 0.5f;
  a[0] = a[0] - a[1];
  if (n == 4) {
    complex_transform(a);
    return;
  }
  if (n < 4) return;
  // From here the spectrum is conjugated, so that the exp(+) stages act as exp(-) once the last
  // loop negates the imaginary parts again. inverse_post conjugates the bins it visits; bin 0 here
  // and bin n/4 below need it done by hand. At n = 4 both kernels agree, so that case returns
  // earlier.
  a[1] = -a[1];
  inverse_post(a, n, twiddles_.data() + twiddle_count_, cosine_count_);
  a[n / 2 + 1] = -a[n / 2 + 1];
  bit_reverse(a);
  complex_transform(a);
  for (std::size_t k = 0; k < n / 2; ++k) a[2 * k + 1] = -a[2 * k + 1];
}

}  // namespace kalmet::fft
