/*
 * Holds the progress and final state of one install job so that the work and status requests can
 * run on different threads. The setters and snapshot lock the same mutex, so a reader never sees
 * half of an update. job_finish turns an install's result into a final state, and to_json shapes a
 * snapshot for output.
 */
#include "provider_setup/install/job.h"

namespace provider_setup::install {

const char* job_state_name(JobState s) {
  switch (s) {
    case JobState::Running: return "running";
    case JobState::Done: return "done";
    case JobState::Failed: return "failed";
    // Cancelled lands here, and so would a value outside the enum, so the name is never null.
    default: return "cancelled";
  }
}

nlohmann::ordered_json to_json(const JobStatus& s) {
  nlohmann::ordered_json j;
  j["state"] = job_state_name(s.state);
  j["phase"] = s.phase;
  j["done_bytes"] = s.done_bytes;
  j["total_bytes"] = s.total_bytes;
  j["message"] = s.message;
  return j;
}

void JobHandle::set_phase(std::string phase) {
  std::lock_guard l(mutex_);
  phase_ = std::move(phase);
}

void JobHandle::set_total(std::uint64_t total) {
  std::lock_guard l(mutex_);
  total_ = total;
}

void JobHandle::add_done(std::uint64_t bytes) {
  std::lock_guard l(mutex_);
  done_ += bytes;
}

// Both counts change under one lock, so no snapshot pairs a new done with an old total.
void JobHandle::set_progress(std::uint64_t done, std::uint64_t total) {
  std::lock_guard l(mutex_);
  done_ = done;
  total_ = total;
}

JobStatus JobHandle::snapshot() const {
  std::lock_guard l(mutex_);
  return {state_, phase_, done_, total_, message_};
}

void JobHandle::finish(JobState state, std::string message) {
  std::lock_guard l(mutex_);
  // The first final state wins: after Cancelled, a late Done changes neither state nor message.
  if (state_ != JobState::Running) return;
  state_ = state;
  message_ = std::move(message);
}

JobContext job_new(std::string phase, std::uint64_t total) {
  return {std::make_shared<JobHandle>(std::move(phase), total), std::make_shared<std::atomic<bool>>(false)};
}

JobStatus job_snapshot(const JobHandle& h) { return h.snapshot(); }

void job_finish(JobHandle& h, const InstallResult<std::string>& outcome) {
  if (outcome) {
    h.finish(JobState::Done, *outcome);
  } else if (outcome.error().is_cancelled()) {
    h.finish(JobState::Cancelled, kCancelledMessage);
  } else {
    h.finish(JobState::Failed, outcome.error().message());
  }
}

}  // namespace provider_setup::install
