/*
 * Checks the fixed 128-point in-place transform against slow double-precision sums and against
 * values known in closed form. Random blocks go through forward and inverse separately, then
 * through both, which pins the combined gain at 64. Simple signals then fix the slot layout and
 * the sign of the sine terms, which a round trip alone could not show.
 */
#include "kalmet_fft/fft128.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>

#include "dft_reference.h"

namespace kalmet::fft {
namespace {

using testing::kPi;
using Buffer = std::array<float, 128>;

// A vector longer than 128 would overrun the array; a shorter one leaves zeros at the end.
Buffer from(const std::vector<float>& v) {
  Buffer b{};
  std::copy(v.begin(), v.end(), b.begin());
  return b;
}

TEST(Fft128, ForwardMatchesDirectDftOnRandomBlocks) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    // Seed 4 uses a 16-bit sample range; the error is relative, so one limit serves both scales.
    const auto x = testing::random_signal(128, seed, seed == 4 ? 32768.0f : 1.0f);
    Buffer a = from(x);
    fft128::forward(a);
    EXPECT_LT(testing::relative_error(a, testing::packed_dft_plus(x)), 2e-6) << "seed " << seed;
  }
}

TEST(Fft128, InverseMatchesSynthesisFormula) {
  for (unsigned seed : {5u, 6u, 7u}) {
    const auto spectrum = testing::random_signal(128, seed);
    Buffer a = from(spectrum);
    fft128::inverse(a);
    EXPECT_LT(testing::relative_error(a, testing::packed_inverse_plus(spectrum)), 2e-6);
  }
}

TEST(Fft128, InverseOfForwardIsSixtyFourTimesTheBlock) {
  const auto x = testing::random_signal(128, 9);
  Buffer a = from(x);
  fft128::forward(a);
  fft128::inverse(a);
  for (std::size_t i = 0; i < 128; ++i) EXPECT_NEAR(a[i], 64.0f * x[i], 64.0f * 2e-6f) << i;
}

TEST(Fft128, StatedForwardValues) {
  struct Case {
    const char* name;
    std::function<float(std::size_t)> input;
    std::function<float(std::size_t)> expected;  // by slot
  };
  const Case cases[] = {
      {"impulse at 0", [](std::size_t n) { return n == 0 ? 1.0f : 0.0f; },
       [](std::size_t s) { return (s < 2 || s % 2 == 0) ? 1.0f : 0.0f; }},
      {"impulse at 1", [](std::size_t n) { return n == 1 ? 1.0f : 0.0f; },
       [](std::size_t s) -> float {
         // Slots 0 and 1 hold the real bins 0 and 64, where the impulse gives 1 and -1. Other
         // slots hold bin s / 2, cosine in even slots and positive sine in odd ones.
         if (s == 0) return 1.0f;
         if (s == 1) return -1.0f;
         const double angle = 2 * kPi * double(s / 2) / 128.0;
         return static_cast<float>(s % 2 == 0 ? std::cos(angle) : std::sin(angle));
       }},
      {"constant 0.75", [](std::size_t) { return 0.75f; },
       [](std::size_t s) { return s == 0 ? 96.0f : 0.0f; }},
      {"alternating", [](std::size_t n) { return n % 2 ? -1.0f : 1.0f; },
       [](std::size_t s) { return s == 1 ? 128.0f : 0.0f; }},
  };
  for (const Case& c : cases) {
    Buffer a{};
    for (std::size_t n = 0; n < 128; ++n) a[n] = c.input(n);
    fft128::forward(a);
    for (std::size_t s = 0; s < 128; ++s) {
      EXPECT_NEAR(a[s], c.expected(s), 2e-6 * 128) << c.name << " slot " << s;
    }
  }
  // Literal values of cos(2*pi/128) and sin(2*pi/128) check bin 1 without using the formula above.
  Buffer a{};
  a[1] = 1.0f;
  fft128::forward(a);
  EXPECT_NEAR(a[2], 0.998795f, 1e-6);
  EXPECT_NEAR(a[3], 0.049068f, 1e-6);
}

TEST(Fft128, StatedInverseValues) {
  Buffer dc{};
  // The synthesis halves slots 0 and 1, so an input of 2 gives samples of size 1.
  dc[0] = 2.0f;
  fft128::inverse(dc);
  Buffer nyquist{};
  nyquist[1] = 2.0f;
  fft128::inverse(nyquist);
  for (std::size_t n = 0; n < 128; ++n) {
    EXPECT_NEAR(dc[n], 1.0f, 1e-6) << n;
    EXPECT_NEAR(nyquist[n], n % 2 ? -1.0f : 1.0f, 1e-6) << n;
  }
}

}  // namespace
}  // namespace kalmet::fft
