// XCB helpers of the tests that act as another client on the test's X display: replies (the
// caller's to free) held until the end of their scope, atoms by name, and a client with windows
// of its own below or beside the overlay.
#pragma once

#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace shell_x {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> reply(T* r) {
  return Reply<T>(r, &std::free);
}

inline xcb_atom_t intern_atom(xcb_connection_t* c, std::string_view name) {
  auto r = reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// A client of the test's own on the display: windows below or beside the overlay, the window
// manager's state of any window, the keyboard focus and the screen's pixels.
class Client {
 public:
  explicit Client(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = screen_->root;
  }
  ~Client() { xcb_disconnect(c_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  xcb_atom_t atom(const char* name) { return intern_atom(c_, name); }
  xcb_window_t root() const { return root_; }

  // A window that reports button presses; `unmanaged` keeps the window manager away from it.
  xcb_window_t window(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, bool unmanaged,
                      std::uint32_t rgb = 0x3060A0u) {
    const xcb_window_t id = xcb_generate_id(c_);
    const std::uint32_t values[] = {rgb, unmanaged ? 1u : 0u, XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, root_, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c_, id);
    sync();
    return id;
  }

  // The desktop in one colour: a desktop-type window over the whole screen, which the window
  // manager keeps below every other one (a compositing manager does not show the root's own
  // background).
  xcb_window_t backdrop(std::uint32_t rgb) {
    const xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, screen_->width_in_pixels, screen_->height_in_pixels, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, &rgb);
    const xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE"), desktop = atom("_NET_WM_WINDOW_TYPE_DESKTOP");
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, type, XCB_ATOM_ATOM, 32, 1, &desktop);
    xcb_map_window(c_, w);
    sync();
    return w;
  }

  // An ordinary application window that takes the keyboard: it asks the window manager for the
  // focus (input hint), counts the keys it receives and, as toolkits do, records the time of the
  // user's last input on itself (_NET_WM_USER_TIME), which focus-stealing prevention compares
  // other windows' requests with.
  xcb_window_t typing_window(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
    const xcb_window_t id = xcb_generate_id(c_);
    const std::uint32_t values[] = {0xA06030u, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_FOCUS_CHANGE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, root_, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    // WM_HINTS: flags InputHint, input True.
    const std::uint32_t hints[9] = {1u, 1u, 0, 0, 0, 0, 0, 0, 0};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
    const std::string name = "vq-typing";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(name.size()), name.data());
    xcb_map_window(c_, id);
    sync();
    typing_.push_back(id);
    return id;
  }

  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  // Keys our typing windows received so far (every event the server sent before this call).
  int keys() {
    pump();
    return keys_;
  }
  // Times one of our typing windows lost the keyboard so far (every event the server sent before
  // this call).
  int focus_losses() {
    pump();
    return focus_losses_;
  }

  // The X server's time now, as a launcher or a panel reads it for the user's action: the time of
  // a property change on a window of our own.
  std::uint32_t server_time() {
    if (clock_ == XCB_WINDOW_NONE) {
      clock_ = xcb_generate_id(c_);
      const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_create_window(c_, 0, clock_, root_, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                        XCB_CW_EVENT_MASK, &mask);
    }
    xcb_change_property(c_, XCB_PROP_MODE_APPEND, clock_, atom("VQ_TEST_CLOCK"), XCB_ATOM_STRING, 8, 0, "");
    xcb_flush(c_);
    while (xcb_generic_event_t* e = xcb_wait_for_event(c_)) {
      const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
      const bool ours = (e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && p->window == clock_;
      const std::uint32_t time = ours ? p->time : 0;
      handle(e);
      if (ours) return time;
    }
    return 0;
  }

  // Button presses on our windows within the time.
  int presses(std::chrono::milliseconds within) {
    const int before = presses_;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return presses_ - before;
  }

  // Puts the keyboard focus on the pointer root, as a window manager that goes away leaves it:
  // the window under the pointer takes the keys.
  void focus_pointer_root() {
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // carried out
  }
  // The window that has the keyboard focus now.
  xcb_window_t focus() {
    auto r = reply(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    return r ? r->focus : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
  }
  // Whether `w` is `ancestor` or lies inside it.
  bool within(xcb_window_t w, xcb_window_t ancestor) {
    while (w != XCB_WINDOW_NONE && w != root_) {
      if (w == ancestor) return true;
      auto q = reply(xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr));
      if (!q) return false;
      w = q->parent;
    }
    return false;
  }

  // The top-level window (child of the root) the pointer is over at that point.
  xcb_window_t top_level_at(std::int16_t x, std::int16_t y) {
    auto t = reply(xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, root_, root_, x, y), nullptr));
    return t ? t->child : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
  }

  // The top-level window (frame) that holds a client window.
  xcb_window_t top_level_of(xcb_window_t w) {
    while (true) {
      auto q = reply(xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr));
      if (!q || q->parent == root_ || q->parent == XCB_WINDOW_NONE) return w;
      w = q->parent;
    }
  }

  std::vector<xcb_atom_t> atoms(xcb_window_t w, const char* property) {
    auto r = reply(xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, atom(property), XCB_ATOM_ANY, 0, 1024), nullptr));
    std::vector<xcb_atom_t> out;
    if (!r || r->format != 32) return out;
    auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    out.assign(v, v + xcb_get_property_value_length(r.get()) / 4);
    return out;
  }
  bool has_state(xcb_window_t w, const char* state) {
    for (xcb_atom_t a : atoms(w, "_NET_WM_STATE")) {
      if (a == atom(state)) return true;
    }
    return false;
  }
  // Positions in the window manager's bottom-to-top stacking list.
  int stacking_position(xcb_window_t w) {
    auto list = atoms(root_, "_NET_CLIENT_LIST_STACKING");
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i] == w) return static_cast<int>(i);
    }
    return -1;
  }
  // Asks the window manager to add (1) or remove (0) a state of a window, as a pager would.
  void change_state(xcb_window_t w, int action, const char* state) {
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = w;
    m.type = atom("_NET_WM_STATE");
    m.data.data32[0] = static_cast<std::uint32_t>(action);
    m.data.data32[1] = atom(state);
    m.data.data32[3] = 2;
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&m));
    sync();
  }

  // Whether a compositing manager runs on the screen (it owns the screen's _NET_WM_CM_S0).
  bool compositing() {
    auto r = reply(xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atom("_NET_WM_CM_S0")), nullptr));
    return r && r->owner != XCB_WINDOW_NONE;
  }

  // The colour (0xRRGGBB) the screen shows at a point; a 24-bit true-colour screen.
  std::uint32_t pixel(std::int16_t x, std::int16_t y) {
    auto r = reply(xcb_get_image_reply(c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, x, y, 1, 1, ~0u), nullptr));
    if (!r || xcb_get_image_data_length(r.get()) < 3) return 0xFFFFFFFFu;
    const std::uint8_t* p = xcb_get_image_data(r.get());
    return (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) | p[0];
  }

  // The colours (0xRRGGBB) the screen shows in a rectangle, row by row.
  std::vector<std::uint32_t> pixels(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
    std::vector<std::uint32_t> out;
    auto r = reply(xcb_get_image_reply(c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, x, y, w, h, ~0u), nullptr));
    if (!r) return out;
    const std::uint8_t* p = xcb_get_image_data(r.get());
    const std::size_t n = static_cast<std::size_t>(xcb_get_image_data_length(r.get()));
    if (n < static_cast<std::size_t>(w) * h * 4) return out;  // a 32-bit pixel for each of the 24 bits
    out.reserve(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i + 3 < n && out.size() < static_cast<std::size_t>(w) * h; i += 4) {
      out.push_back((static_cast<std::uint32_t>(p[i + 2]) << 16) | (static_cast<std::uint32_t>(p[i + 1]) << 8) | p[i]);
    }
    return out;
  }

 private:
  void pump() {
    sync();
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) handle(e);
    sync();
  }
  // Counts one event and frees it.
  void handle(xcb_generic_event_t* e) {
    const int type = e->response_type & 0x7f;
    if (type == XCB_BUTTON_PRESS) ++presses_;
    if (type == XCB_KEY_PRESS) {
      ++keys_;
      const auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
      const std::uint32_t time = k->time;
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, k->event, atom("_NET_WM_USER_TIME"), XCB_ATOM_CARDINAL, 32, 1,
                          &time);
    }
    if (type == XCB_FOCUS_OUT) {
      // The keyboard went elsewhere (not: to a window inside, or the pointer's play around it).
      const auto* f = reinterpret_cast<xcb_focus_out_event_t*>(e);
      const bool moved = f->mode == XCB_NOTIFY_MODE_NORMAL || f->mode == XCB_NOTIFY_MODE_WHILE_GRABBED;
      if (moved && f->detail != XCB_NOTIFY_DETAIL_INFERIOR && f->detail != XCB_NOTIFY_DETAIL_POINTER) ++focus_losses_;
    }
    std::free(e);
  }

  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  xcb_window_t root_;
  std::vector<xcb_window_t> typing_;
  xcb_window_t clock_ = XCB_WINDOW_NONE;
  int keys_ = 0;
  int presses_ = 0;
  int focus_losses_ = 0;
};

// Whether two colours are alike (each channel within 24).
inline bool alike(std::uint32_t a, std::uint32_t b) {
  for (int shift : {0, 8, 16}) {
    const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    if (d > 24 || d < -24) return false;
  }
  return true;
}

}  // namespace shell_x
