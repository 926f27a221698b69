/*
 * Keeps a mutex-guarded list of listeners in memory and answers port queries with copies in the
 * order they were added; duplicates are kept, and a port with no match gives an empty vector.
 */
#include "platform/listeners.h"

namespace platform::net {

void FakeListenerTable::add(Listener l) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(l);
}

void FakeListenerTable::clear() {
  std::lock_guard lock(mutex_);
  listeners_.clear();
}

void FakeListenerTable::set_own_uid(std::uint32_t uid) {
  std::lock_guard lock(mutex_);
  own_uid_ = uid;
}

std::vector<Listener> FakeListenerTable::listening_on(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  std::vector<Listener> out;
  for (const auto& l : listeners_) {
    if (l.port == port) out.push_back(l);
  }
  return out;
}

std::uint32_t FakeListenerTable::own_uid() {
  std::lock_guard lock(mutex_);
  return own_uid_;
}

}  // namespace platform::net
