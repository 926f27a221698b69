// velquin-dev cmd as a real process: one answer line per request line, in request order even
// when an async answer comes later than the sync ones after it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_http_server.h"
#include "test_support/temp_dir.h"

namespace {

std::vector<std::string> run(const std::string& input, const std::string& env = "") {
  test_support::TempDir temp("vq-dev-cmd");
  const auto& dir = temp.path();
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

// Nesting beyond the bridge's limit is refused from the text, and reading goes on.
TEST(VelquinDevCmd, DeeplyNestedRequestsAreRefusedAndTheNextOnesAnswered) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto lines = run("{\"cmd\":\"trace_focus\",\"args\":" + deep + "}\n" + deep + "\n" +
                   "{\"cmd\":\"trace_focus\",\"args\":{\"kind\":\"x\"}}\n");
  const std::vector<std::string> expected = {
      R"({"err":"a request is one line of JSON: JSON nested deeper than 128 levels"})",
      R"({"err":"a request is one line of JSON: JSON nested deeper than 128 levels"})",
      R"({"ok":null})",
  };
  EXPECT_EQ(lines, expected);

  // The one-request form reads its arguments the same way (as deep as one argument can be).
  test_support::TempDir temp("vq-dev-cmd");
  std::ofstream(temp.path() / "args.json") << std::string(60000, '[') + std::string(60000, ']');
  const std::string command = "'" VELQUIN_DEV "' cmd trace_focus \"$(cat '" + (temp.path() / "args.json").string() +
                              "')\" 2>&1; echo \"exit $?\"";
  std::string all;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[8192];
    while (std::fgets(buf, sizeof buf, p)) all += buf;
    ::pclose(p);
  }
  EXPECT_NE(all.find("arguments are not JSON: JSON nested deeper than 128 levels"), std::string::npos) << all.substr(0, 500);
  EXPECT_NE(all.find("exit 1"), std::string::npos) << all.substr(0, 500);
  EXPECT_LT(all.size(), 1000u);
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

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

TEST(VelquinDevLive, WritesTheDiagnosticsDumpAndReportsTheSessionsHealth) {
  if (std::system("pactl info >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs PulseAudio (run under tools/dev/with-services.sh)";
  }
  test_support::TempDir dir("vq-dev-dump");
  const auto dump = dir / "a" / "dump";
  // The recogniser is never reached: the idle virtual speaker gives no utterance. The session
  // runs until every file of the dump holds more than a second of frames (a starved machine
  // takes seconds to get there), then is ended as Ctrl+C or a logout ends it.
  const auto pid_file = dir / "pid";
  const std::string command = "'" VELQUIN_DEV "' live --seconds 600 --no-mic --whisper http://127.0.0.1:9 "
                              "--output pulse:virt_speaker --dump '" + dump.string() + "' 2>/dev/null & echo $! > '" +
                              pid_file.string() + "'; wait $!";
  const std::uintmax_t enough = 44u + 150u * 480u * 4u;
  std::atomic<bool> output_done{false};
  std::thread ender([&] {
    auto full = [&] {
      for (const char* name : {"system.wav", "mic_raw.wav", "mic_clean.wav", "mic_sent.wav"}) {
        std::error_code ec;
        if (std::filesystem::file_size(dump / name, ec) <= enough || ec) return false;
      }
      return true;
    };
    // The bound only guards against a hang.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!output_done.load() && !full() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pid_t pid = 0;
    while (!output_done.load() && (pid = static_cast<pid_t>(std::atoi(read_file(pid_file).c_str()))) <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid > 0) ::kill(pid, SIGTERM);
  });
  std::string all;
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[8192];
  while (std::fgets(buf, sizeof buf, p)) all += buf;
  output_done.store(true);
  ender.join();
  ASSERT_EQ(::pclose(p), 0) << all;
  EXPECT_NE(all.find(R"({"started":{"system_device":)"), std::string::npos) << all;
  EXPECT_NE(all.find(R"({"health":{"state":"ok","message":"","recoveries":0}})"), std::string::npos) << all;
  EXPECT_NE(all.find(R"({"stats":{"seconds":)"), std::string::npos) << all;
  EXPECT_NE(all.find(R"({"dump":{"folder":)"), std::string::npos) << all;

  const std::string csv = read_file(dump / "gate_trace.csv");
  EXPECT_EQ(csv.rfind("t_s,render_rms,raw_mic_rms,cleaned_rms,sent_rms,gate_open,startup_skip,episode_age_frames\n0.00,",
                      0),
            0u)
      << csv.substr(0, 200);
  for (const char* name : {"system.wav", "mic_raw.wav", "mic_clean.wav", "mic_sent.wav"}) {
    SCOPED_TRACE(name);
    const std::string wav = read_file(dump / name);
    ASSERT_GT(wav.size(), 44u + 100u * 480u * 4u);  // at least a second of frames
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le(wav, 20, 2), 3u);      // IEEE float
    EXPECT_EQ(le(wav, 22, 2), 1u);      // mono
    EXPECT_EQ(le(wav, 24, 4), 48000u);  // 48 kHz
    EXPECT_EQ(le(wav, 34, 2), 32u);     // 32-bit samples
    EXPECT_EQ(le(wav, 4, 4) + 8, wav.size());  // the header was finalised
  }
}

// The live session takes its recogniser profile from the settings file the application uses:
// CVL_SETTINGS when it is set. A file there that cannot be read is the session's error, before
// any audio is touched.
TEST(VelquinDevLive, UsesTheSettingsFileTheApplicationUses) {
  test_support::TempDir dir("vq-dev-live-settings");
  const auto file = dir / "elsewhere" / "my-settings.toml";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "active_transcription = [unclosed\n";
  const std::string command = "CVL_SETTINGS='" + file.string() + "' '" VELQUIN_DEV "' live --seconds 1 --no-mic 2>&1";
  std::string all;
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[8192];
  while (std::fgets(buf, sizeof buf, p)) all += buf;
  const int status = ::pclose(p);
  EXPECT_NE(status, 0) << all;
  EXPECT_NE(all.find("TOML parse error at line 1"), std::string::npos) << all;
  EXPECT_EQ(all.find("\"started\""), std::string::npos) << all;
}

// `velquin-dev capture` says on standard error when it records (a debug build on a busy machine
// can take seconds to start, and PipeWire links an open stream seconds later with every core
// busy): whatever is played once that line is out is in the recording. Played earlier, it
// would be missed, and the capture would report digital silence or no audio at all.
TEST(VelquinDevLive, CaptureSaysWhenItRecordsAndRecordsWhatIsPlayedFromThen) {
  if (std::system("pactl info >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs a sound server (run under tools/dev/with-services.sh)";
  }
  test_support::TempDir dir("vq-dev-capture");
  const std::string raw = (dir / "raw.wav").string(), clip = (dir / "clip.wav").string();
  ASSERT_EQ(std::system(("espeak-ng -w " + raw + " \"lets start the meeting\" && sox " + raw + " " + clip +
                         " pad 0.3 0.3")
                            .c_str()),
            0);
  const std::string out = (dir / "out.json").string();
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  const std::vector<std::string> args = {VELQUIN_DEV, "capture", "--kind", "input", "--device", "pulse:virt_mic",
                                         "--seconds", "600"};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(err[1], 2);
    ::close(err[0]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(err[1]);
  // Its standard error, line by line, until the recording starts.
  std::string said;
  bool recording = false;
  for (;;) {
    pollfd p{err[0], POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) break;
    char c;
    if (::read(err[0], &c, 1) != 1) break;
    said += c;
    if (said.find("recording pulse:virt_mic") != std::string::npos && said.back() == '\n') {
      recording = true;
      break;
    }
  }
  if (recording) {
    EXPECT_EQ(std::system(("paplay --device=mic_feed " + clip).c_str()), 0);
  }
  ::kill(pid, SIGINT);  // ends the capture, which then reports
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(err[0]);
  ASSERT_TRUE(recording) << said;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  const auto report = nlohmann::json::parse(read_file(out), nullptr, false);
  ASSERT_TRUE(report.is_object()) << read_file(out);
  EXPECT_GT(report.value("peak", 0.0), 0.2) << report.dump();
}
