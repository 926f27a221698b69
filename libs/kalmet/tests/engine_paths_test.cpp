// The engine's set-up and per-frame paths: processing formats, format errors and their texts,
// the echo canceller adapter (block lag, saturation, multichannel render) and the residual echo
// detector's wiring (render queue, capture feed, limited reports).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kalmet/audio_processing.h"
#include "kalmet/diagnostics.h"

namespace kalmet {
namespace {

// Owns the samples of one frame and offers them both as source and as destination spans. Both
// lists view the same storage, so the inner vectors must not be resized, and a copy of this object
// would still point into the original. Zero channels give empty lists.
struct Frames {
  std::vector<std::vector<float>> data;
  std::vector<std::span<const float>> in;
  std::vector<std::span<float>> out;
  Frames(std::size_t channels, std::size_t n, float v = 0.0f) : data(channels, std::vector<float>(n, v)) {
    for (auto& c : data) {
      in.emplace_back(c);
      out.emplace_back(c);
    }
  }
};

TEST(EngineSetup, ProcessingFormatsFollowTheConfiguration) {
  struct Case {
    const char* name;
    AudioProcessingConfig config;
    std::uint32_t capture_rate;
    bool fullband;
    // In these rows the filter runs at 16000 Hz, the rate of the lowest band, unless the full-band
    // option moves it to the 48000 Hz capture rate.
    std::uint32_t hpf_rate;  // 0: no high-pass filter
    std::size_t hpf_channels;
    std::size_t ec_capture_channels;  // 0: no echo canceller
    StreamConfig render_processing;
  };
  auto live = AudioProcessingConfig::live();
  auto at48 = live;
  at48.bands_at_48k = true;
  AudioProcessingConfig plain;
  plain.capture_format = plain.render_format = {48000, 1};
  auto up = live;
  up.capture_format = {16000, 1};
  auto no_hpf = AudioProcessingConfig::live();
  // The live configuration has no high-pass section of its own here; the canceller's requirement
  // is what brings the filter in, so clearing it removes the filter.
  no_hpf.echo_cancellation->requires_high_pass = false;
  auto stereo = live;
  stereo.capture_format = {48000, 2};
  stereo.keep_capture_channels = false;
  auto stereo_render = live;
  stereo_render.render_format = {48000, 2};
  auto full_band = live;
  full_band.high_pass = AudioProcessingConfig::HighPass{true};
  // A full-band buffer appears in the rows where processing runs below the capture format's rate:
  // 48000 Hz processed at 32000 Hz has one, while 48000 at 48000 and 16000 at 16000 have none.
  // Stereo render keeps both channels, while stereo capture is reduced to one before the
  // canceller.
  const Case cases[] = {
      {"live", live, 32000, true, 16000, 1, 1, {32000, 1}},
      {"bands at 48k", at48, 48000, false, 16000, 1, 1, {48000, 1}},
      {"nothing configured", plain, 48000, false, 0, 0, 0, {48000, 1}},
      {"16k capture", up, 16000, false, 16000, 1, 1, {16000, 1}},
      {"canceller without high-pass", no_hpf, 32000, true, 0, 0, 1, {32000, 1}},
      {"stereo capture to mono", stereo, 32000, true, 16000, 1, 1, {32000, 1}},
      {"stereo render kept", stereo_render, 32000, true, 16000, 1, 1, {32000, 2}},
      {"full-band high-pass", full_band, 32000, true, 48000, 1, 1, {32000, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioProcessing ap(c.config);
    EXPECT_EQ(ap.capture_processing(), (StreamConfig{c.capture_rate, 1}));
    EXPECT_EQ(ap.has_fullband_buffer(), c.fullband);
    EXPECT_EQ(ap.render_processing(), c.render_processing);
    if (c.hpf_rate == 0) {
      EXPECT_EQ(ap.high_pass_filter(), nullptr);
    } else {
      // ASSERT rather than EXPECT, because the next lines dereference the pointer.
      ASSERT_NE(ap.high_pass_filter(), nullptr);
      EXPECT_EQ(ap.high_pass_filter()->sample_rate(), c.hpf_rate);
      EXPECT_EQ(ap.high_pass_filter()->num_channels(), c.hpf_channels);
    }
    if (c.ec_capture_channels == 0) {
      EXPECT_EQ(ap.echo_canceller(), nullptr);
    } else {
      ASSERT_NE(ap.echo_canceller(), nullptr);
      EXPECT_EQ(ap.echo_canceller()->num_capture_channels(), c.ec_capture_channels);
      // A band covers 16000 Hz of sample rate, so 32000 gives 2 bands, 48000 gives 3 and 16000
      // gives 1.
      EXPECT_EQ(ap.echo_canceller()->num_bands(), c.capture_rate / 16000);
    }
    EXPECT_EQ(ap.echo_detector(), nullptr);
  }
}

TEST(EngineSetup, CancellerSettingsCarryTheTransparencyChoice) {
  auto c = AudioProcessingConfig::live();
  EXPECT_FALSE(AudioProcessing::echo_canceller_settings(c).echo_removal_control.probabilistic_transparent_mode);
  // The option is checked twice, first in the computed settings and then in the canceller the
  // engine builds, so a value lost on the way between them is noticed.
  c.echo_cancellation->alternate_transparency = true;
  EXPECT_TRUE(AudioProcessing::echo_canceller_settings(c).echo_removal_control.probabilistic_transparent_mode);
  AudioProcessing ap(c);
  EXPECT_TRUE(ap.echo_canceller()->active_config().echo_removal_control.probabilistic_transparent_mode);
  EXPECT_FALSE(ap.echo_canceller()->multichannel_active());
}

TEST(EngineFormats, EveryProcessingErrorTextAndFallback) {
  struct Case {
    StreamConfig in, out;
    const char* error;  // nullptr: accepted
    // 0.5 means the input was copied, 0.0 means silence was written, and -1.0 means the
    // destination was left as it was.
    float out0;         // first sample of every destination channel afterwards (source is 0.5)
  };
  // On an error the frame is copied when both rates are equal and there is input, even if that
  // rate itself is refused, and silenced otherwise. With 7000 Hz and no input channels, the
  // channel count is reported, which shows that it is checked before the rate. An output with one
  // channel is accepted from stereo input; two channels into three are not. The rate limits 8000
  // and 384000 are themselves valid.
  const Case cases[] = {
      {{7000, 1}, {7000, 1}, "InvalidSampleRate { rate: 7000 }", 0.5f},
      {{7999, 1}, {7999, 1}, "InvalidSampleRate { rate: 7999 }", 0.5f},
      {{8000, 1}, {8000, 1}, nullptr, -1.0f},
      {{384000, 1}, {384000, 1}, nullptr, -1.0f},
      {{48000, 1}, {384001, 1}, "InvalidSampleRate { rate: 384001 }", 0.0f},
      {{48000, 0}, {48000, 1}, "InvalidChannelCount { count: 0 }", 0.0f},
      {{7000, 0}, {7000, 1}, "InvalidChannelCount { count: 0 }", 0.0f},
      {{48000, 1}, {48000, 0}, "InvalidChannelCount { count: 0 }", -1.0f},
      {{48000, 2}, {48000, 3}, "ChannelMismatch { input: 2, output: 3 }", 0.5f},
      {{48000, 1}, {48000, 2}, "ChannelMismatch { input: 1, output: 2 }", 0.5f},
      {{16000, 1}, {48000, 2}, "ChannelMismatch { input: 1, output: 2 }", 0.0f},
      {{48000, 2}, {48000, 1}, nullptr, -1.0f},
      {{16000, 1}, {48000, 1}, nullptr, -1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error ? c.error : "accepted");
    // 4000 samples hold the longest frame in the table, 3840 at 384001 Hz, and leave room to look
    // just behind it.
    Frames src(c.in.num_channels, 4000, 0.5f);
    // At least one channel is allocated even when the format says zero, so the test can show that
    // nothing was written there.
    Frames dst(std::max<std::size_t>(c.out.num_channels, 1), 4000, -1.0f);
    const auto e = check_stream_formats(src.in, c.in, c.out, dst.out);
    if (c.error) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e->message(), c.error);
    } else {
      EXPECT_FALSE(e);
    }
    for (const auto& ch : dst.data) EXPECT_EQ(ch[0], c.out0);
    // Accepted rows and the row with no output channels write nothing, so they have no frame end
    // to check.
    if (c.error && c.out0 != -1.0f) {
      // The fallback covers exactly one output frame.
      const std::size_t n = c.out.sample_rate_hz / 100;
      // The division rounds down: 7999 Hz gives 79 samples, so index 78 holds the fallback and
      // index 79 still holds -1.
      for (const auto& ch : dst.data) {
        if (n < ch.size()) {
          EXPECT_EQ(ch[n], -1.0f);
        }
        EXPECT_EQ(ch[n - 1], c.out0);
      }
    }
  }
  EXPECT_EQ(ProcessingError{ProcessingError::Kind::StreamParameterClamped}.message(), "StreamParameterClamped");
}

TEST(EngineRender, ConvertedWhenTheOutputFormatDiffers) {
  AudioProcessing ap(AudioProcessingConfig::live());
  Frames in(1, 480, 0.25f), out(2, 480, -1.0f);
  ap.process_reverse_stream(in.in, {48000, 1}, {48000, 2}, out.out);
  EXPECT_TRUE(ap.has_render_converter());
  for (const auto& ch : out.data) EXPECT_EQ(ch, in.data[0]);  // upmix: channel 0 into both
  // Going back to equal formats must drop the converter made by the previous call, and the samples
  // then pass through unchanged.
  Frames same(1, 480, -1.0f);
  ap.process_reverse_stream(in.in, {48000, 1}, {48000, 1}, same.out);
  EXPECT_FALSE(ap.has_render_converter());
  EXPECT_EQ(same.data[0], in.data[0]);
}

TEST(EchoCancellerAdapter, OutputLagsOneBlockAndBlocksAlternate) {
  // The adapter is driven directly, with two bands and one channel each way, so block counts and
  // lag can be read without the rest of the engine.
  EchoCanceller3 ec(AudioProcessing::echo_canceller_settings(AudioProcessingConfig::live()),
                    aec3::create_default_multichannel_config(), 32000, 1, 1);
  AudioBuffer buf(32000, 1, 32000, 1, 32000);
  Frames in(1, 320, 0.3f);
  std::uint64_t before = 0;
  for (int f = 0; f < 4; ++f) {
    buf.copy_from(in.in);
    buf.split_into_frequency_bands();
    ec.process_capture(buf, false);  // first call: no render queued at all
    if (f == 0) {
      for (std::size_t b = 0; b < 2; ++b) {
        const auto band = buf.split_band(0, b);
        // The canceller works in blocks of 64 samples, while a frame brings 160 per band. The
        // first frame completes two blocks, 128 samples; with 64 zeros put in front there are
        // enough samples to hand back all 160.
        for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(band[i], 0.0f) << "band " << b << " sample " << i;
        EXPECT_NE(band[64], 0.0f) << "band " << b;
      }
    }
    // 160 samples make two blocks with 32 left over; the next frame starts with those 32, so 192
    // samples make three blocks and nothing remains. The pattern therefore repeats every two
    // frames.
    EXPECT_EQ(ec.capture_blocks() - before, f % 2 == 0 ? 2u : 3u) << "frame " << f;
    before = ec.capture_blocks();
  }
}

TEST(EchoCancellerAdapter, SaturationThresholdOnTheSixteenBitScale) {
  struct Case {
    float sample;  // on the 16-bit scale
    bool saturated;
  };
  // The threshold counts as saturated on both sides: 32700 is over the line, while -32699.9 is
  // not.
  for (const Case c : {Case{-32700.0f, true}, Case{32700.0f, true}, Case{-32699.9f, false}, Case{0.0f, false}}) {
    SCOPED_TRACE(c.sample);
    // Bands at 48 kHz: the capture buffer holds the samples as they came (no resampling).
    auto config = AudioProcessingConfig::live();
    config.bands_at_48k = true;
    AudioProcessing ap(config);
    Frames in(1, 480, 0.0f), out(1, 480);
    // One sample is enough to mark the frame. Dividing by 32768 and scaling back is exact for a
    // float, since it is a power of two, so 32700 arrives exactly at the threshold.
    in.data[0][200] = c.sample / 32768.0f;
    ap.process_stream(in.in, {48000, 1}, {48000, 1}, out.out);
    EXPECT_EQ(ap.echo_canceller()->saturated_capture(), c.saturated);
  }
}

TEST(EchoCancellerAdapter, RealStereoRenderSwitchesToTheMultichannelCanceller) {
  auto config = AudioProcessingConfig::live();
  config.render_format = {48000, 2};
  AudioProcessing ap(config);
  const StreamConfig render{48000, 2}, capture{48000, 1};
  Frames same(2, 480, 0.1f), differ(2, 480, 0.1f), mic(1, 480, 0.0f), sink(2, 480), out(1, 480);
  for (auto& v : differ.data[1]) v = -0.1f;
  // Render goes in before capture, as in a running session, so that each capture frame finds the
  // render frame of its own 10 ms.
  const auto frame = [&](const Frames& r) {
    ap.process_reverse_stream(r.in, render, render, sink.out);
    ap.process_stream(mic.in, capture, capture, out.out);
  };
  // Identical channels: no stereo content, channel 0 goes to a mono canceller.
  for (int f = 0; f < 300; ++f) frame(same);
  EXPECT_EQ(ap.echo_canceller()->num_render_channels_to_canceller(), 1u);
  EXPECT_FALSE(ap.echo_canceller()->last_gain_change());
  // Differing channels: temporary content (a gain change for the canceller) for 200 frames, then
  // persistent content and the multichannel settings.
  for (int f = 0; f < 200; ++f) frame(differ);
  EXPECT_EQ(ap.echo_canceller()->num_render_channels_to_canceller(), 1u);
  EXPECT_TRUE(ap.echo_canceller()->last_gain_change());
  frame(differ);
  EXPECT_EQ(ap.echo_canceller()->num_render_channels_to_canceller(), 2u);
  EXPECT_TRUE(ap.echo_canceller()->multichannel_active());
  // The multichannel settings use a coarse filter of 11 blocks, where the mono settings have 13,
  // so this shows which configuration is active.
  EXPECT_EQ(ap.echo_canceller()->active_config().filter.coarse.length_blocks, 11u);
  // With persistent stereo the content is no longer reported as a passing gain change; the switch
  // itself takes its place.
  EXPECT_FALSE(ap.echo_canceller()->last_gain_change());
  // The rebuilt canceller keeps processing blocks.
  const auto before = ap.echo_canceller()->processed_blocks();
  for (int f = 0; f < 10; ++f) frame(differ);
  EXPECT_GT(ap.echo_canceller()->processed_blocks(), before);
}

// Engine without the canceller so the capture reaches the detector as it came.
AudioProcessingConfig detector_config() {
  AudioProcessingConfig c;
  c.capture_format = c.render_format = {48000, 1};
  c.echo_detector_enabled = true;
  return c;
}

TEST(EchoDetectorWiring, RenderQueueDrainsIntoTheDetectorWhenFull) {
  AudioProcessing ap(detector_config());
  ASSERT_NE(ap.echo_detector(), nullptr);
  Frames x(1, 480, 0.1f), sink(1, 480), out(1, 480);
  const StreamConfig fmt{48000, 1};
  // No capture frame comes in between, so the frames stay in the engine's queue. 100 are its
  // capacity, and the detector has seen nothing so far.
  for (int f = 0; f < 100; ++f) ap.process_reverse_stream(x.in, fmt, fmt, sink.out);
  EXPECT_EQ(ap.echo_detector_queued(), 100u);
  EXPECT_EQ(ap.echo_detector()->buffered_render_frames(), 0u);
  ap.process_reverse_stream(x.in, fmt, fmt, sink.out);  // the 101st: drain, then queue it
  EXPECT_EQ(ap.echo_detector_queued(), 1u);
  // 100 frames were handed over, but the detector holds back 30, so a long stretch without capture
  // does not make its buffer grow.
  EXPECT_EQ(ap.echo_detector()->buffered_render_frames(), 30u);
  // The first capture frame takes the queue in, then discards everything (first call).
  ap.process_stream(x.in, fmt, fmt, out.out);
  EXPECT_EQ(ap.echo_detector_queued(), 0u);
  EXPECT_EQ(ap.echo_detector()->buffered_render_frames(), 0u);
  // From then on each capture frame consumes the render frame of its own 10 ms.
  ap.process_reverse_stream(x.in, fmt, fmt, sink.out);
  ap.process_stream(x.in, fmt, fmt, out.out);
  EXPECT_EQ(ap.echo_detector()->buffered_render_frames(), 0u);
  EXPECT_FLOAT_EQ(ap.echo_detector()->reliability(), 0.001f);
}

TEST(EchoDetectorWiring, EchoInTheProcessedCaptureIsDetected) {
  struct Case {
    const char* name;
    bool echo;
  };
  // Both cases use the same seed and draw two levels per frame, so the render signal is identical
  // in both and the microphone is the one difference.
  for (const Case c : {Case{"microphone hears the render", true}, Case{"unrelated microphone", false}}) {
    SCOPED_TRACE(c.name);
    AudioProcessing ap(detector_config());
    const StreamConfig fmt{48000, 1};
    Frames x(1, 480), y(1, 480), sink(1, 480), out(1, 480);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> level(0.0f, 0.3f);
    for (int f = 0; f < 1500; ++f) {
      const float a = level(rng), b = level(rng);
      for (std::size_t i = 0; i < 480; ++i) {
        // The sign alternates sample by sample, so the frame's power is a * a and changes with
        // each random level. Those changes from frame to frame are what render and capture have in
        // common when there is an echo.
        x.data[0][i] = i % 2 ? a : -a;
        // The echo has half the amplitude; a normalised correlation is not affected by a constant
        // gain, so the likelihood must still become high.
        y.data[0][i] = c.echo ? 0.5f * x.data[0][i] : (i % 2 ? b : -b);
      }
      ap.process_reverse_stream(x.in, fmt, fmt, sink.out);
      ap.process_stream(y.in, fmt, fmt, out.out);
    }
    const ResidualEchoDetector& d = *ap.echo_detector();
    // The public statistics must hand on the detector's own two numbers without further
    // processing.
    EXPECT_EQ(ap.statistics().residual_echo_likelihood, d.echo_likelihood());
    EXPECT_EQ(ap.statistics().residual_echo_likelihood_recent_max, d.recent_maximum());
    if (c.echo) {
      EXPECT_GT(d.echo_likelihood(), 0.5f);
    } else {
      EXPECT_LT(d.echo_likelihood(), 0.4f);  // the best of 650 delays of chance correlation
    }
    // The recent maximum includes the present value, so it can never lie below it.
    EXPECT_GE(d.recent_maximum(), d.echo_likelihood());
    EXPECT_EQ(d.reports(), 0);
  }
}

}  // namespace

// The likelihood is a normalised correlation and stays at or below 1 for any signal; the report
// step is reached directly to check its limit.
struct ResidualEchoDetectorTestPeer {
  // Sets the value and runs the report step alone, so the test needs no audio to reach a
  // likelihood that real signals do not produce.
  static void implausible_frame(ResidualEchoDetector& d, float likelihood) {
    d.echo_likelihood_ = likelihood;
    d.report_if_implausible();
  }
};

namespace {

// What reached the engine's diagnostics hook, copied out of the report.
struct Heard {
  diagnostics::Level level;
  std::string target, message;
  std::vector<std::pair<std::string, float>> fields;
};
// Global because the hook is a plain function without a context argument. It lives on between
// tests, so a test that uses it clears it first.
std::vector<Heard> g_heard;
void hear(const diagnostics::Report& r) {
  Heard h{r.level, std::string(r.target), std::string(r.message), {}};
  // The order of the fields is kept, since the test looks them up by position.
  for (const auto& [k, v] : r.fields) h.fields.emplace_back(std::string(k), v);
  g_heard.push_back(std::move(h));
}

TEST(EchoDetectorWiring, ImplausibleLikelihoodIsReportedFiveTimesPerDetector) {
  g_heard.clear();
  // The hook is shared by the whole process, so the previous one is kept and put back at the end.
  const auto previous = diagnostics::set_hook(&hear);
  AudioProcessing ap(detector_config());
  // The engine gives read access to its detector; the cast lets the test force a state in that
  // very object.
  auto& d = const_cast<ResidualEchoDetector&>(*ap.echo_detector());
  ResidualEchoDetectorTestPeer::implausible_frame(d, 1.1f);  // not above the threshold
  // Six frames over the threshold but five reports: the sixth is counted out by the limit.
  for (int f = 0; f < 6; ++f) ResidualEchoDetectorTestPeer::implausible_frame(d, 1.5f);
  ASSERT_EQ(g_heard.size(), 5u);
  for (const auto& e : g_heard) {
    EXPECT_EQ(e.level, diagnostics::Level::Error);
    EXPECT_EQ(e.target, "kalmet::residual_echo_detector");
    EXPECT_EQ(e.message, "echo detector internal state: echo likelihood > 1.1");
    ASSERT_EQ(e.fields.size(), 2u);
    EXPECT_EQ(e.fields[0].first, "echo_likelihood");
    EXPECT_FLOAT_EQ(e.fields[0].second, 1.5f);
    EXPECT_EQ(e.fields[1].first, "reliability");
  }
  // A re-initialisation (format change) resets the detector but not its report count.
  Frames x16(1, 160, 0.1f), sink16(1, 160);
  // The new render rate makes the engine set itself up again. The reference d is used afterwards,
  // so this relies on the detector being reset in place and not replaced by a new object.
  ap.process_reverse_stream(x16.in, {16000, 1}, {16000, 1}, sink16.out);
  EXPECT_EQ(d.echo_likelihood(), 0.0f);
  EXPECT_EQ(d.reports(), 5);
  // The limit holds for the life of the detector: even a higher value after the reset adds no
  // sixth report.
  ResidualEchoDetectorTestPeer::implausible_frame(d, 2.0f);
  EXPECT_EQ(g_heard.size(), 5u);
  diagnostics::set_hook(previous);
}

TEST(EchoDetectorWiring, LiveSessionHasNoDetector) {
  // The render queue count is 0 and the likelihood is an empty optional, so callers can tell "not
  // measured" from a likelihood of zero.
  AudioProcessing ap(AudioProcessingConfig::live());
  EXPECT_EQ(ap.echo_detector(), nullptr);
  EXPECT_EQ(ap.echo_detector_queued(), 0u);
  EXPECT_FALSE(ap.statistics().residual_echo_likelihood);
}

}  // namespace
}  // namespace kalmet

namespace kalmet {
namespace {

TEST(EngineLevelAdjuster, BuiltFromPreGainAndLevelAdjustment) {
  struct Case {
    const char* name;
    std::optional<AudioProcessingConfig::PreGain> pre_gain;
    std::optional<AudioProcessingConfig::LevelAdjustment> adjustment;
    float base, effective, post;
    std::int32_t volume;
    bool emulate;
  };
  // The pre-gains of both sections multiply: 0.5 * 3.0 = 1.5. Emulated volume scales the base
  // further by volume / 255, so 2.0 at volume 128 is about 1.004. Without emulation the volume
  // stands at 255 and the effective gain equals the base.
  const Case cases[] = {
      {"pre-gain alone", AudioProcessingConfig::PreGain{0.5f}, std::nullopt, 0.5f, 0.5f, 1.0f, 255, false},
      {"emulated volume 128", std::nullopt,
       AudioProcessingConfig::LevelAdjustment{2.0f, 1.0f, AudioProcessingConfig::LevelAdjustment::VolumeEmulation{128}},
       2.0f, 2.0f * (128 / 255.0f), 1.0f, 128, true},
      {"both", AudioProcessingConfig::PreGain{0.5f}, AudioProcessingConfig::LevelAdjustment{3.0f, 0.25f, std::nullopt},
       1.5f, 1.5f, 0.25f, 255, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = AudioProcessingConfig::live();
    config.pre_gain = c.pre_gain;
    config.level_adjustment = c.adjustment;
    AudioProcessing ap(config);
    const LevelAdjuster* la = ap.level_adjuster();
    ASSERT_NE(la, nullptr);
    EXPECT_FLOAT_EQ(la->base_pre_gain, c.base);
    EXPECT_FLOAT_EQ(la->effective_pre_gain, c.effective);
    // The scaler starts out at the effective gain before any frame has run, so the first frame
    // needs no ramp up from 1.
    EXPECT_FLOAT_EQ(la->pre_scaler.applied_gain(), c.effective);
    EXPECT_FLOAT_EQ(la->post_scaler.applied_gain(), c.post);
    EXPECT_EQ(la->volume, c.volume);
    EXPECT_EQ(la->emulate_volume, c.emulate);
  }
  EXPECT_EQ(AudioProcessing(AudioProcessingConfig::live()).level_adjuster(), nullptr);
}

TEST(EngineLevelAdjuster, ScalesTheCaptureAndReportsTheVolume) {
  // No band processing: the 48 kHz capture is scaled and returned as it is.
  AudioProcessingConfig config;
  config.capture_format = config.render_format = {48000, 1};
  config.pre_gain = AudioProcessingConfig::PreGain{0.5f};
  // At volume 255 the emulation factor is 1, so the whole chain is 0.1 * 0.5 * 1.0 * 3.0 = 0.15,
  // as expected below.
  config.level_adjustment = AudioProcessingConfig::LevelAdjustment{
      1.0f, 3.0f, AudioProcessingConfig::LevelAdjustment::VolumeEmulation{255}};
  AudioProcessing ap(config);
  Frames in(1, 480, 0.1f), out(1, 480);
  // There is no applied volume until a capture frame has been processed.
  EXPECT_FALSE(ap.applied_volume());
  ap.process_stream(in.in, {48000, 1}, {48000, 1}, out.out);
  for (float v : out.data[0]) ASSERT_NEAR(v, 0.15f, 1e-6f);
  EXPECT_EQ(ap.applied_volume(), 255);
  EXPECT_EQ(ap.recommended_volume(), 255);

  // With the canceller the unchanged pre-gain is no echo path change.
  auto live = AudioProcessingConfig::live();
  live.pre_gain = AudioProcessingConfig::PreGain{0.5f};
  AudioProcessing ec(live);
  for (int f = 0; f < 3; ++f) {
    ec.process_stream(in.in, {48000, 1}, {48000, 1}, out.out);
    EXPECT_FALSE(ec.echo_gain_changed());
  }
  // A pre-gain alone emulates no volume, so both values stay empty even after three frames.
  EXPECT_FALSE(ec.applied_volume());
  EXPECT_FALSE(ec.recommended_volume());
}

}  // namespace
}  // namespace kalmet

namespace kalmet {
namespace {

// Short hysteresis and timeout so the switch both ways fits a fast test: 10 frames of stereo
// content switch to the multichannel canceller, 100 frames without any switch back.
TEST(EchoCancellerAdapter, SwitchesBackToMonoAfterTheTimeout) {
  auto settings = AudioProcessing::echo_canceller_settings(AudioProcessingConfig::live());
  settings.multi_channel.detection_hysteresis_seconds = 0.1f;
  settings.multi_channel.detection_timeout_seconds = 1;
  // At 16 kHz there is one band, so the buffers go to the canceller without being split first.
  EchoCanceller3 ec(settings, aec3::create_default_multichannel_config(), 16000, 2, 1);
  AudioBuffer render(16000, 2, 16000, 2, 16000), capture(16000, 1, 16000, 1, 16000);
  Frames same(2, 160, 0.1f), differ(2, 160, 0.1f), mic(1, 160, 0.0f);
  // The levels differ by a factor of two and the sign is the same; that is already enough to count
  // as stereo content.
  for (auto& v : differ.data[1]) v = 0.2f;
  const auto frame = [&](const Frames& r) {
    render.copy_from(r.in);
    ec.analyze_render(render);
    capture.copy_from(mic.in);
    ec.process_capture(capture, false);
  };
  // 0.1 s is ten frames. Ten leave the canceller mono and the eleventh switches it, so the count
  // has to go past the limit.
  for (int f = 0; f < 10; ++f) frame(differ);
  EXPECT_EQ(ec.num_render_channels_to_canceller(), 1u);
  frame(differ);
  EXPECT_EQ(ec.num_render_channels_to_canceller(), 2u);
  EXPECT_TRUE(ec.multichannel_active());
  // The way back differs by one: the timeout of 1 s is 100 frames, and the hundredth frame without
  // stereo content already switches.
  for (int f = 0; f < 99; ++f) frame(same);
  EXPECT_EQ(ec.num_render_channels_to_canceller(), 2u);
  frame(same);
  EXPECT_EQ(ec.num_render_channels_to_canceller(), 1u);
  EXPECT_FALSE(ec.multichannel_active());
  // A coarse length of 13 blocks shows that the mono settings are back, not just the channel
  // count.
  EXPECT_EQ(ec.active_config().filter.coarse.length_blocks, 13u);
}

// Stereo detection off: a multichannel render counts as multichannel content from the start and
// goes to the canceller with all its channels and the multichannel settings.
TEST(EchoCancellerAdapter, MultichannelFromTheStartWithoutDetection) {
  auto settings = AudioProcessing::echo_canceller_settings(AudioProcessingConfig::live());
  settings.multi_channel.detect_content = false;
  auto multichannel = aec3::create_default_multichannel_config();
  // Detection is turned off in both configurations, so the choice between them cannot bring it
  // back.
  multichannel.multi_channel.detect_content = false;
  EchoCanceller3 stereo(settings, multichannel, 16000, 2, 1);
  // Checked before any frame has run: the state comes from the constructor and not from the
  // signal, whose two channels are equal below.
  EXPECT_TRUE(stereo.multichannel_active());
  EXPECT_EQ(stereo.num_render_channels_to_canceller(), 2u);
  AudioBuffer render(16000, 2, 16000, 2, 16000), capture(16000, 1, 16000, 1, 16000);
  Frames x(2, 160, 0.1f), mic(1, 160, 0.05f);
  for (int f = 0; f < 20; ++f) {
    render.copy_from(x.in);
    stereo.analyze_render(render);
    capture.copy_from(mic.in);
    stereo.process_capture(capture, false);
  }
  // 20 frames of 160 samples are 50 blocks of 64, and with render supplied ahead of each capture
  // frame the canceller handles all of them.
  EXPECT_EQ(stereo.processed_blocks(), stereo.capture_blocks());
  EXPECT_EQ(stereo.num_render_channels_to_canceller(), 2u);
  // With one render channel there is nothing to treat as multichannel, even though detection is
  // off here as well.
  EchoCanceller3 mono(settings, aec3::create_default_multichannel_config(), 16000, 1, 1);
  EXPECT_FALSE(mono.multichannel_active());
  EXPECT_EQ(mono.num_render_channels_to_canceller(), 1u);
}

}  // namespace
}  // namespace kalmet

namespace kalmet {
namespace {

// The echo canceller settings the engine passes, value by value.
TEST(EngineSetup, EchoCancellerSettingsOfThisSystem) {
  const auto s = AudioProcessing::echo_canceller_settings(AudioProcessingConfig::live());
  // All values are widened to double so that integers, floats and flags fit in one table.
  struct Row {
    const char* name;
    double actual, expected;
  };
  const auto& f = s.filter;
  const auto& d = s.delay;
  const auto& sup = s.suppressor;
  // The comparison below is exact. A float converts to double without loss, so values such as 0.7f
  // must carry the f: the double 0.7 is a different number and would fail. Whole numbers and
  // halves such as 1.5 are the same in both types. Flags are compared as 0 and 1.
  const Row rows[] = {
      {"excess check interval", double(s.render_buffering.excess_check_interval_blocks), 250},
      {"excess blocks", double(s.render_buffering.max_excess_blocks), 8},
      {"default delay", double(d.default_delay_blocks), 5},
      {"down-sampling factor", double(d.down_sampling_factor), 4},
      {"matched filters", double(d.matched_filter_count), 5},
      {"delay headroom", double(d.headroom_samples), 32},
      {"hysteresis limit", double(d.hysteresis_limit_blocks), 1},
      {"fixed capture delay", double(d.fixed_capture_delay_samples), 0},
      {"selection threshold initial", double(d.selection_threshold_initial), 5},
      {"selection threshold converged", double(d.selection_threshold_converged), 20},
      {"estimate smoothing", d.estimate_smoothing, 0.7f},
      {"estimate smoothing, delay found", d.estimate_smoothing_delay_found, 0.7f},
      {"candidate detection threshold", d.candidate_detection_threshold, 0.2f},
      {"render mixing threshold", d.render_mixing.activity_power_threshold, 10000.0},
      {"render mixing prefers first two", double(d.render_mixing.prefer_first_two_channels), 1},
      {"capture mixing prefers first two", double(d.capture_mixing.prefer_first_two_channels), 0},
      {"detect pre-echo", double(d.detect_pre_echo), 1},
      {"refined length", double(f.refined.length_blocks), 13},
      {"refined leakage converged", f.refined.leakage_converged, 0.00005f},
      {"refined leakage diverged", f.refined.leakage_diverged, 0.05f},
      {"refined noise gate", f.refined.noise_gate, 20075344.0},
      {"coarse length", double(f.coarse.length_blocks), 13},
      {"coarse rate", f.coarse.step_size, 0.7f},
      {"initial refined length", double(f.refined_initial.length_blocks), 12},
      {"initial refined leakage converged", f.refined_initial.leakage_converged, 0.005f},
      {"initial refined leakage diverged", f.refined_initial.leakage_diverged, 0.5f},
      {"initial coarse rate", f.coarse_initial.step_size, 0.9f},
      {"config change duration", double(f.config_change_duration_blocks), 250},
      {"initial state seconds", f.initial_state_seconds, 2.5},
      {"coarse reset hangover", double(f.coarse_reset_hangover_blocks), 25},
      {"high-pass render reference", double(f.high_pass_echo_reference), 0},
      {"export linear output", double(f.export_linear_output), 0},
      {"erle max low", s.erle.max_low, 4.0},
      {"erle max high", s.erle.max_high, 1.5},
      {"default echo path gain", s.echo_path_strength.default_gain, 1.0},
      {"default decay", s.echo_path_strength.default_decay, 0.83f},
      {"audibility low render limit", s.echo_audibility.low_render_limit, 256.0},
      {"audibility floor power", s.echo_audibility.floor_power, 128.0},
      {"active render limit", s.render_levels.active_render_limit, 100.0},
      {"poor excitation limit", s.render_levels.poor_excitation_limit, 150.0},
      {"min noise floor power", s.echo_model.min_noise_floor_power, 1638400.0},
      {"noise gate power", s.echo_model.noise_gate_power, 27509.42f},
      {"comfort noise floor", s.comfort_noise.noise_floor_dbfs, -96.03406f},
      {"near-end averaging", double(sup.nearend_average_blocks), 4},
      {"normal lf transparent", sup.normal_tuning.mask_lf.enr_transparent, 0.3f},
      {"normal hf suppress", sup.normal_tuning.mask_hf.enr_suppress, 0.1f},
      {"near-end lf transparent", sup.nearend_tuning.mask_lf.enr_transparent, 1.09f},
      {"near-end hf suppress", sup.nearend_tuning.mask_hf.enr_suppress, 0.3f},
      {"last lf band", double(sup.last_lf_band), 5},
      {"first hf band", double(sup.first_hf_band), 8},
      {"dominant near-end enr threshold", sup.dominant_nearend.enr_threshold, 0.25f},
      {"dominant near-end hold", double(sup.dominant_nearend.hold_duration), 50},
      {"dominant near-end trigger", double(sup.dominant_nearend.trigger_threshold), 12},
      {"anti-howling activation", sup.high_bands.anti_howling_activation_threshold, 400.0},
      {"detect stereo content", double(s.multi_channel.detect_content), 1},
      {"stereo timeout seconds", double(s.multi_channel.detection_timeout_seconds), 300},
      {"stereo hysteresis seconds", s.multi_channel.detection_hysteresis_seconds, 2.0},
      {"clock drift", double(s.echo_removal_control.has_clock_drift), 0},
      {"second transparent-mode detector", double(s.echo_removal_control.probabilistic_transparent_mode), 0},
  };
  for (const Row& r : rows) EXPECT_EQ(r.actual, r.expected) << r.name;
  // The hysteresis of 2.0 seconds at 100 frames per second gives 200 frames.
  EXPECT_EQ(aec3::multichannel_hysteresis_frames(s), 200);
}

}  // namespace
}  // namespace kalmet

namespace kalmet {
namespace {

// A capture format change re-initialises the engine before the frame: 16 kHz in, 48 kHz out is
// processed at 16 kHz in one band and handed back up-sampled by the full-band buffer.
TEST(EngineFormats, CaptureFormatChangeReinitialisesBeforeTheFrame) {
  AudioProcessing ap(AudioProcessingConfig::live());
  // The output starts at -5, so a sample that is never written breaks the range check at the end.
  Frames in(1, 160), out(1, 480, -5.0f);
  for (std::size_t i = 0; i < 160; ++i) in.data[0][i] = 0.2f * std::sin(0.1f * float(i));
  for (int f = 0; f < 3; ++f) ap.process_stream(in.in, {16000, 1}, {48000, 1}, out.out);
  EXPECT_EQ(ap.capture_processing(), (StreamConfig{16000, 1}));
  // The 48 kHz output lies above the 16 kHz processing rate, so a full-band buffer is needed,
  // unlike with 16 kHz on both sides.
  EXPECT_TRUE(ap.has_fullband_buffer());
  // The canceller was built for two bands at 32 kHz; one band shows that it was rebuilt for the
  // new rate.
  EXPECT_EQ(ap.echo_canceller()->num_bands(), 1u);
  for (float v : out.data[0]) {
    ASSERT_TRUE(std::isfinite(v));
    ASSERT_LE(std::fabs(v), 1.0f);
  }
}

}  // namespace
}  // namespace kalmet
