// The estimator variants the live configuration leaves off (signal-dependent ERLE with several
// filter sections, probabilistic transparent mode, adaptive reverb decay, sub-band near-end
// detection) running inside the whole canceller on a seeded echo scenario: each must still
// remove the echo, keep the near end and stay finite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "kalmet_aec3/frame_driver.h"
#include "kalmet_aec3/linear_run.h"

namespace kalmet::aec3 {
namespace {

constexpr std::size_t kRate = 16000;

using synthetic::energy;
double db(double a, double b) { return synthetic::ratio_db(a, b); }

struct Scenario {
  std::vector<float> far, capture;
};

// Seconds [0, 8): far end only, through a 30 ms delay and a 40 ms tail, 10 dB below the far end;
// [8, 10): near end only.
const Scenario& scenario() {
  static const Scenario s = [] {
    const std::size_t n = 10 * kRate;
    Scenario r;
    r.far = synthetic::far_end(synthetic::FarEnd::SpeechLike, n, 71);
    std::fill(r.far.begin() + 8 * kRate, r.far.end(), 0.0f);
    auto echo = synthetic::convolve(r.far, synthetic::echo_path(480, 40.0, 10.0, 72));
    auto near = synthetic::far_end(synthetic::FarEnd::SpeechLike, n, 73);
    std::mt19937 rng(74);
    std::normal_distribution<float> noise(0.0f, 5.0f);
    r.capture.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      r.capture[i] = echo[i] + (i >= 8 * kRate ? 0.5f * near[i] : 0.0f) + noise(rng);
    }
    return r;
  }();
  return s;
}

TEST(EstimatorVariants, EachConfiguredVariantStillCancelsTheEcho) {
  struct Case {
    const char* name;
    std::function<void(EchoCanceller3Config&)> configure;
    // Checked at the end of the far-end stretch.
    std::function<void(const EchoCancellerFrameProcessor&)> check;
  };
  const Case cases[] = {
      {"signal-dependent ERLE, 2 sections",
       [](EchoCanceller3Config& c) { c.erle.num_sections = 2; },
       [](const EchoCancellerFrameProcessor& p) {
         const auto* sd = p.canceller().state().erle().signal_dependent();
         ASSERT_NE(sd, nullptr);
         EXPECT_EQ(std::vector<std::size_t>(sd->section_edges().begin(), sd->section_edges().end()),
                   (std::vector<std::size_t>{0, 2, 13}));
         // It has learnt (its ERLE left the minimum) and the canceller reads its values.
         const auto& erle = p.canceller().state().erle();
         EXPECT_GT(sd->erle(false)[0][10], 1.0f);
         EXPECT_EQ(erle.erle(false)[0][10], sd->erle(false)[0][10]);
         EXPECT_EQ(erle.erle_unbounded()[0][40], sd->erle(false)[0][40]);
       }},
      {"signal-dependent ERLE, 4 sections",
       [](EchoCanceller3Config& c) { c.erle.num_sections = 4; },
       [](const EchoCancellerFrameProcessor& p) {
         const auto* sd = p.canceller().state().erle().signal_dependent();
         ASSERT_NE(sd, nullptr);
         EXPECT_EQ(sd->section_edges().size(), 5u);
       }},
      {"probabilistic transparent mode",
       [](EchoCanceller3Config& c) { c.echo_removal_control.probabilistic_transparent_mode = true; },
       [](const EchoCancellerFrameProcessor& p) {
         // A real echo path: the coarse filter converges, so the path is never taken as transparent.
         EXPECT_FALSE(p.canceller().state().transparent_mode_active());
       }},
      {"adaptive reverb decay",
       [](EchoCanceller3Config& c) {
         c.echo_path_strength.default_decay = -0.83f;
         // The decay is only estimated with the direct path beyond the filter's first block; a
         // headroom of two blocks puts it there.
         c.delay.headroom_samples = 128;
       },
       [](const EchoCancellerFrameProcessor& p) {
         const float decay = p.canceller().state().reverb_decay(false);
         EXPECT_NE(decay, 0.83f);
         EXPECT_GE(decay, 0.02f);
         EXPECT_LE(decay, 0.95f);
       }},
      {"fixed reverb decay",
       [](EchoCanceller3Config& c) { c.delay.headroom_samples = 128; },
       [](const EchoCancellerFrameProcessor& p) {
         EXPECT_EQ(p.canceller().state().reverb_decay(false), 0.83f);
       }},
      {"sub-band near-end detection",
       [](EchoCanceller3Config& c) {
         c.suppressor.use_subband_nearend_detection = true;
         c.suppressor.subband_nearend.subband1_low = 1;
         c.suppressor.subband_nearend.subband1_high = 1;
         c.suppressor.subband_nearend.subband2_low = 1;
         c.suppressor.subband_nearend.subband2_high = 1;
         c.suppressor.subband_nearend.average_blocks = 1;
       },
       nullptr},
      {"bounded ERL (no transparent mode)",
       [](EchoCanceller3Config& c) { c.echo_path_strength.bounded_erl = true; },
       [](const EchoCancellerFrameProcessor& p) {
         EXPECT_FALSE(p.canceller().state().transparent_mode_active());
       }},
  };
  const Scenario& s = scenario();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoCanceller3Config config;
    c.configure(config);
    EchoCancellerFrameProcessor p(config, kRate);
    std::vector<float> out(s.capture.size(), 0.0f);
    for (std::size_t f = 0; f + 160 <= s.capture.size(); f += 160) {
      p.process(std::span(s.far).subspan(f, 160), std::span(s.capture).subspan(f, 160),
                std::span(out).subspan(f, 160));
      if (f + 160 == 8 * kRate && c.check) c.check(p);
    }
    for (float v : out) {
      ASSERT_TRUE(std::isfinite(v));
      ASSERT_LE(std::fabs(v), 32768.0f);
    }
    std::vector<double> erle;
    for (std::size_t w = 4 * kRate; w + kRate / 2 <= 8 * kRate; w += kRate / 2) {
      erle.push_back(db(energy(s.capture, w, w + kRate / 2), energy(out, w, w + kRate / 2)));
    }
    std::sort(erle.begin(), erle.end());
    const double near_loss = db(energy(s.capture, 8 * kRate + 4000, 10 * kRate - 500),
                                energy(out, 8 * kRate + 4000 + 128, 10 * kRate - 500 + 128));
    std::printf("%s: erle median %.1f dB, near-end loss %.2f dB\n", c.name, erle[erle.size() / 2],
                near_loss);
    EXPECT_GE(erle[erle.size() / 2], 25.0);
    EXPECT_LT(std::fabs(near_loss), 1.0);
  }
}

TEST(EstimatorVariants, BothTransparentModesEngageWithoutAnEchoPath) {
  // Loud render that never reaches the microphone, which hears only the near end and noise.
  const std::size_t n = 10 * kRate;
  const auto far = synthetic::far_end(synthetic::FarEnd::WhiteNoise, n, 81);
  const auto near = synthetic::far_end(synthetic::FarEnd::SpeechLike, n, 82);
  std::mt19937 rng(83);
  std::normal_distribution<float> noise(0.0f, 5.0f);
  std::vector<float> capture(n);
  for (std::size_t i = 0; i < n; ++i) capture[i] = 0.3f * near[i] + noise(rng);
  struct Case {
    const char* name;
    bool probabilistic;
    std::size_t engaged_by_block;  // 250 blocks per second
  };
  // The counting detector needs more than 1500 active unsaturated blocks (6 s); the
  // probabilistic one about 480 active blocks to climb from 0.2 above 0.95.
  for (const Case c : {Case{"counting", false, 1600}, Case{"probabilistic", true, 600}}) {
    SCOPED_TRACE(c.name);
    EchoCanceller3Config config;
    config.echo_removal_control.probabilistic_transparent_mode = c.probabilistic;
    EchoCancellerFrameProcessor p(config, kRate);
    std::vector<float> out(n, 0.0f);
    std::size_t engaged_at = 0;
    for (std::size_t f = 0; f + 160 <= n; f += 160) {
      p.process(std::span(far).subspan(f, 160), std::span(capture).subspan(f, 160),
                std::span(out).subspan(f, 160));
      if (engaged_at == 0 && p.canceller().state().transparent_mode_active()) {
        engaged_at = p.capture_blocks();
      }
    }
    // Once transparent, what leaves is what came in (the output lags by two blocks).
    const double loss = db(energy(capture, 8 * kRate, 10 * kRate - 500),
                           energy(out, 8 * kRate + 128, 10 * kRate - 500 + 128));
    std::printf("%s: transparent after %zu blocks, near-end loss %.2f dB\n", c.name, engaged_at, loss);
    EXPECT_LT(std::fabs(loss), 1.0);
    EXPECT_GT(engaged_at, 0u);
    EXPECT_LE(engaged_at, c.engaged_by_block);
    if (!c.probabilistic) {
      EXPECT_GT(engaged_at, 1500u);
    }
    EXPECT_TRUE(p.canceller().state().transparent_mode_active());
  }
}

}  // namespace
}  // namespace kalmet::aec3
