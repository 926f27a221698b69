// Real FFT for any power-of-two length n >= 2, in place, single precision. Same packed layout and
// sign convention as fft128 (a[0] = DC, a[1] = Nyquist, a[2k], a[2k+1] = R[k], I[k] with the
// exp(+) kernel). The inverse is unnormalised: inverse(forward(x)) = (n/2) * x.
//
// All tables are built by the constructor; the transforms allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kalmet::fft {

class Pow2Fft {
 public:
  // Throws std::invalid_argument "FFT size must be >= 2, got {n}" or
  // "FFT size must be a power of 2, got {n}".
  explicit Pow2Fft(std::size_t n);

  // Both throw std::invalid_argument "input length must be {n}" (nothing transformed) when the
  // slice does not hold exactly n floats.
  void forward(std::span<float> data) const;
  void inverse(std::span<float> data) const;

  std::size_t size() const { return size_; }
  // Bit-reversal offsets (bitrev_count entries) and whether n = 8 * count^2.
  std::span<const std::uint64_t> bitrev_table() const { return bitrev_table_; }
  bool bitrev_square() const { return bitrev_square_; }
  // n/4 complex twiddle floats followed by n/4 cosine weights.
  std::span<const float> twiddles() const { return twiddles_; }

 private:
  void check_length(std::span<float> data) const;
  void bit_reverse(float* a) const;
  void complex_transform(float* a) const;

  std::vector<std::uint64_t> bitrev_table_;
  std::vector<float> twiddles_;
  std::size_t size_ = 0;
  std::size_t twiddle_count_ = 0;
  std::size_t cosine_count_ = 0;
  bool bitrev_square_ = false;
  // Working tables of the complex stages: pair permutation and exp(+2*pi*i*k/(n/2)).
  std::vector<std::uint32_t> pair_reverse_;
  std::vector<float> roots_;
};

}  // namespace kalmet::fft
