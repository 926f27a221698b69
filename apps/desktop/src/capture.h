// The screenshot held for the next question: at most one JPEG data URL, stored by a capture,
// taken by the ask that attaches it or by discard_screenshot.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "ipc/command_table.h"

namespace desktop {

class App;

class ShotHub {
 public:
  // Replaces what was held.
  void store(std::string data_url) {
    std::lock_guard lock(mutex_);
    shot_ = std::move(data_url);
  }
  // Takes the held screenshot out (the hub is then empty).
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    auto out = std::move(shot_);
    shot_.reset();
    return out;
  }
  bool holds() const {
    std::lock_guard lock(mutex_);
    return shot_.has_value();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> shot_;
};

inline std::optional<std::string> take_screenshot(ShotHub& hub) { return hub.take(); }

// Registers discard_screenshot.
void register_shot_commands(ipc::CommandTable& table, App& app);

}  // namespace desktop
