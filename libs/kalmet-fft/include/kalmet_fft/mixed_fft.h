// Mixed-radix FFT for sizes whose prime factors are 2, 3 and 5, real or complex, single
// precision, from an input slice into a separate output slice. Forward uses exp(-2*pi*i*jk/N)
// (the opposite sign of fft128 and Pow2Fft). Both directions are unnormalised:
// backward(forward(x)) = N * x.
//
// Real spectra come in two orders:
//   internal:  [Re X0, Re X1, Im X1, ..., Re X(N/2-1), Im X(N/2-1), Re X(N/2)]
//   canonical: [Re X0, Re X(N/2), Re X1, Im X1, ..., Re X(N/2-1), Im X(N/2-1)]
// Complex data are N interleaved (re, im) pairs in natural order.
//
// The object owns its work buffers; one object serves one caller at a time. No transform
// allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kalmet::fft {

enum class TransformKind { Real, Complex };
enum class Direction { Forward, Backward };

const char* kind_name(TransformKind kind);

class MixedFft {
 public:
  // Accepts N whose prime factors are 2, 3, 5 with N >= 32 and even for Real, N >= 16 for
  // Complex. Otherwise throws std::invalid_argument "invalid FFT size {N} for {Real|Complex}".
  MixedFft(std::size_t size, TransformKind kind);

  // input: at least 2 * complex_count() floats (only those are read); output: exactly that many.
  // Other lengths throw std::out_of_range. ordered selects the canonical order for the spectrum
  // side of a Real transform and is ignored for Complex.
  void transform(std::span<const float> input, std::span<float> output, Direction direction,
                 bool ordered);

  // ab += a * b * scaling for two spectra in internal order (the two real bins of a Real spectrum
  // are multiplied alone). Slices shorter than 2 * complex_count() throw std::out_of_range.
  void convolve_accumulate(std::span<const float> a, std::span<const float> b,
                           std::span<float> ab, float scaling) const;

  std::size_t size() const { return size_; }
  std::size_t complex_count() const { return complex_count_; }
  TransformKind kind() const { return kind_; }
  // The radices of the factorisation, in order (e.g. 2, 4, 4, 3, 5 for Real 480).
  std::span<const std::int32_t> radices() const {
    return {factors_.data() + 2, static_cast<std::size_t>(factors_[1])};
  }

 private:
  struct Stage {
    std::size_t radix;
    std::size_t n;       // sub-transform length at this stage
    std::size_t stride;  // distance between the interleaved sub-transforms
    std::size_t twiddle_offset;  // into stage_twiddles_ (complex entries)
  };

  // Complex transform of complex_count_ (Real: the half-size packing) points.
  // Returns the buffer holding the result (work_a_ or work_b_).
  float* run_complex(const float* in, bool backward);

  std::array<std::int32_t, 15> factors_{};
  std::size_t size_;
  std::size_t complex_count_;
  TransformKind kind_;
  std::vector<Stage> stages_;
  std::vector<float> stage_twiddles_;  // exp(-2*pi*i*p*u/n) per stage, interleaved
  std::vector<float> real_twiddles_;   // Real: exp(-2*pi*i*k/N), k = 0..N/2, interleaved
  std::vector<float> work_a_;
  std::vector<float> work_b_;
};

}  // namespace kalmet::fft
