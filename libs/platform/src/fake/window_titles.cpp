/*
 * Returns a preset window list and counts the queries; plain titles are wrapped into windows with
 * an empty second member, and either setter replaces the whole list rather than adding to it.
 */
#include "platform/window_titles.h"

namespace platform {

void FakeWindowTitles::set(std::vector<std::string> titles) {
  std::vector<WindowTitle> windows;
  for (auto& t : titles) windows.push_back({std::move(t), std::nullopt});
  set_windows(std::move(windows));
}

void FakeWindowTitles::set_windows(std::vector<WindowTitle> windows) {
  std::lock_guard lock(mutex_);
  windows_ = std::move(windows);
}

std::vector<WindowTitle> FakeWindowTitles::visible_windows() {
  std::lock_guard lock(mutex_);
  ++calls_;
  return windows_;
}

int FakeWindowTitles::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace platform
