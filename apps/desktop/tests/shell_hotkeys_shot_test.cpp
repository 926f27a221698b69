// Global shortcuts and screenshots of the real executable on a private X display of its own
// (Xvfb with one 1920x1080 screen and metacity), driven through the shell's test-only command
// feed (CVL_SHELL_COMMANDS) and watched through its trace (CVL_SHELL_TRACE).
#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <thread>

#include "shell_x_support.h"
#include "test_support/temp_dir.h"
#include "xcb_support.h"

// Last: jpeglib's macros would clash with the headers above.
#include "jpeg_picture.h"

using namespace shell_x;
using test_jpeg::base64_decode;
using test_jpeg::decode_jpeg;
using test_jpeg::Picture;

namespace {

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

// The screen's background in one colour: whatever is not the overlay. A desktop window (the
// window manager keeps it below every other one) rather than the root's own background, which a
// compositing window manager does not show.
class Backdrop {
 public:
  Backdrop(const std::string& display, std::uint32_t rgb) {
    c_ = xcb_connect(display.c_str(), nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, s->width_in_pixels, s->height_in_pixels, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, &rgb);
    const xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE"), desktop = atom("_NET_WM_WINDOW_TYPE_DESKTOP");
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, type, XCB_ATOM_ATOM, 32, 1, &desktop);
    xcb_map_window(c_, w);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  ~Backdrop() { xcb_disconnect(c_); }

 private:
  xcb_atom_t atom(const char* name) { return intern_atom(c_, name); }
  xcb_connection_t* c_;
};

// Another client holding a combination on the display.
class Grabber {
 public:
  Grabber(const std::string& display, std::uint16_t mods, xcb_keycode_t key) : key_(key), mods_(mods) {
    c_ = xcb_connect(display.c_str(), nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    auto* err = xcb_request_check(c_, xcb_grab_key_checked(c_, 1, s->root, mods, key, XCB_GRAB_MODE_ASYNC,
                                                           XCB_GRAB_MODE_ASYNC));
    held_ = err == nullptr;
    std::free(err);
  }
  ~Grabber() { xcb_disconnect(c_); }
  bool held() const { return held_; }
  // Lets go of the combination; the server has done so when this returns.
  void release() {
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    std::free(xcb_request_check(c_, xcb_ungrab_key_checked(c_, key_, s->root, mods_)));
    held_ = false;
  }

 private:
  xcb_connection_t* c_;
  bool held_ = false;
  xcb_keycode_t key_ = 0;
  std::uint16_t mods_ = 0;
};

xcb_keycode_t keycode_of(const std::string& display, const char* name) {
  const std::string out = capture_output("DISPLAY=" + display + " xmodmap -pke | awk '$4 == \"" + name +
                                         "\" {print $2; exit}'");
  return static_cast<xcb_keycode_t>(std::atoi(out.c_str()));
}

class ShellHotkeysShot : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = std::make_unique<PrivateDisplay>();
    if (display_->name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  }
  void TearDown() override { display_.reset(); }
  test_support::TempDir dir_{"vq-shell-hk"};
  const fs::path root_ = dir_.path();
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

// What the live screen does while another application holds a shortcut: it asks for the
// shortcuts again from time to time; once the other application has let go, the shortcut is
// registered and works.
TEST_F(ShellHotkeysShot, AShortcutAnotherApplicationLetGoIsRegisteredByTheNextRequest) {
  const std::string& d = display_->name();
  const xcb_keycode_t h = keycode_of(d, "h");
  ASSERT_NE(h, 0);
  Grabber other(d, XCB_MOD_MASK_CONTROL, h);
  ASSERT_TRUE(other.held());
  Velquin app(root_, d, {{"CVL_ALLOW_MULTIPLE", "1"}});
  ASSERT_TRUE(app.wait_for([](const json& j) { return j["trace"] == "setup"; })) << app.errors();
  auto taken = app.call("hotkeys_enable", {{"on", true}});
  ASSERT_TRUE(taken) << app.errors();
  EXPECT_EQ((*taken)["result"], json::parse(R"(["Ctrl+H"])"));
  auto still = app.call("hotkeys_enable", {{"on", true}});
  ASSERT_TRUE(still);
  EXPECT_EQ((*still)["result"], json::parse(R"(["Ctrl+H"])"));

  other.release();  // the other application lets go
  auto free = app.call("hotkeys_enable", {{"on", true}});
  ASSERT_TRUE(free);
  EXPECT_EQ((*free)["result"], json::array());
  ASSERT_EQ(on_display(d, "xdotool key ctrl+h"), 0);
  EXPECT_TRUE(app.wait_for([](const json& j) { return j["trace"] == "event" && j["payload"] == "hide"; })) << app.errors();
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
  const Picture thumbnail = decode_jpeg(base64_decode(info["thumbnail"].get<std::string>().substr(thumb_prefix.size())));
  EXPECT_EQ(thumbnail.width, 160u);
  EXPECT_EQ(thumbnail.height, 90u);

  // The stored picture (its debug copy): the right size and nothing but the green backdrop.
  const Picture stored = decode_jpeg(read_text(shot));
  EXPECT_EQ(stored.width, 1600u);
  EXPECT_EQ(stored.height, 900u);
  EXPECT_EQ(info["kilobytes"], fs::file_size(shot) / 1024);
  EXPECT_LT(share_unlike(stored, 0, 0, 1600, 900, 0x20, 0xC0, 0x40), 0.001) << "the overlay is in its own picture";

  // The overlay is back where it was.
  auto expect_back = [&] {
    Picture after;
    for (int i = 0; i < 240; ++i) {
      on_display(d, "import -window root -quality 95 '" + outside.string() + "' 2>/dev/null");
      after = decode_jpeg(read_text(outside));
      if (share_unlike(after, 0, 0, 1920, 1080, 0x20, 0xC0, 0x40) > page_share / 2) break;
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_GT(share_unlike(after, 0, 0, 1920, 1080, 0x20, 0xC0, 0x40), page_share / 2) << "the overlay did not come back";
  };
  expect_back();

  // A compositing manager slow to draw the screen without the overlay (stopped for 600 ms, as a
  // busy machine may leave it unscheduled): the picture waits for it, and the overlay comes back.
  const pid_t wm = display_->window_manager();
  ASSERT_GT(wm, 0);
  ASSERT_EQ(::kill(wm, SIGSTOP), 0);
  std::thread resume([wm] {
    std::this_thread::sleep_for(600ms);
    ::kill(wm, SIGCONT);
  });
  auto slow = app.call("capture_screenshot");
  resume.join();
  ASSERT_TRUE(slow) << app.errors();
  ASSERT_EQ((*slow)["ok"], true) << (*slow)["result"];
  const Picture waited = decode_jpeg(read_text(shot));
  EXPECT_LT(share_unlike(waited, 0, 0, 1600, 900, 0x20, 0xC0, 0x40), 0.001)
      << "the overlay is in its own picture when the window manager is slow";
  expect_back();
}


TEST_F(ShellHotkeysShot, TheOverlayAppearsWithoutAskingForAttentionOrTakingTheKeyboard) {
  const std::string& d = display_->name();
  Client client(d);
  const xcb_window_t other = working_elsewhere(client, d);
  Velquin app(root_, d, {{"CVL_ALLOW_MULTIPLE", "1"}});  // no first-run notice, which asks for the keyboard
  const xcb_window_t overlay = overlay_of(app);
  ASSERT_NE(overlay, 0u);
  // Managed by the window manager (it sets the states together) ...
  ASSERT_TRUE(eventually([&] { return client.has_state(overlay, "_NET_WM_STATE_ABOVE"); }));
  // ... and not marked as a window that wants the user's attention (a notification on some
  // desktops); the user's typing still goes where it went.
  EXPECT_FALSE(client.has_state(overlay, "_NET_WM_STATE_DEMANDS_ATTENTION"));
  ASSERT_EQ(on_display(d, "xdotool type xyz"), 0);
  EXPECT_GE(client.keys(), 6);  // more when a busy server repeats a key held a while
  EXPECT_TRUE(client.within(client.focus(), other));
}

TEST_F(ShellHotkeysShot, TheChatShortcutGivesTheOverlayTheKeyboardFromAnotherApplication) {
  const std::string& d = display_->name();
  Client client(d);
  Velquin app(root_, d, {{"CVL_ALLOW_MULTIPLE", "1"}});  // no first-run notice over the page
  const xcb_window_t overlay = overlay_of(app);
  ASSERT_NE(overlay, 0u);
  // Earlier the user clicked into the page (the overlay saw input then) ...
  json rects;
  ASSERT_TRUE(eventually([&] {
    rects = status_of(app)["interactive_rects"];
    return rects.is_array() && !rects.empty();
  }, 60s));
  // A blank part of the panel's header (a drag surface: a click there does nothing).
  const int ix = 12 + static_cast<int>(rects[0]["x"].get<double>() + rects[0]["w"].get<double>() * 0.45);
  const int iy = 12 + static_cast<int>(rects[0]["y"].get<double>() + 25);
  ASSERT_EQ(on_display(d, "xdotool mousemove " + std::to_string(ix) + " " + std::to_string(iy)), 0);
  ASSERT_TRUE(eventually([&] { return status_of(app)["click_through_ex_style"] == false; }));
  ASSERT_EQ(on_display(d, "xdotool click 1"), 0);
  ASSERT_TRUE(app.call("trace_focus", {{"kind", "sync"}}));
  // ... then went on working in another application.
  const xcb_window_t other = working_elsewhere(client, d);

  // The chat shortcut (its Ctrl and Shift reach the other application, the Space only the
  // shortcut); the page opens the chat row and asks for the keyboard.
  ASSERT_TRUE(app.call("hotkeys_enable", {{"on", true}}));
  ASSERT_EQ(on_display(d, "xdotool key ctrl+shift+space"), 0);
  ASSERT_TRUE(app.wait_for([](const json& j) { return j["trace"] == "event" && j["payload"] == "chat"; })) << app.errors();
  const int typed = client.keys();
  auto focused = app.call("focus_overlay");
  ASSERT_TRUE(focused);
  EXPECT_EQ((*focused)["ok"], true);

  EXPECT_TRUE(eventually([&] { return client.within(client.focus(), overlay); }))
      << "the keyboard stayed with window " << client.focus() << " (the other application: " << other << ")";
  EXPECT_FALSE(client.has_state(overlay, "_NET_WM_STATE_DEMANDS_ATTENTION"));
  ASSERT_EQ(on_display(d, "xdotool type xyz"), 0);
  EXPECT_EQ(client.keys(), typed) << "the typing went to the other application";
}

TEST_F(ShellHotkeysShot, AScreenshotLeavesTheKeyboardWhereItWas) {
  const std::string& d = display_->name();
  Client client(d);
  const xcb_window_t other = working_elsewhere(client, d);
  Velquin app(root_, d, {{"CVL_ALLOW_MULTIPLE", "1"}});
  const xcb_window_t overlay = overlay_of(app);
  ASSERT_NE(overlay, 0u);
  ASSERT_TRUE(eventually([&] { return client.has_state(overlay, "_NET_WM_STATE_ABOVE"); }));

  for (const bool overlay_has_it : {true, false}) {
    SCOPED_TRACE(overlay_has_it ? "the overlay has the keyboard" : "another application has the keyboard");
    const xcb_window_t holder = overlay_has_it ? overlay : other;
    if (overlay_has_it) {
      ASSERT_TRUE(app.call("focus_overlay"));  // focusable, as after a click into the chat
    }
    ASSERT_EQ(on_display(d, "xdotool windowactivate --sync " + std::to_string(holder) + " 2>/dev/null"), 0);
    ASSERT_TRUE(eventually([&] { return client.within(client.focus(), holder); }));
    const int typed = client.keys();

    auto shot = app.call("capture_screenshot");
    ASSERT_TRUE(shot) << app.errors();
    ASSERT_EQ((*shot)["ok"], true) << (*shot)["result"];

    // The next keys go where they went before the picture.
    ASSERT_EQ(on_display(d, "xdotool type xyz"), 0);
    if (overlay_has_it) {
      EXPECT_EQ(client.keys(), typed);
    } else {
      EXPECT_GE(client.keys(), typed + 3);  // more when a busy server repeats a key held a while
    }
    EXPECT_TRUE(client.within(client.focus(), holder)) << "the keyboard is with window " << client.focus();
    EXPECT_FALSE(client.has_state(overlay, "_NET_WM_STATE_DEMANDS_ATTENTION"));
  }
}

// The window manager is held back (stopped) while the overlay that has the keyboard takes a
// screenshot, and goes on 100, 300 or 1000 ms after the shot began: the overlay is shown again
// only when the window manager maps it, and gets the keyboard back after that. The shot is done
// only once it has, so that the next keys reach the overlay, not the desktop. (Without a
// compositor the shot does not wait for the window manager otherwise.)
TEST_F(ShellHotkeysShot, AShotIsDoneOnlyOnceTheKeyboardIsBackWithTheOverlay) {
  display_ = std::make_unique<PrivateDisplay>(false, false);
  ASSERT_FALSE(display_->name().empty());
  const std::string& d = display_->name();
  Client client(d);
  const xcb_window_t other = working_elsewhere(client, d);
  Velquin app(root_, d, {{"CVL_ALLOW_MULTIPLE", "1"}});
  const xcb_window_t overlay = overlay_of(app);
  ASSERT_NE(overlay, 0u);
  ASSERT_TRUE(eventually([&] { return client.has_state(overlay, "_NET_WM_STATE_ABOVE"); }));
  const pid_t wm = display_->window_manager();
  ASSERT_GT(wm, 0);
  for (const int hold_ms : {100, 300, 1000}) {
    SCOPED_TRACE("the window manager held back for " + std::to_string(hold_ms) + " ms");
    ASSERT_TRUE(app.call("focus_overlay"));
    ASSERT_EQ(on_display(d, "xdotool windowactivate --sync " + std::to_string(overlay) + " 2>/dev/null"), 0);
    ASSERT_TRUE(eventually([&] { return client.within(client.focus(), overlay); }));
    const int typed = client.keys();

    ASSERT_EQ(::kill(wm, SIGSTOP), 0);
    std::thread go_on([wm, hold_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
      ::kill(wm, SIGCONT);
    });
    auto shot = app.call("capture_screenshot");
    go_on.join();
    ASSERT_TRUE(shot) << app.errors();
    ASSERT_EQ((*shot)["ok"], true) << (*shot)["result"];
    EXPECT_TRUE(client.within(client.focus(), overlay)) << "the keyboard is with window " << client.focus();
    ASSERT_EQ(on_display(d, "xdotool type xyz"), 0);
    EXPECT_EQ(client.keys(), typed) << "the typing went to the other application (window " << other << ")";
    EXPECT_TRUE(client.within(client.focus(), overlay)) << "the keyboard is with window " << client.focus();
  }
}

namespace {

// On a display of its own, composited by metacity or not; the focus request the window manager
// refuses comes from a second start or from the page.
class ShellKeyboard : public ::testing::TestWithParam<std::tuple<bool, const char*>> {
 protected:
  void SetUp() override {
    display_ = std::make_unique<PrivateDisplay>(false, std::get<0>(GetParam()));
    if (display_->name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    ASSERT_EQ(Client(display_->name()).compositing(), std::get<0>(GetParam()));
  }
  void TearDown() override { display_.reset(); }
  test_support::TempDir dir_{"vq-shell-kb"};
  const fs::path root_ = dir_.path();
  std::unique_ptr<PrivateDisplay> display_;
};

// Ten screenshots while the user types in another application: each word typed after a shot
// reaches that application, not the overlay.
void shots_leave_the_typing_elsewhere(Velquin& app, Client& client, const std::string& d) {
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE("screenshot " + std::to_string(i));
    const int typed = client.keys();
    auto shot = app.call("capture_screenshot");
    ASSERT_TRUE(shot) << app.errors();
    ASSERT_EQ((*shot)["ok"], true) << (*shot)["result"];
    ASSERT_EQ(on_display(d, "xdotool type x"), 0);
    EXPECT_GT(client.keys(), typed) << "the typing went to the overlay";
  }
}

}  // namespace

// While the user types in another application, a focus request that nothing the user did asked
// for (a second start, or the page's focus_overlay) is refused by the window manager. The overlay
// goes back to not taking the focus, and the screenshots that follow leave the keyboard where it is.
TEST_P(ShellKeyboard, AfterARefusedFocusRequestScreenshotsLeaveTheKeyboardWhereItWas) {
  const std::string& d = display_->name();
  const std::string source = std::get<1>(GetParam());
  Client client(d);
  Velquin app(root_, d);  // an ordinary instance, which a second start reaches
  const xcb_window_t overlay = overlay_of(app);
  ASSERT_NE(overlay, 0u);
  page_settled(app);
  const xcb_window_t other = working_elsewhere(client, d);
  ASSERT_TRUE(client.within(client.focus(), other));
  const int losses = client.focus_losses();

  if (source == std::string("second start")) {
    ASSERT_EQ(start_again(root_, d), std::optional<int>(0)) << read_text(root_ / "second.txt");
    ASSERT_TRUE(app.wait_for([](const json& j) { return j["trace"] == "event" && j["payload"] == "show"; })) << app.errors();
  } else {
    ASSERT_TRUE(app.call("focus_overlay"));
  }
  EXPECT_TRUE(eventually([&] { return status_of(app)["non_activating"] == true; }))
      << "the overlay still takes the focus after the window manager refused it";

  ASSERT_NO_FATAL_FAILURE(shots_leave_the_typing_elsewhere(app, client, d));
  EXPECT_TRUE(client.within(client.focus(), other)) << "the keyboard is with window " << client.focus();
  EXPECT_EQ(client.focus_losses(), losses) << "the other application lost the keyboard meanwhile";
  EXPECT_FALSE(client.has_state(overlay, "_NET_WM_STATE_DEMANDS_ATTENTION"));
}

INSTANTIATE_TEST_SUITE_P(Requests, ShellKeyboard,
                         ::testing::Combine(::testing::Values(true, false),
                                            ::testing::Values("second start", "focus_overlay")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Composited" : "NotComposited") +
                                  (std::get<1>(info.param) == std::string("second start") ? "SecondStart" : "FocusOverlay");
                         });

// A second start from a launcher carries the time of the user's click in its startup
// notification id: the window manager gives the overlay the keyboard.
TEST_F(ShellHotkeysShot, ASecondStartWithAStartupIdGivesTheOverlayTheKeyboard) {
  const std::string& d = display_->name();
  Client client(d);
  Velquin app(root_, d);
  const xcb_window_t overlay = overlay_of(app);
  ASSERT_NE(overlay, 0u);
  page_settled(app);
  const xcb_window_t other = working_elsewhere(client, d);
  ASSERT_TRUE(client.within(client.focus(), other));

  // The launcher's id: its own name and the time of the click that started it, after the typing.
  const std::string id = "vq-test-launcher-1_TIME" + std::to_string(client.server_time());
  ASSERT_EQ(start_again(root_, d, {{"DESKTOP_STARTUP_ID", id}}), std::optional<int>(0)) << read_text(root_ / "second.txt");
  ASSERT_TRUE(app.wait_for([](const json& j) { return j["trace"] == "event" && j["payload"] == "show"; })) << app.errors();
  EXPECT_TRUE(eventually([&] { return client.within(client.focus(), overlay); }))
      << "the keyboard stayed with window " << client.focus() << " (the other application: " << other << ")";
  EXPECT_EQ(status_of(app)["non_activating"], false);
  const int typed = client.keys();
  ASSERT_EQ(on_display(d, "xdotool type xyz"), 0);
  EXPECT_EQ(client.keys(), typed) << "the typing went to the other application";
  EXPECT_FALSE(client.has_state(overlay, "_NET_WM_STATE_DEMANDS_ATTENTION"));
}

// The window manager is replaced while the overlay is shown and has the keyboard (a start from a
// launcher gave it; the pointer rests over it, so the focus falls to the pointer root between the
// two window managers), with and without a compositor, several times in a row. Whatever made the
// overlay focusable meanwhile, it ends as after a refused request: once the user is back in their
// own window the overlay does not accept the focus, and ten screenshots leave the keyboard there.
TEST_F(ShellHotkeysShot, AReplacedWindowManagerLeavesTheOverlayNotTakingTheFocus) {
  const std::string& d = display_->name();
  Client client(d);
  Velquin app(root_, d);
  const xcb_window_t overlay = overlay_of(app);
  ASSERT_NE(overlay, 0u);
  page_settled(app);
  const xcb_window_t other = working_elsewhere(client, d);

  int round = 0;
  for (const bool compositing : {true, false, true, false}) {
    SCOPED_TRACE("round " + std::to_string(++round) + (compositing ? ", composited" : ", not composited"));
    const std::string id = "vq-test-launcher-" + std::to_string(round) + "_TIME" + std::to_string(client.server_time());
    ASSERT_EQ(start_again(root_, d, {{"DESKTOP_STARTUP_ID", id}}), std::optional<int>(0)) << read_text(root_ / "second.txt");
    ASSERT_TRUE(app.wait_for([](const json& j) { return j["trace"] == "event" && j["payload"] == "show"; })) << app.errors();
    ASSERT_TRUE(eventually([&] { return client.within(client.focus(), overlay); }))
        << "the keyboard stayed with window " << client.focus();
    auto shot = app.call("capture_screenshot");
    ASSERT_TRUE(shot) << app.errors();
    ASSERT_EQ(on_display(d, "xdotool mousemove 1500 900"), 0);  // over the overlay, clear of the other window

    ASSERT_TRUE(display_->start_window_manager(compositing));
    // Between the two window managers the focus is on the pointer root, with the pointer over the
    // overlay; a screenshot is taken then, and the user goes back to their window afterwards.
    client.focus_pointer_root();
    auto between = app.call("capture_screenshot");
    ASSERT_TRUE(between) << app.errors();
    EXPECT_TRUE(eventually([&] { return status_of(app)["non_activating"] == true; }))
        << "the overlay takes the focus while the focus is nobody's";
    EXPECT_FALSE(client.within(client.focus(), overlay)) << "the screenshot gave the overlay the keyboard";
    ASSERT_EQ(on_display(d, "xdotool windowactivate --sync " + std::to_string(other) + " 2>/dev/null"), 0);
    ASSERT_TRUE(eventually([&] { return client.within(client.focus(), other); }));
    EXPECT_TRUE(eventually([&] { return status_of(app)["non_activating"] == true; }))
        << "the overlay takes the focus after the window manager was replaced";
    ASSERT_NO_FATAL_FAILURE(shots_leave_the_typing_elsewhere(app, client, d));
    EXPECT_TRUE(client.within(client.focus(), other)) << "the keyboard is with window " << client.focus();
    EXPECT_EQ(status_of(app)["non_activating"], true);
  }
}
