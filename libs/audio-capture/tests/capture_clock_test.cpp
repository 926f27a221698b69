// The recording times told by counting samples: deliveries that come unevenly, audio held back
// and handed over at once, a source that paused or whose clock runs slow or fast.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "audio_capture/capture_clock.h"

using namespace audio_capture;
using namespace std::chrono_literals;
using Clock = CaptureClock::Clock;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kBlock = 480;  // 10 ms
const Clock::time_point t0 = Clock::time_point{} + 1000s;

// The end of block k (from 0) of a source recording from t0 at `rate` frames a second.
Clock::time_point recorded(int k, double rate = kRate) {
  return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((k + 1) * kBlock / rate));
}

long long us(Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

}  // namespace

TEST(CaptureClock, UnevenDeliveriesAreStampedWithTheirRecordingTimes) {
  // Each block comes up to 45 ms after it was recorded (a sound server that hands audio over in
  // quanta of 2048 frames), the first on time.
  CaptureClock clock(kRate);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> delay_us(0, 45000);
  for (int k = 0; k < 3000; ++k) {
    const auto at = recorded(k) + (k == 0 ? 0us : std::chrono::microseconds(delay_us(rng)));
    const auto stamp = clock.stamp(at, kBlock);
    ASSERT_LE(stamp, at) << k;
    ASSERT_LE(std::abs(us(stamp - recorded(k))), 1) << k;
  }
}

TEST(CaptureClock, AFirstBlockThatCameLateIsCorrectedByTheFirstThatCameOnTime) {
  CaptureClock clock(kRate);
  EXPECT_EQ(clock.stamp(recorded(0) + 12ms, kBlock), recorded(0) + 12ms);  // nothing to count from yet
  EXPECT_EQ(clock.stamp(recorded(1) + 12ms, kBlock), recorded(1) + 12ms);
  EXPECT_EQ(clock.stamp(recorded(2), kBlock), recorded(2));
  for (int k = 3; k < 50; ++k) EXPECT_LE(std::abs(us(clock.stamp(recorded(k) + 5ms, kBlock) - recorded(k))), 1) << k;
}

TEST(CaptureClock, AudioHeldBackKeepsItsRecordingTimesWhenHandedOver) {
  struct Case {
    const char* what;
    Clock::duration hold;
    double drain_speed;  // how many times faster than recorded the backlog comes; 0: at once
  };
  const Case cases[] = {
      {"a second, at once", 1s, 0.0},
      {"three seconds, at once", 3s, 0.0},
      {"a second, twice as fast as recorded", 1s, 2.0},
      {"300 ms, half as fast again as recorded", 300ms, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureClock clock(kRate);
    for (int k = 0; k < 100; ++k) ASSERT_EQ(clock.stamp(recorded(k), kBlock), recorded(k));
    // Nothing comes for `hold`; then the blocks recorded meanwhile, and on.
    const auto resume = recorded(99) + c.hold;
    for (int k = 100; k < 600; ++k) {
      const auto backlog_at =
          c.drain_speed > 0
              ? resume + std::chrono::duration_cast<Clock::duration>((recorded(k) - recorded(99)) / c.drain_speed)
              : resume;
      const auto delivered = std::max(backlog_at, recorded(k));
      const auto stamp = clock.stamp(delivered, kBlock);
      ASSERT_LE(std::abs(us(stamp - recorded(k))), 1) << k;
    }
  }
}

TEST(CaptureClock, AProcessHeldBackWhileTakingTheBacklogKeepsTheCount) {
  // A second held back; its first 50 ms are taken at once, then this process cannot run for 300 ms,
  // then it takes the rest, and the blocks go on as recorded.
  CaptureClock clock(kRate);
  for (int k = 0; k < 100; ++k) clock.stamp(recorded(k), kBlock);
  const auto resume = recorded(99) + 1s;
  for (int k = 100; k < 400; ++k) {
    const auto delivered = k < 105 ? resume : std::max(resume + 300ms, recorded(k));
    ASSERT_LE(std::abs(us(clock.stamp(delivered, kBlock) - recorded(k))), 1) << k;
  }
}

TEST(CaptureClock, SamplesThatWereNeverDeliveredAreGivenUpWithinTheCatchUpTime) {
  // The source paused for a second (nothing recorded), then goes on at its pace: the count is a
  // second behind every delivery and does not catch up.
  CaptureClock clock(kRate);
  for (int k = 0; k < 100; ++k) clock.stamp(recorded(k), kBlock);
  const auto pause = 1s;
  Clock::time_point caught_up{};
  for (int k = 100; k < 300; ++k) {
    const auto at = recorded(k) + pause;
    const auto stamp = clock.stamp(at, kBlock);
    ASSERT_LE(stamp, at);
    if (stamp == at && caught_up == Clock::time_point{}) {
      caught_up = at;
      // Every block since the pause was stamped a second early, and is told so.
      EXPECT_LE(std::abs(us(clock.recounted() - (recorded(k) - recorded(100)))), 1) << k;
    } else {
      ASSERT_EQ(clock.recounted(), Clock::duration::zero()) << k;
    }
    if (caught_up != Clock::time_point{}) {
      ASSERT_LE(std::abs(us(stamp - at)), 1) << k;
    }
  }
  ASSERT_NE(caught_up, Clock::time_point{});
  EXPECT_LE(caught_up - (recorded(100) + pause), CaptureClock::kCatchUp + 10ms);
}

TEST(CaptureClock, APauseAfterDigitalSilenceIsTheSourcesOwn) {
  // An idle virtual device delivers silence, stops, and goes on when something plays: what it
  // delivers then was recorded then.
  CaptureClock clock(kRate);
  for (int k = 0; k < 100; ++k) clock.stamp(recorded(k), kBlock);
  const auto resumed = recorded(100) + 2s;
  EXPECT_EQ(clock.stamp(resumed, kBlock, true), resumed);
  EXPECT_LE(std::abs(us(clock.stamp(resumed + 10ms, kBlock) - (resumed + 10ms))), 1);
  // Audio that follows a silent block by no more than the ordinary unevenness keeps its count.
  EXPECT_LE(std::abs(us(clock.stamp(resumed + 20ms + 40ms, kBlock, true) - (resumed + 20ms))), 1);
}

TEST(CaptureClock, SilenceAmongAudioHandedOverAtOnceKeepsItsCount) {
  // Half a second held back, in which the source recorded digital silence now and then (a
  // player that could not write meanwhile), handed over at once.
  CaptureClock clock(kRate);
  for (int k = 0; k < 100; ++k) clock.stamp(recorded(k), kBlock);
  const auto resumed = recorded(150) + 1ms;
  for (int k = 100; k < 150; ++k) {
    ASSERT_LE(std::abs(us(clock.stamp(resumed + (k - 100) * 10us, kBlock, k % 3 == 0) - recorded(k))), 1) << k;
  }
}

TEST(CaptureClock, ASourceWhoseClockDriftsStaysCloseToItsDeliveries) {
  // One part in a thousand either way, over ten minutes of blocks delivered on time.
  for (double rate : {kRate * 0.999, kRate * 1.001}) {
    SCOPED_TRACE(rate);
    CaptureClock clock(kRate);
    for (int k = 0; k < 60000; ++k) {
      const auto at = recorded(k, rate);
      const auto stamp = clock.stamp(at, kBlock);
      ASSERT_LE(stamp, at) << k;
      ASSERT_LE(at - stamp, CaptureClock::kSlack + 10ms) << k;
    }
  }
}

TEST(CaptureClock, AfterLostSamplesTheCountStartsAgainAtTheNextBlock) {
  CaptureClock clock(kRate);
  for (int k = 0; k < 100; ++k) clock.stamp(recorded(k), kBlock);
  clock.lost_track();
  // An overrun: the server dropped half a second; the next block is counted from its delivery.
  EXPECT_EQ(clock.stamp(recorded(150), kBlock), recorded(150));
  EXPECT_LE(std::abs(us(clock.stamp(recorded(151), kBlock) - recorded(151))), 1);
}
