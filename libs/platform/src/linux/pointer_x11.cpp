// The pointer seen from a window, through XCB on a connection of the probe's own: errors come
// back as values instead of reaching the process-wide Xlib handler of the GTK shell.
#include <xcb/xcb.h>

#include <cstdlib>

#include "platform/pointer.h"

namespace platform {

namespace {

class X11PointerProbe : public PointerProbe {
 public:
  explicit X11PointerProbe(xcb_connection_t* c) : c_(c) {}
  ~X11PointerProbe() override { xcb_disconnect(c_); }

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

 private:
  xcb_connection_t* c_;
};

}  // namespace

vq::Result<std::unique_ptr<PointerProbe>, std::string> open_x11_pointer_probe() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return vq::fail(std::string("cannot open the X display"));
  }
  return std::unique_ptr<PointerProbe>(new X11PointerProbe(c));
}

}  // namespace platform
