/*
 * Measures the high-pass filter's gain at DC, 20 Hz and 1 kHz, then checks how it carries state
 * between calls and treats split buffers; the last test checks the scaler's constant gains and
 * ramps. Filter and scaler both keep state from call to call, so each measurement starts with a
 * new object. Samples inside an AudioBuffer are on the 16-bit scale, so 0.5 copied in reads back
 * as 16384.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "kalmet/audio_buffer.h"
#include "kalmet/audio_samples_scaler.h"
#include "kalmet/high_pass_filter.h"

namespace kalmet {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Takes the peak over the second half of the output only, so the filter's start-up transient does
// not count: at 16 kHz, samples 8000 to 15999. Pass a fresh filter, since earlier input would
// still be in its state.
double sine_gain(HighPassFilter& f, double freq, double rate) {
  std::vector<float> x(static_cast<std::size_t>(rate));  // one second
  for (std::size_t t = 0; t < x.size(); ++t) x[t] = static_cast<float>(1000 * std::sin(2 * kPi * freq * t / rate));
  f.process_channel(0, x);
  double peak = 0;
  for (std::size_t t = x.size() / 2; t < x.size(); ++t) peak = std::max(peak, double(std::abs(x[t])));
  return peak / 1000;
}

TEST(HighPassFilter, ResponsesPerRate) {
  struct Case {
    std::uint32_t rate;
    double dc_gain;
  };
  for (const Case& c : {Case{16000, 9.994e-5}, Case{32000, 9.93e-5}, Case{48000, 1.0004e-4}}) {
    HighPassFilter dc(c.rate, 1);
    // Four seconds of constant input let the filter settle. At 16 kHz the last sample should be
    // near 10000 * 9.994e-5 = 0.9994.
    std::vector<float> x(c.rate * 4, 10000.0f);
    dc.process_channel(0, x);
    // Single-precision state makes the settled value differ a few percent from the exact gain.
    EXPECT_NEAR(x.back() / 10000.0, c.dc_gain, c.dc_gain * 0.1) << c.rate;
    HighPassFilter speech(c.rate, 1);
    EXPECT_NEAR(sine_gain(speech, 1000, c.rate), 0.955, 0.02) << c.rate;  // -0.4 dB passband
    HighPassFilter rumble(c.rate, 1);
    EXPECT_LT(sine_gain(rumble, 20, c.rate), 0.1) << c.rate;
  }
  EXPECT_THROW(HighPassFilter(44100, 1), std::invalid_argument);
}

TEST(HighPassFilter, FramesJoinSeamlessly) {
  std::vector<float> x(320);
  for (std::size_t t = 0; t < 320; ++t) x[t] = static_cast<float>(5000 * std::sin(0.3 * t) + 300);
  HighPassFilter whole(16000, 1), frames(16000, 1);
  std::vector<float> a = x, b = x;
  whole.process_channel(0, a);
  frames.process_channel(0, std::span(b).first(160));
  // The second call must continue from the state the first one left; starting from zero would
  // bring a new transient at sample 160.
  frames.process_channel(0, std::span(b).subspan(160));
  EXPECT_EQ(a, b);
}

TEST(HighPassFilter, SplitFlagFiltersBandZeroOnly) {
  AudioBuffer buffer(48000, 1, 48000, 1, 48000);
  std::vector<float> dc(480, 0.5f);
  const std::span<const float> ins[] = {dc};
  buffer.copy_from(ins);
  buffer.split_into_frequency_bands();
  const std::vector<float> band1(buffer.split_band(0, 1).begin(), buffer.split_band(0, 1).end());
  const float before = buffer.split_band(0, 0)[100];
  // Built for 16 kHz although the buffer is 48 kHz, because with the flag set it runs on band 0
  // instead of the full band.
  HighPassFilter f(16000, 1);
  f.process(buffer, true);
  EXPECT_NE(buffer.split_band(0, 0)[100], before);
  EXPECT_EQ(std::vector<float>(buffer.split_band(0, 1).begin(), buffer.split_band(0, 1).end()), band1);
  EXPECT_EQ(buffer.channel(0)[100], 16384.0f);  // full band untouched

  // The filter has state for one channel, so a two-channel buffer is refused.
  AudioBuffer two(16000, 2, 16000, 2, 16000);
  EXPECT_THROW(f.process(two, false), std::out_of_range);
}

TEST(AudioSamplesScaler, GainsAndRamps) {
  // Writes to the channel directly, already on the 16-bit scale, so a value may exceed full scale.
  auto buffer_with = [](float value) {
    AudioBuffer b(48000, 1, 48000, 1, 48000);
    for (float& v : b.channel(0)) v = value;
    return b;
  };
  {  // 1 -> 1: untouched, not even saturated.
    AudioBuffer b = buffer_with(40000.0f);
    AudioSamplesScaler s(1.0f);
    s.process(b);
    EXPECT_EQ(b.channel(0)[0], 40000.0f);
  }
  {  // 2 -> 2: doubled, then clamped.
    for (float value : {20000.0f, -20000.0f, 100.0f}) {
      AudioBuffer b = buffer_with(value);
      AudioSamplesScaler s(2.0f);
      s.process(b);
      EXPECT_EQ(b.channel(0)[0], std::clamp(2 * value, -32768.0f, 32767.0f));
    }
  }
  {  // 1 -> 2 ramp over 480 samples, then 2 throughout.
    AudioBuffer b = buffer_with(1.0f);
    AudioSamplesScaler s(1.0f);
    s.set_gain(2.0f);
    s.process(b);
    float g = 1.0f;
    const float inc = (2.0f - 1.0f) * (1.0f / 480.0f);
    for (std::size_t k = 0; k < 480; ++k) {
      // Repeats the scaler's own float steps, because the comparison is exact. The first sample is
      // already one step up, 1 + 1/480, and the last is set to 2 so that rounding in the sum
      // cannot leave it short.
      g = k == 479 ? 2.0f : std::min(g + inc, 2.0f);
      ASSERT_EQ(b.channel(0)[k], g) << k;
      EXPECT_NEAR(b.channel(0)[k], 1.0 + double(k + 1) / 480, 2e-5);
    }
    EXPECT_EQ(b.channel(0)[479], 2.0f);
    for (float& v : b.channel(0)) v = 1.0f;
    s.process(b);
    for (float v : b.channel(0)) ASSERT_EQ(v, 2.0f);
  }
  {  // 1 -> 0.5 never goes below 0.5.
    AudioBuffer b = buffer_with(1.0f);
    AudioSamplesScaler s(1.0f);
    s.set_gain(0.5f);
    s.process(b);
    EXPECT_NEAR(b.channel(0)[0], 1.0f - 0.5f / 480, 1e-6);
    for (float v : b.channel(0)) ASSERT_GE(v, 0.5f);
    EXPECT_EQ(b.channel(0)[479], 0.5f);
  }
}

}  // namespace
}  // namespace kalmet
