// Window titles from a real X server (Xvfb with a window manager under
// tools/dev/with-services.sh); skipped without a display.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "platform/window_titles.h"

using namespace std::chrono_literals;

namespace {

// Waits for the server's reply, so each call costs a round trip. The 0 passed to the request makes
// the server create the atom if it does not exist yet; without a reply the result is 0. The reply
// is allocated by xcb and has to be freed here.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : 0;
  std::free(r);
  return a;
}

// The window belongs to the connection and goes away when that is closed, so the tests keep their
// connection open until the last check is done.
xcb_window_t make_window(xcb_connection_t* c, xcb_screen_t* s, const std::string& utf8_title, bool map,
                         std::optional<std::uint32_t> pid = std::nullopt) {
  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 10, 10, 100, 80, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, 0, nullptr);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 8,
                      static_cast<uint32_t>(utf8_title.size()), utf8_title.data());
  // Without a pid the property is not set at all, which is different from setting it to 0.
  if (pid) xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &*pid);
  if (map) xcb_map_window(c, w);
  // Requests wait in xcb's buffer; unflushed, the map request might not reach the server while the
  // test polls for the window.
  xcb_flush(c);
  return w;
}

}  // namespace

TEST(WindowTitlesX11, ListsMappedWindowsWithTheirUtf8NamesOnly) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no X display";
  int screen_no = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
  // xcb_connect never returns null: failure shows only through this check, and even a failed
  // connection has to be released with xcb_disconnect.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    GTEST_SKIP() << "cannot reach the X display";
  }
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const std::string shown = "Meet \xE2\x80\x93 Caf\xC3\xA9 sync";
  // The process id keeps a window left by another run from matching this title.
  const std::string hidden = "Never mapped " + std::to_string(::getpid());
  make_window(c, s, shown, true);
  make_window(c, s, hidden, false);

  auto titles = platform::x11_window_titles();
  std::vector<std::string> got;
  // The window may be listed only some time after the request to map it, so the list is polled
  // every 50 ms until the title appears or 10 seconds have passed.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    got = titles->visible_titles();
    if (std::find(got.begin(), got.end(), shown) != got.end()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(std::find(got.begin(), got.end(), shown), got.end());
  // Checked on the same list that the line above requires to hold the shown title, so an empty
  // list cannot pass for a hidden window.
  EXPECT_EQ(std::find(got.begin(), got.end(), hidden), got.end());
  for (const auto& t : got) EXPECT_FALSE(t.empty());
  xcb_disconnect(c);
}

// A page may put a whole text in its title: the name at its end is still read, and each window
// says which process owns it where it sets _NET_WM_PID.
TEST(WindowTitlesX11, LongTitlesAreReadWholeWithTheOwnersProcess) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no X display";
  int screen_no = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    GTEST_SKIP() << "cannot reach the X display";
  }
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const std::string tag = std::to_string(::getpid());
  // The x run alone is 102400 bytes, so the ending survives only if the property is read to its
  // end.
  const std::string long_title = "Notes " + tag + " " + std::string(100 * 1024, 'x') + " - Google Meet";
  const std::string unowned = "No owner " + tag;
  make_window(c, s, long_title, true, 4242);
  make_window(c, s, unowned, true);

  auto titles = platform::x11_window_titles();
  std::vector<platform::WindowTitle> got;
  // Captures got by reference and so searches the list of the latest poll.
  auto has = [&](const std::string& t) {
    return std::find_if(got.begin(), got.end(), [&](const auto& w) { return w.title == t; }) != got.end();
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    got = titles->visible_windows();
    if (has(long_title) && has(unowned)) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(has(long_title)) << "the long title, whole";
  ASSERT_TRUE(has(unowned));
  for (const auto& w : got) {
    if (w.title == long_title) {
      EXPECT_EQ(w.pid, 4242u);
    }
    if (w.title == unowned) {
      // A window without the property has to report no process, not process 0.
      EXPECT_EQ(w.pid, std::nullopt);
    }
  }
  // Longer than the reader holds: cut at its limit.
  const std::string huge = "Huge " + tag + std::string(platform::kMaxWindowTitleBytes, 'y');
  // The y run alone fills the limit, so the whole title exceeds it by the length of the prefix:
  // with a four-digit tag, 9 bytes.
  make_window(c, s, huge, true);
  bool cut = false;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!cut && std::chrono::steady_clock::now() < until) {
    for (const auto& w : titles->visible_windows()) {
      // Matched by its start, since the title comes back shortened and cannot equal the full one.
      if (w.title.rfind("Huge " + tag, 0) == 0) {
        EXPECT_EQ(w.title.size(), platform::kMaxWindowTitleBytes);
        cut = true;
      }
    }
    if (!cut) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(cut) << "the huge title never showed up";
  xcb_disconnect(c);
}

TEST(WindowTitlesX11, NoDisplayGivesNoTitles) {
  const char* old = std::getenv("DISPLAY");
  // Copied before setenv, which may invalidate the pointer from getenv. After that, old serves
  // only to tell whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("DISPLAY", ":987", 1);
  EXPECT_TRUE(platform::x11_window_titles()->visible_titles().empty());
  ::unsetenv("DISPLAY");
  EXPECT_TRUE(platform::x11_window_titles()->visible_titles().empty());
  // Puts the display back for tests that run later in this process; if it was unset at the start,
  // it stays unset.
  if (old) ::setenv("DISPLAY", saved.c_str(), 1);
}
