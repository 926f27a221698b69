// Carrying out an approved plan: download every file, unpack into a staging folder, check that
// the server program is where the server start looks for it, and only then swap the new build
// in. A cancel or failure leaves the installed build as it was.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "provider_setup/install/download.h"
#include "provider_setup/install/job.h"
#include "provider_setup/install/plan.h"

namespace provider_setup::install {

// How the server start finds a program under a list of search roots.
using ProgramLookup = std::function<std::optional<std::filesystem::path>(const std::vector<std::filesystem::path>&)>;

struct RuntimeLookups {
  ProgramLookup llama_server;
  ProgramLookup whisper_server;
};

// The lookups the local server start uses (runtimes::find_llama_server, find_whisper_server).
RuntimeLookups server_lookups();

// Downloads the plan's assets into `folder`, in plan order; returns their paths.
InstallResult<std::vector<std::filesystem::path>> download_assets(const Plan& plan, const std::filesystem::path& folder,
                                                                   const JobContext& job, const DownloadOptions& options);

// llama.cpp ("llamacpp") or whisper.cpp ("whisper-cpp") into the runtimes folder's "llama" or
// "whisper" folder, "bin" inside it.
InstallResult<std::string> install_zip_runtime(const Plan& plan, const std::filesystem::path& runtimes_root,
                                               const JobContext& job, const DownloadOptions& options,
                                               const RuntimeLookups& lookups);

// Ollama's Linux build (its "bin" and "lib" tree) into `install_dir` (the user's Ollama folder,
// runtimes::ollama_user_dir(), where the Ollama lookup finds "bin/ollama").
InstallResult<std::string> install_ollama(const Plan& plan, const std::filesystem::path& install_dir,
                                          const JobContext& job, const DownloadOptions& options);

// whisper.cpp has no Linux build to download: link a whisper-server program the user already
// has into the runtimes folder, where the server start finds it. Returns the closing sentence.
vq::Result<std::string, std::string> use_existing_whisper_server(const std::filesystem::path& program,
                                                                 const std::filesystem::path& runtimes_root,
                                                                 const RuntimeLookups& lookups);

}  // namespace provider_setup::install
