// The real executable under an X display (tools/dev/with-services.sh gives Xvfb, a window
// manager and a session bus). CVL_SHELL_TRACE makes the shell print one JSON line per page load,
// answered command and delivered event, which is how these tests watch the page from outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_runtime_record.h"
#include "shell_x_support.h"
#include "test_support/loopback_ports.h"
#include "test_support/other_account.h"
#include "test_support/processes.h"
#include "test_support/shell.h"
#include "test_support/sound_server.h"
#include "test_support/temp_dir.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using shell_x::read_text;
namespace other = test_support::other_account;

namespace {

// A private home, runtime and data folders for one test.
class Sandbox {
 public:
  Sandbox() {
    for (const char* d : {"home", "run", "data", "state", "config", "cache"}) fs::create_directories(root_ / d);
    fs::permissions(root_ / "run", fs::perms::owner_all);
  }
  const fs::path& root() const { return root_; }

  // The environment of a child: ours with the private folders and the trace switch.
  std::map<std::string, std::string> env(const std::map<std::string, std::string>& extra = {},
                                        const std::vector<std::string>& removed = {}) const {
    std::map<std::string, std::string> vars = shell_x::our_env();
    for (const char* k : {"CVL_ALLOW_MULTIPLE", "CVL_SETTINGS", "CVL_DATA_DIR", "CVL_NO_TRAY", "CVL_SHOW_FIRST_RUN",
                          "CVL_SEED_SESSIONS", "WEBVIEW2_USER_DATA_FOLDER"}) {
      vars.erase(k);
    }
    vars["HOME"] = (root_ / "home").string();
    vars["XDG_RUNTIME_DIR"] = (root_ / "run").string();
    vars["XDG_DATA_HOME"] = (root_ / "data").string();
    vars["XDG_STATE_HOME"] = (root_ / "state").string();
    vars["XDG_CONFIG_HOME"] = (root_ / "config").string();
    vars["XDG_CACHE_HOME"] = (root_ / "cache").string();
    vars["CVL_SHELL_TRACE"] = "1";
    vars["CVL_NO_AUTOSTART"] = "1";
    vars["NO_AT_BRIDGE"] = "1";
    for (const auto& [k, v] : extra) vars[k] = v;
    for (const auto& k : removed) vars.erase(k);
    return vars;
  }

 private:
  test_support::TempDir dir_{"vq-shell-app"};
  fs::path root_ = dir_.path();
};

class Velquin : public shell_x::TraceReader {
 public:
  Velquin(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const fs::path& stderr_file) {
    std::vector<std::string> argv{VELQUIN_EXECUTABLE};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto started = shell_x::spawn(argv, env, true, stderr_file);
    attach(started.out);
    if (started.pid <= 0) throw std::runtime_error("could not start " VELQUIN_EXECUTABLE);
    pid_ = started.pid;
  }
  ~Velquin() {
    if (!exit_code_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }

  std::optional<json> wait_trace(const std::string& kind, std::chrono::milliseconds limit = 90s) {
    return wait_for([&](const json& j) { return j["trace"] == kind; }, limit);
  }

  std::optional<int> wait_exit(std::chrono::milliseconds limit = 60s) {
    if (exit_code_) return exit_code_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  void terminate() { ::kill(pid_, SIGTERM); }
  // Killed outright: no cleanup of its own runs.
  void kill_now() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exit_code_ = 128 + SIGKILL;
  }
  // Reads standard output to its end (after the process exited).
  void drain() { wait_for([](const json&) { return false; }, 5s); }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// Number of distinct colours on the whole screen (ImageMagick).
int screen_colours(const fs::path& dir) {
  const fs::path shot = dir / "screen.png";
  const std::string cmd = "import -window root '" + shot.string() + "' 2>/dev/null && convert '" + shot.string() +
                          "' -format %k info: 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  char buf[64] = {};
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  ::pclose(p);
  return got ? std::atoi(buf) : 0;
}

bool is_answer(const json& j, const std::string& cmd) { return j["trace"] == "invoke" && j["cmd"] == cmd; }

std::string capture(const std::string& cmd) { return shell_x::capture_output(cmd); }

// The overlay's X window (by its title), waiting for it to appear.
std::optional<unsigned long> overlay_window() {
  for (int i = 0; i < 100; ++i) {
    const std::string ids = capture("xdotool search --name '^cvl-overlay$' 2>/dev/null");
    if (!ids.empty()) return std::stoul(ids);
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

std::string xprop(unsigned long id) { return capture("xprop -id " + std::to_string(id) + " 2>/dev/null"); }

// Waits until the window's properties satisfy `pred`.
bool wait_props(unsigned long id, const std::function<bool(const std::string&)>& pred, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred(xprop(id))) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Asks the window to close the way a window manager's close button does.
void request_close(unsigned long id) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = id;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, id, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
}

class ShellApp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under tools/dev/with-services.sh)";
  }
  Sandbox box_;
};

TEST_F(ShellApp, ShowsThePageAndAnswersItsCommandsThroughTheBridge) {
  const fs::path seed = box_.root() / "seed.json";
  std::ofstream(seed, std::ios::binary) << "\xEF\xBB\xBF[{\"id\":\"s1\"}]\n";
  Velquin app({}, box_.env({{"CVL_SEED_SESSIONS", seed.string()}}), box_.root() / "stderr.txt");

  auto loaded = app.wait_trace("loaded");
  ASSERT_TRUE(loaded) << read_text(box_.root() / "stderr.txt");
  EXPECT_EQ((*loaded)["uri"], "velquin://localhost/index.html");

  // The page's start-up call went through the bridge and came back with the real answer.
  auto flags = app.wait_for([](const json& j) { return is_answer(j, "app_flags"); });
  ASSERT_TRUE(flags);
  EXPECT_EQ((*flags)["ok"], true);
  EXPECT_EQ((*flags)["result"], json::parse(R"({"seed_sessions":"\uFEFF[{\"id\":\"s1\"}]\n","first_run_notice":true,)"
                                               R"("capture_protection":false,"update_site":null})"));

  // The overlay really shows the page: far more than the few colours of an empty screen.
  int colours = 0;
  for (const auto until = std::chrono::steady_clock::now() + 120s; colours <= 16 && std::chrono::steady_clock::now() < until;) {
    colours = screen_colours(box_.root());
    if (colours <= 16) std::this_thread::sleep_for(250ms);
  }
  EXPECT_GT(colours, 16) << "the screen looks blank";

  // Without a status-notifier host the tray reports itself unavailable and the rest runs on.
  EXPECT_NE(read_text(box_.root() / "stderr.txt").find("tray icon unavailable: "), std::string::npos);

  app.terminate();
  EXPECT_EQ(app.wait_exit(), std::optional<int>(0)) << read_text(box_.root() / "stderr.txt");
  EXPECT_TRUE(app.wait_trace("exit", 2s));
  // The page's web storage lives in the application's own folder, the user's alone.
  EXPECT_TRUE(fs::exists(box_.root() / "data/org.velquin.desktop/EBWebView"));
  for (const char* folder : {"data/org.velquin.desktop", "data/org.velquin.desktop/EBWebView"}) {
    EXPECT_EQ(fs::status(box_.root() / folder).permissions(), fs::perms::owner_all) << folder;
  }
}

// The test-only command feed reads its lines as the bridge reads the page's calls: nesting
// beyond the limit is refused from the text and the feed reads on.
TEST_F(ShellApp, TheCommandFeedReadsOnPastDeeplyNestedLines) {
  shell_x::Velquin app(box_.root() / "feed-app", std::getenv("DISPLAY"));
  ASSERT_TRUE(app.wait_for([](const json& j) { return j["trace"] == "setup"; })) << app.errors();
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  app.send_line("{\"cmd\":\"app_flags\",\"args\":" + deep + "}");
  app.send_line(deep);
  auto answered = app.call("app_flags");
  ASSERT_TRUE(answered) << app.errors();
  EXPECT_EQ((*answered)["ok"], true);
}

TEST_F(ShellApp, SecondStartExitsAndTheFirstIsShownWithTheShowEvent) {
  Velquin first({}, box_.env(), box_.root() / "first.txt");
  ASSERT_TRUE(first.wait_trace("setup")) << read_text(box_.root() / "first.txt");
  ASSERT_TRUE(first.wait_for([](const json& j) { return is_answer(j, "app_flags"); }));

  Velquin second({}, box_.env(), box_.root() / "second.txt");
  EXPECT_EQ(second.wait_exit(), std::optional<int>(0)) << read_text(box_.root() / "second.txt");
  EXPECT_TRUE(second.lines().empty()) << "the second start must not open a window";

  auto shown = first.wait_for([](const json& j) { return j["trace"] == "event" && j["event"] == "hotkey"; });
  ASSERT_TRUE(shown) << read_text(box_.root() / "first.txt");
  EXPECT_EQ((*shown)["payload"], "show");
  EXPECT_GE((*shown)["delivered"].get<int>(), 1) << "the page's hotkey listener did not run";

  first.terminate();
  EXPECT_EQ(first.wait_exit(), std::optional<int>(0));

  // Once the holder has ended the next start becomes the holder.
  Velquin next({}, box_.env(), box_.root() / "next.txt");
  EXPECT_TRUE(next.wait_trace("setup")) << read_text(box_.root() / "next.txt");
  next.terminate();
  EXPECT_EQ(next.wait_exit(), std::optional<int>(0));
}

// Where the running Velquin keeps its guard for this sandbox: its folder in the state home.
fs::path guard_folder(const fs::path& root) {
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  return root / "state/org.velquin.desktop" / (std::string("run-") + host);
}

bool is_show(const json& j) { return j["trace"] == "event" && j["event"] == "hotkey" && j["payload"] == "show"; }

// The running Velquin is found whatever the second start's session says of its runtime folder
// (unset, as from sudo or ssh; another private folder; one open to others), and the other way
// round: the guard lives in the user's own folder for it, the same for every start.
TEST_F(ShellApp, ASecondStartFindsTheFirstWhateverItsRuntimeFolderIs) {
  Velquin first({}, box_.env(), box_.root() / "first.txt");
  ASSERT_TRUE(first.wait_trace("setup")) << read_text(box_.root() / "first.txt");
  // The running one says who it is to the starts that find it: its process, and no tray here.
  const std::string note = read_text(guard_folder(box_.root()) / "Velquin.SingleInstance.lock");
  EXPECT_EQ(note.rfind("pid=", 0), 0u) << note;
  EXPECT_EQ(note.find("tray"), std::string::npos) << note;
  const fs::path other_run = box_.root() / "run2", open_run = box_.root() / "open";
  fs::create_directories(other_run);
  fs::permissions(other_run, fs::perms::owner_all);
  fs::create_directories(open_run);
  fs::permissions(open_run, fs::perms::all);
  const struct {
    const char* what;
    std::map<std::string, std::string> extra;
    std::vector<std::string> removed;
  } cases[] = {
      {"no runtime folder", {}, {"XDG_RUNTIME_DIR"}},
      {"another private runtime folder", {{"XDG_RUNTIME_DIR", other_run.string()}}, {}},
      {"a runtime folder open to others", {{"XDG_RUNTIME_DIR", open_run.string()}}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path err = box_.root() / ("second-" + std::to_string(++n) + ".txt");
    Velquin second({}, box_.env(c.extra, c.removed), err);
    EXPECT_EQ(second.wait_exit(), std::optional<int>(0)) << read_text(err);
    EXPECT_TRUE(second.lines().empty()) << "the second start must not open a window";
    EXPECT_TRUE(first.wait_for(is_show)) << read_text(box_.root() / "first.txt");
  }
  first.terminate();
  EXPECT_EQ(first.wait_exit(), std::optional<int>(0));

  // A first start without a runtime folder is found by one with it.
  Velquin without({}, box_.env({}, {"XDG_RUNTIME_DIR"}), box_.root() / "without.txt");
  ASSERT_TRUE(without.wait_trace("setup")) << read_text(box_.root() / "without.txt");
  Velquin with({}, box_.env(), box_.root() / "with.txt");
  EXPECT_EQ(with.wait_exit(), std::optional<int>(0)) << read_text(box_.root() / "with.txt");
  EXPECT_TRUE(without.wait_for(is_show));
  without.terminate();
  EXPECT_EQ(without.wait_exit(), std::optional<int>(0));
}

// Another account made the folder where the guard belongs (or the application's folder around
// it): Velquin never uses it, and the user is told in a window, not only on stderr. With a runtime
// folder of the user's alone, the starts still find one another there.
TEST_F(ShellApp, AGuardFolderAnotherAccountMadeIsNotUsedAndTheUserIsTold) {
  if (!other::available()) GTEST_SKIP() << other::skip_reason();
  const fs::path app_folder = box_.root() / "state/org.velquin.desktop";
  const fs::path run_folder = guard_folder(box_.root());
  const struct {
    const char* what;
    fs::path theirs;
    bool runtime;
  } cases[] = {
      {"their guard folder, a private runtime folder", run_folder, true},
      {"their application folder, no runtime folder", app_folder, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(app_folder);
    fs::create_directories(c.theirs);
    fs::permissions(c.theirs, fs::perms::owner_all);
    ASSERT_EQ(::chown(c.theirs.c_str(), other::kUid, other::kUid), 0);
    const auto env = c.runtime ? box_.env() : box_.env({}, {"XDG_RUNTIME_DIR"});
    const fs::path err = box_.root() / ("first-" + std::to_string(++n) + ".txt");
    Velquin first({}, env, err);
    auto told = first.wait_trace("message");
    ASSERT_TRUE(told) << read_text(err);
    EXPECT_EQ((*told)["text"], "Another account on this computer owns or can change the folder " + c.theirs.string() +
                                   ", where Velquin makes sure that it runs only once. Velquin does not use it; until "
                                   "it is removed (ask the computer's administrator), starting Velquin again may open "
                                   "a second Velquin.");
    ASSERT_TRUE(first.wait_trace("setup")) << read_text(err);
    EXPECT_FALSE(fs::exists(c.theirs / "Velquin.SingleInstance.lock"));
    EXPECT_FALSE(fs::exists(run_folder / "Velquin.SingleInstance.lock"));
    if (c.runtime) {
      Velquin second({}, env, box_.root() / "second.txt");
      EXPECT_EQ(second.wait_exit(), std::optional<int>(0)) << read_text(box_.root() / "second.txt");
      EXPECT_TRUE(first.wait_for(is_show));
    }
    first.terminate();
    EXPECT_EQ(first.wait_exit(), std::optional<int>(0));
  }
}

// The running Velquin holds the guard but does not answer (busy, or hung): the second start says
// so in a window, offering the tray icon only when the running one has one.
TEST_F(ShellApp, ASecondStartThatCannotShowTheFirstSaysWhatTheUserCanDo) {
  const fs::path folder = guard_folder(box_.root());
  fs::create_directories(folder);
  fs::permissions(box_.root() / "state/org.velquin.desktop", fs::perms::owner_all);
  fs::permissions(folder, fs::perms::owner_all);
  const fs::path lock = folder / "Velquin.SingleInstance.lock";
  const struct {
    std::string note;
    std::string text;
  } cases[] = {
      {"pid=4242\n",
       "Velquin is already running (process 4242), but its window could not be shown: the running Velquin did not "
       "answer. End it and start Velquin again."},
      {"pid=4242\ntray\n",
       "Velquin is already running (process 4242), but its window could not be shown: the running Velquin did not "
       "answer. Open it from its tray icon, or end it and start Velquin again."},
      {"",
       "Velquin is already running, but its window could not be shown: the running Velquin did not answer. End it and "
       "start Velquin again."},
      {"pid=12; rm -rf /\n",
       "Velquin is already running, but its window could not be shown: the running Velquin did not answer. End it and "
       "start Velquin again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::write(held, c.note.data(), c.note.size()), static_cast<ssize_t>(c.note.size()));
    Velquin second({}, box_.env(), box_.root() / "second.txt");
    auto told = second.wait_trace("message");
    ::close(held);
    ASSERT_TRUE(told) << read_text(box_.root() / "second.txt");
    EXPECT_EQ((*told)["text"], c.text);
    EXPECT_NE(read_text(box_.root() / "second.txt").find(c.text), std::string::npos);
  }
}

TEST_F(ShellApp, IsolatedInstanceRunsBesideTheOrdinaryOneWithoutTrayOrFirstRunNotice) {
  Velquin ordinary({}, box_.env(), box_.root() / "ordinary.txt");
  ASSERT_TRUE(ordinary.wait_trace("setup"));

  Velquin isolated({}, box_.env({{"CVL_ALLOW_MULTIPLE", ""}}), box_.root() / "isolated.txt");
  auto flags = isolated.wait_for([](const json& j) { return is_answer(j, "app_flags"); });
  ASSERT_TRUE(flags) << read_text(box_.root() / "isolated.txt");
  EXPECT_EQ((*flags)["result"]["first_run_notice"], false);
  EXPECT_EQ(read_text(box_.root() / "isolated.txt").find("tray icon unavailable"), std::string::npos);

  // The isolated instance neither signalled nor replaced the ordinary one.
  EXPECT_FALSE(ordinary.wait_for([](const json& j) { return j["trace"] == "event"; }, 500ms));
  isolated.terminate();
  ordinary.terminate();
  EXPECT_EQ(isolated.wait_exit(), std::optional<int>(0));
  EXPECT_EQ(ordinary.wait_exit(), std::optional<int>(0));
}

// Without an X display the start says what Velquin needs, in words a user can act on, and ends
// without a window; it never reads like a failure inside Velquin.
TEST(ShellStart, WithoutAnXDisplayItSaysItNeedsOneAndEnds) {
  Sandbox box;
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> cases{
      {"no DISPLAY", {}},
      {"a display nobody serves", {{"DISPLAY", ":987"}}},
  };
  if (fs::exists("/tmp/.X11-unix/X987")) GTEST_SKIP() << "an X server runs on :987 here";
  for (const auto& [name, extra] : cases) {
    SCOPED_TRACE(name);
    const fs::path err = box.root() / "no-display.txt";
    Velquin app({}, box.env(extra, extra.empty() ? std::vector<std::string>{"DISPLAY", "WAYLAND_DISPLAY"}
                                                  : std::vector<std::string>{"WAYLAND_DISPLAY"}),
                err);
    EXPECT_EQ(app.wait_exit(), std::optional<int>(101));
    const std::string said = read_text(err);
    EXPECT_NE(said.find("Velquin needs a graphical display (X11), and "), std::string::npos) << said;
    EXPECT_NE(said.find(extra.empty() ? "DISPLAY is empty" : "the display \":987\" (from DISPLAY) could not be opened"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("error while building"), std::string::npos) << said;
  }
}

TEST_F(ShellApp, PurgeSwitchesAnswerWithOneLineWithoutAWindow) {
  // Even while an instance runs, the switch is answered by the new process itself.
  Velquin running({}, box_.env(), box_.root() / "running.txt");
  ASSERT_TRUE(running.wait_trace("setup"));
  const fs::path purge_root = box_.root() / "purge";
  fs::create_directories(purge_root / "Roaming/Corvalent");
  std::ofstream(purge_root / ".cvl-purge-test-root").put('\n');
  std::ofstream(purge_root / "Roaming/Corvalent/settings.toml") << "x";
  const auto env = box_.env({{"CVL_PURGE_ROOT", purge_root.string()}, {"CVL_KEYSTORE_SERVICE", "VelquinShellTest"}});

  Velquin inventory({"--purge-inventory"}, env, box_.root() / "inventory.txt");
  const auto code = inventory.wait_exit();
  inventory.drain();
  ASSERT_EQ(inventory.replies().size(), 1u) << read_text(box_.root() / "inventory.txt");
  const json reports = inventory.replies()[0];
  ASSERT_TRUE(reports.is_array());
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(code, std::optional<int>(reports[3]["errors"].empty() ? 0 : 1));  // the key store may be unreachable
  EXPECT_TRUE(fs::exists(purge_root / "Roaming/Corvalent/settings.toml"));  // the inventory never deletes

  Velquin settings({"--purge-settings"}, env, box_.root() / "settings.txt");
  EXPECT_EQ(settings.wait_exit(), std::optional<int>(0));
  settings.drain();
  ASSERT_EQ(settings.replies().size(), 1u);
  EXPECT_EQ(settings.replies()[0][0]["action"], "settings");
  EXPECT_FALSE(fs::exists(purge_root / "Roaming/Corvalent/settings.toml"));

  Velquin unknown({"--purge-Settings"}, env, box_.root() / "unknown.txt");
  EXPECT_EQ(unknown.wait_exit(), std::optional<int>(2));
  unknown.drain();
  ASSERT_EQ(unknown.replies().size(), 1u);
  EXPECT_EQ(unknown.replies()[0], json({{"error", "unknown --purge switch"}}));
  // The running instance was not asked to show itself.
  EXPECT_FALSE(running.wait_for([](const json& j) { return j["trace"] == "event"; }, 500ms));
  running.terminate();
  EXPECT_EQ(running.wait_exit(), std::optional<int>(0));
}

TEST_F(ShellApp, OverlayWindowTraitsMinimisedShowAndClosing) {
  Velquin first({}, box_.env(), box_.root() / "first.txt");
  ASSERT_TRUE(first.wait_trace("setup")) << read_text(box_.root() / "first.txt");
  auto id = overlay_window();
  ASSERT_TRUE(id) << "no window titled cvl-overlay";

  // Frameless, above the others, out of the taskbar, transparent, not taking the focus.
  const std::string props = xprop(*id);
  EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos) << props;
  EXPECT_NE(props.find("Client accepts input or input focus: False"), std::string::npos) << props;
  EXPECT_NE(capture("xwininfo -id " + std::to_string(*id)).find("Depth: 32"), std::string::npos);
  // The application's icon, at the sizes a window list and a tray ask for.
  for (const char* size : {"Icon (16 x 16)", "Icon (32 x 32)", "Icon (48 x 48)"})
    EXPECT_NE(props.find(size), std::string::npos) << size;

  // Minimised, then a second start: the overlay is restored and the page hears "show".
  capture("xdotool windowminimize " + std::to_string(*id));
  ASSERT_TRUE(wait_props(*id, [](const std::string& p) { return p.find("_NET_WM_STATE_HIDDEN") != std::string::npos; }));
  Velquin second({}, box_.env(), box_.root() / "second.txt");
  EXPECT_EQ(second.wait_exit(), std::optional<int>(0));
  auto shown = first.wait_for([](const json& j) { return j["trace"] == "event" && j["payload"] == "show"; });
  ASSERT_TRUE(shown);
  EXPECT_TRUE(wait_props(*id, [](const std::string& p) { return p.find("_NET_WM_STATE_HIDDEN") == std::string::npos; }))
      << xprop(*id);

  // Closing the only window ends the application normally.
  request_close(*id);
  EXPECT_EQ(first.wait_exit(), std::optional<int>(0)) << read_text(box_.root() / "first.txt");
  EXPECT_TRUE(first.wait_trace("exit", 2s));
}

#ifdef VQ_FAKE_RUNTIME_SERVER
using fake_runtime::recorded_pid;
using test_support::group_gone;
using test_support::wait_until;

TEST_F(ShellApp, LocalServerStartsWithTheWindowAndEndsWithTheApplication) {
  // The stand-in whisper-server in a private runtimes folder, wanted by the active speech profile.
  const fs::path runtimes = box_.root() / "runtimes";
  fs::create_directories(runtimes / "whisper/bin");
  fs::create_directories(runtimes / "whisper/models");
  fs::create_symlink(VQ_FAKE_RUNTIME_SERVER, runtimes / "whisper/bin/whisper-server");
  const fs::path record = box_.root() / "server.rec";
  std::ofstream(runtimes / "whisper/models/ggml-base.en.bin") << "record=" << record.string() << "\n";
  const int port = test_support::free_port();
  std::ofstream(box_.root() / "settings.toml")
      << "active_transcription = \"whisper-local\"\nauto_start_local = true\n\n[[profiles]]\n"
      << "id = \"whisper-local\"\nname = \"whisper.cpp\"\nprotocol = \"whisper-cpp\"\n"
      << "base_url = \"http://127.0.0.1:" << port << "\"\nmodel = \"\"\nlanguage = \"en\"\nuses_api_key = false\n";
  const auto env = box_.env({{"CVL_SETTINGS", (box_.root() / "settings.toml").string()},
                             {"CVL_RUNTIMES_DIR", runtimes.string()},
                             {"CVL_VENDOR", (box_.root() / "no-vendor").string()}},
                            {"CVL_NO_AUTOSTART"});

  for (const bool killed : {true, false}) {
    fs::remove(record);
    Velquin app({}, env, box_.root() / "stderr.txt");
    ASSERT_TRUE(app.wait_trace("setup")) << read_text(box_.root() / "stderr.txt");
    std::optional<pid_t> server;
    ASSERT_TRUE(wait_until([&] { return (server = recorded_pid(record)).has_value(); }, 60s))
        << "the speech server was not started at setup";
    EXPECT_EQ(::getpgid(*server), *server);
    if (killed) {
      app.kill_now();
    } else {
      app.terminate();  // the orderly way out, as the tray's "Quit Velquin"
      EXPECT_EQ(app.wait_exit(), std::optional<int>(0)) << read_text(box_.root() / "stderr.txt");
    }
    EXPECT_TRUE(wait_until([&] { return group_gone(*server); }, 20s))
        << (killed ? "a killed Velquin" : "quitting") << " left the server running";
    if (!group_gone(*server)) ::kill(-*server, SIGKILL);
  }
}
#endif


#ifdef VQ_SOUND_SERVER
// A start and a device listing wait on a frozen sound server (10 s and 4 s before they give up):
// the window answers meanwhile. Each slow command is sent first and get_status right after it,
// through the same feed that runs them on the event loop in that order: the quick answer must come
// while the slow command is still pending (an event loop held by it would answer get_status only
// after it), and well within the slow command's own wait.
TEST_F(ShellApp, TheWindowAnswersWhileAStartAndADeviceListWaitOnAFrozenSoundServer) {
  if (test_support::run_shell("pactl info >/dev/null").status != 0) {
    GTEST_SKIP() << "no sound server: run under tools/dev/with-services.sh";
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(runtime, nullptr);
  shell_x::Velquin app(box_.root() / "frozen-app", std::getenv("DISPLAY"),
                       {{"PULSE_SERVER", std::string("unix:") + runtime + "/pulse/native"}});
  ASSERT_TRUE(app.wait_for([](const json& j) { return j["trace"] == "setup"; })) << app.errors();
  // The application reaches the server while it answers.
  auto listed = app.call("live_devices");
  ASSERT_TRUE(listed) << app.errors();
  ASSERT_EQ((*listed)["ok"], true) << listed->dump();

  test_support::ShellAtEnd thaw{std::string(VQ_SOUND_SERVER) + " thaw"};
  ASSERT_EQ(test_support::run_shell(std::string(VQ_SOUND_SERVER) + " freeze").status, 0);
  auto answered = [](const std::string& cmd) {
    return [cmd](const json& j) { return j["trace"] == "invoke" && j["cmd"] == cmd && j["via"] == "feed"; };
  };
  const json start_args = {{"language", "English"}, {"outputId", nullptr}, {"inputId", nullptr}, {"useMic", false}};
  for (const auto& [slow, args] : std::vector<std::pair<std::string, json>>{{"live_start", start_args},
                                                                             {"live_devices", json::object()}}) {
    SCOPED_TRACE(slow);
    const std::size_t before = app.lines().size();
    app.send(slow, args);
    const auto sent = std::chrono::steady_clock::now();
    auto status = app.call("get_status");
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(status) << app.errors();
    EXPECT_EQ((*status)["ok"], true);
    std::printf("get_status answered %lld ms after %s was sent\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                slow.c_str());
    bool slow_answered = false;
    for (std::size_t i = before; i < app.lines().size(); ++i) slow_answered = slow_answered || answered(slow)(app.lines()[i]);
    // The order proves it, whatever the machine's speed: get_status was answered first.
    EXPECT_FALSE(slow_answered) << "the window answered only after the frozen sound server gave up";
    // The slow command ends with a plain refusal once the server's own time limit passes.
    auto refused = app.wait_for(answered(slow), 60s);
    ASSERT_TRUE(refused) << app.errors();
    EXPECT_EQ((*refused)["ok"], false);
    const std::string text = (*refused)["result"].get<std::string>();
    EXPECT_EQ(text.rfind("The sound server is not answering: it is not running, is restarting or is stuck.", 0), 0u)
        << text;
  }
}
#endif

}  // namespace
