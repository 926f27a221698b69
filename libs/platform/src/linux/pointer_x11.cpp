// The pointer seen from a window, through XCB on a connection of the probe's own: errors come
// back as values instead of reaching the process-wide Xlib handler of the GTK shell. Raw motion
// events of XInput 2 (selected on the root window, delivered whoever has the pointer) wake a
// follower only when the pointer moves.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cstdlib>

#include "platform/pointer.h"

namespace platform {

namespace {

constexpr std::chrono::milliseconds kPollingStep{8};

// Asks for raw motion of every device on the root window (what a mouse or a tablet sends, whoever
// has the pointer), and the root's own motion (where nothing is below the pointer); false when
// the server has no XInput 2. XTest motion (remote desktops, xdotool) makes raw motion too;
// pointer warps make none: the follower's idle look covers those.
bool listen_for_motion(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
  if (!ext || !ext->present) return false;
  auto* version = xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr);
  if (!version) return false;
  const bool xi2 = version->major_version >= 2;
  std::free(version);
  if (!xi2) return false;
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t bits;
  } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_MOTION};
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_generic_error_t* error = xcb_request_check(c, xcb_input_xi_select_events_checked(c, root, 1, &mask.head));
  if (error) {
    std::free(error);
    return false;
  }
  return true;
}

class X11PointerProbe : public PointerProbe {
 public:
  X11PointerProbe(xcb_connection_t* c, bool hears_motion, int wake_fd)
      : c_(c), hears_motion_(hears_motion), wake_fd_(wake_fd) {}
  ~X11PointerProbe() override {
    xcb_disconnect(c_);
    ::close(wake_fd_);
  }

  vq::Result<PointerSample, std::string> sample(std::uint64_t window) override {
    if (xcb_connection_has_error(c_)) return vq::fail(std::string("the X connection is broken"));
    xcb_generic_error_t* error = nullptr;
    auto* r = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, static_cast<xcb_window_t>(window)), &error);
    if (!r) {
      std::free(error);
      return vq::fail(std::string("the window is gone"));
    }
    const bool same_screen = r->same_screen;
    PointerSample s{r->root_x, r->root_y, r->root_x - r->win_x, r->root_y - r->win_y};
    std::free(r);
    if (!same_screen) return vq::fail(std::string("the pointer is on another screen"));
    return s;
  }

  bool wait_for_motion(std::chrono::milliseconds timeout) override {
    // Events a reply read in along the way are already queued: they count at once.
    if (hears_motion_ && drain(xcb_poll_for_queued_event)) return true;
    const auto wait = hears_motion_ ? timeout : std::min(timeout, kPollingStep);
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {xcb_get_file_descriptor(c_), POLLIN, 0}};
    const int ready = ::poll(fds, hears_motion_ ? 2 : 1, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      std::uint64_t n = 0;
      (void)!::read(wake_fd_, &n, sizeof n);
      return false;
    }
    if (!hears_motion_) return true;
    if (ready > 0 && (fds[1].revents & (POLLERR | POLLHUP))) return true;  // sample() reports it
    return drain(xcb_poll_for_event);
  }

  void wake() override {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

 private:
  // Frees every waiting event; true when there was one. Motion is all this connection asked for.
  bool drain(xcb_generic_event_t* (*next)(xcb_connection_t*)) {
    bool any = false;
    while (xcb_generic_event_t* e = next(c_)) {
      any = true;
      std::free(e);
    }
    return any;
  }

  xcb_connection_t* c_;
  bool hears_motion_;
  int wake_fd_;
};

}  // namespace

vq::Result<std::unique_ptr<PointerProbe>, std::string> open_x11_pointer_probe() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return vq::fail(std::string("cannot open the X display"));
  }
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    xcb_disconnect(c);
    return vq::fail(std::string("cannot create the pointer follower's wake-up"));
  }
  const bool hears_motion = listen_for_motion(c);
  return std::unique_ptr<PointerProbe>(new X11PointerProbe(c, hears_motion, wake_fd));
}

}  // namespace platform
