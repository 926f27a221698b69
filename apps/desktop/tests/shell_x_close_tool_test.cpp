// The window tests' close tool (vq-x-close) delivers every close it sends, also while the X
// server is busy with another client, and says so when it cannot. Run under
// tools/dev/with-services.sh (an X display).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "xcb_support.h"

namespace {

using shell_x::intern_atom;

// Runs the tool (VQ_X_CLOSE names another build of it); its exit status.
int run_tool(const char* how, xcb_window_t window) {
  const char* tool = std::getenv("VQ_X_CLOSE") ? std::getenv("VQ_X_CLOSE") : VQ_X_CLOSE;
  const std::string id = std::to_string(window);  // made before the fork: the child only execs
  const pid_t pid = fork();
  if (pid == 0) {
    execl(tool, tool, how, id.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class XCloseTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under tools/dev/with-services.sh)";
    c_ = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c_));
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = screen->root;
    width_ = screen->width_in_pixels;
    height_ = screen->height_in_pixels;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    wm_protocols_ = intern_atom(c_, "WM_PROTOCOLS");
    wm_delete_ = intern_atom(c_, "WM_DELETE_WINDOW");
  }
  void TearDown() override {
    if (c_) xcb_disconnect(c_);
  }

  // The closes that have reached the window's creator so far.
  int closes_received() {
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // all sent before is in
    int n = 0;
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      if ((e->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
        const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(e);
        n += m->window == window_ && m->type == wm_protocols_ && m->data.data32[0] == wm_delete_ ? 1 : 0;
      }
      std::free(e);
    }
    return n;
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0, window_ = 0;
  std::uint16_t width_ = 0, height_ = 0;
  xcb_atom_t wm_protocols_ = 0, wm_delete_ = 0;
};

// Another client keeps the server busy reading back the whole screen: a close sent and hung up
// on at once would find the server waking to a connection already closed.
TEST_F(XCloseTool, EveryCloseReachesTheWindowWhileTheServerIsBusy) {
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    xcb_connection_t* b = xcb_connect(nullptr, nullptr);
    while (!stop.load() && !xcb_connection_has_error(b)) {
      xcb_get_image_cookie_t cookies[4];
      for (auto& k : cookies) k = xcb_get_image(b, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0, width_, height_, ~0u);
      for (auto& k : cookies) std::free(xcb_get_image_reply(b, k, nullptr));
    }
    xcb_disconnect(b);
  });
  constexpr int kSends = 40;
  int failures = 0;
  for (int i = 0; i < kSends; ++i) failures += run_tool("delete", window_) != 0 ? 1 : 0;
  stop = true;
  busy.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(closes_received(), kSends);
}

TEST_F(XCloseTool, AWindowThatIsNotThereIsAFailure) {
  xcb_destroy_window(c_, window_);
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  EXPECT_EQ(run_tool("delete", window_), 1);
  EXPECT_EQ(run_tool("sideways", window_), 2);
}

}  // namespace
