// The overlay window's state hub and the services of it that the application commands use.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "app/ports.h"
#include "ipc/args.h"

namespace desktop {

// An interactive rectangle of the page in logical pixels.
struct Rect {
  double x = 0, y = 0, w = 0, h = 0, r = 0;
  bool operator==(const Rect&) const = default;
};

// The Rect argument kind: an object with x, y, w, h, r (all required, numbers) or an array of
// the five numbers.
const ipc::RecordKind<Rect>& rect_kind();
ipc::OJson rect_json(const Rect& rect);

class Overlay {
 public:
  // Flags read and written without a lock from any thread.
  std::atomic<bool> polling_mode{false};        // click-through by polling instead of a region
  std::atomic<bool> protection_wanted{false};   // the requested capture protection
  std::atomic<bool> focused{true};              // the window accepts keyboard focus
  std::atomic<std::uint64_t> topmost_reasserts{0};

  std::vector<Rect> rects() const;
  // Replaces the rectangles and counts the change.
  void set_rects(std::vector<Rect> rects);
  std::uint64_t change_counter() const;

  std::string label() const;
  void set_label(std::string label);
  std::uint64_t monitor_index() const;
  void set_monitor_index(std::uint64_t index);
  double margin() const;
  void set_margin(double margin);

 private:
  mutable std::mutex mutex_;
  std::vector<Rect> rects_;
  std::uint64_t changes_ = 0;
  std::string label_;
  std::uint64_t monitor_index_ = 0;
  double margin_ = 0;
};

// Sets the focused flag; when it was clear makes the window focusable; focuses the window
// unless it already has the focus. Errors of the window are dropped.
void focus_overlay_window(Overlay& overlay, WindowPort& window);

// Clears the focused flag; only when it was set makes the window not focusable.
void release_overlay_window(Overlay& overlay, WindowPort& window);

// Records the wish and asks the window; returns whether protection is really applied.
bool set_overlay_protection(Overlay& overlay, WindowPort& window, bool on);

// The `get_status` record (OverlayDiagnostics). Never fails.
ipc::OJson overlay_diagnostics(const Overlay& overlay, const WindowPort& window);

}  // namespace desktop
