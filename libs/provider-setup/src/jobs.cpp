/*
 * Runs installs and model downloads on background threads and lets callers follow or cancel them
 * by job id. install_start() and model_download_start() check the request, copy what the work
 * needs into a lambda and hand it to start(), which registers the job, starts a thread and returns
 * the id without waiting. status() and cancel() look the job up by that id. One mutex guards the
 * registry, the workers, the targets and the config. shutdown() refuses new jobs, asks the running
 * ones to stop and joins their threads.
 */
#include "provider_setup/jobs.h"

#include <cstdlib>

#include "provider_setup/runtimes.h"
#include "provider_setup/discovery.h"
#include "provider_setup/install/models.h"

namespace provider_setup {

namespace fs = std::filesystem;
using namespace provider_setup::install;

// Accepts a non-empty name of ASCII letters, digits and . : - _ / only: "llama3:8b" passes, "my
// model" fails at the space. The | that model_download_start() puts before the name in its target
// therefore cannot occur inside a valid name.
bool valid_ollama_model_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == ':' || c == '-' || c == '_' || c == '/';
    if (!ok) return false;
  }
  return true;
}

JobsConfig default_jobs_config() {
  JobsConfig c;
  c.runtimes_root = runtimes::runtimes_root;
  c.ollama_dir = runtimes::ollama_user_dir;
  c.speech_catalogue = whisper_catalogue;
  c.speech_models_base = speech_models_base;
  c.download = default_download_options();
  c.lookups = server_lookups();
  c.approved_plan = install::approved_plan;
  return c;
}

Jobs::Jobs(JobsConfig config) : config_(std::move(config)) {}

Jobs::~Jobs() { shutdown(); }

// Calls already under way keep the copy of the config they took, and so do their jobs; only later
// calls see the new one.
void Jobs::set_config(JobsConfig config) {
  std::lock_guard l(mutex_);
  config_ = std::move(config);
}

void Jobs::shutdown() {
  std::vector<Worker> workers;
  {
    std::lock_guard l(mutex_);
    shut_down_ = true;
    // The flag only asks. The work has to look at it and return, so the joins below last until
    // each job has done so.
    for (auto& [id, job] : registry_) job.cancel->store(true);
    // The list is taken under the lock but joined outside it, so status() and cancel() still
    // answer during the wait. start() tests shut_down_ under the same lock, so no worker can join
    // the list after the swap.
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

std::string Jobs::insert(const JobContext& job) {
  // fetch_add returns the value before the addition, so a counter at 4 gives "job5". start() draws
  // from the same counter, which keeps the ids of both apart.
  const std::uint64_t n = counter_.fetch_add(1) + 1;
  std::string id = "job" + std::to_string(n);
  std::lock_guard l(mutex_);
  registry_[id] = job;
  return id;
}

// Hands out a copy, so the caller can go on using the job after the lock is released. handle and
// cancel are pointers, so the copy still reaches the running job.
std::optional<JobContext> Jobs::get(const std::string& id) const {
  std::lock_guard l(mutex_);
  auto it = registry_.find(id);
  if (it == registry_.end()) return std::nullopt;
  return it->second;
}

// The caller must hold mutex_. Setting finished is the last step of a worker, so the join waits
// only for a thread that is about to end. Without this step ended threads would pile up until
// shutdown.
void Jobs::reap_finished_locked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

// Returns the id of the job that is still running for this target, or of a new one. mutex_ is held
// throughout, so two requests for one target cannot both find it free.
vq::Result<std::string, std::string> Jobs::start(const std::string& target, std::uint64_t total, Work work) {
  std::lock_guard l(mutex_);
  if (shut_down_) return vq::fail(std::string("Velquin is closing; no new downloads start."));
  // One job per target: two writers of one runtime folder or model file would spoil each other.
  if (auto it = running_targets_.find(target); it != running_targets_.end()) {
    // An entry stays in running_targets_ after its job has ended, so the state decides: a finished
    // or failed job does not block another try.
    auto job = registry_.find(it->second);
    if (job != registry_.end() && job->second.handle->snapshot().state == JobState::Running) return it->second;
  }
  reap_finished_locked();
  JobContext job = job_new("Starting", total);
  // Repeats the steps of insert(), which locks mutex_ itself and so cannot be called while the
  // lock is held here.
  const std::string id = "job" + std::to_string(counter_.fetch_add(1) + 1);
  registry_[id] = job;
  running_targets_[target] = id;
  // Shared by the thread, which sets it, and the entry in workers_, where reap_finished_locked()
  // reads it.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    workers_.push_back({std::thread([job, work = std::move(work), finished] {
                          InstallResult<std::string> outcome =
                              vq::fail(InstallError::failed("the job ended unexpectedly"));
                          try {
                            outcome = work(job);
                          } catch (const std::exception& e) {
                            // An exception that left the thread's function would end the whole
                            // program, so it becomes a failed result that status() can report.
                            outcome = vq::fail(InstallError::failed(e.what()));
                          }
                          job_finish(*job.handle, outcome);
                          finished->store(true);
                        }),
                        finished});
  } catch (const std::system_error& e) {
    // The job is already registered. Left in the Running state with no thread behind it, it would
    // be returned for every later request for this target.
    job_finish(*job.handle, vq::fail(InstallError::failed(e.what())));
    return vq::fail(std::string("could not start the job: ") + e.what());
  }
  return id;
}

vq::Result<std::string, std::string> Jobs::install_start(const Plan& plan) {
  JobsConfig cfg;
  {
    // Only the copy is made under the lock: the callbacks may take time, and start() locks mutex_
    // itself.
    std::lock_guard l(mutex_);
    cfg = config_;
  }
  auto root = cfg.runtimes_root ? cfg.runtimes_root() : std::nullopt;
  if (!root) return vq::fail(std::string("no per-user folder to install into"));
  const bool known = plan.runtime == "llamacpp" || plan.runtime == "whisper-cpp" || plan.runtime == "ollama";
  if (!known) {
    std::string runtime = plan.runtime;
    // An unknown runtime still gets a job id; the caller learns of the failure through status().
    return start("install:?" + std::to_string(counter_.load()), plan.total_bytes, [runtime](const JobContext&) {
      return InstallResult<std::string>(vq::fail(InstallError::failed("cannot install " + runtime)));
    });
  }
  // Only what this process planned is installed: addresses and digests from the page are not used.
  auto approved = cfg.approved_plan ? cfg.approved_plan(plan) : std::nullopt;
  if (!approved) {
    return vq::fail(std::string("This install plan was not prepared by Velquin just now; ask for a new plan."));
  }
  const fs::path runtimes = *root;
  Plan p = *approved;
  std::optional<fs::path> ollama_dir;
  if (p.runtime == "ollama") {
    ollama_dir = cfg.ollama_dir ? cfg.ollama_dir() : std::nullopt;
    if (!ollama_dir) return vq::fail(std::string("no per-user folder to install into"));
  }
  // Everything is captured by value, since the work runs on after this call has returned and must
  // not see a later set_config().
  return start("install:" + p.runtime, p.total_bytes, [p, runtimes, ollama_dir, cfg](const JobContext& job) {
    if (p.runtime == "ollama") return install_ollama(p, *ollama_dir, job, cfg.download, cfg.lookups.try_new_program);
    return install_zip_runtime(p, runtimes, job, cfg.download, cfg.lookups);
  });
}

vq::Result<std::string, std::string> Jobs::model_download_start(const std::string& kind, const std::string& model,
                                                                const std::optional<std::string>& ollama_url) {
  JobsConfig cfg;
  {
    std::lock_guard l(mutex_);
    cfg = config_;
  }
  if (kind == "whisper") {
    auto entry = cfg.speech_catalogue ? cfg.speech_catalogue(model) : std::nullopt;
    if (!entry) return vq::fail(std::string("That speech model is not in the catalogue."));
    auto root = cfg.runtimes_root ? cfg.runtimes_root() : std::nullopt;
    if (!root) return vq::fail(std::string("no per-user folder to download into"));
    // A SHA-256 digest in hex is 32 bytes times 2, so 64 characters; an entry without one is
    // refused before a job exists.
    if (entry->sha256.size() != 64) {
      return vq::fail("The published checksum of " + entry->name +
                      " is not known to this version of Velquin, so it cannot be downloaded safely.");
    }
    const fs::path destination = *root / "whisper" / "download" / entry->file;
    const std::string url = cfg.speech_models_base() + entry->file;
    DownloadOptions options = cfg.download;
    options.expected_size = entry->size_bytes;
    WhisperModel m = *entry;
    // The target is the destination path, so a second request for the same file joins the running
    // download while other models load beside it.
    return start("speech:" + destination.string(), m.size_bytes, [url, destination, m, options](const JobContext& job) {
      return download_model_file(url, destination, m.sha256, job, options);
    });
  }
  if (kind == "ollama") {
    const std::string base = strip_v1_suffix(ollama_url.value_or("http://127.0.0.1:11434"));
    if (!valid_ollama_model_name(model)) return vq::fail(std::string("That is not a valid model name."));
    // Server and model both go into the target, so the same model can be pulled on two servers at
    // once. The total is 0 because no size is known at this point.
    return start("ollama:" + base + "|" + model, 0,
                 [base, model](const JobContext& job) { return ollama_pull(base, model, job); });
  }
  return vq::fail("unknown model source " + kind);
}

vq::Result<JobStatus, std::string> Jobs::status(const std::string& id) const {
  auto job = get(id);
  if (!job) return vq::fail(std::string("unknown job"));
  return job_snapshot(*job->handle);
}

// Sets the flag and returns without waiting for the work to stop. A job that has already ended
// also gives success.
vq::Result<void, std::string> Jobs::cancel(const std::string& id) {
  auto job = get(id);
  if (!job) return vq::fail(std::string("unknown job"));
  job->cancel->store(true);
  return {};
}

}  // namespace provider_setup
