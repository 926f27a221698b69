// The active window and the "above" state through XCB, on a connection of the watch's own
// (errors come back as values; the GTK shell owns Xlib's process-wide handler). The watch
// listens for PropertyNotify of _NET_ACTIVE_WINDOW on the root; close() wakes it through a pipe
// polled beside the connection.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/stacking.h"
#include "xcb_reply.h"

namespace platform {

namespace {

using xcb::reply;

// Watches which window the X server calls active and asks the window manager to keep a window on
// top. The opening function hands a connection and a pipe to the watch, which owns both until its
// destructor. The constructor subscribes to root property changes and records the current active
// window; next() then blocks until a different one appears, and describes it. close() ends that
// wait from another thread, through a flag and a byte in the pipe.
xcb_atom_t intern(xcb_connection_t* c, const char* name) { return xcb::intern_atom(c, name); }

class X11StackingWatch : public StackingWatch {
 public:
  X11StackingWatch(xcb_connection_t* c, xcb_window_t root, int wake_read, int wake_write)
      : c_(c), root_(root), wake_read_(wake_read), wake_write_(wake_write) {
    active_ = intern(c_, "_NET_ACTIVE_WINDOW");
    state_ = intern(c_, "_NET_WM_STATE");
    above_ = intern(c_, "_NET_WM_STATE_ABOVE");
    pid_ = intern(c_, "_NET_WM_PID");
    type_ = intern(c_, "_NET_WM_WINDOW_TYPE");
    type_desktop_ = intern(c_, "_NET_WM_WINDOW_TYPE_DESKTOP");
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c_);
    // Read after subscribing: a change in between still arrives as an event, whereas reading first
    // could lose it.
    last_ = read_active();
  }
  ~X11StackingWatch() override {
    xcb_disconnect(c_);
    ::close(wake_read_);
    ::close(wake_write_);
  }

  std::optional<Activation> next() override {
    while (!closed_) {
      // Emptied before poll, because waiting for a reply can move events from the socket into
      // xcb's own queue, where poll would not see them.
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        // The mask drops the top bit, which marks events sent by another client.
        const bool changed = (e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                             reinterpret_cast<xcb_property_notify_event_t*>(e)->window == root_ &&
                             reinterpret_cast<xcb_property_notify_event_t*>(e)->atom == active_;
        std::free(e);
        if (!changed) continue;
        const xcb_window_t now = read_active();
        // The event carries no value, so the property is read afresh. If it went from A to B to C
        // before the first read, that read gives C and the second event is skipped here.
        if (now == last_) continue;
        last_ = now;
        return describe(now);
      }
      if (xcb_connection_has_error(c_)) return std::nullopt;
      pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return std::nullopt;
      // The byte is never read back, so a close() that comes just before poll still ends the wait.
      if (fds[1].revents) return std::nullopt;
    }
    return std::nullopt;
  }

  void close() override {
    // The flag stops a next() that is not yet polling, the byte one that already is.
    closed_ = true;
    const char b = 1;
    (void)!::write(wake_write_, &b, 1);
  }

  bool is_above(std::uint64_t window) override {
    // The length counts 32-bit units, so at most 64 atoms are looked at.
    auto r = reply(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, static_cast<xcb_window_t>(window), state_, XCB_ATOM_ATOM, 0, 64), nullptr));
    if (!r || r->format != 32) return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
    const int n = xcb_get_property_value_length(r.get()) / 4;
    for (int i = 0; i < n; ++i) {
      if (atoms[i] == above_) return true;
    }
    return false;
  }

  void keep_above(std::uint64_t window) override {
    const auto w = static_cast<xcb_window_t>(window);
    // The window manager's request form (add _NET_WM_STATE_ABOVE, from a normal application),
    // then a raise, which the window manager turns into a restack.
    xcb_client_message_event_t m;
    // Leaves data32[2] at zero, meaning there is no second property to change.
    std::memset(&m, 0, sizeof m);
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = w;
    m.type = state_;
    m.data.data32[0] = 1;  // add
    m.data.data32[1] = above_;
    m.data.data32[3] = 1;
    // Sent to the root with the substructure masks, which is where a window manager listens.
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&m));
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    // Nothing here waits for a reply, so without the flush the requests could stay in the output
    // buffer.
    xcb_flush(c_);
  }

 private:
  xcb_window_t read_active() {
    auto r = reply(xcb_get_property_reply(c_, xcb_get_property(c_, 0, root_, active_, XCB_ATOM_WINDOW, 0, 1), nullptr));
    // A missing property has format 0, and one of another type comes back with no value; both
    // count as no active window.
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return XCB_WINDOW_NONE;
    return *static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
  }

  std::optional<std::uint32_t> cardinal(xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
    auto r = reply(xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, property, type, 0, 1), nullptr));
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return std::nullopt;
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
  }

  Activation describe(xcb_window_t w) {
    Activation a;
    a.window = w;
    if (w == XCB_WINDOW_NONE) return a;
    // Only the first listed type is compared. A missing property gives an empty optional, which
    // equals no value.
    a.desktop = w == root_ || cardinal(w, type_, XCB_ATOM_ATOM) == std::optional<std::uint32_t>(type_desktop_);
    a.own_process = cardinal(w, pid_, XCB_ATOM_CARDINAL) == std::optional<std::uint32_t>(::getpid());
    auto g = reply(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr));
    // Geometry is relative to the parent, often a window manager's frame, so the origin is
    // translated to root coordinates. An origin of 100,50 and a size of 800x600 give 100, 50, 900,
    // 650.
    auto t = reply(xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr));
    if (g && t) {
      a.area = std::array<std::int32_t, 4>{t->dst_x, t->dst_y, t->dst_x + g->width, t->dst_y + g->height};
    }
    return a;
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  int wake_read_, wake_write_;
  std::atomic<bool> closed_{false};
  xcb_atom_t active_ = 0, state_ = 0, above_ = 0, pid_ = 0, type_ = 0, type_desktop_ = 0;
  xcb_window_t last_ = XCB_WINDOW_NONE;
};

}  // namespace

vq::Result<std::unique_ptr<StackingWatch>, std::string> open_x11_stacking_watch() {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
  if (!c || xcb_connection_has_error(c)) {
    // xcb_connect returns an object even when it fails, and that too must be released.
    if (c) xcb_disconnect(c);
    return vq::fail(std::string("cannot open the X display"));
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return vq::fail(std::string("the X display has no screen"));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    xcb_disconnect(c);
    return vq::fail(std::string("cannot create the watch's wake-up pipe: ") + std::strerror(errno));
  }
  return std::unique_ptr<StackingWatch>(new X11StackingWatch(c, it.data->root, wake[0], wake[1]));
}

}  // namespace platform
