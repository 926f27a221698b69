// The supervisor over the in-memory audio facility: stalls are healed within the restart
// budget, a spent budget ends in one clear notice that goes once the component works again,
// devices are followed, and replaced workers are cancelled and joined. The health settings are
// scaled down (tens of milliseconds) so that each scenario runs in a few seconds.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <set>
#include <unistd.h>

#include "app_core/clock.h"
#include "app_core/live.h"
#include "app_core/supervisor.h"
#include "fake_audio_support.h"
#include "notice_log.h"
#include "platform/events.h"
#include "test_support/processes.h"

using namespace app_core::live;
using namespace std::chrono_literals;
using platform::audio::FakeFacility;
using platform::audio::FormatInfo;
using fake_audio::count_named;
using fake_audio::tone;
using test_support::wait_until;

namespace {

// Recognisers of one test: the first `hang` clients made block in transcribe until cancelled;
// the others answer at once. A client may also be told to throw.
struct Clients {
  std::mutex m;
  std::condition_variable cv;
  int hang = 0;
  // While set, every call that begins is lost: it never answers (until cancelled).
  std::atomic<bool> outage{false};
  // While set, every call is refused at once, as by a server that is not running.
  std::atomic<bool> refused{false};
  // Every other call takes this long to answer (unless cancelled first): a slow service.
  std::atomic<int> slow_ms{0};
  // Every call that begins within `load_ms` of the first call answers only `load_ms` after that
  // first call: a service that loads its model first, and then answers at once.
  int load_ms = 0;
  std::optional<std::chrono::steady_clock::time_point> first_call;
  // Clients say whether the service answers at all (not while `outage` is set); otherwise they
  // cannot tell.
  bool tells_service = false;
  // The service's health check answers even during an `outage` (a server whose transcription
  // hangs while its health endpoint answers).
  bool health_in_outage = false;
  int deaf = 0;
  bool released = false;  // under m
  int throw_from = -1;  // clients made from this number on throw in transcribe
  std::atomic<int> made{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> calls{0};
};

class TestClient : public transcription::Transcriber {
 public:
  TestClient(std::shared_ptr<Clients> c, int number) : c_(std::move(c)), number_(number) {}
  vq::Result<std::string, std::string> transcribe(std::span<const float>) override {
    c_->calls.fetch_add(1);
    if (c_->throw_from >= 0 && number_ >= c_->throw_from) throw std::runtime_error("recogniser crashed");
    last_ = transcription::Failure::Cancelled;
    if (c_->refused.load()) {
      last_ = transcription::Failure::Unreachable;
      return vq::fail(std::string("http://127.0.0.1:8082/inference: Couldn't connect to server"));
    }
    if (c_->load_ms > 0) {
      std::unique_lock<std::mutex> lk(c_->m);
      if (!c_->first_call) c_->first_call = std::chrono::steady_clock::now();
      const auto loaded = *c_->first_call + std::chrono::milliseconds(c_->load_ms);
      if (c_->cv.wait_until(lk, loaded, [&] { return cancelled_; })) return vq::fail(std::string("cancelled"));
    }
    if (number_ <= c_->hang || c_->outage.load()) {
      std::unique_lock<std::mutex> lk(c_->m);
      // A client numbered `deaf` ignores the cancel until released.
      c_->cv.wait(lk, [&] { return number_ == c_->deaf ? c_->released : cancelled_; });
      return vq::fail(std::string("cancelled"));
    }
    if (const int slow = c_->slow_ms.load(); slow > 0) {
      std::unique_lock<std::mutex> lk(c_->m);
      if (c_->cv.wait_for(lk, std::chrono::milliseconds(slow), [&] { return cancelled_; })) {
        return vq::fail(std::string("cancelled"));
      }
    }
    last_ = transcription::Failure::None;
    return std::string("Hello there.");
  }
  transcription::Failure last_failure() const override { return last_; }
  std::optional<bool> service_answers(std::chrono::milliseconds) override {
    if (!c_->tells_service) return std::nullopt;
    return c_->health_in_outage || !c_->outage.load();
  }
  void cancel() override {
    {
      std::lock_guard<std::mutex> lk(c_->m);
      cancelled_ = true;
    }
    c_->cancelled.fetch_add(1);
    c_->cv.notify_all();
  }

 private:
  std::shared_ptr<Clients> c_;
  int number_;
  bool cancelled_ = false;
  transcription::Failure last_ = transcription::Failure::None;
};

// A backend whose first system stream throws out of the audio worker once it has delivered a
// little: a fault inside the audio thread.
struct FaultyStream : audio_capture::CaptureStream {
  std::unique_ptr<audio_capture::CaptureStream> inner;
  int calls = 0;
  std::optional<audio_capture::CaptureBlock> try_next_block() override {
    if (++calls > 200) throw std::runtime_error("device driver fault");
    return inner->try_next_block();
  }
  audio_capture::StreamFormat format() const override { return inner->format(); }
  std::uint64_t dropped_count() const override { return inner->dropped_count(); }
  std::uint64_t error_count() const override { return inner->error_count(); }
  std::uint64_t glitch_count() const override { return inner->glitch_count(); }
};
struct FaultyBackend : audio_capture::CaptureBackend {
  std::shared_ptr<audio_capture::CaptureBackend> inner;
  std::atomic<int> system_opens{0};
  vq::Result<std::vector<audio_capture::DeviceInfo>, std::string> list_devices() override { return inner->list_devices(); }
  vq::Result<std::unique_ptr<audio_capture::CaptureStream>, std::string> open_stream(
      const std::string& id, audio_capture::DeviceKind kind) override {
    auto s = inner->open_stream(id, kind);
    if (!s || kind != audio_capture::DeviceKind::Output || system_opens.fetch_add(1) > 0) return s;
    auto f = std::make_unique<FaultyStream>();
    f->inner = std::move(s).value();
    return std::unique_ptr<audio_capture::CaptureStream>(std::move(f));
  }
  std::optional<float> output_peak(const std::string& id) override { return inner->output_peak(id); }
};

struct Supervised : ::testing::Test {
  std::shared_ptr<FakeFacility> fake = std::make_shared<FakeFacility>();
  std::shared_ptr<audio_capture::FacilityBackend> backend = std::make_shared<audio_capture::FacilityBackend>(fake);
  std::shared_ptr<Clients> clients = std::make_shared<Clients>();
  std::shared_ptr<LineChannel> lines = std::make_shared<LineChannel>();
  std::optional<LivePipeline> pipeline;

  void SetUp() override {
    fake->set_devices({
        {"pulse:spk", "Speakers", FormatInfo{48000, 2, "F32"}, audio_capture::DeviceKind::Output, true},
        {"pulse:hdmi", "HDMI", FormatInfo{48000, 2, "F32"}, audio_capture::DeviceKind::Output, false},
        {"pulse:mic", "Headset", FormatInfo{16000, 1, "I16"}, audio_capture::DeviceKind::Input, true},
        {"pulse:usb", "USB mic", FormatInfo{48000, 1, "F32"}, audio_capture::DeviceKind::Input, false},
    });
  }
  void TearDown() override {
    fail_thread_starts_for_tests("");
    if (pipeline) stop_live_pipeline(std::move(*pipeline));
    for (const char* d : {"pulse:spk", "pulse:hdmi", "pulse:mic", "pulse:usb"}) fake->stop_playback(d);
    EXPECT_EQ(join_released_threads(3000ms), 0u);
  }

  // The health rules at a pace a test can watch: hold-offs of 50, 100 and 200 ms.
  LiveConfig config() {
    LiveConfig c = default_live_config();
    auto cl = clients;
    c.transcriber_factory = transcription::make_factory([cl]() -> transcription::MakeResult {
      int n = ++cl->made;
      return transcription::TranscriberPtr(std::make_unique<TestClient>(cl, n));
    });
    c.check_interval_ms = 20;
    c.device_poll_ms = 40;
    c.heartbeat_timeout_ms = 60000;  // a busy machine may hold the audio thread a while
    c.sound_playing_ms = 200;
    c.system_stall_ms = 200;
    c.mic_stall_ms = 300;
    c.request_timeout_ms = 400;
    c.restart_backoff_ms = 25;
    c.interim_interval_ms = 200;
    c.startup_skip_ms = 0;
    return c;
  }

  // For the tests of the speech service and its workers: a fake sound server that a starved
  // machine runs late is not taken for a stalled capture, whose reopens would lose the clip it
  // was playing. Nor does the clock give out silence for the audio it holds back (a clip would
  // come out in pieces, or be dropped, for a reason that is not the speech service's): its
  // blocks keep their recording times, and the clock waits two seconds for them (the clock's
  // own tests judge its 80 ms).
  LiveConfig speech_config() {
    LiveConfig c = config();
    c.system_stall_ms = 60000;
    c.mic_stall_ms = 60000;
    c.align_latency_ms = 2000.0;
    return c;
  }

  // The other side alone, every line final, and no limit but the hang bound (`floor_ms` to
  // `cap_ms`) that could give a request up: a service's hang is all these tests judge.
  LiveConfig hang_only_config(std::uint64_t floor_ms, std::uint64_t cap_ms) {
    LiveConfig c = speech_config();
    c.use_mic = false;
    c.mic_gate = false;
    c.interim_interval_ms = 0;
    c.request_timeout_ms = 600000;
    c.backlog_limit_ms = 600000;
    c.stuck_request_ms = 600000;
    c.hang_floor_ms = floor_ms;
    c.hang_cap_ms = cap_ms;
    return c;
  }

  LiveShared& start(LiveConfig cfg, audio_capture::SharedCaptureBackend b = nullptr) {
    auto p = start_live_pipeline(std::move(cfg), lines, b ? b : backend);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
    if (!p.ok()) throw std::runtime_error("start failed");
    pipeline = std::move(p).value();
    return *pipeline->shared;
  }

  std::vector<PipelineEvent> events() { return live_event_ring_snapshot(*pipeline); }
  // "component kind: detail" of every event, in order.
  std::vector<std::string> event_lines(const std::string& kind_filter = "") {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (kind_filter.empty() || e.kind == kind_filter) out.push_back(e.component + " " + e.kind + ": " + e.detail);
    }
    return out;
  }
  std::size_t count_events(const std::string& component, const std::string& kind) {
    std::size_t n = 0;
    for (const auto& e : events()) n += (e.component == component && e.kind == kind) ? 1 : 0;
    return n;
  }
};

const char* kGiveUpTail =
    " stopped and could not be recovered automatically. Your transcript is kept; press End and start a new session, or "
    "check the audio device and speech provider.";

}  // namespace

TEST_F(Supervised, AStalledSystemCaptureIsReopenedThenGivenUpAndTheNoticeGoesWhenAudioFlowsAgain) {
  LiveConfig cfg = config();
  cfg.use_mic = false;
  fake->play("pulse:spk", tone(1.0, 48000, 2, 0.3), 10, true);
  fake->set_peak("pulse:spk", 0.3f);
  LiveShared& sh = start(cfg);
  ASSERT_TRUE(wait_until([&] { return sh.system_blocks.load() > 20; }));
  EXPECT_EQ(live_notice_summary(sh).worst, 0);

  // Sound plays, but the loopback delivers nothing: reopened three times, then given up.
  fake->set_stalled("pulse:spk", true);
  ASSERT_TRUE(wait_until([&] { return count_events("system-capture", "gave-up") == 1; }));
  EXPECT_EQ(count_events("system-capture", "reopen"), 3u);
  EXPECT_GE(count_events("system-capture", "reopened"), 1u);  // the audio worker carried them out
  EXPECT_TRUE(wait_until([&] { return sh.recoveries.load() == 3; }));
  EXPECT_EQ(event_lines("gave-up"),
            std::vector<std::string>{"system-capture gave-up: system-audio capture stopped (sound is playing but no "
                                     "audio arrives) and 3 automatic restarts did not fix it"});
  auto failed = live_notice_summary(sh);
  EXPECT_EQ(failed.worst, 2);
  // The failure comes first, then the last recovery notice.
  EXPECT_EQ(failed.text, std::string("System-audio capture") + kGiveUpTail +
                             " System-audio capture was restarted automatically.");
  EXPECT_EQ(failed.recoveries, 3u);
  // Given up: no further reopen however long the stall lasts.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count_events("system-capture", "reopen"), 3u);

  // Audio arrives again: one "recovered" event, and the failure notice is gone.
  fake->set_stalled("pulse:spk", false);
  ASSERT_TRUE(wait_until([&] { return count_events("pipeline", "recovered") == 1; }));
  EXPECT_EQ(event_lines("recovered"), std::vector<std::string>{"pipeline recovered: system-audio capture working again"});
  auto after = live_notice_summary(sh);
  EXPECT_LE(after.worst, 1);
  EXPECT_EQ(after.text.find("could not be recovered"), std::string::npos);
  // That recovery is told and counted like the others.
  EXPECT_EQ(after.text, "System-audio capture is working again.");
  EXPECT_EQ(after.recoveries, 4u);
}

// A stream that ends delivers nothing ever again, whatever plays (here the output's level cannot
// even be read, so the rule that waits for sound without audio never fires): the side is
// reopened at once, within the restart budget.
TEST_F(Supervised, AStreamThatEndsIsReopenedAtOnceWithinTheRestartBudget) {
  LiveConfig cfg = config();
  cfg.use_mic = false;
  fake->play("pulse:spk", tone(1.0, 48000, 2, 0.3), 10, true);
  LiveShared& sh = start(cfg);
  ASSERT_TRUE(wait_until([&] { return sh.system_blocks.load() > 5; }));
  for (std::size_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    fake->end_recordings("pulse:spk", "stream ended: Entity killed");
    ASSERT_TRUE(wait_until([&] { return count_events("system-capture", "reopened") == n; })) << testing::PrintToString(event_lines());
    EXPECT_FALSE(sh.stream_ended[0].load());
    const auto blocks = sh.system_blocks.load();
    EXPECT_TRUE(wait_until([&] { return sh.system_blocks.load() > blocks + 5; }));
  }
  EXPECT_EQ(event_lines("stream-ended"), std::vector<std::string>(3, "system-capture stream-ended: stream ended: Entity killed"));
  EXPECT_EQ(event_lines("reopen"), std::vector<std::string>(3, "system-capture reopen: capture stream ended"));
  // Each recovery is told and counted once the stream is open again.
  EXPECT_TRUE(wait_until([&] { return sh.recoveries.load() == 3; }));
  EXPECT_EQ(live_notice_summary(sh).text, "System-audio capture was restarted automatically.");
  EXPECT_EQ(fake->open_count("pulse:spk"), 1u);

  // A fourth end inside the window spends the budget: one clear notice, no further reopen.
  fake->end_recordings("pulse:spk", "stream ended: Entity killed");
  ASSERT_TRUE(wait_until([&] { return count_events("system-capture", "gave-up") == 1; }));
  EXPECT_EQ(event_lines("gave-up"), std::vector<std::string>{"system-capture gave-up: system-audio capture stopped (the "
                                                             "capture stream ended) and 3 automatic restarts did not fix "
                                                             "it"});
  EXPECT_EQ(live_notice_summary(sh).worst, 2);
  EXPECT_EQ(count_events("system-capture", "reopen"), 3u);
  EXPECT_EQ(count_events("pipeline", "recovered"), 0u);  // a dead side is not working again
}

// The sound server goes away (a crash, a restart) and comes back, five times in one session:
// while it is away both sides wait for it with the sound-server notice (not a device's: nothing
// is tried on the devices meanwhile, so no number of polls ends in "Could not reopen ...") and
// are reopened as soon as it lists their devices again. Each side's recovery is told once it has
// happened, both at once, and counted. Waiting for a server spends none of the restart budget,
// so no restart ends in a give-up, and the stream errors the page reads are those of the streams
// open now: none once both are back.
TEST_F(Supervised, ASoundServerThatRestartsIsWaitedForEveryTimeAndBothRecoveriesAreToldAndCounted) {
  LiveConfig cfg = config();
  cfg.mic_stall_ms = 60000;  // only the ends of the streams in this test
  fake->play("pulse:spk", tone(1.0, 48000, 2, 0.3), 10, true);
  fake->play("pulse:mic", tone(1.0, 16000, 1, 0.1), 10, true);
  LiveShared& sh = start(cfg);
  ASSERT_TRUE(wait_until([&] { return sh.system_blocks.load() > 5 && sh.mic_blocks.load() > 5; }));
  const char* const told[] = {"System-audio capture was restarted automatically.",
                              "Microphone capture was restarted automatically."};
  const auto count_since = [&](const std::string& component, const std::string& kind, std::uint64_t from) {
    std::size_t n = 0;
    for (const auto& e : events()) n += (e.component == component && e.kind == kind && e.t_ms >= from) ? 1 : 0;
    return n;
  };
  notice_log::NoticeLog log(sh);

  for (std::uint64_t restart = 1; restart <= 5; ++restart) {
    SCOPED_TRACE(restart);
    const std::uint64_t from = sh.now_ms();
    fake->set_server_running(false);
    ASSERT_TRUE(wait_until([&] { return live_notice_summary(sh).text == kSoundServerText; }))
        << live_notice_summary(sh).text << testing::PrintToString(event_lines());
    // Many polls with the server away: still only the server's notice.
    const std::uint64_t away = sh.now_ms();
    ASSERT_TRUE(wait_until([&] { return sh.now_ms() >= away + 40 * cfg.device_poll_ms; }));
    auto waiting = live_notice_summary(sh);
    EXPECT_EQ(waiting.text, kSoundServerText);
    EXPECT_EQ(waiting.worst, 1) << waiting.text;
    EXPECT_TRUE(sh.stream_ended[0].load() && sh.stream_ended[1].load());
    EXPECT_EQ(sh.reopen_attempts[0].load() + sh.reopen_attempts[1].load(), 0u);

    fake->set_server_running(true);
    ASSERT_TRUE(wait_until([&] {
      const auto text = live_notice_summary(sh).text;
      return text.find(told[0]) != std::string::npos && text.find(told[1]) != std::string::npos;
    })) << live_notice_summary(sh).text << testing::PrintToString(event_lines());
    for (const char* component : {"system-capture", "mic-capture"}) {
      SCOPED_TRACE(component);
      std::vector<std::string> kinds;
      for (const auto& e : events()) {
        if (e.component != component || e.t_ms < from) continue;
        if (kinds.empty() || kinds.back() != e.kind) kinds.push_back(e.kind);
      }
      EXPECT_EQ(kinds, (std::vector<std::string>{"stream-ended", "reopen", "server-back", "reopened"}))
          << testing::PrintToString(event_lines());
    }
    EXPECT_EQ(count_since("system-capture", "reopen-failed", from) + count_since("mic-capture", "reopen-failed", from),
              0u);
    auto back = live_notice_summary(sh);
    EXPECT_EQ(back.text, std::string(told[0]) + " " + told[1]);
    EXPECT_EQ(back.worst, 1);
    EXPECT_EQ(back.recoveries, 2 * restart);
    EXPECT_TRUE(wait_until([&] { return sh.stream_errors.load() == 0; }));  // the streams open now are healthy
    EXPECT_EQ(count_events("system-capture", "gave-up") + count_events("mic-capture", "gave-up"), 0u);
    const auto blocks = sh.system_blocks.load(), mic_blocks = sh.mic_blocks.load();
    EXPECT_TRUE(wait_until([&] { return sh.system_blocks.load() > blocks + 5 && sh.mic_blocks.load() > mic_blocks + 5; }));
    EXPECT_FALSE(sh.stream_ended[0].load() || sh.stream_ended[1].load());
  }
  for (const auto& seen : log.seen()) {
    const LiveNotice& n = seen.notice;
    EXPECT_TRUE(n.key == kSoundServerKey || n.key.rfind("recovery-", 0) == 0) << n.key << ": " << n.text;
    EXPECT_LE(n.severity, 1) << n.text;
  }
}

// The server goes away while its answer to a device listing is on its way: that listing, taken
// before the streams ended, is no sign that the server is back. The sides wait for the server as
// ever; nothing is reopened into a server that is gone.
TEST_F(Supervised, AListingTakenBeforeTheServerWentAwayIsNoSignOfItsReturn) {
  LiveConfig cfg = config();
  cfg.mic_stall_ms = 60000;
  fake->play("pulse:spk", tone(1.0, 48000, 2, 0.3), 10, true);
  fake->play("pulse:mic", tone(1.0, 16000, 1, 0.1), 10, true);
  LiveShared& sh = start(cfg);
  ASSERT_TRUE(wait_until([&] { return sh.system_blocks.load() > 5 && sh.mic_blocks.load() > 5; }));
  std::atomic<bool> ended{false};
  fake->set_after_list([&] {
    fake->set_server_running(false);
    // The capture side has seen both streams end with the server before the listing is read.
    ended = wait_until([&] {
      return sh.stream_ended[0].load() && sh.stream_ended[1].load() && sh.server_gone[0].load() && sh.server_gone[1].load();
    });
  });
  ASSERT_TRUE(wait_until([&] { return live_notice_summary(sh).text == kSoundServerText; }))
      << live_notice_summary(sh).text << testing::PrintToString(event_lines());
  ASSERT_TRUE(ended.load());
  const std::uint64_t away = sh.now_ms();
  ASSERT_TRUE(wait_until([&] { return sh.now_ms() >= away + 20 * cfg.device_poll_ms; }));
  EXPECT_EQ(event_lines("server-back"), std::vector<std::string>{});
  EXPECT_EQ(event_lines("reopen-failed"), std::vector<std::string>{});
  EXPECT_EQ(sh.reopen_attempts[0].load() + sh.reopen_attempts[1].load(), 0u);

  fake->set_server_running(true);
  ASSERT_TRUE(wait_until([&] { return count_events("system-capture", "reopened") == 1 && count_events("mic-capture", "reopened") == 1; }))
      << testing::PrintToString(event_lines());
  for (const char* component : {"system-capture", "mic-capture"}) {
    SCOPED_TRACE(component);
    std::vector<std::string> kinds;
    for (const auto& e : events()) {
      if (e.component == component && (kinds.empty() || kinds.back() != e.kind)) kinds.push_back(e.kind);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"stream-ended", "reopen", "server-back", "reopened"}))
        << testing::PrintToString(event_lines());
  }
}

// PipeWire answers again before its devices are back, with only its stand-in output ("Dummy
// Output") as the default: the server is still coming back, so the sides keep the sound-server
// notice (not "disconnected" or "No ... is available"), nothing is marked missing or switched,
// and each side is reopened on its own device as soon as that is listed.
TEST_F(Supervised, ASoundServerBackWithoutItsDevicesYetIsStillTheServersReturn) {
  LiveConfig cfg = config();
  cfg.mic_stall_ms = 60000;
  // The steps below take what a busy machine gives them: the grace must not run out meanwhile.
  cfg.server_return_grace_ms = 600000;
  cfg.input_device = "pulse:mic";  // pinned: its absence would say "disconnected"
  fake->play("pulse:spk", tone(1.0, 48000, 2, 0.3), 10, true);
  fake->play("pulse:mic", tone(1.0, 16000, 1, 0.1), 10, true);
  LiveShared& sh = start(cfg);
  ASSERT_TRUE(wait_until([&] { return sh.system_blocks.load() > 5 && sh.mic_blocks.load() > 5; }));
  notice_log::NoticeLog log(sh);
  audio_capture::DeviceInfo dummy{"pulse:auto_null", "Dummy Output", FormatInfo{48000, 2, "F32"},
                                  audio_capture::DeviceKind::Output, true};
  dummy.placeholder = true;
  const std::vector<audio_capture::DeviceInfo> all = {
      {"pulse:spk", "Speakers", FormatInfo{48000, 2, "F32"}, audio_capture::DeviceKind::Output, true},
      {"pulse:hdmi", "HDMI", FormatInfo{48000, 2, "F32"}, audio_capture::DeviceKind::Output, false},
      {"pulse:mic", "Headset", FormatInfo{16000, 1, "I16"}, audio_capture::DeviceKind::Input, true},
      {"pulse:usb", "USB mic", FormatInfo{48000, 1, "F32"}, audio_capture::DeviceKind::Input, false},
  };

  fake->set_server_running(false);
  ASSERT_TRUE(wait_until([&] { return live_notice_summary(sh).text == kSoundServerText; }));
  fake->set_devices({dummy});
  fake->set_server_running(true);
  const std::uint64_t back = sh.now_ms();
  ASSERT_TRUE(wait_until([&] { return sh.now_ms() >= back + 20 * cfg.device_poll_ms; }));  // polls of the empty server
  EXPECT_EQ(live_notice_summary(sh).text, kSoundServerText);
  EXPECT_EQ(fake->open_count("pulse:auto_null"), 0u);

  // The output is back first, then the microphone: each is reopened as it comes.
  fake->set_devices({all[0], dummy});
  ASSERT_TRUE(wait_until([&] { return count_events("system-capture", "reopened") == 1; }))
      << testing::PrintToString(event_lines());
  EXPECT_EQ(live_notice_summary(sh).worst, 1);
  EXPECT_NE(live_notice_summary(sh).text.find(kSoundServerText), std::string::npos);  // the microphone still waits
  fake->play("pulse:spk", tone(1.0, 48000, 2, 0.3), 10, true);
  fake->set_devices(all);
  ASSERT_TRUE(wait_until([&] { return count_events("mic-capture", "reopened") == 1; }))
      << testing::PrintToString(event_lines());
  fake->play("pulse:mic", tone(1.0, 16000, 1, 0.1), 10, true);
  ASSERT_TRUE(wait_until([&] {
    return live_notice_summary(sh).text ==
           "System-audio capture was restarted automatically. Microphone capture was restarted automatically.";
  })) << live_notice_summary(sh).text;
  for (const char* kind : {"device-missing", "device-switched", "device-back", "gave-up"}) {
    EXPECT_EQ(count_events("system-capture", kind) + count_events("mic-capture", kind), 0u)
        << kind << testing::PrintToString(event_lines());
  }
  EXPECT_EQ(live_device_names(*pipeline).system, "Speakers");
  for (const auto& seen : log.seen()) {
    const LiveNotice& n = seen.notice;
    EXPECT_TRUE(n.key == kSoundServerKey || n.key.rfind("recovery-", 0) == 0) << n.key << ": " << n.text;
  }
}

// A sound server that freezes keeps its streams open but delivers nothing and answers nothing
// (each request runs into its time limit): that is the server's absence, told as such however
// long it lasts, whether it froze while both sides delivered or just as a stalled microphone
// was being reopened. No restart is spent on it, no device text shows, nothing gives up; once it
// answers again its return is told and counted, and the microphone's speech turns into lines.
TEST_F(Supervised, AFrozenSoundServerIsTheServersAbsenceAndNeverSpendsTheDevicesBudget) {
  // Freezes the server the moment a microphone stream is opened, once armed: a freeze that
  // comes between the listing that found the server answering and the reopen it allowed.
  struct FreezingBackend : audio_capture::CaptureBackend {
    std::shared_ptr<FakeFacility> fake;
    std::shared_ptr<audio_capture::CaptureBackend> inner;
    std::atomic<bool> armed{false};
    vq::Result<std::vector<audio_capture::DeviceInfo>, std::string> list_devices() override {
      return inner->list_devices();
    }
    vq::Result<std::unique_ptr<audio_capture::CaptureStream>, std::string> open_stream(
        const std::string& id, audio_capture::DeviceKind kind) override {
      if (kind == audio_capture::DeviceKind::Input && armed.exchange(false)) fake->set_server_frozen(true);
      return inner->open_stream(id, kind);
    }
    std::optional<float> output_peak(const std::string& id) override { return inner->output_peak(id); }
    bool server_answered() override { return inner->server_answered(); }
  };
  struct Case {
    const char* name;
    bool during_reopen;
  };
  for (const Case& c : {Case{"while both sides deliver", false}, Case{"as a stalled microphone is reopened", true}}) {
    SCOPED_TRACE(c.name);
    auto freezing = std::make_shared<FreezingBackend>();
    freezing->fake = fake;
    freezing->inner = backend;
    // Faint sound on the output (it never closes the microphone's gate), speech with pauses on
    // the microphone.
    fake->play("pulse:spk", tone(1.0, 48000, 2, 0.001), 10, true);
    std::vector<float> talk = tone(0.6, 16000, 1, 0.3);
    talk.resize(talk.size() * 2, 0.0f);
    fake->play("pulse:mic", talk, 10, true);
    LiveShared& sh = start(config(), freezing);
    ASSERT_TRUE(wait_until([&] { return sh.system_blocks.load() > 5 && sh.mic_blocks.load() > 5; }));
    auto log = std::make_unique<notice_log::NoticeLog>(sh);

    if (c.during_reopen) {
      freezing->armed = true;
      fake->set_stalled("pulse:mic", true);
      ASSERT_TRUE(wait_until([&] { return count_events("mic-capture", "reopen-failed") == 1; }))
          << testing::PrintToString(event_lines());
      fake->set_stalled("pulse:mic", false);
    } else {
      fake->set_server_frozen(true);
    }
    ASSERT_TRUE(wait_until([&] { return live_notice_summary(sh).text == kSoundServerText; }))
        << live_notice_summary(sh).text << testing::PrintToString(event_lines());
    // Many times the microphone's stall limit and restart budget.
    const std::uint64_t away = sh.now_ms();
    ASSERT_TRUE(wait_until([&] { return sh.now_ms() >= away + 8 * config().mic_stall_ms; }));
    EXPECT_EQ(live_notice_summary(sh).text, kSoundServerText);
    EXPECT_EQ(live_notice_summary(sh).worst, 1);
    EXPECT_EQ(sh.reopen_attempts[0].load() + sh.reopen_attempts[1].load(), 0u);
    EXPECT_EQ(count_events("sound-server", "away"), 1u) << testing::PrintToString(event_lines());

    const auto mic_lines = [&] {
      std::lock_guard<std::mutex> lk(sh.worker_mutex[1]);
      return sh.workers[1].status->lines_sent.load();
    };
    const std::uint64_t lines_before = mic_lines();
    const std::uint64_t recoveries = sh.recoveries.load();
    fake->set_server_frozen(false);
    ASSERT_TRUE(wait_until([&] { return count_events("sound-server", "back") == 1; }));
    ASSERT_TRUE(wait_until([&] {
      return live_notice_summary(sh).text.find(kSoundServerBackText) != std::string::npos;
    })) << live_notice_summary(sh).text;
    EXPECT_GE(sh.recoveries.load(), recoveries + 1);
    const auto mic_blocks = sh.mic_blocks.load();
    ASSERT_TRUE(wait_until([&] { return sh.mic_blocks.load() > mic_blocks + 20; }));
    ASSERT_TRUE(wait_until([&] { return mic_lines() > lines_before; })) << testing::PrintToString(event_lines());

    for (const char* kind : {"gave-up", "device-missing", "device-switched"}) {
      EXPECT_EQ(count_events("system-capture", kind) + count_events("mic-capture", kind), 0u)
          << kind << testing::PrintToString(event_lines());
    }
    for (const auto& e : events()) {
      EXPECT_EQ(e.detail.rfind("attempt ", 0), std::string::npos) << "a reopen try spent on the server: " << e.detail;
    }
    for (const auto& seen : log->seen()) {
      const LiveNotice& n = seen.notice;
      EXPECT_TRUE(n.key == kSoundServerKey || n.key.rfind("recovery-", 0) == 0) << n.key << ": " << n.text;
      EXPECT_LE(n.severity, 1) << n.text;
    }
    log.reset();  // detached before the pipeline goes
    stop_live_pipeline(std::move(*pipeline));
    pipeline.reset();
  }
}

namespace {
// Streams of the fake facility whose reads hold the audio thread once, for as long as asked: a
// busy machine that does not run it for a while.
struct HeldStream : audio_capture::CaptureStream {
  std::unique_ptr<audio_capture::CaptureStream> inner;
  std::shared_ptr<std::atomic<int>> hold_ms;
  std::optional<audio_capture::CaptureBlock> try_next_block() override {
    if (const int ms = hold_ms->exchange(0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return inner->try_next_block();
  }
  audio_capture::StreamFormat format() const override { return inner->format(); }
  std::uint64_t dropped_count() const override { return inner->dropped_count(); }
  std::uint64_t error_count() const override { return inner->error_count(); }
  std::uint64_t glitch_count() const override { return inner->glitch_count(); }
  std::optional<audio_capture::StreamEnd> ended() const override { return inner->ended(); }
};
struct HeldBackend : audio_capture::CaptureBackend {
  std::shared_ptr<audio_capture::CaptureBackend> inner;
  std::shared_ptr<std::atomic<int>> hold_ms = std::make_shared<std::atomic<int>>(0);
  vq::Result<std::vector<audio_capture::DeviceInfo>, std::string> list_devices() override { return inner->list_devices(); }
  vq::Result<std::unique_ptr<audio_capture::CaptureStream>, std::string> open_stream(const std::string& id,
                                                                                     audio_capture::DeviceKind kind) override {
    auto opened = inner->open_stream(id, kind);
    if (!opened) return opened;
    auto s = std::make_unique<HeldStream>();
    s->inner = std::move(opened).value();
    s->hold_ms = hold_ms;
    return std::unique_ptr<audio_capture::CaptureStream>(std::move(s));
  }
  std::optional<float> output_peak(const std::string& id) override { return inner->output_peak(id); }
};
}  // namespace

// A session without the microphone has nothing to reconnect there: when the machine holds the
// audio thread longer than the microphone's stall limit, no microphone (named "Not used") is
// reopened or told about.
TEST_F(Supervised, ASessionWithoutTheMicrophoneNeverReconnectsIt) {
  auto held = std::make_shared<HeldBackend>();
  held->inner = backend;
  LiveConfig cfg = config();
  cfg.use_mic = false;
  fake->play("pulse:spk", tone(1.0, 48000, 2, 0.3), 10, true);
  LiveShared& sh = start(cfg, held);
  ASSERT_TRUE(wait_until([&] { return sh.system_blocks.load() > 20; }));
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t blocks = sh.system_blocks.load();
    held->hold_ms->store(static_cast<int>(cfg.mic_stall_ms) * 3);
    ASSERT_TRUE(wait_until([&] { return held->hold_ms->load() == 0 && sh.system_blocks.load() > blocks + 20; }));
  }
  EXPECT_EQ(count_events("mic-capture", "reopen"), 0u) << testing::PrintToString(event_lines());
  EXPECT_EQ(live_notice_summary(sh).text.find("microphone"), std::string::npos) << live_notice_summary(sh).text;
}

TEST_F(Supervised, AStalledRecogniserIsReplacedAndTheOldOneCancelledAndJoined) {
  clients->hang = 1;  // the system side's first client never answers
  LiveConfig cfg = config();
  cfg.use_mic = false;
  fake->play("pulse:spk", tone(1.0, 48000, 2, 0.3), 10, true);
  LiveShared& sh = start(cfg);
  ASSERT_TRUE(wait_until([&] { return count_events("system-worker", "restart") >= 1; }));
  EXPECT_EQ(event_lines("restart").front(), "system-worker restart: speech recognition worker stalled or ended");
  EXPECT_TRUE(wait_until([&] { return clients->cancelled.load() >= 1; }));
  // The replaced thread ends and is joined; its successor carries the next generation.
  EXPECT_TRUE(wait_until([] { return count_named("stt-System-0") == 0; }));
  EXPECT_EQ(count_named("stt-System-1"), 1u);
  {
    std::lock_guard<std::mutex> lk(sh.worker_mutex[0]);
    EXPECT_EQ(sh.workers[0].generation, 1u);
  }
  EXPECT_EQ(clients->made.load(), 3);  // two at start, one for the restart
  EXPECT_TRUE(wait_until([&] { return sh.recoveries.load() == 1; }));
  EXPECT_EQ(live_notice_summary(sh).text, "Speech recognition was restarted automatically.");
  EXPECT_EQ(live_notice_summary(sh).worst, 1);
  EXPECT_EQ(released_thread_count(), 0u);
  // Lines keep coming from the new worker (ids of generation 1).
  bool got = false;
  auto end = std::chrono::steady_clock::now() + 30s;
  while (!got && std::chrono::steady_clock::now() < end) {
    if (auto s = lines->recv_for(100ms)) got = s->source == Source::System && s->id >= 100000 && !s->text.empty();
  }
  EXPECT_TRUE(got);
}

// Clips played into both devices at known moments, and the final lines they give, each
// stamped where the session's clock says it was spoken.
struct Clips {
  static constexpr double kClipSeconds = 0.6;
  std::vector<double> system_s, mic_s;  // when each clip starts, seconds after `t0_ms`
  std::uint64_t t0_ms = 0;

  // Five clips a side, alternating, 1.5 s apart, then silence.
  Clips() {
    for (int i = 0; i < 5; ++i) {
      system_s.push_back(1.0 + 3.0 * i);
      mic_s.push_back(2.5 + 3.0 * i);
    }
  }
  static std::vector<float> track(const std::vector<double>& at, std::uint32_t rate, std::uint16_t channels) {
    std::vector<float> out(static_cast<std::size_t>(60.0 * rate) * channels, 0.0f);
    const auto clip = tone(kClipSeconds, rate, channels, 0.3);
    for (double s : at) {
      std::copy(clip.begin(), clip.end(), out.begin() + static_cast<std::ptrdiff_t>(s * rate) * channels);
    }
    return out;
  }
  void play(FakeFacility& fake, LiveShared& sh) {
    auto sys = track(system_s, 48000, 2);
    auto mic = track(mic_s, 16000, 1);
    t0_ms = sh.now_ms();
    fake.play("pulse:spk", std::move(sys), 10, false);
    fake.play("pulse:mic", std::move(mic), 10, false);
  }
};

// Final lines with text, per side, as they arrive.
// How much later than played the system side's lines may start: where a busy machine's late
// audio made the clock fill silence (a gap), or give silence out for want of audio (the audio,
// when it comes, follows that silence, up to the clock's run-ahead limit), they are that much later.
double system_late_ms(const LiveShared& sh) {
  const double gaps = static_cast<double>(sh.system_gap_samples.load()) / 48.0;
  const double given_out = std::min(static_cast<double>(sh.system_underrun_samples.load()) / 48.0,
                                    FrameAligner::kRunAheadLimitS * 1000.0);
  return gaps + given_out;
}

// What the frame clock did to late audio, for a failure's message.
std::string clock_counts(const LiveShared& sh) {
  return "; clock: system gaps " + std::to_string(sh.system_gap_samples.load()) + " samples, given out for want of audio " +
         std::to_string(sh.system_underrun_samples.load()) + " (system), " + std::to_string(sh.mic_underruns.load()) +
         " frames (mic), dropped as run ahead " + std::to_string(sh.queue_overflow_samples.load());
}

struct Finals {
  std::vector<transcription::streamer::TranscriptSegment> got;
  // The final marks of speech not transcribed.
  std::vector<transcription::streamer::TranscriptSegment> marks;
  std::size_t count(Source s) const {
    return static_cast<std::size_t>(std::count_if(got.begin(), got.end(), [&](const auto& l) { return l.source == s; }));
  }
  // Takes lines until `done` holds or `limit` passes.
  template <class Done>
  bool take(LineChannel& lines, Done done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      if (auto s = lines.recv_for(50ms)) {
        if (s->kind != transcription::streamer::SegmentKind::Final || s->text.empty()) continue;
        (s->untranscribed ? marks : got).push_back(std::move(*s));
      }
    }
    return true;
  }
  // Every clip has exactly one line of its side starting within 0.5 s of when it was played.
  // The fake plays in real time; a player a starved machine runs late hands its audio over late,
  // which the frame clock places late by the silence it put in or gave out before it: the system
  // side's lines may be that much later (system_late_ms).
  void expect_one_line_per_clip(const Clips& clips, const LiveShared& sh) const {
    const double system_gap_ms = system_late_ms(sh);
    for (Source side : {Source::System, Source::Mic}) {
      const auto& at = side == Source::System ? clips.system_s : clips.mic_s;
      const double late = side == Source::System ? system_gap_ms : 0.0;
      EXPECT_EQ(count(side), at.size());
      for (double s : at) {
        const double played_ms = static_cast<double>(clips.t0_ms) + s * 1000.0;
        std::size_t n = 0;
        for (const auto& l : got) {
          const double off = static_cast<double>(l.start_ms) - played_ms;
          if (l.source == side && off >= -500.0 && off <= 500.0 + late) ++n;
        }
        EXPECT_EQ(n, 1u) << (side == Source::System ? "system" : "mic") << " clip played at " << played_ms
                         << " ms (system lines may be " << system_gap_ms << " ms late); lines: " << describe()
                         << clock_counts(sh);
      }
    }
  }
  std::string describe() const {
    std::string out;
    for (const auto& l : got) {
      out += std::string(l.source == Source::System ? "system" : "mic") + " #" + std::to_string(l.id) + " at " +
             std::to_string(l.start_ms) + " ms; ";
    }
    return out;
  }
};

// The recogniser stops answering mid-session on both sides, long enough for both workers to be
// replaced. Each replacement hands the utterance it was decoding and its queued audio to the new
// worker, which carries on at the same place on the session's clock: every clip played before,
// during and after the stall gets its own line, stamped when it was played.
TEST_F(Supervised, AReplacedRecogniserLosesNoClipAndKeepsEveryLineOnTheSessionsClock) {
  LiveConfig cfg = speech_config();
  cfg.mic_gate = false;
  // Longer than the 3 s between two clips of a side: a clip is queued behind the stalled request.
  cfg.request_timeout_ms = 4000;
  cfg.interim_interval_ms = 0;
  LiveShared& sh = start(cfg);
  Clips clips;
  clips.play(*fake, sh);
  Finals finals;
  // The first clip of each side is transcribed; then the recogniser stops answering.
  ASSERT_TRUE(finals.take(*lines, [&] { return finals.count(Source::System) >= 1 && finals.count(Source::Mic) >= 1; },
                          30s))
      << finals.describe();
  clients->outage.store(true);
  ASSERT_TRUE(wait_until([&] {
    return count_events("system-worker", "restart") >= 1 && count_events("mic-worker", "restart") >= 1;
  }, 120s)) << testing::PrintToString(event_lines());
  // It answers again: a request lost meanwhile is sent again, or its worker replaced once more.
  clients->outage.store(false);
  ASSERT_TRUE(finals.take(*lines, [&] { return finals.count(Source::System) >= 5 && finals.count(Source::Mic) >= 5; },
                          60s))
      << finals.describe() << clock_counts(sh) << testing::PrintToString(event_lines());
  finals.take(*lines, [] { return false; }, 300ms);  // nothing more is to come
  finals.expect_one_line_per_clip(clips, sh);
  EXPECT_EQ(sh.stt_errors.load(), 0u) << "a cancelled hand-over is no failed transcription";
  EXPECT_EQ(count_events("system-worker", "audio-lost") + count_events("mic-worker", "audio-lost"), 0u);
  EXPECT_EQ(count_events("system-worker", "gave-up") + count_events("mic-worker", "gave-up"), 0u);
}

// A replaced worker whose recogniser ignores the cancel cannot hand over: its successor does not
// wait for it past the limit, takes the audio queued behind it, and the live screen says how much
// of which side was not transcribed.
TEST_F(Supervised, SpeechLostWithAWorkerThatCannotHandOverIsToldWithItsSide) {
  clients->hang = 1;  // the system side's first client never answers,
  clients->deaf = 1;  // nor gives up when cancelled
  LiveConfig cfg = speech_config();
  cfg.use_mic = false;
  cfg.mic_gate = false;
  cfg.interim_interval_ms = 0;
  cfg.request_timeout_ms = 1000;
  LiveShared& sh = start(cfg);
  Clips clips;
  clips.play(*fake, sh);
  ASSERT_TRUE(wait_until([&] { return count_events("system-worker", "audio-lost") == 1; }, 120s))
      << testing::PrintToString(event_lines());
  const auto notice = [&] {
    std::lock_guard<std::mutex> lk(sh.notices_mutex);
    for (const auto& n : sh.notices) {
      if (n.key == "untranscribed-system") return n.text + " / " + std::to_string(n.severity);
    }
    return std::string();
  };
  // The notice follows the event (the supervisor's next look).
  ASSERT_TRUE(wait_until([&] { return !notice().empty(); }, 60s)) << testing::PrintToString(event_lines());
  const std::string held = notice();
  EXPECT_TRUE(held.rfind("About ", 0) == 0) << held;
  EXPECT_NE(held.find(" s of the other side's speech could not be transcribed: it was lost when speech recognition "
                      "was restarted. The transcript marks where. / 1"),
            std::string::npos)
      << held;
  // The clips after the lost one are transcribed by the successor, each at its place.
  Finals finals;
  ASSERT_TRUE(finals.take(*lines, [&] { return finals.count(Source::System) >= 4; }, 180s)) << finals.describe();
  for (std::size_t i = 1; i < clips.system_s.size(); ++i) {
    const double played = static_cast<double>(clips.t0_ms) + clips.system_s[i] * 1000.0;
    // Within a second: the clips of a side are 3 s apart, and a busy machine starts them late.
    EXPECT_TRUE(std::any_of(finals.got.begin(), finals.got.end(), [&](const auto& l) {
      return std::abs(static_cast<double>(l.start_ms) - played) <= 1000.0;
    })) << "clip at " << played << " ms; " << finals.describe();
  }
  // Where the lost clip was, the transcript says that speech was not transcribed, and why.
  ASSERT_EQ(finals.marks.size(), 1u) << finals.describe();
  const double lost_at = static_cast<double>(clips.t0_ms) + clips.system_s[0] * 1000.0;
  EXPECT_LE(std::abs(static_cast<double>(finals.marks[0].start_ms) - lost_at), 500.0) << finals.marks[0].start_ms;
  const std::string tail = " s of speech not transcribed: it was lost when speech recognition was restarted.)";
  const std::string& mark = finals.marks[0].text;
  EXPECT_TRUE(mark.size() > tail.size() && mark.front() == '(' && mark.ends_with(tail)) << mark;
  EXPECT_GE(sh.untranscribed_ms[0].load(), 600u);
  {
    std::lock_guard<std::mutex> lk(clients->m);
    clients->released = true;
  }
  clients->cv.notify_all();
}

// A speech service whose first requests take four times the backlog limit to answer (a freshly
// started whisper-server on a busy machine: 14-21 s against 15 s), while it keeps answering
// whether it is there: nothing is replaced, and every clip gets its line at its place.
TEST_F(Supervised, ASlowButAnsweringRecogniserIsNotTakenForAStalledOne) {
  LiveConfig cfg = speech_config();
  cfg.mic_gate = false;
  cfg.interim_interval_ms = 0;
  cfg.backlog_limit_ms = 3000;
  cfg.request_timeout_ms = 90000;
  clients->tells_service = true;
  clients->load_ms = 12000;
  LiveShared& sh = start(cfg);
  Clips clips;
  clips.play(*fake, sh);
  Finals finals;
  ASSERT_TRUE(finals.take(*lines, [&] { return finals.count(Source::System) >= 5 && finals.count(Source::Mic) >= 5; },
                          60s))
      << finals.describe() << clock_counts(sh) << testing::PrintToString(event_lines());
  finals.take(*lines, [] { return false; }, 300ms);
  finals.expect_one_line_per_clip(clips, sh);
  EXPECT_GE(clients->calls.load(), 3);
  EXPECT_EQ(count_events("system-worker", "restart") + count_events("mic-worker", "restart"), 0u)
      << testing::PrintToString(event_lines());
  // No speech recovery either (a capture side the busy machine made the fake reopen is no
  // concern of this test).
  EXPECT_EQ(count_events("system-worker", "resend") + count_events("mic-worker", "resend"), 0u)
      << testing::PrintToString(event_lines());
  EXPECT_NE(live_notice_summary(sh).text, "Speech recognition was restarted automatically.");
}

// The recogniser drops out and comes back; the request sent while it was away is lost and would
// hold the worker until it times out. The supervisor asks the recogniser whether it answers;
// once it does, the lost request goes out again on a fresh connection, the same worker carries
// on (no restart) and the user is told.
TEST_F(Supervised, ARequestLostWhileTheRecogniserWasAwayIsSentAgainOnceItAnswers) {
  LiveConfig cfg = config();
  cfg.use_mic = false;
  cfg.request_timeout_ms = 600000;  // only the lost request in this test: no restart
  cfg.backlog_limit_ms = 600000;
  cfg.stuck_request_ms = 300;
  clients->outage.store(true);
  fake->play("pulse:spk", tone(1.0, 48000, 2, 0.3), 10, true);
  LiveShared& sh = start(cfg);
  // The worker's request and the supervisor's questions go unanswered.
  ASSERT_TRUE(wait_until([&] { return clients->made.load() >= 4 && clients->cancelled.load() >= 1; }));
  EXPECT_EQ(count_events("system-worker", "resend"), 0u);

  clients->outage.store(false);
  ASSERT_TRUE(wait_until([&] { return count_events("system-worker", "resend") == 1; })) << testing::PrintToString(event_lines());
  EXPECT_EQ(event_lines("resend"), std::vector<std::string>{"system-worker resend: the speech service answers again; "
                                                            "the request it lost is sent again"});
  bool got = false;
  auto end = std::chrono::steady_clock::now() + 30s;
  while (!got && std::chrono::steady_clock::now() < end) {
    if (auto s = lines->recv_for(100ms)) got = s->source == Source::System && s->id < 100000 && !s->text.empty();
  }
  EXPECT_TRUE(got);  // from the same worker (generation 0)
  EXPECT_EQ(count_events("system-worker", "restart"), 0u);
  EXPECT_TRUE(wait_until([&] { return sh.recoveries.load() == 1; }));
  EXPECT_EQ(live_notice_summary(sh).text, "Speech recognition was restarted automatically.");
  {
    std::lock_guard<std::mutex> lk(sh.worker_mutex[0]);
    EXPECT_EQ(sh.workers[0].generation, 0u);
  }
}

// The recogniser comes back slow (a local server on a busy machine): asking it whether it
// answers takes longer than the first limit of that question. The limit grows each time it goes
// unanswered, so the service is found answering and the lost request is sent again.
TEST_F(Supervised, ASlowRecogniserIsGivenLongerToAnswerUntilTheLostRequestIsSentAgain) {
  LiveConfig cfg = config();
  cfg.use_mic = false;
  cfg.request_timeout_ms = 600000;  // only the lost request in this test: no restart
  cfg.backlog_limit_ms = 600000;
  cfg.stuck_request_ms = 300;
  clients->outage.store(true);
  fake->play("pulse:spk", tone(1.0, 48000, 2, 0.3), 10, true);
  LiveShared& sh = start(cfg);
  ASSERT_TRUE(wait_until([&] { return clients->made.load() >= 3 && clients->calls.load() >= 1; }));
  // Back, but every answer takes 2.5 s, more than the first 1.5 s a question is given.
  clients->slow_ms.store(static_cast<int>(2 * kProbeLimitMs - 500));
  clients->outage.store(false);
  ASSERT_TRUE(wait_until([&] { return count_events("system-worker", "resend") == 1; })) << testing::PrintToString(event_lines());
  EXPECT_GE(clients->cancelled.load(), 1);  // at least one question given up on the way
  EXPECT_EQ(count_events("system-worker", "restart"), 0u);
  EXPECT_TRUE(wait_until([&] { return sh.recoveries.load() == 1; }));
}

// Transcription hangs while the health check answers. The worker stuck behind the hung request
// is replaced; its successor's first request is lost in the same hang. The health check's
// answers do not make that request merely slow: the service is asked with a request of its own,
// and once that is answered the lost one goes out again, with no second restart.
TEST_F(Supervised, ARequestLostAfterARestartIsSentAgainThoughTheHealthCheckAnsweredThroughout) {
  LiveConfig cfg = hang_only_config(4000, 600000);  // the successor's request is given 8 s
  clients->tells_service = true;
  clients->health_in_outage = true;
  LiveShared& sh = start(cfg);
  Clips clips;
  clips.play(*fake, sh);
  Finals finals;
  ASSERT_TRUE(finals.take(*lines, [&] { return finals.count(Source::System) >= 1; }, 120s)) << finals.describe();
  clients->outage.store(true);
  ASSERT_TRUE(wait_until([&] { return count_events("system-worker", "restart") == 1; }, 120s))
      << testing::PrintToString(event_lines());
  // The successor's request begins inside the hang, then the service answers again.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lk(sh.worker_mutex[0]);
    const WorkerSlot& w = sh.workers[0];
    return w.generation == 1 && w.status && w.status->decode_started_ms.load() != 0;
  }, 120s));
  clients->outage.store(false);
  ASSERT_TRUE(wait_until([&] { return count_events("system-worker", "resend") == 1; }, 120s))
      << testing::PrintToString(event_lines());
  ASSERT_TRUE(finals.take(*lines, [&] { return finals.count(Source::System) >= 3; }, 120s))
      << finals.describe() << clock_counts(sh) << testing::PrintToString(event_lines());
  EXPECT_EQ(count_events("system-worker", "restart"), 1u) << testing::PrintToString(event_lines());
  std::lock_guard<std::mutex> lk(sh.worker_mutex[0]);
  EXPECT_EQ(sh.workers[0].generation, 1u);
}

TEST_F(Supervised, ARecogniserThatCannotBeRestartedIsGivenUpWithRestartFailedEvents) {
  clients->throw_from = 1;  // every client crashes its worker
  LiveConfig cfg = config();
  cfg.use_mic = false;
  fake->play("pulse:spk", tone(1.0, 48000, 2, 0.3), 10, true);
  LiveShared& sh = start(cfg);
  fail_thread_starts_for_tests("stt-");
  ASSERT_TRUE(wait_until([&] { return count_events("system-worker", "gave-up") == 1; }));
  EXPECT_EQ(event_lines("panic").front(), "system-worker panic: recogniser crashed");
  EXPECT_EQ(count_events("system-worker", "restart"), 3u);
  EXPECT_EQ(count_events("system-worker", "restart-failed"), 3u);
  for (const auto& e : events()) {
    if (e.kind == "restart-failed") {
      EXPECT_NE(e.detail.find("stt-System-1"), std::string::npos) << e.detail;
    }
  }
  EXPECT_EQ(sh.recoveries.load(), 0u);
  EXPECT_EQ(event_lines("gave-up"), std::vector<std::string>{"system-worker gave-up: speech recognition (other side) "
                                                             "stopped (worker ended) and 3 automatic restarts did not "
                                                             "fix it"});
  auto sum = live_notice_summary(sh);
  EXPECT_EQ(sum.worst, 2);
  EXPECT_EQ(sum.text, std::string("Speech recognition (other side)") + kGiveUpTail);
}

TEST_F(Supervised, AFaultInTheAudioThreadRestartsItAndFramesKeepComing) {
  auto faulty = std::make_shared<FaultyBackend>();
  faulty->inner = backend;
  LiveConfig cfg = config();
  cfg.use_mic = false;
  const auto dump_dir = std::filesystem::temp_directory_path() / ("vq-supervised-dump-" + std::to_string(getpid()));
  std::filesystem::remove_all(dump_dir);
  cfg.dump_dir = dump_dir;
  fake->play("pulse:spk", tone(1.0, 48000, 2, 0.3), 10, true);
  LiveShared& sh = start(cfg, faulty);
  ASSERT_TRUE(wait_until([&] { return count_events("audio", "panic") == 1; }));
  EXPECT_EQ(event_lines("panic"), std::vector<std::string>{"audio panic: device driver fault"});
  ASSERT_TRUE(wait_until([&] { return count_events("audio", "restart") == 1 && sh.audio_running.load(); }));
  EXPECT_EQ(event_lines("restart"), std::vector<std::string>{"audio restart: audio thread stalled or ended"});
  const auto frames = sh.frames_processed.load();
  EXPECT_TRUE(wait_until([&] { return sh.frames_processed.load() > frames + 50; }));
  // Told and counted once the new worker has its streams open.
  EXPECT_TRUE(wait_until([&] { return sh.recoveries.load() == 1; }));
  EXPECT_EQ(live_notice_summary(sh).text, "Audio capture was restarted automatically.");
  EXPECT_EQ(count_events("audio", "restart"), 1u);
  EXPECT_EQ(count_named("audio"), 1u);

  // The new worker's dump replaced the first one's, whose files were finished first: one
  // header, frames from 0.00 again, and the WAV headers final once the session ends.
  auto stats = stop_live_pipeline(std::move(*pipeline));
  pipeline.reset();
  std::ifstream csv(dump_dir / "gate_trace.csv");
  std::string header, first, line;
  std::getline(csv, header);
  std::getline(csv, first);
  std::size_t rows = 1, headers = 0;
  while (std::getline(csv, line)) {
    ++rows;
    headers += line.rfind("t_s,", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(header.rfind("t_s,", 0), 0u);
  EXPECT_EQ(first.rfind("0.00,", 0), 0u);
  EXPECT_EQ(headers, 0u);
  EXPECT_LT(rows * 10, static_cast<std::size_t>(stats.seconds * 100) + 10);  // fewer frames than the session
  const auto wav_size = std::filesystem::file_size(dump_dir / "system.wav");
  std::ifstream wav(dump_dir / "system.wav", std::ios::binary);
  unsigned char riff[8] = {};
  wav.read(reinterpret_cast<char*>(riff), 8);
  const std::uint32_t riff_size = riff[4] | (riff[5] << 8) | (riff[6] << 16) | (static_cast<std::uint32_t>(riff[7]) << 24);
  EXPECT_EQ(riff_size + 8u, wav_size);
  std::filesystem::remove_all(dump_dir);
}

TEST_F(Supervised, AnAudioThreadThatCannotBeStartedAgainIsGivenUpWithOneFailedNotice) {
  auto faulty = std::make_shared<FaultyBackend>();
  faulty->inner = backend;
  LiveConfig cfg = config();
  cfg.use_mic = false;
  LiveShared& sh = start(cfg, faulty);
  fail_thread_starts_for_tests("audio");
  ASSERT_TRUE(wait_until([&] { return count_events("audio", "gave-up") == 1; }));
  EXPECT_EQ(count_events("audio", "panic"), 1u);
  EXPECT_EQ(count_events("audio", "restart"), 3u);
  EXPECT_EQ(count_events("audio", "restart-failed"), 3u);
  EXPECT_EQ(event_lines("gave-up"), std::vector<std::string>{"audio gave-up: audio pipeline stopped (thread ended) and "
                                                             "3 automatic restarts did not fix it"});
  auto sum = live_notice_summary(sh);
  EXPECT_EQ(sum.worst, 2);
  EXPECT_EQ(sum.text, std::string("Audio pipeline") + kGiveUpTail);
  EXPECT_EQ(sum.recoveries, 0u);
}

// The default microphone goes and no other is there: the session waits for one and says so.
// One plugged in later is taken, and told as the device that came, not as the removed one's
// replacement (its removal was told when it happened).
TEST_F(Supervised, AMicrophonePluggedInAfterTheDefaultWentIsToldAsANewDevice) {
  LiveConfig cfg = config();
  const audio_capture::DeviceInfo speakers{"pulse:spk", "Speakers", FormatInfo{48000, 2, "F32"},
                                           audio_capture::DeviceKind::Output, true};
  fake->play("pulse:spk", tone(1.0, 48000, 2, 0.3), 10, true);
  LiveShared& sh = start(cfg);
  ASSERT_TRUE(wait_until([&] { return sh.system_blocks.load() > 5; }));
  fake->remove_device("pulse:mic");
  fake->set_devices({speakers});
  ASSERT_TRUE(wait_until([&] { return count_events("mic-capture", "device-missing") == 1; }))
      << testing::PrintToString(event_lines());
  ASSERT_TRUE(wait_until([&] {
    return live_notice_summary(sh).text.find("No microphone is available right now. Waiting for one.") != std::string::npos;
  })) << live_notice_summary(sh).text;
  fake->set_devices({speakers, {"pulse:usb", "USB mic", FormatInfo{48000, 1, "F32"}, audio_capture::DeviceKind::Input, true}});
  ASSERT_TRUE(wait_until([&] { return count_events("mic-capture", "device-switched") == 1; }))
      << testing::PrintToString(event_lines());
  std::vector<std::string> switched;
  for (const auto& line : event_lines())
    if (line.find("mic-capture device-switched") != std::string::npos) switched.push_back(line);
  EXPECT_EQ(switched, std::vector<std::string>{"mic-capture device-switched: a device is available now"});
  EXPECT_NE(live_notice_summary(sh).text.find("Microphone switched to \u201cUSB mic\u201d (a device is available now)."),
            std::string::npos)
      << live_notice_summary(sh).text;
  stop_live_pipeline(std::move(*pipeline));
  pipeline.reset();
  fake->stop_playback("pulse:spk");
}

TEST_F(Supervised, ARemovedDefaultOutputIsFollowedToTheNewDefault) {
  LiveConfig cfg = config();
  cfg.use_mic = false;
  fake->play("pulse:spk", tone(1.0, 48000, 2, 0.3), 10, true);
  LiveShared& sh = start(cfg);
  ASSERT_TRUE(wait_until([&] { return sh.system_blocks.load() > 5; }));
  // The speakers go; HDMI becomes the default and plays.
  // One change of the list, as the server makes it: were the speakers gone before HDMI came,
  // a poll between the two would rightly see a side left with no output at all.
  fake->set_devices({
      {"pulse:hdmi", "HDMI", FormatInfo{48000, 2, "F32"}, audio_capture::DeviceKind::Output, true},
      {"pulse:mic", "Headset", FormatInfo{16000, 1, "I16"}, audio_capture::DeviceKind::Input, true},
  });
  fake->remove_device("pulse:spk");
  fake->play("pulse:hdmi", tone(1.0, 48000, 2, 0.3), 10, true);
  ASSERT_TRUE(wait_until([&] { return count_events("system-capture", "reopened") == 1; }));
  // The end of the stream is seen by the audio thread, the device's leaving the list by the
  // supervisor: in either order, and the audio thread may even reopen on the new device before it
  // looks at the old stream again. What the supervisor does comes in this order.
  std::vector<std::string> seen;
  for (const auto& line : event_lines()) {
    if (line.find("stream-ended") == std::string::npos) seen.push_back(line);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "system-capture device-missing: the device is no longer in the sound server's list",
                      "system-capture device-switched: the previous default device was removed",
                      "system-capture reopened: stream reopened"}));
  EXPECT_LE(count_events("system-capture", "stream-ended"), 1u);
  EXPECT_EQ(live_device_names(*pipeline).system, "HDMI");
  EXPECT_EQ(fake->open_count("pulse:hdmi"), 1u);
  EXPECT_EQ(live_notice_summary(sh).text, "Audio output switched to \u201cHDMI\u201d (the previous default device was removed).");
  const auto blocks = sh.system_blocks.load();
  EXPECT_TRUE(wait_until([&] { return sh.system_blocks.load() > blocks + 20; }));
  // A default that changes while the device stays: followed too.
  fake->set_devices({
      {"pulse:hdmi", "HDMI", FormatInfo{48000, 2, "F32"}, audio_capture::DeviceKind::Output, false},
      {"pulse:spk", "Speakers", FormatInfo{48000, 2, "F32"}, audio_capture::DeviceKind::Output, true},
  });
  // Its "reopened" is recorded after the switch is counted and named.
  ASSERT_TRUE(wait_until([&] { return count_events("system-capture", "reopened") == 2; }));
  EXPECT_EQ(event_lines("device-switched").back(), "system-capture device-switched: the default device changed");
  EXPECT_EQ(live_device_names(*pipeline).system, "Speakers");
  EXPECT_EQ(sh.recoveries.load(), 2u);
}

// The sound server puts a placeholder output in place while its devices come back (PipeWire's
// "Dummy Output" after a restart) and makes it the default: it is not followed. The session
// waits for a real output and says why it comes back.
TEST_F(Supervised, ThePlaceholderOutputOfTheSoundServerIsNeverFollowed) {
  LiveConfig cfg = config();
  cfg.use_mic = false;
  fake->play("pulse:spk", tone(1.0, 48000, 2, 0.3), 10, true);
  LiveShared& sh = start(cfg);
  ASSERT_TRUE(wait_until([&] { return sh.system_blocks.load() > 5; }));
  audio_capture::DeviceInfo dummy{"pulse:auto_null", "Dummy Output", FormatInfo{48000, 2, "F32"},
                                  audio_capture::DeviceKind::Output, true};
  dummy.placeholder = true;
  fake->remove_device("pulse:spk");
  fake->set_devices({dummy, {"pulse:mic", "Headset", FormatInfo{16000, 1, "I16"}, audio_capture::DeviceKind::Input, true}});
  ASSERT_TRUE(wait_until([&] { return live_notice_summary(sh).text.find("Waiting for one.") != std::string::npos; }));
  EXPECT_EQ(live_notice_summary(sh).text, "No audio output device is available right now. Waiting for one.");
  std::this_thread::sleep_for(200ms);  // several polls with the placeholder as the default
  EXPECT_EQ(count_events("system-capture", "device-switched"), 0u) << testing::PrintToString(event_lines());
  EXPECT_EQ(live_device_names(*pipeline).system, "Speakers");
  EXPECT_EQ(fake->open_count("pulse:auto_null"), 0u);

  // The real output comes back and is the default again: it is the same device, reconnected.
  dummy.is_default = false;
  fake->set_devices({{"pulse:spk", "Speakers", FormatInfo{48000, 2, "F32"}, audio_capture::DeviceKind::Output, true},
                     dummy,
                     {"pulse:mic", "Headset", FormatInfo{16000, 1, "I16"}, audio_capture::DeviceKind::Input, true}});
  ASSERT_TRUE(wait_until([&] { return count_events("system-capture", "reopened") == 1; }));
  EXPECT_EQ(count_events("system-capture", "device-back"), 1u);
  EXPECT_EQ(count_events("system-capture", "device-switched"), 0u);
  EXPECT_EQ(live_notice_summary(sh).text, "Audio output \u201cSpeakers\u201d reconnected.");
  EXPECT_EQ(sh.recoveries.load(), 1u);
}

// A session started while the server has no real output, only its stand-in as the default
// ("Dummy Output": PipeWire after its devices went, PulseAudio's always-sink): it does not record
// the stand-in and say all is well; it starts without an output, says so as it would during the
// session, and takes the first real default that comes. An output asked for by name is another
// matter: the stand-in is what was asked for, and one that is not there fails the start.
TEST_F(Supervised, AnOutputThatFollowsTheDefaultIsNotThePlaceholderAtTheStart) {
  audio_capture::DeviceInfo dummy{"pulse:auto_null", "Dummy Output", FormatInfo{48000, 2, "F32"},
                                  audio_capture::DeviceKind::Output, true};
  dummy.placeholder = true;
  const audio_capture::DeviceInfo mic{"pulse:mic", "Headset", FormatInfo{16000, 1, "I16"},
                                      audio_capture::DeviceKind::Input, true};
  struct Case {
    std::string name;
    std::vector<audio_capture::DeviceInfo> devices;
  };
  const Case cases[] = {{"only the placeholder", {dummy, mic}}, {"no output at all", {mic}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->set_devices(c.devices);
    LiveConfig cfg = config();
    cfg.use_mic = false;
    LiveShared& sh = start(cfg);
    EXPECT_EQ(pipeline->system_device_name, "");
    EXPECT_EQ(live_device_names(*pipeline).system, "");
    auto summary = live_notice_summary(sh);
    EXPECT_EQ(summary.text, kNoOutputText);
    EXPECT_EQ(summary.worst, 1);
    EXPECT_EQ(count_events("system-capture", "device-missing"), 1u);
    ASSERT_TRUE(wait_until([&] { return sh.frames_processed.load() > 20; }));  // the session runs meanwhile
    const std::uint64_t polled = sh.now_ms();
    ASSERT_TRUE(wait_until([&] { return sh.now_ms() >= polled + 5 * cfg.device_poll_ms; }));
    EXPECT_EQ(live_notice_summary(sh).text, kNoOutputText);
    EXPECT_EQ(fake->open_count("pulse:auto_null"), 0u);

    // A real output comes and is made the default: the session takes it.
    dummy.is_default = false;
    fake->set_devices({{"pulse:spk", "Speakers", FormatInfo{48000, 2, "F32"}, audio_capture::DeviceKind::Output, true},
                       dummy, mic});
    dummy.is_default = true;
    fake->play("pulse:spk", tone(1.0, 48000, 2, 0.3), 10, true);
    ASSERT_TRUE(wait_until([&] { return count_events("system-capture", "reopened") == 1; }))
        << testing::PrintToString(event_lines());
    EXPECT_EQ(live_device_names(*pipeline).system, "Speakers");
    EXPECT_EQ(live_notice_summary(sh).text, "Audio output switched to \u201cSpeakers\u201d (a device is available now).");
    const auto blocks = sh.system_blocks.load();
    EXPECT_TRUE(wait_until([&] { return sh.system_blocks.load() > blocks + 5; }));
    EXPECT_EQ(fake->open_count("pulse:spk"), 1u);
    stop_live_pipeline(std::move(*pipeline));
    pipeline.reset();
    fake->stop_playback("pulse:spk");
  }

  fake->set_devices({dummy, mic});
  LiveConfig named = config();
  named.use_mic = false;
  named.output_device = "pulse:auto_null";
  LiveShared& sh = start(named);
  EXPECT_EQ(pipeline->system_device_name, "Dummy Output");
  EXPECT_EQ(live_notice_summary(sh).worst, 0);
  stop_live_pipeline(std::move(*pipeline));
  pipeline.reset();
  named.output_device = "pulse:spk";
  auto refused = start_live_pipeline(named, lines, backend);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "startup: no matching Output device");
}

// The sound server moves a capture stream to another device (a server that does not honour the
// request to keep it where it is): the stream is over. A pinned side is opened again on its own
// device; a side that follows the default is switched to the new default, named as such.
TEST_F(Supervised, AStreamTheServerMovesIsReopenedWhereItBelongsOrFollowsTheNewDefault) {
  LiveConfig cfg = config();
  cfg.input_device = "pulse:mic";
  cfg.mic_stall_ms = 60000;
  fake->play("pulse:spk", tone(1.0, 48000, 2, 0.3), 10, true);
  fake->play("pulse:mic", tone(1.0, 16000, 1, 0.1), 10, true);
  LiveShared& sh = start(cfg);
  ASSERT_TRUE(wait_until([&] { return sh.system_blocks.load() > 5 && sh.mic_blocks.load() > 5; }));

  // The pinned microphone's stream is moved to the USB microphone: back on the headset.
  fake->move_recordings("pulse:mic", "usb");
  ASSERT_TRUE(wait_until([&] { return count_events("mic-capture", "reopened") == 1; })) << testing::PrintToString(event_lines());
  EXPECT_EQ(event_lines("stream-ended"),
            std::vector<std::string>{"mic-capture stream-ended: stream ended: the sound server moved it to usb"});
  EXPECT_EQ(live_device_names(*pipeline).mic, "Headset");
  EXPECT_EQ(fake->open_count("pulse:mic"), 1u);
  EXPECT_EQ(fake->open_count("pulse:usb"), 0u);
  EXPECT_TRUE(wait_until([&] {
    return live_notice_summary(sh).text == "Microphone capture was restarted automatically.";
  })) << live_notice_summary(sh).text;

  // The desktop makes HDMI the default output and the server moves the system stream there: the
  // session follows it as the switch it is.
  fake->set_devices({
      {"pulse:spk", "Speakers", FormatInfo{48000, 2, "F32"}, audio_capture::DeviceKind::Output, false},
      {"pulse:hdmi", "HDMI", FormatInfo{48000, 2, "F32"}, audio_capture::DeviceKind::Output, true},
      {"pulse:mic", "Headset", FormatInfo{16000, 1, "I16"}, audio_capture::DeviceKind::Input, true},
      {"pulse:usb", "USB mic", FormatInfo{48000, 1, "F32"}, audio_capture::DeviceKind::Input, false},
  });
  fake->move_recordings("pulse:spk", "hdmi.monitor");
  ASSERT_TRUE(wait_until([&] { return count_events("system-capture", "reopened") == 1; })) << testing::PrintToString(event_lines());
  EXPECT_EQ(event_lines("device-switched"),
            std::vector<std::string>{"system-capture device-switched: the default device changed"});
  EXPECT_EQ(live_device_names(*pipeline).system, "HDMI");
  EXPECT_EQ(fake->open_count("pulse:hdmi"), 1u);
  EXPECT_EQ(fake->open_count("pulse:spk"), 0u);
  EXPECT_NE(live_notice_summary(sh).text.find("Audio output switched to \u201cHDMI\u201d (the default device changed)."),
            std::string::npos)
      << live_notice_summary(sh).text;
  EXPECT_EQ(count_events("system-capture", "gave-up") + count_events("mic-capture", "gave-up"), 0u);
}

TEST_F(Supervised, APinnedMicrophoneIsWaitedForAndTakenBackWhenItReturns) {
  LiveConfig cfg = config();
  cfg.input_device = "pulse:usb";
  cfg.mic_stall_ms = 60000;  // only device following in this test
  fake->play("pulse:usb", tone(1.0, 48000, 1, 0.1), 10, true);
  LiveShared& sh = start(cfg);
  ASSERT_TRUE(wait_until([&] { return sh.mic_blocks.load() > 5; }));
  fake->remove_device("pulse:usb");
  ASSERT_TRUE(wait_until([&] { return count_events("mic-capture", "device-missing") == 1; }));
  ASSERT_TRUE(wait_until([&] { return live_notice_summary(sh).worst == 1; }));
  EXPECT_EQ(live_notice_summary(sh).text,
            "Microphone \u201cUSB mic\u201d is disconnected. Reconnect it, or choose another in the device menu; the "
            "session keeps running and your transcript is kept.");
  std::this_thread::sleep_for(200ms);  // several polls: one event, one notice, no switch
  EXPECT_EQ(count_events("mic-capture", "device-missing"), 1u);
  EXPECT_EQ(count_events("mic-capture", "device-switched"), 0u);
  EXPECT_EQ(live_device_names(*pipeline).mic, "USB mic");

  fake->set_devices({
      {"pulse:spk", "Speakers", FormatInfo{48000, 2, "F32"}, audio_capture::DeviceKind::Output, true},
      {"pulse:mic", "Headset", FormatInfo{16000, 1, "I16"}, audio_capture::DeviceKind::Input, true},
      {"pulse:usb", "USB mic", FormatInfo{48000, 1, "F32"}, audio_capture::DeviceKind::Input, false},
  });
  fake->play("pulse:usb", tone(1.0, 48000, 1, 0.1), 10, true);
  ASSERT_TRUE(wait_until([&] { return count_events("mic-capture", "reopened") == 1; }));
  EXPECT_EQ(count_events("mic-capture", "device-back"), 1u);
  EXPECT_EQ(live_notice_summary(sh).text, "Microphone \u201cUSB mic\u201d reconnected.");
  EXPECT_EQ(fake->open_count("pulse:usb"), 1u);
  const auto blocks = sh.mic_blocks.load();
  EXPECT_TRUE(wait_until([&] { return sh.mic_blocks.load() > blocks + 20; }));
}

TEST_F(Supervised, AnUnpinnedMicrophoneWithNoOtherInputWaitsWithOneNotice) {
  LiveConfig cfg = config();
  cfg.mic_stall_ms = 60000;
  LiveShared& sh = start(cfg);
  fake->remove_device("pulse:mic");
  fake->remove_device("pulse:usb");
  ASSERT_TRUE(wait_until([&] { return live_notice_summary(sh).worst == 1; }));
  EXPECT_EQ(live_notice_summary(sh).text, "No microphone is available right now. Waiting for one.");
  EXPECT_EQ(count_events("mic-capture", "device-missing"), 1u);
}

TEST_F(Supervised, WithoutTheMicrophoneItIsNeverPolled) {
  LiveConfig cfg = config();
  cfg.use_mic = false;
  LiveShared& sh = start(cfg);
  fake->remove_device("pulse:mic");
  fake->remove_device("pulse:usb");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_events("mic-capture", "device-missing"), 0u);
  EXPECT_EQ(live_notice_summary(sh).worst, 0);
}

TEST_F(Supervised, AStartWhoseSupervisorCannotRunFailsAndLeavesNothingRunning) {
  fail_thread_starts_for_tests("watchdog");
  auto p = start_live_pipeline(config(), lines, backend);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message().rfind("startup: cannot start thread \"watchdog\"", 0), 0u) << p.error().message();
  EXPECT_TRUE(wait_until([] { return count_named("stt-") + count_named("audio") + count_named("watchdog") == 0; }));
  EXPECT_EQ(fake->open_count("pulse:spk") + fake->open_count("pulse:mic"), 0u);
}

TEST_F(Supervised, SecretsAndUserInformationNeverReachEventsOrNoticesOrTheLog) {
  diag::Capture log;
  LiveConfig cfg = config();
  cfg.use_mic = false;
  cfg.secrets = {"sk-live-0123456789abcdef"};
  LiveShared& sh = start(cfg);
  fake->set_open_error("pulse:spk", "refused for sk-live-0123456789abcdef via https://bob:hunter2@relay.example/x");
  sh.reopen_requested[0].store(true);
  ASSERT_TRUE(wait_until([&] { return count_events("system-capture", "reopen-failed") >= 1; }));
  set_notice(sh, "test", 1, "key sk-live-0123456789abcdef", std::nullopt);
  const std::string detail = event_lines("reopen-failed").front();
  EXPECT_EQ(detail.find("sk-live"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("hunter2"), std::string::npos) << detail;
  EXPECT_NE(detail.find("[redacted]"), std::string::npos) << detail;
  EXPECT_NE(detail.find("relay.example"), std::string::npos) << detail;
  EXPECT_EQ(live_notice_summary(sh).text.find("sk-live"), std::string::npos);
  EXPECT_EQ(log.all_text().find("sk-live-0123456789abcdef"), std::string::npos);
  EXPECT_EQ(log.all_text().find("hunter2"), std::string::npos);
}

TEST(SupervisorTick, ChecksAndPollsRunAtTheirIntervals) {
  // The tick is the check interval clamped to 10..100 ms; polls and checks add it up: with a
  // check every tick and a poll every tenth, the counts keep that ratio however fast the
  // machine runs the ticks.
  auto fake = std::make_shared<FakeFacility>();
  struct Counting : audio_capture::CaptureBackend {
    std::shared_ptr<audio_capture::CaptureBackend> inner;
    std::atomic<int> lists{0}, peaks{0};
    vq::Result<std::vector<audio_capture::DeviceInfo>, std::string> list_devices() override {
      ++lists;
      return inner->list_devices();
    }
    vq::Result<std::unique_ptr<audio_capture::CaptureStream>, std::string> open_stream(
        const std::string& id, audio_capture::DeviceKind k) override {
      return inner->open_stream(id, k);
    }
    std::optional<float> output_peak(const std::string& id) override {
      ++peaks;
      return inner->output_peak(id);
    }
  };
  auto counting = std::make_shared<Counting>();
  counting->inner = std::make_shared<audio_capture::FacilityBackend>(fake);
  auto shared = std::make_shared<LiveShared>();
  shared->audio_running.store(true);
  LiveConfig cfg = default_live_config();
  cfg.check_interval_ms = 5;  // tick 10 ms: a check every tick
  cfg.device_poll_ms = 100;
  cfg.max_restarts = 0;  // nothing to restart in this bare pipeline: give up at once
  std::thread t([&] { live_watchdog(shared, cfg, counting); });
  EXPECT_TRUE(wait_until([&] { return counting->peaks.load() >= 50; }));
  shared->stop.store(true);
  t.join();
  const int checks = counting->peaks.load(), polls = counting->lists.load();
  EXPECT_GE(checks, 50);
  // The stop may fall between a tick's poll and its check.
  EXPECT_GE(polls, checks / 10);
  EXPECT_LE(polls, checks / 10 + 1);
}

// What the pipeline tells whoever can restart the speech service.
struct TroubleLog {
  std::mutex m;
  std::vector<std::pair<Source, ServiceTrouble>> got;
  std::function<void(Source, ServiceTrouble)> listener() {
    return [this](Source s, ServiceTrouble t) {
      std::lock_guard<std::mutex> lk(m);
      got.emplace_back(s, t);
    };
  }
  std::vector<std::pair<Source, ServiceTrouble>> all() {
    std::lock_guard<std::mutex> lk(m);
    return got;
  }
};

// A speech service that stops taking connections mid-session (its server died) and comes back:
// within the second the live screen reads "failed" with what is wrong and that nothing is lost,
// whoever restarts servers is told once, no worker is replaced (it waits, it did not fail), and
// once the service answers every clip played meanwhile gets its line at its place; the notice goes.
TEST_F(Supervised, ADeadServiceIsToldAtOnceAndEveryClipOfTheOutageIsTranscribedWhenItIsBack) {
  LiveConfig cfg = speech_config();
  // Only the speech service in this test: a busy machine holding the audio thread past the
  // fixture's short capture stall limits would reopen streams and cut clips.
  cfg.mic_stall_ms = 60000;
  cfg.system_stall_ms = 60000;
  cfg.mic_gate = false;
  cfg.interim_interval_ms = 0;
  cfg.retry_first_ms = 20;
  cfg.retry_max_ms = 100;
  cfg.speech_label = "whisper.cpp [local]";
  TroubleLog troubles;
  cfg.on_service_trouble = troubles.listener();
  LiveShared& sh = start(cfg);
  Clips clips;
  clips.play(*fake, sh);
  Finals finals;
  ASSERT_TRUE(finals.take(*lines, [&] { return finals.count(Source::System) >= 1 && finals.count(Source::Mic) >= 1; },
                          30s))
      << finals.describe();
  clients->refused.store(true);
  ASSERT_TRUE(wait_until([&] { return live_notice_summary(sh).worst == 2; }, 120s)) << testing::PrintToString(event_lines());
  const auto told = live_notice_summary(sh);
  EXPECT_EQ(told.text.rfind(
                "Speech-to-text is not answering (whisper.cpp [local]): it cannot be reached, so nothing is being "
                "transcribed. What is said is kept and transcribed as soon as it answers; your transcript is kept.",
                0),
            0u)
      << told.text;
  EXPECT_EQ(sh.speech_state.load(), static_cast<std::uint8_t>(app_core::health::SpeechState::Unreachable));
  // Both sides wait with their audio (the next clips come meanwhile).
  ASSERT_TRUE(wait_until([&] { return pending_audio(sh).system_ms >= 2000 && pending_audio(sh).mic_ms >= 2000; }, 120s));
  clients->refused.store(false);
  ASSERT_TRUE(finals.take(*lines, [&] { return finals.count(Source::System) >= 5 && finals.count(Source::Mic) >= 5; },
                          60s))
      << finals.describe() << clock_counts(sh) << testing::PrintToString(event_lines());
  finals.take(*lines, [] { return false; }, 300ms);  // nothing more is to come
  finals.expect_one_line_per_clip(clips, sh);
  EXPECT_TRUE(finals.marks.empty());
  const auto speech_notice = [&] {
    std::lock_guard<std::mutex> lk(sh.notices_mutex);
    return std::any_of(sh.notices.begin(), sh.notices.end(), [](const LiveNotice& n) { return n.key == kSpeechServiceKey; });
  };
  EXPECT_TRUE(wait_until([&] { return !speech_notice(); })) << live_notice_summary(sh).text;
  EXPECT_LE(live_notice_summary(sh).worst, 1);
  EXPECT_EQ(count_events("system-worker", "restart") + count_events("mic-worker", "restart"), 0u);
  EXPECT_EQ(count_events("speech-service", "unreachable"), 1u) << testing::PrintToString(event_lines());
  EXPECT_EQ(count_events("speech-service", "answers"), 1u);
  const auto told_to = troubles.all();
  ASSERT_EQ(told_to.size(), 1u);
  EXPECT_EQ(told_to[0].second, ServiceTrouble::Unreachable);
  EXPECT_GE(sh.stt_errors.load(), 2u);
  EXPECT_EQ(sh.untranscribed_ms[0].load() + sh.untranscribed_ms[1].load(), 0u);
}

// A service that takes a request and never answers it while it answers everything else (here
// it also cannot tell whether it is there): the request is given up once it is out far longer
// than the service's answers take, its worker replaced with its audio (outside the restart
// budget: however long it lasts, nothing is given up), and whoever restarts servers is told. The
// screen says that nothing is transcribed, not that recognition was restarted, until the side
// is answered again; then every clip has its line.
TEST_F(Supervised, ARequestTheServiceHangsOnIsGivenUpWithItsAudioAndToldTruly) {
  LiveConfig cfg = hang_only_config(600, 1200);
  cfg.slow_tell_ms = 300;
  TroubleLog troubles;
  cfg.on_service_trouble = troubles.listener();
  LiveShared& sh = start(cfg);
  Clips clips;
  clips.play(*fake, sh);
  Finals finals;
  ASSERT_TRUE(finals.take(*lines, [&] { return finals.count(Source::System) >= 1; }, 120s)) << finals.describe();
  clients->outage.store(true);
  ASSERT_TRUE(wait_until([&] {
    std::size_t hung = 0;
    for (const auto& e : events()) hung += e.kind == "restart" && e.detail.rfind("the speech service has not", 0) == 0;
    return hung >= 3;
  }, 120s)) << testing::PrintToString(event_lines());
  const auto during = live_notice_summary(sh);
  EXPECT_EQ(during.worst, 2);
  EXPECT_EQ(during.text.rfind("Speech-to-text has not answered for ", 0), 0u) << during.text;
  EXPECT_EQ(during.text.find("restarted"), std::string::npos) << during.text;
  // No speech recovery is counted while the service hangs (a capture side the busy machine made
  // the fake reopen is no concern of this test).
  EXPECT_EQ(count_events("system-worker", "resend"), 0u) << testing::PrintToString(event_lines());
  clients->outage.store(false);
  ASSERT_TRUE(finals.take(*lines, [&] { return finals.count(Source::System) >= 5; }, 180s))
      << finals.describe() << clock_counts(sh) << testing::PrintToString(event_lines());
  EXPECT_TRUE(wait_until([&] { return live_notice_summary(sh).text == "Speech recognition was restarted automatically."; }))
      << live_notice_summary(sh).text;
  EXPECT_GE(sh.recoveries.load(), 3u);
  EXPECT_EQ(count_events("system-worker", "gave-up"), 0u);
  EXPECT_TRUE(finals.marks.empty());
  const double system_gap_ms = system_late_ms(sh);
  for (double s : clips.system_s) {
    const double played = static_cast<double>(clips.t0_ms) + s * 1000.0;
    EXPECT_EQ(std::count_if(finals.got.begin(), finals.got.end(),
                            [&](const auto& l) {
                              const double off = static_cast<double>(l.start_ms) - played;
                              return off >= -500.0 && off <= 500.0 + system_gap_ms;
                            }),
              1)
        << played << " (system lines may be " << system_gap_ms << " ms late) " << finals.describe();
  }
  const auto told_to = troubles.all();
  EXPECT_GE(told_to.size(), 3u);
  for (const auto& t : told_to) EXPECT_EQ(t.second, ServiceTrouble::Hung);
}
