// The sound server killed and started again five times in one live session (tools/dev/
// sound-server.sh, on PulseAudio or PipeWire), the output following the desktop's default and
// the microphone pinned: each time both capture streams end with the server, the session waits
// for it (spending none of its restart budget) and reopens both once it is back, both sides'
// recoveries are told and counted, no give-up notice and no "Audio device error" shows, the
// output is never switched to the placeholder the server puts up while its devices come back,
// and the other side's speech keeps turning into lines. The recogniser is whisper-server with
// the fixed-sentence model: the lines' words do not matter here, their coming does.
#include <gtest/gtest.h>

#include "live_pulse_support.h"

using namespace app_core::live;
using namespace std::chrono_literals;
using live_pulse::LivePulse;
using transcription::Source;

namespace {

bool sound_server(const char* what) {
  return std::system((std::string(VQ_SOUND_SERVER) + " " + what).c_str()) == 0;
}

// How the user is told that a side is back after the server's return: its capture was
// restarted, or (when the server was back before the side's device) the device reconnected.
bool told_since(LiveShared& sh, const char* recovery_key, const std::string& recovery_text, const char* device_key,
                const std::string& reconnected_text, std::uint64_t from) {
  if (auto n = live_pulse::held_notice(sh, recovery_key, 15000); n && n->text == recovery_text && n->set_ms >= from) {
    return true;
  }
  auto n = live_pulse::held_notice(sh, device_key, 8000);
  return n && n->text == reconnected_text && n->set_ms >= from;
}

}  // namespace

TEST_F(LivePulse, FiveSoundServerRestartsInOneSessionAreRecoveredAndToldEachTime) {
  if (!whisper_available()) GTEST_SKIP() << test_support::kRealWhisperSkip;
  ASSERT_NO_FATAL_FAILURE(start_whisper());
  // Speech with pauses, as in a call.
  const std::string talk = turn("talk", "what is the budget for next quarter", 1.0);

  LiveConfig cfg = live_config();
  cfg.output_device.reset();  // follows the desktop's default output (virt_speaker)
  auto lines = std::make_shared<LineChannel>();
  auto started = start_live_pipeline(cfg, lines, audio_capture::make_system_backend());
  ASSERT_TRUE(started.ok()) << started.error().message();
  LivePipeline p = std::move(started).value();
  LiveShared& sh = *p.shared;
  ASSERT_EQ(p.system_device_name, "VirtualSpeaker");
  live_pulse::StampedLines stamped(lines, p.shared);
  {
    live_pulse::PlayLoop other_side("virt_speaker", talk);
    ASSERT_TRUE(stamped.wait_final(Source::System, 0, 120s)) << stamped.describe() << live_pulse::describe_events(p);
  }

  for (std::uint64_t restart = 1; restart <= 5; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    const std::uint64_t from = sh.now_ms();
    const std::uint64_t recoveries = sh.recoveries.load();

    // The server goes away: both streams end with it.
    ASSERT_TRUE(sound_server("stop"));
    ASSERT_TRUE(test_support::wait_until([&] {
      return live_pulse::count_events(p, "system-capture", "stream-ended", from) == 1 &&
             live_pulse::count_events(p, "mic-capture", "stream-ended", from) == 1;
    })) << live_pulse::describe_events(p);
    EXPECT_LE(sh.stream_errors.load(), 2u);  // the page's "Audio device error" needs 3

    // It comes back with the same devices (the session may reopen both before the start
    // command, which waits for the devices to be the defaults again, returns): both sides are
    // reopened and told.
    ASSERT_TRUE(sound_server("start"));
    play_quiet();
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          return live_pulse::count_events(p, "system-capture", "reopened", from) >= 1 &&
                 live_pulse::count_events(p, "mic-capture", "reopened", from) >= 1 && sh.stream_errors.load() == 0 &&
                 !sh.stream_ended[0].load() && !sh.stream_ended[1].load();
        },
        120s))
        << live_pulse::describe_events(p);
    ASSERT_TRUE(test_support::wait_until([&] {
      return told_since(sh, "recovery-system-capture", "System-audio capture was restarted automatically.",
                        "out-switch", "Audio output \u201cVirtualSpeaker\u201d reconnected.", from) &&
             told_since(sh, "recovery-mic-capture", "Microphone capture was restarted automatically.", "mic-switch",
                        "Microphone \u201cVirtualMic\u201d reconnected.", from);
    })) << live_notice_summary(p).text << "\n" << live_pulse::describe_events(p);
    EXPECT_GE(sh.recoveries.load(), recoveries + 2);

    // Nothing gave up or failed, and the output stayed on the real speakers throughout.
    EXPECT_LE(live_pulse::worst_held(sh), 1) << live_notice_summary(p).text;
    EXPECT_EQ(live_pulse::count_events(p, "system-capture", "gave-up") + live_pulse::count_events(p, "mic-capture", "gave-up") +
                  live_pulse::count_events(p, "audio", "gave-up"),
              0u)
        << live_pulse::describe_events(p);
    EXPECT_EQ(live_pulse::count_events(p, "system-capture", "device-switched"), 0u) << live_pulse::describe_events(p);
    EXPECT_EQ(live_device_names(p).system, "VirtualSpeaker");
    EXPECT_EQ(live_device_names(p).mic, "VirtualMic");

    // The other side's speech turns into lines again.
    const std::uint64_t reopened = sh.now_ms();
    live_pulse::PlayLoop other_side("virt_speaker", talk);
    ASSERT_TRUE(stamped.wait_final(Source::System, reopened, 120s)) << stamped.describe() << live_pulse::describe_events(p);
  }

  auto stats = stop_live_pipeline(std::move(p));
  EXPECT_GE(stats.recoveries, 10u);
  EXPECT_EQ(stats.stream_errors, 0u);
  EXPECT_EQ(stats.resample_errors, 0u);
}
