// Keeping a window above the others. The Linux backend watches the window manager's active
// window (_NET_ACTIVE_WINDOW on the root, on an X connection of its own), reads and asks for the
// "above" state (_NET_WM_STATE_ABOVE) and raises the window; the fake keeps it in memory.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/result.h"

namespace platform {

// A window that became the active one.
struct Activation {
  std::uint64_t window = 0;   // 0: no window is active
  bool own_process = false;   // the window belongs to this process
  bool desktop = false;       // the desktop itself (the root or a desktop-type window)
  // The window's area in screen pixels (left, top, right, bottom); none when it cannot be read.
  std::optional<std::array<std::int32_t, 4>> area;
};

class StackingWatch {
 public:
  virtual ~StackingWatch() = default;
  // Owner thread: waits for the next change of the active window; none once closed.
  virtual std::optional<Activation> next() = 0;
  // Any thread: next() returns none from now on.
  virtual void close() = 0;
  // Owner thread: whether the window is kept above the others now.
  virtual bool is_above(std::uint64_t window) = 0;
  // Owner thread: asks for the window to be kept above and raises it.
  virtual void keep_above(std::uint64_t window) = 0;
};

vq::Result<std::unique_ptr<StackingWatch>, std::string> open_x11_stacking_watch();

class FakeStackingWatch : public StackingWatch {
 public:
  void activate(Activation a);
  void set_above(std::uint64_t window, bool above);
  int keep_above_calls() const;

  std::optional<Activation> next() override;
  void close() override;
  bool is_above(std::uint64_t window) override;
  void keep_above(std::uint64_t window) override;
  // Waits until next() has taken every queued activation and is waiting again (or closed).
  bool wait_idle(int timeout_ms);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Activation> queue_;
  std::set<std::uint64_t> above_;
  bool closed_ = false;
  bool waiting_ = false;
  int keep_above_calls_ = 0;
};

}  // namespace platform
