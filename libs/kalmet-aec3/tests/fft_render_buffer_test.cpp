/*
 * Pins the numeric behaviour of the padded transforms, the render ring, the decimator and the
 * channel mixer with inputs whose results can be worked out by hand. In the ring tests a block
 * goes in through insert(), which advances the write positions, and prepare_capture() advances the
 * downsampled read position; an overrun or underrun is reported when these two get out of step.
 * Blocks are stored at rising indices, while spectra, transforms and downsampled samples are
 * stored at falling ones, so offsets have opposite signs. Each test builds its own objects, so no
 * state passes between tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "kalmet_aec3/aec3_fft.h"
#include "kalmet_aec3/alignment.h"
#include "kalmet_aec3/render_delay_buffer.h"

namespace kalmet::aec3 {
namespace {

// The second argument fills slots 0 to 63 of the 128-sample frame and the first starts at slot 64.
// With rectangular weighting, 64 ones after 64 zeros therefore give a DC value of 64. The
// imaginary parts at bins 0 and 64 are zero for real input.
TEST(Aec3Fft, PaddedTransformsAndWindows) {
  const Aec3Fft fft;
  FftData out;
  const std::vector<float> zeros(64, 0.0f), ones(64, 1.0f);
  fft.padded_fft(ones, zeros, FftWindow::Rectangular, out);
  EXPECT_FLOAT_EQ(out.re[0], 64.0f);
  EXPECT_EQ(out.im[0], 0.0f);
  EXPECT_EQ(out.im[64], 0.0f);

  // With ones in both halves, DC is the plain sum of the window, which for sin(pi n / 128) is
  // about 81.48.
  fft.padded_fft(ones, ones, FftWindow::SqrtHanning, out);
  float window_sum = 0.0f;
  for (float w : sqrt_hanning_window_128()) window_sum += w;
  EXPECT_NEAR(out.re[0], window_sum, 1e-3);
  EXPECT_NEAR(out.re[0], 81.48f, 0.01f);

  // A 10-sample x fills slots 64..73 only: compare with the explicit windowed transform.
  const std::vector<float> ten(10, 1.0f);
  fft.padded_fft(ten, zeros, FftWindow::SqrtHanning, out);
  std::array<float, 128> manual{};
  for (std::size_t i = 0; i < 10; ++i) manual[64 + i] = sqrt_hanning_window_128()[64 + i];
  FftData expected;
  fft.fft(manual, expected);
  for (std::size_t k = 0; k < 65; ++k) {
    EXPECT_FLOAT_EQ(out.re[k], expected.re[k]);
    EXPECT_FLOAT_EQ(out.im[k], expected.im[k]);
  }

  // The sizes are valid here, so it is the window type that is refused. In the next call it is the
  // length: ten samples were accepted with SqrtHanning above but not with Rectangular.
  EXPECT_THROW(fft.padded_fft(ones, ones, FftWindow::Hanning, out), std::invalid_argument);
  EXPECT_THROW(fft.padded_fft(ten, ones, FftWindow::Rectangular, out), std::invalid_argument);

  // The two windows follow different conventions. The 64-point one is symmetric over 63 intervals,
  // so h[1] is sin^2(pi / 63) and no sample reaches 1; the 128-point one is periodic, so slot 64
  // is exactly 1.
  const auto& h = hanning_window_64();
  EXPECT_EQ(h[0], 0.0f);
  EXPECT_NEAR(h[1], 0.00248461f, 1e-8);
  EXPECT_NEAR(h[3], 0.0222136f, 1e-7);
  EXPECT_NEAR(h[31], 0.9993784f, 1e-7);
  EXPECT_EQ(sqrt_hanning_window_128()[64], 1.0f);
  EXPECT_NEAR(sqrt_hanning_window_128()[1], 0.024541229f, 1e-9);
}

// A forward and inverse pair is not unity gain: the result is larger by half the transform length,
// so a caller needing the original level must divide by 64.
TEST(Aec3Fft, InverseReturnsSignalTimes64) {
  const Aec3Fft fft;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1000.0f, 1000.0f);
  std::array<float, 128> x{}, scratch{}, back{};
  for (auto& v : x) v = u(rng);
  // The transform works on a copy, which keeps x intact for the comparison below.
  scratch = x;
  FftData spectrum;
  fft.fft(scratch, spectrum);
  fft.ifft(spectrum, back);
  for (std::size_t i = 0; i < 128; ++i) EXPECT_NEAR(back[i], 64.0f * x[i], 0.05f) << i;
}

Block filled_block(std::size_t bands, std::size_t channels, float value) {
  Block b(bands, channels);
  for (float& v : b.data()) v = value;
  return b;
}

TEST(RenderDelayBuffer, PositionsAfterConstructionAndFirstInsertion) {
  const EchoCanceller3Config config;
  RenderDelayBuffer buffer(config, 16000, 1);
  EXPECT_EQ(buffer.blocks().size, 167u);
  EXPECT_EQ(buffer.downsampled().size, 2448u);
  // Write starts at 0 and this ring runs downwards, so read at 16 is one sub-block (64 / 4
  // samples) behind it. The block ring runs upwards, so five blocks behind is 0 - 5 + 167 = 162,
  // while the spectra have 5.
  EXPECT_EQ(buffer.downsampled().read, 16u);
  EXPECT_EQ(buffer.blocks().read, 162u);
  EXPECT_EQ(buffer.spectra().read, 5u);
  EXPECT_EQ(buffer.ffts().read, 5u);
  // One less than the five-slot distance above, because one block of latency is left out.
  EXPECT_EQ(buffer.current_delay(), 4);
  EXPECT_EQ(buffer.max_delay(), 153u);

  EXPECT_EQ(buffer.insert(filled_block(1, 1, 1000.0f)), RenderBufferEvent::None);
  EXPECT_EQ(buffer.blocks().write, 1u);
  EXPECT_EQ(buffer.spectra().write, 166u);
  EXPECT_EQ(buffer.ffts().write, 166u);
  EXPECT_EQ(buffer.downsampled().write, 2432u);
  // The transform covers the 64 zeros of slot 0 and then the new block: DC = 64 x 1000.
  EXPECT_FLOAT_EQ(buffer.ffts().slots[166][0].re[0], 64000.0f);
  EXPECT_FLOAT_EQ(buffer.spectra().slots[166][0][0], 64000.0f * 64000.0f);
  for (std::size_t i = 2432; i < 2448; ++i) EXPECT_NE(buffer.downsampled().samples[i], 0.0f);
}

TEST(RenderDelayBuffer, OverrunOnThe152ndInsertionWithoutCapture) {
  const EchoCanceller3Config config;
  RenderDelayBuffer buffer(config, 16000, 1);
  const Block block = filled_block(1, 1, 10.0f);
  // Write falls by 16 per insertion while read stays at 16. After 151 insertions write is 2448 -
  // 2416 = 32; the next one brings it to 16, where it meets read.
  for (int i = 1; i < 152; ++i) ASSERT_EQ(buffer.insert(block), RenderBufferEvent::None) << i;
  EXPECT_EQ(buffer.insert(block), RenderBufferEvent::Overrun);
  // Realigned by the reset: read one sub-block behind write again.
  EXPECT_EQ((buffer.downsampled().read + 2448 - buffer.downsampled().write) % 2448, 16u);
}

TEST(RenderDelayBuffer, UnderrunShortensTheDelay) {
  const EchoCanceller3Config config;
  struct Case {
    std::optional<std::size_t> delay;
    std::optional<std::size_t> after;
  };
  // An underrun takes one block off a known delay, stops at 0 and leaves an unset delay unset.
  for (const Case& c : {Case{7, 6}, Case{0, 0}, Case{std::nullopt, std::nullopt}}) {
    RenderDelayBuffer buffer(config, 16000, 1);
    if (c.delay) buffer.apply_estimated_delay(*c.delay);
    buffer.reset();
    if (c.delay) buffer.apply_estimated_delay(*c.delay);
    // The first call uses up the single sub-block of lead, so read meets write without an event;
    // only the second has nothing left to read.
    EXPECT_EQ(buffer.prepare_capture(), RenderBufferEvent::None);
    EXPECT_EQ(buffer.downsampled().read, buffer.downsampled().write);
    EXPECT_EQ(buffer.prepare_capture(), RenderBufferEvent::Underrun);
    EXPECT_EQ(buffer.delay(), c.after);
  }
}

TEST(RenderDelayBuffer, EstimatedDelayIsAppliedOnceAndClamped) {
  const EchoCanceller3Config config;
  RenderDelayBuffer buffer(config, 16000, 1);
  EXPECT_TRUE(buffer.apply_estimated_delay(10));
  // Repeating the same value returns false, which tells the caller that the alignment did not
  // change.
  EXPECT_FALSE(buffer.apply_estimated_delay(10));
  EXPECT_EQ(buffer.current_delay(), 10);
  EXPECT_TRUE(buffer.apply_estimated_delay(400));
  // delay() keeps the requested value even when the alignment is clamped, so the two can differ.
  EXPECT_EQ(buffer.delay(), 400u);
  // Total clamped to 153 blocks, so the aligned distance is 153 less the latency.
  EXPECT_EQ(buffer.current_delay() + 1, 153);
}

TEST(RenderDelayBuffer, ExternalDelayIsClampedToTheRing) {
  const EchoCanceller3Config config;
  // Covers a negative value, two ordinary ones and one far beyond the ring; only the bounds are
  // checked, not the resulting position.
  for (const std::int32_t external : {-50, 2, 30, 100000}) {
    RenderDelayBuffer buffer(config, 16000, 1);
    buffer.set_external_delay(external);
    buffer.reset();
    buffer.apply_external_delay();
    const std::int32_t total = buffer.current_delay() + 1;
    EXPECT_GE(total, 0) << external;
    EXPECT_LE(total, 153) << external;
  }
}

TEST(RenderDelayBuffer, RenderGainScalesBeforeStorage) {
  for (const float gain_db : {0.0f, 6.0f}) {
    EchoCanceller3Config config;
    config.render_levels.render_gain_db = gain_db;
    RenderDelayBuffer buffer(config, 32000, 1);
    buffer.insert(filled_block(2, 1, 1000.0f));
    // 6 dB is an amplitude factor of 10^(6 / 20) = 1.9952623, and both bands must receive it.
    const float expected = gain_db == 0.0f ? 1000.0f : 1000.0f * 1.9952623f;
    const Block& stored = buffer.blocks().slots[buffer.blocks().write];
    EXPECT_FLOAT_EQ(stored.view(0, 0)[5], expected);
    EXPECT_FLOAT_EQ(stored.view(1, 0)[5], expected);
  }
}

TEST(RenderBuffer, OffsetsAndSpectralSums) {
  const EchoCanceller3Config config;
  RenderDelayBuffer buffer(config, 16000, 1);
  for (int i = 1; i <= 20; ++i) {
    buffer.insert(filled_block(1, 1, static_cast<float>(i)));
    // One capture step per insertion keeps read moving along with write.
    buffer.prepare_capture();
  }
  buffer.apply_estimated_delay(0);
  const RenderBuffer view = buffer.render_buffer();
  // Older blocks at negative block offsets and positive spectrum offsets.
  const float newest = view.block(0).view(0, 0)[0];
  EXPECT_EQ(view.block(-1).view(0, 0)[0], newest - 1.0f);
  EXPECT_GT(view.spectrum(0)[0][0], view.spectrum(1)[0][0]);
  std::array<float, 65> s{}, l{};
  // The first sum covers one spectrum and the second three, both starting from offset 0.
  view.spectral_sums(1, 3, s, l);
  EXPECT_FLOAT_EQ(s[0], view.spectrum(0)[0][0]);
  EXPECT_FLOAT_EQ(l[0], view.spectrum(0)[0][0] + view.spectrum(1)[0][0] + view.spectrum(2)[0][0]);
}

TEST(Decimator, CoefficientsAndKeptSamples) {
  Decimator d4(4);
  ASSERT_EQ(d4.anti_alias().stages().size(), 3u);
  EXPECT_FLOAT_EQ(d4.anti_alias().stages()[0].b0, 0.0180919878f);
  EXPECT_FLOAT_EQ(d4.anti_alias().stages()[2].a2, 0.969572365f);
  ASSERT_EQ(d4.noise_reduction().stages().size(), 1u);
  EXPECT_FLOAT_EQ(d4.noise_reduction().stages()[0].a1, -1.45424354f);
  Decimator d8(8);
  ASSERT_EQ(d8.anti_alias().stages().size(), 5u);
  EXPECT_FLOAT_EQ(d8.anti_alias().stages()[4].b2, -0.103304781f);
  EXPECT_TRUE(d8.noise_reduction().stages().empty());
  Decimator d2(2);
  EXPECT_EQ(d2.anti_alias().stages().size(), 5u);
  EXPECT_EQ(d2.noise_reduction().stages().size(), 1u);

  // Factor 8 keeps samples 0, 8, ..., 56 of the filtered block: an impulse at 8 shows up in out[1]
  // first (nothing earlier).
  std::array<float, 64> in{};
  in[8] = 1000.0f;
  std::array<float, 8> out{};
  d8.decimate(in, out);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_NE(out[1], 0.0f);
  // Factor 4 turns 64 samples into 16, so an output of 17 is rejected.
  std::array<float, 17> too_long{};
  Decimator d4b(4);
  EXPECT_THROW(d4b.decimate(in, too_long), std::invalid_argument);
}

TEST(AlignmentMixer, ModesAndStrongestSelection) {
  // A single channel needs no mixing, whatever the flags. With two channels, averaging wins when
  // both it and strongest-channel selection are requested.
  EXPECT_EQ(AlignmentMixer(1, 10000.0f, false, true, true).mode(), MixingMode::FirstChannel);
  EXPECT_EQ(AlignmentMixer(2, 10000.0f, true, true, true).mode(), MixingMode::Average);
  EXPECT_EQ(AlignmentMixer(2, 10000.0f, false, false, true).mode(), MixingMode::FirstChannel);

  AlignmentMixer average(2, 10000.0f, true, false, false);
  Block b(1, 2);
  for (float& v : b.view_mut(0, 0)) v = 2.0f;
  for (float& v : b.view_mut(0, 1)) v = 4.0f;
  std::array<float, 64> out{};
  average.produce_output(b, out);
  EXPECT_FLOAT_EQ(out[0], 3.0f);

  // Four channels, channel 2 strongest at first; once channel 1 has been strong in 126 blocks
  // only channels 0 and 1 count and the selection moves there at once.
  AlignmentMixer strongest(4, 10000.0f, false, true, true);
  Block q(1, 4);
  for (float& v : q.view_mut(0, 1)) v = 500.0f;
  for (float& v : q.view_mut(0, 2)) v = 2000.0f;
  strongest.produce_output(q, out);
  EXPECT_EQ(strongest.selected(), 2u);
  // With the call above this makes 126 blocks, and the selection still holds; the switch shows on
  // the 127th call, although channel 2 remains four times larger in amplitude.
  for (int i = 0; i < 125; ++i) strongest.produce_output(q, out);
  EXPECT_EQ(strongest.selected(), 2u);
  strongest.produce_output(q, out);
  EXPECT_EQ(strongest.selected(), 1u);
  EXPECT_FLOAT_EQ(out[0], 500.0f);
}

}  // namespace
}  // namespace kalmet::aec3
