// velquin-dev cmd as a real process: one answer line per request line, in request order even
// when an async answer comes later than the sync ones after it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "loopback_http_server.h"

namespace {

std::vector<std::string> run(const std::string& input, const std::string& env = "") {
  auto dir = std::filesystem::temp_directory_path() / ("vq-dev-cmd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "in.jsonl") << input;
  const std::string command = env + " '" VELQUIN_DEV "' cmd < '" + (dir / "in.jsonl").string() + "' 2>/dev/null";
  std::vector<std::string> lines;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return lines;
  char buf[8192];
  std::string all;
  while (std::fgets(buf, sizeof buf, p)) all += buf;
  ::pclose(p);
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::filesystem::remove_all(dir);
  return lines;
}

}  // namespace

TEST(VelquinDevCmd, AnswersInRequestOrder) {
  // The update check waits for this slow site while the sync commands after it are answered.
  testing_support::LoopbackHttpServer server([](const testing_support::HttpRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    testing_support::HttpResponse r;
    r.body = R"({"version":"0.1.0"})";
    return r;
  });
  auto lines = run(
      "{\"cmd\":\"check_for_updates\"}\n"
      "{\"cmd\":\"trace_focus\",\"args\":{\"kind\":\"x\"}}\n"
      "\n"
      "not json\n"
      "{\"cmd\":\"Trace_focus\"}\n"
      "{\"cmd\":\"trace_focus\"}\n",
      "CVL_UPDATE_URL=" + server.base());
  const std::vector<std::string> expected = {
      R"({"ok":{"state":"upToDate","installed":"0.1.0","latest":"0.1.0"}})",
      R"({"ok":null})",
      R"({"err":"a request is one line of JSON: {\"cmd\": NAME, \"args\": {...}}"})",
      R"({"err":"Command Trace_focus not found"})",
      R"({"err":"invalid args `kind` for command `trace_focus`: command trace_focus missing required key kind"})",
  };
  EXPECT_EQ(lines, expected);
}

// With an X display the tool photographs the real screen and takes real shortcuts.
TEST(VelquinDevCmd, ScreenshotAndShortcutsOnTheXDisplay) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "needs an X display (run under tools/dev/with-services.sh)";
  unsigned w = 0, h = 0;
  if (FILE* p = ::popen("xdpyinfo | awk '/dimensions:/ {print $2; exit}'", "r")) {
    if (std::fscanf(p, "%ux%u", &w, &h) != 2) w = h = 0;
    ::pclose(p);
  }
  ASSERT_GT(w, 0u);
  ASSERT_LE(w, 1600u) << "pick a screen that is stored unscaled";
  auto lines = run(
      "{\"cmd\":\"capture_screenshot\"}\n"
      "{\"cmd\":\"hotkeys_enable\",\"args\":{\"on\":true}}\n"
      "{\"cmd\":\"hotkeys_enable\",\"args\":{\"on\":false}}\n");
  ASSERT_EQ(lines.size(), 3u);
  const std::string prefix = "{\"ok\":{\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) +
                             ",\"kilobytes\":";
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0].substr(0, 120);
  EXPECT_NE(lines[0].find(",\"thumbnail\":\"data:image/jpeg;base64,/9j/"), std::string::npos);
  EXPECT_EQ(lines[1], R"({"ok":[]})");
  EXPECT_EQ(lines[2], R"({"ok":[]})");
}
