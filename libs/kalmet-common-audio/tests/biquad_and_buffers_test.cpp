/*
 * Checks the cascaded biquad filter, the float/S16 scale conversions and the channel buffer
 * against exact expectations. Filter tests feed seeded noise through the filter and compare it
 * with an independently written cascade, with differently split calls or with the input itself.
 * Rejection tests run the call inside error_of and compare the message, so the wording of errors
 * is part of what is pinned down.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kalmet_common_audio/audio_util.h"
#include "kalmet_common_audio/cascaded_biquad_filter.h"
#include "kalmet_common_audio/channel_buffer.h"

namespace kalmet::common_audio {
namespace {

// Turns the outcome into a string, so that a table can list success and failure alike; any
// std::exception is caught, whatever its subtype.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

std::vector<float> noise(std::size_t n, unsigned seed) {
  // A fixed seed gives the same samples on each run, so a bitwise mismatch can be reproduced.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1000.0f, 1000.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

// The stated evaluation order, written out independently.
std::vector<float> reference_cascade(const std::vector<BiquadCoefficients>& coeffs,
                                     std::vector<float> x) {
  for (const auto& c : coeffs) {
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    // v is a reference that is overwritten with y, so the next stage filters this stage's output
    // rather than the original input.
    for (float& v : x) {
      // Only this first product is rounded on its own; the four fused steps each round once.
      // Reordering the terms could change the last bits and break the bitwise comparison.
      float p = y2 * -c.a2;
      p = std::fma(-c.a1, y1, p);
      p = std::fma(c.b2, x2, p);
      p = std::fma(c.b1, x1, p);
      const float y = std::fma(c.b0, v, p);
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = y;
      v = y;
    }
  }
  return x;
}

// Values are in the order a1, a2, b0, b1, b2, with a0 taken as 1.
const std::vector<BiquadCoefficients> kThreeStages = {
    {-1.96045f, 0.9611863f, 0.921379f, -1.8427552f, 0.921379f},
    {-1.9923834f, 0.9926001f, 1.0f, -1.9999789f, 1.0f},
    {0.5f, 0.25f, 0.3f, 0.2f, 0.1f},
};

TEST(CascadedBiquadFilter, MatchesStatedArithmeticBitForBit) {
  const auto x = noise(960, 1);
  CascadedBiquadFilter f(kThreeStages);
  std::vector<float> y(960);
  f.process(x, y);
  const auto want = reference_cascade(kThreeStages, x);
  // memcmp is stricter than ==, since it also tells -0 from +0.
  ASSERT_EQ(std::memcmp(y.data(), want.data(), y.size() * sizeof(float)), 0)
      << "later stages must see stage 1's output of the same block, with fused rounding";
}

TEST(CascadedBiquadFilter, BlockSplittingAndEmptyBlocksKeepHistory) {
  const auto x = noise(480, 2);
  CascadedBiquadFilter whole(kThreeStages), halves(kThreeStages);
  std::vector<float> a(480), b(480);
  whole.process(x, a);
  // Samples 200 and 201 need the history left by this first part; a filter that reset per call
  // would diverge there.
  halves.process(std::span(x).first(200), std::span(b).first(200));
  halves.process(std::span<const float>(), std::span<float>());  // empty block: no change
  halves.process(std::span(x).subspan(200), std::span(b).subspan(200));
  EXPECT_EQ(a, b);
  std::vector<float> c = x;
  CascadedBiquadFilter in_place(kThreeStages);
  in_place.process_in_place(c);
  EXPECT_EQ(a, c);
}

TEST(CascadedBiquadFilter, IdentityAndStagelessCopy) {
  const auto x = noise(100, 3);
  // Only b0 is 1, so each output equals its input and no history term contributes.
  const BiquadCoefficients identity{0, 0, 1, 0, 0};
  CascadedBiquadFilter f(std::span(&identity, 1));
  std::vector<float> y(100);
  f.process(x, y);
  EXPECT_EQ(x, y);
  CascadedBiquadFilter none;
  std::vector<float> z(100);
  none.process(x, z);
  EXPECT_EQ(x, z);
  std::vector<float> shorter(99);
  EXPECT_EQ(error_of([&] { none.process(x, shorter); }),
            "source slice length (100) does not match destination slice length (99)");
}

TEST(CascadedBiquadFilter, LowPassSettlesAtItsDcGain) {
  // One-pole-like section: y = 0.1 x + 0.9 y1 has DC gain 1.
  const BiquadCoefficients lp{-0.9f, 0.0f, 0.1f, 0.0f, 0.0f};
  CascadedBiquadFilter f(std::span(&lp, 1));
  std::vector<float> x(400, 2.0f), y(400);
  f.process(x, y);
  // The steady state solves y = 0.1 * 2 + 0.9 * y, giving 2. The first output has no history and
  // is 0.1 * 2 = 0.2.
  EXPECT_NEAR(y.back(), 2.0f, 1e-4);
  EXPECT_NEAR(y[0], 0.2f, 1e-7);
}

TEST(AudioUtil, ScaleConversions) {
  struct Case {
    float in;
    float to_s16;
    float to_float;
  };
  // Both directions clamp before the caller sees the result: 1.5 becomes 32768 and 40000 becomes
  // 1.0. Each input goes through both functions, so 1.0 is full scale for one and a single S16
  // step for the other.
  const Case cases[] = {
      {1.0f, 32768.0f, 1.0f / 32768.0f}, {1.5f, 32768.0f, 1.5f / 32768.0f},
      {-2.0f, -32768.0f, -2.0f / 32768.0f}, {0.5f, 16384.0f, 0.5f / 32768.0f},
      {40000.0f, 32768.0f, 1.0f},          {-40000.0f, -32768.0f, -1.0f},
      {32767.0f, 32768.0f, 32767.0f / 32768.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(float_to_s16_range(c.in), c.to_s16) << c.in;
    EXPECT_EQ(s16_range_to_float(c.in), c.to_float) << c.in;
  }
  std::vector<float> v{1.0f, -0.25f}, out(2);
  float_to_s16_range(v, out);
  EXPECT_EQ(out, (std::vector<float>{32768.0f, -8192.0f}));
  s16_range_to_float_in_place(out);
  // Exact equality holds because scaling by 32768, a power of two, loses no bits for these values.
  EXPECT_EQ(out, v);
}

TEST(ChannelBuffer, LayoutAndChecks) {
  struct Case {
    std::size_t frames, channels, bands;
    const char* message;
  };
  const Case cases[] = {
      {480, 1, 0, "num_bands must be > 0"},
      {480, 0, 3, "num_channels must be > 0"},
      {100, 1, 3, "num_frames (100) must be divisible by num_bands (3)"},
      {480, 1, 3, "(no error)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { ChannelBuffer b(c.frames, c.channels, c.bands); }), c.message);
  }
  ChannelBuffer b(480, 2, 3);
  EXPECT_EQ(b.num_frames_per_band(), 160u);
  b.band(1, 2)[0] = 7.0f;
  // Bands lie one after another inside a channel, so sample 0 of band 2 is channel sample 2 * 160
  // = 320.
  EXPECT_EQ(b.channel(1)[320], 7.0f);
  EXPECT_EQ(b.band(1, 2).size(), 160u);
  EXPECT_EQ(error_of([&] { b.set_num_channels(3); }), "num_channels (3) exceeds allocated (2)");
  b.set_num_channels(1);
  EXPECT_EQ(b.num_channels(), 1u);
  // Lowering the channel count keeps the storage: channel 1 is still reachable and still holds the
  // 7 written earlier.
  EXPECT_EQ(b.channel_copies(2)[1][320], 7.0f);
  // Writing through a view must change the buffer itself, unlike writing to a copy.
  b.channel_views(1)[0][5] = 3.0f;
  EXPECT_EQ(b.channel(0)[5], 3.0f);
  EXPECT_THROW(b.channel(2), std::out_of_range);
}

}  // namespace
}  // namespace kalmet::common_audio
