// Shortcuts on X11: the owning thread has its own Xlib connection and grabs each combination
// on the root window, once plain and once with each of Caps Lock and Num Lock (and both), so
// the shortcut works whatever those locks say. The grabs go out as checked XCB requests on the
// same connection, so a combination another client holds comes back here as BadAccess instead
// of reaching the process-wide Xlib error handler (the GTK shell's). Requests from other
// threads travel through a pipe polled beside the X connection. With detectable auto-repeat
// a held key sends no release until it is really let go, so one hold gives one press.
#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/hotkeys.h"

namespace platform {

namespace {

KeySym keysym_of(HotkeyKey key) {
  switch (key) {
    case HotkeyKey::Enter: return XK_Return;
    case HotkeyKey::Space: return XK_space;
    case HotkeyKey::Backspace: return XK_BackSpace;
    case HotkeyKey::Left: return XK_Left;
    case HotkeyKey::Right: return XK_Right;
    case HotkeyKey::H: return XK_h;
  }
  return NoSymbol;
}

class X11HotkeyQueue : public HotkeyQueue {
 public:
  X11HotkeyQueue(Display* dpy, int read_fd, int write_fd)
      : dpy_(dpy), c_(XGetXCBConnection(dpy)), root_(DefaultRootWindow(dpy)), read_fd_(read_fd), write_fd_(write_fd) {
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy_, True, &supported);
    detectable_ = supported == True;
    numlock_mask_ = find_numlock_mask();
  }

  ~X11HotkeyQueue() override {
    XCloseDisplay(dpy_);  // the server drops every grab of the connection
    ::close(read_fd_);
    ::close(write_fd_);
  }

  bool post(bool on) override {
    if (closed_) return false;
    const char byte = on ? '1' : '0';
    return ::write(write_fd_, &byte, 1) == 1;
  }

  void close() override {
    closed_ = true;
    const char byte = 'q';
    (void)!::write(write_fd_, &byte, 1);
  }

  bool register_combo(std::uint32_t id, const HotkeyCombo& combo) override {
    unregister(id);
    const KeyCode keycode = XKeysymToKeycode(dpy_, keysym_of(combo.key));
    if (keycode == 0) return false;
    std::uint16_t mods = 0;
    if (combo.ctrl) mods |= ControlMask;
    if (combo.shift) mods |= ShiftMask;
    if (combo.alt) mods |= Mod1Mask;
    std::vector<xcb_void_cookie_t> cookies;
    for (std::uint16_t lock : lock_variants()) {
      cookies.push_back(xcb_grab_key_checked(c_, 1, root_, static_cast<std::uint16_t>(mods | lock), keycode,
                                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    bool taken = false;
    for (auto cookie : cookies) {
      if (xcb_generic_error_t* error = xcb_request_check(c_, cookie)) {
        taken = true;
        std::free(error);
      }
    }
    grabs_[id] = Grab{keycode, mods};
    if (taken) {
      unregister(id);  // no half-registered shortcut
      return false;
    }
    return true;
  }

  void unregister(std::uint32_t id) override {
    auto it = grabs_.find(id);
    if (it == grabs_.end()) return;
    std::vector<xcb_void_cookie_t> cookies;
    for (std::uint16_t lock : lock_variants()) {
      cookies.push_back(
          xcb_ungrab_key_checked(c_, it->second.keycode, root_, static_cast<std::uint16_t>(it->second.mods | lock)));
    }
    for (auto cookie : cookies) std::free(xcb_request_check(c_, cookie));
    held_.erase(it->second.keycode);
    grabs_.erase(it);
  }

  HotkeyMessage next() override {
    while (!closed_) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (auto id = on_key_event(ev)) return {HotkeyMessage::Kind::Press, *id, false, static_cast<std::uint32_t>(ev.xkey.time)};
      }
      std::array<pollfd, 2> fds{pollfd{ConnectionNumber(dpy_), POLLIN, 0}, pollfd{read_fd_, POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return {};
      }
      if (fds[1].revents & POLLIN) {
        char byte = 0;
        if (::read(read_fd_, &byte, 1) == 1) {
          if (byte == 'q') return {};
          return {HotkeyMessage::Kind::Request, 0, byte == '1'};
        }
      }
      if (fds[0].revents & (POLLERR | POLLHUP)) return {};  // the server went away
    }
    return {};
  }

 private:
  struct Grab {
    KeyCode keycode;
    std::uint16_t mods;
  };

  std::array<std::uint16_t, 4> lock_variants() const {
    return {0, LockMask, numlock_mask_, static_cast<std::uint16_t>(LockMask | numlock_mask_)};
  }

  std::uint16_t find_numlock_mask() {
    std::uint16_t mask = 0;
    const KeyCode numlock = XKeysymToKeycode(dpy_, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(dpy_);
    if (!map) return Mod2Mask;
    for (int m = 0; m < 8; ++m) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (numlock != 0 && map->modifiermap[m * map->max_keypermod + k] == numlock) mask = static_cast<std::uint16_t>(1 << m);
      }
    }
    XFreeModifiermap(map);
    return mask ? mask : Mod2Mask;
  }

  bool key_down(KeyCode keycode) {
    char keys[32] = {};
    XQueryKeymap(dpy_, keys);
    return (keys[keycode / 8] >> (keycode % 8)) & 1;
  }

  std::optional<std::uint32_t> on_key_event(const XEvent& ev) {
    if (ev.type == KeyPress) {
      const auto keycode = static_cast<KeyCode>(ev.xkey.keycode);
      const std::uint16_t relevant = ShiftMask | ControlMask | Mod1Mask | Mod3Mask | Mod4Mask | Mod5Mask;
      const auto state = static_cast<std::uint16_t>(ev.xkey.state & relevant & ~numlock_mask_);
      for (const auto& [id, grab] : grabs_) {
        if (grab.keycode != keycode || grab.mods != state) continue;
        if (!held_.insert(keycode).second) return std::nullopt;  // still held: a repeat
        return id;
      }
    } else if (ev.type == KeyRelease) {
      const auto keycode = static_cast<KeyCode>(ev.xkey.keycode);
      // Without detectable auto-repeat every repeat is preceded by a release while the key
      // stays down.
      if (!detectable_ && key_down(keycode)) return std::nullopt;
      held_.erase(keycode);
    }
    return std::nullopt;
  }

  Display* dpy_;
  xcb_connection_t* c_;
  Window root_;
  int read_fd_;
  int write_fd_;
  std::atomic<bool> closed_{false};
  bool detectable_ = false;
  std::uint16_t numlock_mask_ = Mod2Mask;
  std::map<std::uint32_t, Grab> grabs_;
  std::set<KeyCode> held_;
};

}  // namespace

vq::Result<std::unique_ptr<HotkeyQueue>, std::string> open_x11_hotkeys() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return vq::fail(std::string("no X display to take shortcuts from (DISPLAY is not set)"));
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return vq::fail("cannot open the X display " + std::string(name));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    XCloseDisplay(dpy);
    return vq::fail(std::string("cannot create the shortcut request channel"));
  }
  return std::unique_ptr<HotkeyQueue>(std::make_unique<X11HotkeyQueue>(dpy, fds[0], fds[1]));
}

}  // namespace platform
