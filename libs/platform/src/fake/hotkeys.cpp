/*
 * Simulates a hotkey registry and its message queue in memory. Presses and posted requests pass
 * through push into one queue, which next drains in arrival order, blocking while it is empty. The
 * mutex guards the registry, the queue and the flags; push locks it itself, so its callers must
 * have released it first.
 */
#include "platform/hotkeys.h"

namespace platform {

void FakeHotkeyQueue::set_taken(std::set<HotkeyCombo> taken) {
  std::lock_guard lock(mutex_);
  taken_ = std::move(taken);
}

void FakeHotkeyQueue::press(const HotkeyCombo& combo, std::uint32_t time) {
  std::uint32_t id = 0;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [rid, rc] : registered_) {
      if (rc == combo) id = rid;
    }
  }
  // Zero means that no registration matched, so ids in use have to be nonzero for a press to
  // arrive.
  if (id != 0) push({HotkeyMessage::Kind::Press, id, false, time});
}

void FakeHotkeyQueue::deliver_press(std::uint32_t id) { push({HotkeyMessage::Kind::Press, id, false}); }

void FakeHotkeyQueue::swallow_requests(bool on) {
  std::lock_guard lock(mutex_);
  swallow_ = on;
}

std::map<std::uint32_t, HotkeyCombo> FakeHotkeyQueue::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

bool FakeHotkeyQueue::post(bool on) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // A swallowed request still reports success, although next will not see it.
    if (swallow_) return true;
  }
  push({HotkeyMessage::Kind::Request, 0, on});
  return true;
}

void FakeHotkeyQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  cv_.notify_all();
}

bool FakeHotkeyQueue::register_combo(std::uint32_t id, const HotkeyCombo& combo) {
  std::lock_guard lock(mutex_);
  if (taken_.count(combo) != 0) return false;
  for (const auto& [rid, rc] : registered_) {
    // The same id may register its combo again; a different id holding it causes a refusal.
    if (rc == combo && rid != id) return false;
  }
  registered_[id] = combo;
  return true;
}

void FakeHotkeyQueue::unregister(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  registered_.erase(id);
}

HotkeyMessage FakeHotkeyQueue::next() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  // Closing takes precedence over queued messages: they are dropped and a default message is
  // returned.
  if (closed_) return {};
  HotkeyMessage m = queue_.front();
  queue_.pop_front();
  return m;
}

void FakeHotkeyQueue::push(HotkeyMessage m) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  queue_.push_back(m);
  cv_.notify_all();
}

}  // namespace platform
