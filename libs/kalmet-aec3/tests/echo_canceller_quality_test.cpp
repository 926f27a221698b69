// Quality of the whole echo canceller (linear stage and suppression) on seeded synthetic
// scenarios: far-end-only, near-end-only and double-talk stretches, and an echo path change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "kalmet_aec3/frame_driver.h"
#include "kalmet_aec3/linear_run.h"

namespace kalmet::aec3 {
namespace {

// Runs the whole canceller over seeded synthetic signals and judges it by energy ratios in dB, by
// sample-exact pass-through and by the state it reports. A scenario builder mixes echo, near end
// and noise into a capture signal, a frame runner pushes render and capture through a fresh
// processor, and energies before and after are compared over half-second windows. Those windows
// start seconds into the signal, so that the learning phase does not count. Other tests hand
// 64-sample blocks straight to the canceller, buffering render ahead of the capture block it
// belongs to, except where its absence is the point.
constexpr std::size_t kRate = 16000;

// Zero-mean Gaussian noise with rms as its standard deviation. A fixed seed repeats the samples
// from run to run, but the algorithm of std::normal_distribution is left to the standard library,
// so another toolchain may shift the measured dB values a little.
std::vector<float> white(std::size_t n, float rms, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, rms);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Each call starts an unconverged processor, so the signal has to contain its own learning time.
// render must be at least as long as capture. A tail shorter than one 160-sample (10 ms) frame is
// not processed and stays 0 in the result.
std::vector<float> run(const std::vector<float>& render, const std::vector<float>& capture,
                       simd::SimdBackend backend = simd::detect()) {
  EchoCancellerFrameProcessor p(EchoCanceller3Config{}, kRate, backend);
  std::vector<float> out(capture.size(), 0.0f);
  for (std::size_t f = 0; f + 160 <= capture.size(); f += 160) {
    p.process(std::span(render).subspan(f, 160), std::span(capture).subspan(f, 160),
              std::span(out).subspan(f, 160));
  }
  return out;
}

using synthetic::energy;
// Positive when b holds less energy than a. With capture as a and output as b it is the
// attenuation: 30 dB means a thousandth of the energy is left.
double db(double a, double b) { return synthetic::ratio_db(a, b); }

// The parts are kept next to their sum, so that a test can measure the near end alone even where
// capture also holds echo and noise.
struct Scenario {
  std::vector<float> far, near, echo, capture;
};

// Seconds [0, 8): far end only; [8, 10): near end only; [10, 12): both.
Scenario make(std::uint32_t seed, std::size_t delay, double erl_db) {
  const std::size_t n = 12 * kRate;
  Scenario s;
  // One base seed feeds four generators (seed to seed + 3), so base seeds less than 4 apart would
  // share a random sequence between scenarios.
  s.far = synthetic::far_end(synthetic::FarEnd::SpeechLike, n, seed);
  // Silencing the far end before the convolution lets its echo ring out into the near-end stretch,
  // rather than being cut off at 8 s.
  std::fill(s.far.begin() + 8 * kRate, s.far.begin() + 10 * kRate, 0.0f);
  s.echo = synthetic::convolve(s.far, synthetic::echo_path(delay, 40.0, erl_db, seed + 1));
  s.echo.resize(n);
  s.near = synthetic::far_end(synthetic::FarEnd::SpeechLike, n, seed + 2);
  for (std::size_t i = 0; i < 8 * kRate; ++i) s.near[i] = 0.0f;
  // Half the amplitude puts the near end about 6 dB lower.
  for (float& v : s.near) v *= 0.5f;
  const auto noise = white(n, 5.0f, seed + 3);
  s.capture.resize(n);
  for (std::size_t i = 0; i < n; ++i) s.capture[i] = s.echo[i] + s.near[i] + noise[i];
  return s;
}

TEST(EchoCancellerQuality, FarEndNearEndAndDoubleTalk) {
  struct Case { std::uint32_t seed; std::size_t delay; double erl_db; };
  for (const Case c : {Case{11, 480, 10.0}, Case{21, 1600, 6.0}, Case{31, 160, 15.0}}) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed << " delay " << c.delay);
    const Scenario s = make(c.seed, c.delay, c.erl_db);
    const auto out = run(s.far, s.capture);
    // Far end only after convergence: median of 0.5 s windows over active render.
    std::vector<double> erle;
    // Eight windows, starting at 4.0 s to 7.5 s. The first four seconds are left to convergence.
    for (std::size_t w = 4 * kRate; w + kRate / 2 <= 8 * kRate; w += kRate / 2) {
      erle.push_back(db(energy(s.capture, w, w + kRate / 2), energy(out, w, w + kRate / 2)));
    }
    std::sort(erle.begin(), erle.end());
    // With eight sorted values, index 4 is the fifth lowest, the upper of the two middle ones. One
    // poor window therefore cannot fail the case.
    const double median = erle[erle.size() / 2];
    // Near end only: what leaves must be what came in (the output lags by two blocks).
    const double near_loss = db(energy(s.capture, 8 * kRate + 4000, 10 * kRate - 500),
                                energy(out, 8 * kRate + 4000 + 128, 10 * kRate - 500 + 128));
    // Double talk: near-end energy against what leaves.
    const double dt_loss = db(energy(s.near, 10 * kRate + 2000, 12 * kRate - 500),
                              energy(out, 10 * kRate + 2000 + 128, 12 * kRate - 500 + 128));
    RecordProperty("erle_median_db", std::to_string(median));
    std::printf("erle median %.1f dB, near-end loss %.2f dB, double-talk loss %.2f dB\n", median,
                near_loss, dt_loss);
    EXPECT_GE(median, 30.0);
    // fabs rejects added energy as well as loss. The window opens 4000 samples after the far end
    // stops, beyond the longest delay of 1600, and closes 500 early, so that the output window
    // shifted by 128 still ends inside the stretch (159628 of 160000).
    EXPECT_LT(std::fabs(near_loss), 1.0);
    // Echo left in the output raises its energy and lowers this figure, so the bound catches a
    // suppressed near end but says nothing about leftover echo.
    EXPECT_LT(dt_loss, 6.0);
    for (float v : out) {
      // A failed ASSERT leaves the whole test, so the remaining scenarios do not run after a bad
      // sample.
      ASSERT_TRUE(std::isfinite(v));
      ASSERT_LE(std::fabs(v), 32768.0f);
    }
  }
}

}  // namespace
}  // namespace kalmet::aec3

namespace kalmet::aec3 {
namespace {

// The far end stays the same while the echo path switches at 5 s from delay 480 to 960 with a
// smaller loss, so what was learned in the first half no longer fits. Measuring from 7 s allows
// two seconds to relearn.
TEST(EchoCancellerQuality, ReconvergesAfterAnEchoPathChange) {
  const std::size_t n = 10 * kRate;
  const auto far = synthetic::far_end(synthetic::FarEnd::SpeechLike, n, 41);
  auto a = synthetic::convolve(far, synthetic::echo_path(480, 40.0, 10.0, 42));
  auto b = synthetic::convolve(far, synthetic::echo_path(960, 40.0, 8.0, 43));
  const auto noise = white(n, 5.0f, 44);
  std::vector<float> capture(n);
  for (std::size_t i = 0; i < n; ++i) capture[i] = (i < 5 * kRate ? a[i] : b[i]) + noise[i];
  const auto out = run(far, capture);
  std::vector<double> erle;
  for (std::size_t w = 7 * kRate; w + kRate / 2 <= n; w += kRate / 2) {
    erle.push_back(db(energy(capture, w, w + kRate / 2), energy(out, w, w + kRate / 2)));
  }
  std::sort(erle.begin(), erle.end());
  std::printf("erle after the change: median %.1f dB, worst %.1f dB\n", erle[erle.size() / 2], erle[0]);
  // Six windows were sorted: index 3 is the fourth lowest, index 0 the worst. The lower limit on
  // the worst one tolerates a dip but not a window in which the echo returns.
  EXPECT_GE(erle[erle.size() / 2], 30.0);
  EXPECT_GE(erle[0], 20.0);
}

// buffer_render is not called here. Until render has arrived, process_capture must return false
// and leave the block as it was, and no delay may be reported.
TEST(EchoCancellerQuality, CaptureBeforeRenderPassesUnchanged) {
  const auto capture = white(64 * 10, 1000.0f, 3);
  EchoCanceller c(EchoCanceller3Config{}, kRate, 1, 1, simd::detect());
  Block block(1, 1), linear(1, 1);
  for (std::size_t b = 0; b < 10; ++b) {
    std::copy_n(capture.begin() + b * 64, 64, block.data().begin());
    EXPECT_FALSE(c.process_capture(false, false, block, linear));
    EXPECT_TRUE(std::equal(block.data().begin(), block.data().end(), capture.begin() + b * 64));
  }
  EXPECT_FALSE(c.linear_stage().delay_samples());
}

// With its output marked unused, the canceller still receives render and capture, but the block,
// which is otherwise overwritten in place, must keep its input samples exactly.
TEST(EchoCancellerQuality, UnusedCaptureOutputComesBackUnchanged) {
  EchoCanceller c(EchoCanceller3Config{}, kRate, 1, 1, simd::detect());
  c.set_capture_output_used(false);
  const auto x = white(64 * 50, 3000.0f, 8);
  const auto y = white(64 * 50, 1000.0f, 9);
  Block r(1, 1), block(1, 1), linear(1, 1);
  for (std::size_t b = 0; b < 50; ++b) {
    std::copy(x.begin() + b * 64, x.begin() + b * 64 + 64, r.data().begin());
    c.buffer_render(r);
    std::copy(y.begin() + b * 64, y.begin() + b * 64 + 64, block.data().begin());
    c.process_capture(false, false, block, linear);
    ASSERT_TRUE(std::equal(block.data().begin(), block.data().end(), y.begin() + b * 64));
  }
}

}  // namespace
}  // namespace kalmet::aec3

namespace kalmet::aec3 {
namespace {

// Acting on a flag at block 1 mutes the flags at 2 and 3, and block 4 is the first that counts
// again. The flag at block 6 comes only two blocks after that, so it is ignored.
TEST(EchoCanceller, GainChangeActedOnAtMostOncePerThreeBlocks) {
  EchoCanceller c(EchoCanceller3Config{}, 16000, 1, 1, simd::detect());
  const auto x = white(64 * 20, 3000.0f, 1);
  const auto y = white(64 * 20, 300.0f, 2);
  Block r(1, 1), block(1, 1), linear(1, 1);
  // flagged, acted on
  const std::vector<std::pair<bool, bool>> blocks = {
      {false, false}, {true, true}, {true, false}, {true, false}, {true, true}, {false, false}, {true, false}};
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    std::copy(x.begin() + b * 64, x.begin() + b * 64 + 64, r.data().begin());
    c.buffer_render(r);
    std::copy(y.begin() + b * 64, y.begin() + b * 64 + 64, block.data().begin());
    // Render is buffered before the first capture block, so even block 0 must be processed; a
    // skipped block would shift the expected pattern.
    ASSERT_TRUE(c.process_capture(blocks[b].first, false, block, linear));
    EXPECT_EQ(c.linear_stage().last_variability().gain_change, blocks[b].second) << "block " << b;
  }
}

}  // namespace
}  // namespace kalmet::aec3

namespace kalmet::aec3 {
namespace {

// What the echo-path state reports while the canceller learns a seeded echo path.
TEST(EchoCancellerState, LearnsTheEchoPathOverTime) {
  struct Case {
    std::uint32_t seed;
    std::size_t delay;
    double erl_db;
  };
  for (const Case c : {Case{51, 480, 10.0}, Case{61, 160, 15.0}}) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed);
    const Scenario s = make(c.seed, c.delay, c.erl_db);
    EchoCancellerFrameProcessor p(EchoCanceller3Config{}, kRate);
    std::vector<float> out(160);
    bool usable_before_100_blocks = false;
    // Stops at 8 s, where the near end begins, so the state is learned from echo and noise alone:
    // 128000 samples, or 2000 blocks.
    for (std::size_t f = 0; f + 160 <= 8 * kRate; f += 160) {
      p.process(std::span(s.far).subspan(f, 160), std::span(s.capture).subspan(f, 160), out);
      const auto& st = p.canceller().state();
      // Latched, since one early claim is enough to fail. 100 blocks are 0.4 s, and the check runs
      // once per frame, which is 2.5 blocks long.
      if (p.processed_blocks() <= 100 && st.usable_linear_estimate()) usable_before_100_blocks = true;
    }
    const auto& st = p.canceller().state();
    EXPECT_FALSE(usable_before_100_blocks);
    EXPECT_TRUE(st.usable_linear_estimate());
    EXPECT_TRUE(st.filter_consistent());
    EXPECT_GT(st.blocks_with_proper_filter_adaptation(), 500u);
    // The ERL follows the echo path's loss (well below its 1000 start) and the ERLE has risen above
    // its floor.
    EXPECT_LT(st.erl_time_domain(), 1.0f);
    // On a log2 scale, above 1 means the echo energy is more than halved.
    EXPECT_GT(st.erle().fullband_erle_log2(), 1.0f);
    bool erle_above_floor = false;
    for (float v : st.erle().erle(false)[0]) erle_above_floor = erle_above_floor || v > 1.0f;
    EXPECT_TRUE(erle_above_floor);
    ASSERT_TRUE(st.erle().inst_linear_quality_estimates()[0].has_value() ||
                st.erle().fullband_erle_log2() > 1.0f);
    EXPECT_EQ(st.reverb_decay(false), 0.83f);
  }
}

}  // namespace
}  // namespace kalmet::aec3

namespace kalmet::aec3 {
namespace {

// Loud render with no echo of it in the capture: after six seconds of it the echo path counts as
// transparent and the linear estimate is not used; with a real echo it never does.
TEST(EchoCancellerState, TransparentModeOnlyWithoutAnEcho) {
  const std::size_t n = 10 * kRate;  // more than 1500 blocks of active render
  const auto far = synthetic::far_end(synthetic::FarEnd::SpeechLike, n, 71);
  const auto noise = white(n, 20.0f, 72);
  const auto echo = synthetic::convolve(far, synthetic::echo_path(480, 40.0, 10.0, 73));
  // Both runs share far end and noise, so the echo is the one difference that can decide the mode.
  // At 250 blocks per second, 10 s gives 2500 blocks.
  for (const bool with_echo : {false, true}) {
    EchoCancellerFrameProcessor p(EchoCanceller3Config{}, kRate);
    std::vector<float> capture(160), out(160);
    for (std::size_t f = 0; f + 160 <= n; f += 160) {
      for (std::size_t i = 0; i < 160; ++i) capture[i] = noise[f + i] + (with_echo ? echo[f + i] : 0.0f);
      p.process(std::span(far).subspan(f, 160), capture, out);
    }
    const auto& st = p.canceller().state();
    EXPECT_EQ(st.transparent_mode_active(), !with_echo)
        << with_echo << " active " << st.blocks_with_active_render() << " processed " << p.processed_blocks();
    if (!with_echo) {
      EXPECT_FALSE(st.usable_linear_estimate());
    }
  }
}

}  // namespace
}  // namespace kalmet::aec3

namespace kalmet::aec3 {
namespace {

// With the render stationarity in use (echo audibility, stationary blocks held out of the reverb
// model) the canceller still removes the echo.
TEST(EchoCancellerState, StationarityPropertiesInUse) {
  // The feature is switched on explicitly, and the 30 dB target is the same as in the far-end test
  // above, so it must not cost echo removal.
  EchoCanceller3Config config;
  config.echo_audibility.use_stationarity_properties = true;
  const Scenario s = make(81, 480, 10.0);
  EchoCancellerFrameProcessor p(config, kRate);
  std::vector<float> out(s.capture.size(), 0.0f);
  for (std::size_t f = 0; f + 160 <= 8 * kRate; f += 160) {
    p.process(std::span(s.far).subspan(f, 160), std::span(s.capture).subspan(f, 160),
              std::span(out).subspan(f, 160));
  }
  EXPECT_TRUE(p.canceller().state().usable_linear_estimate());
  // Either is accepted, because with an external delay the audibility tracker may leave its
  // render-seen flag unset even for loud render.
  EXPECT_TRUE(p.canceller().state().echo_audibility().non_zero_render_seen() ||
              p.canceller().state().external_delay_reported());
  std::vector<double> erle;
  // Only the first 8 s were processed and the rest of out is still 0, so a window past that point
  // would show a false, huge attenuation.
  for (std::size_t w = 4 * kRate; w + kRate / 2 <= 8 * kRate; w += kRate / 2) {
    erle.push_back(db(energy(s.capture, w, w + kRate / 2), energy(out, w, w + kRate / 2)));
  }
  std::sort(erle.begin(), erle.end());
  EXPECT_GE(erle[erle.size() / 2], 30.0);
}

}  // namespace
}  // namespace kalmet::aec3
