// The application commands over an App with in-memory window and application ports.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/deadline_clock.h"
#include "app/fake_ports.h"
#include "app/overlay.h"
#include "app/paths.h"
#include "updates.h"
#include "test_support/temp_dir.h"

using namespace desktop;
using ipc::Json;

namespace {

class AppCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"CVL_ALLOW_MULTIPLE", "CVL_SETTINGS", "CVL_DATA_DIR", "CVL_SHOW_FIRST_RUN", "CVL_SEED_SESSIONS",
                          "CVL_UPDATE_URL"}) {
      ::unsetenv(v);
    }
    window = std::make_shared<FakeWindow>();
    port = std::make_shared<FakeAppPort>();
    app = std::make_unique<App>(window, port);
    app->opener = std::make_shared<platform::FakeOpener>();
  }

  std::pair<bool, std::string> call(const std::string& name, const std::string& args = "{}") {
    std::promise<std::pair<bool, std::string>> done;
    EXPECT_TRUE(app->commands().invoke(name, args, [&](bool ok, std::string text) { done.set_value({ok, text}); }))
        << name;
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return f.get();
  }

  std::shared_ptr<FakeWindow> window;
  std::shared_ptr<FakeAppPort> port;
  std::unique_ptr<App> app;
};

}  // namespace

TEST_F(AppCommands, HubsAreRegisteredInStartUpOrder) {
  auto order = app->hubs().order();
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "Overlay");
  EXPECT_EQ(order[1], "Paths");
  auto overlay = app->hubs().get<Overlay>();
  EXPECT_TRUE(overlay->focused.load());
  EXPECT_FALSE(overlay->protection_wanted.load());
  EXPECT_FALSE(overlay->polling_mode.load());
  EXPECT_EQ(overlay->monitor_index(), 0u);
  EXPECT_EQ(app->hubs().get<Overlay>(), overlay);  // the same instance every time
  EXPECT_FALSE(app->hubs().get<Paths>()->first());
}

TEST_F(AppCommands, AppFlagsFollowTheEnvironment) {
  test_support::TempDir temp("vq-app");
  const auto& dir = temp.path();
  const std::string seed = "\xEF\xBB\xBF[{\"id\":\"s1\"}]\n";
  std::ofstream(dir / "seed.json", std::ios::binary) << seed;
  std::ofstream(dir / "latin1.json", std::ios::binary) << "caf\xE9";
  // Neither may block or grow without bound: the command runs on the event loop.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);

  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, R"({"seed_sessions":null,"first_run_notice":true,"capture_protection":false,"update_site":null})"},
      {{{"CVL_ALLOW_MULTIPLE", ""}}, R"({"seed_sessions":null,"first_run_notice":false,"capture_protection":false,"update_site":null})"},
      {{{"CVL_SETTINGS", "/x/settings.toml"}}, R"({"seed_sessions":null,"first_run_notice":false,"capture_protection":false,"update_site":null})"},
      {{{"CVL_DATA_DIR", "/x"}, {"CVL_SHOW_FIRST_RUN", ""}}, R"({"seed_sessions":null,"first_run_notice":true,"capture_protection":false,"update_site":null})"},
      {{{"CVL_SEED_SESSIONS", (dir / "missing.json").string()}}, R"({"seed_sessions":null,"first_run_notice":true,"capture_protection":false,"update_site":null})"},
      {{{"CVL_SEED_SESSIONS", (dir / "latin1.json").string()}}, R"({"seed_sessions":null,"first_run_notice":true,"capture_protection":false,"update_site":null})"},
      {{{"CVL_SEED_SESSIONS", (dir / "fifo.json").string()}}, R"({"seed_sessions":null,"first_run_notice":true,"capture_protection":false,"update_site":null})"},
      {{{"CVL_SEED_SESSIONS", "/dev/zero"}}, R"({"seed_sessions":null,"first_run_notice":true,"capture_protection":false,"update_site":null})"},
      {{{"CVL_SEED_SESSIONS", (dir / "seed.json").string()}},
       ipc::OJson{{"seed_sessions", seed}, {"first_run_notice", true}, {"capture_protection", false}, {"update_site", nullptr}}
           .dump()},
  };
  for (const Case& c : cases) {
    for (const char* v : {"CVL_ALLOW_MULTIPLE", "CVL_SETTINGS", "CVL_DATA_DIR", "CVL_SHOW_FIRST_RUN", "CVL_SEED_SESSIONS"}) {
      ::unsetenv(v);
    }
    for (auto& [k, v] : c.env) ::setenv(k, v.c_str(), 1);
    auto [ok, text] = call("app_flags");
    EXPECT_TRUE(ok);
    EXPECT_EQ(text, c.expected);
  }
}

// The page promises capture protection and an update check only where this desktop and this
// build have them.
TEST_F(AppCommands, AppFlagsSayWhatThisDesktopAndBuildOffer) {
  auto flag = [&](const char* key) {
    auto [ok, text] = call("app_flags");
    EXPECT_TRUE(ok);
    return Json::parse(text).at(key);
  };
  EXPECT_EQ(flag("capture_protection"), false);  // like X11
  window->update([](FakeWindow::State& s) { s.protection_supported = true; });
  EXPECT_EQ(flag("capture_protection"), true);

  if (built_in_update_source().empty()) EXPECT_EQ(flag("update_site"), nullptr);
  ::setenv("CVL_UPDATE_URL", "http://127.0.0.1:9/update.json", 1);
  EXPECT_EQ(flag("update_site"), "http://127.0.0.1:9");
  ::unsetenv("CVL_UPDATE_URL");
}

TEST_F(AppCommands, QuitRunsTheShutdownStepsThenExits) {
  std::vector<std::string> steps;
  app->add_shutdown_step("store", [&] { steps.push_back("store"); });
  app->add_shutdown_step("servers", [&] { steps.push_back("servers"); });
  auto [ok, text] = call("quit_app");
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, "null");
  EXPECT_EQ(port->exit_code(), 0);
  app->on_exit_event();  // the exit event repeats the cleanup
  EXPECT_EQ(steps, (std::vector<std::string>{"store", "servers", "store", "servers"}));
}

// Only the page writes sessions: a graceful end asks the page to end a live session and save
// first ("hotkey" "quit"), whatever the session's state (an End pressed a moment before is still
// being saved when no session runs any more), and quits when the page calls quit_app, or after the
// limit when it never does; without a way to wait it quits at once.
TEST_F(AppCommands, AGracefulEndLetsThePageEndALiveSessionFirstWithinALimit) {
  struct Case {
    const char* name;
    bool live;
    bool can_wait;
    // "page": the page calls quit_app; "limit": the limit passes; "stopped": the limit finds the
    // session stopped by the page; "again": a second request from outside
    const char* then;
    // The request is a quit_app (the page's own, or another caller's) rather than from outside.
    bool quit_app = false;
  };
  const Case cases[] = {
      {"the page ends the session and calls quit_app", true, true, "page"},
      {"the page never answers", true, true, "limit"},
      {"the page stopped the session but has not saved it at the limit", true, true, "stopped"},
      {"a second signal while the page works: the page is not cut short", true, true, "again"},
      {"no live session: the page saves what it holds and calls quit_app", false, true, "page"},
      {"no live session and a page that never answers: no grace", false, true, "limit"},
      {"no way to wait", true, false, ""},
      {"quit_app while a session still runs: the page ends it first", true, true, "page", true},
      {"quit_app without a session: the page has saved before it", false, true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::vector<std::string> steps;
    app->add_shutdown_step("store", [&] { steps.push_back("store"); });
    bool running = c.live;
    app->live_session_running = [&running] { return running; };
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
    // Fires a timer from a copy: firing one may add the next.
    auto fire = [&timers](std::size_t i) {
      auto fn = timers[i].second;
      fn();
    };
    if (c.can_wait) app->run_later = [&](std::chrono::milliseconds d, std::function<void()> fn) { timers.emplace_back(d, std::move(fn)); };

    app->request_quit(c.quit_app ? App::QuitFrom::Page : App::QuitFrom::Outside);  // or a signal, the tray's Quit
    const bool waits = c.can_wait && (!c.quit_app || c.live);
    EXPECT_EQ(app->quit_pending(), waits);
    if (!waits) {
      EXPECT_EQ(port->exit_code(), 0);
      EXPECT_EQ(steps, std::vector<std::string>{"store"});
      EXPECT_TRUE(port->events().empty());
      continue;
    }
    EXPECT_EQ(port->events(), (std::vector<std::pair<std::string, std::string>>{{"hotkey", "\"quit\""}}));
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].first, app->page_end_limit);
    EXPECT_FALSE(port->exit_code()) << "nothing of the exit may run while the page ends the session";
    EXPECT_TRUE(steps.empty());

    const std::string then = c.then;
    if (then == "page") {
      EXPECT_EQ(call("quit_app"), (std::pair<bool, std::string>{true, "null"}));
    } else if (then == "again") {
      app->request_quit(App::QuitFrom::Outside);
      EXPECT_TRUE(app->quit_pending());
      EXPECT_FALSE(port->exit_code());
    }
    if (then == "stopped") {
      running = false;  // the page's live_stop
      fire(0);
      EXPECT_TRUE(app->quit_pending()) << "the page is given its grace to save";
      ASSERT_EQ(timers.size(), 2u);
      EXPECT_EQ(timers[1].first, app->page_save_grace);
      fire(1);
    } else {
      fire(0);  // the limit passes (a no-op once quit)
      EXPECT_EQ(timers.size(), 1u) << "no grace beyond the limit";
    }
    EXPECT_FALSE(app->quit_pending());
    EXPECT_EQ(port->exit_code(), 0);
    EXPECT_EQ(steps, std::vector<std::string>{"store"}) << "the exit steps ran once";
    EXPECT_EQ(port->events().size(), 1u) << "the page is asked once";
    app->request_quit(App::QuitFrom::Page);  // the page's late quit_app changes nothing
    EXPECT_EQ(steps, std::vector<std::string>{"store"});
  }
}

// The quit's limit runs on a clock of its own: it holds while the thread that asked for the quit
// (the event loop, in the application) is busy and runs nothing else, and the exit steps run.
TEST_F(AppCommands, TheQuitLimitHoldsWhileTheEventLoopIsBusy) {
  DeadlineClock clock("quit-clock");
  app->run_later = [&clock](std::chrono::milliseconds d, std::function<void()> fn) { clock.run_after(d, std::move(fn)); };
  app->live_session_running = [] { return true; };  // the page never ends it
  app->page_end_limit = std::chrono::milliseconds(50);
  app->page_save_grace = std::chrono::milliseconds(0);
  std::promise<void> stepped;
  app->add_shutdown_step("store", [&stepped, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&stepped] { stepped.set_value(); });
  });
  app->request_quit(App::QuitFrom::Outside);
  EXPECT_TRUE(app->quit_pending());
  // This thread stays busy in one wait: nothing it would run can take part in the quit.
  ASSERT_EQ(stepped.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  for (int i = 0; i < 6000 && !port->exit_code(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(port->exit_code(), 0);
  EXPECT_FALSE(app->quit_pending());
}

TEST_F(AppCommands, FocusAndReleaseTalkToTheWindowOnlyOnAChange) {
  EXPECT_EQ(call("release_overlay"), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(call("release_overlay").first, true);
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"set_focusable false"}));
  EXPECT_FALSE(app->hubs().get<Overlay>()->focused.load());

  EXPECT_EQ(call("focus_overlay"), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"set_focusable false", "set_focusable true", "has_focus", "focus"}));
  call("focus_overlay");  // already focusable and focused: only the query
  EXPECT_EQ(window->calls().back(), "has_focus");
  EXPECT_EQ(window->calls().size(), 5u);

  // Window errors are dropped; the flag still changes.
  window->update([](FakeWindow::State& s) { s.fail_requests = "no window"; });
  EXPECT_EQ(call("release_overlay"), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_FALSE(app->hubs().get<Overlay>()->focused.load());
  EXPECT_EQ(call("focus_overlay"), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_TRUE(app->hubs().get<Overlay>()->focused.load());
}

TEST_F(AppCommands, ProtectionIsReportedAsReallyApplied) {
  // Like X11: the wish is kept, but the window is not reported as protected.
  EXPECT_EQ(call("set_protection", R"({"on":true})"), (std::pair<bool, std::string>{true, "null"}));
  auto status = Json::parse(call("get_status").second);
  EXPECT_EQ(status["protected"], false);
  EXPECT_EQ(status["protection_requested"], true);
  EXPECT_TRUE(app->hubs().get<Overlay>()->protection_wanted.load());

  window->update([](FakeWindow::State& s) { s.protection_supported = true; });
  call("set_protection", R"({"on":true})");
  EXPECT_EQ(Json::parse(call("get_status").second)["protected"], true);
  call("set_protection", R"({"on":false})");
  status = Json::parse(call("get_status").second);
  EXPECT_EQ(status["protected"], false);
  EXPECT_EQ(status["protection_requested"], false);

  auto [ok, text] = call("set_protection", R"({"on":"yes"})");
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, R"("invalid args `on` for command `set_protection`: invalid type: string \"yes\", expected a boolean")");
}

TEST_F(AppCommands, StatusListsWindowAndOverlayState) {
  // Defaults when the window system cannot answer.
  window->update([](FakeWindow::State& s) { s.monitors_error = "no display"; });
  EXPECT_EQ(call("get_status").second,
            R"({"hwnd":0,"window_rect":[0,0,0,0],"ex_style":0,"topmost":false,"topmost_reasserts":0,)"
            R"("non_activating":false,"click_through_ex_style":false,"scale":1.0,"mode":"region","protected":false,)"
            R"("monitor_index":0,"interactive_rects":[],"region_box":null,"monitors":[],"protection_requested":false})");

  window->update([](FakeWindow::State& s) {
    s.monitors_error.reset();
    s.handle = 4242;
    s.box = ScreenBox{12, 12, 1908, 1068};
    s.traits = WindowTraits{true, true, false};
    s.scale = 1.5;
    s.region = ScreenBox{10, 20, 110, 60};
  });
  auto overlay = app->hubs().get<Overlay>();
  overlay->set_rects({Rect{10, 20, 100, 40, 8}});
  overlay->polling_mode = true;
  overlay->set_monitor_index(1);
  auto status = Json::parse(call("get_status").second);
  EXPECT_EQ(status["hwnd"], 4242);
  EXPECT_EQ(status["window_rect"], Json::parse("[12,12,1908,1068]"));
  EXPECT_EQ(status["ex_style"], 0x8 | 0x8000000);
  EXPECT_EQ(status["topmost"], true);
  EXPECT_EQ(status["non_activating"], true);
  EXPECT_EQ(status["click_through_ex_style"], false);
  EXPECT_EQ(status["scale"], 1.5);
  EXPECT_EQ(status["mode"], "polling");
  EXPECT_EQ(status["monitor_index"], 1);
  EXPECT_EQ(status["interactive_rects"], Json::parse(R"([{"x":10.0,"y":20.0,"w":100.0,"h":40.0,"r":8.0}])"));
  EXPECT_EQ(status["region_box"], Json::parse("[10,20,110,60]"));
  EXPECT_EQ(status["monitors"],
            Json::parse(R"([{"name":"Virtual-1","position":[0,0],"size":[1920,1080],"scale":1.0,"work_area":[0,0,1920,1080]}])"));
}

TEST_F(AppCommands, DiagnosticHooksTakeTheirArgumentsAndDoNothing) {
  EXPECT_EQ(call("report_ui_state", R"({"json":"{\"a\":1}"})"), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(call("trace_focus", R"({"kind":"blur"})"), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(call("trace_focus").second,
            R"("invalid args `kind` for command `trace_focus`: command trace_focus missing required key kind")");
  EXPECT_TRUE(window->calls().empty());
}

TEST_F(AppCommands, EveryRegisteredCommandHasItsTableMode) {
  const std::vector<std::pair<std::string, ipc::Mode>> expected = {
      {"app_flags", ipc::Mode::Sync},       {"quit_app", ipc::Mode::Sync},
      {"release_overlay", ipc::Mode::Sync}, {"focus_overlay", ipc::Mode::Sync},
      {"report_ui_state", ipc::Mode::Sync}, {"trace_focus", ipc::Mode::Sync},
      {"set_protection", ipc::Mode::Sync},  {"get_status", ipc::Mode::Sync},
      {"save_text_file", ipc::Mode::Sync},  {"open_external", ipc::Mode::Sync},
      {"check_for_updates", ipc::Mode::AsyncBlocking},
  };
  for (auto& [name, mode] : expected) {
    ASSERT_TRUE(app->commands().has(name)) << name;
    EXPECT_EQ(app->commands().mode(name), mode) << name;
  }
}
