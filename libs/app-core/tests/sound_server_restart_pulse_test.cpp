// The sound server killed and started again five times in one live session (tools/dev/
// sound-server.sh, on PulseAudio or PipeWire), the output following the desktop's default and
// the microphone pinned: each time both capture streams end with the server, the session waits
// for it (spending none of its restart budget) and reopens both once it is back, both sides'
// recoveries are told and counted, no give-up notice and no "Audio device error" shows, the
// output is never switched to the placeholder the server puts up while its devices come back,
// and the other side's speech keeps turning into lines. The recogniser is whisper-server with
// the fixed-sentence model: the lines' words do not matter here, their coming does.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>

#include "live_pulse_support.h"
#include "notice_log.h"

using namespace app_core::live;
using namespace std::chrono_literals;
using live_pulse::LivePulse;
using notice_log::NoticeLog;
using transcription::Source;

namespace {

bool sound_server(const char* what) {
  return std::system((std::string(VQ_SOUND_SERVER) + " " + what).c_str()) == 0;
}

// The server's processes, signalled directly: a freeze that must last an exact time does not
// wait for a script to start on a busy machine.
std::vector<pid_t> sound_server_pids() {
  std::vector<pid_t> pids;
  if (FILE* f = ::popen((std::string(VQ_SOUND_SERVER) + " pids").c_str(), "r")) {
    long pid = 0;
    while (std::fscanf(f, "%ld", &pid) == 1) pids.push_back(static_cast<pid_t>(pid));
    ::pclose(f);
  }
  return pids;
}
bool signal_all(const std::vector<pid_t>& pids, int sig) {
  bool sent = false;
  for (pid_t pid : pids) sent = ::kill(pid, sig) == 0 || sent;
  return sent;
}

// How the user is told that a side is back after the server's return: its capture was
// restarted, or (when the server was back before the side's device) the device reconnected. Read
// from the notices as they were set, so that one a busy machine's test reads late still counts.
bool told_since(NoticeLog& log, const char* recovery_key, const std::string& recovery_text, const char* device_key,
                const std::string& reconnected_text, std::uint64_t from) {
  for (const auto& s : log.seen()) {
    if (s.t_ms < from) continue;
    if ((s.notice.key == recovery_key && s.notice.text == recovery_text) ||
        (s.notice.key == device_key && s.notice.text == reconnected_text)) {
      return true;
    }
  }
  return false;
}

// The highest severity of the notices set about sound since `from`. The speech service's own
// notice is left out: a busy machine's recogniser may fall behind, which is not the sound's doing.
std::uint8_t worst_sound_notice(NoticeLog& log, std::uint64_t from) {
  std::uint8_t worst = 0;
  for (const auto& s : log.seen()) {
    if (s.t_ms >= from && s.notice.key != app_core::live::kSpeechServiceKey) worst = std::max(worst, s.notice.severity);
  }
  return worst;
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
  NoticeLog log(sh);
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
      return told_since(log, "recovery-system-capture", "System-audio capture was restarted automatically.",
                        "out-switch", "Audio output \u201cVirtualSpeaker\u201d reconnected.", from) &&
             told_since(log, "recovery-mic-capture", "Microphone capture was restarted automatically.", "mic-switch",
                        "Microphone \u201cVirtualMic\u201d reconnected.", from);
    })) << log.describe() << live_pulse::describe_events(p);
    EXPECT_GE(sh.recoveries.load(), recoveries + 2);

    // Nothing gave up or failed, and the output stayed on the real speakers throughout.
    EXPECT_LE(worst_sound_notice(log, from), 1) << log.describe();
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

// A sound server whose only output is its stand-in ("Dummy Output", auto_null: PipeWire's when
// no real output is left, PulseAudio's always-sink, loaded here by the test) when a session that
// follows the default output starts: the session does not record the stand-in while it says all
// is well. It starts without an output, says so as during a session ("No audio output device is
// available right now. Waiting for one."), and takes the real speakers once they come (on
// PipeWire also when WirePlumber, having lost its choice, names no default for them).
TEST_F(LivePulse, ASessionStartedWithOnlyThePlaceholderOutputWaitsForARealOne) {
  if (!whisper_available()) GTEST_SKIP() << test_support::kRealWhisperSkip;
  ASSERT_NO_FATAL_FAILURE(start_whisper());
  const std::string talk = turn("talk", "what is the budget for next quarter", 1.0);
  test_support::ShellAtEnd restore{std::string(VQ_SOUND_SERVER) + " restart"};
  for (const char* device : {"source_name=virt_mic", "sink_name=mic_feed", "sink_name=virt_speaker"}) {
    ASSERT_TRUE(test_support::unload_module_of(device))
        << device << "\n" << live_pulse::command_output("pactl list short modules");
  }
  std::optional<test_support::NullSink> own_dummy;
  const char* sound = std::getenv("VQ_SOUND");
  if (sound && std::string(sound) == "pipewire") {
    // WirePlumber puts its own in place.
    ASSERT_TRUE(test_support::wait_until([] {
      return live_pulse::command_output("pactl get-default-sink 2>/dev/null") == "auto_null\n";
    })) << live_pulse::command_output("pactl list short sinks");
  } else {
    own_dummy.emplace("auto_null", "Dummy_Output");
    ASSERT_TRUE(own_dummy->ok()) << own_dummy->error();
    ASSERT_TRUE(own_dummy->make_default());
  }

  LiveConfig cfg = live_config();
  cfg.output_device.reset();
  cfg.use_mic = false;
  auto lines = std::make_shared<LineChannel>();
  auto started = start_live_pipeline(cfg, lines, audio_capture::make_system_backend());
  ASSERT_TRUE(started.ok()) << started.error().message();
  LivePipeline p = std::move(started).value();
  LiveShared& sh = *p.shared;
  live_pulse::StampedLines stamped(lines, p.shared);
  EXPECT_EQ(p.system_device_name, "");
  auto summary = live_notice_summary(p);
  EXPECT_EQ(summary.text, kNoOutputText);
  EXPECT_EQ(summary.worst, 1);
  for (const auto& source : test_support::recorded_sources()) EXPECT_NE(source, "auto_null.monitor");
  ASSERT_TRUE(test_support::wait_until([&] { return sh.frames_processed.load() > 200; }));  // the session runs
  EXPECT_EQ(live_notice_summary(p).text, kNoOutputText);
  for (const auto& source : test_support::recorded_sources()) EXPECT_NE(source, "auto_null.monitor");

  // The speakers come back and are made the default: the session takes them and hears them.
  test_support::NullSink speakers("virt_speaker", "VirtualSpeaker");
  ASSERT_TRUE(speakers.ok()) << speakers.error();
  ASSERT_TRUE(speakers.make_default());
  ASSERT_TRUE(test_support::wait_until([&] { return live_pulse::count_events(p, "system-capture", "reopened") >= 1; },
                                       120s))
      << live_pulse::describe_events(p) << live_pulse::describe_capture(p);
  EXPECT_EQ(live_device_names(p).system, "VirtualSpeaker");
  EXPECT_EQ(live_pulse::count_events(p, "system-capture", "device-switched"), 1u) << live_pulse::describe_events(p);
  const std::uint64_t from = sh.now_ms();
  live_pulse::PlayLoop other_side("virt_speaker", talk);
  ASSERT_TRUE(stamped.wait_final(Source::System, from, 120s)) << stamped.describe() << live_pulse::describe_events(p);
  const auto recorded = test_support::recorded_sources();
  EXPECT_NE(std::find(recorded.begin(), recorded.end(), "virt_speaker.monitor"), recorded.end());
  other_side.stop();
  stop_live_pipeline(std::move(p));
}

// The sound server restarted, then away for 40 s, in one session with both devices named: while
// it is away or back without its devices yet the session says that the sound server is not
// running or is restarting, never that a device is disconnected or could not be reopened, and
// nothing goes to "failed"; both sides come back on their own devices each time.
TEST_F(LivePulse, TheSoundServersAbsenceIsToldAsTheServersNotADevicesAndNeverFails) {
  if (!whisper_available()) GTEST_SKIP() << test_support::kRealWhisperSkip;
  ASSERT_NO_FATAL_FAILURE(start_whisper());
  const std::string talk = turn("talk", "what is the budget for next quarter", 1.0);
  auto lines = std::make_shared<LineChannel>();
  auto started = start_live_pipeline(live_config(), lines, audio_capture::make_system_backend());
  ASSERT_TRUE(started.ok()) << started.error().message();
  LivePipeline p = std::move(started).value();
  LiveShared& sh = *p.shared;
  live_pulse::StampedLines stamped(lines, p.shared);
  NoticeLog log(sh);

  struct Absence {
    const char* name;
    std::uint64_t away_ms;  // how long the server stays away (0: restarted at once)
  };
  for (const Absence& absence : {Absence{"restart", 0}, Absence{"away for 40 s", 40000}}) {
    SCOPED_TRACE(absence.name);
    const std::uint64_t from = sh.now_ms();
    ASSERT_TRUE(sound_server("stop"));
    ASSERT_TRUE(test_support::wait_until([&] {
      return live_pulse::count_events(p, "system-capture", "stream-ended", from) == 1 &&
             live_pulse::count_events(p, "mic-capture", "stream-ended", from) == 1;
    })) << live_pulse::describe_events(p);
    if (absence.away_ms) {
      ASSERT_TRUE(test_support::wait_until([&] { return live_notice_summary(p).text == kSoundServerText; }))
          << live_notice_summary(p).text << "\n" << log.describe();
      // The absence itself (the session's clock; what is judged is what was shown meanwhile).
      ASSERT_TRUE(test_support::wait_until([&] { return sh.now_ms() >= from + absence.away_ms; }, 120s));
      EXPECT_EQ(live_notice_summary(p).text, kSoundServerText);
    }
    ASSERT_TRUE(sound_server("start"));
    play_quiet();
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          return live_pulse::count_events(p, "system-capture", "reopened", from) >= 1 &&
                 live_pulse::count_events(p, "mic-capture", "reopened", from) >= 1 && !sh.stream_ended[0].load() &&
                 !sh.stream_ended[1].load();
        },
        120s))
        << live_pulse::describe_events(p) << log.describe();
    const std::uint64_t reopened = sh.now_ms();
    live_pulse::PlayLoop other_side("virt_speaker", talk);
    ASSERT_TRUE(stamped.wait_final(Source::System, reopened, 120s)) << stamped.describe() << live_pulse::describe_events(p);
  }

  bool told_server = false;
  for (const auto& s : log.seen()) {
    const std::string& key = s.notice.key;
    told_server = told_server || key == kSoundServerKey;
    EXPECT_TRUE(key != "out-device" && key != "mic-device" && key != "out-reopen" && key != "mic-reopen")
        << "a device's text for the server's absence: " << s.notice.text << "\n" << log.describe();
    EXPECT_LE(s.notice.severity, 1) << s.notice.text;
  }
  EXPECT_TRUE(told_server) << log.describe();
  EXPECT_EQ(live_pulse::count_events(p, "system-capture", "gave-up") + live_pulse::count_events(p, "mic-capture", "gave-up") +
                live_pulse::count_events(p, "audio", "gave-up"),
            0u)
      << live_pulse::describe_events(p);
  EXPECT_EQ(live_device_names(p).system, "VirtualSpeaker");
  EXPECT_EQ(live_device_names(p).mic, "VirtualMic");
  stop_live_pipeline(std::move(p));
}

// The sound server frozen for a minute in the middle of a session (its processes stopped where
// they stand: connections and streams stay open, nothing is answered or delivered, as with a
// server that hangs or swaps), then let go on. The session tells it as the server's absence, not
// as a device's (no "Reconnecting the microphone ..."), spends none of its restart budget on it
// and never gives up or fails, says the server's return when it answers again, and the speech of
// both sides turns into lines again.
TEST_F(LivePulse, AFrozenSoundServerIsToldAsTheServersAbsenceAndTheSessionCarriesOnWhenItAnswers) {
  if (!whisper_available()) GTEST_SKIP() << test_support::kRealWhisperSkip;
  ASSERT_NO_FATAL_FAILURE(start_whisper());
  const std::string talk = turn("talk", "what is the budget for next quarter", 1.0);
  auto lines = std::make_shared<LineChannel>();
  auto started = start_live_pipeline(live_config(), lines, audio_capture::make_system_backend());
  ASSERT_TRUE(started.ok()) << started.error().message();
  LivePipeline p = std::move(started).value();
  LiveShared& sh = *p.shared;
  live_pulse::StampedLines stamped(lines, p.shared);
  NoticeLog log(sh);
  {
    live_pulse::PlayLoop you("mic_feed", talk);
    ASSERT_TRUE(stamped.wait_final(Source::Mic, 0, 120s)) << stamped.describe() << live_pulse::describe_events(p);
  }

  test_support::ShellAtEnd thaw{std::string(VQ_SOUND_SERVER) + " thaw"};  // the tests after it find it answering
  const std::uint64_t from = sh.now_ms();
  ASSERT_TRUE(sound_server("freeze"));
  ASSERT_TRUE(test_support::wait_until([&] { return live_pulse::count_events(p, "sound-server", "away", from) == 1; },
                                       120s))
      << live_pulse::describe_events(p);
  ASSERT_TRUE(test_support::wait_until([&] { return live_notice_summary(p).text == kSoundServerText; }))
      << live_notice_summary(p).text << "\n" << log.describe();
  // The freeze itself (the session's clock; what is judged is what was shown meanwhile).
  const auto away = live_pulse::first_event(p, "sound-server", "away", from);
  const std::uint64_t frozen = away->t_ms;
  // The server that does not answer is named as the one that runs.
  const char* sound = std::getenv("VQ_SOUND");
  const bool pipewire = sound && std::string(sound) == "pipewire";
  EXPECT_NE(away->detail.find(pipewire ? "PipeWire" : "PulseAudio"), std::string::npos) << away->detail;
  EXPECT_EQ(away->detail.find(pipewire ? "PulseAudio" : "PipeWire"), std::string::npos) << away->detail;
  ASSERT_TRUE(test_support::wait_until([&] { return sh.now_ms() >= frozen + 60000; }, 120s));
  EXPECT_EQ(live_notice_summary(p).text, kSoundServerText);

  ASSERT_TRUE(sound_server("thaw"));
  ASSERT_TRUE(test_support::wait_until([&] { return live_pulse::count_events(p, "sound-server", "back", from) == 1; },
                                       120s))
      << live_pulse::describe_events(p) << log.describe();
  const std::uint64_t back = live_pulse::first_event(p, "sound-server", "back", from)->t_ms;
  play_quiet();  // the fixture's players gave up while it did not answer
  // PipeWire now and then comes out of a long freeze mixing nothing into a sink: a recording of
  // its own, started then, hears digital silence while players play into it, for minutes. That
  // is the server's fault, and nothing of the session can be judged until the server delivers
  // what is played; it is waited for, and the case is skipped, saying so, when it never does.
  const auto server_delivers = [&](const char* source) {
    return test_support::wait_until([&] { return live_pulse::fresh_rms(source) > 0.01; }, 90s);
  };
  {
    live_pulse::PlayLoop you("mic_feed", talk);
    if (!server_delivers("virt_mic")) {
      GTEST_SKIP() << "the sound server delivers nothing played into mic_feed after its freeze\n"
                   << live_pulse::describe_capture(p);
    }
    ASSERT_TRUE(stamped.wait_final(Source::Mic, back, 120s))
        << stamped.describe() << live_pulse::describe_events(p) << live_pulse::describe_capture(p);
  }
  {
    live_pulse::PlayLoop other_side("virt_speaker", talk);
    if (!server_delivers("virt_speaker.monitor")) {
      GTEST_SKIP() << "the sound server delivers nothing played into virt_speaker after its freeze\n"
                   << live_pulse::describe_capture(p);
    }
    ASSERT_TRUE(stamped.wait_final(Source::System, back, 120s))
        << stamped.describe() << live_pulse::describe_events(p) << live_pulse::describe_capture(p);
  }

  bool told_away = false, told_back = false;
  for (const auto& s : log.seen()) {
    const std::string& key = s.notice.key;
    told_away = told_away || (key == kSoundServerKey && s.notice.text == kSoundServerText);
    told_back = told_back || (key == kSoundServerRecoveryKey && s.notice.text == kSoundServerBackText && s.t_ms >= back);
    EXPECT_TRUE(key == kSoundServerKey || key.rfind("recovery-", 0) == 0)
        << "a device's text for the server's absence: " << s.notice.text << "\n" << log.describe();
    EXPECT_LE(s.notice.severity, 1) << s.notice.text;
  }
  EXPECT_TRUE(told_away) << log.describe();
  EXPECT_TRUE(told_back) << log.describe();
  for (const auto& e : live_event_ring_snapshot(p)) {
    EXPECT_NE(e.kind, "gave-up") << e.component << ": " << e.detail;
    EXPECT_EQ(e.detail.rfind("attempt ", 0), std::string::npos) << "a reopen try spent on the server: " << e.detail;
  }
  EXPECT_EQ(live_device_names(p).system, "VirtualSpeaker");
  EXPECT_EQ(live_device_names(p).mic, "VirtualMic");
  stop_live_pipeline(std::move(p));
}

// The sound server freezes for 0.7 s while a clip plays (0, 100 and 300 ms after the player
// starts), then hands over what it held back all at once. Each block keeps the time it was
// recorded: with a clock that can wait that long, none of it is pushed late behind silence and
// dropped, and each clip has its line where it was played.
TEST_F(LivePulse, AudioASoundServerHeldBackKeepsItsPlaceAndNothingOfItIsLost) {
  if (!whisper_available()) GTEST_SKIP() << test_support::kRealWhisperSkip;
  ASSERT_NO_FATAL_FAILURE(start_whisper());
  const std::string wav = speech("clip", "the budget is ready", 0.0);
  auto lines = std::make_shared<LineChannel>();
  auto started = start_live_pipeline(live_pulse::with_patient_clock(live_config()), lines,
                                     audio_capture::make_system_backend());
  ASSERT_TRUE(started.ok()) << started.error().message();
  LivePipeline p = std::move(started).value();
  LiveShared& sh = *p.shared;
  live_pulse::StampedLines stamped(lines, p.shared);
  test_support::ShellAtEnd thaw{std::string(VQ_SOUND_SERVER) + " thaw"};  // the tests after it find it answering
  const auto server = sound_server_pids();
  ASSERT_FALSE(server.empty());
  const std::chrono::milliseconds delays[] = {0ms, 100ms, 300ms};
  const auto clips = live_pulse::play_clips(sh, wav, 3, [&](int i) {
    std::this_thread::sleep_for(delays[i % 3]);
    ASSERT_TRUE(signal_all(server, SIGSTOP));
    std::this_thread::sleep_for(700ms);  // the length of the freeze, not a wait for anything
    ASSERT_TRUE(signal_all(server, SIGCONT));
  });
  const std::uint64_t from = clips.front().at_ms - 500;
  ASSERT_TRUE(live_pulse::every_clip_heard_and_settled(p, clips, stamped, from));
  const std::string context =
      live_pulse::describe_events(p) + live_pulse::describe_clips(clips) + live_pulse::describe_capture(p);
  live_pulse::expect_one_line_per_clip(clips, stamped, context, from);
  // Nothing the server handed over ran ahead of the clock and was dropped. (What a server lost
  // of a freeze itself is silence where it was, among the clock's gaps.)
  EXPECT_EQ(sh.queue_overflow_samples.load(), 0u) << context;
  stop_live_pipeline(std::move(p));
}
