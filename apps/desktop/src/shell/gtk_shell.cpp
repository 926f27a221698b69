#include "shell/gtk_shell.h"

#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/overlay.h"
#include "shell/app_icon.h"
#include "ipc/command_table.h"
#include "platform/events.h"
#include "platform/json_limits.h"
#include "ui_assets/assets.h"

namespace desktop::shell {

namespace {

constexpr const char* kTarget = "desktop::shell";

std::thread::id& main_thread_id() {
  static std::thread::id id = std::this_thread::get_id();
  return id;
}

gboolean run_queued(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  try {
    (*fn)();
  } catch (const std::exception& e) {
    diag::error(kTarget, "main-loop task failed", {{"error", e.what()}});
  }
  return G_SOURCE_REMOVE;
}

std::mutex& trace_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

bool on_main_thread() { return std::this_thread::get_id() == main_thread_id(); }

void run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_queued, new std::function<void()>(std::move(fn)), nullptr);
}

namespace {
std::atomic<bool> g_loop_running{false};
}  // namespace

void set_main_loop_running(bool running) { g_loop_running = running; }

bool run_on_main_sync(const std::function<void()>& fn) {
  if (on_main_thread()) {
    fn();
    return true;
  }
  if (!g_loop_running) return false;
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  run_on_main([fn, done] {
    fn();
    done->set_value();
  });
  // The loop may end before it gets to the request (a command still running at exit): give up
  // then instead of waiting for ever.
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (!g_loop_running) return false;
  }
  return true;
}

bool trace_enabled() {
  static const bool on = std::getenv("CVL_SHELL_TRACE") != nullptr;
  return on;
}

void trace_line(const std::string& json_line) {
  if (!trace_enabled()) return;
  std::lock_guard lock(trace_mutex());
  std::fwrite(json_line.data(), 1, json_line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// ---------------------------------------------------------------- window port

void GtkWindowPort::attach(GtkWidget* window) {
  main_thread_id();  // the attaching thread runs the loop
  window_ = window;
  g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* port = static_cast<GtkWindowPort*>(data);
                     if (!port->swallow_focus_out_) return FALSE;
                     port->swallow_focus_out_ = false;
                     return TRUE;  // the loss a screenshot caused: neither GTK nor the page hears of it
                   }),
                   this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
                     auto* port = static_cast<GtkWindowPort*>(data);
                     port->swallow_focus_out_ = false;
                     if (port->unfocusable_after_focus_) {
                       port->unfocusable_after_focus_ = false;
                       gtk_window_set_accept_focus(GTK_WINDOW(w), FALSE);
                     }
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<GtkWindowPort*>(data)->on_mapped(w);
                     return FALSE;
                   }),
                   this);
}

vq::Result<void, std::string> GtkWindowPort::with_window(const std::function<void(GtkWidget*)>& fn) const {
  GtkWidget* w = window_;
  if (!w) return vq::fail(std::string("the overlay window does not exist"));
  if (!run_on_main_sync([&] { fn(w); })) return vq::fail(std::string("the window shell has stopped"));
  return {};
}

bool GtkWindowPort::set_content_protection(bool on) {
  // X11 has no way to keep a window out of screen capture: record the wish, report the truth
  // (the overlay hub tells the user).
  protection_requested_ = on;
  return false;
}

vq::Result<void, std::string> GtkWindowPort::set_focusable(bool focusable) {
  accept_focus_ = focusable;
  return with_window([focusable](GtkWidget* w) { gtk_window_set_accept_focus(GTK_WINDOW(w), focusable); });
}

vq::Result<bool, std::string> GtkWindowPort::has_focus() {
  bool focused = false;
  auto r = with_window([&](GtkWidget* w) { focused = gtk_window_is_active(GTK_WINDOW(w)); });
  if (!r.ok()) return vq::fail(r.error());
  return focused;
}

namespace {
// X server times wrap around every 49.7 days: a is later than b when it is less than half the
// range ahead.
bool x_time_later(guint32 a, guint32 b) { return static_cast<std::int32_t>(a - b) > 0; }
}  // namespace

vq::Result<void, std::string> GtkWindowPort::focus(std::uint32_t input_time) {
  return with_window([input_time](GtkWidget* w) {
    // The request carries the time of the input that asked for it: the key press of a global
    // shortcut (which the application the user typed in never saw), or the last input this
    // process saw (a click into the page), whichever is later. Without it the window manager
    // holds the request older than the user's typing elsewhere and refuses it.
    guint32 time = input_time;
    GdkDisplay* d = gtk_widget_get_display(w);
    if (d && GDK_IS_X11_DISPLAY(d)) {
      const guint32 seen = gdk_x11_display_get_user_time(d);
      if (time == 0 || (seen != 0 && x_time_later(seen, time))) time = seen;
    }
    gtk_window_present_with_time(GTK_WINDOW(w), time);
  });
}

vq::Result<void, std::string> GtkWindowPort::bring_to_front() {
  return with_window([](GtkWidget* w) {
    gtk_widget_show(w);
    gtk_window_deiconify(GTK_WINDOW(w));
    gtk_window_present(GTK_WINDOW(w));
  });
}

std::int64_t GtkWindowPort::native_handle() const {
  std::int64_t handle = 0;
  (void)with_window([&](GtkWidget* w) {
    gtk_widget_realize(w);  // the X window exists from here on, shown or not
    GdkWindow* g = gtk_widget_get_window(w);
    if (g && GDK_IS_X11_WINDOW(g)) handle = static_cast<std::int64_t>(GDK_WINDOW_XID(g));
  });
  return handle;
}

std::optional<ScreenBox> GtkWindowPort::window_box() const {
  std::optional<ScreenBox> box;
  (void)with_window([&](GtkWidget* w) {
    GdkWindow* g = gtk_widget_get_window(w);
    if (!g) return;
    GdkRectangle r;
    gdk_window_get_frame_extents(g, &r);
    const int s = gtk_widget_get_scale_factor(w);
    box = ScreenBox{r.x * s, r.y * s, (r.x + r.width) * s, (r.y + r.height) * s};
  });
  return box;
}

// The traits stand for the Windows extended-style bits the diagnostics report: on top is the
// window manager's "above" state of the window, non-activating is a window that does not accept
// the focus, click-through is a window whose input shape is empty (polling mode, pointer outside).
std::optional<WindowTraits> GtkWindowPort::traits() const {
  std::optional<WindowTraits> traits;
  (void)with_window([&](GtkWidget* w) {
    GdkWindow* g = gtk_widget_get_window(w);
    WindowTraits t;
    t.topmost = g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ABOVE) != 0;
    t.non_activating = !gtk_window_get_accept_focus(GTK_WINDOW(w));
    t.click_through = ignoring_mouse_;
    traits = t;
  });
  return traits;
}

std::optional<double> GtkWindowPort::scale_factor() const {
  std::optional<double> scale;
  (void)with_window([&](GtkWidget* w) { scale = gtk_widget_get_scale_factor(w); });
  return scale;
}

std::optional<ScreenBox> GtkWindowPort::region_box() const {
  std::lock_guard lock(region_mutex_);
  return region_;
}

namespace {
MonitorInfo monitor_info(GdkMonitor* m, const std::string& fallback_name) {
  GdkRectangle g, wa;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  const int s = gdk_monitor_get_scale_factor(m);
  MonitorInfo info;
  const char* model = gdk_monitor_get_model(m);
  info.name = model ? model : fallback_name;
  info.x = g.x * s;
  info.y = g.y * s;
  info.width = static_cast<std::uint32_t>(g.width * s);
  info.height = static_cast<std::uint32_t>(g.height * s);
  info.scale = s;
  info.work_area = ScreenBox{wa.x * s, wa.y * s, (wa.x + wa.width) * s, (wa.y + wa.height) * s};
  return info;
}
}  // namespace

vq::Result<std::vector<MonitorInfo>, std::string> GtkWindowPort::monitors() const {
  std::vector<MonitorInfo> list;
  bool have_display = false;
  auto collect = [&] {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return;
    have_display = true;
    const int n = gdk_display_get_n_monitors(d);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      if (!m) continue;
      list.push_back(monitor_info(m, "monitor " + std::to_string(i)));
    }
  };
  if (!run_on_main_sync(collect)) return vq::fail(std::string("the window shell has stopped"));
  if (!have_display) return vq::fail(std::string("no display is open"));
  return list;
}

namespace {

ScreenBox frame_box(GtkWidget* w) {
  GdkRectangle r{};
  gdk_window_get_frame_extents(gtk_widget_get_window(w), &r);
  const int s = gtk_widget_get_scale_factor(w);
  return ScreenBox{r.x * s, r.y * s, (r.x + r.width) * s, (r.y + r.height) * s};
}

// How long a placement waits for the window manager to carry it out.
constexpr auto kPlacementAnswer = std::chrono::seconds(2);

}  // namespace

vq::Result<std::optional<ScreenBox>, std::string> GtkWindowPort::place(std::int32_t x, std::int32_t y,
                                                                        std::uint32_t width, std::uint32_t height) {
  std::optional<ScreenBox> landed;
  auto r = with_window([&](GtkWidget* w) {
    GtkWindow* win = GTK_WINDOW(w);
    const int s = std::max(1, gtk_widget_get_scale_factor(w));
    const int lx = x / s, ly = y / s;
    const int lw = std::max(1, static_cast<int>(width) / s), lh = std::max(1, static_cast<int>(height) / s);
    gtk_widget_set_size_request(w, lw, lh);
    gtk_window_resize(win, lw, lh);
    GdkWindow* g = gtk_widget_get_window(w);
    if (!g || !gtk_widget_get_mapped(w)) {
      gtk_window_move(win, lx, ly);  // where the window manager puts it when it is shown
      return;
    }
    // GTK's own resize first (it keeps its books on the requests it made). The window manager
    // holds the window to its size hints (the smallest and, not resizable, largest size are the
    // size): the new ones go out now, since GTK may leave them for later while a request of its
    // own is unanswered. Then one request moves and resizes, so that the window never stands
    // somewhere with a size that does not fit there.
    gtk_container_check_resize(GTK_CONTAINER(w));
    GdkGeometry hints{};
    hints.min_width = hints.max_width = lw;
    hints.min_height = hints.max_height = lh;
    const auto flags = static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | (gtk_window_get_resizable(win) ? 0 : GDK_HINT_MAX_SIZE));
    gdk_window_set_geometry_hints(g, &hints, flags);
    gdk_window_move_resize(g, lx, ly, lw, lh);
    GdkDisplay* d = gtk_widget_get_display(w);
    gdk_display_flush(d);
    // Where the window manager put it: the requests go through it, and it may move the window
    // again (onto a screen, clear of a panel).
    const ScreenBox asked{lx * s, ly * s, (lx + lw) * s, (ly + lh) * s};
    const auto deadline = std::chrono::steady_clock::now() + kPlacementAnswer;
    ScreenBox now = frame_box(w);
    while (now != asked && std::chrono::steady_clock::now() < deadline) {
      g_usleep(5000);
      now = frame_box(w);
    }
    landed = now;
  });
  if (!r.ok()) return vq::fail(r.error());
  return landed;
}

vq::Result<void, std::string> GtkWindowPort::set_region(const std::vector<ScreenBox>& pieces) {
  auto r = with_window([&](GtkWidget* w) {
    region_pieces_ = pieces;
    // GTK shapes are in logical pixels: each piece is widened to whole logical pixels.
    cairo_region_t* region = logical_region(w, pieces);
    // Through the widget: GTK keeps these and sets them again whenever it realizes the window
    // (a shape put straight on the GDK window would be undone then).
    gtk_widget_input_shape_combine_region(w, region);
    cairo_region_destroy(region);
    apply_drawn_shape(w);
  });
  if (!r.ok()) return r;
  std::lock_guard lock(region_mutex_);
  region_ = pieces_box(pieces).value_or(ScreenBox{});  // an empty region is still a region
  return {};
}

vq::Result<void, std::string> GtkWindowPort::set_drawn_region(const std::optional<std::vector<ScreenBox>>& pieces) {
  bool changed = false;
  auto r = with_window([&](GtkWidget* w) {
    if (drawn_pieces_ == pieces) return;
    drawn_pieces_ = pieces;
    changed = true;
    apply_drawn_shape(w);
  });
  if (!r.ok() || !changed) return r;
  std::lock_guard lock(region_mutex_);
  if (pieces) {
    region_ = pieces_box(*pieces).value_or(ScreenBox{});
  } else {
    region_.reset();
  }
  return {};
}

bool GtkWindowPort::composited() const {
  bool on = true;
  (void)with_window([&](GtkWidget* w) { on = gdk_screen_is_composited(gtk_widget_get_screen(w)); });
  return on;
}

cairo_region_t* GtkWindowPort::logical_region(GtkWidget* w, const std::vector<ScreenBox>& pieces) {
  const int s = std::max(1, gtk_widget_get_scale_factor(w));
  auto down = [s](int v) { return v >= 0 ? v / s : -((-v + s - 1) / s); };
  auto up = [s](int v) { return v >= 0 ? (v + s - 1) / s : -((-v) / s); };
  cairo_region_t* region = cairo_region_create();
  for (const ScreenBox& p : pieces) {
    cairo_rectangle_int_t c{down(p.left), down(p.top), up(p.right) - down(p.left), up(p.bottom) - down(p.top)};
    if (c.width > 0 && c.height > 0) cairo_region_union_rectangle(region, &c);
  }
  return region;
}

// The drawn (bounding) shape. Where a compositing manager blends the window's transparent
// pixels with what lies below, the whole window is drawn (a compositor may paint a shaped
// translucent window's surroundings black). Without one the transparent pixels would be drawn
// opaque: only the pieces are drawn (region mode's, or polling mode's drawn pieces). A shape with
// nothing left in it would count as a hidden window to the web view, whose page then stops
// measuring the rectangles that would give it a shape again: a single pixel stays. Set on the X
// window itself, in its own (physical) pixels.
void GtkWindowPort::apply_drawn_shape(GtkWidget* w) {
  GdkWindow* g = gtk_widget_get_window(w);
  if (!g || !GDK_IS_X11_WINDOW(g)) return;
  Display* dpy = GDK_WINDOW_XDISPLAY(g);
  const Window xid = GDK_WINDOW_XID(g);
  const std::optional<std::vector<ScreenBox>>& pieces = region_pieces_ ? region_pieces_ : drawn_pieces_;
  if (!pieces || gdk_screen_is_composited(gtk_widget_get_screen(w))) {
    XShapeCombineMask(dpy, xid, ShapeBounding, 0, 0, None, ShapeSet);
    XFlush(dpy);
    return;
  }
  std::vector<XRectangle> rects;
  for (const ScreenBox& p : *pieces) {
    if (p.right <= p.left || p.bottom <= p.top) continue;
    rects.push_back(XRectangle{static_cast<short>(p.left), static_cast<short>(p.top),
                               static_cast<unsigned short>(p.right - p.left), static_cast<unsigned short>(p.bottom - p.top)});
  }
  if (rects.empty()) rects.push_back(XRectangle{0, 0, 1, 1});
  XShapeCombineRectangles(dpy, xid, ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet,
                          Unsorted);
  XFlush(dpy);
}

vq::Result<void, std::string> GtkWindowPort::set_ignore_mouse(bool ignore) {
  auto r = with_window([ignore](GtkWidget* w) {
    if (ignore) {
      cairo_region_t* none = cairo_region_create();
      gtk_widget_input_shape_combine_region(w, none);
      cairo_region_destroy(none);
    } else {
      gtk_widget_input_shape_combine_region(w, nullptr);  // the whole window again
    }
  });
  if (r.ok()) ignoring_mouse_ = ignore;
  return r;
}

vq::Result<void, std::string> GtkWindowPort::show() {
  return with_window([](GtkWidget* w) {
    // A window mapped without a time of its own, or with one older than the user's last input
    // elsewhere, is held back by the window manager as one that came late, and marked as
    // demanding attention (a notification on some desktops). Mapped with the server's time it is
    // not; not being focusable, it takes no focus either.
    if (!gtk_window_get_accept_focus(GTK_WINDOW(w))) {
      gtk_window_set_focus_on_map(GTK_WINDOW(w), TRUE);
      gtk_widget_realize(w);
      GdkWindow* g = gtk_widget_get_window(w);
      if (g && GDK_IS_X11_WINDOW(g)) gdk_x11_window_set_user_time(g, gdk_x11_get_server_time(g));
    }
    gtk_widget_show(w);
  });
}

vq::Result<std::optional<MonitorInfo>, std::string> GtkWindowPort::current_monitor() const {
  std::optional<MonitorInfo> found;
  bool have_display = false;
  auto r = with_window([&](GtkWidget* w) {
    GdkDisplay* d = gtk_widget_get_display(w);
    GdkWindow* g = gtk_widget_get_window(w);
    if (!d) return;
    have_display = true;
    GdkMonitor* m = g ? gdk_display_get_monitor_at_window(d, g) : nullptr;
    if (!m) return;
    const int n = gdk_display_get_n_monitors(d);
    int index = 0;
    for (int i = 0; i < n; ++i) {
      if (gdk_display_get_monitor(d, i) == m) index = i;
    }
    found = monitor_info(m, "monitor " + std::to_string(index));
  });
  if (!r.ok()) return vq::fail(r.error());
  if (!have_display) return vq::fail(std::string("no display is open"));
  return found;
}

vq::Result<void, std::string> GtkWindowPort::set_capture_hidden(bool hidden) {
  return with_window([&](GtkWidget* w) {
    GtkWindow* win = GTK_WINDOW(w);
    GdkDisplay* d = gtk_widget_get_display(w);
    if (hidden) {
      if (hidden_at_ || !gtk_widget_get_visible(w)) return;
      int x = 0, y = 0;
      gtk_window_get_position(win, &x, &y);
      hidden_at_ = std::make_pair(x, y);
      // Unmapped, the window loses the keyboard focus it may have: the page is not told (it
      // would take that for the user leaving it), and the focus comes back with the window.
      focus_back_ = gtk_window_is_active(win);
      swallow_focus_out_ = focus_back_;
      gtk_widget_hide(w);
    } else {
      if (!hidden_at_) return;
      // Mapped again where it stood. The window manager gives it the focus when it had it, and
      // else leaves the focus where it is: not focusable until it is mapped. With the server's
      // time as its own it is not taken for a window held back from the focus (marked as
      // demanding attention).
      gtk_window_move(win, hidden_at_->first, hidden_at_->second);
      hidden_at_.reset();
      const bool focusable = gtk_window_get_accept_focus(win);
      focusable_after_map_ = focusable && !focus_back_;
      if (focusable_after_map_) gtk_window_set_accept_focus(win, FALSE);
      // Focused without being focusable (the page let the keyboard go, the user had not left):
      // focusable until the focus is back.
      unfocusable_after_focus_ = focus_back_ && !focusable;
      if (unfocusable_after_focus_) gtk_window_set_accept_focus(win, TRUE);
      gtk_window_set_focus_on_map(win, TRUE);
      if (GdkWindow* g = gtk_widget_get_window(w); g && GDK_IS_X11_WINDOW(g)) {
        gdk_x11_window_set_user_time(g, gdk_x11_get_server_time(g));
      }
      gtk_widget_show(w);
    }
    // The server has carried the change out before the caller waits and photographs.
    if (d) gdk_display_sync(d);
  });
}

// Main thread: the window is on the screen again after a screenshot.
void GtkWindowPort::on_mapped(GtkWidget* w) {
  GtkWindow* win = GTK_WINDOW(w);
  if (focusable_after_map_) {
    focusable_after_map_ = false;
    gtk_window_set_accept_focus(win, TRUE);
  }
  if (focus_back_) {
    focus_back_ = false;
    // Asked for once more, in case the window manager did not give it with the map.
    GdkWindow* g = gtk_widget_get_window(w);
    if (g && GDK_IS_X11_WINDOW(g)) gtk_window_present_with_time(win, gdk_x11_get_server_time(g));
  }
}

// ---------------------------------------------------------------- app port

void GtkAppPort::exit(int code) {
  exit_code_ = code;
  run_on_main([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

vq::Result<void, std::string> GtkAppPort::emit(const std::string& event, const std::string& payload_json) {
  // Re-encode the payload: only JSON data ever reaches the page's script, whatever the caller passed.
  if (auto deep = platform::json::depth_error(payload_json)) return vq::fail("event payload: " + *deep);
  auto parsed = nlohmann::json::parse(payload_json, nullptr, false);
  if (parsed.is_discarded()) return vq::fail(std::string("event payload is not JSON"));
  std::string payload = parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!shell_.load()) return vq::fail(std::string("the window shell is not running"));
  // Looked up again on the main loop: the shell may have gone in between.
  run_on_main([this, event, payload] {
    if (GtkShell* shell = shell_.load()) shell->push_event(event, payload);
  });
  return {};
}

// ---------------------------------------------------------------- the page

namespace {

struct EmitTrace {
  std::string event;
  std::string payload;
};

void on_emit_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EmitTrace> trace(static_cast<EmitTrace*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  int delivered = 0;
  if (value) {
    if (jsc_value_is_number(value)) delivered = jsc_value_to_int32(value);
    g_object_unref(value);
  }
  if (error) {
    diag::warn(kTarget, "event not delivered to the page", {{"event", trace->event}, {"error", error->message}});
    g_error_free(error);
  }
  nlohmann::ordered_json line{{"trace", "event"}, {"event", trace->event}, {"delivered", delivered}};
  line["payload"] = nlohmann::json::parse(trace->payload, nullptr, false);
  trace_line(line.dump());
}

// Serves the embedded page; nothing is read from the disk.
void serve_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string origin = std::string(kPageOrigin) + "/";
  if (!uri || std::string_view(uri).rfind(origin, 0) != 0) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not part of the application");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string missing;
  const ui_assets::Asset* asset = ui_assets::resolve_request(path ? path : "", &missing);
  if (!missing.empty()) diag::debug(kTarget, "page file not found, serving the entry page", {{"path", missing}});
  if (!asset) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  GInputStream* stream =
      g_memory_input_stream_new_from_data(asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->data.size()));
  const std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  if (ui_assets::is_html(*asset)) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", shell->context().content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string cmd;
};

void send_reply(const std::shared_ptr<PendingReply>& pending, bool ok, const std::string& json_text) {
  // json_text is the command table's JSON; wrap it without re-parsing.
  const std::string body = std::string(ok ? "{\"ok\":" : "{\"err\":") + json_text + "}";
  JSCValue* value = jsc_value_new_string(pending->context, body.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  if (trace_enabled()) {
    nlohmann::ordered_json line{{"trace", "invoke"}, {"cmd", pending->cmd}, {"ok", ok}};
    line["result"] = nlohmann::json::parse(json_text, nullptr, false);
    trace_line(line.dump());
  }
}

void release_pending(PendingReply* p) {
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->context);
  delete p;
}

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  auto pending = std::shared_ptr<PendingReply>(
      new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), ""},
      release_pending);

  // Only the embedded page may call commands.
  const char* page_uri = shell->view() ? webkit_web_view_get_uri(shell->view()) : nullptr;
  const std::string origin = std::string(kPageOrigin) + "/";
  if (!page_uri || std::string_view(page_uri).rfind(origin, 0) != 0) {
    send_reply(pending, false, ipc::CommandTable::json_string("commands are only available to the application's page"));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    send_reply(pending, false, ipc::CommandTable::json_string("the bridge expects a JSON text"));
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  // The message is parsed and its arguments written out again: a deep one is refused first.
  if (auto deep = platform::json::depth_error(text)) {
    send_reply(pending, false, ipc::CommandTable::json_string("invalid message: " + *deep));
    return TRUE;
  }
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    send_reply(pending, false, ipc::CommandTable::json_string("the bridge expects {\"cmd\": name, \"args\": object}"));
    return TRUE;
  }
  pending->cmd = message["cmd"].get<std::string>();
  std::string args_text;
  if (auto it = message.find("args"); it != message.end() && !it->is_null()) args_text = it->dump();

  shell->commands().invoke_or_reject(pending->cmd, args_text, [pending](bool ok, std::string json_text) {
    // Async commands answer from a pool thread; the reply belongs to the main loop.
    run_on_main([pending, ok, text = std::move(json_text)] { send_reply(pending, ok, text); });
  });
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string origin = std::string(kPageOrigin) + "/";
    // The window shows the embedded page only; links leave through open_external.
    if (!uri || std::string_view(uri).rfind(origin, 0) != 0) {
      diag::warn(kTarget, "navigation away from the page refused", {{"uri", uri ? uri : ""}});
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no browser menu (and no developer tools) in the overlay
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  trace_line(nlohmann::ordered_json{{"trace", "loaded"}, {"uri", uri ? uri : ""}}.dump());
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  diag::error(kTarget, "the page's web process ended; reloading", {{"reason", static_cast<int>(reason)}});
  webkit_web_view_reload(view);
}

}  // namespace

GtkShell::GtkShell(const AppContext& context, ipc::CommandTable& commands, ShellOptions options)
    : context_(context), commands_(commands), options_(std::move(options)) {
  main_thread_id();
}

GtkShell::~GtkShell() {
  if (window_) gtk_widget_destroy(window_);
}

vq::Result<void, std::string> GtkShell::build(GtkWindowPort& port) {
  std::error_code ec;
  std::filesystem::create_directories(options_.data_folder, ec);
  if (ec) return vq::fail("cannot create the web view's data folder " + options_.data_folder.string() + ": " + ec.message());

  // The page is a small panel that is still most of the time: painting it on the CPU looks the
  // same (compositing, and with it the backdrop blur, stays on the GPU) and spares the web
  // process GPU painting's GL contexts and texture caches (80 MB under a software GL). The
  // web process inherits this when the view first loads; a value the user set wins.
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);

  const std::string data = options_.data_folder.string();
  const std::string cache = (options_.data_folder / "Cache").string();
  WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web_context, kPageScheme, serve_page_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(context_.initialization_script.c_str(),
                                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "velquin", nullptr)) {
    g_object_unref(content);
    g_object_unref(web_context);
    return vq::fail(std::string("cannot register the page bridge"));
  }
  g_signal_connect(content, "script-message-with-reply-received::velquin", G_CALLBACK(on_page_message), this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, trace_enabled());

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
                                       "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(web_context);
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &clear);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);

  const WindowSettings& ws = context_.window;
  set_default_window_icon();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, ws.title.c_str());
  gtk_window_set_default_size(win, ws.width, ws.height);
  gtk_window_set_resizable(win, ws.resizable);
  gtk_window_set_decorated(win, ws.decorations);
  gtk_window_set_skip_taskbar_hint(win, ws.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, ws.skip_taskbar);
  gtk_window_set_keep_above(win, ws.always_on_top);
  gtk_window_set_focus_on_map(win, ws.focus_on_show);
  gtk_window_set_role(win, ws.label.c_str());
  if (ws.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  port.attach(window_);
  if (ws.content_protected) port.set_content_protection(true);

  webkit_web_view_load_uri(view_, ws.url.c_str());
  if (ws.visible_at_creation) gtk_widget_show(window_);
  return {};
}

void GtkShell::push_event(const std::string& event, const std::string& payload_json) {
  if (!view_) return;
  const std::string script = "(window.__VELQUIN__ ? window.__VELQUIN__.__emit(" + nlohmann::json(event).dump() + ", " +
                             payload_json + ") : 0)";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, on_emit_done,
                                      new EmitTrace{event, payload_json});
}

// ---------------------------------------------------------------- command feed (tests)

CommandFeed::CommandFeed(ipc::CommandTable& commands, std::string path)
    : commands_(commands), path_(std::move(path)), reader_([this] { read_loop(); }) {}

CommandFeed::~CommandFeed() {
  stop_ = true;
  if (reader_.joinable()) reader_.join();
}

void CommandFeed::read_loop() {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    diag::warn(kTarget, "the command feed cannot be opened", {{"path", path_}});
    return;
  }
  std::string pending;
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // no writer (yet)
      continue;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      const std::string text = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // Read as the bridge reads the page's calls: nesting beyond the limit is refused from
      // the text, before anything recurses on it.
      auto parsed = platform::json::parse(text);
      if (!parsed.ok()) {
        diag::warn(kTarget, "a command feed line was not read", {{"error", parsed.error()}});
        continue;
      }
      const nlohmann::json& request = parsed.value();
      if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
        continue;
      }
      const std::string cmd = request["cmd"].get<std::string>();
      const std::string args = request.contains("args") ? request["args"].dump() : std::string();
      run_on_main([this, cmd, args] {
        commands_.invoke_or_reject(cmd, args, [cmd](bool ok, std::string json_text) {
          nlohmann::ordered_json line{{"trace", "invoke"}, {"cmd", cmd}, {"ok", ok}, {"via", "feed"}};
          line["result"] = nlohmann::json::parse(json_text, nullptr, false);
          trace_line(line.dump());
        });
      });
    }
  }
  ::close(fd);
}

// ---------------------------------------------------------------- tray

namespace {

struct TrayHandlers {
  std::function<void()> on_show;
  std::function<void()> on_quit;
};

bool status_notifier_host_registered(std::string& why) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    why = std::string("no session bus: ") + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    why = "no status notifier host is running";
    if (error) g_error_free(error);
    return false;
  }
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  const bool registered = inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
  if (inner) g_variant_unref(inner);
  g_variant_unref(reply);
  if (!registered) why = "no status notifier host is running";
  return registered;
}

void on_tray_show(GtkMenuItem*, gpointer data) { static_cast<TrayHandlers*>(data)->on_show(); }
void on_tray_quit(GtkMenuItem*, gpointer data) { static_cast<TrayHandlers*>(data)->on_quit(); }

}  // namespace

vq::Result<void, std::string> build_tray(std::function<void()> on_show, std::function<void()> on_quit) {
  std::string why;
  if (!status_notifier_host_registered(why)) return vq::fail(why);
  // The icon lives as long as the process; its handlers with it.
  auto* handlers = new TrayHandlers{std::move(on_show), std::move(on_quit)};
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show = gtk_menu_item_new_with_label("Show Velquin");
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit Velquin");
  gtk_widget_set_name(show, "show");
  gtk_widget_set_name(quit, "quit");
  g_signal_connect(show, "activate", G_CALLBACK(on_tray_show), handlers);
  g_signal_connect(quit, "activate", G_CALLBACK(on_tray_quit), handlers);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);

  AppIndicator* indicator = app_indicator_new("velquin", "velquin", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return vq::fail(std::string("the tray icon could not be created"));
  app_indicator_set_title(indicator, "Velquin");
  // The image: the application's icon, found by its name in the folder it is written to.
  const std::string icon_folder = tray_icon_folder();
  if (!icon_folder.empty()) {
    app_indicator_set_icon_theme_path(indicator, icon_folder.c_str());
    app_indicator_set_icon_full(indicator, "velquin", "Velquin");
  }
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // Status-notifier hosts send no plain left click; the secondary activation (middle click on
  // most hosts) shows the overlay as the left click does elsewhere.
  app_indicator_set_secondary_activate_target(indicator, show);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

}  // namespace desktop::shell
