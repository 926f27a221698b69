// The engine as a live session configures it: formats, the format checks and their fallback
// output, the adapter's block pattern and echo removal at 48 kHz.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "kalmet/audio_processing.h"
#include "kalmet_aec3/linear_run.h"

namespace kalmet {
namespace {

// Each block builds an engine from one config and checks which stages exist. Live processing runs
// at 32 kHz mono for both directions, while the high-pass filter runs at 16 kHz.
TEST(Engine, LiveFormats) {
  AudioProcessing ap(AudioProcessingConfig::live());
  EXPECT_EQ(ap.capture_processing(), (StreamConfig{32000, 1}));
  EXPECT_EQ(ap.render_processing(), (StreamConfig{32000, 1}));
  EXPECT_TRUE(ap.has_fullband_buffer());
  ASSERT_NE(ap.high_pass_filter(), nullptr);
  EXPECT_EQ(ap.high_pass_filter()->sample_rate(), 16000u);
  ASSERT_NE(ap.echo_canceller(), nullptr);

  // Raising processing to 48 kHz also removes the full-band buffer that the 32 kHz setup keeps.
  auto c = AudioProcessingConfig::live();
  c.bands_at_48k = true;
  AudioProcessing ap48(c);
  EXPECT_EQ(ap48.capture_processing().sample_rate_hz, 48000u);
  EXPECT_FALSE(ap48.has_fullband_buffer());

  // A config given formats alone gets neither filter nor canceller, so callers must expect null
  // from both accessors.
  AudioProcessingConfig plain;
  plain.capture_format = plain.render_format = {48000, 1};
  AudioProcessing none(plain);
  EXPECT_EQ(none.capture_processing().sample_rate_hz, 48000u);
  EXPECT_EQ(none.high_pass_filter(), nullptr);
  EXPECT_EQ(none.echo_canceller(), nullptr);

  // The canceller's requirement is what brings the filter into the live setup: clearing this one
  // flag makes the accessor return null.
  auto no_hpf = AudioProcessingConfig::live();
  no_hpf.echo_cancellation->requires_high_pass = false;
  EXPECT_EQ(AudioProcessing(no_hpf).high_pass_filter(), nullptr);
}

// The destination starts at -1 and the source at 0.5, so the first output sample tells the
// outcomes apart: -1 means untouched, 0.5 copied input, 0 silence. An accepted call must leave the
// destination alone.
TEST(Engine, FormatChecksAndTheirFallbackOutput) {
  struct Case {
    StreamConfig in, out;
    std::size_t in_channels, out_channels;
    const char* error;  // nullptr: accepted
    float expected_out0;  // first destination sample afterwards
  };
  const Case cases[] = {
      {{7999, 1}, {7999, 1}, 1, 1, "InvalidSampleRate { rate: 7999 }", 0.5f},
      {{48000, 2}, {48000, 1}, 2, 1, nullptr, -1.0f},
      {{48000, 1}, {48000, 2}, 1, 2, "ChannelMismatch { input: 1, output: 2 }", 0.5f},
      {{48000, 0}, {48000, 1}, 0, 1, "InvalidChannelCount { count: 0 }", 0.0f},
      {{48000, 1}, {384001, 1}, 1, 1, "InvalidSampleRate { rate: 384001 }", 0.0f},
      {{16000, 1}, {48000, 1}, 1, 1, nullptr, -1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error ? c.error : "accepted");
    // 4000 samples per channel cover a 10 ms frame even at the table's highest rate, 384001 / 100
    // = 3840.
    std::vector<std::vector<float>> src(c.in_channels, std::vector<float>(4000, 0.5f));
    std::vector<std::vector<float>> dst(c.out_channels, std::vector<float>(4000, -1.0f));
    std::vector<std::span<const float>> s(src.begin(), src.end());
    std::vector<std::span<float>> d(dst.begin(), dst.end());
    const auto e = check_stream_formats(s, c.in, c.out, d);
    if (c.error) {
      // Stops the test before an empty result would be dereferenced.
      ASSERT_TRUE(e);
      EXPECT_EQ(e->message(), c.error);
    } else {
      EXPECT_FALSE(e);
    }
    // Checks every destination channel, so in the one-to-two mismatch the mono input must reach
    // both outputs.
    for (const auto& ch : dst) EXPECT_EQ(ch[0], c.expected_out0);
  }
  EXPECT_EQ(ProcessingError{ProcessingError::Kind::StreamParameterClamped}.message(), "StreamParameterClamped");
}

// Five blocks per two 10 ms frames make a block 4 ms long. A frame therefore holds two and a half
// blocks, and the remainder carries over: the running total goes 2, 5, 7, 10, 12, 15.
TEST(Engine, BlocksAlternateTwoAndThreePerFrame) {
  AudioProcessing ap(AudioProcessingConfig::live());
  std::vector<float> in(480, 0.01f), out(480);
  const std::span<const float> src[1] = {in};
  const std::span<float> dst[1] = {out};
  std::uint64_t before = 0;
  for (int f = 0; f < 6; ++f) {
    ap.process_reverse_stream(src, {48000, 1}, {48000, 1}, dst);
    // Must come before the capture call, which writes to the same buffer.
    EXPECT_EQ(out, in);  // render output is the caller's own input
    ap.process_stream(src, {48000, 1}, {48000, 1}, dst);
    const std::uint64_t now = ap.echo_canceller()->capture_blocks();
    EXPECT_EQ(now - before, f % 2 == 0 ? 2u : 3u) << "frame " << f;
    before = now;
  }
}

#if defined(__SSE__)
// The engine flushes denormals while it runs, but the host thread's floating-point mode (whatever
// it was) must be as the caller left it once each call returns.
TEST(Engine, LeavesTheCallersFloatingPointModeAsItWas) {
  AudioProcessing ap(AudioProcessingConfig::live());
  std::vector<float> in(480, 1e-3f), out(480);
  const std::span<const float> src[1] = {in};
  const std::span<float> dst[1] = {out};
  const unsigned original = _mm_getcsr();
  // 0x8040 combines the flush-to-zero and denormals-are-zero bits. Trying both states catches an
  // engine that leaves them set as well as one that always clears them on exit.
  for (const unsigned mode : {original & ~0x8040u, original | 0x8040u}) {
    _mm_setcsr(mode);
    ap.process_reverse_stream(src, {48000, 1}, {48000, 1}, dst);
    // The low six bits are sticky exception flags that ordinary arithmetic may raise, so they are
    // masked out of the comparison.
    EXPECT_EQ(_mm_getcsr() & ~0x3fu, mode & ~0x3fu) << "after render, mode " << std::hex << mode;
    ap.process_stream(src, {48000, 1}, {48000, 1}, dst);
    EXPECT_EQ(_mm_getcsr() & ~0x3fu, mode & ~0x3fu) << "after capture, mode " << std::hex << mode;
  }
  _mm_setcsr(original);
}
#endif

// With no capture call to drain the queue, the 101st render frame exceeds its capacity and one
// frame is counted as dropped. A single capture call then empties all 100.
TEST(Engine, RenderQueueDropsBeyondHundredFrames) {
  AudioProcessing ap(AudioProcessingConfig::live());
  std::vector<float> in(480, 0.1f), out(480);
  const std::span<const float> src[1] = {in};
  const std::span<float> dst[1] = {out};
  for (int f = 0; f < 101; ++f) ap.process_reverse_stream(src, {48000, 1}, {48000, 1}, dst);
  EXPECT_EQ(ap.echo_canceller()->queued_render_frames(), 100u);
  EXPECT_EQ(ap.echo_canceller()->dropped_render_frames(), 1u);
  ap.process_stream(src, {48000, 1}, {48000, 1}, dst);
  EXPECT_EQ(ap.echo_canceller()->queued_render_frames(), 0u);
}

// Render must reach the canceller through its render entry: once render flows, capture blocks
// are processed rather than passed through.
TEST(Engine, RemovesEchoAt48kHz) {
  const std::size_t rate = 48000, n = 8 * rate;
  auto far = aec3::synthetic::far_end(aec3::synthetic::FarEnd::WhiteNoise, n, 5);
  auto echo = aec3::synthetic::convolve(far, aec3::synthetic::echo_path(3 * 480, 60.0, 10.0, 6));
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 3.0f);
  AudioProcessing ap(AudioProcessingConfig::live());
  std::vector<float> x(480), y(480), out(480), sink(480);
  double e_in = 0, e_out = 0;
  for (std::size_t f = 0; f + 480 <= n; f += 480) {
    for (std::size_t i = 0; i < 480; ++i) {
      // The signals are generated at 16-bit scale, while the engine's float streams use a full
      // scale of 1.
      x[i] = far[f + i] / 32768.0f;
      y[i] = (echo[f + i] + noise(rng)) / 32768.0f;
    }
    const std::span<const float> xs[1] = {x}, ys[1] = {y};
    const std::span<float> os[1] = {out}, ss[1] = {sink};
    ap.process_reverse_stream(xs, {48000, 1}, {48000, 1}, ss);
    ap.process_stream(ys, {48000, 1}, {48000, 1}, os);
    for (float v : out) {
      ASSERT_TRUE(std::isfinite(v));
      ASSERT_LE(std::fabs(v), 1.0f);
    }
    // Energy is summed over the last three of eight seconds, leaving the first five for the filter
    // to converge. The finite and range checks above apply from the first frame.
    if (f >= 5 * rate) {
      for (std::size_t i = 0; i < 480; ++i) {
        e_in += double(y[i]) * y[i];
        e_out += double(out[i]) * out[i];
      }
    }
  }
  // 800 frames at 2.5 blocks each give 2000 capture blocks, so more than 1800 must have been
  // processed.
  EXPECT_GT(ap.echo_canceller()->processed_blocks(), ap.echo_canceller()->capture_blocks() * 9 / 10);
  // The floor keeps the ratio finite if the output is silent. Passing 25 dB means the output holds
  // less than about 1/316 of the microphone energy.
  const double erle = 10 * std::log10(e_in / std::max(e_out, 1e-12));
  std::printf("engine ERLE %.1f dB\n", erle);
  EXPECT_GT(erle, 25.0);
}

}  // namespace
}  // namespace kalmet
