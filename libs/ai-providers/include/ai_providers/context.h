// Context windows: probing a backend in its own dialect for the model's context length, and
// the application-wide cache of the answers (300 s; limits learned from errors kept for good).
// Looking up a window never fails: the worst case is the default.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ai_providers::context {

inline constexpr std::uint32_t kDefaultLocalWindow = 4096;
inline constexpr std::uint32_t kDefaultRemoteWindow = 16000;
inline constexpr std::string_view kOpenRouterDomain = "openrouter.ai";

struct ContextSource {
  enum class Kind { Probed, Learned, Default };
  Kind kind = Kind::Default;
  std::string label;  // for Probed: which query answered ("llama.cpp /props", ...)
  bool operator==(const ContextSource&) const = default;
};

struct ContextWindow {
  std::uint32_t tokens = 0;
  ContextSource source;
  bool operator==(const ContextWindow&) const = default;
};

class ContextCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  ContextCache();
  // Tests pass their own monotonic clock.
  explicit ContextCache(Clock clock);

  std::optional<ContextWindow> peek(const std::string& base_url, const std::string& model) const;

 private:
  friend ContextWindow context_window_cached(ContextCache&, bool, const std::string&, const std::string&,
                                             const std::optional<std::string>&);
  friend void remember_context_limit(ContextCache&, const std::string&, const std::string&, std::uint32_t);
  struct Entry {
    ContextWindow window;
    std::chrono::steady_clock::time_point stored;
  };
  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Entry> entries_;
};

// The cached window of (base address, model), probing on a miss or after 300 s.
ContextWindow context_window_cached(ContextCache& cache, bool anthropic, const std::string& base_url,
                                    const std::string& model, const std::optional<std::string>& api_key);

// Stores a limit a server reported; it is never probed again.
void remember_context_limit(ContextCache& cache, const std::string& base_url, const std::string& model,
                            std::uint32_t tokens);

// Asks the backend; a window with source Probed, or nothing.
std::optional<ContextWindow> probe_context_window(bool anthropic, const std::string& base_url,
                                                  const std::string& model, const std::optional<std::string>& api_key);

// GET within 2.5 s, no redirects; the body when the status is exactly 200 and it is JSON.
std::optional<nlohmann::json> probe_get_json(const std::string& url,
                                             const std::vector<std::pair<std::string, std::string>>& headers);

// The base address without trailing "/" and without one final "/v1".
std::string server_root(std::string_view base_url);

}  // namespace ai_providers::context
