// Chat servers that answer with too much or too deep: a clear error, bounded memory, no crash.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "ai_providers/chat.h"
#include "client_common.h"
#include "loopback_server.h"

using namespace ai_providers;
using testing_support::Connection;
using testing_support::HttpRequest;
using testing_support::LoopbackServer;
using testing_support::sse_data;

namespace {

std::unique_ptr<ChatProvider> client(const std::string& base, ClientKind kind) {
  ChatClientConfig cfg = chat_client_config("Test", base, "m1");
  cfg.api_key = "sk-BAD-INPUT-KEY";
  cfg.timeout = std::chrono::seconds(60);
  auto c = new_chat_client(std::move(cfg), kind);
  EXPECT_TRUE(c.ok());
  return std::move(c.value());
}

ChatRequest request() {
  ChatRequest r;
  r.messages.push_back({"Question: q", {}, ChatRole::User});
  return r;
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(BadChatAnswers, AnEndlessEventLineIsCutOffAtItsLimit) {
  // 100 MB without a line break: the client gives up after a few MiB, not at the end.
  std::atomic<std::size_t> sent{0};
  LoopbackServer server([&](const HttpRequest&, Connection& c) {
    c.head(200, "text/event-stream");
    c.write("data: {\"choices\":[{\"delta\":{\"content\":\"");
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 100; ++i) {
      if (!c.write(chunk)) return;
      sent += chunk.size();
    }
  });
  for (ClientKind kind : {ClientKind::OpenAi, ClientKind::Anthropic}) {
    sent = 0;
    auto c = client(server.url(), kind);
    auto r = c->stream_chat(request(), std::make_shared<std::atomic<bool>>(false), [](std::string) {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ProviderError::Kind::Transport);
    EXPECT_EQ(r.error().text(), "the server sent an event line longer than 4 MiB");
    EXPECT_LT(sent.load(), std::size_t{50} << 20);
  }
}

TEST(BadChatAnswers, DeepOrHugeEventsGiveShortParseErrors) {
  const std::string huge_broken = "{\"choices\": \"" + std::string(3 << 20, 'y');  // unterminated string
  struct Case {
    ClientKind kind;
    std::string payload;
    std::string expected;  // the start of the error text
  } cases[] = {
      {ClientKind::OpenAi, "{\"error\":" + nested(5000) + "}", "JSON nested deeper than 128 levels"},
      {ClientKind::Anthropic, "{\"type\":\"error\",\"error\":" + nested(5000) + "}",
       "JSON nested deeper than 128 levels"},
      {ClientKind::OpenAi, huge_broken, "[json.exception.parse_error.101]"},
      {ClientKind::Anthropic, huge_broken, "[json.exception.parse_error.101]"},
  };
  for (const auto& k : cases) {
    LoopbackServer server([&](const HttpRequest&, Connection& c) {
      c.head(200, "text/event-stream");
      c.write(sse_data(k.payload));
    });
    auto c = client(server.url(), k.kind);
    auto r = c->stream_chat(request(), std::make_shared<std::atomic<bool>>(false), [](std::string) {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ProviderError::Kind::Parse);
    EXPECT_EQ(r.error().text().rfind(k.expected, 0), 0u) << r.error().text().substr(0, 200);
    EXPECT_LE(r.error().text().size(), 400u);
  }
}

TEST(BadChatAnswers, ADeepModelListIsRefused) {
  LoopbackServer server([&](const HttpRequest&, Connection& c) {
    c.head(200, "application/json");
    c.write("{\"data\":" + nested(100000) + "}");
  });
  auto c = client(server.url(), ClientKind::OpenAi);
  auto r = c->list_models();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "JSON nested deeper than 128 levels");
}

TEST(EventReader, LinesUpToTheLimitAreReadWholeWhateverTheChunking) {
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::string> key;
  std::vector<std::string> deltas;
  DeltaCallback on_delta = [&](std::string d) { deltas.push_back(std::move(d)); };
  detail::PayloadInterpreter interpret = [](std::string_view payload) {
    detail::PayloadOutcome out;
    out.fragment = std::string(payload.substr(0, 3));
    out.end = payload == "end";
    return out;
  };
  // A line of exactly the limit (its break not counted) is read; one byte more is not.
  const std::string at_limit = "data: " + std::string(detail::kMaxEventLineBytes - 6, 'a');
  detail::EventReader reader(key, cancel, on_delta, interpret);
  for (std::size_t i = 0; i < at_limit.size(); i += 1000) {
    ASSERT_TRUE(reader.feed(std::string_view(at_limit).substr(i, 1000)));
  }
  EXPECT_FALSE(reader.feed("\ndata: end\n"));
  EXPECT_FALSE(reader.failure.has_value());
  EXPECT_EQ(deltas, (std::vector<std::string>{"aaa", "end"}));

  detail::EventReader over(key, cancel, on_delta, interpret);
  EXPECT_FALSE(over.feed(at_limit + "b"));
  ASSERT_TRUE(over.failure.has_value());
  EXPECT_EQ(over.failure->text(), "the server sent an event line longer than 4 MiB");
}
