// Window titles from the X server through XCB: unlike Xlib it reports a window that vanished
// while we read it as an error value instead of calling a process-wide error handler (which
// the GTK shell owns on the main thread).
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <string_view>

#include "platform/utf8.h"
#include "platform/window_titles.h"
#include "xcb_reply.h"

namespace platform {

std::vector<std::string> WindowTitles::visible_titles() {
  std::vector<std::string> out;
  for (auto& w : visible_windows()) out.push_back(std::move(w.title));
  return out;
}

namespace {

using xcb::reply;

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) { return xcb::intern_atom(c, name, true); }

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Malformed UTF-8 (a client's own fault) as U+FFFD, so every reader gets valid text.
std::string valid_utf8(std::string_view bytes) {
  if (utf8::valid(bytes)) return std::string(bytes);
  std::string out;
  for (const auto& s : utf8::scalars(bytes, utf8::Reading::Strict)) {
    if (s.cp == 0xFFFD) out += "\xEF\xBF\xBD";
    else out.append(bytes.substr(s.pos, s.len));
  }
  return out;
}

struct Atoms {
  xcb_atom_t client_list, net_wm_name, utf8_string, net_wm_pid;
};

// A text property read whole, up to kMaxWindowTitleBytes: a single request for the most a title
// may hold (the server sends only what there is). None when the window has no such property of
// that type (or of any type, with XCB_GET_PROPERTY_TYPE_ANY) in 8-bit units.
std::optional<std::pair<xcb_atom_t, std::string>> text_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property,
                                                                xcb_atom_t type) {
  constexpr std::uint32_t kWords = static_cast<std::uint32_t>(kMaxWindowTitleBytes / 4);
  auto r = reply(xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, kWords), nullptr));
  if (!r || r->format != 8 || r->type == XCB_ATOM_NONE) return std::nullopt;
  const int len = xcb_get_property_value_length(r.get());
  if (len <= 0) return std::nullopt;
  return std::pair{r->type, std::string(static_cast<const char*>(xcb_get_property_value(r.get())), static_cast<std::size_t>(len))};
}

// _NET_WM_NAME in UTF-8 when the window has one, else WM_NAME (Latin-1 unless it says UTF-8).
std::string title_of(xcb_connection_t* c, const Atoms& a, xcb_window_t w) {
  if (a.net_wm_name != XCB_ATOM_NONE && a.utf8_string != XCB_ATOM_NONE) {
    if (auto t = text_property(c, w, a.net_wm_name, a.utf8_string); t && t->first == a.utf8_string) return valid_utf8(t->second);
  }
  auto t = text_property(c, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
  if (!t) return {};
  if (a.utf8_string != XCB_ATOM_NONE && t->first == a.utf8_string) return valid_utf8(t->second);
  return latin1_to_utf8(t->second);
}

// The process the window says owns it: _NET_WM_PID, one 32-bit CARDINAL.
std::optional<std::uint32_t> pid_of(xcb_connection_t* c, const Atoms& a, xcb_window_t w) {
  if (a.net_wm_pid == XCB_ATOM_NONE) return std::nullopt;
  auto r = reply(xcb_get_property_reply(c, xcb_get_property(c, 0, w, a.net_wm_pid, XCB_ATOM_CARDINAL, 0, 1), nullptr));
  if (!r || r->format != 32 || r->type != XCB_ATOM_CARDINAL || xcb_get_property_value_length(r.get()) < 4) return std::nullopt;
  const std::uint32_t pid = *static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
  if (pid == 0) return std::nullopt;
  return pid;
}

class X11Titles : public WindowTitles {
 public:
  std::vector<WindowTitle> visible_windows() override {
    std::vector<WindowTitle> out;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return out;
    int screen_no = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
    if (!c) return out;
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> guard(c, &xcb_disconnect);
    if (xcb_connection_has_error(c)) return out;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return out;
    const xcb_window_t root = it.data->root;
    const Atoms atoms{intern(c, "_NET_CLIENT_LIST"), intern(c, "_NET_WM_NAME"), intern(c, "UTF8_STRING"), intern(c, "_NET_WM_PID")};

    std::vector<xcb_window_t> windows;
    if (atoms.client_list != XCB_ATOM_NONE) {
      // The window manager's managed windows: what the user sees as windows, minimised ones
      // included (as Windows counts them visible).
      auto r = reply(xcb_get_property_reply(c, xcb_get_property(c, 0, root, atoms.client_list, XCB_ATOM_WINDOW, 0, 1 << 16), nullptr));
      if (r && r->format == 32) {
        const auto* w = static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
        windows.assign(w, w + xcb_get_property_value_length(r.get()) / 4);
      }
    }
    if (windows.empty()) {
      // No window manager: the root's children that are mapped and viewable.
      auto tree = reply(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
      if (!tree) return out;
      const xcb_window_t* kids = xcb_query_tree_children(tree.get());
      const int n = xcb_query_tree_children_length(tree.get());
      for (int i = 0; i < n; ++i) {
        auto attr = reply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), nullptr));
        if (attr && attr->map_state == XCB_MAP_STATE_VIEWABLE) windows.push_back(kids[i]);
      }
    }
    for (xcb_window_t w : windows) {
      std::string t = title_of(c, atoms, w);
      if (!t.empty()) out.push_back({std::move(t), pid_of(c, atoms, w)});
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<WindowTitles> x11_window_titles() { return std::make_shared<X11Titles>(); }

}  // namespace platform
