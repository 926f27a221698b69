// The Paths hub: two optional file paths taken over from the launch options, each behind its
// own mutex.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace desktop {

class Paths {
 public:
  std::optional<std::string> first() const { std::lock_guard l(first_mutex_); return first_; }
  std::optional<std::string> second() const { std::lock_guard l(second_mutex_); return second_; }
  void set_first(std::optional<std::string> p) { std::lock_guard l(first_mutex_); first_ = std::move(p); }
  void set_second(std::optional<std::string> p) { std::lock_guard l(second_mutex_); second_ = std::move(p); }

 private:
  mutable std::mutex first_mutex_, second_mutex_;
  std::optional<std::string> first_, second_;
};

}  // namespace desktop
