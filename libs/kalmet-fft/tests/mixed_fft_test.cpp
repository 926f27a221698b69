/*
 * Tests the mixed-radix transform through its recorded radices, its refusals, its numerical
 * results and its spectral product. Expected spectra come from a direct double-precision DFT with
 * the exp(-) kernel, rearranged into either real layout. Backward results are checked both as a
 * round trip, which must give n times the input, and on spectra that no forward call produced. The
 * product test ends by chaining forward, multiply and backward, so it depends on the layouts and
 * gains checked separately before it.
 */
#include "kalmet_fft/mixed_fft.h"

#include <gtest/gtest.h>

#include <complex>
#include <stdexcept>

#include "dft_reference.h"

namespace kalmet::fft {
namespace {

// exp(-) spectrum of a real block in internal or canonical order, from the direct DFT.
std::vector<double> real_spectrum(const std::vector<float>& x, bool ordered) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> z(x.begin(), x.end());
  const auto X = testing::complex_dft(z, -1);
  std::vector<double> out(n);
  out[0] = X[0].real();
  // Bin n/2 is real and moves between slot 1 and the last slot; the bins between shift by one slot
  // to make room.
  out[ordered ? 1 : n - 1] = X[n / 2].real();
  for (std::size_t k = 1; k < n / 2; ++k) {
    out[ordered ? 2 * k : 2 * k - 1] = X[k].real();
    out[ordered ? 2 * k + 1 : 2 * k] = X[k].imag();
  }
  return out;
}

TEST(MixedFft, Factorisations) {
  struct Case {
    std::size_t n;
    TransformKind kind;
    std::vector<std::int32_t> radices;
  };
  // Real tries 4 before 2, so 512 gives four 4s and a leftover 2 in front. Complex tries 5 and 3
  // first, so 60 gives {5, 3, 4}. In 90 the 2 is found first and needs no move.
  const Case cases[] = {
      {512, TransformKind::Real, {2, 4, 4, 4, 4}}, {480, TransformKind::Real, {2, 4, 4, 3, 5}},
      {90, TransformKind::Real, {2, 3, 3, 5}},     {32, TransformKind::Real, {2, 4, 4}},
      {48, TransformKind::Complex, {3, 4, 4}},     {60, TransformKind::Complex, {5, 3, 4}},
      {40, TransformKind::Complex, {2, 5, 4}},     {16, TransformKind::Complex, {4, 4}},
  };
  for (const Case& c : cases) {
    const MixedFft fft(c.n, c.kind);
    EXPECT_EQ(std::vector<std::int32_t>(fft.radices().begin(), fft.radices().end()), c.radices)
        << c.n << " " << kind_name(c.kind);
  }
}

TEST(MixedFft, RefusedSizes) {
  struct Case {
    std::size_t n;
    TransformKind kind;
    const char* message;
  };
  // 30 and 15 are below the minimum, 45 is odd, and 34, 224 and 17 contain the primes 17, 7 and
  // 17. 2^30 has only allowed factors but needs fifteen radices, over the limit of 13.
  const Case cases[] = {
      {30, TransformKind::Real, "invalid FFT size 30 for Real"},
      {34, TransformKind::Real, "invalid FFT size 34 for Real"},
      {45, TransformKind::Real, "invalid FFT size 45 for Real"},
      {224, TransformKind::Real, "invalid FFT size 224 for Real"},
      {15, TransformKind::Complex, "invalid FFT size 15 for Complex"},
      {17, TransformKind::Complex, "invalid FFT size 17 for Complex"},
      {std::size_t{1} << 30, TransformKind::Complex, "invalid FFT size 1073741824 for Complex"},
  };
  for (const Case& c : cases) {
    try {
      MixedFft fft(c.n, c.kind);
      // Reached only if the constructor returns; another exception type would pass the catch and
      // fail the test too.
      ADD_FAILURE() << c.n << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(MixedFft, RealTransformsMatchDirectDft) {
  // The sizes cover stage lists with radices 2, 3, 4 and 5; 90 gives the odd half size 45.
  for (std::size_t n : {32u, 90u, 96u, 480u, 512u}) {
    MixedFft fft(n, TransformKind::Real);
    const auto x = testing::random_signal(n, static_cast<unsigned>(n));
    // One object serves both orders and directions, so a call that damaged its tables would show
    // up in a later one.
    for (bool ordered : {false, true}) {
      std::vector<float> spectrum(n), back(n);
      fft.transform(x, spectrum, Direction::Forward, ordered);
      const auto want = real_spectrum(x, ordered);
      EXPECT_LT(testing::relative_error(spectrum, want), 4e-6) << n << " ordered " << ordered;
      fft.transform(spectrum, back, Direction::Backward, ordered);
      for (std::size_t i = 0; i < n; ++i) {
        // Neither direction scales, so the round trip gains n and the tolerance grows with it.
        ASSERT_NEAR(back[i], float(n) * x[i], float(n) * 4e-6f) << n << " i=" << i;
      }
    }
    // Backward on an arbitrary spectrum: the Hermitian synthesis sum.
    const auto spec = testing::random_signal(n, static_cast<unsigned>(n) + 3);
    std::vector<float> y(n);
    fft.transform(spec, y, Direction::Backward, true);
    std::vector<double> want(n);
    for (std::size_t t = 0; t < n; ++t) {
      // Bins 0 and n/2 count once. The bins between count twice below, because each stands for
      // itself and its conjugate partner.
      double s = spec[0] + spec[1] * ((t % 2) ? -1.0 : 1.0);
      for (std::size_t k = 1; k < n / 2; ++k) {
        const double angle = 2 * testing::kPi * double((k * t) % n) / double(n);
        s += 2 * (spec[2 * k] * std::cos(angle) - spec[2 * k + 1] * std::sin(angle));
      }
      want[t] = s;
    }
    EXPECT_LT(testing::relative_error(y, want), 4e-6) << n;
  }
}

TEST(MixedFft, RealImpulseInBothOrders) {
  MixedFft fft(32, TransformKind::Real);
  std::vector<float> x(32, 0.0f), internal(32), canonical(32);
  x[0] = 1.0f;
  fft.transform(x, internal, Direction::Forward, false);
  fft.transform(x, canonical, Direction::Forward, true);
  // Exact comparison works here: all the sums involve only zeros and a single one, with nothing to
  // round.
  EXPECT_EQ(internal[0], 1.0f);
  EXPECT_EQ(internal[31], 1.0f);
  for (std::size_t k = 1; k < 16; ++k) {
    EXPECT_EQ(internal[2 * k - 1], 1.0f);
    EXPECT_EQ(internal[2 * k], 0.0f);
  }
  EXPECT_EQ(canonical[0], 1.0f);
  EXPECT_EQ(canonical[1], 1.0f);
}

TEST(MixedFft, ComplexTransformsMatchDirectDft) {
  for (std::size_t n : {16u, 18u, 20u, 36u, 40u, 45u, 48u, 60u, 480u}) {
    MixedFft fft(n, TransformKind::Complex);
    // Complex input is interleaved, so n points take 2n floats.
    const auto raw = testing::random_signal(2 * n, static_cast<unsigned>(n));
    std::vector<std::complex<double>> z(n);
    for (std::size_t j = 0; j < n; ++j) z[j] = {raw[2 * j], raw[2 * j + 1]};
    for (Direction dir : {Direction::Forward, Direction::Backward}) {
      const auto want_c = testing::complex_dft(z, dir == Direction::Forward ? -1 : 1);
      std::vector<double> want(2 * n);
      for (std::size_t k = 0; k < n; ++k) {
        want[2 * k] = want_c[k].real();
        want[2 * k + 1] = want_c[k].imag();
      }
      std::vector<float> out(2 * n);
      fft.transform(raw, out, dir, false);
      EXPECT_LT(testing::relative_error(out, want), 4e-6) << n;
    }
  }
  MixedFft fft(40, TransformKind::Complex);
  std::vector<float> impulse(80, 0.0f), out(80);
  // Float 2 is the real part of sample 1. Its forward spectrum is exp(-2*pi*i*k/40), so the minus
  // on the sine fixes the kernel's sign.
  impulse[2] = 1.0f;
  fft.transform(impulse, out, Direction::Forward, false);
  for (std::size_t k = 0; k < 40; ++k) {
    EXPECT_NEAR(out[2 * k], std::cos(2 * testing::kPi * k / 40), 1e-6);
    EXPECT_NEAR(out[2 * k + 1], -std::sin(2 * testing::kPi * k / 40), 1e-6);
  }
}

TEST(MixedFft, SliceLengths) {
  MixedFft fft(32, TransformKind::Real);
  std::vector<float> longer(40, 0.5f), out(32), short_out(31), long_out(33), short_in(31);
  EXPECT_NO_THROW(fft.transform(longer, out, Direction::Forward, false));
  // The sum of 32 samples of 0.5 is 16; all 40 would give 20, so this shows that the extra input
  // is ignored.
  EXPECT_FLOAT_EQ(out[0], 16.0f);
  EXPECT_THROW(fft.transform(longer, short_out, Direction::Forward, false), std::out_of_range);
  // Output is held to the exact length, so one float too many is refused just like one too few.
  EXPECT_THROW(fft.transform(longer, long_out, Direction::Forward, false), std::out_of_range);
  EXPECT_THROW(fft.transform(short_in, out, Direction::Forward, false), std::out_of_range);
}

TEST(MixedFft, ConvolveAccumulateKeepsRealBinsApart) {
  MixedFft real(32, TransformKind::Real);
  // ab starts at 1 to show that the product is added rather than stored. The values are small
  // integers and quarters, exact in float, so equality can be tested.
  std::vector<float> a(32), b(32), ab(32, 1.0f);
  for (std::size_t i = 0; i < 32; ++i) {
    a[i] = float(i + 1);
    b[i] = float(2 * i + 1);
  }
  real.convolve_accumulate(a, b, ab, 0.25f);
  EXPECT_EQ(ab[0], 1.0f + 1.0f * 1.0f / 4);
  // Slot 31 is the real bin 16: 1 + 2016 / 4 = 505. Treating it as half of a complex pair would
  // give another value.
  EXPECT_EQ(ab[31], 1.0f + 32.0f * 63.0f / 4);
  // Pair k = 1 is (a[1], a[2]) x (b[1], b[2]).
  EXPECT_EQ(ab[1], 1.0f + (2.0f * 3.0f - 3.0f * 5.0f) / 4);
  // The imaginary part is 1 + (10 + 9) / 4 = 5.75.
  EXPECT_EQ(ab[2], 1.0f + (2.0f * 5.0f + 3.0f * 3.0f) / 4);

  MixedFft cplx(16, TransformKind::Complex);
  std::vector<float> ca(32, 1.0f), cb(32, 2.0f), cab(32, 0.0f);
  cplx.convolve_accumulate(ca, cb, cab, 0.5f);
  EXPECT_EQ(cab[0], 0.0f);  // (1*2 - 1*2) / 2
  EXPECT_EQ(cab[1], 2.0f);  // (1*2 + 1*2) / 2

  // Circular cross-correlation as the voice features use it: forward, product, backward.
  const auto x = testing::random_signal(32, 5), y = testing::random_signal(32, 6);
  // acc must start at zero because the product is accumulated. The factor 1/32 cancels the gain of
  // 32 from the backward transform.
  std::vector<float> fx(32), fy(32), acc(32, 0.0f), corr(32);
  real.transform(x, fx, Direction::Forward, false);
  real.transform(y, fy, Direction::Forward, false);
  real.convolve_accumulate(fx, fy, acc, 1.0f / 32);
  real.transform(acc, corr, Direction::Backward, false);
  for (std::size_t lag = 0; lag < 32; ++lag) {
    double want = 0;
    // Sums x[t] * y[lag - t] with wrapping indices, a circular convolution. Adding 32 first keeps
    // the unsigned difference from going below zero.
    for (std::size_t t = 0; t < 32; ++t) want += double(x[t]) * y[(32 + lag - t) % 32];
    EXPECT_NEAR(corr[lag], want, 1e-4) << lag;
  }
}

}  // namespace
}  // namespace kalmet::fft
