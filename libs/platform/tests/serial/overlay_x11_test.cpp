// The pointer probe and the stacking watch on a real X server with its window manager (Xvfb
// and metacity under tools/dev/with-services.sh), run alone; skipped without a display.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/pointer.h"
#include "platform/stacking.h"

using namespace std::chrono_literals;

namespace {

// Windows of a client of the test's own (another process as far as the watch can tell: no
// _NET_WM_PID of ours).
struct Client {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  ~Client() { xcb_disconnect(c); }
  xcb_window_t window(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, bool unmanaged) {
    const xcb_window_t id = xcb_generate_id(c);
    const std::uint32_t values[] = {0x808080u, unmanaged ? 1u : 0u};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, id);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return id;
  }
};

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

int run(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

TEST(PointerX11, SamplesThePointerAndTheWindowsCorner) {
  if (!have_display()) GTEST_SKIP() << "no X display";
  Client client;
  const xcb_window_t w = client.window(100, 60, 200, 100, true);
  auto opened = platform::open_x11_pointer_probe();
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto& probe = *opened.value();
  ASSERT_EQ(run("xdotool mousemove --sync 150 90"), 0);
  auto s = probe.sample(w);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s.value(), (platform::PointerSample{150, 90, 100, 60}));
  EXPECT_FALSE(probe.sample(0x7ffffff).ok()) << "a window that does not exist";
}

TEST(PointerX11, HearsMovementsAndOtherwiseWaitsOutItsTime) {
  if (!have_display()) GTEST_SKIP() << "no X display";
  auto opened = platform::open_x11_pointer_probe();
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::shared_ptr<platform::PointerProbe> probe = std::move(opened).value();
  ASSERT_EQ(run("xdotool mousemove --sync 20 20"), 0);
  while (probe->wait_for_motion(300ms)) {
  }  // what the move above left queued

  // Still: the whole wait passes and nothing is heard (an idle follower costs nothing).
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe->wait_for_motion(400ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 380ms);

  // A movement as a mouse makes it (relative, so raw motion) ends the wait; the test pointer
  // is over a window of its own, so only the raw motion can tell.
  Client client;
  client.window(0, 0, 600, 400, true);
  auto moved = std::async(std::launch::async, [] {
    std::this_thread::sleep_for(200ms);
    return run("xdotool mousemove_relative --sync 30 20");
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(probe->wait_for_motion(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(moved.get(), 0);

  // wake() from another thread ends a long wait without a movement.
  while (probe->wait_for_motion(300ms)) {
  }
  auto woken = std::async(std::launch::async, [probe] {
    std::this_thread::sleep_for(200ms);
    probe->wake();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe->wait_for_motion(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  woken.get();
}

TEST(StackingX11, ReportsActivationsAndKeepsAWindowAbove) {
  if (!have_display()) GTEST_SKIP() << "no X display";
  Client client;
  const xcb_window_t a = client.window(50, 50, 300, 200, false);
  const xcb_window_t b = client.window(400, 50, 300, 200, false);
  auto opened = platform::open_x11_stacking_watch();
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::shared_ptr<platform::StackingWatch> watch = std::move(opened).value();

  auto next = std::async(std::launch::async, [&] { return watch->next(); });
  ASSERT_EQ(run("xdotool windowactivate --sync " + std::to_string(b) + " 2>/dev/null; xdotool windowactivate --sync " +
                std::to_string(a) + " 2>/dev/null"),
            0);
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  auto first = next.get();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->window == a || first->window == b);
  EXPECT_FALSE(first->own_process);
  EXPECT_FALSE(first->desktop);
  ASSERT_TRUE(first->area);
  EXPECT_EQ((*first->area)[2] - (*first->area)[0], 300);
  EXPECT_EQ((*first->area)[3] - (*first->area)[1], 200);

  // Not above until asked; then the window manager says so.
  EXPECT_FALSE(watch->is_above(a));
  watch->keep_above(a);
  bool above = false;
  for (int i = 0; i < 100 && !above; ++i) {
    std::this_thread::sleep_for(50ms);
    above = watch->is_above(a);
  }
  EXPECT_TRUE(above);
  EXPECT_FALSE(watch->is_above(b));

  // close() ends a waiting next().
  auto waiting = std::async(std::launch::async, [&] {
    while (watch->next()) {
    }
  });
  std::this_thread::sleep_for(100ms);
  watch->close();
  EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
}
