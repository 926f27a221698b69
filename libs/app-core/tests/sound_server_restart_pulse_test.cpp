// The sound server killed and started again in the middle of a live session (tools/dev/
// sound-server.sh, on PulseAudio or PipeWire): both capture streams end with it, the session
// reopens them as soon as the server is back, the other side's speech keeps turning into lines
// and the user is told what happened.
#include <gtest/gtest.h>

#include "live_pulse_support.h"

using namespace app_core::live;
using namespace std::chrono_literals;
using live_pulse::LivePulse;

namespace {

bool sound_server(const char* what) {
  return std::system((std::string(VQ_SOUND_SERVER) + " " + what).c_str()) == 0;
}

}  // namespace

TEST_F(LivePulse, AfterTheSoundServerRestartsCaptureIsReopenedAndLinesKeepComing) {
  // Speech with pauses, as in a call: something said, then a pause.
  const std::string before = turn("before", "what is the budget for next quarter", 1.5);
  // After the restart, short turns: the recogniser now and then hears nothing in one, and the
  // next follows two seconds later.
  const std::string after = turn("after", "goodbye", 1.0);

  LiveConfig cfg = live_config();
  auto lines = std::make_shared<LineChannel>();
  auto started = start_live_pipeline(cfg, lines, audio_capture::make_system_backend());
  ASSERT_TRUE(started.ok()) << started.error().message();
  LivePipeline p = std::move(started).value();
  LiveShared& sh = *p.shared;
  live_pulse::StampedLines stamped(lines, p.shared);

  {
    live_pulse::PlayLoop talk("virt_speaker", before);
    ASSERT_TRUE(stamped.wait_for([](const auto& l) { return live_pulse::has_word(l.segment.text, "budget"); }, 60s))
        << stamped.describe() << live_pulse::describe_events(p) << "blocks " << sh.system_blocks.load() << " level "
        << sh.level(transcription::Source::System) << " decodes " << sh.workers[0].status->decodes.load() << " errors "
        << sh.stt_errors.load() << " frames " << sh.frames_processed.load();
  }

  // The server goes away: both streams end with it.
  ASSERT_TRUE(sound_server("stop"));
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (sh.stream_errors.load() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_GE(sh.stream_errors.load(), 2u) << live_pulse::describe_events(p);

  // The other side goes on talking (its player tries again until the server answers), and the
  // server comes back with the same devices.
  live_pulse::PlayLoop talk("virt_speaker", after);
  ASSERT_TRUE(sound_server("start"));
  const std::uint64_t back_ms = sh.now_ms();
  play_quiet();
  auto line = stamped.wait_for(
      [&](const auto& l) {
        return l.t_ms >= back_ms && live_pulse::has_word(l.segment.text, "goodbye");
      },
      60s);
  const std::string events = live_pulse::describe_events(p);
  ASSERT_TRUE(line) << stamped.describe() << events;
  // Lines come within 5 s of the server's return, by the session's own clock.
  EXPECT_LE(line->t_ms - back_ms, 5000u) << stamped.describe() << events;

  // Both sides ended with the server and were reopened once it was back (the start command
  // returns a moment after the server answers, when it has checked the devices), and the user
  // is told.
  for (const char* component : {"system-capture", "mic-capture"}) {
    SCOPED_TRACE(component);
    auto ended = live_pulse::first_event(p, component, "stream-ended");
    ASSERT_TRUE(ended) << events;
    auto reopened = live_pulse::first_event(p, component, "reopened", ended->t_ms);
    ASSERT_TRUE(reopened) << events;
    EXPECT_LE(reopened->t_ms, back_ms + 5000) << events;
  }
  auto notice = live_notice_summary(p);
  EXPECT_EQ(notice.worst, 1) << notice.text;
  EXPECT_NE(notice.text.find("capture was restarted automatically."), std::string::npos) << notice.text;
  EXPECT_EQ(notice.text.find("Reconnecting"), std::string::npos) << notice.text;
  EXPECT_GE(notice.recoveries, 2u);

  talk.stop();
  auto stats = stop_live_pipeline(std::move(p));
  EXPECT_GE(stats.stream_errors, 2u);
  EXPECT_EQ(stats.resample_errors, 0u);
}
