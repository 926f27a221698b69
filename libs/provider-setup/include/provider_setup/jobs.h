// The wizard's background jobs: runtime installs and model downloads, each on a thread of its
// own, registered under "job1", "job2", ... for the page to poll and cancel. A second start for
// a target that already has a running job gets that job's id. The registry joins its threads
// when it goes (after asking them to stop).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.h"
#include "provider_setup/catalog.h"
#include "provider_setup/install/download.h"
#include "provider_setup/install/job.h"
#include "provider_setup/install/plan.h"
#include "provider_setup/install/runtime.h"

namespace provider_setup {

struct JobsConfig {
  // The runtimes folder; none when there is no per-user folder.
  std::function<std::optional<std::filesystem::path>()> runtimes_root;
  // The folder Ollama is installed into; none when there is no per-user folder.
  std::function<std::optional<std::filesystem::path>()> ollama_dir;
  // The speech-model catalogue and where its files are downloaded from (ends with "/").
  std::function<std::optional<WhisperModel>(const std::string&)> speech_catalogue;
  std::function<std::string()> speech_models_base;
  install::DownloadOptions download;
  install::RuntimeLookups lookups;
  // Approved plans: the plan this process built that equals the page's copy.
  std::function<std::optional<install::Plan>(const install::Plan&)> approved_plan;
};

// The real folder, catalogue, addresses, download options and lookups.
JobsConfig default_jobs_config();

class Jobs {
 public:
  explicit Jobs(JobsConfig config = default_jobs_config());
  ~Jobs();
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // wizard_install: the job id, or the refusal.
  vq::Result<std::string, std::string> install_start(const install::Plan& plan);
  // wizard_download_model: kind "whisper" (a catalogue file) or "ollama" (a pull).
  vq::Result<std::string, std::string> model_download_start(const std::string& kind, const std::string& model,
                                                            const std::optional<std::string>& ollama_url);
  // wizard_job_status / wizard_job_cancel ("unknown job" for an id never issued).
  vq::Result<install::JobStatus, std::string> status(const std::string& id) const;
  vq::Result<void, std::string> cancel(const std::string& id);

  // Registers a job under the next id.
  std::string insert(const install::JobContext& job);
  std::optional<install::JobContext> get(const std::string& id) const;

  // Asks every running job to stop and waits for their threads (also done on destruction).
  void shutdown();

  // Replaces the configuration (tests).
  void set_config(JobsConfig config);

 private:
  using Work = std::function<install::InstallResult<std::string>(const install::JobContext&)>;
  vq::Result<std::string, std::string> start(const std::string& target, std::uint64_t total, Work work);
  void reap_finished_locked();

  mutable std::mutex mutex_;
  JobsConfig config_;
  std::map<std::string, install::JobContext> registry_;
  std::map<std::string, std::string> running_targets_;  // target -> id
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Worker> workers_;
  std::atomic<std::uint64_t> counter_{0};
  bool shut_down_ = false;
};

// Only ASCII letters, digits and ".", ":", "-", "_", "/"; not empty.
bool valid_ollama_model_name(const std::string& name);

}  // namespace provider_setup
