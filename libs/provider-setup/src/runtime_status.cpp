/*
 * Works out whether a local model server is installed, running and ready, by looking for its
 * program on disk and sending it a short HTTP probe. runtime_status first gathers those facts in a
 * branch for the given runtime id, then one shared chain at the end turns them into a status and a
 * sentence for the user. Failed probes and failed model listings are not reported as errors; they
 * show up as not running or as an empty list. Nothing is cached, so each call probes again.
 */
#include "provider_setup/runtime_status.h"

#include "ai_providers/chat.h"
#include "http.h"
#include "provider_setup/install/plan.h"
#include "provider_setup/presets.h"
#include "provider_setup/runtimes.h"

namespace provider_setup::runtimes {

namespace fs = std::filesystem;

namespace {

// Serves as both the connect limit and the total limit of a probe, so a silent server delays a
// status by about this long.
constexpr std::chrono::milliseconds kProbeLimit{900};

const char* state_word(ProviderState s) {
  switch (s) {
    case ProviderState::Unavailable: return "unavailable";
    case ProviderState::Installed: return "installed";
    case ProviderState::Running: return "running";
    case ProviderState::NoModel: return "no_model";
    case ProviderState::Tested: return "tested";
    case ProviderState::Failed: return "failed";
  }
  return "unavailable";
}

bool answered(const std::optional<std::uint16_t>& s) { return s.has_value(); }
bool answered_200(const std::optional<std::uint16_t>& s) { return s == std::optional<std::uint16_t>(200); }

}  // namespace

std::string runtime_download_page(const std::string& id) { return std::string(presets::download_page(id)); }

std::optional<std::uint16_t> probe_status_code(const std::string& address, const std::string& path,
                                               std::chrono::milliseconds limit) {
  std::string base = address;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::Request req;
  req.url = base + path;
  req.connect_timeout = limit;
  req.total_timeout = limit;
  // Only the status matters: the transfer stops once the head is in.
  const auto r = http::perform(req, [](const http::Head&) { return false; }, nullptr);
  // The head callback ends the transfer on purpose, so success is judged by head_done and not by a
  // completed transfer. The range check keeps the cast to 16 bits exact.
  if (!r.head_done || r.head.status <= 0 || r.head.status > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(r.head.status);
}

// A client that cannot be built and a listing that fails both give an empty list. The server's ids
// carry no load state, so the caller supplies it for all of them.
std::vector<ModelInfo> list_server_models(const std::string& address, bool loaded) {
  auto client = ai_providers::new_chat_client(ai_providers::chat_client_config("probe", address, ""));
  if (!client.ok()) return {};
  auto ids = client.value()->list_models();
  if (!ids.ok()) return {};
  auto models = ids_to_loaded_model_infos(ids.value());
  for (auto& m : models) m.loaded = loaded;
  return models;
}

RuntimeStatus runtime_status(const std::string& id, const std::string& base_url, const std::optional<fs::path>& extra) {
  const auto roots = model_search_dirs(extra);
  RuntimeStatus st;
  st.id = id;
  st.name = id;
  st.base_url = base_url;
  st.download_page = runtime_download_page(id);
  std::optional<fs::path> program;

  if (id == "ollama") {
    st.name = "Ollama";
    program = find_ollama_exe();
    st.installed = program.has_value();
    const std::string a = strip_v1_suffix(base_url);
    st.running = answered_200(probe_status_code(a, "/api/version", kProbeLimit));
    if (st.running) {
      // An answering server counts as installed even when no program file was found, for example
      // when it was started from another folder.
      st.installed = true;
      if (auto models = ollama_models(a); models.ok()) {
        st.models = std::move(models).value();
        // True once one model is loaded. It does not decide the status here: with three models
        // listed and none loaded, the chain below still reports Running.
        for (const auto& m : st.models) st.model_loaded = st.model_loaded || m.loaded;
      }
    }
  } else if (id == "lmstudio") {
    st.name = "LM Studio";
    program = find_lm_studio();
    st.installed = program.has_value();
    st.running = answered_200(probe_status_code(base_url, "/models", kProbeLimit));
    if (st.running) {
      st.installed = true;
      // LM Studio lists the models it can load, not only the loaded ones: none is called loaded.
      st.models = list_server_models(base_url, false);
      st.model_loaded = !st.models.empty();
    }
  } else if (id == "llamacpp") {
    st.name = "llama.cpp";
    program = find_llama_server(roots);
    st.installed = program.has_value();
    // A 503 while the model loads makes running true and leaves model_loaded false, which ends as
    // NoModel below. No answer at all leaves running false, and the program file decides between
    // Installed and Unavailable.
    const auto health = probe_status_code(strip_v1_suffix(base_url), "/health", kProbeLimit);
    // Any answer means the server runs; anything but 200 means it is still loading its model.
    st.running = answered(health);
    if (answered_200(health)) {
      st.installed = true;
      st.model_loaded = true;
      // llama-server lists the one model it runs, loaded once its health says so.
      st.models = list_server_models(base_url, true);
    }
  } else if (id == "whisper-cpp") {
    st.name = "whisper.cpp";
    st.install_note = install::kWhisperNoLinuxBuild;
    program = find_whisper_server(roots);
    st.installed = program.has_value();
    st.running = answered(probe_status_code(base_url, "/", kProbeLimit));
    // These names come from the disk, not from the server, so they are listed even while it is
    // stopped, and none is marked loaded.
    for (const auto& f : installed_whisper_models(roots)) st.models.push_back({f.name, f.name, f.size, false});
    st.model_loaded = st.running;
  } else {
    st.running = answered(probe_status_code(base_url, "/models", kProbeLimit));
    // There is no program to look for, so installed follows running and this branch can never end
    // as Installed.
    st.installed = st.running;
    if (st.running) {
      // A server of the user's own lists what it offers; whether one is loaded it never says.
      st.models = list_server_models(base_url, false);
      st.model_loaded = !st.models.empty();
    }
  }
  if (program) st.install_path = program->string();

  // For these two, model_loaded decides between Running and NoModel; for the others, a non-empty
  // model list does. The order of the tests matters: a llama.cpp server that answers without a
  // program file found must get past the first one, which is why it asks for both flags to be
  // false.
  const bool managed = id == "llamacpp" || id == "whisper-cpp";
  if (!st.installed && !st.running) {
    st.status = ProviderState::Unavailable;
    st.detail = st.name + " is not installed.";
  } else if (!st.running) {
    st.status = ProviderState::Installed;
    st.detail = st.name + " is installed but not running.";
  } else if (managed && st.model_loaded) {
    st.status = ProviderState::Running;
    st.detail = st.name + " is running with a model loaded. Run the test to confirm it works.";
  } else if (managed) {
    st.status = ProviderState::NoModel;
    st.detail = st.name + " is running but still loading its model.";
  } else if (!st.models.empty()) {
    const std::size_t n = st.models.size();
    st.status = ProviderState::Running;
    st.detail = st.name + " is running with " + std::to_string(n) + " model" + (n == 1 ? "" : "s") +
                ". Run the test to confirm one works.";
  } else {
    st.status = ProviderState::NoModel;
    st.detail = st.name + " is running but has no models yet.";
  }
  return st;
}

// Unset optional values are written as null, so the keys are the same for every runtime.
nlohmann::ordered_json to_json(const RuntimeStatus& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["installed"] = s.installed;
  j["install_path"] = s.install_path ? nlohmann::ordered_json(*s.install_path) : nlohmann::ordered_json(nullptr);
  j["running"] = s.running;
  j["base_url"] = s.base_url;
  j["models"] = provider_setup::to_json(s.models);
  j["model_loaded"] = s.model_loaded;
  j["status"] = state_word(s.status);
  j["detail"] = s.detail;
  j["download_page"] = s.download_page;
  j["install_note"] = s.install_note ? nlohmann::ordered_json(*s.install_note) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace provider_setup::runtimes
