// What the commands need from the outside world. The window shell implements these with
// GTK/X11; fake_ports.h has in-memory versions for tests, velquin-dev and the test host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace desktop {

// Screen pixels: left, top, right, bottom.
struct ScreenBox {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const ScreenBox&) const = default;
};

struct MonitorInfo {
  std::string name;
  std::int32_t x = 0, y = 0;                 // position in screen pixels
  std::uint32_t width = 0, height = 0;       // size in screen pixels
  double scale = 1.0;                        // scale factor
  ScreenBox work_area;                       // area not covered by panels
  bool primary = false;                      // the desktop's primary monitor
};

// The window traits the diagnostics report (the Windows extended-style bits they map to:
// topmost 0x8, non-activating 0x8000000, click-through 0x20).
struct WindowTraits {
  bool topmost = false;
  bool non_activating = false;
  bool click_through = false;
};

// The overlay window, as the commands act on it. Every call may come from the event-loop
// thread; the implementation marshals to its own thread where it must.
class WindowPort {
 public:
  virtual ~WindowPort() = default;

  virtual std::string label() const = 0;  // "overlay"

  // Asks to exclude the window from screen capture (or to stop doing so). Returns whether
  // the window is now really excluded; a platform without capture protection returns false.
  virtual bool set_content_protection(bool on) = 0;
  // Whether the window is really excluded from screen capture now.
  virtual bool content_protection_applied() const = 0;
  // Whether this desktop can exclude a window from screen capture at all (X11 cannot).
  virtual bool content_protection_available() const = 0;

  virtual vq::Result<void, std::string> set_focusable(bool focusable) = 0;
  virtual vq::Result<bool, std::string> has_focus() = 0;
  // Asks for the keyboard focus. `input_time` is the window system's time of the user input
  // that asked for it (a global shortcut's key press), 0 when there is none: a window manager
  // that prevents focus stealing lets a request through only when it is not older than the
  // user's last input elsewhere.
  virtual vq::Result<void, std::string> focus(std::uint32_t input_time) = 0;
  // Shows the window without taking the focus.
  virtual vq::Result<void, std::string> show() { return {}; }
  // Show, restore and raise the window and give it the focus.
  virtual vq::Result<void, std::string> bring_to_front() = 0;

  // Diagnostics; each query gives none when the window system cannot answer.
  virtual std::int64_t native_handle() const = 0;  // 0 when unavailable
  virtual std::optional<ScreenBox> window_box() const = 0;
  virtual std::optional<WindowTraits> traits() const = 0;
  virtual std::optional<double> scale_factor() const = 0;
  // Bounding box of the window's region (window pixels, relative to its top-left corner); none
  // when the window has no region.
  virtual std::optional<ScreenBox> region_box() const = 0;

  // Placement and click-through region.
  virtual vq::Result<std::vector<MonitorInfo>, std::string> monitors() const = 0;
  // Moves and resizes the window in one request (x, y, width, height in physical pixels) and
  // returns the box where the window manager put it (physical pixels), or none while the window
  // is not on the screen (it is placed when it is shown).
  virtual vq::Result<std::optional<ScreenBox>, std::string> place(std::int32_t x, std::int32_t y, std::uint32_t width,
                                                                  std::uint32_t height) = 0;
  // Cuts the window to the union of the pieces, in physical pixels relative to the window's
  // top-left corner: outside them it is neither drawn nor hit (no pieces: nothing is).
  virtual vq::Result<void, std::string> set_region(const std::vector<ScreenBox>& pieces) = 0;
  // Lets every click pass through the window (true) or lets the window take the mouse again.
  virtual vq::Result<void, std::string> set_ignore_mouse(bool ignore) {
    (void)ignore;
    return {};
  }
  // Whether the screen blends a window's transparent pixels with what lies below (a compositing
  // manager runs). Without it a transparent window is drawn opaque.
  virtual bool composited() const { return true; }
  // Draws only the pieces (physical pixels relative to the window) and leaves the mouse alone;
  // none: drawn as the region cuts it (the whole window where there is none). For a screen
  // without compositing: polling mode's rectangles, and the rectangles of either mode that are
  // not backdrops. A screen that blends the window's pixels always shows the whole window.
  virtual vq::Result<void, std::string> set_drawn_region(const std::optional<std::vector<ScreenBox>>& pieces) {
    (void)pieces;
    return {};
  }

  // The monitor the window stands on now, in physical pixels; none when it is on none.
  virtual vq::Result<std::optional<MonitorInfo>, std::string> current_monitor() const {
    return vq::fail(std::string("the window system cannot tell the window's monitor"));
  }
  // Takes the window off the screen for one of its own screenshots (where capture protection
  // cannot keep it out of the picture) and puts it back as it was, the keyboard focus where it
  // was.
  virtual vq::Result<void, std::string> set_capture_hidden(bool hidden) {
    (void)hidden;
    return {};
  }
};

// The running application.
class AppPort {
 public:
  virtual ~AppPort() = default;
  // Ends the event loop with this exit code; returns to the caller.
  virtual void exit(int code) = 0;
  // Sends a page event (name already checked, payload a JSON text) to every web view.
  // Callable from any thread.
  virtual vq::Result<void, std::string> emit(const std::string& event, const std::string& payload_json) = 0;
  // As emit, for an event that must not be lost while no page listens for it (the page is still
  // starting, or loading again after its web process ended): it is sent again until a page
  // hears it. Callable from any thread.
  virtual vq::Result<void, std::string> emit_until_heard(const std::string& event, const std::string& payload_json) {
    return emit(event, payload_json);
  }
  virtual std::string version() const = 0;
};

// The system's file-open dialog for choosing an export file to import. Called from a worker
// thread; the implementation shows the dialog where its toolkit needs it and waits.
class ImportPicker {
 public:
  virtual ~ImportPicker() = default;
  // The chosen file's full path; none when the user cancelled; or the error text.
  virtual vq::Result<std::optional<std::string>, std::string> pick_import_file() = 0;
  // Velquin is quitting: an open dialog closes and its pick is refused, as is every later one.
  // Callable from any thread; returns at once.
  virtual void close_for_quit() {}
};

}  // namespace desktop
