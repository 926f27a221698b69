// How long a screenshot keeps the overlay off the screen, at 1920x1080: the real window shell's
// overlay window (GTK, transparent, kept above, not focusable, covering the monitor less 12
// pixels, a page panel drawn in its middle) over a desktop of one colour, on an X server of its
// own with metacity, with and without its compositor. Each round takes a screenshot with
// capture_screenshot and one with the earlier sequence (hidden, a fixed 150 ms, the picture read
// and converted, shown again, then scaled and encoded), alternately, and an X client of its own
// notes when the overlay's window is unmapped and mapped again. Prints the off-screen times
// (median, lowest, highest) of both, the command's whole time, and how many pictures show the
// overlay.
//
//   build/release/apps/desktop/desktop_shot_blink_eval [ROUNDS]
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "app/overlay.h"
#include "capture.h"
#include "platform/screenshot.h"
#include "shell/gtk_shell.h"

// Last: jpeglib's macros would clash with the headers above.
#include <jpeglib.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kDesktop = 0x20C040;
// The page panel, in the window's pixels (where the page's list screen stands).
constexpr int kPanelX = 703, kPanelY = 204, kPanelW = 490, kPanelH = 648;

pid_t spawn(const std::vector<std::string>& args, int fd3 = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& x : a) argv.push_back(x.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::string(name).size()), name), nullptr);
  const xcb_atom_t a = r ? r->atom : 0;
  std::free(r);
  return a;
}

bool compositing(xcb_connection_t* c) {
  auto* r = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom(c, "_NET_WM_CM_S0")), nullptr);
  const bool on = r && r->owner != XCB_WINDOW_NONE;
  std::free(r);
  return on;
}

// Watches the overlay's window being unmapped and mapped, on a connection of its own.
class MapWatch {
 public:
  MapWatch(const std::string& display, xcb_window_t window) {
    c_ = xcb_connect(display.c_str(), nullptr);
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c_);
    thread_ = std::thread([this] { run(); });
  }
  ~MapWatch() {
    stop_ = true;
    thread_.join();
    xcb_disconnect(c_);
  }
  // The off-screen spans seen so far.
  std::vector<double> spans_ms() {
    std::lock_guard lock(mutex_);
    return spans_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    spans_.clear();
  }

 private:
  void run() {
    Clock::time_point unmapped{};
    while (!stop_) {
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&p, 1, 50);
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        const auto now = Clock::now();
        const int type = e->response_type & 0x7f;
        if (type == XCB_UNMAP_NOTIFY) unmapped = now;
        if (type == XCB_MAP_NOTIFY && unmapped != Clock::time_point{}) {
          std::lock_guard lock(mutex_);
          spans_.push_back(std::chrono::duration<double, std::milli>(now - unmapped).count());
          unmapped = {};
        }
        std::free(e);
      }
    }
  }
  xcb_connection_t* c_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<double> spans_;
};

// Whether the picture shows the panel (white) at its middle rather than the desktop.
bool panel_at(const unsigned char* rgb) { return rgb[0] > 200 && rgb[1] > 200 && rgb[2] > 200; }

// The stored JPEG's pixel at the panel's middle (the screen's 960,540 in a 1600x900 picture).
bool overlay_in(const std::string& data_url) {
  const std::string prefix = "data:image/jpeg;base64,";
  if (data_url.rfind(prefix, 0) != 0) return true;
  std::string b64 = data_url.substr(prefix.size());
  std::string bytes((b64.size() / 4) * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return true;
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(n));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  std::vector<unsigned char> row(static_cast<std::size_t>(cinfo.output_width) * 3);
  bool seen = false;
  const unsigned mid_y = cinfo.output_height / 2, mid_x = cinfo.output_width / 2;
  while (cinfo.output_scanline < cinfo.output_height) {
    unsigned char* r = row.data();
    const unsigned y = cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &r, 1);
    if (y == mid_y) seen = panel_at(row.data() + static_cast<std::size_t>(mid_x) * 3);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return seen;
}

// The earlier sequence: off the screen, a fixed 150 ms, the picture read and converted, back on
// the screen, then scaled and encoded. Whether the overlay is in the picture.
bool earlier_capture(desktop::WindowPort& window, platform::ScreenCapture& screen, const desktop::MonitorInfo& m) {
  (void)window.set_capture_hidden(true);
  std::this_thread::sleep_for(150ms);
  auto pixels = screen.capture(m.x, m.y, m.width, m.height);
  (void)window.set_capture_hidden(false);
  if (!pixels.ok()) return true;
  const platform::RgbImage& p = pixels.value();
  const bool seen = panel_at(&p.pixels[(static_cast<std::size_t>(p.height / 2) * p.width + p.width / 2) * 3]);
  auto [w, h] = desktop::scale_to_long_side(p.width, p.height, desktop::kShotLongSide);
  auto full = desktop::resize_picture(p, w, h);
  (void)desktop::encode_jpeg_data_url(full, desktop::kShotQuality);
  auto [tw, th] = desktop::scale_to_long_side(w, h, desktop::kPreviewLongSide);
  (void)desktop::encode_jpeg_data_url(desktop::resize_picture(full, tw, th), desktop::kPreviewQuality);
  return seen;
}

struct Figures {
  std::vector<double> off;
  std::vector<double> whole;
  int overlay_seen = 0;
};

void print_line(const char* what, Figures f) {
  auto stat = [](std::vector<double> v) {
    if (v.empty()) return std::string("-");
    std::sort(v.begin(), v.end());
    char buf[96];
    std::snprintf(buf, sizeof buf, "%6.1f ms (%5.1f-%5.1f)", v[v.size() / 2], v.front(), v.back());
    return std::string(buf);
  };
  std::printf("  %-22s off the screen %s   whole command %s   overlay in the picture: %d of %zu\n", what,
              stat(f.off).c_str(), stat(f.whole).c_str(), f.overlay_seen, f.whole.size());
}

gboolean draw_panel(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  cairo_rectangle(cr, kPanelX, kPanelY, kPanelW, kPanelH);
  cairo_fill(cr);
  return TRUE;
}

// One desktop: an X server, metacity (compositing or not), the desktop and the overlay.
void run_desktop(bool composite, int rounds) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  const pid_t server = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"}, fds[1]);
  ::close(fds[1]);
  std::string number;
  char ch;
  pollfd pf{fds[0], POLLIN, 0};
  while (::poll(&pf, 1, 20000) > 0 && ::read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
  ::close(fds[0]);
  if (number.empty()) {
    std::fprintf(stderr, "Xvfb could not be started\n");
    stop(server);
    return;
  }
  const std::string display = ":" + number;
  ::setenv("DISPLAY", display.c_str(), 1);
  const pid_t wm = spawn({"metacity", "--sm-disable", "--replace", composite ? "--compositor=xrender" : "--compositor=none"});
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  for (int i = 0; i < 100 && compositing(c) != composite; ++i) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(500ms);
  // The desktop: a window of one colour that the window manager keeps below the others.
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t desk = xcb_generate_id(c);
  const std::uint32_t bg = kDesktop;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, desk, s->root, 0, 0, s->width_in_pixels, s->height_in_pixels, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, &bg);
  const xcb_atom_t type = atom(c, "_NET_WM_WINDOW_TYPE"), dtype = atom(c, "_NET_WM_WINDOW_TYPE_DESKTOP");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, desk, type, XCB_ATOM_ATOM, 32, 1, &dtype);
  xcb_map_window(c, desk);
  xcb_flush(c);

  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "GTK cannot open %s\n", display.c_str());
    return;
  }
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "cvl-overlay");
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), TRUE);
  gtk_window_set_accept_focus(GTK_WINDOW(win), FALSE);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, rgba);
  gtk_widget_set_app_paintable(win, TRUE);
  g_signal_connect(win, "draw", G_CALLBACK(draw_panel), nullptr);
  auto port = std::make_shared<desktop::shell::GtkWindowPort>("overlay");
  port->attach(win);
  desktop::Overlay overlay;
  overlay.set_margin(12.0);
  overlay.set_rects({desktop::Rect{kPanelX, kPanelY, kPanelW, kPanelH, 0}});
  (void)port->place(12, 12, 1896, 1056);
  (void)port->show();

  std::atomic<bool> done{false};
  std::thread worker([&] {
    std::this_thread::sleep_for(1500ms);  // mapped, placed and drawn
    const auto xid = static_cast<xcb_window_t>(port->native_handle());
    MapWatch watch(display, xid);
    auto screen = platform::x11_screen_capture();
    desktop::ShotHub hub;
    const desktop::MonitorInfo m = port->current_monitor().value().value_or(desktop::MonitorInfo{});
    Figures now, before;
    for (int round = 0; round < 2 * rounds; ++round) {
      const bool current = round % 2 == 0;
      watch.clear();
      const auto start = Clock::now();
      bool seen = false;
      if (current) {
        (void)desktop::capture_monitor_screenshot(overlay, *port, hub, *screen);
      } else {
        seen = earlier_capture(*port, *screen, m);
      }
      const double whole = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (current) seen = overlay_in(hub.take().value_or(""));
      std::this_thread::sleep_for(700ms);  // mapped again and drawn before the next round
      Figures& f = current ? now : before;
      for (double span : watch.spans_ms()) f.off.push_back(span);
      f.whole.push_back(whole);
      f.overlay_seen += seen ? 1 : 0;
    }
    std::printf("%s desktop (1920x1080, %d rounds each):\n", composite ? "Composited" : "Not composited", rounds);
    print_line("now", now);
    print_line("earlier (fixed 150 ms)", before);
    std::fflush(stdout);
    done = true;
    desktop::shell::run_on_main([] { gtk_main_quit(); });
  });
  desktop::shell::set_main_loop_running(true);
  gtk_main();
  desktop::shell::set_main_loop_running(false);
  worker.join();
  gtk_widget_destroy(win);
  xcb_disconnect(c);
  stop(wm);
  stop(server);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  // Each desktop in a process of its own: GTK opens its display once.
  for (bool composite : {true, false}) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
      run_desktop(composite, rounds);
      std::fflush(stdout);
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  return 0;
}
