#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "app_core/clock.h"
#include "audio_capture/capture_clock.h"

using namespace app_core::live;

namespace {
std::vector<float> ones(std::size_t n, float v = 1.0f) { return std::vector<float>(n, v); }
}  // namespace

TEST(FrameAligner, PairsFramesByWallClockBehindTheLatency) {
  FrameAligner a(0.08);
  a.push(Side::System, ones(960, 0.5f), 0.02);
  a.push(Side::Mic, ones(480, 0.25f), 0.01);
  EXPECT_TRUE(a.due_pairs(0.089).empty());
  auto p = a.due_pairs(0.1);  // 20 ms past the latency: two pairs at once, in order
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].first, ones(480, 0.5f));
  EXPECT_EQ(p[0].second, ones(480, 0.25f));
  EXPECT_EQ(p[1].first, ones(480, 0.5f));
  EXPECT_EQ(p[1].second, ones(480, 0.0f));  // the microphone ran short: padded, one underrun
  EXPECT_EQ(a.queue(Side::Mic).underruns, 1u);
  EXPECT_EQ(a.queue(Side::Mic).underrun_samples, 480u);
  EXPECT_EQ(a.queue(Side::System).underruns, 0u);
  // A turn one second late produces 100 pairs.
  EXPECT_EQ(a.due_pairs(1.1).size(), 100u);
}

TEST(FrameAligner, FillsGapsLongerThan100msWithSilence) {
  struct Case {
    double offset_s;  // capture time of the second 10 ms block
    std::uint64_t gaps;
    std::uint64_t gap_samples;
  };
  // The first block covers 0..10 ms; the second ends at offset_s.
  // Exactly 100 ms (4800 samples) is not yet a gap.
  const Case cases[] = {{0.020, 0, 0}, {0.120, 0, 0}, {0.1201, 1, 4804}, {0.125, 1, 5040}, {1.020, 1, 48000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset_s);
    FrameAligner a;
    a.push(Side::System, ones(480), 0.01);
    a.push(Side::System, ones(480), c.offset_s);
    EXPECT_EQ(a.queue(Side::System).gaps, c.gaps);
    EXPECT_EQ(a.queue(Side::System).gap_samples, c.gap_samples);
    EXPECT_EQ(a.queue(Side::System).written, 960 + c.gap_samples);
  }
}

TEST(FrameAligner, AStalledSideIsCaughtUpWithNoSampleDropped) {
  FrameAligner a(0.0);
  // The microphone stalls for 3 s, then delivers its whole backlog (stamped with the times it
  // was captured) at once; the system side kept delivering. Every sample of both sides comes
  // out, in order, in step.
  for (int f = 0; f < 300; ++f) a.push(Side::System, ones(480, static_cast<float>(f)), (f + 1) * 0.01);
  EXPECT_TRUE(a.due_pairs(0.0).empty());
  for (int f = 0; f < 300; ++f) a.push(Side::Mic, ones(480, static_cast<float>(f)), (f + 1) * 0.01);
  auto p = a.due_pairs(3.0);
  ASSERT_EQ(p.size(), 300u);
  for (int f = 0; f < 300; ++f) {
    ASSERT_EQ(p[f].first, ones(480, static_cast<float>(f))) << f;
    ASSERT_EQ(p[f].second, ones(480, static_cast<float>(f))) << f;
  }
  EXPECT_EQ(a.queue(Side::Mic).underruns, 0u);
  EXPECT_EQ(a.queue(Side::Mic).overflow_samples, 0u);
  EXPECT_EQ(a.queue(Side::Mic).queue.size(), 0u);
}

TEST(FrameAligner, EveryFrameDueAfterALongPauseIsProducedInBatchesWhenAsked) {
  FrameAligner a(0.0);
  for (int f = 0; f < 1000; ++f) {
    a.push(Side::System, ones(480, static_cast<float>(f)), (f + 1) * 0.01);
    a.push(Side::Mic, ones(480, static_cast<float>(f)), (f + 1) * 0.01);
  }
  // Ten seconds late: all 1000 pairs are due. Asked in batches of 300, they come in order and
  // none is skipped; unasked, all come at once.
  std::vector<float> seen;
  for (;;) {
    auto p = a.due_pairs(10.0, 300);
    for (auto& [s, m] : p) {
      EXPECT_EQ(s[0], m[0]);
      seen.push_back(s[0]);
    }
    if (p.size() < 300) break;
  }
  ASSERT_EQ(seen.size(), 1000u);
  for (int f = 0; f < 1000; ++f) EXPECT_EQ(seen[f], static_cast<float>(f));
  EXPECT_EQ(a.frames_emitted(), 1000u);
  EXPECT_EQ(a.due_pairs(20.0).size(), 1000u);  // silence, but every frame of the clock
}

// A server that held audio back (it froze) hands it over at once when it goes on, all of it
// stamped as captured now. The side keeps only its newest samples, those that end about the
// blocks' capture time, and stays in step with the clock and with the other side; a delivery
// late by less than the limit loses nothing.
TEST(FrameAligner, AudioHeldBackAndHandedOverAtOnceKeepsOnlyItsNewestSamplesInStep) {
  FrameAligner a(0.08);
  // Both sides in step for 10 s, frames taken as they become due.
  for (int f = 0; f < 1000; ++f) {
    a.push(Side::System, ones(480, 1.0f), (f + 1) * 0.01);
    a.push(Side::Mic, ones(480, 1.0f), (f + 1) * 0.01);
    a.due_pairs((f + 1) * 0.01);
  }
  // The server freezes for 30 s: the clock goes on with nothing delivered.
  EXPECT_EQ(a.due_pairs(40.0).size(), 3000u);
  // It goes on: the system side gets 0.3 s at once, the microphone the 30 s it held back
  // (numbered blocks, newest last).
  for (int f = 0; f < 30; ++f) a.push(Side::System, ones(480, 2.0f), 40.0);
  EXPECT_EQ(a.queue(Side::System).overflow_samples, 0u);
  for (int f = 0; f < 3000; ++f) a.push(Side::Mic, ones(480, static_cast<float>(f)), 40.0);
  const auto& mic = a.queue(Side::Mic);
  EXPECT_GE(mic.overflow_samples, 29u * 48000u);
  EXPECT_EQ(mic.queue.back(), 2999.0f);
  EXPECT_LE(mic.queue.size(), static_cast<std::size_t>((FrameAligner::kRunAheadLimitS + 0.08) * 48000));
  // The frames due next are the newest audio of both sides.
  auto p = a.due_pairs(40.1);
  ASSERT_EQ(p.size(), 10u);
  for (const auto& [system, microphone] : p) {
    EXPECT_EQ(system[0], 2.0f);
    EXPECT_GE(microphone[0], 2999.0f - 100.0f * FrameAligner::kRunAheadLimitS - 10.0f);
  }
}

// The same, stamped when it was recorded: the microphone's audio of a second held back comes after
// the clock gave its time out as silence. The side keeps only its newest samples, in step with
// the system side again, not half a second behind it for the rest of the session.
// Blocks stamped earlier than they came (a stream that lost samples and has not noticed yet)
// follow on and lose nothing.
TEST(FrameAligner, AudioHeldBackAndStampedWhenRecordedIsBackInStepOnceHandedOver) {
  FrameAligner a(0.08);
  for (int f = 0; f < 100; ++f) {
    a.push(Side::System, ones(480, static_cast<float>(f)), (f + 1) * 0.01);
    a.push(Side::Mic, ones(480, static_cast<float>(f)), (f + 1) * 0.01);
    a.due_pairs((f + 1) * 0.01);
  }
  for (int f = 100; f < 200; ++f) {
    a.push(Side::System, ones(480, static_cast<float>(f)), (f + 1) * 0.01);
    a.due_pairs((f + 1) * 0.01);
  }
  for (int f = 100; f < 200; ++f) a.push(Side::Mic, ones(480, static_cast<float>(f)), (f + 1) * 0.01, 2.0);
  EXPECT_GT(a.queue(Side::Mic).overflow_samples, 0u);
  std::vector<std::pair<std::vector<float>, std::vector<float>>> after;
  for (int f = 200; f < 300; ++f) {
    a.push(Side::System, ones(480, static_cast<float>(f)), (f + 1) * 0.01);
    a.push(Side::Mic, ones(480, static_cast<float>(f)), (f + 1) * 0.01);
    for (auto& pair : a.due_pairs((f + 1) * 0.01)) after.push_back(std::move(pair));
  }
  ASSERT_GT(after.size(), 90u);
  for (const auto& [system, microphone] : after) ASSERT_EQ(system, microphone) << system[0];
  EXPECT_EQ(a.queue(Side::Mic).gaps, 0u);
  // Then the system side's blocks come stamped 0.7 s before they came, for 0.3 s: they follow on.
  const std::uint64_t dropped = a.queue(Side::System).overflow_samples;
  for (int f = 300; f < 330; ++f) {
    a.push(Side::System, ones(480, static_cast<float>(f)), (f + 1) * 0.01 - 0.7, (f + 1) * 0.01);
    a.push(Side::Mic, ones(480, static_cast<float>(f)), (f + 1) * 0.01, (f + 1) * 0.01);
    a.due_pairs((f + 1) * 0.01);
  }
  EXPECT_EQ(a.queue(Side::System).overflow_samples, dropped);
  EXPECT_EQ(a.queue(Side::System).written, a.queue(Side::Mic).written);
}

namespace {
// A system side stamped by the capture count and placed by a clock patient enough for the
// freezes below, the microphone delivering silence on time beside it; `out` keeps what the clock
// gives out of the system side.
struct CountedSide {
  audio_capture::CaptureClock count{48000};
  FrameAligner clock{2.0};
  const std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  bool last_silent = false;
  std::vector<float> out;

  double seconds(std::chrono::steady_clock::time_point t) const { return std::chrono::duration<double>(t - t0).count(); }
  void deliver(std::chrono::steady_clock::time_point now, const std::vector<float>& block) {
    const auto stamp = count.stamp(now, block.size(), last_silent);
    last_silent = std::all_of(block.begin(), block.end(), [](float v) { return v == 0.0f; });
    clock.push(Side::System, block, seconds(stamp), seconds(now),
               std::chrono::duration<double>(count.recounted()).count());
    clock.push(Side::Mic, std::vector<float>(block.size(), 0.0f), seconds(now), seconds(now));
    for (auto& [system, mic] : clock.due_pairs(seconds(now))) out.insert(out.end(), system.begin(), system.end());
  }
};
}  // namespace

// A source delivers a second of digital silence, then nothing for 0.7 s, then speech: the
// capture count stamps each block and the frame clock places it. Held back (the server froze and
// hands the backlog over at once), the first block after the pause looks like the source's own
// pause after silence and is stamped when it came; the blocks after it show otherwise, and the
// speech moves back to where it was recorded, with nothing dropped. A pause of the source's own
// (what follows comes as it is recorded) keeps its silence.
TEST(FrameAligner, SpeechHeldBackAfterSilenceTakesItsPlaceBackFromTheSilenceFilledIn) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    bool held_back;
    int speech_from_frame;  // where the first speech frame comes out
  };
  for (const Case c : {Case{"held back", true, 100}, Case{"the source's own pause", false, 169}}) {
    SCOPED_TRACE(c.name);
    CountedSide side;
    const auto t0 = side.t0;
    const auto deliver = [&](std::chrono::steady_clock::time_point now, float value) { side.deliver(now, ones(480, value)); };
    for (int k = 1; k <= 100; ++k) deliver(t0 + milliseconds(10 * k), 0.0f);
    for (int k = 1; k <= 70; ++k) {
      deliver(c.held_back ? t0 + milliseconds(1700) : t0 + milliseconds(1700 + 10 * (k - 1)), static_cast<float>(k));
    }
    for (int k = 71; k <= 600; ++k) {
      deliver(t0 + milliseconds(1700 + 10 * (c.held_back ? k - 70 : k - 1)), static_cast<float>(k));
    }
    const auto& a = side.clock;
    const auto frame = [&](int f) { return side.out[static_cast<std::size_t>(f) * kFrame]; };
    EXPECT_EQ(a.queue(Side::System).overflow_samples, 0u);
    ASSERT_GT(side.out.size(), static_cast<std::size_t>(c.speech_from_frame + 300) * kFrame);
    for (int f = 0; f < c.speech_from_frame; ++f) ASSERT_EQ(frame(f), 0.0f) << f;
    for (int k = 1; k <= 300; ++k) ASSERT_EQ(frame(c.speech_from_frame + k - 1), static_cast<float>(k)) << k;
    EXPECT_EQ(a.queue(Side::System).gaps, c.held_back ? 0u : 1u);
  }
}

// Seeded random deliveries through the capture count and the frame clock: a source that
// alternates speech (numbered samples) and digital silence, delivered every 10 ms, with freezes
// of up to 0.8 s after which the backlog comes at once or in a few quick bursts, or, now and
// then, is lost (the server never delivers it). With a clock patient enough for the freezes,
// after every delivery the queue holds what was written and not taken, and at the end every
// delivered numbered sample has come out once, in order, where it was recorded.
TEST(FrameAligner, RandomFreezesLoseNoSampleAndKeepTheOrder) {
  using std::chrono::microseconds;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull;
    const auto next = [&](std::uint64_t n) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state % n;
    };
    CountedSide side;
    float numbered = 0.0f;
    std::int64_t recorded_us = 0;  // when the next block's last sample is recorded
    std::int64_t now_us = 0;
    std::int64_t frozen_until_us = -1;
    // A loss is told from audio that comes late only once the deliveries have kept pace for a
    // while: freezes are kept that far from a loss.
    std::int64_t calm_until_us = 0;
    std::vector<std::vector<float>> backlog;
    std::vector<std::int64_t> recorded_at;  // per numbered sample, its place in the side's samples
    std::vector<float> delivered;           // the numbered samples handed over, in order
    bool speaking = false;
    const auto deliver = [&](std::int64_t at_us, const std::vector<float>& block) {
      side.deliver(side.t0 + microseconds(at_us), block);
      for (float v : block)
        if (v != 0.0f) delivered.push_back(v);
      const auto& q = side.clock.queue(Side::System);
      ASSERT_EQ(q.queue.size(), q.written - q.consumed);
    };
    for (int k = 0; k < 3000; ++k) {
      recorded_us += 10000;
      if (next(100) < 4) speaking = !speaking;
      std::vector<float> block(480, 0.0f);
      if (speaking) {
        for (std::size_t i = 0; i < block.size(); ++i) {
          block[i] = (numbered += 1.0f);
          recorded_at.push_back(recorded_us * 48 / 1000 - 480 + static_cast<std::int64_t>(i));
        }
      }
      backlog.push_back(std::move(block));
      now_us = recorded_us + static_cast<std::int64_t>(next(3000));  // ordinary unevenness
      if (frozen_until_us < 0 && recorded_us >= calm_until_us && next(100) < 2) {
        frozen_until_us = recorded_us + 100000 + static_cast<std::int64_t>(next(700000));
      }
      if (frozen_until_us >= 0 && recorded_us < frozen_until_us) continue;
      if (frozen_until_us >= 0 && recorded_us >= calm_until_us && next(3) == 0) {
        // Lost: what was recorded meanwhile never comes; the deliveries go on as recorded.
        backlog.erase(backlog.begin(), backlog.end() - 1);
        calm_until_us = recorded_us + 1500000;
        frozen_until_us = -1;
      }
      if (frozen_until_us >= 0) {
        // The backlog at once, or in two to four quick bursts.
        const std::size_t parts = 1 + next(4);
        const std::size_t each = (backlog.size() + parts - 1) / parts;
        for (std::size_t i = 0; i < backlog.size(); ++i) {
          ASSERT_NO_FATAL_FAILURE(deliver(now_us + static_cast<std::int64_t>(i / each) * 2000, backlog[i]));
        }
        frozen_until_us = -1;
      } else {
        ASSERT_NO_FATAL_FAILURE(deliver(now_us, backlog.front()));
      }
      backlog.clear();
    }
    EXPECT_EQ(side.clock.queue(Side::System).overflow_samples, 0u);
    std::size_t seen = 0;
    for (std::size_t at = 0; at < side.out.size(); ++at) {
      const float v = side.out[at];
      if (v == 0.0f) continue;
      ASSERT_LT(seen, delivered.size());
      ASSERT_EQ(v, delivered[seen]) << "at sample " << at;
      seen += 1;
      // Where it was recorded, give or take what the count takes for unevenness.
      const auto off = static_cast<std::int64_t>(at) - recorded_at[static_cast<std::size_t>(v) - 1];
      ASSERT_LE(std::abs(off), 48 * audio_capture::CaptureClock::kSlack.count())
          << "sample " << v << " came out " << off / 48 << " ms off its place";
    }
    // All but what the clock has not given out yet.
    EXPECT_GE(seen + 3 * 48000, delivered.size());
  }
}

namespace {
struct GateRun {
  MicGate gate;
  std::vector<float> loud = std::vector<float>(480, 0.1f);
  std::vector<float> quiet = std::vector<float>(480, 0.0f);
  std::vector<float> speech = std::vector<float>(480, 0.05f);
  // Runs n frames; returns how many were open.
  int run(int n, bool system_loud, bool mic_speaks) {
    int open = 0;
    for (int i = 0; i < n; ++i) {
      const auto& s = system_loud ? loud : quiet;
      const auto& m = mic_speaks ? speech : quiet;
      open += gate.step(s, m, m) ? 1 : 0;
    }
    return open;
  }
};
}  // namespace

TEST(MicGate, OpenWithoutSystemAudioAndShutDuringTheFirstEpisodesHold) {
  GateRun g;
  EXPECT_EQ(g.run(50, false, true), 50);
  // The first loud frame starts an episode; the running mean needs a few frames to pass 0.003.
  int open = g.run(299, true, true);
  EXPECT_LE(open, 3);
  EXPECT_EQ(g.gate.episodes, 1u);
  EXPECT_EQ(g.gate.episode_hold, 300u);
  EXPECT_EQ(g.gate.speech_score, 0u);  // untouched during the hold
  // After the hold, a microphone loud against the system audio opens the gate once the score passes 7.
  int after = g.run(20, true, true);
  EXPECT_GE(after, 10);
  EXPECT_GT(g.gate.speech_score, 7u);
}

TEST(MicGate, FortyQuietFramesOpenItAndALaterEpisodeHolds150) {
  GateRun g;
  g.run(320, true, false);  // first episode, its hold passes, no speech: shut
  EXPECT_EQ(g.run(10, true, false), 0);
  // System audio stops: the gate opens once the running mean has decayed and 40 quiet frames passed.
  int open = g.run(150, false, false);
  EXPECT_GT(open, 50);
  EXPECT_TRUE(g.gate.step(g.quiet, g.quiet, g.quiet));
  // A new episode after at least 100 quiet frames holds for 150 frames.
  g.run(5, true, true);
  EXPECT_EQ(g.gate.episodes, 2u);
  EXPECT_EQ(g.gate.episode_hold, 150u);
  EXPECT_EQ(g.run(140, true, true), 0);
}

TEST(MicGate, HangoverKeepsItOpenAfterTheScoreFalls) {
  GateRun g;
  g.run(320, true, true);  // through the hold, speech opens it
  ASSERT_TRUE(g.gate.step(g.loud, g.speech, g.speech));
  EXPECT_EQ(g.gate.hangover, 30u);
  // The microphone goes quiet: the score falls from 16 to 7 in 9 frames, then the hang-over runs.
  int open = g.run(60, true, false);
  EXPECT_GE(open, 9 + 28);
  EXPECT_LE(open, 9 + 30);
  EXPECT_FALSE(g.gate.step(g.loud, g.quiet, g.quiet));
}
