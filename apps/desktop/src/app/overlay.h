// The overlay window's state hub and the services of it that the application commands use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/ports.h"
#include "ipc/args.h"
#include "platform/pointer.h"
#include "platform/stacking.h"

namespace desktop {

// An interactive rectangle of the page in logical pixels. A backdrop (a dialog's dimmed layer)
// takes the mouse like any rectangle but is drawn only where the screen blends the window with
// what lies below: without a compositing manager its translucent pixels would be drawn black.
struct Rect {
  double x = 0, y = 0, w = 0, h = 0, r = 0;
  bool backdrop = false;
  bool operator==(const Rect&) const = default;
};

// The Rect argument kind: an object with x, y, w, h, r (all required, numbers) and an optional
// "backdrop" (a boolean), or an array of the five numbers.
const ipc::RecordKind<Rect>& rect_kind();
ipc::OJson rect_json(const Rect& rect);

class OverlayThreads;

class Overlay {
 public:
  Overlay();
  ~Overlay();  // stops and joins the overlay's threads
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  // The overlay window's X window id, once set up (0 before); read by the watcher threads.
  std::atomic<std::int64_t> native_window{0};
  // Flags read and written without a lock from any thread.
  std::atomic<bool> polling_mode{false};        // click-through by polling instead of a region
  std::atomic<bool> protection_wanted{false};   // the requested capture protection
  std::atomic<bool> focused{true};              // the window accepts keyboard focus
  std::atomic<std::uint64_t> topmost_reasserts{0};

  std::vector<Rect> rects() const;
  // Replaces the rectangles and counts the change.
  void set_rects(std::vector<Rect> rects);
  std::uint64_t change_counter() const;
  // The click-through follower's wake-up: it looks at the pointer again at once when the
  // rectangles or the window's place change, not only when the pointer moves.
  void set_follower_wake(std::function<void()> wake);
  void wake_follower() const;

  std::string label() const;
  void set_label(std::string label);
  std::uint64_t monitor_index() const;
  void set_monitor_index(std::uint64_t index);
  double margin() const;
  void set_margin(double margin);
  // The name of the monitor the overlay was last placed on (empty before the first placement).
  std::string placed_on() const;
  void set_placed_on(std::string name);

  // The threads that set-up starts; they end when the hub goes.
  OverlayThreads& threads() { return *threads_; }
  // Stops and joins them now (before the window goes); later starts are refused.
  void stop_threads();

 private:
  std::unique_ptr<OverlayThreads> threads_;
  mutable std::mutex mutex_;
  std::vector<Rect> rects_;
  std::uint64_t changes_ = 0;
  std::function<void()> wake_follower_;
  std::string label_;
  std::uint64_t monitor_index_ = 0;
  double margin_ = 0;
  std::string placed_on_;
};

// The window's shape for the page's rectangles at a scale factor: the union of the pieces, in
// physical pixels relative to the window (each rectangle's edges scaled outwards to whole
// pixels; a corner radius above half a pixel rounds the corners with diameter r * scale * 2 and
// makes the piece one pixel wider and taller). Pieces are clipped to the X window range.
std::vector<ScreenBox> window_region_pieces(const std::vector<Rect>& rects, double scale);
// The bounding box of a list of pieces; none for no pieces.
std::optional<ScreenBox> pieces_box(const std::vector<ScreenBox>& pieces);

// Cuts the window to the rectangles (at its scale factor, 1.0 when unreadable); the backdrops
// among them take the mouse but are not drawn where the screen does not blend the window.
void apply_window_region(WindowPort& window, const std::vector<Rect>& rects);

// Polling mode's drawing: the whole window where the screen blends transparent pixels (a
// compositing manager runs), else only the rectangles that are not backdrops, since the rest
// would be drawn opaque.
void apply_drawn_region(WindowPort& window, const std::vector<Rect>& rects);

// set_regions: stores the rectangles, counts the change and reshapes the window (region mode:
// drawn and hit; polling mode: drawn, where the screen is not composited).
void set_interactive_rects(Overlay& overlay, WindowPort& window, std::vector<Rect> rects);

// Places the window on the monitor (index modulo the count), inset by the margin times the
// monitor's scale; "monitor {i} -> {x},{y} {w}x{h}" or the window system's error text. Where
// the window manager put the window elsewhere on that monitor the text gives where; elsewhere
// than on that monitor it is a failure.
vq::Result<std::string, std::string> apply_overlay_placement(Overlay& overlay, WindowPort& window, std::uint64_t index);
// next_monitor: the following monitor (cycling), stored, then placed.
vq::Result<std::string, std::string> next_overlay_monitor(Overlay& overlay, WindowPort& window);
// The monitors changed (one came or went, or changed its size or place): the overlay is placed
// again on the monitor it stood on, found by its name (at its index when two share the name), or
// on the primary monitor (else the first) when that one is gone; the index follows. The
// placement's text or error.
vq::Result<std::string, std::string> follow_monitor_change(Overlay& overlay, WindowPort& window);

enum class WindowEvent { Resized, Moved, ScaleChanged, CompositingChanged, Other };
// Window events: a resize, move, scale change or a change of the screen's compositing shapes the
// window again.
void reapply_region_on_event(Overlay& overlay, WindowPort& window, WindowEvent event);

// Polling mode's click-through: one evaluation of the pointer against the rectangles, which
// switches the window between taking and ignoring the mouse only when the state changes.
class ClickThroughPoller {
 public:
  ClickThroughPoller(Overlay& overlay, WindowPort& window, platform::PointerProbe& pointer)
      : overlay_(overlay), window_(window), pointer_(pointer) {}
  void step();

 private:
  Overlay& overlay_;
  WindowPort& window_;
  platform::PointerProbe& pointer_;
  std::optional<bool> applied_;  // the last state sent to the window (inside), none: unknown
  std::optional<std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::uint64_t>> last_;
  // The window's scale, read on the GTK main thread when the window's place or the rectangles
  // changed, and at most once a second besides (the desktop's scale setting may change).
  double scale_ = 1.0;
  std::optional<std::tuple<std::int32_t, std::int32_t, std::uint64_t>> scale_for_;
  std::chrono::steady_clock::time_point scale_read_{};
};

// The foreground watcher's reaction to another window becoming active: when the overlay lost its
// place above the others and the new window is not full screen, puts it back and counts that.
void on_foreground_change(Overlay& overlay, WindowPort& window, platform::StackingWatch& stacking,
                          const platform::Activation& activation);

// What set-up needs of the desktop besides the window.
struct OverlayServices {
  std::function<vq::Result<std::unique_ptr<platform::PointerProbe>, std::string>()> open_pointer;
  std::function<vq::Result<std::unique_ptr<platform::StackingWatch>, std::string>()> open_stacking;
};

struct OverlayOptions {
  std::string label = "overlay";
  std::uint64_t monitor = 0;
  double inset = 12.0;
  bool region_mode = false;
  bool protect = true;
};

// The overlay's set-up on its window: placement, on top, protection wish, click-through mode,
// not focusable, shown; then the delayed placement, the click-through poller and the
// foreground watcher. Fails with "no window labelled '{label}'" or the placement's error.
vq::Result<void, std::string> setup_overlay(Overlay& overlay, std::shared_ptr<WindowPort> window,
                                            const OverlayOptions& options, OverlayServices services);

// Writes the diagnostics record (JSON indented by two spaces) to the file after 3.5 s, once.
void start_overlay_diagnostics_writer(Overlay& overlay, std::shared_ptr<WindowPort> window, std::filesystem::path path);

// Sets the focused flag; when it was clear makes the window focusable; focuses the window
// unless it already has the focus. `input_time`: the window system's time of the key press that
// asked for it (0: none). Errors of the window are dropped.
void focus_overlay_window(Overlay& overlay, WindowPort& window, std::uint32_t input_time = 0);

// Clears the focused flag; only when it was set makes the window not focusable.
void release_overlay_window(Overlay& overlay, WindowPort& window);

// Records the wish and asks the window; returns whether protection is really applied.
bool set_overlay_protection(Overlay& overlay, WindowPort& window, bool on);

// The `get_status` record (OverlayDiagnostics). Never fails.
ipc::OJson overlay_diagnostics(const Overlay& overlay, const WindowPort& window);

}  // namespace desktop
