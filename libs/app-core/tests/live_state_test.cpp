/*
 * Checks the parts of the live pipeline that can be tested without audio or a recogniser: its
 * default settings, its error texts, the notices shown to the user, the event log and the choice
 * of a capture device. The notice and event tests each build their own LiveShared, change it
 * through the free functions and read back either the joined summary or the stored entries, so no
 * state passes from one test to another. Time is moved by shifting started_at, from which now_ms
 * is measured, so no test has to sleep.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "app_core/live.h"
#include "platform/events.h"

using namespace app_core::live;

TEST(LiveConfig, Defaults) {
  LiveConfig c = default_live_config();
  EXPECT_EQ(c.server_url, "http://127.0.0.1:8082");
  EXPECT_EQ(c.language, std::optional<std::string>("en"));
  // One check covers four unset members: each is false when tested as a condition, so a single
  // default that becomes set fails the line.
  EXPECT_FALSE(c.output_device || c.input_device || c.dump_dir || c.transcriber_factory);
  EXPECT_EQ(c.align_latency_ms, 80.0);
  // Paired with the expected values by position, so a new setting must go into the same place in
  // both lists. A failure names the index: field 7 is max_restarts, a count of 3 rather than
  // milliseconds.
  const std::uint64_t ms[] = {c.startup_skip_ms,  c.heartbeat_timeout_ms, c.sound_playing_ms,    c.system_stall_ms,
                              c.mic_stall_ms,     c.backlog_limit_ms,     c.request_timeout_ms,  c.max_restarts,
                              c.restart_window_ms, c.restart_backoff_ms,  c.check_interval_ms,   c.device_poll_ms,
                              c.preroll_ms,       c.end_silence_ms,       c.tail_ms,             c.min_voiced_ms,
                              c.interim_interval_ms, c.max_utterance_ms,  c.sentence_hold_ms};
  const std::uint64_t want[] = {2000, 5000, 3000, 3000, 5000, 15000, 90000, 3, 120000, 1000,
                                1000, 2000, 300,  700,  200,  200,   1000,  20000, 2200};
  for (std::size_t i = 0; i < std::size(ms); ++i) EXPECT_EQ(ms[i], want[i]) << "field " << i;
  EXPECT_FLOAT_EQ(c.sound_threshold, 0.005f);
  EXPECT_DOUBLE_EQ(c.stock_phrase_rms, 0.012);
  EXPECT_EQ(c.onset_frames, 3u);
  EXPECT_TRUE(c.use_mic);
  EXPECT_FALSE(c.noise_suppression);
  EXPECT_TRUE(c.mic_gate);
  // The utterance settings must reach the streamer's own config unchanged; three of them are
  // sampled here.
  auto s = c.streamer_config();
  EXPECT_EQ(s.preroll_ms, 300u);
  EXPECT_EQ(s.sentence_hold_ms, 2200u);
  EXPECT_EQ(s.onset_frames, 3u);
}

TEST(LiveError, DisplayTexts) {
  // The category is put in front even when the text already begins with the same word.
  EXPECT_EQ(LiveError::audio("audio backend error: x").message(), "audio: audio backend error: x");
  EXPECT_EQ(LiveError::startup("no matching Output device").message(), "startup: no matching Output device");
}

TEST(Notices, ReplaceKeepsThePlaceAndTheSummaryOrdersBySeverity) {
  LiveShared s;
  EXPECT_EQ(live_notice_summary(s).text, "");
  EXPECT_EQ(live_notice_summary(s).worst, 0);
  set_notice(s, "out-device", 1, "A", std::nullopt);
  set_notice(s, "mic-device", 1, "B", std::nullopt);
  set_notice(s, "audio", 2, "C", std::nullopt);
  // Setting an existing key replaces the text where it stands: A2 stays ahead of B, although B was
  // posted before it. C comes first in the summary only because its severity is 2.
  set_notice(s, "out-device", 1, "A2", std::nullopt);
  s.recoveries.store(4);
  auto sum = live_notice_summary(s);
  EXPECT_EQ(sum.text, "C A2 B");
  EXPECT_EQ(sum.worst, 2);
  EXPECT_EQ(sum.recoveries, 4u);
  {
    // remove_notice gets the bare list and not the LiveShared, so the lock is taken here. The
    // block releases it before the next summary.
    std::lock_guard<std::mutex> lk(s.notices_mutex);
    remove_notice(s.notices, "audio");
  }
  EXPECT_EQ(live_notice_summary(s).text, "A2 B");
  EXPECT_EQ(live_notice_summary(s).worst, 1);
}

// The sound server's notices tell one story: only the newest of "not answering", "answering
// again" and a capture's restart stands, whatever came before (a thaw then a kill; PipeWire's
// capture restart then a freeze). Other notices, and each capture side's own recovery beside the
// other's, are untouched.
TEST(Notices, OnlyTheNewestSoundServerNoticeStands) {
  const std::string away = kSoundServerText, back = kSoundServerBackText;
  const std::string system_restart = "System-audio capture was restarted automatically.";
  const std::string mic_restart = "Microphone capture was restarted automatically.";
  using app_core::health::kMicCapture;
  using app_core::health::kSystemCapture;
  // The text expected after each action, not only at the end, so a notice that lingers for one
  // step is caught.
  struct Step {
    std::function<void(LiveShared&)> act;
    std::string shown;
  };
  auto set_away = [&](LiveShared& s) { set_notice(s, kSoundServerKey, 1, away, std::nullopt); };
  // The 15 second lifetime is far longer than the test runs, so when this notice disappears it was
  // displaced and did not expire.
  auto set_back = [&](LiveShared& s) { set_notice(s, kSoundServerRecoveryKey, 1, back, 15000); };
  auto system_ok = [&](LiveShared& s) { post_recovery_notice(s, kSystemCapture, system_restart); };
  auto mic_ok = [&](LiveShared& s) { post_recovery_notice(s, kMicCapture, mic_restart); };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  for (const Case& c : std::vector<Case>{
           {"away, back, away again", {{set_away, away}, {set_back, back}, {set_away, away}}},
           {"capture restarted, then away", {{system_ok, system_restart}, {set_away, away}}},
           {"both sides restarted, then away", {{system_ok, system_restart}, {mic_ok, system_restart + " " + mic_restart},
                                                {set_away, away}}},
           {"away, then a capture restarted", {{set_away, away}, {mic_ok, mic_restart}}},
       }) {
    SCOPED_TRACE(c.name);
    LiveShared s;
    // An unrelated notice of the same severity, posted first: it must still lead the summary after
    // every step.
    set_notice(s, "mic-device", 1, "Microphone \u201cHeadset\u201d is disconnected.", std::nullopt);
    for (const Step& step : c.steps) {
      step.act(s);
      EXPECT_EQ(live_notice_summary(s).text, "Microphone \u201cHeadset\u201d is disconnected. " + step.shown);
    }
  }
}

TEST(Notices, ExpireExactlyAtTheirLifetime) {
  LiveShared s;
  s.started_at = std::chrono::steady_clock::now() - std::chrono::hours(1);  // keep now_ms stable-ish
  // The clock is read on both sides of the call because the exact moment of posting is unknown;
  // the expiry must lie between the two readings plus 8000.
  auto t0 = s.now_ms();
  set_notice(s, "out-switch", 1, "switched", 8000);
  auto t1 = s.now_ms();
  std::uint64_t expires;
  {
    std::lock_guard<std::mutex> lk(s.notices_mutex);
    expires = *s.notices[0].expires_ms;
  }
  EXPECT_GE(expires, t0 + 8000);
  EXPECT_LE(expires, t1 + 8000);
  // Move the time base so that now is one millisecond before the expiry, then at it.
  s.started_at -= std::chrono::milliseconds(expires - s.now_ms() - 200);
  // With about 8000 ms left, the base moved back by about 7800, so now is some 200 ms short of the
  // expiry. The next shift of 400 lands about 200 ms past it. These margins absorb the real time
  // that passes between the calls.
  EXPECT_EQ(live_notice_summary(s).text, "switched");
  s.started_at -= std::chrono::milliseconds(400);
  EXPECT_EQ(live_notice_summary(s).text, "");
  post_recovery_notice(s, app_core::health::kAudio, "Recovered the audio pipeline.");
  std::lock_guard<std::mutex> lk(s.notices_mutex);
  // Only the new notice is left, so the expired one has gone from the list itself and not just
  // from the summary.
  ASSERT_EQ(s.notices.size(), 1u);
  EXPECT_EQ(s.notices[0].key, "recovery-audio");
  EXPECT_EQ(s.notices[0].severity, 1);
}

TEST(PipelineEvents, RingKeepsTheLast200AndLogsEach) {
  LiveShared s;
  diag::Capture events;
  // One event more than the ring holds: event 1 is dropped from the ring, yet the log still has
  // all 201.
  for (int i = 1; i <= 201; ++i) record_event(s, "audio", "restart", "event " + std::to_string(i));
  ASSERT_EQ(s.events.size(), 200u);
  EXPECT_EQ(s.events.front().detail, "event 2");
  EXPECT_EQ(s.events.back().detail, "event 201");
  auto logged = events.with_target(kTarget);
  ASSERT_EQ(logged.size(), 201u);
  EXPECT_EQ(logged[0].message, "pipeline");
  EXPECT_EQ(logged[0].field("component"), "audio");
  EXPECT_EQ(logged[0].field("kind"), "restart");
  EXPECT_EQ(logged[0].field("detail"), "event 1");
}

TEST(PipelineEvents, DiagnosticsLine) {
  // The quotes and the line break in the detail must come out escaped, so that one event stays on
  // one line; parsing it back must give the same text. The event's kind is written under the name
  // "event".
  PipelineEvent e{"attempt 2: \"x\"\nnext", "mic-capture", "reopen-failed", 1234};
  std::string line = event_jsonl_line(e, 1765700000);
  EXPECT_EQ(line,
            "{\"session_end_unix\":1765700000,\"t_ms\":1234,\"component\":\"mic-capture\",\"event\":\"reopen-failed\","
            "\"detail\":\"attempt 2: \\\"x\\\"\\nnext\"}");
  EXPECT_EQ(nlohmann::json::parse(line)["detail"], e.detail);
}

TEST(PickCaptureDevice, DefaultOrExactId) {
  // The second output bears the first one's id as its name, so a lookup that preferred names would
  // return pulse:b for pulse:a. The only input is not marked as default, so asking for the default
  // input fails instead of falling back to it.
  const std::vector<DeviceInfo> devices = {
      {"pulse:a", "Speakers", std::nullopt, DeviceKind::Output, false},
      {"pulse:b", "pulse:a", std::nullopt, DeviceKind::Output, true},
      {"pulse:m", "Mic", std::nullopt, DeviceKind::Input, false},
  };
  struct Case {
    DeviceKind kind;
    std::optional<std::string> wanted;
    std::string id_or_error;
  };
  const Case cases[] = {
      {DeviceKind::Output, std::nullopt, "pulse:b"},
      {DeviceKind::Output, "pulse:a", "pulse:a"},
      {DeviceKind::Output, "pulse:m", "startup: no matching Output device"},  // kind must match
      {DeviceKind::Output, "Speakers", "startup: no matching Output device"},  // names are not ids
      {DeviceKind::Input, std::nullopt, "startup: no matching Input device"},  // no default input
      {DeviceKind::Input, "pulse:m", "pulse:m"},
  };
  for (const auto& c : cases) {
    auto r = pick_capture_device(devices, c.kind, c.wanted);
    // The id on success and the message on failure share one expected string, so an unexpected
    // error shows its text in the mismatch.
    EXPECT_EQ(r.ok() ? r.value().id : r.error().message(), c.id_or_error) << c.wanted.value_or("(default)");
  }
}
