// The in-memory stand-in for child processes.
#include "platform/process.h"

namespace platform::process {

vq::Result<Started, std::string> FakeProcesses::spawn(const Command& command) {
  std::uint32_t pid = 0;
  std::function<void(std::uint32_t, const Command&)> hook;
  std::string binding;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the failure check, so commands() also lists spawns that failed.
    commands_.push_back(command);
    if (failure_) return vq::fail(*failure_);
    pid = next_++;
    children_[pid] = true;
    // The hook and the binding are copied under the lock, so a concurrent setter cannot change
    // them during this spawn.
    hook = hook_;
    binding = binding_;
  }
  // Runs without the lock so that the hook can call back into this object, for example exit(pid,
  // ...), which takes the same mutex. The child already counts as alive here.
  if (hook) hook(pid, command);
  return Started{pid, binding};
}

bool FakeProcesses::alive(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = children_.find(pid);
  // An unknown pid and an ended child both give false.
  return it != children_.end() && it->second;
}

std::optional<std::string> FakeProcesses::exit_reason(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = exit_reasons_.find(pid);
  if (it == exit_reasons_.end()) return std::nullopt;
  return it->second;
}

void FakeProcesses::stop(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  // Happens before the running check, so stopping a child that has already exited still clears its
  // reason.
  exit_reasons_.erase(pid);
  auto it = children_.find(pid);
  // Only a running child is recorded as stopped; a second stop adds no duplicate.
  if (it == children_.end() || !it->second) return;
  it->second = false;
  stopped_.push_back(pid);
}

vq::Result<std::uint32_t, std::string> FakeProcesses::spawn_detached(const Command& command) {
  std::lock_guard lock(mutex_);
  detached_.push_back(command);
  if (failure_) return vq::fail(*failure_);
  // Detached processes draw pids from the same counter as children but are not entered in
  // children_, so alive() is false for them and running() leaves them out.
  return next_++;
}

void FakeProcesses::set_spawn_failure(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  // Stays in force for both kinds of spawn until it is set to an empty optional.
  failure_ = std::move(error);
}

void FakeProcesses::set_binding(std::string binding) {
  std::lock_guard lock(mutex_);
  binding_ = std::move(binding);
}

void FakeProcesses::on_spawn(std::function<void(std::uint32_t, const Command&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void FakeProcesses::exit(std::uint32_t pid, std::string reason) {
  std::lock_guard lock(mutex_);
  // A child that was stopped or has already exited is left alone, so the first exit reason is
  // kept.
  if (auto it = children_.find(pid); it != children_.end() && it->second) {
    it->second = false;
    exit_reasons_[pid] = std::move(reason);
  }
}

std::vector<Command> FakeProcesses::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::vector<std::uint32_t> FakeProcesses::running() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> out;
  for (const auto& [pid, running] : children_) {
    if (running) out.push_back(pid);
  }
  return out;
}

std::vector<std::uint32_t> FakeProcesses::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::vector<Command> FakeProcesses::detached() const {
  std::lock_guard lock(mutex_);
  return detached_;
}

}  // namespace platform::process
