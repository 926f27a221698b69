/*
 * Checks the two-band and three-band split and merge through the common filter interface, and the
 * three-band bank directly for its unclamped output. Most cases push 10 ms frames through a small
 * rig that runs analysis and then synthesis on the same filter object. The filters keep state
 * between frames, so the tests run several frames and judge the later ones, or stop the signal and
 * look at what the state still gives.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <vector>

#include "kalmet/splitting_filter.h"
#include "kalmet/three_band_filter_bank.h"
#include "kalmet_common_audio/channel_buffer.h"

namespace kalmet {
namespace {

using common_audio::ChannelBuffer;
constexpr double kPi = 3.14159265358979323846;

// Holds one filter with buffers sized for it: 160 samples per band, so 320 for two bands and 480
// for three. The split and output buffers keep the last frame for the checks.
struct Rig {
  explicit Rig(std::size_t bands)
      : filter(1, bands), full(160 * bands, 1, 1), split(160 * bands, 1, bands), out(160 * bands, 1, 1) {}
  // Runs one frame through analysis and synthesis.
  void frame(const std::function<float(std::size_t)>& input) {
    // The index restarts at 0 in each frame, so an input that must run on across frames has to add
    // the frame offset itself.
    for (std::size_t i = 0; i < full.num_frames(); ++i) full.channel(0)[i] = input(i);
    filter.analysis(full, split);
    filter.synthesis(split, out);
  }
  SplittingFilter filter;
  ChannelBuffer full, split, out;
};

TEST(SplittingFilter, RefusesOtherBandCounts) {
  for (std::size_t bands : {0u, 1u, 4u}) {
    try {
      SplittingFilter f(1, bands);
      ADD_FAILURE() << bands << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "num_bands must be 2 or 3");
    }
  }
}

TEST(SplittingFilter, SilenceStaysSilentWithZeroState) {
  for (std::size_t bands : {2u, 3u}) {
    Rig rig(bands);
    for (int f = 0; f < 3; ++f) rig.frame([](std::size_t) { return 0.0f; });
    for (float v : rig.out.channel(0)) EXPECT_EQ(v, 0.0f);
    for (std::size_t b = 0; b < bands; ++b) {
      for (float v : rig.split.band(0, b)) EXPECT_EQ(v, 0.0f);
    }
    EXPECT_TRUE(rig.filter.state_is_zero()) << bands;
  }
}

TEST(SplittingFilter, TwoBandConstantAndAlternatingInputs) {
  const float c = 1000.0f;
  Rig constant(2);
  for (int f = 0; f < 20; ++f) constant.frame([&](std::size_t) { return c; });
  for (std::size_t k = 0; k < 160; ++k) {
    EXPECT_NEAR(constant.split.band(0, 0)[k], c, 1e-2);
    EXPECT_NEAR(constant.split.band(0, 1)[k], 0.0f, 1e-2);
  }
  for (float v : constant.out.channel(0)) EXPECT_NEAR(v, c, 1e-2);

  Rig alternating(2);
  // This is a tone at half the sample rate. A frame has 320 samples, an even number, so the
  // alternation runs on across frame borders, and the upper band shows it as a constant.
  for (int f = 0; f < 20; ++f) alternating.frame([&](std::size_t i) { return i % 2 ? -c : c; });
  for (std::size_t k = 0; k < 160; ++k) {
    EXPECT_NEAR(alternating.split.band(0, 0)[k], 0.0f, 1e-2);
    EXPECT_NEAR(alternating.split.band(0, 1)[k], -c, 1e-2);
  }
}

TEST(SplittingFilter, ClampingOnlyInTwoBandSynthesis) {
  SplittingFilter two(1, 2);
  ChannelBuffer bands2(320, 1, 2), out2(320, 1, 1);
  for (float& v : bands2.band(0, 0)) v = 30000.0f;
  for (float& v : bands2.band(0, 1)) v = 30000.0f;  // s = 60000, t = 0
  for (int f = 0; f < 5; ++f) two.synthesis(bands2, out2);
  float high = 0;
  for (float v : out2.channel(0)) high = std::max(high, v);
  EXPECT_EQ(high, 32767.0f);
  // Sum and difference of the bands are now both -40000, below the lower limit. The memories still
  // hold the positive signal, so several frames run before the minimum is taken.
  for (float& v : bands2.band(0, 0)) v = -40000.0f;
  for (float& v : bands2.band(0, 1)) v = 0.0f;
  for (int f = 0; f < 5; ++f) two.synthesis(bands2, out2);
  float low = 0;
  for (float v : out2.channel(0)) low = std::min(low, v);
  EXPECT_EQ(low, -32768.0f);

  ThreeBandFilterBank three;
  std::array<float, 480> bands3{}, out3{};
  for (std::size_t k = 0; k < 160; ++k) bands3[k] = 40000.0f;
  float peak = 0;
  for (int f = 0; f < 5; ++f) {
    three.synthesis(bands3, out3);
    for (float v : out3) peak = std::max(peak, std::abs(v));
  }
  EXPECT_GT(peak, 32768.0f) << "three-band synthesis is not clamped";
}

TEST(SplittingFilter, MemoriesFeedOutputAfterSignalStops) {
  for (std::size_t bands : {2u, 3u}) {
    Rig rig(bands);
    rig.frame([](std::size_t i) { return 1000.0f * std::sin(0.1f * float(i)); });
    // All-zero bands after a non-silent frame still produce output from the memories.
    for (std::size_t b = 0; b < bands; ++b) {
      // Clearing the bands leaves the synthesis memories as the one source of the energy measured
      // below.
      for (float& v : rig.split.band(0, b)) v = 0.0f;
    }
    rig.filter.synthesis(rig.split, rig.out);
    float energy = 0;
    for (float v : rig.out.channel(0)) energy += v * v;
    EXPECT_GT(energy, 0.0f) << bands;
  }
}

// Analysis puts each sine into its band, and synthesis gives it back at its level: the two-band
// bank is all-pass (the even and odd phases go through the same all-pass chains, so levels are
// exact), the three-band bank reconstructs within its passband ripple of about 0.5 dB.
TEST(SplittingFilter, SplitThenMergeReconstructsTheSignal) {
  // Each band is 8 kHz wide at these rates, so 12000 Hz belongs to band 1 and 20000 Hz to band 2.
  struct Case {
    std::size_t bands;
    double rate;
    double freq;
    std::size_t band;  // where the sine belongs
    double level_tolerance;
  };
  for (const Case& c : {Case{2, 32000, 300, 0, 1e-3}, Case{2, 32000, 2500, 0, 1e-3},
                        Case{2, 32000, 7000, 0, 1e-3}, Case{2, 32000, 12000, 1, 1e-3},
                        Case{3, 48000, 300, 0, 0.07}, Case{3, 48000, 2500, 0, 0.07},
                        Case{3, 48000, 7000, 0, 0.07}, Case{3, 48000, 12000, 1, 0.07},
                        Case{3, 48000, 20000, 2, 0.07}}) {
    Rig rig(c.bands);
    const std::size_t n = rig.full.num_frames();
    double in_energy = 0, out_energy = 0;
    std::vector<double> band_energy(c.bands, 0.0);
    for (int f = 0; f < 20; ++f) {
      rig.frame([&](std::size_t i) {
        // Adding f * n keeps the phase running across frames; a restart would put a click at each
        // border and spread energy into other bands.
        return static_cast<float>(10000 * std::sin(2 * kPi * c.freq * double(f * n + i) / c.rate));
      });
      // The frame has already gone through the filters here; just its energy is left out.
      if (f < 5) continue;  // let the filters settle
      for (std::size_t i = 0; i < n; ++i) {
        in_energy += std::pow(rig.full.channel(0)[i], 2);
        out_energy += std::pow(rig.out.channel(0)[i], 2);
      }
      for (std::size_t b = 0; b < c.bands; ++b) {
        for (float v : rig.split.band(0, b)) band_energy[b] += double(v) * v;
      }
    }
    double total = 0;
    for (double e : band_energy) total += e;
    EXPECT_GT(band_energy[c.band] / total, 0.9) << c.bands << " bands, " << c.freq << " Hz";
    // Comparing energies makes the filter delay irrelevant. The square root turns the ratio into a
    // level, so 0.07 allows about 0.6 dB.
    EXPECT_NEAR(std::sqrt(out_energy / in_energy), 1.0, c.level_tolerance)
        << c.bands << " bands, " << c.freq << " Hz";
  }
}

}  // namespace
}  // namespace kalmet
