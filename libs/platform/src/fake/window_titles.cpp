#include "platform/window_titles.h"

namespace platform {

void FakeWindowTitles::set(std::vector<std::string> titles) {
  std::lock_guard lock(mutex_);
  titles_ = std::move(titles);
}

std::vector<std::string> FakeWindowTitles::visible_titles() {
  std::lock_guard lock(mutex_);
  ++calls_;
  return titles_;
}

int FakeWindowTitles::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace platform
