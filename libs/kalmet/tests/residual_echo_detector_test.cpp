// Residual echo detector: render ring, first-call handling, correlation and reports.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kalmet/residual_echo_detector.h"

namespace kalmet {
namespace {

// A constant frame has a power of amplitude squared, so the amplitude alone sets what the detector
// correlates.
std::vector<float> frame(float amplitude) { return std::vector<float>(160, amplitude); }

TEST(ResidualEchoDetector, RenderRingKeepsTheNewest30AndFirstCaptureClearsIt) {
  ResidualEchoDetector d;
  for (int i = 0; i < 35; ++i) d.analyze_render(frame(1.0f));
  EXPECT_EQ(d.buffered_render_frames(), 30u);
  // The other tests make one capture call before their loops for this reason; otherwise the first
  // render frame would be dropped.
  d.analyze_capture(frame(0.0f));  // first call: discards queued render
  EXPECT_EQ(d.buffered_render_frames(), 0u);
  d.analyze_capture(frame(0.0f));  // no render: ignored
  EXPECT_EQ(d.reliability(), 0.0f);
  d.analyze_render(frame(1.0f));
  d.analyze_capture(frame(0.0f));
  EXPECT_EQ(d.buffered_render_frames(), 0u);
  // One render and capture pair gives 0.001; the two captures without render added nothing.
  EXPECT_FLOAT_EQ(d.reliability(), 0.001f);
}

TEST(ResidualEchoDetector, LikelihoodFollowsCorrelationOfRenderAndCapturePower) {
  struct Case {
    const char* name;
    bool silent_render;
    bool echo;
    bool high;
  };
  for (const Case c : {Case{"silent render", true, true, false}, Case{"no echo", false, false, false},
                       Case{"echo", false, true, true}}) {
    ResidualEchoDetector d;
    // Separate generators keep the capture level independent of the render level in the no-echo
    // case. With echo, the capture is half the render amplitude, so its power is always a quarter
    // and follows it exactly. With silent render, both sides are zero.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> level(0.0f, 1000.0f);
    std::mt19937 rng2(9);
    d.analyze_capture(frame(0.0f));
    for (int i = 0; i < 3000; ++i) {
      const float a = c.silent_render ? 0.0f : level(rng);
      d.analyze_render(frame(a));
      d.analyze_capture(frame(c.echo ? 0.5f * a : level(rng2)));
    }
    if (c.silent_render) {
      EXPECT_EQ(d.echo_likelihood(), 0.0f) << c.name;
    } else if (c.high) {
      EXPECT_GT(d.echo_likelihood(), 0.8f) << c.name;
      EXPECT_GE(d.recent_maximum(), d.echo_likelihood());
    } else {
      EXPECT_LT(d.echo_likelihood(), 0.3f) << c.name;
    }
  }
}

TEST(ResidualEchoDetector, ResetClearsTheEstimates) {
  ResidualEchoDetector d;
  d.analyze_capture(frame(0.0f));
  for (int i = 0; i < 500; ++i) {
    // Steps through 0, 37, 74, 11 and so on, visiting all 100 levels before repeating, so the
    // power varies from frame to frame and there is something to correlate.
    const float a = static_cast<float>((i * 37) % 100);
    d.analyze_render(frame(a));
    d.analyze_capture(frame(a));
  }
  EXPECT_GT(d.echo_likelihood(), 0.0f);
  d.reset();
  EXPECT_EQ(d.echo_likelihood(), 0.0f);
  EXPECT_EQ(d.recent_maximum(), 0.0f);
  EXPECT_EQ(d.reliability(), 0.0f);
  // Not a first call any more: the next render frame is analysed at once.
  d.analyze_render(frame(1.0f));
  // If reset brought back the first-call state, this capture would discard the queued render frame
  // and reliability would stay at 0.
  d.analyze_capture(frame(1.0f));
  EXPECT_FLOAT_EQ(d.reliability(), 0.001f);
}

}  // namespace
}  // namespace kalmet
