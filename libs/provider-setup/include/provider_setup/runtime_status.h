// What the Providers view and the wizard show about one local runtime (whisper.cpp, llama.cpp,
// Ollama, LM Studio or any other local OpenAI-compatible server): installed, answering, its
// models, and one sentence on what to do next. Blocking (short probes); never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider_setup/discovery.h"
#include "provider_setup/state.h"

namespace provider_setup::runtimes {

struct RuntimeStatus {
  std::string id;
  std::string name;                         // "Ollama", "LM Studio", "llama.cpp", "whisper.cpp", else the id
  bool installed = false;
  std::optional<std::string> install_path;  // the program found, as display text
  bool running = false;
  std::string base_url;
  std::vector<ModelInfo> models;
  bool model_loaded = false;
  ProviderState status = ProviderState::Unavailable;  // Unavailable, Installed, Running or NoModel
  std::string detail;
  std::string download_page;                // empty for ids other than the four runtimes
  // Why Velquin cannot install this runtime here (whisper.cpp publishes no Linux build), so the
  // wizard offers no install; none where it can.
  std::optional<std::string> install_note;

  bool operator==(const RuntimeStatus&) const = default;
};

// The download pages of "ollama", "lmstudio", "llamacpp" and "whisper-cpp" ("" for any other id).
std::string runtime_download_page(const std::string& id);

// The status of runtime `id` at `base_url`; `extra` is the vendor folder (an extra search root).
RuntimeStatus runtime_status(const std::string& id, const std::string& base_url,
                             const std::optional<std::filesystem::path>& extra);

// One GET of address (trailing "/" removed) + path within `limit`; the status of any HTTP answer,
// none when no answer came.
std::optional<std::uint16_t> probe_status_code(const std::string& address, const std::string& path,
                                               std::chrono::milliseconds limit);

// The models an OpenAI-compatible server at `address` lists, marked `loaded` as the caller knows
// them to be (a list alone does not say a model is loaded); empty on any error.
std::vector<ModelInfo> list_server_models(const std::string& address, bool loaded);

// {"id","name","installed","install_path","running","base_url","models","model_loaded","status",
//  "detail","download_page"}
nlohmann::ordered_json to_json(const RuntimeStatus& s);

}  // namespace provider_setup::runtimes
