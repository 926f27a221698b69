// On the test PulseAudio (tools/dev/with-services.sh): a real recording process whose executable
// is named like a meeting application is found, confirmed as a meeting and its end noticed.
// The recorder is a copy of PulseAudio's own pacat under the name of the application.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "meeting_detect/detector.h"

extern char** environ;

using namespace meeting_detect;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A running copy of pacat recording from `device` into /dev/null (or a recorder started with
// `args`), killed on destruction.
class Recorder {
 public:
  Recorder(const fs::path& exe, const std::string& device)
      : Recorder(exe, std::vector<std::string>{"--record", "--device=" + device, "--raw", "/dev/null"}) {}
  Recorder(const fs::path& exe, std::vector<std::string> more) {
    std::vector<std::string> args = {exe.string()};
    args.insert(args.end(), more.begin(), more.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Recorder() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class PulseDetect : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER") && !std::getenv("XDG_RUNTIME_DIR")) GTEST_SKIP() << "no PulseAudio here";
    if (!fs::exists("/usr/bin/pacat")) GTEST_SKIP() << "pacat is not installed";
    std::random_device rd;
    dir = fs::temp_directory_path() / ("vq-meet-pulse-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir);
    zoom = dir / "zoom";
    fs::copy_file("/usr/bin/pacat", zoom);
    fs::permissions(zoom, fs::perms::owner_all);
    auto probe = open_system_source();
    ASSERT_TRUE(probe.ok());
    auto first = probe.value()->processes();
    if (!first.ok()) GTEST_SKIP() << "PulseAudio not reachable: " << first.error();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Lists of the system source until `pred` holds (or 20 s pass).
  std::vector<Proc> wait_for(ActivitySource& s, const std::function<bool(const std::vector<Proc>&)>& pred) {
    std::vector<Proc> last;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = s.processes();
      if (r.ok()) {
        last = r.value();
        if (pred(last)) return last;
      }
      std::this_thread::sleep_for(50ms);
    }
    return last;
  }

  fs::path dir, zoom;
};

bool has_pid(const std::vector<Proc>& procs, pid_t pid) {
  for (const auto& p : procs) if (p.pid == static_cast<std::uint32_t>(pid)) return true;
  return false;
}

}  // namespace

TEST_F(PulseDetect, ARecordingFromTheMicrophoneIsListedWithItsExecutablePath) {
  auto source = open_system_source();
  ASSERT_TRUE(source.ok());
  Recorder rec(zoom, "virt_mic");
  ASSERT_GT(rec.pid(), 0);
  auto procs = wait_for(*source.value(), [&](const auto& p) { return has_pid(p, rec.pid()); });
  ASSERT_TRUE(has_pid(procs, rec.pid())) << "the recorder never showed up";
  for (const auto& p : procs) {
    if (p.pid == static_cast<std::uint32_t>(rec.pid())) {
      EXPECT_EQ(p.exe, zoom.string());
      ASSERT_NE(app_for_exe(p.exe), nullptr);
      EXPECT_EQ(app_for_exe(p.exe)->slug, "zoom");
    }
  }
  rec.stop();
  procs = wait_for(*source.value(), [&](const auto& p) { return !has_pid(p, rec.pid()); });
}

// On PipeWire a program may record through PipeWire itself rather than its PulseAudio server:
// its stream names no process, its client does.
TEST_F(PulseDetect, AProgramRecordingThroughPipeWireItselfIsFoundByItsClient) {
  FILE* p = ::popen("pactl info 2>/dev/null", "r");
  std::string info;
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) info += buf;
  if (p) ::pclose(p);
  if (info.find("PipeWire") == std::string::npos) GTEST_SKIP() << "the sound server is not PipeWire";
  if (!fs::exists("/usr/bin/pw-cat")) GTEST_SKIP() << "pw-cat is not installed";
  const fs::path native = dir / "bin" / "zoom";
  fs::create_directories(native.parent_path());
  fs::copy_file("/usr/bin/pw-cat", native);
  fs::permissions(native, fs::perms::owner_all);
  auto source = open_system_source();
  ASSERT_TRUE(source.ok());
  Recorder rec(native, {"--record", "--target", "virt_mic", (dir / "heard.wav").string()});
  ASSERT_GT(rec.pid(), 0);
  auto procs = wait_for(*source.value(), [&](const auto& p) { return has_pid(p, rec.pid()); });
  ASSERT_TRUE(has_pid(procs, rec.pid())) << "the recorder never showed up";
  for (const auto& p : procs) {
    if (p.pid == static_cast<std::uint32_t>(rec.pid())) {
      EXPECT_EQ(p.exe, native.string());
      ASSERT_NE(app_for_exe(p.exe), nullptr);
      EXPECT_EQ(app_for_exe(p.exe)->slug, "zoom");
    }
  }
}

TEST_F(PulseDetect, ARecordingOfTheSpeakersLoopbackIsNotAMicrophone) {
  auto facility = platform::audio::make_pulse_facility("Velquin test");
  SystemActivitySource source(facility, platform::system_process_images(), platform::x11_window_titles());
  Recorder loopback(zoom, "virt_speaker.monitor");
  ASSERT_GT(loopback.pid(), 0);
  // The sound server shows the loopback recording (as a monitor's stream, once it is linked to
  // one: PipeWire lists it a moment before) ...
  bool seen = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    auto raw = facility->list_capture_sessions();
    ASSERT_TRUE(raw.ok()) << raw.error();
    for (const auto& s : raw.value()) {
      if (s.process_id != static_cast<std::uint32_t>(loopback.pid())) continue;
      if (!s.active) continue;  // not linked yet, or not started
      seen = true;
      EXPECT_TRUE(s.from_monitor);
      EXPECT_EQ(s.source_name, "virt_speaker.monitor");
    }
    // ... but at no moment does it hold a microphone.
    auto procs = source.processes();
    ASSERT_TRUE(procs.ok()) << procs.error();
    EXPECT_FALSE(has_pid(procs.value(), loopback.pid()));
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(seen) << "the loopback recorder never showed up";
}

TEST_F(PulseDetect, TheDetectorConfirmsTheMeetingAndNoticesItsEnd) {
  DetectorOptions o;
  o.fast = true;
  MeetingDetector detector(std::move(o));
  detector.set_enabled(true);
  auto rec = std::make_unique<Recorder>(zoom, "virt_mic");
  ASSERT_GT(rec->pid(), 0);

  std::vector<MeetingEvent> events;
  auto collect_until = [&](MeetingEvent::Kind kind) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = detector.poll();
      EXPECT_EQ(s.error, std::nullopt);
      for (auto& e : s.events) events.push_back(e);
      for (const auto& e : events) if (e.kind == kind) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  ASSERT_TRUE(collect_until(MeetingEvent::Kind::Started)) << "no meeting was confirmed";
  const MeetingEvent started = events.back();
  EXPECT_EQ(started.app.slug, "zoom");
  EXPECT_EQ(started.app.name, "Zoom");
  EXPECT_EQ(started.app.exe, zoom.string());
  EXPECT_EQ(state_json(detector.poll().phase)["phase"], "meeting");

  rec.reset();  // the meeting application stops recording
  ASSERT_TRUE(collect_until(MeetingEvent::Kind::Ended)) << "the end was not noticed";
  EXPECT_EQ(events.back().id, started.id);
  EXPECT_FALSE(events.back().session_active);
  EXPECT_EQ(state_json(detector.poll().phase)["phase"], "idle");
  detector.set_enabled(false);
  EXPECT_FALSE(detector.poll().monitoring);
}

TEST_F(PulseDetect, LinuxMeetingApplicationsRecordingFromTheMicrophoneAreFound) {
  // Copies of the recorder under the names the Linux builds of meeting applications run under.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"slack", "slack"}, {"Discord", "discord"}, {"skypeforlinux", "skype"}, {"teams", "microsoft_teams"}};
  std::vector<std::unique_ptr<Recorder>> recorders;
  for (const auto& [name, slug] : table) {
    const fs::path exe = dir / name;
    fs::copy_file("/usr/bin/pacat", exe);
    fs::permissions(exe, fs::perms::owner_all);
    recorders.push_back(std::make_unique<Recorder>(exe, "virt_mic"));
    ASSERT_GT(recorders.back()->pid(), 0) << name;
  }
  auto source = open_system_source();
  ASSERT_TRUE(source.ok());
  auto procs = wait_for(*source.value(), [&](const auto& p) {
    for (const auto& r : recorders) {
      if (!has_pid(p, r->pid())) return false;
    }
    return true;
  });
  // Each one is a candidate under its application.
  const auto candidates = meeting_candidates(procs);
  for (std::size_t i = 0; i < table.size(); ++i) {
    bool found = false;
    for (const auto& p : procs) {
      if (p.pid != static_cast<std::uint32_t>(recorders[i]->pid())) continue;
      found = true;
      const KnownApp* row = app_for_exe(p.exe);
      ASSERT_NE(row, nullptr) << p.exe;
      EXPECT_EQ(row->slug, table[i].second) << p.exe;
    }
    EXPECT_TRUE(found) << table[i].first << " never showed up";
  }
  EXPECT_GE(candidates.size(), table.size());

  // And the detector takes one of them for a meeting instead of staying idle.
  DetectorOptions o;
  o.fast = true;
  MeetingDetector detector(std::move(o));
  detector.set_enabled(true);
  std::optional<MeetingEvent> started;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!started && std::chrono::steady_clock::now() < deadline) {
    auto s = detector.poll();
    EXPECT_EQ(s.error, std::nullopt);
    for (auto& e : s.events) {
      if (e.kind == MeetingEvent::Kind::Started) started = e;
    }
    if (!started) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(started) << "the detector stayed idle";
  std::set<std::string> slugs;
  for (const auto& [name, slug] : table) slugs.insert(slug);
  EXPECT_TRUE(slugs.count(started->app.slug)) << started->app.slug;
  EXPECT_EQ(state_json(detector.poll().phase)["phase"], "meeting");
  detector.set_enabled(false);
}

// Two meeting applications recording: when the meeting's one stops, its meeting ends and the
// other's begins at once. The status that hands over the "ended" event already shows the other
// application's meeting on its way (never the idle pause after an end), and its "started" follows.
TEST_F(PulseDetect, TwoApplicationsAreToldApartWhenOneStops) {
  const fs::path slack = dir / "slack";
  fs::copy_file("/usr/bin/pacat", slack);
  fs::permissions(slack, fs::perms::owner_all);
  DetectorOptions o;
  o.fast = true;
  MeetingDetector detector(std::move(o));
  detector.set_enabled(true);
  auto zoom_rec = std::make_unique<Recorder>(zoom, "virt_mic");
  ASSERT_GT(zoom_rec->pid(), 0);

  std::vector<MeetingEvent> events;
  auto wait_for_event = [&](MeetingEvent::Kind kind, const std::string& slug) -> std::optional<MeetingStatus> {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = detector.poll();
      EXPECT_EQ(s.error, std::nullopt);
      bool found = false;
      for (auto& e : s.events) {
        found = found || (e.kind == kind && e.app.slug == slug);
        events.push_back(e);
      }
      if (found) return s;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  };
  ASSERT_TRUE(wait_for_event(MeetingEvent::Kind::Started, "zoom")) << "Zoom's meeting was not confirmed";
  Recorder slack_rec(slack, "virt_mic");
  ASSERT_GT(slack_rec.pid(), 0);
  // Slack shows up on the sound server while Zoom's meeting runs.
  auto source = open_system_source();
  ASSERT_TRUE(source.ok());
  auto procs = wait_for(*source.value(), [&](const auto& p) { return has_pid(p, slack_rec.pid()); });
  ASSERT_TRUE(has_pid(procs, slack_rec.pid()));

  zoom_rec.reset();
  auto at_end = wait_for_event(MeetingEvent::Kind::Ended, "zoom");
  ASSERT_TRUE(at_end) << "Zoom's end was not noticed";
  const auto state = state_json(at_end->phase);
  EXPECT_NE(state["phase"], "idle") << state.dump();
  if (state["phase"] != "idle") {
    EXPECT_EQ(state["app"]["slug"], "slack") << state.dump();
  }
  ASSERT_TRUE(wait_for_event(MeetingEvent::Kind::Started, "slack")) << "Slack's meeting was not confirmed";
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[2].id, events[0].id);
  EXPECT_EQ(events[1].id, events[0].id);
  detector.set_enabled(false);
}

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : 0;
  std::free(r);
  return a;
}

// A mapped top-level window with a UTF-8 title that says which process owns it.
void owned_window(xcb_connection_t* c, xcb_screen_t* s, const std::string& title, std::uint32_t pid) {
  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 10, 10, 100, 80, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, 0, nullptr);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 8,
                      static_cast<uint32_t>(title.size()), title.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_map_window(c, w);
  xcb_flush(c);
}

}  // namespace

// A browser recording with a Meet tab in its window, while a terminal's window is titled like a
// Zoom meeting: the browser's meeting is named by its own window, not left unnamed because the
// desktop's titles name two services.
TEST_F(PulseDetect, ABrowserMeetingIsNamedByTheBrowsersOwnWindow) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no X display";
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    GTEST_SKIP() << "cannot reach the X display";
  }
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> guard(c, &xcb_disconnect);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const fs::path chromium = dir / "chromium";
  fs::copy_file("/usr/bin/pacat", chromium);
  fs::permissions(chromium, fs::perms::owner_all);
  Recorder browser(chromium, "virt_mic");
  ASSERT_GT(browser.pid(), 0);
  const std::string tag = std::to_string(::getpid());
  owned_window(c, screen, "Meet - abc-defg-hij - Chromium " + tag, static_cast<std::uint32_t>(browser.pid()));
  owned_window(c, screen, "Zoom Meeting notes " + tag, static_cast<std::uint32_t>(::getpid()));
  // Both windows are on the desktop before the meeting is confirmed.
  auto titles = platform::x11_window_titles();
  int seen = 0;
  const auto shown = std::chrono::steady_clock::now() + 20s;
  while (seen < 2 && std::chrono::steady_clock::now() < shown) {
    seen = 0;
    for (const auto& w : titles->visible_windows()) seen += w.title.find(tag) != std::string::npos ? 1 : 0;
    if (seen < 2) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(seen, 2) << "the windows never showed up";

  DetectorOptions o;
  o.fast = true;
  MeetingDetector detector(std::move(o));
  detector.set_enabled(true);
  std::optional<MeetingEvent> started;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!started && std::chrono::steady_clock::now() < deadline) {
    for (auto& e : detector.poll().events) {
      if (e.kind == MeetingEvent::Kind::Started) started = e;
    }
    if (!started) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(started) << "the browser's meeting was not confirmed";
  EXPECT_EQ(started->app.slug, "chrome");
  EXPECT_EQ(started->app.web_service, "Google Meet");
  detector.set_enabled(false);
}
