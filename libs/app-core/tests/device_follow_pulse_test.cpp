// Device following on the real sound server of tools/dev/with-services.sh (PulseAudio or
// PipeWire), with sinks and a microphone of the tests' own so that the shared virtual speaker
// and microphone stay as they are. A session that follows the default output follows it when
// its device goes and when the desktop picks another; a session pinned to its devices, as the
// device menu pins them, never records anything else: read from the server's own list, no
// recording of the session is on another device whatever the desktop or the server does, and
// what the user says only ever comes out as the user. The recogniser is whisper-server with the
// fixed-sentence model: which side a line comes from is what these tests read.
#include <gtest/gtest.h>

#include <algorithm>

#include "app_core/supervisor.h"
#include "live_pulse_support.h"

using namespace app_core::live;
using namespace std::chrono_literals;
using live_pulse::count_events;
using live_pulse::LivePulse;
using test_support::NullSink;
using test_support::RemapMicrophone;
using transcription::Source;

namespace {

// Whether every recording of this process (the capture streams and the output's peak meter) is
// on one of `allowed`, as the sound server lists them.
::testing::AssertionResult records_only(const std::vector<std::string>& allowed) {
  const auto sources = test_support::recorded_sources();
  for (const auto& s : sources) {
    if (std::find(allowed.begin(), allowed.end(), s) == allowed.end()) {
      return ::testing::AssertionFailure() << "a recording is on \"" << s << "\": " << testing::PrintToString(sources);
    }
  }
  return ::testing::AssertionSuccess() << testing::PrintToString(sources);
}

// A recording that follows the desktop's default microphone (a parecord told no device): once
// the server has moved it to `source`, it has acted on the new defaults.
bool server_followed_default_microphone(const std::string& source) {
  const pid_t follower = ::fork();
  if (follower == 0) {
    ::execlp("parecord", "parecord", "/dev/null", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const bool moved = test_support::wait_until(
      [&] { return test_support::recorded_sources(follower) == std::vector<std::string>{source}; });
  ::kill(follower, SIGTERM);
  ::waitpid(follower, nullptr, 0);
  return moved;
}

// Waits until every recording of this process is on one of `allowed` (a stream that was just
// replaced takes the server a moment to drop).
bool comes_to_record_only(const std::vector<std::string>& allowed) {
  return test_support::wait_until([&] { return static_cast<bool>(records_only(allowed)); });
}

}  // namespace

TEST_F(LivePulse, AFollowedOutputIsFollowedWhenItGoesAndWhenTheDesktopPicksAnother) {
  if (!whisper_available()) GTEST_SKIP() << test_support::kRealWhisperSkip;
  ASSERT_NO_FATAL_FAILURE(start_whisper());
  test_support::RestoreDefaultDevices restore;
  const std::string talk = turn("talk", "what is the budget for next quarter", 1.0);

  auto first = std::make_unique<NullSink>("vq_follow_a", "FollowA");
  ASSERT_TRUE(first->ok()) << first->error();
  ASSERT_TRUE(first->make_default());
  play_quiet_into("vq_follow_a");

  LiveConfig cfg = live_config();
  cfg.output_device.reset();  // follows the default output
  cfg.use_mic = false;
  cfg.device_poll_ms = 300;
  auto lines = std::make_shared<LineChannel>();
  auto started = start_live_pipeline(cfg, lines, audio_capture::make_system_backend());
  ASSERT_TRUE(started.ok()) << started.error().message();
  LivePipeline p = std::move(started).value();
  LiveShared& sh = *p.shared;
  EXPECT_EQ(p.system_device_name, "FollowA");
  live_pulse::StampedLines stamped(lines, p.shared);
  {
    live_pulse::PlayLoop other_side("vq_follow_a", talk);
    ASSERT_TRUE(stamped.wait_final(Source::System, 0, 120s)) << stamped.describe() << live_pulse::describe_events(p);
  }

  // The output goes away; another one arrives and becomes the default.
  first->unload();
  NullSink second("vq_follow_b", "FollowB");
  ASSERT_TRUE(second.ok()) << second.error();
  ASSERT_TRUE(second.make_default());
  play_quiet_into("vq_follow_b");
  // (The server makes another output the default the moment FollowA goes, and the session may
  // follow that one first.) Switched to `name` and reopened there: the last switch was followed
  // by a reopen.
  const auto recording = [&](const std::string& name) {
    if (live_device_names(p).system != name) return false;
    std::string last;
    for (const auto& e : live_event_ring_snapshot(p)) {
      if (e.component == "system-capture" && (e.kind == "device-switched" || e.kind == "reopened")) last = e.kind;
    }
    return last == "reopened";
  };
  const auto switch_notice = [&] {
    auto n = live_pulse::held_notice(sh, "out-switch");
    return n ? n->text : std::string("(none)");
  };
  ASSERT_TRUE(test_support::wait_until([&] { return recording("FollowB"); }, 60s))
      << live_pulse::describe_events(p) << "the server's default output: "
      << live_pulse::command_output("pactl get-default-sink 2>&1") << "\n" << live_pulse::describe_capture(p);
  EXPECT_EQ(count_events(p, "system-capture", "device-missing"), 1u);
  EXPECT_GE(count_events(p, "system-capture", "device-switched"), 1u);
  EXPECT_EQ(switch_notice().rfind("Audio output switched to \u201cFollowB\u201d (", 0), 0u) << switch_notice();
  EXPECT_TRUE(comes_to_record_only({"vq_follow_b.monitor"})) << records_only({"vq_follow_b.monitor"});
  std::uint64_t from = sh.now_ms();
  {
    live_pulse::PlayLoop other_side("vq_follow_b", talk);
    ASSERT_TRUE(stamped.wait_final(Source::System, from, 120s)) << stamped.describe() << live_pulse::describe_events(p);
  }

  // The desktop makes a third output the default while FollowB stays: followed too, as the
  // default change it is.
  NullSink third("vq_follow_c", "FollowC");
  ASSERT_TRUE(third.ok()) << third.error();
  play_quiet_into("vq_follow_c");
  ASSERT_TRUE(third.make_default());
  ASSERT_TRUE(test_support::wait_until([&] { return recording("FollowC"); }, 60s))
      << live_pulse::describe_events(p) << "the server's default output: "
      << live_pulse::command_output("pactl get-default-sink 2>&1") << "\n" << live_pulse::describe_capture(p);
  EXPECT_EQ(switch_notice(), "Audio output switched to \u201cFollowC\u201d (the default device changed).");
  EXPECT_TRUE(comes_to_record_only({"vq_follow_c.monitor"})) << records_only({"vq_follow_c.monitor"});
  from = sh.now_ms();
  {
    live_pulse::PlayLoop other_side("vq_follow_c", talk);
    ASSERT_TRUE(stamped.wait_final(Source::System, from, 120s)) << stamped.describe() << live_pulse::describe_events(p);
  }
  auto stats = stop_live_pipeline(std::move(p));
  EXPECT_GE(stats.recoveries, 2u);
  EXPECT_EQ(stats.resample_errors, 0u);
}

TEST_F(LivePulse, APinnedSessionRecordsOnlyItsDevicesAndTheUsersWordsNeverComeOutAsTheOtherSide) {
  if (!whisper_available()) GTEST_SKIP() << test_support::kRealWhisperSkip;
  ASSERT_NO_FATAL_FAILURE(start_whisper());
  test_support::RestoreDefaultDevices restore;
  const std::string theirs = turn("theirs", "what is the budget for next quarter", 1.0);
  const std::string mine = speech("mine", "lets start the meeting", 0.5);

  auto pinned = std::make_unique<NullSink>("vq_pinned_out", "PinnedSpeakers");
  ASSERT_TRUE(pinned->ok()) << pinned->error();
  play_quiet_into("vq_pinned_out");
  LiveConfig cfg = live_config();
  cfg.output_device = "pulse:vq_pinned_out";
  cfg.input_device = "pulse:virt_mic";
  cfg.device_poll_ms = 300;
  auto lines = std::make_shared<LineChannel>();
  auto started = start_live_pipeline(cfg, lines, audio_capture::make_system_backend());
  ASSERT_TRUE(started.ok()) << started.error().message();
  LivePipeline p = std::move(started).value();
  LiveShared& sh = *p.shared;
  live_pulse::StampedLines stamped(lines, p.shared);
  const std::vector<std::string> named = {"vq_pinned_out.monitor", "virt_mic"};
  EXPECT_TRUE(records_only(named));
  {
    live_pulse::PlayLoop other_side("vq_pinned_out", theirs);
    ASSERT_TRUE(stamped.wait_final(Source::System, 0, 120s)) << stamped.describe() << live_pulse::describe_events(p);
  }
  // The other side has stopped (a starved machine stops its player late, in the middle of another
  // turn): its last words and the microphone gate's hold after them are past before the user
  // speaks, so that the user does not talk over them.
  ASSERT_TRUE(live_pulse::processed_past(sh, sh.now_ms(), 1500));
  ASSERT_TRUE(live_pulse::settle(p, Source::System));
  ASSERT_TRUE(live_pulse::settle(p, Source::Mic));

  // The user speaks; what the microphone hears comes out as the user and only as the user (the
  // system side's recogniser has taken the same stretch of audio and said nothing).
  const auto user_speaks = [&](const char* when) {
    SCOPED_TRACE(when);
    const std::uint64_t from = sh.now_ms();
    ASSERT_TRUE(live_pulse::play("mic_feed", mine));
    ASSERT_TRUE(stamped.wait_final(Source::Mic, from, 120s))
        << stamped.describe() << live_pulse::describe_events(p) << live_pulse::describe_capture(p);
    ASSERT_TRUE(live_pulse::settle(p, Source::System));
    // The user's words start after `from`; an utterance's start is placed up to a few frames
    // before its first voiced one, hence the margin. The other side's last words ended at least
    // the settle (a second of audio) before `from`.
    EXPECT_EQ(stamped.lines_heard_from(Source::System, from > 300 ? from - 300 : 0), 0u)
        << stamped.describe() << live_pulse::describe_events(p);
  };
  user_speaks("at the start");

  // The pinned output goes (a headset unplugged). Its recording ends with it rather than being
  // moved elsewhere (the servers would move it to the default microphone); the session says the
  // output is disconnected and keeps its name.
  std::uint64_t from = sh.now_ms();
  pinned->unload();
  ASSERT_TRUE(test_support::wait_until([&] { return count_events(p, "system-capture", "device-missing", from) == 1; }, 60s))
      << live_pulse::describe_events(p);
  ASSERT_TRUE(test_support::wait_until([&] {
    return live_notice_summary(p).text.find("Audio output \u201cPinnedSpeakers\u201d is disconnected.") != std::string::npos;
  })) << live_notice_summary(p).text;
  EXPECT_TRUE(comes_to_record_only({"virt_mic"})) << records_only({"virt_mic"});
  EXPECT_EQ(live_device_names(p).system, "PinnedSpeakers");
  EXPECT_EQ(count_events(p, "system-capture", "device-switched"), 0u);
  user_speaks("with the output gone");

  // It comes back: reconnected, and recorded again.
  from = sh.now_ms();
  pinned = std::make_unique<NullSink>("vq_pinned_out", "PinnedSpeakers");
  ASSERT_TRUE(pinned->ok()) << pinned->error();
  play_quiet_into("vq_pinned_out");
  ASSERT_TRUE(test_support::wait_until([&] { return count_events(p, "system-capture", "reopened", from) == 1; }, 60s))
      << live_pulse::describe_events(p);
  EXPECT_EQ(count_events(p, "system-capture", "device-back", from), 1u);
  const auto reconnected = live_pulse::held_notice(sh, "out-switch", 8000);
  ASSERT_TRUE(reconnected);
  EXPECT_EQ(reconnected->text, "Audio output \u201cPinnedSpeakers\u201d reconnected.");
  EXPECT_GE(reconnected->set_ms, from);

  // The desktop makes other devices its defaults: both recordings stay where they are.
  NullSink other_out("vq_other_out", "OtherSpeakers");
  RemapMicrophone other_mic("vq_other_mic", "OtherMic", "vq_other_out");
  ASSERT_TRUE(other_out.ok() && other_mic.ok()) << other_out.error() << other_mic.error();
  ASSERT_TRUE(other_out.make_default() && other_mic.make_default());
  ASSERT_TRUE(server_followed_default_microphone("vq_other_mic"));
  from = sh.now_ms();
  EXPECT_TRUE(records_only(named));
  EXPECT_EQ(live_device_names(p).system, "PinnedSpeakers");
  EXPECT_EQ(live_device_names(p).mic, "VirtualMic");
  user_speaks("after the defaults changed");
  {
    live_pulse::PlayLoop other_side("vq_pinned_out", theirs);
    ASSERT_TRUE(stamped.wait_final(Source::System, from, 120s)) << stamped.describe() << live_pulse::describe_events(p);
  }
  EXPECT_EQ(count_events(p, "system-capture", "stream-ended", from) + count_events(p, "mic-capture", "stream-ended", from), 0u)
      << live_pulse::describe_events(p);
  EXPECT_TRUE(records_only(named));
  auto stats = stop_live_pipeline(std::move(p));
  EXPECT_EQ(stats.resample_errors, 0u);
}
