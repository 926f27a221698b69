// Global shortcuts and screenshots of the real executable on a private X display of its own
// (Xvfb with one 1920x1080 screen and metacity), driven through the shell's test-only command
// feed (CVL_SHELL_COMMANDS) and watched through its trace (CVL_SHELL_TRACE).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Last: its macros would clash with the headers above.
#include <jpeglib.h>

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> our_env() {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return vars;
}

struct Spawned {
  pid_t pid = -1;
  int out = -1;  // the child's standard output when asked for
};

// Starts a program; `fd3` becomes the child's descriptor 3 when given.
Spawned spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& vars, bool pipe_out,
              const fs::path& err_file = "/dev/null", int fd3 = -1) {
  Spawned s;
  int out[2] = {-1, -1};
  if (pipe_out && ::pipe(out) != 0) return s;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipe_out) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
  std::vector<std::string> a = args, e;
  for (const auto& [k, v] : vars) e.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& x : a) argv.push_back(x.data());
  argv.push_back(nullptr);
  for (auto& x : e) envp.push_back(x.data());
  envp.push_back(nullptr);
  const int rc = posix_spawnp(&s.pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (pipe_out) {
    ::close(out[1]);
    s.out = out[0];
  }
  if (rc != 0) s.pid = -1;
  return s;
}

// Ends a child we started and waits for it.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

// Xvfb with one 1920x1080 screen and metacity on it.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    xvfb_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, our_env(), false,
                  "/dev/null", fds[1])
                .pid;
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 20000) > 0) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (number.empty()) return;
    name_ = ":" + number;
    auto vars = our_env();
    vars["DISPLAY"] = name_;
    wm_ = spawn({"metacity", "--sm-disable", "--replace"}, vars, false).pid;
    std::this_thread::sleep_for(500ms);
  }
  ~PrivateDisplay() {
    stop(wm_);
    stop(xvfb_);
  }
  const std::string& name() const { return name_; }

 private:
  pid_t xvfb_ = -1, wm_ = -1;
  std::string name_;
};

// Runs a shell command against the private display.
int on_display(const std::string& display, const std::string& command) {
  return std::system(("DISPLAY=" + display + " " + command).c_str());
}

std::string capture_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The application with private folders, its trace on standard output and the command feed.
class Velquin {
 public:
  Velquin(const fs::path& root, const std::string& display, std::map<std::string, std::string> extra = {}) {
    for (const char* d : {"home", "run", "data", "config", "cache"}) fs::create_directories(root / d);
    fs::permissions(root / "run", fs::perms::owner_all);
    feed_path_ = root / "feed";
    ::mkfifo(feed_path_.c_str(), 0600);
    feed_ = ::open(feed_path_.c_str(), O_RDWR | O_CLOEXEC);  // a writer from the start
    auto vars = our_env();
    for (const char* k : {"CVL_ALLOW_MULTIPLE", "CVL_SETTINGS", "CVL_DATA_DIR", "CVL_SEED_SESSIONS",
                          "WEBVIEW2_USER_DATA_FOLDER", "CVL_DEBUG_SHOT"}) {
      vars.erase(k);
    }
    vars["DISPLAY"] = display;
    vars["HOME"] = (root / "home").string();
    vars["XDG_RUNTIME_DIR"] = (root / "run").string();
    vars["XDG_DATA_HOME"] = (root / "data").string();
    vars["XDG_CONFIG_HOME"] = (root / "config").string();
    vars["XDG_CACHE_HOME"] = (root / "cache").string();
    vars["CVL_SHELL_TRACE"] = "1";
    vars["CVL_SHELL_COMMANDS"] = feed_path_.string();
    vars["CVL_NO_AUTOSTART"] = "1";
    vars["CVL_NO_TRAY"] = "1";
    vars["NO_AT_BRIDGE"] = "1";
    for (auto& [k, v] : extra) vars[k] = v;
    stderr_ = root / "stderr.txt";
    auto s = spawn({VELQUIN_EXECUTABLE}, vars, true, stderr_);
    pid_ = s.pid;
    fd_ = s.out;
  }
  ~Velquin() {
    stop(pid_);
    if (fd_ >= 0) ::close(fd_);
    if (feed_ >= 0) ::close(feed_);
  }
  std::string errors() const { return read_text(stderr_); }

  void send(const std::string& cmd, const json& args = json::object()) {
    const std::string line = json{{"cmd", cmd}, {"args", args}}.dump() + "\n";
    ASSERT_EQ(::write(feed_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Sends a command and waits for its answer.
  std::optional<json> call(const std::string& cmd, const json& args = json::object()) {
    send(cmd, args);
    return wait_for([&](const json& j) { return j["trace"] == "invoke" && j["cmd"] == cmd && j["via"] == "feed"; });
  }

  std::optional<json> wait_for(const std::function<bool(const json&)>& pred, std::chrono::milliseconds limit = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      for (; scanned_ < lines_.size(); ++scanned_) {
        if (pred(lines_[scanned_])) return lines_[scanned_++];
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200))) > 0) {
        char buf[4096];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) {
          ::close(fd_);
          fd_ = -1;
          continue;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending_.find('\n')) != std::string::npos) {
          auto line = json::parse(pending_.substr(0, nl), nullptr, false);
          pending_.erase(0, nl + 1);
          if (!line.is_discarded() && line.is_object() && line.contains("trace")) lines_.push_back(line);
        }
      }
    }
  }
  // Every line read so far (from the start).
  const std::vector<json>& lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int feed_ = -1;
  fs::path feed_path_, stderr_;
  std::string pending_;
  std::vector<json> lines_;
  std::size_t scanned_ = 0;
};

struct Picture {
  unsigned width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

Picture decode_jpeg(const std::string& bytes) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  Picture d;
  d.width = cinfo.output_width;
  d.height = cinfo.output_height;
  d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    unsigned char* row = d.rgb.data() + static_cast<std::size_t>(cinfo.output_scanline) * d.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return d;
}

// The share of pixels in the rectangle that are far from the colour.
double share_unlike(const Picture& p, unsigned x0, unsigned y0, unsigned x1, unsigned y1, int r, int g, int b) {
  std::size_t unlike = 0, all = 0;
  for (unsigned y = y0; y < y1 && y < p.height; ++y) {
    for (unsigned x = x0; x < x1 && x < p.width; ++x) {
      const unsigned char* px = &p.rgb[(static_cast<std::size_t>(y) * p.width + x) * 3];
      ++all;
      if (std::abs(px[0] - r) + std::abs(px[1] - g) + std::abs(px[2] - b) > 60) ++unlike;
    }
  }
  return all ? static_cast<double>(unlike) / static_cast<double>(all) : 0.0;
}

// The screen's background (the root window) in one colour: whatever is not the overlay.
class Backdrop {
 public:
  Backdrop(const std::string& display, std::uint32_t rgb) {
    c_ = xcb_connect(display.c_str(), nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    xcb_change_window_attributes(c_, s->root, XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(c_, 0, s->root, 0, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  ~Backdrop() { xcb_disconnect(c_); }

 private:
  xcb_connection_t* c_;
};

// Another client holding a combination on the display.
class Grabber {
 public:
  Grabber(const std::string& display, std::uint16_t mods, xcb_keycode_t key) {
    c_ = xcb_connect(display.c_str(), nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    auto* err = xcb_request_check(c_, xcb_grab_key_checked(c_, 1, s->root, mods, key, XCB_GRAB_MODE_ASYNC,
                                                           XCB_GRAB_MODE_ASYNC));
    held_ = err == nullptr;
    std::free(err);
  }
  ~Grabber() { xcb_disconnect(c_); }
  bool held() const { return held_; }

 private:
  xcb_connection_t* c_;
  bool held_ = false;
};

xcb_keycode_t keycode_of(const std::string& display, const char* name) {
  const std::string out = capture_output("DISPLAY=" + display + " xmodmap -pke | awk '$4 == \"" + name +
                                         "\" {print $2; exit}'");
  return static_cast<xcb_keycode_t>(std::atoi(out.c_str()));
}

class ShellHotkeysShot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vq-shell-hk-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    display_ = std::make_unique<PrivateDisplay>();
    if (display_->name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  }
  void TearDown() override {
    display_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  std::unique_ptr<PrivateDisplay> display_;
};

std::vector<std::string> hotkey_payloads(const Velquin& app) {
  std::vector<std::string> out;
  for (const auto& j : app.lines()) {
    if (j["trace"] == "event" && j["event"] == "hotkey") out.push_back(j["payload"].get<std::string>());
  }
  return out;
}

}  // namespace

TEST_F(ShellHotkeysShot, HeldShortcutSendsOneEventAndTakenOnesAreReported) {
  const std::string& d = display_->name();
  const xcb_keycode_t h = keycode_of(d, "h");
  ASSERT_NE(h, 0);
  Grabber other(d, XCB_MOD_MASK_CONTROL, h);  // another program holds Ctrl+H
  ASSERT_TRUE(other.held());

  Velquin app(root_, d);
  ASSERT_TRUE(app.wait_for([](const json& j) { return j["trace"] == "setup"; })) << app.errors();
  auto enabled = app.call("hotkeys_enable", {{"on", true}});
  ASSERT_TRUE(enabled) << app.errors();
  EXPECT_EQ((*enabled)["ok"], true);
  EXPECT_EQ((*enabled)["result"], json::parse(R"(["Ctrl+H"])"));

  // Held well past the auto-repeat delay: one event; then another shortcut.
  ASSERT_EQ(on_display(d, "xdotool keydown ctrl+Return sleep 1.5 keyup ctrl+Return key ctrl+shift+Return"), 0);
  ASSERT_TRUE(app.wait_for([](const json& j) { return j["trace"] == "event" && j["payload"] == "screenshot"; }))
      << app.errors();
  EXPECT_EQ(hotkey_payloads(app), (std::vector<std::string>{"answer", "screenshot"}));

  // Off: the keys pass by again.
  auto off = app.call("hotkeys_enable", {{"on", false}});
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["result"], json::array());
  ASSERT_EQ(on_display(d, "xdotool key ctrl+Return"), 0);
  ASSERT_TRUE(app.call("trace_focus", {{"kind", "sync"}}));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(app.call("trace_focus", {{"kind", "sync"}}));
  EXPECT_EQ(hotkey_payloads(app).size(), 2u);
}

TEST_F(ShellHotkeysShot, ScreenshotOfTheMonitorLeavesTheOverlayOut) {
  const std::string& d = display_->name();
  Backdrop green(d, 0x20C040);
  const fs::path shot = root_ / "shot.jpg";
  Velquin app(root_, d, {{"CVL_DEBUG_SHOT", shot.string()}});
  ASSERT_TRUE(app.wait_for([](const json& j) { return j["trace"] == "setup"; })) << app.errors();
  ASSERT_TRUE(app.wait_for([](const json& j) { return j["trace"] == "loaded"; })) << app.errors();

  // The overlay shows the page over the green: a picture of the screen taken from outside has
  // the page's pixels where the overlay stands.
  const fs::path outside = root_ / "outside.jpg";
  Picture before;
  for (int i = 0; i < 60; ++i) {
    on_display(d, "import -window root -quality 95 '" + outside.string() + "' 2>/dev/null");
    before = decode_jpeg(read_text(outside));
    if (share_unlike(before, 0, 0, 1920, 1080, 0x20, 0xC0, 0x40) > 0.01) break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(before.width, 1920u);
  const double page_share = share_unlike(before, 0, 0, 1920, 1080, 0x20, 0xC0, 0x40);
  ASSERT_GT(page_share, 0.01) << "the overlay's page is not on the screen";

  auto reply = app.call("capture_screenshot");
  ASSERT_TRUE(reply) << app.errors();
  ASSERT_EQ((*reply)["ok"], true) << (*reply)["result"];
  const json& info = (*reply)["result"];
  EXPECT_EQ(info["width"], 1600);
  EXPECT_EQ(info["height"], 900);
  const std::string thumb_prefix = "data:image/jpeg;base64,";
  ASSERT_EQ(info["thumbnail"].get<std::string>().rfind(thumb_prefix, 0), 0u);

  // The stored picture (its debug copy): the right size and nothing but the green backdrop.
  const Picture stored = decode_jpeg(read_text(shot));
  EXPECT_EQ(stored.width, 1600u);
  EXPECT_EQ(stored.height, 900u);
  EXPECT_EQ(info["kilobytes"], fs::file_size(shot) / 1024);
  EXPECT_LT(share_unlike(stored, 0, 0, 1600, 900, 0x20, 0xC0, 0x40), 0.001) << "the overlay is in its own picture";

  // The overlay is back where it was.
  Picture after;
  for (int i = 0; i < 40; ++i) {
    on_display(d, "import -window root -quality 95 '" + outside.string() + "' 2>/dev/null");
    after = decode_jpeg(read_text(outside));
    if (share_unlike(after, 0, 0, 1920, 1080, 0x20, 0xC0, 0x40) > page_share / 2) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_GT(share_unlike(after, 0, 0, 1920, 1080, 0x20, 0xC0, 0x40), page_share / 2) << "the overlay did not come back";
}
