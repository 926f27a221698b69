// Following the default output on the real PulseAudio server of tools/dev/with-services.sh: the
// session records the default sink; that sink is unloaded mid-session, another is loaded and
// made the default, and the other side's speech keeps turning into lines. The test uses sinks
// of its own, so the shared virtual speaker and microphone stay as they are.
#include <gtest/gtest.h>

#include "app_core/supervisor.h"
#include "live_pulse_support.h"

using namespace app_core::live;
using namespace std::chrono_literals;
using live_pulse::command_output;
using live_pulse::LivePulse;
using live_pulse::Transcript;

namespace {

// A null sink loaded for the test; unloaded when the object goes (if still loaded).
class NullSink {
 public:
  NullSink(const std::string& name, const std::string& description) : name_(name) {
    std::string out = command_output("pactl load-module module-null-sink sink_name=" + name +
                                     " rate=48000 channels=2 sink_properties=device.description=" + description +
                                     " 2>&1");
    try {
      module_ = std::stoi(out);
    } catch (...) {
      error_ = "module-null-sink could not be loaded: " + out;
    }
  }
  ~NullSink() { unload(); }
  NullSink(const NullSink&) = delete;
  NullSink& operator=(const NullSink&) = delete;
  void unload() {
    if (module_ >= 0) std::system(("pactl unload-module " + std::to_string(module_)).c_str());
    module_ = -1;
  }
  bool make_default() const { return std::system(("pactl set-default-sink " + name_).c_str()) == 0; }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int module_ = -1;
  std::string error_;
};

// Puts the shared speaker back as the default whatever the test's outcome.
struct RestoreDefaultSink {
  ~RestoreDefaultSink() { std::system("pactl set-default-sink virt_speaker"); }
};

std::size_t count_events(const LivePipeline& p, const std::string& component, const std::string& kind) {
  std::size_t n = 0;
  for (const auto& e : live_event_ring_snapshot(p)) n += (e.component == component && e.kind == kind) ? 1 : 0;
  return n;
}

}  // namespace

TEST_F(LivePulse, ARemovedOutputIsFollowedToTheNewDefaultAndLinesKeepComing) {
  RestoreDefaultSink restore;
  const std::string before = speech("before", "what is the budget for next quarter");
  const std::string after = speech("after", "the deadline is friday");
  const std::string quiet = (dir_ / "quiet.wav").string();

  auto first = std::make_unique<NullSink>("vq_follow_a", "FollowA");
  ASSERT_TRUE(first->ok()) << first->error();
  ASSERT_TRUE(first->make_default());
  players_.push_back(live_pulse::play_async("vq_follow_a", quiet));

  LiveConfig cfg = live_config();
  cfg.output_device.reset();  // follows the default output
  cfg.use_mic = false;
  cfg.device_poll_ms = 300;
  auto lines = std::make_shared<LineChannel>();
  auto started = start_live_pipeline(cfg, lines, audio_capture::make_system_backend());
  ASSERT_TRUE(started.ok()) << started.error().message();
  LivePipeline p = std::move(started).value();
  EXPECT_EQ(p.system_device_name, "FollowA");

  Transcript shown;
  std::this_thread::sleep_for(500ms);
  for (int attempt = 0; attempt < 5 && shown.empty("system"); ++attempt) {
    ASSERT_TRUE(live_pulse::play("vq_follow_a", before));
    shown.pump(*lines, 5000ms, [&] { return !shown.empty("system"); });
  }
  ASSERT_TRUE(shown.any_contains("system", "budget")) << shown.describe() << live_pulse::describe_events(p);

  // The output goes away; another one arrives and becomes the default.
  first->unload();
  NullSink second("vq_follow_b", "FollowB");
  ASSERT_TRUE(second.ok()) << second.error();
  ASSERT_TRUE(second.make_default());
  players_.push_back(live_pulse::play_async("vq_follow_b", quiet));

  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end && live_device_names(p).system != "FollowB") {
    shown.pump(*lines, 100ms);
  }
  ASSERT_EQ(live_device_names(p).system, "FollowB");
  shown.pump(*lines, 10000ms, [&] { return count_events(p, "system-capture", "reopened") >= 1; });
  EXPECT_EQ(count_events(p, "system-capture", "device-missing"), 1u);
  EXPECT_GE(count_events(p, "system-capture", "device-switched"), 1u);
  EXPECT_GE(count_events(p, "system-capture", "reopened"), 1u);
  auto notice = live_notice_summary(p);
  EXPECT_EQ(notice.worst, 1);
  EXPECT_NE(notice.text.find("Audio output switched to \u201cFollowB\u201d"), std::string::npos) << notice.text;

  // Lines keep coming, from the new output.
  for (int attempt = 0; attempt < 5 && !shown.any_contains("system", "friday"); ++attempt) {
    ASSERT_TRUE(live_pulse::play("vq_follow_b", after));
    shown.pump(*lines, 5000ms, [&] { return shown.any_contains("system", "friday"); });
  }
  const std::string events = live_pulse::describe_events(p);
  auto stats = stop_live_pipeline(std::move(p));
  shown.drain(*lines);
  EXPECT_TRUE(shown.any_contains("system", "friday")) << shown.describe() << events;
  EXPECT_GE(stats.recoveries, 1u);
  EXPECT_EQ(stats.resample_errors, 0u);
}
