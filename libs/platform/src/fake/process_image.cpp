/*
 * Answers lookups of image paths and parent ids from two independent tables under one mutex, so a
 * pid may have either without the other, and a missing entry gives an empty optional.
 */
#include "platform/process_image.h"

namespace platform {

void FakeProcessImages::set(std::uint32_t pid, std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  if (path) paths_[pid] = std::move(*path);
  else paths_.erase(pid);
}

std::optional<std::string> FakeProcessImages::image_path(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = paths_.find(pid);
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}

void FakeProcessImages::set_parent(std::uint32_t pid, std::uint32_t parent) {
  std::lock_guard lock(mutex_);
  // Setting a parent again replaces the earlier one.
  parents_[pid] = parent;
}

std::optional<std::uint32_t> FakeProcessImages::parent(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = parents_.find(pid);
  if (it == parents_.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform
