// The models a provider offers: listed from the provider itself (OpenAI-compatible and
// Anthropic listings, OpenRouter's catalogue, a local Ollama's tags) or from a fixed list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace provider_setup {

struct ModelInfo {
  std::string id;
  std::string label;
  std::optional<std::uint64_t> size_bytes;
  bool loaded = false;

  bool operator==(const ModelInfo&) const = default;
};

// How a preset lists its models, and what it is for.
enum class Discovery { OpenAiModels, AnthropicModels, OpenRouterModels, OllamaTags, WhisperFiles, Fixed, None };
enum class Task { Chat, Transcription };

// What discovery needs of a preset: its name (the chat client's name), task and method.
struct DiscoveryTarget {
  std::string name;
  Task task = Task::Chat;
  Discovery discovery = Discovery::None;
};

vq::Result<std::vector<ModelInfo>, std::string> discover_models(const DiscoveryTarget& preset, const std::string& address,
                                                                const std::optional<std::string>& api_key);

// The models of an Ollama server at an address without "/v1", with sizes and the loaded mark.
vq::Result<std::vector<ModelInfo>, std::string> ollama_models(const std::string& address);

// Without trailing "/" characters and one trailing "/v1".
std::string strip_v1_suffix(std::string address);

// Ids as entries labelled by themselves, without size, marked loaded.
std::vector<ModelInfo> ids_to_loaded_model_infos(const std::vector<std::string>& ids);

// The ids that suit a task (all of them when none does), in the server's order.
std::vector<std::string> keep_for_task(const std::vector<std::string>& ids, Task task);

// {"id","label","size_bytes","loaded"}
nlohmann::ordered_json to_json(const ModelInfo& m);
nlohmann::ordered_json to_json(const std::vector<ModelInfo>& list);

}  // namespace provider_setup
