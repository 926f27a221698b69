// Asks an X window to close as a window manager or a taskbar does: "delete" sends the window the
// WM_PROTOCOLS / WM_DELETE_WINDOW message (what Alt+F4 makes the window manager send), "net"
// asks the window manager with _NET_CLOSE_WINDOW on the root window (what a taskbar's Close does).
// Usage: vq-x-close delete|net WINDOW-ID
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t a = reply->atom;
  std::free(reply);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[1]) != "delete" && std::string(argv[1]) != "net")) {
    std::fprintf(stderr, "usage: vq-x-close delete|net WINDOW-ID\n");
    return 2;
  }
  const auto window = static_cast<xcb_window_t>(std::strtoul(argv[2], nullptr, 0));
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
  const xcb_window_t root = it.data->root;

  xcb_client_message_event_t ev;
  std::memset(&ev, 0, sizeof ev);
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = window;
  xcb_void_cookie_t sent;
  if (std::string(argv[1]) == "delete") {
    ev.type = atom(c, "WM_PROTOCOLS");
    ev.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
    ev.data.data32[1] = XCB_CURRENT_TIME;
    sent = xcb_send_event_checked(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  } else {
    ev.type = atom(c, "_NET_CLOSE_WINDOW");
    ev.data.data32[0] = XCB_CURRENT_TIME;
    ev.data.data32[1] = 2;  // a pager or taskbar asks
    sent = xcb_send_event_checked(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                  reinterpret_cast<const char*>(&ev));
  }
  // Waits for the server's word on the request before hanging up: a server that finds the
  // connection already closed when it wakes drops it with whatever it had not read yet, the
  // message among it (a busy server, now and then).
  xcb_generic_error_t* error = xcb_request_check(c, sent);
  const bool failed = error != nullptr || xcb_connection_has_error(c);
  if (error) std::fprintf(stderr, "the server refused the message (error %d)\n", error->error_code);
  std::free(error);
  xcb_disconnect(c);
  return failed ? 1 : 0;
}
