/*
 * Finds out how many tokens a model's context window holds by asking its server, and caches the
 * answer per base URL and model. A cached lookup returns the stored entry if it is learned or less
 * than five minutes old; otherwise it probes the server, falls back to a default size, and stores
 * the result with its source. The probes share one GET/POST helper that turns a failed request
 * into an empty result, so the caller sees "not known" rather than an error. The cache's mutex
 * guards the entries but is not held while a probe runs.
 */
#include "ai_providers/context.h"

#include <algorithm>

#include "client_common.h"
#include "http.h"
#include "settings/endpoint.h"

namespace ai_providers::context {

using nlohmann::json;

namespace {

// Limits one request, not a whole probe: a local server that stalls on the four requests of
// probe_local can hold the caller for about 10 s.
constexpr std::chrono::milliseconds kProbeLimit{2500};
constexpr std::chrono::seconds kFreshFor{300};

std::optional<std::uint32_t> valid_length(const json& doc, std::string_view key) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end()) return std::nullopt;
  // Only plain unsigned integers count (no fraction, exponent, sign or string).
  if (!it->is_number_unsigned()) return std::nullopt;
  const auto v = it->get<std::uint64_t>();
  // The upper bound keeps the cast below exact: 4294967296 would become 0. A length under 256
  // counts as no answer, so 255 is dropped and 256 is kept.
  if (v < 256 || v > 4'294'967'295ull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::optional<json> probe_request(const std::string& method, const std::string& url,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  const std::string& body) {
  http::Agent agent;  // a fresh agent per probe
  http::Request r;
  r.method = method;
  r.url = url;
  r.headers = headers;
  r.body = body;
  r.connect_timeout = kProbeLimit;
  r.head_timeout = kProbeLimit;
  r.body_timeout = kProbeLimit;
  r.total_timeout = kProbeLimit;
  std::string text;
  bool too_large = false;
  auto result = agent.perform(
      r, {},
      [&](std::string_view bytes) {
        // Checked before appending, so text stays within the limit; a body of exactly
        // kMaxBodyBytes still passes.
        if (text.size() + bytes.size() > detail::kMaxBodyBytes) {
          too_large = true;
          return false;
        }
        text.append(bytes);
        return true;
      });
  // The agent does not follow redirects, so a 3xx answer also ends here as "not known".
  if (too_large || result.outcome != http::Outcome::Complete || result.status != 200) return std::nullopt;
  auto doc = detail::parse_server_json(text);
  if (!doc.ok()) return std::nullopt;
  return std::move(doc).value();
}

// The first element of doc[array_key] that is an object whose id_key text equals model.
const json* find_by_id(const json& doc, std::string_view array_key, std::string_view id_key, const std::string& model) {
  if (!doc.is_object()) return nullptr;
  auto arr = doc.find(array_key);
  if (arr == doc.end() || !arr->is_array()) return nullptr;
  for (const auto& el : *arr) {
    if (!el.is_object()) continue;
    auto id = el.find(id_key);
    // The pointer refers into doc, so the caller must keep doc alive while using it.
    if (id != el.end() && id->is_string() && id->get_ref<const std::string&>() == model) return &el;
  }
  return nullptr;
}

ContextWindow probed(std::uint32_t tokens, std::string label) {
  return ContextWindow{tokens, ContextSource{ContextSource::Kind::Probed, std::move(label)}};
}

std::optional<ContextWindow> probe_anthropic(const std::string& base_url, const std::string& model,
                                             const std::optional<std::string>& key) {
  // A line break in the key would split the header line, so a key with control characters is not
  // sent.
  if (!key || detail::has_control_characters(*key)) return std::nullopt;
  auto doc = probe_get_json(without_trailing_slashes(base_url) + "/v1/models?limit=1000",
                            {{"x-api-key", *key}, {"anthropic-version", "2023-06-01"}});
  if (!doc) return std::nullopt;
  const json* el = find_by_id(*doc, "data", "id", model);
  if (!el) return std::nullopt;
  if (auto n = valid_length(*el, "max_input_tokens")) return probed(*n, "models");
  return std::nullopt;
}

std::optional<ContextWindow> probe_local(const std::string& root, const std::string& model) {
  // llama.cpp
  if (auto doc = probe_get_json(root + "/props", {}); doc && doc->is_object()) {
    // The nested n_ctx wins; if it is absent or out of range the top-level one is tried, and
    // failing both, the Ollama requests follow.
    std::optional<std::uint32_t> n;
    if (auto g = doc->find("default_generation_settings"); g != doc->end()) n = valid_length(*g, "n_ctx");
    if (!n) n = valid_length(*doc, "n_ctx");
    if (n) return probed(*n, "llama.cpp /props");
  }
  // Ollama, running models
  if (auto doc = probe_get_json(root + "/api/ps", {}); doc && doc->is_object()) {
    auto models = doc->find("models");
    if (models != doc->end() && models->is_array()) {
      for (const auto& el : *models) {
        if (!el.is_object()) continue;
        auto name = el.find("name");
        auto mod = el.find("model");
        const bool match = (name != el.end() && name->is_string() && name->get_ref<const std::string&>() == model) ||
                           (mod != el.end() && mod->is_string() && mod->get_ref<const std::string&>() == model);
        if (!match) continue;
        if (auto n = valid_length(el, "context_length")) return probed(*n, "Ollama /api/ps");
        // The first matching entry decides: without a usable length there, /api/show is asked
        // next.
        break;
      }
    }
  }
  // Ollama, model details: the model's trained length, capped at Ollama's default num_ctx.
  if (auto doc = probe_request("POST", root + "/api/show", {{"content-type", "application/json; charset=utf-8"}},
                               detail::body_text(json{{"model", model}}));
      doc && doc->is_object()) {
    auto info = doc->find("model_info");
    if (info != doc->end() && info->is_object()) {
      // nlohmann objects iterate in ascending byte order of their keys.
      for (auto it = info->begin(); it != info->end(); ++it) {
        const std::string& key = it.key();
        constexpr std::string_view kSuffix = ".context_length";
        // The suffix is 15 characters long, so the size check keeps the subtraction from wrapping.
        // The first matching key decides, even if its value turns out not to be a usable length.
        if (key.size() >= 15 && std::string_view(key).substr(key.size() - kSuffix.size()) == kSuffix) {
          // A trained length of 131072 is reported as 4096; one of 2048 stays 2048.
          if (auto n = valid_length(*info, key)) return probed(std::min<std::uint32_t>(*n, 4096), "Ollama /api/show (default num_ctx)");
          break;
        }
      }
    }
  }
  // LM Studio
  if (auto doc = probe_get_json(root + "/api/v0/models", {})) {
    if (const json* el = find_by_id(*doc, "data", "id", model)) {
      // The length of a loaded model is taken in full. For a model that is not loaded the maximum
      // is just an upper bound, so 32768 becomes 4096.
      if (auto n = valid_length(*el, "loaded_context_length")) return probed(*n, "LM Studio loaded context");
      if (auto n = valid_length(*el, "max_context_length")) {
        return probed(std::min<std::uint32_t>(*n, 4096), "LM Studio (not loaded)");
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string server_root(std::string_view base_url) {
  // Slashes go first so that a trailing "/v1/" is recognised too: "host/v1/" becomes "host/v1",
  // then "host".
  std::string root = without_trailing_slashes(base_url);
  if (root.size() >= 3 && root.compare(root.size() - 3, 3, "/v1") == 0) root.resize(root.size() - 3);
  return root;
}

std::optional<json> probe_get_json(const std::string& url,
                                   const std::vector<std::pair<std::string, std::string>>& headers) {
  return probe_request("GET", url, headers, {});
}

std::optional<ContextWindow> probe_context_window(bool anthropic, const std::string& base_url,
                                                  const std::string& model, const std::optional<std::string>& api_key) {
  // Tested before the host, so a local server that speaks the Anthropic protocol gets the
  // Anthropic probe and not the local ones.
  if (anthropic) return probe_anthropic(base_url, model, api_key);
  if (settings::is_local_host(base_url)) return probe_local(server_root(base_url), model);
  if (base_url.find(kOpenRouterDomain) != std::string::npos) {
    auto doc = probe_get_json(without_trailing_slashes(base_url) + "/models", {});
    if (!doc) return std::nullopt;
    const json* el = find_by_id(*doc, "data", "id", model);
    if (!el) return std::nullopt;
    if (auto n = valid_length(*el, "context_length")) return probed(*n, "OpenRouter models");
    return std::nullopt;
  }
  return std::nullopt;
}

ContextCache::ContextCache() : clock_([] { return std::chrono::steady_clock::now(); }) {}
ContextCache::ContextCache(Clock clock) : clock_(std::move(clock)) {}

std::optional<ContextWindow> ContextCache::peek(const std::string& base_url, const std::string& model) const {
  // Reads what is stored without probing and without checking its age, so the window may be older
  // than kFreshFor.
  std::lock_guard lock(mutex_);
  auto it = entries_.find({base_url, model});
  if (it == entries_.end()) return std::nullopt;
  return it->second.window;
}

ContextWindow context_window_cached(ContextCache& cache, bool anthropic, const std::string& base_url,
                                    const std::string& model, const std::optional<std::string>& api_key) {
  {
    // This lock ends with the block, so a slow probe does not block other users of the cache. Two
    // callers that miss at the same time may therefore both probe.
    std::lock_guard lock(cache.mutex_);
    auto it = cache.entries_.find({base_url, model});
    if (it != cache.entries_.end()) {
      const auto& e = it->second;
      // A learned limit is returned whatever its age; the freshness test below applies to probed
      // and default windows.
      if (e.window.source.kind == ContextSource::Kind::Learned) return e.window;
      const auto now = cache.clock_();
      // An age of 299 s is still fresh, 300 s is not. A clock reading before the stored time also
      // counts as fresh.
      if (now < e.stored || now - e.stored < kFreshFor) return e.window;
    }
  }
  ContextWindow window;
  if (auto p = probe_context_window(anthropic, base_url, model, api_key)) {
    window = std::move(*p);
  } else {
    // The default is cached like a probed window, so an unreachable server is not asked again on
    // each call during the next 300 s.
    window.tokens = settings::is_local_host(base_url) ? kDefaultLocalWindow : kDefaultRemoteWindow;
    window.source = ContextSource{ContextSource::Kind::Default, {}};
  }
  std::lock_guard lock(cache.mutex_);
  // The clock is read after the probe, so its duration does not count towards the entry's age. It
  // runs under the mutex, so a custom clock must not call back into the cache.
  cache.entries_[{base_url, model}] = ContextCache::Entry{window, cache.clock_()};
  return window;
}

void remember_context_limit(ContextCache& cache, const std::string& base_url, const std::string& model,
                            std::uint32_t tokens) {
  std::lock_guard lock(cache.mutex_);
  // Replaces whatever was stored for this pair, so the next cached lookup returns this number
  // without a probe.
  cache.entries_[{base_url, model}] =
      ContextCache::Entry{ContextWindow{tokens, ContextSource{ContextSource::Kind::Learned, {}}}, cache.clock_()};
}

}  // namespace ai_providers::context
