// A recogniser that hangs for a while and then answers again (the stand-in of tools/dev/stt
// behind a relay that drops out for 20 s, losing what was on its way, while the other side goes
// on talking): once it answers, the next thing said turns into lines at once, without a second
// restart of the worker, and the user is told that speech recognition was restarted.
#include <gtest/gtest.h>

#include "live_pulse_support.h"
#include "test_support/processes.h"

using namespace app_core::live;
using namespace std::chrono_literals;
using live_pulse::LivePulse;

TEST_F(LivePulse, AfterAHungRecogniserAnswersAgainTheNextSpeechGivesLinesAtOnce) {
  const std::string talk_wav = turn("talk", "what is the budget for next quarter", 1.5);
  const std::string after = turn("after", "the deadline is friday", 0.0);

  live_pulse::HangingRelay relay(port_);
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
    ASSERT_TRUE(stamped.wait_for([](const auto& l) { return live_pulse::has_word(l.segment.text, "budget"); }, 60s))
        << stamped.describe() << live_pulse::describe_events(p);
    // The recogniser hangs for 20 s, then answers again.
    relay.set_hung(true);
    const std::uint64_t hung_ms = sh.now_ms();
    const auto hang_ends = std::chrono::steady_clock::now() + 20s;
    // Audio piles up behind the lost request: the worker is replaced, and the user is told.
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          return live_notice_summary(p).text.find("Speech recognition was restarted automatically.") != std::string::npos;
        },
        30s))
        << live_notice_summary(p).text << "\n"
        << live_pulse::describe_events(p);
    EXPECT_TRUE(live_pulse::first_event(p, "system-worker", "restart")) << live_pulse::describe_events(p);
    std::this_thread::sleep_until(hang_ends);  // the length of the hang, not a wait for anything
    relay.set_hung(false);
    answers_ms = sh.now_ms();
    ASSERT_GE(answers_ms, hung_ms + 20000);
  }
  // The other side stops mid-sentence and, after a pause as long as its others, says something
  // new (not run together with what it broke off).
  std::this_thread::sleep_for(1500ms);

  // Said after the recogniser answers again: lines within 3 s of the speech's end. The grammar-
  // bound recogniser now and then hears nothing; then it is said again (up to five times), each
  // try measured from its own end.
  std::optional<live_pulse::StampedLines::Line> line;
  std::uint64_t spoken_end_ms = 0;
  for (int attempt = 0; attempt < 5 && !line; ++attempt) {
    const std::uint64_t from = sh.now_ms();
    ASSERT_TRUE(live_pulse::play("virt_speaker", after));
    spoken_end_ms = sh.now_ms();
    line = stamped.wait_for(
        [&](const auto& l) {
          return l.t_ms >= from && (live_pulse::has_word(l.segment.text, "deadline") ||
                                    live_pulse::has_word(l.segment.text, "friday"));
        },
        20s);
  }
  const std::string events = live_pulse::describe_events(p);
  ASSERT_TRUE(line) << stamped.describe() << events;
  EXPECT_LE(line->t_ms, spoken_end_ms + 3000) << "spoken until " << spoken_end_ms << " ms\n"
                                                 << stamped.describe() << events;

  // One restart of the worker while the recogniser hung, none after it answered again; the
  // user was told.
  std::size_t restarts = 0;
  for (const auto& e : live_event_ring_snapshot(p)) {
    if (e.component != "system-worker" || e.kind != "restart") continue;
    ++restarts;
    EXPECT_LT(e.t_ms, answers_ms) << events;
  }
  EXPECT_EQ(restarts, 1u) << events;
  auto stats = stop_live_pipeline(std::move(p));
  EXPECT_GE(stats.recoveries, 1u);
}
