// Context windows probed from loopback servers speaking llama.cpp, Ollama, LM Studio,
// OpenRouter and Anthropic, and the cache's lifetimes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>

#include "ai_providers/context.h"
#include "loopback_server.h"

using namespace ai_providers::context;
using testing_support::Connection;
using testing_support::HttpRequest;
using testing_support::LoopbackServer;

namespace {

// Answers each "METHOD target" with a JSON text; anything else gets 404.
LoopbackServer::Handler routes(std::map<std::string, std::string> table) {
  return [table = std::move(table)](const HttpRequest& r, Connection& c) {
    auto it = table.find(r.method + " " + r.target);
    if (it == table.end()) {
      c.head(404, "text/plain");
      c.write("not found");
      return;
    }
    c.head(200, "application/json");
    c.write(it->second);
  };
}

std::vector<std::string> seen(const LoopbackServer& s) {
  std::vector<std::string> out;
  for (const auto& r : s.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

ContextSource probed(const char* label) { return {ContextSource::Kind::Probed, label}; }

}  // namespace

TEST(ContextProbe, ServerRoot) {
  EXPECT_EQ(server_root("http://localhost:8080/v1/"), "http://localhost:8080");
  EXPECT_EQ(server_root("http://localhost:8080/v1"), "http://localhost:8080");
  EXPECT_EQ(server_root("http://localhost:8080/V1"), "http://localhost:8080/V1");
  EXPECT_EQ(server_root("http://localhost:8080/v1/v1//"), "http://localhost:8080/v1");
  EXPECT_EQ(server_root("http://localhost:8080"), "http://localhost:8080");
}

TEST(ContextProbe, LocalBackends) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> table;
    std::optional<ContextWindow> expected;
  } cases[] = {
      {"llama.cpp generation settings win",
       {{"GET /props", R"({"default_generation_settings":{"n_ctx":8192},"n_ctx":4096})"}},
       ContextWindow{8192, probed("llama.cpp /props")}},
      {"llama.cpp top level", {{"GET /props", R"({"n_ctx":16384})"}}, ContextWindow{16384, probed("llama.cpp /props")}},
      {"llama.cpp invalid numbers fall through",
       {{"GET /props", R"({"default_generation_settings":{"n_ctx":128},"n_ctx":4096.0})"},
        {"GET /api/v0/models", R"({"data":[{"id":"m","loaded_context_length":"8192"}]})"}},
       std::nullopt},
      {"Ollama running model", {{"GET /api/ps", R"({"models":[{"name":"x","model":"x"},{"name":"n","model":"m","context_length":8192}]})"}},
       ContextWindow{8192, probed("Ollama /api/ps")}},
      {"Ollama details capped",
       {{"GET /api/ps", R"({"models":[{"name":"m"}]})"},
        {"POST /api/show", R"({"model_info":{"general.architecture":"llama","llama.context_length":131072}})"}},
       ContextWindow{4096, probed("Ollama /api/show (default num_ctx)")}},
      {"Ollama details: first key in byte order decides",
       {{"POST /api/show", R"({"model_info":{"b.context_length":2048,"a.context_length":"x"}})"},
        {"GET /api/v0/models", R"({"data":[{"id":"m","loaded_context_length":9000}]})"}},
       ContextWindow{9000, probed("LM Studio loaded context")}},
      {"LM Studio loaded", {{"GET /api/v0/models", R"({"data":[{"id":"m","loaded_context_length":8192,"max_context_length":32768}]})"}},
       ContextWindow{8192, probed("LM Studio loaded context")}},
      {"LM Studio not loaded", {{"GET /api/v0/models", R"({"data":[{"id":"m","max_context_length":32768}]})"}},
       ContextWindow{4096, probed("LM Studio (not loaded)")}},
      {"LM Studio: a later entry with the same id is never examined",
       {{"GET /api/v0/models", R"({"data":[{"id":"m"},{"id":"m","loaded_context_length":8192}]})"}}, std::nullopt},
      {"model compared exactly", {{"GET /api/v0/models", R"({"data":[{"id":"M","loaded_context_length":8192}]})"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    LoopbackServer server(routes(c.table));
    EXPECT_EQ(probe_context_window(false, server.url() + "/v1/", "m", std::nullopt), c.expected) << c.name;
  }
}

TEST(ContextProbe, SilentLocalServerIsAskedFourTimesInOrder) {
  LoopbackServer server(routes({}));
  ContextCache cache;
  const std::string base = server.url() + "/v1";
  ContextWindow w = context_window_cached(cache, false, base, "m", std::nullopt);
  EXPECT_EQ(w, (ContextWindow{4096, {ContextSource::Kind::Default, ""}}));
  EXPECT_EQ(seen(server), (std::vector<std::string>{"GET /props", "GET /api/ps", "POST /api/show", "GET /api/v0/models"}));
  auto show = server.requests().at(2);
  EXPECT_EQ(show.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(show.body, R"({"model":"m"})");
  // The default is cached too: no new requests within 300 s.
  EXPECT_EQ(context_window_cached(cache, false, base, "m", std::nullopt).tokens, 4096u);
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(ContextProbe, NonLocalAddressesAreNotProbedLocally) {
  LoopbackServer server(routes({{"GET /props", R"({"n_ctx":8192})"}}), "127.0.0.2");
  ContextCache cache;
  ContextWindow w = context_window_cached(cache, false, server.url(), "m", std::nullopt);
  EXPECT_EQ(w.tokens, 16000u);
  EXPECT_EQ(w.source.kind, ContextSource::Kind::Default);
  EXPECT_TRUE(server.requests().empty());
}

TEST(ContextProbe, OpenRouterModelList) {
  LoopbackServer server(routes({{"GET /openrouter.ai/api/v1/models",
                                 R"({"data":[{"id":"other","context_length":1000},{"id":"m","context_length":200000}]})"}}),
                        "127.0.0.2");
  const std::string base = server.url() + "/openrouter.ai/api/v1/";
  EXPECT_EQ(probe_context_window(false, base, "m", std::nullopt), (ContextWindow{200000, probed("OpenRouter models")}));
  EXPECT_EQ(probe_context_window(false, base, "missing", std::nullopt), std::nullopt);
  EXPECT_FALSE(server.requests().at(0).has_header("authorization"));
}

TEST(ContextProbe, AnthropicModelList) {
  LoopbackServer server(routes({{"GET /v1/models?limit=1000",
                                 R"({"data":[{"id":"claude-x","max_input_tokens":200000},{"id":"claude-y"}]})"}}));
  EXPECT_EQ(probe_context_window(true, server.url() + "/", "claude-x", std::string("sk-ant-k")),
            (ContextWindow{200000, probed("models")}));
  auto r = server.requests().at(0);
  EXPECT_EQ(r.header("x-api-key"), "sk-ant-k");
  EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(probe_context_window(true, server.url(), "claude-y", std::string("sk-ant-k")), std::nullopt);
  EXPECT_EQ(probe_context_window(true, server.url(), "claude-x", std::nullopt), std::nullopt);
  EXPECT_EQ(server.requests().size(), 2u);  // no request without a key
  // Remote Anthropic default when nothing answers.
  ContextCache cache;
  EXPECT_EQ(context_window_cached(cache, true, "https://127.0.0.1:1", "claude-x", std::nullopt).tokens, 16000u);
}

TEST(ContextProbe, OnlyStatus200WithJsonCounts) {
  LoopbackServer server([](const HttpRequest& r, Connection& c) {
    if (r.target == "/redirect") {
      c.head(302, "application/json", {{"Location", "/props"}});
      c.write(R"({"n_ctx":8192})");
    } else if (r.target == "/created") {
      c.head(201, "application/json");
      c.write(R"({"n_ctx":8192})");
    } else if (r.target == "/text") {
      c.head(200, "text/plain");
      c.write("n_ctx 8192");
    } else {
      c.head(200, "application/json");
      c.write(R"({"n_ctx":8192})");
    }
  });
  EXPECT_FALSE(probe_get_json(server.url() + "/redirect", {}).has_value());
  EXPECT_FALSE(probe_get_json(server.url() + "/created", {}).has_value());
  EXPECT_FALSE(probe_get_json(server.url() + "/text", {}).has_value());
  EXPECT_TRUE(probe_get_json(server.url() + "/props", {}).has_value());
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(ContextProbe, StalledProbeGivesUpWithinItsLimit) {
  LoopbackServer server([](const HttpRequest&, Connection& c) {
    c.head(200, "application/json");
    c.write(R"({"n_ctx":)");
    c.wait_for_peer_close(std::chrono::seconds(20));
  });
  EXPECT_FALSE(probe_get_json(server.url() + "/props", {}).has_value());
}

TEST(ContextCacheTest, FreshForLessThan300SecondsAndLearnedForever) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ContextCache cache([&] { return now; });
  LoopbackServer server(routes({{"GET /props", R"({"n_ctx":8192})"}}));
  const std::string base = server.url();
  EXPECT_EQ(context_window_cached(cache, false, base, "m", std::nullopt).tokens, 8192u);
  EXPECT_EQ(server.requests().size(), 1u);

  now += std::chrono::seconds(299);
  EXPECT_EQ(context_window_cached(cache, false, base, "m", std::nullopt).tokens, 8192u);
  EXPECT_EQ(server.requests().size(), 1u);
  now -= std::chrono::seconds(400);  // a clock reading earlier than the entry keeps it fresh
  EXPECT_EQ(context_window_cached(cache, false, base, "m", std::nullopt).tokens, 8192u);
  EXPECT_EQ(server.requests().size(), 1u);
  now += std::chrono::seconds(401);  // 300 s after storing
  EXPECT_EQ(context_window_cached(cache, false, base, "m", std::nullopt).tokens, 8192u);
  EXPECT_EQ(server.requests().size(), 2u);

  // Separate entries per model and per exact base text.
  context_window_cached(cache, false, base, "other", std::nullopt);
  context_window_cached(cache, false, base + "/", "m", std::nullopt);
  EXPECT_EQ(server.requests().size(), 4u);

  remember_context_limit(cache, base, "m", 6000);
  now += std::chrono::hours(24 * 365);
  ContextWindow learned = context_window_cached(cache, false, base, "m", std::nullopt);
  EXPECT_EQ(learned, (ContextWindow{6000, {ContextSource::Kind::Learned, ""}}));
  EXPECT_EQ(server.requests().size(), 4u);
  ASSERT_TRUE(cache.peek(base + "/", "m").has_value());
  EXPECT_FALSE(cache.peek("nowhere", "m").has_value());
}
