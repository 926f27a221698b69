/*
 * One worker thread waits on a condition variable until the earliest entry of a time-ordered
 * multimap is due, then runs it with the mutex released. The thread starts with the first job; a
 * new job or the destructor wakes it to look again.
 */
#include "app/deadline_clock.h"

#include <pthread.h>

#include <exception>

#include "platform/events.h"

namespace desktop {

DeadlineClock::DeadlineClock(std::string thread_name) : name_(std::move(thread_name)) {}

DeadlineClock::~DeadlineClock() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    jobs_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DeadlineClock::run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (stop_) return;
  jobs_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { loop(); });
    // Linux takes at most 15 characters plus the terminating null here and refuses a longer name
    // instead of cutting it.
    pthread_setname_np(thread_.native_handle(), name_.substr(0, 15).c_str());
  }
  cv_.notify_all();
}

void DeadlineClock::loop() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (jobs_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = jobs_.begin();
    // A copy: the job may be dropped (the destructor) while this waits.
    const auto due = first->first;
    if (std::chrono::steady_clock::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    auto fn = std::move(first->second);
    jobs_.erase(first);
    // Unlocked while the job runs, so that the job itself may call run_after without deadlocking.
    lock.unlock();
    try {
      fn();
    } catch (const std::exception& e) {
      diag::error("desktop::app", "a timed job failed", {{"error", e.what()}});
    }
    lock.lock();
  }
}

}  // namespace desktop
