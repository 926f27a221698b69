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

TEST(SystemSource, TitlesComeFromTheWindowService) {
  Fixture f;
  f.windows->set({"Meet - abc", "Terminal"});
  EXPECT_EQ(f.source.window_titles(), (std::vector<std::string>{"Meet - abc", "Terminal"}));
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
}

TEST(WindowTitleCut, KeepsAtMost511UnitsWithoutSplittingACharacter) {
  EXPECT_EQ(platform::cut_window_title(std::string(600, 'a')), std::string(511, 'a'));
  // 510 ASCII units then a character outside the BMP (2 units): it does not fit.
  EXPECT_EQ(platform::cut_window_title(std::string(510, 'a') + "\xF0\x9F\x8E\xA5" + "b"), std::string(510, 'a'));
  EXPECT_EQ(platform::cut_window_title("  Google Meet  "), "  Google Meet  ");
  EXPECT_EQ(platform::cut_window_title("caf\xE9"), "caf\xEF\xBF\xBD");  // a stray byte becomes U+FFFD
}
