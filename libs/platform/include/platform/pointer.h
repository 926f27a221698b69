// Where the mouse pointer is, seen from one window: the Linux backend asks the X server of
// $DISPLAY on a connection of its own (one query gives the pointer and the window's origin) and
// hears of the pointer's movements through XInput 2 raw motion, so a follower need not ask
// while nothing moves; the fake answers what a test set.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/result.h"

namespace platform {

// Screen (root) coordinates in physical pixels.
struct PointerSample {
  std::int32_t x = 0, y = 0;                // the pointer
  std::int32_t window_x = 0, window_y = 0;  // the window's top-left corner
  bool operator==(const PointerSample&) const = default;
};

class PointerProbe {
 public:
  virtual ~PointerProbe() = default;
  // Fails when the window is gone or the pointer is on another screen. One thread at a time.
  virtual vq::Result<PointerSample, std::string> sample(std::uint64_t window) = 0;
  // Waits until the pointer may have moved, `timeout` passes or wake() is called; true when it
  // may have moved. Where movements cannot be heard it waits at most 8 ms and says true, so a
  // follower falls back to asking every 8 ms. Same thread as sample().
  virtual bool wait_for_motion(std::chrono::milliseconds timeout) = 0;
  // Ends a wait_for_motion under way (and the next one, when none is); any thread.
  virtual void wake() = 0;
};

vq::Result<std::unique_ptr<PointerProbe>, std::string> open_x11_pointer_probe();

class FakePointerProbe : public PointerProbe {
 public:
  // None: every sample fails.
  void set(std::optional<PointerSample> sample);
  int calls() const;
  vq::Result<PointerSample, std::string> sample(std::uint64_t window) override;
  // Movements cannot be heard: waits min(timeout, 8 ms), as a follower polling.
  bool wait_for_motion(std::chrono::milliseconds timeout) override;
  void wake() override;

 private:
  mutable std::mutex mutex_;
  std::optional<PointerSample> sample_;
  int calls_ = 0;
  bool woken_ = false;
  std::condition_variable wake_;
};

}  // namespace platform
