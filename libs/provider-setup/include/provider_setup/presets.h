// The provider presets the wizard offers (seven for answers, seven for transcription, each
// local or cloud), the Speechmatics region and accuracy choices, and the provider web pages
// the wizard may open. Constant data; nothing is read from or written to a file.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "settings/settings.h"

namespace provider_setup::presets {

enum class Task { Chat, Transcription };
enum class Hosting { Local, Cloud };
enum class Discovery { OpenAiModels, AnthropicModels, OpenRouterModels, OllamaTags, WhisperFiles, Fixed, None };

struct ProviderPreset {
  std::string_view id;
  std::string_view name;
  Task task;
  Hosting hosting;
  settings::Protocol protocol;
  std::string_view base_url;
  std::string_view description;
  bool needs_key;
  std::optional<std::string_view> key_url;
  std::string_view docs_url;
  Discovery discovery;
  std::optional<std::string_view> runtime;
  bool recommended;
  std::string_view profile_id;
  bool needs_language;
};

inline constexpr std::size_t kPresetCount = 14;

// The catalogue in the order the wizard lists it.
const std::array<ProviderPreset, kPresetCount>& provider_presets();

// The preset whose id equals `id` byte for byte; nothing otherwise.
const ProviderPreset* preset_by_id(std::string_view id);

// (label, address) of the Speechmatics real-time regions, Europe first.
const std::array<std::array<std::string_view, 2>, 2>& speechmatics_regions();
// (value, label) of the Speechmatics accuracy levels.
const std::array<std::array<std::string_view, 2>, 2>& speechmatics_models();

// The official download page of a local runtime ("ollama", "lmstudio", "llamacpp",
// "whisper-cpp"); the empty text for any other id.
std::string_view download_page(std::string_view runtime_id);

// Whether the wizard may open this address: byte for byte a preset's key or documentation page,
// or one of the four download pages.
bool is_provider_page(std::string_view url);

std::string_view to_text(Task t);       // "chat", "transcription"
std::string_view to_text(Hosting h);    // "local", "cloud"
std::string_view to_text(Discovery d);  // "open_ai_models", ..., "none"

// One preset in the key order of the wizard's reply.
nlohmann::ordered_json to_json(const ProviderPreset& p);
// {"presets": [...], "speechmatics_regions": [[label, address], ...],
//  "speechmatics_models": [[value, label], ...]}
nlohmann::ordered_json presets_reply();

}  // namespace provider_setup::presets
