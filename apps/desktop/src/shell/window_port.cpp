// The window port: what the commands do to the overlay window, carried out on the GTK main loop.
#include "shell/gtk_shell.h"

#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>

#include "app/overlay.h"

namespace desktop::shell {

namespace {
bool holds_keyboard(GdkWindow* g);

// Whether the screen is composited now, by the X server's word: a compositing manager holds the
// _NET_WM_CM_S<screen> selection. GDK's own flag follows that selection through events, which the
// main loop may not have read yet when the page draws a dialog (a compositing manager that starts
// or stops with the application); what is drawn must match the screen as it is.
bool screen_composited_now(GtkWidget* w) {
  GdkScreen* screen = gtk_widget_get_screen(w);
  GdkDisplay* d = gdk_screen_get_display(screen);
  if (!GDK_IS_X11_DISPLAY(d)) return gdk_screen_is_composited(screen);
  Display* dpy = GDK_DISPLAY_XDISPLAY(d);
  const std::string name = "_NET_WM_CM_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  return XGetSelectionOwner(dpy, XInternAtom(dpy, name.c_str(), False)) != None;
}

// A key goes to the focus widget of the window it is for. The import dialog (GTK's file chooser)
// gives the focus to its location entry (Ctrl+L) before the entry exists on the screen: it is
// made at the next frame, and a busy loop can take many keys before that. GTK drops every key
// that reaches a widget not made yet (with a critical), so the path the user types would lose
// characters. The focus widget is made first, as the next frame would make it.
void realize_key_target(GdkEvent* event) {
  if (event->type != GDK_KEY_PRESS && event->type != GDK_KEY_RELEASE) return;
  GtkWidget* target = gtk_get_event_widget(event);
  GtkWidget* top = target ? gtk_widget_get_toplevel(target) : nullptr;
  if (!top || !GTK_IS_WINDOW(top) || !gtk_widget_get_realized(top)) return;
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(top));
  if (focus && !gtk_widget_get_realized(focus) && gtk_widget_get_visible(focus)) gtk_widget_realize(focus);
}

void (*g_display_lost)() = nullptr;
}  // namespace

void set_display_lost_handler(void (*lost)()) {
  g_display_lost = lost;
  XSetIOErrorHandler(+[](Display*) -> int {
    if (g_display_lost) g_display_lost();
    return 0;  // Xlib then ends the process itself
  });
}

void GtkWindowPort::attach(GtkWidget* window) {
  (void)on_main_thread();  // the first caller names the loop's thread: the attaching thread runs the loop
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
                     // GTK also hears of a focus that is nobody's: with the focus on the pointer
                     // root (a window manager that went away) the window under the pointer counts
                     // as focused. Only the keyboard really being here is a focus given.
                     GdkWindow* g = gtk_widget_get_window(w);
                     if (g && GDK_IS_X11_WINDOW(g) && !holds_keyboard(g)) return FALSE;
                     port->end_focus_request();  // given
                     if (port->unfocusable_after_focus_) {
                       port->unfocusable_after_focus_ = false;
                       gtk_window_set_accept_focus(GTK_WINDOW(w), FALSE);
                     } else if (!gtk_window_get_accept_focus(GTK_WINDOW(w))) {
                       // Given after all, once the answer to an earlier request of GTK's own
                       // was taken for a refusal: the window that has the keyboard takes it.
                       gtk_window_set_accept_focus(GTK_WINDOW(w), TRUE);
                     }
                     return FALSE;
                   }),
                   this);
  // Before every draw, the screen's compositing as it is now: a change that GDK has not told
  // of yet (or never will) is followed as if it had, before translucent pixels go out.
  g_signal_connect(window, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t*, gpointer data) -> gboolean {
                     static_cast<GtkWindowPort*>(data)->check_compositing(w);
                     return FALSE;
                   }),
                   this);
  // After every draw, what waits to be shown until the page has drawn it is looked at again
  // (once the frame is out).
  g_signal_connect_after(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
                           auto* port = static_cast<GtkWindowPort*>(data);
                           if (!port->held_ || port->recheck_) return FALSE;
                           port->recheck_ = g_idle_add(
                               +[](gpointer d) -> gboolean {
                                 auto* p = static_cast<GtkWindowPort*>(d);
                                 p->recheck_ = 0;
                                 p->recheck_held_shape();
                                 return G_SOURCE_REMOVE;
                               },
                               port);
                           return FALSE;
                         }),
                         this);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<GtkWindowPort*>(data)->on_mapped(w);
                     return FALSE;
                   }),
                   this);
  watch_window_manager();
  // Every event of the process passes here first: the time of the user's last input to it.
  gdk_event_handler_set(
      +[](GdkEvent* event, gpointer data) {
        auto* port = static_cast<GtkWindowPort*>(data);
        port->note_input(event);
        if (port->take_event && port->take_event(event)) return;
        realize_key_target(event);
        gtk_main_do_event(event);
      },
      this, nullptr);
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
  return with_window([this, focusable](GtkWidget* w) {
    if (!focusable) end_focus_request();  // the page let the keyboard go: nothing is asked for any more
    gtk_window_set_accept_focus(GTK_WINDOW(w), focusable);
  });
}

vq::Result<bool, std::string> GtkWindowPort::has_focus() {
  bool focused = false;
  // The X server's word, not GTK's: GTK counts the window as active also while the focus is on
  // the pointer root and the pointer over the window, which is no focus a window manager gave.
  auto r = with_window([&](GtkWidget* w) {
    GdkWindow* g = gtk_widget_get_window(w);
    focused = g && GDK_IS_X11_WINDOW(g) ? holds_keyboard(g) : gtk_window_is_active(GTK_WINDOW(w));
  });
  if (!r.ok()) return vq::fail(r.error());
  return focused;
}

namespace {

// X server times wrap around every 49.7 days: a is later than b when it is less than half the
// range ahead.
bool x_time_later(guint32 a, guint32 b) { return static_cast<std::int32_t>(a - b) > 0; }

// The later of two X server times; 0 stands for none.
guint32 later_time(guint32 a, guint32 b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return x_time_later(a, b) ? a : b;
}

// How long a focus request waits for the window manager's answer where it does not answer the
// round trip that tells (a window manager that ignores the ICCCM's configure rule).
constexpr guint kFocusAnswerMs = 2000;

// Whether the X window that has the keyboard focus is `top` or lies inside it.
bool holds_keyboard(GdkWindow* g) {
  GdkDisplay* d = gdk_window_get_display(g);
  Display* dpy = GDK_WINDOW_XDISPLAY(g);
  const Window top = GDK_WINDOW_XID(g);
  Window w = None;
  int revert = 0;
  bool within = false;
  gdk_x11_display_error_trap_push(d);  // the focus window may go away meanwhile
  XGetInputFocus(dpy, &w, &revert);
  const Window root = DefaultRootWindow(dpy);
  while (w != None && w != PointerRoot && w != root) {
    if (w == top) {
      within = true;
      break;
    }
    Window r = None, parent = None, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, w, &r, &parent, &children, &n)) break;
    if (children) XFree(children);
    w = parent;
  }
  gdk_x11_display_error_trap_pop_ignored(d);
  return within;
}

}  // namespace

void GtkWindowPort::note_input(GdkEvent* event) {
  switch (event->type) {
    case GDK_BUTTON_PRESS:
    case GDK_KEY_PRESS:
    case GDK_TOUCH_BEGIN:
      last_input_ = later_time(last_input_, gdk_event_get_time(event));
      break;
    default:
      break;
  }
}

vq::Result<void, std::string> GtkWindowPort::focus(std::uint32_t input_time) {
  return with_window([this, input_time](GtkWidget* w) {
    GtkWindow* win = GTK_WINDOW(w);
    // The request carries the time of the user's action that asked for it: the key press of a
    // global shortcut or a launcher's click (which this process never saw), or the last input
    // this process saw (a click into the page), whichever is later; without any, the time the
    // overlay first appeared. Never the time of one of the window's own maps, which stands for no
    // action of the user's: the window manager would take it for a fresh one and let the request
    // through while the user types elsewhere.
    guint32 time = later_time(input_time, last_input_);
    if (time == 0) time = first_shown_;
    // Focusable while the request is open (the window manager gives the focus only to a window
    // that takes it), and not again once it turns out that the window manager refused it: a
    // window without the focus must not take the keyboard by itself later (a click on the page,
    // the map after a screenshot).
    if (!gtk_window_get_accept_focus(win)) gtk_window_set_accept_focus(win, TRUE);
    gtk_window_present_with_time(win, time);
    await_focus_answer(w);
  });
}

// Main thread. The window manager answers an empty configure request with a synthetic
// ConfigureNotify (ICCCM 4.1.5) once it has dealt with the requests sent before it, the focus
// request among them: then the window has the focus or was refused it.
void GtkWindowPort::await_focus_answer(GtkWidget* w) {
  GdkWindow* g = gtk_widget_get_window(w);
  if (!g || !GDK_IS_X11_WINDOW(g)) return;
  if (!answer_filter_) {
    gdk_window_add_filter(
        g,
        +[](GdkXEvent* xevent, GdkEvent*, gpointer data) -> GdkFilterReturn {
          const auto* e = static_cast<const XEvent*>(xevent);
          auto* port = static_cast<GtkWindowPort*>(data);
          if (e->type == ConfigureNotify && e->xconfigure.send_event && port->focus_pending_) port->settle_focus_request();
          return GDK_FILTER_CONTINUE;
        },
        this);
    answer_filter_ = true;
  }
  focus_pending_ = true;
  XConfigureWindow(GDK_WINDOW_XDISPLAY(g), GDK_WINDOW_XID(g), 0, nullptr);
  gdk_display_flush(gdk_window_get_display(g));
  if (focus_timer_) g_source_remove(focus_timer_);
  focus_timer_ = g_timeout_add(
      kFocusAnswerMs,
      +[](gpointer data) -> gboolean {
        auto* port = static_cast<GtkWindowPort*>(data);
        port->focus_timer_ = 0;
        port->settle_focus_request();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Main thread. A window manager that starts, replaces another or goes away (the WM_S0 selection
// changing hands: a session restart, a compositor switch) takes over the windows as they stand,
// and the focus falls to the pointer root meanwhile: whatever made the overlay focusable then
// (an open request, the pointer-root focus, a screenshot's hiding) no longer holds. The overlay
// ends as after a refused request: not focusable, until the page asks for the keyboard again.
void GtkWindowPort::watch_window_manager() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d)) return;
  Display* dpy = GDK_DISPLAY_XDISPLAY(d);
  int error_base = 0;
  if (!XFixesQueryExtension(dpy, &xfixes_event_base_, &error_base)) return;
  const std::string name = "WM_S" + std::to_string(DefaultScreen(dpy));
  wm_selection_ = XInternAtom(dpy, name.c_str(), False);
  XFixesSelectSelectionInput(dpy, DefaultRootWindow(dpy), wm_selection_,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  gdk_window_add_filter(
      nullptr,
      +[](GdkXEvent* xevent, GdkEvent*, gpointer data) -> GdkFilterReturn {
        const auto* e = static_cast<const XEvent*>(xevent);
        auto* port = static_cast<GtkWindowPort*>(data);
        if (e->type == port->xfixes_event_base_ + XFixesSelectionNotify &&
            reinterpret_cast<const XFixesSelectionNotifyEvent*>(e)->selection == port->wm_selection_) {
          port->on_window_manager_changed();
        }
        return GDK_FILTER_CONTINUE;
      },
      this);
}

void GtkWindowPort::on_window_manager_changed() {
  end_focus_request();
  focus_back_ = false;
  swallow_focus_out_ = false;
  unfocusable_after_focus_ = false;
  if (GtkWidget* w = window_) gtk_window_set_accept_focus(GTK_WINDOW(w), FALSE);
}

// Main thread: the focus request is over, given or not asked for any more.
void GtkWindowPort::end_focus_request() {
  focus_pending_ = false;
  if (focus_timer_) {
    g_source_remove(focus_timer_);
    focus_timer_ = 0;
  }
}

// Main thread: the window manager has dealt with the focus request. A window it did not give the
// focus to goes back to not taking it. (An answer to an earlier request of GTK's own may come
// first: the window then turns unfocusable before the window manager reads the request, which it
// still grants, since it reads the window's hints in the order they were sent; the window takes
// the focus when it comes.)
void GtkWindowPort::settle_focus_request() {
  if (!focus_pending_) return;
  end_focus_request();
  GtkWidget* w = window_;
  GdkWindow* g = w ? gtk_widget_get_window(w) : nullptr;
  if (!g || !GDK_IS_X11_WINDOW(g) || holds_keyboard(g)) return;
  gtk_window_set_accept_focus(GTK_WINDOW(w), FALSE);
}

std::uint32_t GtkWindowPort::server_time() {
  GtkWidget* w = window_;
  if (!w) return 0;
  gtk_widget_realize(w);
  GdkWindow* g = gtk_widget_get_window(w);
  return g && GDK_IS_X11_WINDOW(g) ? gdk_x11_get_server_time(g) : 0;
}

void GtkWindowPort::finish_startup(const std::string& startup_id) {
  GtkWidget* w = window_;
  if (!w || startup_id.empty()) return;
  gdk_notify_startup_complete_with_id(startup_id.c_str());
}

vq::Result<void, std::string> GtkWindowPort::bring_to_front() {
  // Shown and restored here; raised and focused by the focus request that follows, which
  // carries the time of the user's action.
  return with_window([](GtkWidget* w) {
    // Only what is needed: a restore also raises the window, whose answer from the window
    // manager would come in the middle of the focus request's.
    if (!gtk_widget_get_visible(w)) gtk_widget_show(w);
    GdkWindow* g = gtk_widget_get_window(w);
    if (!g || (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED) != 0) gtk_window_deiconify(GTK_WINDOW(w));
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
  info.primary = gdk_monitor_is_primary(m);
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
  bool changed = false, cut = false;
  auto r = with_window([&](GtkWidget* w) {
    cut = region_pieces_.has_value();
    if (drawn_pieces_ == pieces) return;
    drawn_pieces_ = pieces;
    changed = true;
    apply_drawn_shape(w);
  });
  // The diagnostics' region is the cut where there is one (region mode), else what is drawn.
  if (!r.ok() || !changed || cut) return r;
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
  (void)with_window([&](GtkWidget* w) { on = screen_composited_now(w); });
  return on;
}

void GtkWindowPort::check_compositing(GtkWidget* w) {
  const bool now = screen_composited_now(w);
  if (shape_composited_ && *shape_composited_ == now) return;
  if (!shape_composited_) {
    shape_composited_ = now;
    return;
  }
  // The shape was made for the other state: made again, with the rectangles decided anew by
  // whoever follows the screen's compositing (after this draw; the next one has the new shape).
  shape_composited_ = now;
  apply_drawn_shape(w);
  g_idle_add(
      +[](gpointer screen) -> gboolean {
        g_signal_emit_by_name(static_cast<GdkScreen*>(screen), "composited-changed");
        return G_SOURCE_REMOVE;
      },
      gtk_widget_get_screen(w));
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
// opaque: only the pieces are drawn (the drawn pieces where there are any, those of the region's
// rectangles that are not backdrops or polling mode's, else the region's own), and of them only
// what the page has drawn: the page reports a rectangle as it lays it out, before the web view
// has painted it, and until then it would come out as a black block (the first-run notice's card
// for a second or more, longer on a busy machine). So what is new to the shape joins it once the
// web view has painted most of it (or after kHeldAtMost whatever it shows), looked at again after
// every draw of the window and every 250 ms; what goes leaves at once. A shape with nothing left
// in it would count as a hidden window to the web view,
// whose page then stops measuring the rectangles that would give it a shape again: a single pixel
// stays. Set on the X window itself, in its own (physical) pixels.
void GtkWindowPort::recheck_held_shape() {
  if (held_ && window_) apply_drawn_shape(window_);
}

void GtkWindowPort::apply_drawn_shape(GtkWidget* w) {
  GdkWindow* g = gtk_widget_get_window(w);
  if (!g || !GDK_IS_X11_WINDOW(g)) return;
  Display* dpy = GDK_WINDOW_XDISPLAY(g);
  const Window xid = GDK_WINDOW_XID(g);
  const std::optional<std::vector<ScreenBox>>& pieces = drawn_pieces_ ? drawn_pieces_ : region_pieces_;
  const bool composited = screen_composited_now(w);
  shape_composited_ = composited;
  held_ = false;
  if (!pieces || composited) {
    shown_.reset();
    held_since_.reset();
    XShapeCombineMask(dpy, xid, ShapeBounding, 0, 0, None, ShapeSet);
    XFlush(dpy);
    return;
  }
  cairo_region_t* wanted = cairo_region_create();
  for (const ScreenBox& p : *pieces) {
    if (p.right <= p.left || p.bottom <= p.top) continue;
    const cairo_rectangle_int_t r{p.left, p.top, p.right - p.left, p.bottom - p.top};
    cairo_region_union_rectangle(wanted, &r);
  }
  cairo_region_t* shown = cairo_region_copy(wanted);
  cairo_region_t* fresh = cairo_region_copy(wanted);
  if (shown_) cairo_region_subtract(fresh, shown_.get());
  const auto now = std::chrono::steady_clock::now();
  if (!cairo_region_is_empty(fresh) && painted_share(w, fresh) < 0.5) {
    if (!held_since_) held_since_ = now;
    // A page that never paints what it reports (or a view that cannot be read) is shown all the
    // same after a while, rather than never.
    if (now - *held_since_ < kHeldAtMost) {
      if (shown_) {
        cairo_region_intersect(shown, shown_.get());
      } else {
        cairo_region_subtract(shown, wanted);
      }
      held_ = true;
    }
  }
  if (!held_) held_since_.reset();
  cairo_region_destroy(fresh);
  cairo_region_destroy(wanted);
  shown_.reset(shown);
  if (held_ && !recheck_timer_) {
    // Looked at again after every draw of the window and, between draws, every 250 ms.
    recheck_timer_ = g_timeout_add(
        250,
        +[](gpointer d) -> gboolean {
          auto* p = static_cast<GtkWindowPort*>(d);
          p->recheck_timer_ = 0;
          p->recheck_held_shape();
          return G_SOURCE_REMOVE;
        },
        this);
  }
  std::vector<XRectangle> rects;
  for (int i = 0; i < cairo_region_num_rectangles(shown); ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(shown, i, &r);
    rects.push_back(XRectangle{static_cast<short>(r.x), static_cast<short>(r.y), static_cast<unsigned short>(r.width),
                               static_cast<unsigned short>(r.height)});
  }
  if (rects.empty()) rects.push_back(XRectangle{0, 0, 1, 1});
  XShapeCombineRectangles(dpy, xid, ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet,
                          YXBanded);
  XFlush(dpy);
}

void GtkWindowPort::RegionDeleter::operator()(cairo_region_t* region) const { cairo_region_destroy(region); }

double GtkWindowPort::painted_share(GtkWidget* w, const cairo_region_t* area) {
  GtkWidget* page = gtk_bin_get_child(GTK_BIN(w));
  if (!page || !gtk_widget_is_drawable(page)) return 0.0;
  // The web view as it stands, drawn whole into a picture of the window's size in its own
  // (physical) pixels: drawn in part (a picture of the area's box alone), it leaves some of what
  // it shows out.
  const int s = std::max(1, gtk_widget_get_scale_factor(w));
  int px = 0, py = 0;
  gtk_widget_translate_coordinates(page, w, 0, 0, &px, &py);
  const int width = gtk_widget_get_allocated_width(w) * s, height = gtk_widget_get_allocated_height(w) * s;
  if (width <= 0 || height <= 0) return 0.0;
  cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_surface_set_device_scale(picture, s, s);
  cairo_t* cr = cairo_create(picture);
  cairo_translate(cr, px, py);
  gtk_widget_draw(page, cr);
  cairo_destroy(cr);
  cairo_surface_flush(picture);
  const unsigned char* data = cairo_image_surface_get_data(picture);
  const int stride = cairo_image_surface_get_stride(picture);
  cairo_region_t* inside = cairo_region_copy(area);
  const cairo_rectangle_int_t whole{0, 0, width, height};
  cairo_region_intersect_rectangle(inside, &whole);
  std::uint64_t all = 0, painted = 0;
  for (int i = 0; i < cairo_region_num_rectangles(inside); ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(inside, i, &r);
    for (int y = r.y; y < r.y + r.height; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
      for (int x = r.x; x < r.x + r.width; ++x) painted += (row[x] >> 24) != 0 ? 1 : 0;
    }
    all += static_cast<std::uint64_t>(r.width) * static_cast<std::uint64_t>(r.height);
  }
  cairo_region_destroy(inside);
  cairo_surface_destroy(picture);
  return all == 0 ? 1.0 : static_cast<double>(painted) / static_cast<double>(all);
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
  return with_window([this](GtkWidget* w) {
    // A window mapped without a time of its own, or with one older than the user's last input
    // elsewhere, is held back by the window manager as one that came late, and marked as
    // demanding attention (a notification on some desktops). Mapped with the server's time it is
    // not; not being focusable, it takes no focus either.
    if (!gtk_window_get_accept_focus(GTK_WINDOW(w))) {
      gtk_window_set_focus_on_map(GTK_WINDOW(w), TRUE);
      gtk_widget_realize(w);
      GdkWindow* g = gtk_widget_get_window(w);
      if (g && GDK_IS_X11_WINDOW(g)) {
        const guint32 now = gdk_x11_get_server_time(g);
        gdk_x11_window_set_user_time(g, now);
        if (first_shown_ == 0) first_shown_ = now;
      }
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
      // would take that for the user leaving it), and the focus comes back with the window. The
      // X server says whether it has it (GTK's active window may be the pointer root's).
      GdkWindow* g = gtk_widget_get_window(w);
      focus_back_ = g && GDK_IS_X11_WINDOW(g) ? holds_keyboard(g) : gtk_window_is_active(win);
      swallow_focus_out_ = focus_back_;
      gtk_widget_hide(w);
    } else {
      if (!hidden_at_) return;
      // Mapped again where it stood. The window manager gives it the focus when it had it, and
      // else leaves the focus where it is: a window that did not have the focus is mapped not
      // focusable and stays so (its focus is asked for again when the page needs it), since the
      // window manager's offer of the focus for the map may come at any time after it. With the
      // server's time as its own it is not taken for a window held back from the focus (marked
      // as demanding attention).
      gtk_window_move(win, hidden_at_->first, hidden_at_->second);
      hidden_at_.reset();
      const bool focusable = gtk_window_get_accept_focus(win);
      if (!focus_back_) {
        end_focus_request();
        if (focusable) gtk_window_set_accept_focus(win, FALSE);
      }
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
  if (focus_back_) {
    focus_back_ = false;
    // Asked for once more, in case the window manager did not give it with the map.
    GdkWindow* g = gtk_widget_get_window(w);
    if (g && GDK_IS_X11_WINDOW(g)) {
      gtk_window_present_with_time(win, gdk_x11_get_server_time(g));
      // Settled as any request: a window the focus did not come back to (the window manager
      // refused it, or was replaced meanwhile) is not left taking the focus.
      if (gtk_window_get_accept_focus(win)) await_focus_answer(w);
    }
  }
}

}  // namespace desktop::shell
