// A recogniser that hangs for a while and then answers again (whisper-server behind a relay that
// drops out for 20 s, losing what was on its way, while the other side goes on talking): the
// worker stuck behind the lost requests is replaced once, the user is told, and once the
// recogniser answers the requests it lost are sent again, the worker catches up without a
// second restart, and the next thing said turns into a line from that same worker. Judged by
// the pipeline's own records, not by how fast the machine gets there. (The supervisor's own
// unit tests show the resend itself, with a recogniser that loses exactly the requests sent
// while it is away.)
#include <gtest/gtest.h>

#include "live_pulse_support.h"

using namespace app_core::live;
using namespace std::chrono_literals;
using live_pulse::LivePulse;
using transcription::Source;

TEST_F(LivePulse, AfterAHungRecogniserAnswersAgainTheSameWorkerCatchesUpAndTheNextSpeechGivesALine) {
  if (!whisper_available()) GTEST_SKIP() << test_support::kRealWhisperSkip;
  ASSERT_NO_FATAL_FAILURE(start_whisper());
  const std::string talk_wav = turn("talk", "what is the budget for next quarter", 1.5);
  const std::string after = turn("after", "the deadline is friday", 0.0);

  live_pulse::HangingRelay relay(stt_port());
  ASSERT_GT(relay.port(), 0);
  LiveConfig cfg = live_config();
  cfg.use_mic = false;
  cfg.transcriber_factory = transcription::make_whisper_factory(relay.url(), "en");
  auto lines = std::make_shared<LineChannel>();
  auto started = start_live_pipeline(cfg, lines, audio_capture::make_system_backend());
  ASSERT_TRUE(started.ok()) << started.error().message();
  LivePipeline p = std::move(started).value();
  LiveShared& sh = *p.shared;
  live_pulse::StampedLines stamped(lines, p.shared);

  std::uint64_t answers_ms = 0;
  {
    // The other side talks, with pauses, all along.
    live_pulse::PlayLoop talk("virt_speaker", talk_wav);
    ASSERT_TRUE(stamped.wait_final(Source::System, 0, 120s)) << stamped.describe() << live_pulse::describe_events(p);
    // The recogniser hangs for 20 s, then answers again.
    relay.set_hung(true);
    const std::uint64_t hung_ms = sh.now_ms();
    const auto hang_ends = std::chrono::steady_clock::now() + 20s;
    // The lost request is given up and its worker replaced, and the user is told that nothing is
    // being transcribed (not that recognition recovered: it has not yet).
    ASSERT_TRUE(test_support::wait_until([&] { return live_pulse::count_events(p, "system-worker", "restart") == 1; }, 60s))
        << live_pulse::describe_events(p);
    ASSERT_TRUE(test_support::wait_until([&] {
      auto n = live_pulse::held_notice(sh, kSpeechServiceKey);
      return n && n->severity == 2 && n->text.rfind("Speech-to-text has not answered for ", 0) == 0;
    })) << live_pulse::describe_events(p);
    EXPECT_FALSE(live_pulse::held_notice(sh, "recovery-speech"));
    std::this_thread::sleep_until(hang_ends);  // the length of the hang, not a wait for anything
    relay.set_hung(false);
    answers_ms = sh.now_ms();
    ASSERT_GE(answers_ms, hung_ms + 20000);
  }

  // Once it answers, what it lost goes out again ("resend") and the worker catches up with what
  // was said meanwhile: no request in flight and nothing queued. (A request it sent only after
  // the hang needs no second try; one lost for good would hold the worker until the request
  // limit, 90 s, and a second restart.)
  ASSERT_TRUE(live_pulse::settle(p, Source::System, 0, std::chrono::minutes(3))) << live_pulse::describe_events(p);

  // Said after that: a line from the same worker (the one that replaced the first).
  const std::uint64_t spoken = sh.now_ms();
  auto said_after = [&](const auto& l) {
    // This speech's own line (a line of what came before may still arrive late).
    return l.segment.start_ms + 500 >= spoken && l.segment.kind == transcription::streamer::SegmentKind::Final;
  };
  ASSERT_TRUE(live_pulse::play("virt_speaker", after));
  auto line = stamped.wait_for(said_after, 60s);
  // A player on a busy sound server (PipeWire, seen once) may end "played" while the monitor
  // heard nothing at all (no rise in what the session records): it is said once more. A worker
  // that gives no line for new speech fails either way.
  for (int again = 0; !line && again < 2; ++again) {
    std::printf("no line 60 s after the speech was played; played again\n");
    ASSERT_TRUE(live_pulse::play("virt_speaker", after));
    line = stamped.wait_for(said_after, 60s);
  }
  const std::string events = live_pulse::describe_events(p);
  ASSERT_TRUE(line) << stamped.describe() << events;
  EXPECT_GE(line->segment.id, 100000u) << events;  // generation 1
  EXPECT_LT(line->segment.id, 200000u) << events;
  EXPECT_TRUE(LivePulse::whisper_line(line->segment.text)) << line->segment.text;

  // One restart of the worker while the recogniser hung, none after it answered again.
  std::size_t restarts = 0, resends = 0, sound_events = 0;
  for (const auto& e : live_event_ring_snapshot(p)) {
    // A sound server a starved machine did not run in time is recovered too (no concern here).
    if (e.component == "sound-server" || e.component == "system-capture" || e.component == "mic-capture" ||
        e.component == "audio") {
      ++sound_events;
    }
    if (e.component != "system-worker") continue;
    if (e.kind == "resend") ++resends;
    if (e.kind != "restart") continue;
    ++restarts;
    EXPECT_LT(e.t_ms, answers_ms) << events;
  }
  EXPECT_EQ(restarts, 1u) << events;
  // Once its side was answered again, the recovery was told.
  auto told = live_pulse::held_notice(sh, "recovery-speech");
  ASSERT_TRUE(told) << events;
  EXPECT_EQ(told->text, "Speech recognition was restarted automatically.");
  auto stats = stop_live_pipeline(std::move(p));
  // Each recovery is counted: the restart, and a resend where a request was lost on the way
  // (whether the new worker had one on its way during the hang depends on the machine's pace).
  EXPECT_LE(resends, 1u) << events;
  EXPECT_GE(stats.recoveries, restarts + resends) << events;
  EXPECT_LE(stats.recoveries, restarts + resends + sound_events) << events;
}
