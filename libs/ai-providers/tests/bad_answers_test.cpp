// Chat servers that answer with too much, too deep or broken: a clear error in plain words,
// bounded memory, no crash.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "ai_providers/chat.h"
#include "client_common.h"
#include "loopback_server.h"
#include "platform/events.h"
#include "platform/utf8.h"

using namespace ai_providers;
using testing_support::Connection;
using testing_support::HttpRequest;
using testing_support::LoopbackServer;
using testing_support::sse_data;

namespace {

std::unique_ptr<ChatProvider> client(const std::string& base, ClientKind kind) {
  ChatClientConfig cfg = chat_client_config("Test", base, "m1");
  cfg.api_key = "sk-BAD-INPUT-KEY";
  // A hang guard only: these answers are judged by what they carry, and a starved machine can
  // take longer than the limits between texts to take in a line of megabytes.
  cfg.timeout = std::chrono::seconds(300);
  cfg.between_text_limit = std::chrono::milliseconds(0);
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
    EXPECT_EQ(r.error().kind(), ProviderError::Kind::Parse);
    EXPECT_EQ(r.error().message(), "The server's answer was broken: one of its event lines is longer than 4 MiB.");
    EXPECT_LT(sent.load(), std::size_t{50} << 20);
  }
}

TEST(BadChatAnswers, BrokenEventsAreSaidInPlainWords) {
  // The user reads what happened, never the JSON reader's internals or the server's bytes.
  const std::string broken = "The server's answer was broken: one of its events could not be read as JSON.";
  const std::string huge_broken = "{\"choices\": \"" + std::string(3 << 20, 'y');  // unterminated string
  struct Case {
    ClientKind kind;
    std::string payload;
  } cases[] = {
      {ClientKind::OpenAi, "{\"error\":" + nested(5000) + "}"},
      {ClientKind::Anthropic, "{\"type\":\"error\",\"error\":" + nested(5000) + "}"},
      {ClientKind::OpenAi, huge_broken},
      {ClientKind::Anthropic, huge_broken},
      {ClientKind::OpenAi, "{\"choices\":[{\"delta\":{\"content\":\"sk-BAD-INPUT-KEY\"}}],}"},
      {ClientKind::Anthropic, "{\"type\":\"content_block_delta\" sk-BAD-INPUT-KEY}"},
      {ClientKind::Anthropic, "[DONE]"},
  };
  for (const auto& k : cases) {
    LoopbackServer server([&](const HttpRequest&, Connection& c) {
      c.head(200, "text/event-stream");
      c.write(sse_data("{\"choices\":[{\"delta\":{\"content\":\"Fine so far\"}}]}") + sse_data(k.payload));
    });
    auto c = client(server.url(), k.kind);
    diag::Capture events;
    auto r = c->stream_chat(request(), std::make_shared<std::atomic<bool>>(false), [](std::string) {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ProviderError::Kind::Parse);
    EXPECT_EQ(r.error().message(), broken) << r.error().message().substr(0, 200);
    // The reader's own text is kept for developers, cut short and without the key.
    bool logged = false;
    for (const auto& e : events.events()) {
      if (e.message != "the server's answer could not be read") continue;
      logged = true;
      EXPECT_LE(e.field("parser").size(), 400u);
      EXPECT_EQ(e.field("parser").find("sk-BAD-INPUT-KEY"), std::string::npos);
    }
    EXPECT_TRUE(logged);
  }
}

TEST(BadChatAnswers, AnEndlessAnswerStopsAtTheCapWithBoundedMemory) {
  // A server that ignores the reply cap and streams text without end, as fast as it is read.
  std::atomic<std::size_t> sent{0};
  ClientKind protocol = ClientKind::OpenAi;
  LoopbackServer server([&](const HttpRequest&, Connection& c) {
    c.head(200, "text/event-stream");
    const std::string words(1000, 'w');
    const std::string event =
        protocol == ClientKind::OpenAi
            ? sse_data(nlohmann::json{{"choices", {{{"delta", {{"content", words}}}}}}}.dump())
            : sse_data(nlohmann::json{{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", words}}}}
                           .dump());
    std::string batch;
    for (int i = 0; i < 64; ++i) batch += event;
    // Stops only when the client hangs up (or after 1 GB, far past any cap).
    for (int i = 0; i < 16000 && c.write(batch); ++i) sent += batch.size();
  });
  for (ClientKind kind : {ClientKind::OpenAi, ClientKind::Anthropic}) {
    protocol = kind;
    sent = 0;
    auto c = client(server.url(), kind);
    std::size_t delivered = 0;
    auto r = c->stream_chat(request(), std::make_shared<std::atomic<bool>>(false),
                            [&](std::string d) { delivered += d.size(); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ProviderError::Kind::CutOff);
    EXPECT_EQ(r.error().message(),
              "The answer was cut off: it passed 1 MiB, far more than an answer holds, so the rest was not read.");
    EXPECT_EQ(delivered, detail::kMaxAnswerBytes);  // the text up to the cap reached the caller
    // The client stopped reading there: what the server got out is the cap plus what the
    // sockets buffer, not the gigabyte it meant to send.
    EXPECT_LT(sent.load(), std::size_t{64} << 20);
  }
}

TEST(BadChatAnswers, TheCapNeverSplitsACharacter) {
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::string> key;
  std::string seen;
  DeltaCallback on_delta = [&](std::string d) { seen += d; };
  detail::PayloadInterpreter interpret = [](std::string_view) {
    detail::PayloadOutcome out;
    out.fragment = std::string(999, 'a') + "\xC3\xA9";  // 1001 bytes, a two-byte character last
    return out;
  };
  detail::EventReader reader(key, cancel, on_delta, interpret);
  // Enough fragments to pass the cap once; a reader without one would go on for ever.
  for (std::size_t i = 0; i < detail::kMaxAnswerBytes / 1001 + 2 && reader.feed("data: x\n"); ++i) {
  }
  ASSERT_TRUE(reader.failure.has_value());
  EXPECT_EQ(reader.failure->kind(), ProviderError::Kind::CutOff);
  EXPECT_LE(seen.size(), detail::kMaxAnswerBytes);
  EXPECT_GT(seen.size(), detail::kMaxAnswerBytes - 1001);
  EXPECT_TRUE(platform::utf8::valid(seen));
  EXPECT_EQ(reader.reply.text, seen);
}

TEST(BadChatAnswers, ADeepModelListIsRefused) {
  LoopbackServer server([&](const HttpRequest&, Connection& c) {
    c.head(200, "application/json");
    c.write("{\"data\":" + nested(100000) + "}");
  });
  auto c = client(server.url(), ClientKind::OpenAi);
  auto r = c->list_models();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "The server's answer was broken: its model list could not be read as JSON.");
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
  EXPECT_EQ(over.failure->text(), "one of its event lines is longer than 4 MiB.");
}
