// The runtimes folder and what is installed under a search root: the llama.cpp and whisper.cpp
// server programs, Ollama and LM Studio installed by their own installers, and the model files.
//
// Layout under every search root (Linux program names; the Windows build adds ".exe"):
//   llama/bin/llama-server                 the llama.cpp server program
//   llama/models/*.gguf                    chat model files
//   whisper/bin/Release/whisper-server     the whisper.cpp server program (first choice)
//   whisper/bin/whisper-server             the whisper.cpp server program (second choice)
//   whisper/download/ggml-*.bin            speech model files, searched first
//   whisper/models/ggml-*.bin              speech model files, searched second
//
// Every lookup is read-only, keeps no state, takes no lock and never fails: what cannot be
// reached or read is simply absent. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace provider_setup::runtimes {

// Names under a search root.
inline constexpr const char* kLlamaDir = "llama";
inline constexpr const char* kWhisperDir = "whisper";
inline constexpr const char* kLlamaServerProgram = "llama-server";
inline constexpr const char* kWhisperServerProgram = "whisper-server";

// One model file found on disk.
struct ModelFile {
  std::string name;         // the file name as stored (no folder), invalid UTF-8 replaced by U+FFFD
  std::uint64_t size = 0;   // bytes, as the folder listing reports it

  bool operator==(const ModelFile&) const = default;
};

// The per-user runtimes folder: `CVL_RUNTIMES_DIR` exactly as given when it is set and not
// empty (no check of the folder); otherwise "Corvalent/runtimes" in the local application-data
// folder (XDG data home); none when neither can be found. Installs go here.
std::optional<std::filesystem::path> runtimes_root();

// The vendor folder, an extra search root beside the program: `CVL_VENDOR` as given when set
// and not empty (no check of the folder); otherwise, from the folder of the running program
// upwards, the first A whose A/vendor/llama or A/vendor/whisper is a folder gives A/vendor;
// else none.
std::optional<std::filesystem::path> vendor_dir();

// The search roots in order: `extra` (the vendor folder) first when given, then the runtimes
// folder when there is one. May be empty.
std::vector<std::filesystem::path> model_search_dirs(const std::optional<std::filesystem::path>& extra);

// Where chat model files live under a root ("llama/models") and where speech model files live
// ("whisper/download", then "whisper/models").
std::filesystem::path llama_models_dir(const std::filesystem::path& root);
std::vector<std::filesystem::path> whisper_model_dirs(const std::filesystem::path& root);

// The program path a root would hold (whether or not it exists): root/llama/bin/llama-server and
// root/whisper/bin/whisper-server (the second candidate, where an install puts it).
std::filesystem::path llama_server_path(const std::filesystem::path& root);
std::filesystem::path whisper_server_path(const std::filesystem::path& root);

// The first candidate over the roots that is a file (links followed, folders do not count).
std::optional<std::filesystem::path> find_llama_server(const std::vector<std::filesystem::path>& roots);
// Per root: whisper/bin/Release/whisper-server, then whisper/bin/whisper-server.
std::optional<std::filesystem::path> find_whisper_server(const std::vector<std::filesystem::path>& roots);

// The folder the wizard's Ollama install for this user goes into:
// "Programs/Ollama" in the local application-data folder; none without one.
std::optional<std::filesystem::path> ollama_user_dir();
// Ollama: the user's own install (ollama_user_dir()/bin/ollama, then ollama_user_dir()/ollama),
// else the first "ollama" that is a file in an absolute folder of PATH (":"-separated).
std::optional<std::filesystem::path> find_ollama_exe();
// LM Studio's command-line tool, ~/.lmstudio/bin/lms.
std::optional<std::filesystem::path> find_lm_studio();

// Chat model files: entries of root/llama/models whose lower-cased name ends with ".gguf" and
// does not begin with "mmproj"; the first root wins a name; ordered by name, then size.
std::vector<ModelFile> find_gguf_models(const std::vector<std::filesystem::path>& roots);
// Speech model files: entries of root/whisper/download then root/whisper/models whose name
// (case-sensitive) begins with "ggml-", ends with ".bin" and holds no "silero"; first one found
// wins a name; ordered by name, then size.
std::vector<ModelFile> installed_whisper_models(const std::vector<std::filesystem::path>& roots);

// Whether the path is an existing file (links followed, folders do not count); any error: false.
bool is_file(const std::filesystem::path& p);

}  // namespace provider_setup::runtimes
