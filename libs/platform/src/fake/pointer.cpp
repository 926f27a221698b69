#include "platform/pointer.h"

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

}  // namespace platform
