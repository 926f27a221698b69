/*
 * Tests the in-place power-of-two real transform at each size from 2 to 2048 and compares it with
 * direct sums, closed-form values and the fixed 128-point version. Forward uses the exp(+) kernel
 * and inverse is unscaled, so applying both multiplies the data by n/2. Further tests look at the
 * tables built by the constructor and at the refusal of bad sizes and lengths.
 */
#include "kalmet_fft/pow2_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "dft_reference.h"
#include "kalmet_fft/fft128.h"

namespace kalmet::fft {
namespace {

TEST(Pow2Fft, EverySizeMatchesDirectDftAndSynthesisFormula) {
  // Starting at 2 covers the special paths for sizes 2 and 4 as well as the general one.
  for (std::size_t n = 2; n <= 2048; n *= 2) {
    const Pow2Fft fft(n);
    const auto x = testing::random_signal(n, static_cast<unsigned>(n));
    auto a = x;
    fft.forward(a);
    EXPECT_LT(testing::relative_error(a, testing::packed_dft_plus(x)), 4e-6) << "n=" << n;

    // A random spectrum tests inverse by itself, so that an error in forward cannot cancel one in
    // inverse.
    const auto spectrum = testing::random_signal(n, static_cast<unsigned>(n) + 1);
    auto b = spectrum;
    fft.inverse(b);
    EXPECT_LT(testing::relative_error(b, testing::packed_inverse_plus(spectrum)), 4e-6)
        << "n=" << n;

    auto c = x;
    fft.forward(c);
    fft.inverse(c);
    const float scale = static_cast<float>(n) / 2.0f;
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_NEAR(c[i], scale * x[i], scale * 4e-6f) << "n=" << n << " i=" << i;
    }
  }
}

TEST(Pow2Fft, StatedSmallTransforms) {
  struct Case {
    std::size_t n;
    std::vector<float> in;
    bool forward;
    std::vector<float> out;
  };
  // The last case fixes the sign: an impulse at sample 1 gives bin 1 = cos(pi/2) + i sin(pi/2), so
  // slot 3 is +1.
  const Case cases[] = {
      {2, {3.0f, 1.0f}, true, {4.0f, 2.0f}},
      {2, {4.0f, 2.0f}, false, {3.0f, 1.0f}},
      {4, {1, 0, 0, 0}, true, {1, 1, 1, 0}},
      {4, {0, 1, 0, 0}, true, {1, -1, 0, 1}},
  };
  for (const Case& c : cases) {
    const Pow2Fft fft(c.n);
    auto a = c.in;
    c.forward ? fft.forward(a) : fft.inverse(a);
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(a[i], c.out[i]) << "n=" << c.n << " i=" << i;
  }
}

TEST(Pow2Fft, AgreesWithFixed128PointTransform) {
  const auto x = testing::random_signal(128, 77);
  auto a = x;
  // A temporary object is enough because the result is written into a.
  Pow2Fft(128).forward(a);
  std::array<float, 128> b{};
  std::copy(x.begin(), x.end(), b.begin());
  fft128::forward(b);
  for (std::size_t i = 0; i < 128; ++i) EXPECT_NEAR(a[i], b[i], 2e-5) << i;
}

TEST(Pow2Fft, Tables) {
  const Pow2Fft f256(256);
  // The list doubles from {0} with offsets 128, 64 and 32, giving eight entries.
  const std::vector<std::uint64_t> want256{0, 128, 64, 192, 32, 160, 96, 224};
  EXPECT_EQ(std::vector<std::uint64_t>(f256.bitrev_table().begin(), f256.bitrev_table().end()),
            want256);
  EXPECT_FALSE(f256.bitrev_square());
  const Pow2Fft f128(128);
  const std::vector<std::uint64_t> want128{0, 64, 32, 96};
  EXPECT_EQ(std::vector<std::uint64_t>(f128.bitrev_table().begin(), f128.bitrev_table().end()),
            want128);
  EXPECT_TRUE(f128.bitrev_square());
  // Cosine weights: c[j] = 0.5 cos(2*pi*j/n), c[nc-j] = 0.5 sin(2*pi*j/n).
  const auto tw = f256.twiddles();
  // 64 twiddle floats come first and 64 cosine weights follow, so weight j is at 64 + j.
  ASSERT_EQ(tw.size(), 128u);
  EXPECT_NEAR(tw[64 + 1], 0.5 * std::cos(2 * testing::kPi / 256), 1e-7);
  EXPECT_NEAR(tw[64 + 63], 0.5 * std::sin(2 * testing::kPi / 256), 1e-7);
  EXPECT_NEAR(tw[64 + 32], 0.5 * std::cos(testing::kPi / 4), 1e-7);
}

TEST(Pow2Fft, RefusedSizes) {
  struct Case {
    std::size_t n;
    const char* message;
  };
  // 0 and 1 must hit the minimum-size message, though both would pass the power-of-two test.
  const Case cases[] = {
      {0, "FFT size must be >= 2, got 0"},
      {1, "FFT size must be >= 2, got 1"},
      {3, "FFT size must be a power of 2, got 3"},
      {6, "FFT size must be a power of 2, got 6"},
      {100, "FFT size must be a power of 2, got 100"},
  };
  for (const Case& c : cases) {
    try {
      Pow2Fft fft(c.n);
      ADD_FAILURE() << "size " << c.n << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Pow2Fft, WrongLengthIsRefusedAndLeavesDataUntouched) {
  const Pow2Fft fft(256);
  std::vector<float> data(255, 1.5f);
  for (bool forward : {true, false}) {
    try {
      forward ? fft.forward(data) : fft.inverse(data);
      ADD_FAILURE() << "wrong length accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "input length must be 256");
    }
    // The length check has to come before any write, or the first elements would have changed.
    for (float v : data) ASSERT_EQ(v, 1.5f);
  }
}

}  // namespace
}  // namespace kalmet::fft
