// The system source over in-memory platform services: which capture streams count, how a
// process is named, and the error text when the sound server cannot be asked.
#include <gtest/gtest.h>

#include <unistd.h>

#include "meeting_detect/source.h"

using namespace meeting_detect;
using platform::audio::CaptureSession;

namespace {

CaptureSession stream(std::uint32_t index, std::optional<std::uint32_t> pid, std::string binary, std::string source,
                      bool active = true, bool monitor = false) {
  CaptureSession s;
  s.index = index;
  s.application_name = binary;
  s.process_id = pid;
  s.process_binary = std::move(binary);
  s.source_name = std::move(source);
  s.active = active;
  s.from_monitor = monitor;
  return s;
}

struct Fixture {
  std::shared_ptr<platform::audio::FakeFacility> audio = std::make_shared<platform::audio::FakeFacility>();
  std::shared_ptr<platform::FakeProcessImages> images = std::make_shared<platform::FakeProcessImages>();
  std::shared_ptr<platform::FakeWindowTitles> windows = std::make_shared<platform::FakeWindowTitles>();
  SystemActivitySource source{audio, images, windows};
};

}  // namespace

TEST(SystemSource, OnlyActiveMicrophoneStreamsOfRealProcessesEachOnce) {
  Fixture f;
  f.images->set(100, "/opt/zoom/zoom");
  f.images->set(200, "/usr/lib/firefox-esr/firefox-esr");
  f.images->set(300, "/usr/bin/obs");
  f.images->set(400, "/opt/google/chrome/chrome");
  f.audio->set_capture_sessions({
      stream(1, 300, "obs", "alsa_output.monitor", true, true),  // a loopback of an output
      stream(2, 400, "chrome", "mic", false),                     // paused
      stream(3, 100, "zoom", "mic"),
      stream(4, std::nullopt, "", "mic"),                         // no process
      stream(5, 0, "x", "mic"),                                   // process id 0
      stream(6, 200, "firefox-esr", "usb_mic"),
      stream(7, 100, "zoom", "usb_mic"),                          // the same process again
      stream(8, 500, "teams-for-linux", "mic"),                   // /proc cannot tell: its own name
      stream(9, 600, "", "mic"),                                  // neither: left out
  });
  auto r = f.source.processes();
  ASSERT_TRUE(r.ok()) << r.error();
  const std::vector<Proc> want = {{100, "/opt/zoom/zoom"}, {200, "/usr/lib/firefox-esr/firefox-esr"}, {500, "teams-for-linux"}};
  EXPECT_EQ(r.value(), want);
  EXPECT_EQ(f.windows->calls(), 0);
}

TEST(SystemSource, ASoundServerFailureIsAClearError) {
  Fixture f;
  f.audio->set_list_error("cannot connect to PulseAudio: Connection refused");
  auto r = f.source.processes();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not list capture devices: cannot connect to PulseAudio: Connection refused");
}

// A browser records in a child process (Chrome's audio service); its windows belong to its main
// process. The titles judged are those of the recorder's windows and of the same browser up its
// line of parents, never those of another program's windows, even the terminal it was started from.
TEST(SystemSource, TitlesAreThoseOfTheRecordingBrowsersOwnWindows) {
  using W = platform::WindowTitle;
  struct Case {
    const char* what;
    std::vector<W> windows;
    std::vector<std::uint32_t> recorders;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"the browser's window, not a terminal titled like a meeting",
       {{"Inbox - Chromium", 50}, {"Meet - abc-defg-hij", 40}, {"Notes", std::nullopt}},
       {51},
       {"Inbox - Chromium"}},
      {"the recorder's own window",
       {{"Meet - abc-defg-hij - Chromium", 51}, {"Google Meet", 70}},
       {51},
       {"Meet - abc-defg-hij - Chromium"}},
      {"two browser windows, the other browser's left out",
       {{"Meet - abc - Chromium", 50}, {"Google Meet", 80}, {"Mail - Chromium", 50}},
       {51},
       {"Meet - abc - Chromium", "Mail - Chromium"}},
      {"no window says it is theirs: the windows that say no owner",
       {{"Zoom Meeting", std::nullopt}, {"Google Meet", 40}},
       {51},
       {"Zoom Meeting"}},
      {"no recorder known: likewise",
       {{"Zoom Meeting", std::nullopt}, {"Google Meet", 50}},
       {},
       {"Zoom Meeting"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    // xterm (40) started the browser (50), whose child (51) records; 80 is another browser.
    f.images->set(40, "/usr/bin/xterm");
    f.images->set(50, "/usr/lib/chromium/chromium");
    f.images->set(51, "/usr/lib/chromium/chromium");
    f.images->set(70, "/usr/bin/xterm");
    f.images->set(80, "/usr/lib/chromium/chromium");
    f.images->set_parent(51, 50);
    f.images->set_parent(50, 40);
    f.images->set_parent(40, 1);
    f.images->set_parent(80, 1);
    f.windows->set_windows(c.windows);
    EXPECT_EQ(f.source.window_titles(c.recorders), c.want);
  }
}

TEST(ProcessImages, ThisProcessAndOnesThatDoNotExist) {
  auto images = platform::system_process_images();
  auto self = images->image_path(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self.has_value());
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(*self, std::string(buf, static_cast<std::size_t>(n)));
  EXPECT_FALSE(images->image_path(0).has_value());
  EXPECT_FALSE(images->image_path(0xFFFFFFF0u).has_value());
  EXPECT_EQ(images->parent(static_cast<std::uint32_t>(::getpid())), static_cast<std::uint32_t>(::getppid()));
  EXPECT_FALSE(images->parent(0).has_value());
  EXPECT_FALSE(images->parent(0xFFFFFFF0u).has_value());
}
