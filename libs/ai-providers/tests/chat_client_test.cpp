// The two chat clients against loopback servers that speak each peer's protocol.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "ai_providers/anthropic.h"
#include "ai_providers/chat.h"
#include "ai_providers/openai.h"
#include "loopback_server.h"

using namespace ai_providers;
using testing_support::Connection;
using testing_support::HttpRequest;
using testing_support::LoopbackServer;
using testing_support::sse_data;

namespace {

LoopbackServer::Handler answer(int status, std::string body, std::string type = "text/event-stream") {
  return [=](const HttpRequest&, Connection& c) {
    c.head(status, type);
    c.write(body);
  };
}

std::unique_ptr<ChatProvider> client(const std::string& base, ClientKind kind, std::optional<std::string> key = {},
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  ChatClientConfig cfg = chat_client_config("Test", base, "m1");
  cfg.api_key = std::move(key);
  cfg.timeout = timeout;
  auto c = new_chat_client(std::move(cfg), kind);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
  return std::move(c.value());
}

CancelFlag flag() { return std::make_shared<std::atomic<bool>>(false); }

ChatRequest simple_request() {
  ChatRequest r;
  r.messages.push_back({"SYS", {}, ChatRole::System});
  r.messages.push_back({"Question: q", {}, ChatRole::User});
  return r;
}

struct Streamed {
  vq::Result<ChatReply, ProviderError> result = vq::fail(ProviderError::cancelled());
  std::vector<std::string> deltas;
};

Streamed stream(ChatProvider& p, const ChatRequest& req, CancelFlag cancel = flag()) {
  Streamed s;
  s.result = p.stream_chat(req, cancel, [&](std::string d) { s.deltas.push_back(std::move(d)); });
  return s;
}

std::string oai_chunk(std::string_view content) {
  return sse_data(nlohmann::json{{"choices", {{{"delta", {{"content", content}}}, {"finish_reason", nullptr}}}}}.dump());
}

// The names of `wanted` in the order the request carried them.
std::vector<std::string> order_of(const HttpRequest& r, const std::vector<std::string>& wanted) {
  std::vector<std::string> seen;
  for (const auto& n : r.header_names()) {
    if (std::find(wanted.begin(), wanted.end(), n) != wanted.end()) seen.push_back(n);
  }
  return seen;
}

}  // namespace

// ---------------------------------------------------------------- shared pieces

TEST(ChatCore, EndpointJoinTrimsAndDropsTrailingSlashes) {
  struct Case {
    const char* base;
    const char* path;
    const char* expected;
  } cases[] = {
      {" http://127.0.0.1:9/v1/ ", "models", "http://127.0.0.1:9/v1/models"},
      {"http://h/v1//", "chat/completions", "http://h/v1/chat/completions"},
      {"http://h/v1", "chat/completions", "http://h/v1/chat/completions"},
      {"https://api.example.com", "v1/messages", "https://api.example.com/v1/messages"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_endpoint(c.base, c.path), c.expected) << c.base;
}

TEST(ChatCore, RedactKeyOnlyForKeysOfFourBytesOrMore) {
  EXPECT_EQ(redact_key("a sk-TEST b sk-TEST", std::string("sk-TEST")), "a [redacted] b [redacted]");
  EXPECT_EQ(redact_key("abcabcabc", std::string("abca")), "[redacted]bcabc");  // left to right, no overlap
  EXPECT_EQ(redact_key("key abc here", std::string("abc")), "key abc here");
  EXPECT_EQ(redact_key("nothing", std::nullopt), "nothing");
}

TEST(ChatCore, ErrorDisplayTexts) {
  EXPECT_EQ(ProviderError::configuration("x").message(), "configuration: x");
  EXPECT_EQ(ProviderError::http(502, "").message(), "HTTP 502: ");
  EXPECT_EQ(ProviderError::transport("t").message(), "transport: t");
  EXPECT_EQ(ProviderError::provider("p").message(), "provider error: p");
  EXPECT_EQ(ProviderError::parse("j").message(), "The server's answer was broken: j");
  EXPECT_EQ(ProviderError::cancelled().message(), "cancelled");
  EXPECT_EQ(ProviderError::plain("plain").message(), "plain");
  EXPECT_EQ(ProviderError::cut_off("c").message(), "The answer was cut off: c");
  EXPECT_EQ(fmt_provider_error(ProviderError::http(404, "nf")), "HTTP 404: nf");
}

TEST(ChatCore, ConstructionRefusesBadAddressesAndKeysBeforeSending) {
  LoopbackServer server(answer(200, ""));
  struct Case {
    std::string base;
    std::optional<std::string> key;
    std::string expected;
  } cases[] = {
      {"ftp://x", std::nullopt, "configuration: URL must start with http:// or https://: ftp://x"},
      {"http://192.0.2.1:8080/v1", std::string("sk-live-1"),
       "configuration: refusing to send an API key over plain http:// to a non-local host; use https://"},
      {server.url(), std::string("sk-abc\r\nX-Injected: 1"),
       "configuration: the API key contains control characters (such as a line break); enter it again in Providers."},
      {server.url(), std::string("sk-\x7f" "abc"),
       "configuration: the API key contains control characters (such as a line break); enter it again in Providers."},
  };
  for (auto kind : {ClientKind::OpenAi, ClientKind::Anthropic}) {
    for (const auto& c : cases) {
      ChatClientConfig cfg = chat_client_config("n", c.base, "m");
      cfg.api_key = c.key;
      auto r = new_chat_client(std::move(cfg), kind);
      ASSERT_FALSE(r.ok()) << c.base;
      EXPECT_EQ(r.error().message(), c.expected);
      if (c.key) {
        EXPECT_EQ(r.error().message().find(*c.key), std::string::npos);
      }
    }
  }
  // Clients made directly (without new_chat_client) refuse such a key at every operation too.
  ChatClientConfig cfg = chat_client_config("n", server.url(), "m");
  cfg.api_key = "sk-abc\nX: y";
  openai::OpenAiChatClient direct_oai(cfg);
  anthropic::AnthropicClient direct_ant(cfg);
  for (ChatProvider* p : std::initializer_list<ChatProvider*>{&direct_oai, &direct_ant}) {
    auto s = p->stream_chat(simple_request(), flag(), [](std::string) {});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ProviderError::Kind::Configuration);
    auto m = p->list_models();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), ProviderError::Kind::Configuration);
  }
  EXPECT_EQ(server.connections(), 0u);
}

// ---------------------------------------------------------------- OpenAI-compatible client

TEST(OpenAiClient, StreamsChunksWithExactRequest) {
  std::string body = ": comment\n\nevent: message\n" + oai_chunk("Hel") + oai_chunk("lo") +
                     sse_data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") + "data: [DONE]\n\n" +
                     oai_chunk("after the end");
  LoopbackServer server(answer(200, body));
  auto c = client(server.url() + "/v1/", ClientKind::OpenAi, "sk-TEST-1");
  ChatRequest req = simple_request();
  req.temperature = 0.4f;
  req.max_tokens = 1024;
  Streamed s = stream(*c, req);
  ASSERT_TRUE(s.result.ok()) << s.result.error().message();
  EXPECT_EQ(s.result->text, "Hello");
  EXPECT_EQ(s.result->stop_reason, "stop");
  EXPECT_EQ(s.deltas, (std::vector<std::string>{"Hel", "lo"}));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].body,
            R"({"max_tokens":1024,"messages":[{"content":"SYS","role":"system"},{"content":"Question: q","role":"user"}],"model":"m1","stream":true,"temperature":0.4000000059604645})");
  EXPECT_EQ(order_of(reqs[0], {"accept", "authorization", "content-type"}),
            (std::vector<std::string>{"accept", "authorization", "content-type"}));
  EXPECT_EQ(reqs[0].header("accept"), "text/event-stream");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-TEST-1");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_FALSE(reqs[0].has_header("expect"));
}

TEST(OpenAiClient, RequestBodyShapes) {
  ChatRequest bare;
  bare.messages.push_back({"hi", {}, ChatRole::User});
  EXPECT_EQ(openai::chat_request_json(bare, "m").dump(),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true})");
  ChatRequest empty;
  EXPECT_EQ(openai::chat_request_json(empty, "").dump(), R"({"messages":[],"model":"","stream":true})");
  ChatRequest inf;
  inf.temperature = std::numeric_limits<float>::infinity();
  EXPECT_EQ(openai::chat_request_json(inf, "m")["temperature"].dump(), "null");
  ChatMessage img{"", {"data:image/jpeg;base64,AAAA", "not-even-a-data-url"}, ChatRole::User};
  EXPECT_EQ(openai::chat_message_json(img).dump(),
            R"({"content":[{"text":"","type":"text"},{"image_url":{"url":"data:image/jpeg;base64,AAAA"},"type":"image_url"},{"image_url":{"url":"not-even-a-data-url"},"type":"image_url"}],"role":"user"})");
  ChatMessage assistant{"a", {}, ChatRole::Assistant};
  EXPECT_EQ(openai::chat_message_json(assistant).dump(), R"({"content":"a","role":"assistant"})");
}

TEST(OpenAiClient, ChunkRules) {
  using openai::parse_chat_chunk;
  struct Case {
    const char* payload;
    std::optional<std::string> fragment;
    std::optional<std::string> finish;
    std::optional<std::string> error;
  } cases[] = {
      {R"({"choices":[]})", {}, {}, {}},
      {R"({"choices":[{"delta":{"content":""}}]})", {}, {}, {}},
      {R"({"choices":[{"delta":{"content":null},"finish_reason":null}]})", {}, {}, {}},
      {R"({"choices":[{"delta":{"content":"x"},"finish_reason":""}]})", "x", "", {}},
      {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})", "a", {}, {}},
      {R"({"choices":["text"]})", {}, {}, {}},
      {R"([1,2])", {}, {}, {}},
      {R"({"error":"quota"})", {}, {}, "provider error: \"quota\""},
      {R"({"error":{"message":"bad"},"choices":[{"delta":{"content":"x"}}]})", {}, {}, "provider error: bad"},
      {R"({"error":{"code":5}})", {}, {}, "provider error: {\"code\":5}"},
  };
  for (const auto& c : cases) {
    auto r = parse_chat_chunk(c.payload);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.payload;
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      ASSERT_TRUE(r.ok()) << c.payload;
      EXPECT_EQ(r->fragment, c.fragment) << c.payload;
      EXPECT_EQ(r->finish_reason, c.finish) << c.payload;
    }
  }
  auto bad = parse_chat_chunk("{nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ProviderError::Kind::Parse);
}

TEST(OpenAiClient, EventStreamLineRules) {
  const std::string kDone = "data: [DONE]\n\n";
  struct Case {
    std::string name;
    std::string body;
    std::string text;
    std::optional<std::string> stop;
    std::optional<std::string> error_prefix;
  } cases[] = {
      {"only blanks, events and comments", "\n\nevent: x\nid: 3\nretry: 5\n: ping\n\n" + kDone, "", {}, {}},
      {"data with and without blank", "data:" + oai_chunk("a").substr(6) + oai_chunk("b") + kDone, "ab", {}, {}},
      {"blank payload and bare data word", "data:   \ndata\n" + oai_chunk("c") + kDone, "c", {}, {}},
      {"done without blank", "data:[DONE]\n" + oai_chunk("late"), "", {}, {}},
      {"done followed by blanks is no end mark", "data: [DONE]  \n", "", {}, "The server's answer was broken: "},
      {"crlf lines", "data: {\"choices\":[{\"delta\":{\"content\":\"r\"}}]}\r\n\r\ndata: [DONE]\r\n\r\n", "r", {}, {}},
      {"finish reason and end mark without final newline",
       oai_chunk("x") + sse_data(R"({"choices":[{"delta":{"content":"y"},"finish_reason":"stop"}]})") + "data: [DONE]",
       "xy", "stop", {}},
      {"later stop reason wins; null keeps it",
       sse_data(R"({"choices":[{"delta":{},"finish_reason":null}]})") +
           sse_data(R"({"choices":[{"delta":{},"finish_reason":"length"}]})") +
           sse_data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") +
           sse_data(R"({"choices":[{"delta":{},"finish_reason":null}]})") + "data: [DONE]\n\n",
       "", "stop", {}},
      {"mid-stream error", oai_chunk("part") + sse_data(R"({"error":{"message":"overloaded"}})"), "", {},
       "provider error: overloaded"},
      {"invalid UTF-8", "data: {\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}\n", "", {},
       "The server's answer was broken: part of it is not valid UTF-8 text."},
  };
  for (const auto& c : cases) {
    LoopbackServer server(answer(200, c.body));
    auto cl = client(server.url(), ClientKind::OpenAi);
    Streamed s = stream(*cl, simple_request());
    if (c.error_prefix) {
      ASSERT_FALSE(s.result.ok()) << c.name;
      EXPECT_EQ(s.result.error().message().rfind(*c.error_prefix, 0), 0u) << c.name << ": " << s.result.error().message();
    } else {
      ASSERT_TRUE(s.result.ok()) << c.name << ": " << s.result.error().message();
      EXPECT_EQ(s.result->text, c.text) << c.name;
      EXPECT_EQ(s.result->stop_reason, c.stop) << c.name;
    }
  }
}

TEST(OpenAiClient, UnparsablePayloadAfterTextFailsButDeltasWereSeen) {
  LoopbackServer server(answer(200, oai_chunk("seen") + "data: {broken sk-SECRET-9\n\n"));
  auto c = client(server.url(), ClientKind::OpenAi, "sk-SECRET-9");
  Streamed s = stream(*c, simple_request());
  ASSERT_FALSE(s.result.ok());
  EXPECT_EQ(s.result.error().kind(), ProviderError::Kind::Parse);
  EXPECT_EQ(s.deltas, (std::vector<std::string>{"seen"}));
  // JSON readers quote the bad input; the key never reaches the error text.
  EXPECT_EQ(s.result.error().message().find("sk-SECRET-9"), std::string::npos);
}

TEST(OpenAiClient, ErrorStatusesBecomeHttpErrors) {
  const std::string key = "sk-TEST-KEY";
  std::string long_text(2000, 'x');
  std::string exact(500, 'y');
  std::string multibyte = std::string(499, 'z') + "\xC3\xA9" + std::string(100, 'z');
  struct Case {
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {401, R"({"error":{"message":"invalid key sk-TEST-KEY given"}})", "HTTP 401: invalid key [redacted] given"},
      {400, R"({"error":"plain"})", R"(HTTP 400: {"error":"plain"})"},
      {500, "  boom \n", "HTTP 500: boom"},
      {502, " \n\t ", "HTTP 502: Bad Gateway"},
      {429, long_text, "HTTP 429: " + std::string(500, 'x') + "..."},
      {429, exact, "HTTP 429: " + exact},
      {500, multibyte, "HTTP 500: " + std::string(499, 'z') + "..."},
      {302, "", "HTTP 302: Found: the server sends Velquin to another address, which it does not follow: check the address."},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](const HttpRequest&, Connection& conn) {
      conn.head(c.status, "text/plain", c.status == 302 ? std::vector<std::pair<std::string, std::string>>{{"Location", "/elsewhere"}} : std::vector<std::pair<std::string, std::string>>{});
      conn.write(c.body);
    });
    auto cl = client(server.url(), ClientKind::OpenAi, key);
    Streamed s = stream(*cl, simple_request());
    ASSERT_FALSE(s.result.ok());
    EXPECT_EQ(s.result.error().kind(), ProviderError::Kind::Http);
    EXPECT_EQ(s.result.error().status(), c.status);
    EXPECT_EQ(s.result.error().message(), c.expected);
    EXPECT_EQ(server.requests().size(), 1u);  // a redirect is not followed
  }
}

TEST(OpenAiClient, TransportFailuresAreReported) {
  int port;
  {
    LoopbackServer gone(answer(200, ""));
    port = gone.port();
  }
  auto c = client("http://127.0.0.1:" + std::to_string(port), ClientKind::OpenAi);
  Streamed s = stream(*c, simple_request());
  ASSERT_FALSE(s.result.ok());
  EXPECT_EQ(s.result.error().kind(), ProviderError::Kind::Transport);
  auto models = c->list_models();
  ASSERT_FALSE(models.ok());
  EXPECT_EQ(models.error().kind(), ProviderError::Kind::Transport);

  // The text names the address and says what happened in the user's words, not libcurl's.
  for (const std::string& text : {s.result.error().message(), models.error().message()}) {
    EXPECT_EQ(text, "transport: could not connect to 127.0.0.1:" + std::to_string(port) +
                        ": the connection was refused (nothing listens there, or a firewall blocks it)");
  }
}

// Every way a connection can fail reads in plain words that name the address; none of libcurl's
// own phrases reaches the user (they go to the diagnostic log).
TEST(OpenAiClient, BrokenConnectionsAreSaidInTheUsersWords) {
  struct Case {
    std::string name;
    std::function<void(Connection&)> serve;
    std::string words;
  };
  const std::vector<Case> cases{
      {"closed without an answer", [](Connection&) {}, " closed the connection without answering"},
      {"closed part way through the answer",
       [](Connection& conn) {
         conn.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"data\":[");
       },
       "the connection to 127.0.0.1:PORT closed before the whole answer arrived"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const HttpRequest&, Connection& conn) { c.serve(conn); });
    auto client_ = client(server.url(), ClientKind::OpenAi);
    auto models = client_->list_models();
    ASSERT_FALSE(models.ok());
    const std::string text = models.error().message();
    std::string words = c.words;
    if (const auto at = words.find("PORT"); at != std::string::npos) words.replace(at, 4, std::to_string(server.port()));
    EXPECT_EQ(text.rfind("transport: ", 0), 0u) << text;
    EXPECT_NE(text.find(words), std::string::npos) << text;
    EXPECT_NE(text.find("127.0.0.1:" + std::to_string(server.port())), std::string::npos) << text;
    for (const char* libcurl : {"Transferred a partial file", "transfer closed", "Empty reply", "Couldn't", "Failed to",
                                "Recv failure", "Send failure", " ms:"}) {
      EXPECT_EQ(text.find(libcurl), std::string::npos) << text;
    }
  }
}

TEST(OpenAiClient, DrippedBytesStillFormTheAnswer) {
  std::string body = oai_chunk("one ") + oai_chunk("two") + "data: [DONE]\n\n";
  LoopbackServer server([&](const HttpRequest&, Connection& conn) {
    conn.head(200, "text/event-stream");
    conn.drip(body);
  });
  auto c = client(server.url(), ClientKind::OpenAi);
  Streamed s = stream(*c, simple_request());
  ASSERT_TRUE(s.result.ok()) << s.result.error().message();
  EXPECT_EQ(s.result->text, "one two");
  EXPECT_EQ(s.deltas.size(), 2u);
}

// 0 while the server waits, 1 when the client hung up, 2 when it never did.
int wait_for_state(const std::atomic<int>& state) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (state.load() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return state.load();
}

TEST(OpenAiClient, CancelAbortsTheTransferAndClosesTheConnection) {
  std::atomic<int> state{0};
  LoopbackServer server([&](const HttpRequest&, Connection& conn) {
    conn.head(200, "text/event-stream");
    conn.write(oai_chunk("first"));
    // Stall: the answer would otherwise stay open until the body time limit.
    state = conn.wait_for_peer_close(std::chrono::seconds(15)) ? 1 : 2;
  });
  auto c = client(server.url(), ClientKind::OpenAi, std::nullopt, std::chrono::seconds(60));
  CancelFlag cancel = flag();
  std::vector<std::string> deltas;
  auto result = c->stream_chat(simple_request(), cancel, [&](std::string d) {
    deltas.push_back(d);
    cancel->store(true);  // the user stops the answer once text arrives
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "cancelled");
  EXPECT_EQ(deltas, (std::vector<std::string>{"first"}));
  // The connection is closed at once, not kept until the 60 s body limit.
  EXPECT_EQ(wait_for_state(state), 1);
}

TEST(OpenAiClient, CancelWhileWaitingForTheFirstByte) {
  std::atomic<int> state{0};
  LoopbackServer server([&](const HttpRequest&, Connection& conn) {
    conn.head(200, "text/event-stream");
    state = conn.wait_for_peer_close(std::chrono::seconds(15)) ? 1 : 2;
  });
  auto c = client(server.url(), ClientKind::OpenAi, std::nullopt, std::chrono::seconds(60));
  CancelFlag cancel = flag();
  std::thread stopper([&] {
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel->store(true);
  });
  auto result = c->stream_chat(simple_request(), cancel, [](std::string) {});
  stopper.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), ProviderError::Kind::Cancelled);
  EXPECT_EQ(wait_for_state(state), 1);
}

TEST(OpenAiClient, ListsModels) {
  struct Case {
    std::string body;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"data":[{"id":"a"},{"name":"n"},{"id":5},{"id":"a"},"x"]})", {"a", "a"}},
      {R"({})", {}},
      {R"({"data":{"id":"a"}})", {}},
      {R"([{"id":"a"}])", {}},
  };
  for (const auto& c : cases) {
    LoopbackServer server(answer(200, c.body, "application/json"));
    auto cl = client(server.url() + "/v1", ClientKind::OpenAi);
    auto r = cl->list_models();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), c.ids);
    auto req = server.requests().at(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/v1/models");
    EXPECT_FALSE(req.has_header("authorization"));
    EXPECT_FALSE(req.has_header("accept"));
    EXPECT_FALSE(req.has_header("content-type"));
  }
}

TEST(OpenAiClient, ModelListErrors) {
  std::string long_text(800, 'e');
  {
    LoopbackServer server(answer(404, "  " + long_text + "  ", "text/plain"));
    auto r = client(server.url(), ClientKind::OpenAi, "sk-abcdef")->list_models();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "HTTP 404: " + std::string(500, 'e') + "...");
    EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer sk-abcdef");
  }
  {
    LoopbackServer server(answer(200, "not json", "application/json"));
    auto r = client(server.url(), ClientKind::OpenAi)->list_models();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ProviderError::Kind::Parse);
  }
}

// ---------------------------------------------------------------- Anthropic client

TEST(AnthropicClient, NoKeyFailsWithoutConnecting) {
  LoopbackServer server(answer(200, ""));
  auto c = client(server.url(), ClientKind::Anthropic);
  Streamed s = stream(*c, simple_request());
  ASSERT_FALSE(s.result.ok());
  EXPECT_EQ(s.result.error().message(), "configuration: an API key is required");
  auto m = c->list_models();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "configuration: an API key is required");
  EXPECT_EQ(server.connections(), 0u);
}

TEST(AnthropicClient, StreamsEventsWithExactRequest) {
  std::string body =
      "event: message_start\n" + sse_data(R"({"type":"message_start","message":{"id":"msg_1"}})") +
      sse_data(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
      sse_data(R"({"type":"ping"})") +
      sse_data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})") +
      sse_data(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})") +
      sse_data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" there"}})") +
      sse_data(R"({"type":"content_block_stop","index":0})") +
      sse_data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})") +
      sse_data(R"({"type":"message_delta","delta":{"stop_reason":null}})") + sse_data(R"({"type":"message_stop"})") +
      sse_data(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"never"}})");
  LoopbackServer server(answer(200, body));
  auto c = client(server.url() + "/", ClientKind::Anthropic, "sk-ant-1");
  ChatRequest req;
  req.messages.push_back({"S1", {}, ChatRole::System});
  req.messages.push_back({"hello", {}, ChatRole::User});
  req.messages.push_back({"prior", {}, ChatRole::Assistant});
  req.messages.push_back({"", {}, ChatRole::System});
  req.messages.push_back({"look", {"data:image/jpeg;base64,QUJD"}, ChatRole::User});
  req.temperature = 0.4f;
  Streamed s = stream(*c, req);
  ASSERT_TRUE(s.result.ok()) << s.result.error().message();
  EXPECT_EQ(s.result->text, "Hi there");
  EXPECT_EQ(s.result->stop_reason, "end_turn");
  EXPECT_EQ(s.deltas, (std::vector<std::string>{"Hi", " there"}));

  auto r = server.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/messages");
  EXPECT_EQ(order_of(r, {"anthropic-version", "x-api-key", "accept", "content-type"}),
            (std::vector<std::string>{"anthropic-version", "x-api-key", "accept", "content-type"}));
  EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.header("x-api-key"), "sk-ant-1");
  EXPECT_EQ(r.header("accept"), "text/event-stream");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body,
            R"({"max_tokens":2048,"messages":[{"content":"hello","role":"user"},{"content":"prior","role":"assistant"},{"content":[{"source":{"data":"QUJD","media_type":"image/jpeg","type":"base64"},"type":"image"},{"text":"look","type":"text"}],"role":"user"}],"model":"m1","stream":true,"system":"S1\n\n"})");
}

TEST(AnthropicClient, RequestBodyShapes) {
  ChatRequest no_system;
  no_system.messages.push_back({"q", {"data:image/png,QUJD", "data:;base64,"}, ChatRole::User});
  no_system.max_tokens = 77;
  EXPECT_EQ(anthropic::messages_request_json(no_system, "").dump(),
            R"({"max_tokens":77,"messages":[{"content":[{"source":{"data":"","media_type":"","type":"base64"},"type":"image"},{"text":"q","type":"text"}],"role":"user"}],"model":"","stream":true})");
  ChatRequest two;
  two.messages.push_back({"a", {}, ChatRole::System});
  two.messages.push_back({"b", {}, ChatRole::System});
  EXPECT_EQ(anthropic::messages_request_json(two, "m")["system"], "a\n\nb");
  struct Url {
    const char* url;
    bool ok;
  } urls[] = {{"data:image/jpeg;base64,AA", true},    {"data:image/jpeg,AA", false},
              {"data:image/png;base64", false},       {"http://x", false},
              {"data:a;b;base64,AA,BB", true},        {"data:", false}};
  for (const auto& u : urls) EXPECT_EQ(anthropic::parse_data_url(u.url).has_value(), u.ok) << u.url;
  EXPECT_EQ(anthropic::parse_data_url("data:a;b;base64,AA,BB")->data, "AA,BB");
  EXPECT_EQ(anthropic::parse_data_url("data:a;b;base64,AA,BB")->media_type, "a;b");
}

TEST(AnthropicClient, StreamErrors) {
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {sse_data(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded sk-ant-key"}})"),
       "provider error: Overloaded [redacted]"},
      {sse_data(R"({"type":"error","error":{"type":"x"},"z":1})"),
       R"(provider error: {"error":{"type":"x"},"type":"error","z":1})"},
      {"data: [DONE]\n\n", "The server's answer was broken: one of its events could not be read as JSON."},
  };
  for (const auto& c : cases) {
    LoopbackServer server(answer(200, c.body));
    Streamed s = stream(*client(server.url(), ClientKind::Anthropic, "sk-ant-key"), simple_request());
    ASSERT_FALSE(s.result.ok());
    EXPECT_EQ(s.result.error().message().rfind(c.expected, 0), 0u) << s.result.error().message();
  }
  LoopbackServer server(answer(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
                               "application/json"));
  Streamed s = stream(*client(server.url(), ClientKind::Anthropic, "sk-ant-key"), simple_request());
  ASSERT_FALSE(s.result.ok());
  EXPECT_EQ(s.result.error().message(), "HTTP 529: Overloaded");
}

TEST(AnthropicClient, ListsModels) {
  LoopbackServer server(answer(200, R"({"data":[{"id":"claude-a"},{"id":7},{"id":"claude-b"}],"has_more":false})",
                               "application/json"));
  auto r = client(server.url() + "//", ClientKind::Anthropic, "sk-ant-key")->list_models();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), (std::vector<std::string>{"claude-a", "claude-b"}));
  auto req = server.requests().at(0);
  EXPECT_EQ(req.target, "/v1/models?limit=1000");
  EXPECT_EQ(req.header("x-api-key"), "sk-ant-key");
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(req.has_header("accept"));
}

// ---------------------------------------------------------------- where a stream ends

namespace {

std::string ant_text(std::string_view text) {
  return sse_data(nlohmann::json{{"type", "content_block_delta"},
                                 {"index", 0},
                                 {"delta", {{"type", "text_delta"}, {"text", text}}}}
                      .dump());
}

// A head for a chunked body, then each piece as one chunk; no last chunk unless asked.
std::string chunked_head() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
}
std::string chunk_of(std::string_view piece) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return std::string(size) + std::string(piece) + "\r\n";
}

}  // namespace

TEST(ChatStreamEnd, OnlyTheProtocolsOwnEndMakesAWholeAnswer) {
  const std::string closed = "The answer was cut off: the server closed the connection before the answer was complete.";
  const std::string oai_stop = sse_data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})");
  const std::string ant_stop_reason = sse_data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})");
  const std::string ant_stop = sse_data(R"({"type":"message_stop"})");
  struct Case {
    std::string name;
    ClientKind kind;
    std::string body;
    std::optional<std::string> error;  // the whole display text; none for a whole answer
  } cases[] = {
      // A clean close between events, inside an event or inside a character: one outcome.
      {"closed after an event", ClientKind::OpenAi, oai_chunk("Half an ") + oai_chunk("answer"), closed},
      {"closed inside an event", ClientKind::OpenAi, oai_chunk("Half an ") + oai_chunk("answer") + "data: {\"choi",
       closed},
      {"closed inside a character", ClientKind::OpenAi,
       oai_chunk("Half an ") + oai_chunk("answer") + "data: {\"choices\":[{\"delta\":{\"content\":\"\xC3", closed},
      {"closed inside the end mark, no finish reason", ClientKind::OpenAi,
       oai_chunk("Half an ") + oai_chunk("answer") + "data: [DO", closed},
      {"an empty finish reason is no end", ClientKind::OpenAi,
       oai_chunk("Half an ") + sse_data(R"({"choices":[{"delta":{"content":"answer"},"finish_reason":""}]})"),
       closed},
      {"end mark", ClientKind::OpenAi, oai_chunk("Half an ") + oai_chunk("answer") + "data: [DONE]\n\n", {}},
      // Servers that never send "[DONE]" end with a finish reason.
      {"finish reason without end mark", ClientKind::OpenAi, oai_chunk("Half an ") + oai_chunk("answer") + oai_stop,
       {}},
      {"finish reason, end mark cut", ClientKind::OpenAi,
       oai_chunk("Half an ") + oai_chunk("answer") + oai_stop + "data: [DO", {}},
      {"closed after an event", ClientKind::Anthropic, ant_text("Half an ") + ant_text("answer"), closed},
      {"closed inside an event", ClientKind::Anthropic, ant_text("Half an ") + ant_text("answer") + "data: {\"ty",
       closed},
      {"stop reason without message_stop", ClientKind::Anthropic,
       ant_text("Half an ") + ant_text("answer") + ant_stop_reason, closed},
      {"message_stop", ClientKind::Anthropic, ant_text("Half an ") + ant_text("answer") + ant_stop_reason + ant_stop,
       {}},
  };
  for (const auto& c : cases) {
    const std::string name = (c.kind == ClientKind::OpenAi ? "openai: " : "anthropic: ") + c.name;
    LoopbackServer server(answer(200, c.body));
    Streamed s = stream(*client(server.url(), c.kind, "sk-ant-key"), simple_request());
    const std::string delivered = c.body.empty() ? "" : "Half an answer";
    std::string seen;
    for (const auto& d : s.deltas) seen += d;
    EXPECT_EQ(seen, delivered) << name;  // the text stays with the caller either way
    if (c.error) {
      ASSERT_FALSE(s.result.ok()) << name;
      EXPECT_EQ(s.result.error().kind(), ProviderError::Kind::CutOff) << name;
      EXPECT_EQ(s.result.error().message(), *c.error) << name;
    } else {
      ASSERT_TRUE(s.result.ok()) << name << ": " << s.result.error().message();
      EXPECT_EQ(s.result->text, delivered) << name;
    }
  }
}

TEST(ChatStreamEnd, AConnectionThatBreaksOffIsACutOffAnswerWithItsCause) {
  for (ClientKind kind : {ClientKind::OpenAi, ClientKind::Anthropic}) {
    const std::string first = kind == ClientKind::OpenAi ? oai_chunk("Half an answer") : ant_text("Half an answer");
    LoopbackServer server([&](const HttpRequest&, Connection& c) {
      // The last chunk never comes: the transfer breaks off, which the HTTP layer reports.
      c.write(chunked_head() + chunk_of(first) + "400\r\npartial chunk");
    });
    Streamed s = stream(*client(server.url(), kind, "sk-ant-key"), simple_request());
    ASSERT_FALSE(s.result.ok());
    EXPECT_EQ(s.result.error().kind(), ProviderError::Kind::CutOff);
    EXPECT_EQ(s.result.error().message().rfind(
                  "The answer was cut off: the transfer stopped part way (", 0),
              0u)
        << s.result.error().message();
    EXPECT_EQ(s.deltas, (std::vector<std::string>{"Half an answer"}));
  }
  // A whole answer whose connection then breaks is still whole.
  LoopbackServer whole([&](const HttpRequest&, Connection& c) {
    c.write(chunked_head() + chunk_of(oai_chunk("All of it") + sse_data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})")) +
            "400\r\npartial chunk");
  });
  Streamed s = stream(*client(whole.url(), ClientKind::OpenAi), simple_request());
  ASSERT_TRUE(s.result.ok()) << s.result.error().message();
  EXPECT_EQ(s.result->text, "All of it");
}
