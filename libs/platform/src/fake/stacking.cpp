/*
 * Simulates a stream of window activations and a set of windows marked as above, both under one
 * mutex. One condition variable serves both sides: next waits for an activation or a close, and
 * wait_idle waits for the consumer to come back to next with the queue empty.
 */
#include <chrono>

#include "platform/stacking.h"

namespace platform {

void FakeStackingWatch::activate(Activation a) {
  std::lock_guard lock(mutex_);
  queue_.push_back(a);
  cv_.notify_all();
}

void FakeStackingWatch::set_above(std::uint64_t window, bool above) {
  std::lock_guard lock(mutex_);
  if (above) {
    above_.insert(window);
  } else {
    above_.erase(window);
  }
}

int FakeStackingWatch::keep_above_calls() const {
  std::lock_guard lock(mutex_);
  return keep_above_calls_;
}

std::optional<Activation> FakeStackingWatch::next() {
  std::unique_lock lock(mutex_);
  // Set and announced even when activations are queued, which is why wait_idle also checks that
  // the queue is empty.
  waiting_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  waiting_ = false;
  // Once closed, activations still in the queue are not delivered.
  if (closed_) return std::nullopt;
  Activation a = queue_.front();
  queue_.pop_front();
  return a;
}

void FakeStackingWatch::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  cv_.notify_all();
}

bool FakeStackingWatch::is_above(std::uint64_t window) {
  std::lock_guard lock(mutex_);
  return above_.count(window) > 0;
}

void FakeStackingWatch::keep_above(std::uint64_t window) {
  std::lock_guard lock(mutex_);
  ++keep_above_calls_;
  above_.insert(window);
}

bool FakeStackingWatch::wait_idle(int timeout_ms) {
  std::unique_lock lock(mutex_);
  // False means the time ran out; a closed watch counts as idle whatever is queued.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return closed_ || (queue_.empty() && waiting_); });
}

}  // namespace platform
