// The speech-model and chat-model catalogues and the advice on which models fit the probed
// hardware.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider_setup/hardware.h"
#include "provider_setup/licences.h"

namespace provider_setup {

enum class Tier { Fastest = 0, Balanced = 1, Best = 2 };
enum class Fit { Gpu = 0, CpuOnly = 1, TooBig = 2 };

const char* tier_name(Tier t);  // "fastest", "balanced", "best"
const char* fit_name(Fit f);    // "gpu", "cpu_only", "too_big"

struct WhisperModel {
  std::string file;
  std::string name;
  // Expected SHA-256 of the file as published (64 lowercase hex digits); a row without one is
  // never downloaded.
  std::string sha256;
  std::string note;
  std::uint64_t size_bytes = 0;
  Tier tier = Tier::Fastest;
  bool english_only = false;
};

struct OllamaModel {
  std::string id;
  std::string name;
  std::string note;
  std::uint64_t size_bytes = 0;
  Tier tier = Tier::Fastest;
  bool moe = false;
  bool thinking = false;
};

struct ChatAdvice {
  OllamaModel candidate;
  Fit fit = Fit::TooBig;
  bool installed = false;
  std::string reason;
  std::optional<LicenseInfo> license;
};

// The five speech models and eight chat models, in catalogue order.
const std::vector<WhisperModel>& whisper_models();
const std::vector<OllamaModel>& ollama_catalogue();

// The speech model whose file name equals `file` exactly.
std::optional<WhisperModel> whisper_catalogue(const std::string& file);

// The adapter the advice relies on: the largest non-integrated adapter with dedicated memory
// (the last of equals).
std::optional<GpuInfo> best_gpu(const Hardware& hw);

// At most one speech model per tier, in tier order; "best" only with a graphics card of 12 GiB.
// englishOnly: the English-only models (all models when none of them is "fastest"); otherwise
// only the multilingual ones, so a tier they do not fill is left out.
std::vector<std::pair<Tier, WhisperModel>> advise_whisper_models(const Hardware& hw, bool english_only);
Fit rate_chat_model(const Hardware& hw, const OllamaModel& m);
std::vector<ChatAdvice> advise_models(const Hardware& hw, const std::vector<std::string>& installed_tags);

// "141 MB" below 1 GiB, "1.4 GB" from 1 GiB.
std::string format_size(std::uint64_t bytes);
// As format_size, but a size below 1 MiB is never shown as "0 MB": "684 KB" (rounded up),
// "12 bytes". For sentences about a file's size.
std::string format_size_in_text(std::uint64_t bytes);

nlohmann::ordered_json to_json(const WhisperModel& m);
nlohmann::ordered_json to_json(const OllamaModel& m);
nlohmann::ordered_json to_json(const ChatAdvice& a);

}  // namespace provider_setup
