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

// whisper.cpp has no Linux build to download: a whisper-server program the user already has is
// used where it is. When the server start (the lookup over `search_roots`) already finds it,
// nothing changes; otherwise a link to it is made at whisper/bin/whisper-server in the runtimes
// folder, where nothing or only a link may be (a program file there is the user's, and is left
// alone with an error). "ready" is said only once the lookup finds the program; else the link
// is taken out again. Returns the closing sentence.
vq::Result<std::string, std::string> use_existing_whisper_server(const std::filesystem::path& program,
                                                                 const std::filesystem::path& runtimes_root,
                                                                 const std::vector<std::filesystem::path>& search_roots,
                                                                 const RuntimeLookups& lookups);

}  // namespace provider_setup::install
