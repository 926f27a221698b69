// The whole engine as a live session runs it, on seeded 48 kHz echo scenarios, judged on what the
// recogniser hears (16 kHz): the far end heard through the speakers is removed, the user's own
// voice is kept, also while both talk, and a changed echo path is learnt again quickly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "kalmet/engine_run.h"

namespace kalmet::engine_run {
namespace {

TEST(EngineQuality, FarEndRemovedNearEndKept) {
  struct Case {
    double delay_ms, tail_ms, erl_db;
    std::uint32_t seed;
  };
  // Short and long delays, a strong short echo and a weak long one.
  for (const Case c : {Case{40, 20, 6, 11}, Case{200, 40, 15, 21}}) {
    QualityScenario sc;
    sc.delay_ms = c.delay_ms;
    sc.tail_ms = c.tail_ms;
    sc.erl_db = c.erl_db;
    sc.seed = c.seed;
    sc.far_s = 5.0;
    sc.converged_s = 2.5;
    sc.near_s = 1.5;
    sc.double_talk_s = 2.0;
    const QualityResult q = evaluate(sc);
    SCOPED_TRACE(testing::Message() << "delay " << c.delay_ms << " ms, tail " << c.tail_ms << " ms, erl "
                                    << c.erl_db << " dB");
    std::printf("far-end ERLE %.1f dB, near-end loss %.2f dB, double-talk loss %.2f dB\n", q.far_erle_median_db,
                q.near_loss_db, q.double_talk_loss_db);
    EXPECT_TRUE(q.sane);
    EXPECT_GE(q.far_erle_median_db, 30.0);
    EXPECT_LT(std::fabs(q.near_loss_db), 1.0);
    EXPECT_LT(q.double_talk_loss_db, 6.0);
    ASSERT_TRUE(q.delay_ms);
    // The estimate sits a little before the true delay (the estimator keeps 2 ms of headroom).
    EXPECT_NEAR(*q.delay_ms, c.delay_ms - 2.0, 4.0);
  }
}

// A far end and a microphone driven into clipping (the echo louder than the far end): the
// saturated capture is still processed and the output stays finite and within full scale.
TEST(EngineQuality, ClippedInputsStaySane) {
  const std::size_t n = 3 * kRate;
  auto x = scenario::speech_like(n, 31);
  auto y = scenario::convolve(x, scenario::echo_path(20.0, 20.0, -6.0, 32));
  for (float& v : x) v = std::clamp(8.0f * v, -32768.0f, 32767.0f);
  for (float& v : y) v = std::clamp(8.0f * v, -32768.0f, 32767.0f);
  const Report r = run(x, y);
  ASSERT_EQ(r.output.size(), n);
  for (float v : r.output) {
    ASSERT_TRUE(std::isfinite(v));
    ASSERT_LE(std::fabs(v), 32768.0f);
  }
  EXPECT_EQ(r.processed_blocks, r.capture_blocks);
}

TEST(EngineQuality, ReconvergesWithinTwoSecondsAfterAnEchoPathChange) {
  struct Case {
    const char* name;
    EchoPathChange change;
  };
  // A new room response at a nearby delay, and the delay jumping by 150 ms either way (a device
  // switch or a sound server's buffer change), beyond what the old filter covered.
  const Case cases[] = {
      {"new path", {30, 30, 10, 60, 20, 6}},
      {"150 ms later", {130, 30, 9, 280, 30, 9}},
      {"150 ms earlier", {280, 30, 9, 130, 30, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = reconvergence_s(950, 7.0, 3.5, 25.0, c.change);
    ASSERT_TRUE(t) << "never back above 25 dB";
    std::printf("%s: back above 25 dB after %.2f s\n", c.name, *t);
    EXPECT_LE(*t, 2.0);
  }
}

}  // namespace
}  // namespace kalmet::engine_run
