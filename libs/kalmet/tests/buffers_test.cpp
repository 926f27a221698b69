/*
 * Checks the audio buffer and the channel and rate converter: how a 10 ms frame enters on the
 * float scale, is held on the 16-bit scale, is split and merged, and leaves again at another rate
 * or channel count. Refused inputs are checked through their exception texts. Resampling and band
 * filters carry state and add delay, so those cases run several frames through the same object
 * before comparing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kalmet/audio_buffer.h"
#include "kalmet/audio_converter.h"

namespace kalmet {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Returns the exception text, or a fixed marker when nothing was thrown, so one string comparison
// covers both a wrong message and an absent error.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(AudioBuffer, BandsFollowTheProcessingFrameCount) {
  struct Case {
    std::uint32_t rate;
    std::size_t bands, split_frames;
    bool split;
  };
  // The frame count is the rate divided by 100. 480, 320 and 160 are multiples of 160 and give 3,
  // 2 and 1 bands; 441 is not, so it stays one band of 441 samples.
  for (const Case& c : {Case{48000, 3, 160, true}, Case{32000, 2, 160, true},
                        Case{16000, 1, 160, false}, Case{44100, 1, 441, false}}) {
    AudioBuffer b(c.rate, 1, c.rate, 1, c.rate);
    EXPECT_EQ(b.num_bands(), c.bands) << c.rate;
    EXPECT_EQ(b.num_split_frames(), c.split_frames) << c.rate;
    EXPECT_EQ(b.has_split_data(), c.split) << c.rate;
  }
  EXPECT_EQ(error_of([] { AudioBuffer b(48000, 1, 48000, 0, 48000); }), "num_channels must be > 0");
  AudioBuffer unsplit(16000, 1, 16000, 1, 16000);
  EXPECT_THROW(unsplit.split_into_frequency_bands(), std::logic_error);
}

TEST(AudioBuffer, ScaleConversionOnTheWayInAndOut) {
  AudioBuffer b(16000, 1, 16000, 1, 16000);
  std::vector<float> in(160, 0.0f);
  // Values outside -1 to 1 are limited on the way in: 1.5 ends at 32768 just like 1.0, and 0.25
  // becomes 0.25 * 32768 = 8192.
  in[0] = 1.0f;
  in[1] = 1.5f;
  in[2] = -2.0f;
  in[3] = 0.25f;
  const std::span<const float> ins[] = {in};
  b.copy_from(ins);
  EXPECT_EQ(b.channel(0)[0], 32768.0f);
  EXPECT_EQ(b.channel(0)[1], 32768.0f);
  EXPECT_EQ(b.channel(0)[2], -32768.0f);
  EXPECT_EQ(b.channel(0)[3], 8192.0f);
  // Written straight into the buffer, past the input limit, so the 1.0 expected below comes from
  // the limit in copy_to.
  b.channel(0)[4] = 40000.0f;
  std::vector<float> out(160);
  const std::span<float> outs[] = {out};
  b.copy_to(1, outs);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[3], 0.25f);
  EXPECT_EQ(out[4], 1.0f);
  std::vector<float> wrong(159);
  const std::span<const float> wrongs[] = {wrong};
  EXPECT_NE(error_of([&] { b.copy_from(wrongs); }).find("slice length mismatch"), std::string::npos);
}

TEST(AudioBuffer, StereoIntoMonoByAveragingOrSelection) {
  std::vector<float> left(480, 0.5f), right(480, -0.5f);
  const std::span<const float> ins[] = {left, right};
  AudioBuffer averaging(48000, 2, 48000, 1, 48000);
  averaging.copy_from(ins);
  EXPECT_EQ(averaging.channel(0)[10], 0.0f);
  AudioBuffer selecting(48000, 2, 48000, 1, 48000);
  // Picks the left channel, so 0.5 * 32768 = 16384 arrives, where averaging 0.5 and -0.5 cancels
  // to zero.
  selecting.set_downmixing_to_specific_channel(0);
  selecting.copy_from(ins);
  EXPECT_EQ(selecting.channel(0)[10], 16384.0f);
}

TEST(AudioBuffer, UpmixOnOutputAndChannelCount) {
  AudioBuffer b(48000, 1, 48000, 1, 48000);
  std::vector<float> in(480);
  for (std::size_t i = 0; i < 480; ++i) in[i] = 0.001f * float(i % 100);
  const std::span<const float> ins[] = {in};
  b.copy_from(ins);
  // The 9.0 filling shows up if a channel is not written.
  std::vector<float> left(480, 9.0f), right(480, 9.0f);
  const std::span<float> outs[] = {left, right};
  b.copy_to(2, outs);
  EXPECT_EQ(left, right);
  EXPECT_NEAR(left[55], 0.055f, 1e-6);
  EXPECT_EQ(error_of([&] { b.set_num_channels(2); }), "num_channels (2) exceeds allocated (1)");
}

TEST(AudioBuffer, ResamplesInToTheProcessingRateAndBackOut) {
  AudioBuffer b(48000, 1, 32000, 1, 48000);
  EXPECT_EQ(b.num_bands(), 2u);
  std::vector<float> in(480), out(480);
  std::vector<float> all_in, all_out;
  for (int frame = 0; frame < 10; ++frame) {
    for (std::size_t i = 0; i < 480; ++i) {
      in[i] = static_cast<float>(0.5 * std::sin(2 * kPi * 500 * double(frame * 480 + i) / 48000));
    }
    const std::span<const float> ins[] = {in};
    b.copy_from(ins);
    EXPECT_EQ(b.channel(0).size(), 320u);
    b.split_into_frequency_bands();
    b.merge_frequency_bands();
    const std::span<float> outs[] = {out};
    b.copy_to(1, outs);
    all_in.insert(all_in.end(), in.begin(), in.end());
    all_out.insert(all_out.end(), out.begin(), out.end());
  }
  // The round trip is a pure delay of the sine: find it and check the match.
  double best = 1e9;
  // One sine period at 500 Hz is 96 samples, so 200 delays cover two periods. Starting at t = 1000
  // skips the settling and keeps t - d from going below zero. A delay that falls half a sample off
  // costs at most about 0.016, inside the 0.02 limit.
  for (std::size_t d = 0; d < 200; ++d) {
    double err = 0;
    for (std::size_t t = 1000; t < all_out.size(); ++t) err = std::max(err, double(std::abs(all_out[t] - all_in[t - d])));
    best = std::min(best, err);
  }
  EXPECT_LT(best, 0.02);
}

TEST(AudioBuffer, CopyToBufferResamplesAndUpmixes) {
  AudioBuffer capture(48000, 1, 32000, 1, 48000);
  AudioBuffer full(48000, 1, 48000, 2, 48000);
  full.set_num_channels(2);
  std::vector<float> in(480, 0.25f);
  const std::span<const float> ins[] = {in};
  // The resampler needs a few frames to settle on the constant; the checks look at the last one.
  for (int f = 0; f < 4; ++f) {
    capture.copy_from(ins);
    capture.copy_to_buffer(full);
  }
  for (std::size_t i = 0; i < 480; ++i) {
    EXPECT_NEAR(full.channel(0)[i], 8192.0f, 50.0f) << i;  // stays on the 16-bit scale
    EXPECT_EQ(full.channel(1)[i], full.channel(0)[i]);
  }
}

TEST(AudioConverter, ChoosesTheVariantAndConverts) {
  using Kind = AudioConverter::Kind;
  struct Case {
    std::size_t sc, sf, dc, df;
    Kind kind;
  };
  // Equal formats copy, a differing frame count alone resamples, a differing channel count alone
  // mixes, and both together need a composition.
  for (const Case& c : {Case{1, 480, 1, 480, Kind::Copy}, Case{1, 480, 1, 320, Kind::Resample},
                        Case{2, 480, 1, 480, Kind::Downmix}, Case{1, 480, 2, 480, Kind::Upmix},
                        Case{2, 480, 1, 160, Kind::Composition},
                        Case{1, 160, 2, 480, Kind::Composition}}) {
    EXPECT_EQ(AudioConverter::create(c.sc, c.sf, c.dc, c.df)->kind(), c.kind)
        << c.sc << " " << c.sf << " " << c.dc << " " << c.df;
  }
  std::vector<float> a(480, 0.5f), b(480, -0.25f), mono(480), left(480), right(480);
  const std::span<const float> stereo_in[] = {a, b};
  const std::span<float> mono_out[] = {mono};
  AudioConverter::create(2, 480, 1, 480)->convert(stereo_in, mono_out);
  EXPECT_EQ(mono[7], 0.125f);
  const std::span<const float> mono_in[] = {a};
  const std::span<float> stereo_out[] = {left, right};
  AudioConverter::create(1, 480, 2, 480)->convert(mono_in, stereo_out);
  EXPECT_EQ(left[3], 0.5f);
  EXPECT_EQ(right[3], 0.5f);

  // Composition 2 x 480 -> 1 x 160: average, then resample; a constant settles to its average.
  auto composition = AudioConverter::create(2, 480, 1, 160);
  std::vector<float> low(160);
  const std::span<float> low_out[] = {low};
  // The same converter is reused so that its resampler state can settle; (0.5 - 0.25) / 2 = 0.125
  // is the target.
  for (int f = 0; f < 4; ++f) composition->convert(stereo_in, low_out);
  for (float v : low) EXPECT_NEAR(v, 0.125f, 2e-3);
  EXPECT_EQ(error_of([] { AudioConverter::create(2, 480, 0, 160); }), "num_channels must be > 0");
  // Slices shorter than the frame count are refused, never read past.
  std::vector<float> short_channel(100);
  // The first slice is long enough and the second is not, so a check of the first channel alone
  // would let this through.
  const std::span<const float> ragged[] = {a, short_channel};
  EXPECT_NE(error_of([&] { AudioConverter::create(2, 480, 1, 480)->convert(ragged, mono_out); }),
            "(no error)");
  const std::span<float> ragged_out[] = {left, std::span<float>(short_channel)};
  EXPECT_NE(error_of([&] { AudioConverter::create(1, 480, 2, 480)->convert(mono_in, ragged_out); }),
            "(no error)");
  AudioBuffer averaging(48000, 2, 48000, 1, 48000);
  EXPECT_NE(error_of([&] { averaging.copy_from(ragged); }).find("slice length mismatch"),
            std::string::npos);
}

}  // namespace
}  // namespace kalmet
