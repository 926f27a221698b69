/*
 * Serves a preset pointer sample, counting failed requests too, and offers a short wait that wake
 * can cut short.
 */
#include "platform/pointer.h"

#include <algorithm>

namespace platform {

void FakePointerProbe::set(std::optional<PointerSample> sample) {
  std::lock_guard lock(mutex_);
  sample_ = sample;
}

int FakePointerProbe::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

vq::Result<PointerSample, std::string> FakePointerProbe::sample(std::uint64_t) {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (!sample_) return vq::fail(std::string("the window is gone"));
  return *sample_;
}

bool FakePointerProbe::wait_for_motion(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The wait is capped at 8 ms: a timeout of 500 is cut to 8, one of 3 stays 3.
  wake_.wait_for(lock, std::min(timeout, std::chrono::milliseconds(8)), [&] { return woken_; });
  const bool woken = woken_;
  // Clearing the flag lets a wake end one wait, even if it came before that wait began.
  woken_ = false;
  return !woken;
}

void FakePointerProbe::wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  wake_.notify_all();
}

}  // namespace platform
