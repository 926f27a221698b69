/*
 * Asks a provider which models it offers and turns the answer into ModelInfo entries, or into an
 * error sentence. discover_models is the entry point: the preset's discovery kind decides whether
 * the list comes from a chat client, from a direct HTTP request parsed here, or from a fixed pair.
 * The direct requests share one size limit and treat the outside JSON as untyped, testing each
 * field before reading it. Entries that do not fit are skipped, so a well-formed answer without
 * usable models gives an empty list and not an error.
 */
#include "provider_setup/discovery.h"

#include <unicode/unistr.h>

#include <algorithm>

#include "ai_providers/chat.h"
#include "http.h"
#include "platform/json_limits.h"

namespace provider_setup {

namespace {

// 10,485,760 bytes. The messages for oversized answers spell out "10 MiB", so they must change
// with this value.
constexpr std::size_t kListLimit = 10 * 1024 * 1024;

std::string unicode_lower(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower().toUTF8String(out);
  return out;
}

bool contains_any(const std::string& s, std::initializer_list<const char*> needles) {
  for (const char* n : needles) {
    if (s.find(n) != std::string::npos) return true;
  }
  return false;
}

std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The id doubles as the label, and size and loaded state stay unset because a bare list of ids
// says nothing about either.
std::vector<ModelInfo> plain_infos(const std::vector<std::string>& ids) {
  std::vector<ModelInfo> out;
  for (const auto& id : ids) out.push_back({id, id, std::nullopt, false});
  return out;
}

// A server that has no model list answers its address as not found, not allowed or not
// implemented; the user is told that, not a bare status with whatever body came with it.
bool is_no_list_status(int status) { return status == 404 || status == 405 || status == 501; }

std::string no_model_list(int status) {
  return "This server does not list models: it answered HTTP " + std::to_string(status) +
         " when asked for its model list.";
}

// Without a key, config.api_key keeps whatever chat_client_config put there. A failed listing is
// split in two: an HTTP status meaning "no such endpoint" gets the no_model_list sentence,
// anything else the provider's own error text. Only the non-Anthropic list is narrowed to the
// preset's task.
vq::Result<std::vector<ModelInfo>, std::string> client_listing(const DiscoveryTarget& preset, const std::string& address,
                                                               const std::optional<std::string>& key, bool anthropic) {
  auto config = ai_providers::chat_client_config(preset.name, address, "");
  if (key) config.api_key = *key;
  config.timeout = std::chrono::seconds(20);
  auto client = ai_providers::new_chat_client(
      std::move(config), anthropic ? ai_providers::ClientKind::Anthropic : ai_providers::ClientKind::OpenAi);
  if (!client) return vq::fail(ai_providers::fmt_provider_error(client.error()));
  auto ids = (*client)->list_models();
  if (!ids) {
    const auto& e = ids.error();
    if (e.kind() == ai_providers::ProviderError::Kind::Http && is_no_list_status(e.status())) {
      return vq::fail(no_model_list(e.status()));
    }
    return vq::fail(ai_providers::fmt_provider_error(e));
  }
  return plain_infos(anthropic ? *ids : keep_for_task(*ids, preset.task));
}

vq::Result<std::vector<ModelInfo>, std::string> open_router_models(const std::string& address) {
  http::Request req;
  req.url = trim_trailing_slashes(address) + "/models";
  req.total_timeout = std::chrono::seconds(20);
  req.connect_timeout = std::chrono::seconds(20);
  auto got = http::fetch(req, kListLimit);
  // This test has to come before the outcome test: fetch stops an oversized transfer itself, which
  // leaves the outcome at Stopped with an empty error text.
  if (got.too_large) return vq::fail(std::string("unreadable model list: the answer is larger than 10 MiB"));
  if (got.result.outcome != http::Outcome::Complete) {
    return vq::fail("could not reach OpenRouter: " + got.result.error);
  }
  if (got.result.head.status != 200) {
    return vq::fail("OpenRouter answered HTTP " + std::to_string(got.result.head.status));
  }
  auto parsed = platform::json::parse(got.body);
  if (!parsed.ok()) return vq::fail("unreadable model list: " + parsed.error());
  nlohmann::json doc = std::move(parsed).value();
  std::vector<ModelInfo> out;
  if (doc.is_object() && doc.contains("data") && doc["data"].is_array()) {
    for (const auto& el : doc["data"]) {
      if (!el.is_object() || !el.contains("id") || !el["id"].is_string()) continue;
      std::string id = el["id"].get<std::string>();
      std::string label = id;
      // A named model is shown as "Name (id)", so that two models with the same name can still be
      // told apart.
      if (el.contains("name") && el["name"].is_string()) label = el["name"].get<std::string>() + " (" + id + ")";
      out.push_back({id, label, std::nullopt, false});
    }
  }
  // Entries are ordered by id, not by the label shown; equal ids keep the server's order.
  std::stable_sort(out.begin(), out.end(), [](const ModelInfo& a, const ModelInfo& b) { return a.id < b.id; });
  return out;
}

}  // namespace

std::string strip_v1_suffix(std::string address) {
  address = trim_trailing_slashes(std::move(address));
  if (address.size() > 2 && address.compare(address.size() - 3, 3, "/v1") == 0) address.resize(address.size() - 3);
  return address;
}

std::vector<ModelInfo> ids_to_loaded_model_infos(const std::vector<std::string>& ids) {
  std::vector<ModelInfo> out;
  for (const auto& id : ids) out.push_back({id, id, std::nullopt, true});
  return out;
}

// Guesses from the name alone what a model is for, since the ids carry no other information. Given
// "gpt-4o" and "whisper-1", Chat keeps the first and the other branch the second. Matching uses a
// lower-cased copy, while the id is returned as the server spelled it, because it is sent back
// later.
std::vector<std::string> keep_for_task(const std::vector<std::string>& ids, Task task) {
  std::vector<std::string> kept;
  for (const auto& id : ids) {
    const std::string l = unicode_lower(id);
    bool keep;
    if (task == Task::Chat) {
      keep = !contains_any(l, {"embed", "whisper", "tts", "dall-e", "moderation", "transcribe", "image", "audio",
                               "realtime", "rerank"});
    } else {
      // A speech model must match the first list and miss the second: "whisper-1" passes, while a
      // name holding both "transcribe" and "realtime" does not.
      keep = contains_any(l, {"whisper", "transcribe", "stt"}) && !contains_any(l, {"realtime", "live"});
    }
    if (keep) kept.push_back(id);
  }
  // If no name matches, the whole list is returned, so unfamiliar naming never leaves the user
  // with nothing to choose from.
  return kept.empty() ? ids : kept;
}

// Makes two requests: /api/tags must succeed and supplies the models, /api/ps only adds which of
// them are loaded. The paths are appended as they stand, so the address must come without a
// trailing slash or "/v1"; discover_models strips both.
vq::Result<std::vector<ModelInfo>, std::string> ollama_models(const std::string& address) {
  http::Request req;
  req.url = address + "/api/tags";
  req.total_timeout = std::chrono::seconds(5);
  req.connect_timeout = std::chrono::seconds(5);
  auto tags = http::fetch(req, kListLimit);
  if (tags.too_large) return vq::fail(std::string("unreadable Ollama response: the answer is larger than 10 MiB"));
  if (tags.result.outcome != http::Outcome::Complete) return vq::fail("Ollama is not answering: " + tags.result.error);
  if (tags.result.head.status != 200) {
    if (is_no_list_status(tags.result.head.status)) return vq::fail(no_model_list(tags.result.head.status));
    return vq::fail("Ollama answered HTTP " + std::to_string(tags.result.head.status));
  }
  auto parsed = platform::json::parse(tags.body);
  if (!parsed.ok()) return vq::fail("unreadable Ollama response: " + parsed.error());
  nlohmann::json doc = std::move(parsed).value();

  std::vector<std::string> loaded;
  // The same request object is reused, so the 5-second limits hold here too and both calls
  // together can take about 10 seconds. If this one fails, is too large or is not JSON, the loaded
  // list stays empty and the models are still returned.
  req.url = address + "/api/ps";
  auto ps = http::fetch(req, kListLimit);
  if (ps.result.outcome == http::Outcome::Complete) {
    auto p = platform::json::parse(ps.body).value_or(nlohmann::json());
    if (p.is_object() && p.contains("models") && p["models"].is_array()) {
      for (const auto& m : p["models"]) {
        if (m.is_object() && m.contains("name") && m["name"].is_string()) loaded.push_back(m["name"]);
      }
    }
  }

  std::vector<ModelInfo> out;
  if (!doc.is_object() || !doc.contains("models") || !doc["models"].is_array()) return out;
  for (const auto& m : doc["models"]) {
    if (!m.is_object()) continue;
    std::string id;
    // "name" is preferred because the /api/ps entries above are collected by "name" as well, and
    // the loaded test below compares the two strings exactly.
    if (m.contains("name") && m["name"].is_string()) {
      id = m["name"];
    } else if (m.contains("model") && m["model"].is_string()) {
      id = m["model"];
    } else {
      continue;
    }
    ModelInfo info{id, id, std::nullopt, false};
    // A negative or fractional size is not an unsigned JSON number, so it leaves the size unknown.
    if (m.contains("size") && m["size"].is_number_unsigned()) info.size_bytes = m["size"].get<std::uint64_t>();
    info.loaded = std::find(loaded.begin(), loaded.end(), id) != loaded.end();
    out.push_back(std::move(info));
  }
  return out;
}

vq::Result<std::vector<ModelInfo>, std::string> discover_models(const DiscoveryTarget& preset, const std::string& address,
                                                                const std::optional<std::string>& api_key) {
  switch (preset.discovery) {
    case Discovery::OpenAiModels: return client_listing(preset, address, api_key, false);
    case Discovery::AnthropicModels: return client_listing(preset, address, api_key, true);
    case Discovery::OpenRouterModels: return open_router_models(address);
    // The configured address may carry the "/v1" of the OpenAI-compatible interface, whereas
    // Ollama's own /api paths start at the server root.
    case Discovery::OllamaTags: return ollama_models(strip_v1_suffix(address));
    case Discovery::Fixed:
      return std::vector<ModelInfo>{{"standard", "Standard", std::nullopt, false},
                                    {"enhanced", "Enhanced (more accurate)", std::nullopt, false}};
    default: return vq::fail(std::string("This provider does not list models; type the model name."));
  }
}

nlohmann::ordered_json to_json(const ModelInfo& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["label"] = m.label;
  // An unknown size is written as null, so the key is present either way and 0 is not mistaken for
  // "unknown".
  j["size_bytes"] = m.size_bytes ? nlohmann::ordered_json(*m.size_bytes) : nlohmann::ordered_json();
  j["loaded"] = m.loaded;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<ModelInfo>& list) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& m : list) a.push_back(to_json(m));
  return a;
}

}  // namespace provider_setup
