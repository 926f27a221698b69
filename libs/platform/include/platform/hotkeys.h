// System-wide keyboard shortcuts, delivered to one thread like a thread message queue: the
// thread that opened the queue registers and unregisters combinations and waits for the next
// message (a press of a registered combination, or an on/off request another thread posted).
// The Linux backend has its own X connection and grabs each combination on the root window;
// the fake keeps everything in memory.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/result.h"

namespace platform {

enum class HotkeyKey { Enter, Space, Backspace, Left, Right, H };

struct HotkeyCombo {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  HotkeyKey key = HotkeyKey::Enter;
  auto operator<=>(const HotkeyCombo&) const = default;
};

struct HotkeyMessage {
  enum class Kind { Press, Request, Closed };
  Kind kind = Kind::Closed;
  std::uint32_t id = 0;  // Press: the id the combination was registered under
  bool on = false;       // Request: the posted value
  // Press: the window system's time of the key press (X server milliseconds; 0 when unknown),
  // which a focus request made for it carries past focus-stealing prevention.
  std::uint32_t time = 0;
};

class HotkeyQueue {
 public:
  virtual ~HotkeyQueue() = default;

  // Any thread: queues an on/off request for the owning thread. False when the queue is closed.
  virtual bool post(bool on) = 0;
  // Any thread: the owner's next() returns Closed from now on.
  virtual void close() = 0;

  // Owning thread only. False when the combination cannot be had (another program holds it).
  // Holding the combination down gives one press, however long it is held.
  virtual bool register_combo(std::uint32_t id, const HotkeyCombo& combo) = 0;
  virtual void unregister(std::uint32_t id) = 0;
  // Waits for the next message.
  virtual HotkeyMessage next() = 0;
};

// Opens the X server of $DISPLAY on a connection of the calling thread, which owns the queue.
vq::Result<std::unique_ptr<HotkeyQueue>, std::string> open_x11_hotkeys();

class FakeHotkeyQueue : public HotkeyQueue {
 public:
  // Combinations another program holds.
  void set_taken(std::set<HotkeyCombo> taken);
  // A press of the combination (at the window system's time `time`): delivered when it is
  // registered, else dropped.
  void press(const HotkeyCombo& combo, std::uint32_t time = 0);
  // A press message with any id (as a stray system message would be).
  void deliver_press(std::uint32_t id);
  // Requests are swallowed instead of delivered (the owner never answers).
  void swallow_requests(bool on);
  std::map<std::uint32_t, HotkeyCombo> registered() const;

  bool post(bool on) override;
  void close() override;
  bool register_combo(std::uint32_t id, const HotkeyCombo& combo) override;
  void unregister(std::uint32_t id) override;
  HotkeyMessage next() override;

 private:
  void push(HotkeyMessage m);
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<HotkeyMessage> queue_;
  std::set<HotkeyCombo> taken_;
  std::map<std::uint32_t, HotkeyCombo> registered_;
  bool closed_ = false;
  bool swallow_ = false;
};

}  // namespace platform
