// Helpers of the tests that run the real executable on a private X server of their own:
// starting and stopping programs, the X server (Xvfb with one screen, or a headless Xorg with
// two monitors) with metacity, and the application driven through its test-only command feed
// (CVL_SHELL_COMMANDS) and watched through its trace (CVL_SHELL_TRACE).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/processes.h"
#include "xcb_support.h"

extern char** environ;

namespace shell_x {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::map<std::string, std::string> our_env() {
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
inline Spawned spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& vars, bool pipe_out,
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
inline void stop(pid_t pid) {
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

// Runs a shell command against the private display.
inline int on_display(const std::string& display, const std::string& command) {
  return std::system(("DISPLAY=" + display + " " + command).c_str());
}

inline std::string capture_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// An X server of the test's own with metacity on it: Xvfb with one 1920x1080 screen, or (two
// monitors) a headless Xorg with the dummy driver laid out by XRandR as 1920x1080 at 0,0 and
// 1280x800 at 1920,0 (Xvfb shows GTK one monitor whatever its screens). metacity composites
// (its xrender compositor) unless `compositing` is false.
class PrivateDisplay {
 public:
  explicit PrivateDisplay(bool two_monitors = false, bool compositing = true) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    if (two_monitors) {
#ifdef VQ_XORG_TWO_MONITORS
      log_ = fs::temp_directory_path() / ("vq-xorg-" + std::to_string(::getpid()) + ".log");
      server_ = spawn({"Xorg", "-displayfd", "3", "-config", VQ_XORG_TWO_MONITORS, "-noreset", "-nolisten", "tcp",
                       "-logfile", log_.string()},
                      our_env(), false, "/dev/null", fds[1])
                    .pid;
#endif
    } else {
      server_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"}, our_env(), false,
                      "/dev/null", fds[1])
                    .pid;
    }
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // The server's number comes once it is up: seconds on a busy machine (the bound guards a hang).
    while (server_ > 0 && ::poll(&p, 1, 120000) > 0) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (number.empty()) return;
    if (two_monitors) {
      const std::string d = "DISPLAY=:" + number + " ";
      // The CVT timing of 1280x800 at 60 Hz (what `cvt 1280 800 60` prints).
      const std::string name = "1280x800_60.00";
      const std::string mode = name + " 83.50 1280 1352 1480 1680 800 803 809 831 -hsync +vsync";
      if (std::system((d + "xrandr --newmode " + mode + " && " + d + "xrandr --addmode DUMMY1 " + name + " && " + d +
                       "xrandr --output DUMMY0 --mode 1920x1080 --pos 0x0 --output DUMMY1 --mode " + name +
                       " --pos 1920x0")
                          .c_str()) != 0) {
        return;
      }
      const auto give_up = std::chrono::steady_clock::now() + 120s;
      while (capture_output(d + "xrandr --listmonitors").rfind("Monitors: 2", 0) != 0 &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(100ms);
      }
    }
    name_ = ":" + number;
    start_window_manager(compositing);
  }

  // Starts metacity, compositing or not, in place of the one running (if any); returns once
  // the screen is composited or not as asked (false: it never came to that).
  bool start_window_manager(bool compositing) {
    auto vars = our_env();
    vars["DISPLAY"] = name_;
    const fs::path wm_log = fs::temp_directory_path() / ("vq-metacity-" + std::to_string(::getpid()) + ".log");
    bool reached = false;
    // metacity now and then ends at its start on a loaded machine: it is started again, a few
    // times at most, and what it said is shown when it never comes up.
    for (int attempt = 1; attempt <= 3 && !reached; ++attempt) {
      const pid_t before = wm_;
      wm_ = spawn({"metacity", "--sm-disable", "--replace", compositing ? "--compositor=xrender" : "--compositor=none"},
                  vars, false, wm_log)
                .pid;
      if (before > 0) {
        // The new one has taken over when the old one has left.
        int status = 0;
        ::waitpid(before, &status, 0);
      }
      // The compositor starts a while after the window manager: many seconds on a busy machine.
      // Waited for until it has, or metacity has ended; the bound only guards against a hang.
      Client client(name_);
      test_support::wait_until([&] {
        reached = client.compositing() == compositing;
        int status = 0;
        if (!reached && wm_ > 0 && ::waitpid(wm_, &status, WNOHANG) == wm_) wm_ = -1;
        return reached || wm_ < 0;
      }, 180s);
      const char* what = "did not come up";
      if (reached) {
        // A loaded machine has also seen metacity end, or its compositing change, just after it
        // came up: a moment later it must still run as asked, or it is started again.
        std::this_thread::sleep_for(500ms);
        int status = 0;
        if (wm_ > 0 && ::waitpid(wm_, &status, WNOHANG) == wm_) wm_ = -1;
        reached = wm_ > 0 && client.compositing() == compositing;
        what = wm_ > 0 ? "came up, then its compositing changed" : "came up, then ended";
      }
      if (!reached) {
        std::ifstream in(wm_log);
        std::cerr << "metacity (" << (compositing ? "compositing" : "not compositing") << ", try " << attempt << ") "
                  << what << "; it said:\n" << in.rdbuf() << "\n";
      }
    }
    std::error_code ec;
    fs::remove(wm_log, ec);
    return reached;
  }
  ~PrivateDisplay() {
    stop(wm_);
    stop(server_);
    if (!log_.empty()) {
      std::error_code ec;
      fs::remove(log_, ec);
      fs::remove(log_.string() + ".old", ec);
    }
  }
  const std::string& name() const { return name_; }
  pid_t window_manager() const { return wm_; }

 private:
  pid_t server_ = -1, wm_ = -1;
  std::string name_;
  fs::path log_;
};

// The JSON lines a child writes on its standard output: the shell's trace lines (objects with
// "trace"), and apart from them every other JSON line (a command line's reply).
class TraceReader {
 public:
  TraceReader() = default;
  ~TraceReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  TraceReader(const TraceReader&) = delete;
  TraceReader& operator=(const TraceReader&) = delete;

  // Reads from `fd` (owned from now on).
  void attach(int fd) { fd_ = fd; }

  // The next trace line matching `pred`, waiting at most `limit`.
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
          if (!line.is_discarded() && line.is_object() && line.contains("trace")) {
            lines_.push_back(line);
          } else if (!line.is_discarded()) {
            replies_.push_back(line);
          }
        }
      }
    }
  }
  // Every trace line read so far (from the start).
  const std::vector<json>& lines() const { return lines_; }
  // The JSON lines that are not traces.
  const std::vector<json>& replies() const { return replies_; }

 private:
  int fd_ = -1;
  std::string pending_;
  std::vector<json> lines_;
  std::vector<json> replies_;
  std::size_t scanned_ = 0;
};

// The environment of the application under private folders in `root` on `display`, with its
// trace on and `extra` on top.
inline std::map<std::string, std::string> velquin_env(const fs::path& root, const std::string& display,
                                                      const std::map<std::string, std::string>& extra = {}) {
  for (const char* d : {"home", "run", "data", "config", "cache"}) fs::create_directories(root / d);
  fs::permissions(root / "run", fs::perms::owner_all);
  auto vars = our_env();
  for (const char* k : {"CVL_ALLOW_MULTIPLE", "CVL_SETTINGS", "CVL_DATA_DIR", "CVL_SEED_SESSIONS",
                        "WEBVIEW2_USER_DATA_FOLDER", "CVL_DEBUG_SHOT", "DESKTOP_STARTUP_ID"}) {
    vars.erase(k);
  }
  vars["DISPLAY"] = display;
  vars["HOME"] = (root / "home").string();
  vars["XDG_RUNTIME_DIR"] = (root / "run").string();
  vars["XDG_DATA_HOME"] = (root / "data").string();
  vars["XDG_STATE_HOME"] = (root / "state").string();
  vars["XDG_CONFIG_HOME"] = (root / "config").string();
  vars["XDG_CACHE_HOME"] = (root / "cache").string();
  vars["CVL_SHELL_TRACE"] = "1";
  vars["CVL_NO_AUTOSTART"] = "1";
  vars["CVL_NO_TRAY"] = "1";
  vars["NO_AT_BRIDGE"] = "1";
  for (const auto& [k, v] : extra) vars[k] = v;
  return vars;
}

// Starts the application once more beside a running one of the same folders (a second start, which
// asks the running one to show itself) and returns its exit code; none when it did not end within a
// minute.
inline std::optional<int> start_again(const fs::path& root, const std::string& display,
                                      const std::map<std::string, std::string>& extra = {}) {
  const pid_t pid = spawn({VELQUIN_EXECUTABLE}, velquin_env(root, display, extra), false, root / "second.txt").pid;
  if (pid <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  stop(pid);
  return std::nullopt;
}

// The application with private folders, its trace on standard output and the command feed.
class Velquin : public TraceReader {
 public:
  // `removed`: variables of the environment above that this start goes without.
  Velquin(const fs::path& root, const std::string& display, std::map<std::string, std::string> extra = {},
          std::vector<std::string> args = {}, const std::vector<std::string>& removed = {}) {
    auto vars = velquin_env(root, display, extra);
    for (const auto& k : removed) vars.erase(k);
    feed_path_ = root / "feed";
    ::mkfifo(feed_path_.c_str(), 0600);
    feed_ = ::open(feed_path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // a writer from the start
    vars["CVL_SHELL_COMMANDS"] = feed_path_.string();
    stderr_ = root / "stderr.txt";
    args.insert(args.begin(), VELQUIN_EXECUTABLE);
    auto s = spawn(args, vars, true, stderr_);
    pid_ = s.pid;
    attach(s.out);
  }
  ~Velquin() {
    stop(pid_);
    if (feed_ >= 0) ::close(feed_);
  }
  std::string errors() const { return read_text(stderr_); }

  void send(const std::string& cmd, const json& args = json::object()) {
    send_line(json{{"cmd", cmd}, {"args", args}}.dump());
  }
  // One line of any text into the feed; fails when the application stops reading it for a
  // minute (a full pipe that nobody drains).
  void send_line(const std::string& text) {
    const std::string line = text + "\n";
    for (std::size_t done = 0; done < line.size();) {
      pollfd p{feed_, POLLOUT, 0};
      ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "the application no longer reads its command feed";
      const ssize_t n = ::write(feed_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EAGAIN) continue;
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  // Sends a command and waits for its answer.
  std::optional<json> call(const std::string& cmd, const json& args = json::object()) {
    send(cmd, args);
    return wait_for([&](const json& j) { return j["trace"] == "invoke" && j["cmd"] == cmd && j["via"] == "feed"; });
  }

 private:
  pid_t pid_ = -1;
  int feed_ = -1;
  fs::path feed_path_, stderr_;
};

// Polls `pred` until it holds or `limit` has passed; true when it held (checked once more at the end).
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

// The application's get_status answer, or an empty object when it did not answer.
inline json status_of(Velquin& app) {
  auto reply = app.call("get_status");
  if (!reply || (*reply)["ok"] != true) return json::object();
  return (*reply)["result"];
}

// The user at work in another application: its window active, some text typed into it.
inline xcb_window_t working_elsewhere(Client& client, const std::string& display) {
  const xcb_window_t other = client.typing_window(200, 200, 700, 500);
  const int before = client.keys();
  const std::string id = std::to_string(other);
  EXPECT_TRUE(eventually([&] { return client.stacking_position(other) >= 0; })) << "not managed by the window manager";
  EXPECT_EQ(on_display(display, "xdotool windowactivate --sync " + id + " 2>/dev/null"), 0);
  EXPECT_TRUE(eventually([&] { return client.within(client.focus(), other); }));
  EXPECT_EQ(on_display(display, "xdotool type abc"), 0);
  // More when a busy server repeats a key that stayed down a while.
  EXPECT_GE(client.keys(), before + 3) << "the other window does not take the keyboard";
  return other;
}

// The overlay once its page is up, with the window id it reports.
inline xcb_window_t overlay_of(Velquin& app) {
  EXPECT_TRUE(app.wait_for([](const json& j) { return j["trace"] == "setup"; })) << app.errors();
  EXPECT_TRUE(app.wait_for([](const json& j) { return j["trace"] == "loaded"; })) << app.errors();
  return static_cast<xcb_window_t>(status_of(app)["hwnd"].get<std::int64_t>());
}

// The page once it is up with its first-run notice over it (a full-window layer among its
// rectangles), which asks for the keyboard as it opens: done with that before the user goes on
// working elsewhere.
inline void page_settled(Velquin& app) {
  EXPECT_TRUE(eventually([&] {
    const json rects = status_of(app)["interactive_rects"];
    for (const auto& r : rects) {
      if (r["w"].get<double>() >= 1800 && r["h"].get<double>() >= 1000) return true;
    }
    return false;
  }, 60s)) << "the first-run notice did not show";
  const auto asked = [](const json& j) { return j["trace"] == "invoke" && j["cmd"] == "focus_overlay" && !j.contains("via"); };
  EXPECT_TRUE(std::any_of(app.lines().begin(), app.lines().end(), asked) || app.wait_for(asked))
      << "the first-run notice did not ask for the keyboard";
}

}  // namespace shell_x
