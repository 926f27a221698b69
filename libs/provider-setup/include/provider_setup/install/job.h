// A background install or download: its progress record shared with the page's polls, the
// cancel flag that travels with it, the error of every install step and the final outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace provider_setup::install {

enum class JobState { Running = 0, Done = 1, Failed = 2, Cancelled = 3 };
const char* job_state_name(JobState s);  // "running", "done", "failed", "cancelled"

struct JobStatus {
  JobState state = JobState::Running;
  std::string phase;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::string message;
};

// {"state","phase","done_bytes","total_bytes","message"}
nlohmann::ordered_json to_json(const JobStatus& s);

class JobHandle {
 public:
  JobHandle(std::string phase, std::uint64_t total) : phase_(std::move(phase)), total_(total) {}

  void set_phase(std::string phase);
  void set_total(std::uint64_t total);
  void add_done(std::uint64_t bytes);
  void set_progress(std::uint64_t done, std::uint64_t total);
  JobStatus snapshot() const;
  // Records the outcome once; later calls change nothing.
  void finish(JobState state, std::string message);

 private:
  mutable std::mutex mutex_;
  std::string phase_;
  std::string message_;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
  JobState state_ = JobState::Running;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct JobContext {
  std::shared_ptr<JobHandle> handle;
  CancelFlag cancel;
  bool cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }
};

// Cancelled (display text "cancelled") or Failed with the user's message.
class InstallError {
 public:
  static InstallError cancelled() { return InstallError(true, "cancelled"); }
  static InstallError failed(std::string message) { return InstallError(false, std::move(message)); }
  InstallError() = default;
  bool is_cancelled() const { return cancelled_; }
  const std::string& message() const { return message_; }

 private:
  InstallError(bool c, std::string m) : cancelled_(c), message_(std::move(m)) {}
  bool cancelled_ = false;
  std::string message_;
};

template <class T>
using InstallResult = vq::Result<T, InstallError>;

// A new job: running, done 0, message "".
JobContext job_new(std::string phase, std::uint64_t total);
JobStatus job_snapshot(const JobHandle& h);
// Success: done with the text; Cancelled: "Cancelled. Nothing was installed."; Failed: its text.
void job_finish(JobHandle& h, const InstallResult<std::string>& outcome);

inline constexpr const char* kCancelledMessage = "Cancelled. Nothing was installed.";

}  // namespace provider_setup::install
