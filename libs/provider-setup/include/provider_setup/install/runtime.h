// Carrying out an approved plan: download every file, unpack into a staging folder, check that
// the server program is where the server start looks for it, and only then swap the new build
// in. A cancel or failure leaves the installed build as it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "provider_setup/install/download.h"
#include "provider_setup/install/job.h"
#include "provider_setup/install/plan.h"
#include "platform/process.h"

namespace provider_setup::install {

// How the server start finds a program under a list of search roots.
using ProgramLookup = std::function<std::optional<std::filesystem::path>(const std::vector<std::filesystem::path>&)>;

// Whether a program is what it is to be used as; the error text says what it is otherwise.
using ProgramCheck = std::function<vq::Result<void, std::string>(const std::filesystem::path&)>;

// What running a whisper-server program as a server once showed.
struct ProgramTrial {
  enum class Outcome {
    Answered,      // it started and transcribed the test recording
    NotTried,      // it could not be tried yet; `text` says why and what to do
    Failed,        // it did not start or answer; `text` says why
    HeardNothing,  // it started and answered with no words: the model fails; `text` says so
  };
  Outcome outcome = Outcome::NotTried;
  std::string text;
};
using ProgramTry = std::function<ProgramTrial(const std::filesystem::path&)>;

// Runs a new build's program once to see that it runs here; a set cancel flag ends the run at
// once (its program's whole process group with it).
using ProgramRun = std::function<vq::Result<void, std::string>(const std::filesystem::path&, const CancelFlag&)>;

struct RuntimeLookups {
  ProgramLookup llama_server;
  ProgramLookup whisper_server;
  ProgramCheck check_whisper_server;  // none: not checked
  ProgramTry try_whisper_server;      // none: not tried (so never called ready)
  // Runs a new build's server program where it was unpacked, before it is put in place; none:
  // not run.
  ProgramRun try_new_program;
};

// The lookups the local server start uses (runtimes::find_llama_server, find_whisper_server),
// and check_whisper_server_program and run_new_program on the system's processes.
RuntimeLookups server_lookups();

// Runs the program once with "--version" (bounded by `limit` and by kHelpOutputLimit bytes of
// output) and accepts it when it ends by itself with exit code 0: it can be executed here, and
// the libraries it needs load. Otherwise says how it ended, with the last line it printed. The
// program runs in a process group of its own, which is ended with it (nothing it started in the
// background is left running); a set `cancel` ends it at once ("cancelled").
vq::Result<void, std::string> run_new_program(const std::filesystem::path& program,
                                              platform::process::Processes& processes,
                                              std::chrono::milliseconds limit = std::chrono::seconds(20),
                                              const CancelFlag& cancel = nullptr);

// Runs the program with "--help" (bounded by `limit`, and by kHelpOutputLimit bytes of output)
// and accepts it only when it describes whisper-server's own options; else says that it is not a
// whisper-server.
inline constexpr std::uint64_t kHelpOutputLimit = 256 * 1024;
vq::Result<void, std::string> check_whisper_server_program(const std::filesystem::path& program,
                                                           platform::process::Processes& processes,
                                                           std::chrono::milliseconds limit = std::chrono::seconds(20));

// Downloads the plan's assets into `folder`, in plan order; returns their paths.
InstallResult<std::vector<std::filesystem::path>> download_assets(const Plan& plan, const std::filesystem::path& folder,
                                                                   const JobContext& job, const DownloadOptions& options);

// llama.cpp ("llamacpp") or whisper.cpp ("whisper-cpp") into the runtimes folder's "llama" or
// "whisper" folder, "bin" inside it. An install replaces only the files it places and those its
// previous install placed (listed in the folder's ".velquin-installed"); every other file there
// stays byte for byte, a file of the user's at a name it places is kept beside it as
// "NAME.user-copy" (said in the closing sentence), and a failure puts everything back.
InstallResult<std::string> install_zip_runtime(const Plan& plan, const std::filesystem::path& runtimes_root,
                                               const JobContext& job, const DownloadOptions& options,
                                               const RuntimeLookups& lookups);

// Ollama's Linux build (its "bin" and "lib" tree) into `install_dir`, placed the same way, (the user's Ollama folder,
// runtimes::ollama_user_dir(), where the Ollama lookup finds "bin/ollama"). Both run the new
// program first where it was unpacked (`try_program`, phase "Checking that PROGRAM runs"): one
// that does not run is not installed, and a cancel ends that run at once.
InstallResult<std::string> install_ollama(const Plan& plan, const std::filesystem::path& install_dir,
                                          const JobContext& job, const DownloadOptions& options,
                                          const ProgramRun& try_program);

// whisper.cpp has no Linux build to download: a whisper-server program the user already has is
// used where it is. When the server start (the lookup over `search_roots`) already finds it,
// nothing changes; otherwise a link to it is made at whisper/bin/whisper-server in the runtimes
// folder, where nothing or only a link may be (a program file there is the user's, and is left
// alone with an error). The program must pass the lookups' check first, and is then tried as a
// server: "ready" is said only once the lookup finds it and it started and transcribed the test
// recording into words. When it cannot be tried yet (no speech model), or answered with no words
// (its model is what to check), it stays chosen and the sentence says so; when it does not start,
// a link made for it is taken out again (an earlier one put back). Returns the closing sentence,
// which names a link it made and where it points.
vq::Result<std::string, std::string> use_existing_whisper_server(const std::filesystem::path& program,
                                                                 const std::filesystem::path& runtimes_root,
                                                                 const std::vector<std::filesystem::path>& search_roots,
                                                                 const RuntimeLookups& lookups);

}  // namespace provider_setup::install
