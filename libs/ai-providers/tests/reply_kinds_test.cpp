// What a chat server answers besides an event stream: a whole JSON answer from a server that does
// not stream, a web page or other content at the chat address, error pages and oversized error
// answers; and a stream that sends bytes but no answer text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "ai_providers/chat.h"
#include "loopback_server.h"

using namespace ai_providers;
using namespace std::chrono_literals;
using testing_support::Connection;
using testing_support::HttpRequest;
using testing_support::LoopbackServer;
using testing_support::sse_data;

namespace {

const char* name_of(ClientKind k) { return k == ClientKind::OpenAi ? "openai" : "anthropic"; }

std::unique_ptr<ChatProvider> client(const std::string& base, ClientKind kind,
                                     std::chrono::milliseconds first_text = 90s,
                                     std::chrono::milliseconds between_text = 20s) {
  ChatClientConfig cfg = chat_client_config("Test", base, "m1");
  cfg.api_key = "sk-reply-kinds";
  cfg.timeout = 60s;
  cfg.first_text_limit = first_text;
  cfg.between_text_limit = between_text;
  auto c = new_chat_client(std::move(cfg), kind);
  EXPECT_TRUE(c.ok());
  return std::move(c.value());
}

ChatRequest question() {
  ChatRequest r;
  r.messages.push_back({"Question: q", {}, ChatRole::User});
  return r;
}

struct Streamed {
  vq::Result<ChatReply, ProviderError> result = vq::fail(ProviderError::cancelled());
  std::string seen;  // what on_delta delivered
};

Streamed ask(ChatProvider& p) {
  Streamed s;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  s.result = p.stream_chat(question(), cancel, [&](std::string d) { s.seen += d; });
  return s;
}

LoopbackServer::Handler answer(int status, std::string type, std::string body) {
  return [=](const HttpRequest&, Connection& c) {
    c.head(status, type);
    c.write(body);
  };
}

const std::string kLoginPage =
    "<!DOCTYPE html>\n<html><head><title>Sign in</title></head><body><form>Password <input type=password>"
    "</form></body></html>\n";

}  // namespace

TEST(ChatReplyKinds, AWholeJsonAnswerIsReadAndShown) {
  const std::string oai_whole =
      R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"The whole answer."},"finish_reason":"stop"}]})";
  const std::string ant_whole =
      R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"The whole "},{"type":"tool_use","id":"t"},{"type":"text","text":"answer."}],"stop_reason":"end_turn"})";
  struct Case {
    std::string name;
    ClientKind kind;
    std::string type;
    std::string body;
    std::string stop;
  } cases[] = {
      {"labelled JSON", ClientKind::OpenAi, "application/json", oai_whole, "stop"},
      {"labelled an event stream", ClientKind::OpenAi, "text/event-stream", "\n" + oai_whole, "stop"},
      {"content as a list of parts", ClientKind::OpenAi, "application/json; charset=utf-8",
       R"({"choices":[{"message":{"content":[{"type":"text","text":"The whole "},{"type":"text","text":"answer."}]},"finish_reason":"length"}]})",
       "length"},
      {"the whole message", ClientKind::Anthropic, "application/json", ant_whole, "end_turn"},
      {"the whole message, unlabelled", ClientKind::Anthropic, "", ant_whole, "end_turn"},
  };
  for (const auto& c : cases) {
    LoopbackServer server(answer(200, c.type, c.body));
    Streamed s = ask(*client(server.url(), c.kind));
    ASSERT_TRUE(s.result.ok()) << name_of(c.kind) << " " << c.name << ": " << s.result.error().message();
    EXPECT_EQ(s.result->text, "The whole answer.") << c.name;
    EXPECT_EQ(s.result->stop_reason, c.stop) << c.name;
    EXPECT_EQ(s.seen, "The whole answer.") << c.name;  // the caller sees it as it would a stream
  }
}

TEST(ChatReplyKinds, AWholeJsonErrorOrSomethingElseIsSaidAsSuch) {
  struct Case {
    ClientKind kind;
    std::string body;
    std::string message;
  } cases[] = {
      {ClientKind::OpenAi, R"({"error":{"message":"model is loading"}})", "provider error: model is loading"},
      {ClientKind::Anthropic, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "provider error: Overloaded"},
      {ClientKind::OpenAi, R"({"status":"ok"})",
       "The server answered with JSON that holds no answer, not with an answer stream: check the address."},
      {ClientKind::Anthropic, R"({"choices":[{"message":{"content":"other protocol"}}]})",
       "The server answered with JSON that holds no answer, not with an answer stream: check the address."},
      {ClientKind::OpenAi, R"({"choices":[{"message":{"content":"cut)",
       "The answer was cut off: the server closed the connection before the answer was complete."},
  };
  for (const auto& c : cases) {
    LoopbackServer server(answer(200, "application/json", c.body));
    Streamed s = ask(*client(server.url(), c.kind));
    ASSERT_FALSE(s.result.ok()) << c.body;
    EXPECT_EQ(s.result.error().message(), c.message) << name_of(c.kind) << " " << c.body;
  }
}

TEST(ChatReplyKinds, AReplyThatIsNotAStreamIsNamedForWhatItIs) {
  const std::string web_page = "The server answered with a web page (text/html), not with an answer stream: check the address.";
  struct Case {
    std::string type;
    std::string body;
    std::string message;
  } cases[] = {
      {"text/html; charset=utf-8", kLoginPage, web_page},
      {"text/event-stream", kLoginPage, "The server answered with a web page, not with an answer stream: check the address."},
      {"text/html", "   ", web_page},
      {"text/plain", "Hello from the proxy\n",
       "The server answered with plain text (text/plain), not with an answer stream: check the address."},
      {"application/octet-stream", "\x01\x02\x03 binary",
       "The server answered with content of the type application/octet-stream, not with an answer stream: check the "
       "address."},
  };
  for (ClientKind kind : {ClientKind::OpenAi, ClientKind::Anthropic}) {
    for (const auto& c : cases) {
      LoopbackServer server(answer(200, c.type, c.body));
      Streamed s = ask(*client(server.url(), kind));
      ASSERT_FALSE(s.result.ok()) << name_of(kind) << " " << c.type;
      EXPECT_EQ(s.result.error().message(), c.message) << name_of(kind) << " " << c.type;
      EXPECT_EQ(s.seen, "");
    }
  }
}

TEST(ChatReplyKinds, AnEventStreamUnderAnotherLabelIsStillRead) {
  const std::string oai = sse_data(R"({"choices":[{"delta":{"content":"Streamed"},"finish_reason":null}]})") +
                          ": keep-alive\n\n" + "data: [DONE]\n\n";
  const std::string ant = "event: content_block_delta\n" +
                          sse_data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Streamed"}})") +
                          sse_data(R"({"type":"message_stop"})");
  for (ClientKind kind : {ClientKind::OpenAi, ClientKind::Anthropic}) {
    for (std::string type : {"text/plain", "", "application/x-ndjson", "application/json", "application/json; charset=utf-8"}) {
      // Sent in small pieces too: the label must not decide before the first line shows what it is.
      for (bool drip : {false, true}) {
        const std::string body = kind == ClientKind::OpenAi ? oai : ant;
        LoopbackServer server([&](const HttpRequest&, Connection& c) {
          c.head(200, type);
          if (drip) c.drip(body);
          else c.write(body);
        });
        Streamed s = ask(*client(server.url(), kind));
        ASSERT_TRUE(s.result.ok()) << name_of(kind) << " " << type << ": " << s.result.error().message();
        EXPECT_EQ(s.result->text, "Streamed") << name_of(kind) << " " << type;
      }
    }
  }
}

// A reply with nothing in it is named for what it is, not taken for an answer cut off.
TEST(ChatReplyKinds, AnEmptyReplyIsNamedAsSuch) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {200, "", "The server's reply was empty (HTTP 200): it sent no answer at all. Check the address and the model in Providers."},
      {200, "\n\n  \r\n", "The server's reply was empty (HTTP 200): it sent no answer at all. Check the address and the model in Providers."},
      {204, "", "The server's reply was empty (HTTP 204 No Content): it sent no answer at all. Check the address and the model in Providers."},
  };
  for (ClientKind kind : {ClientKind::OpenAi, ClientKind::Anthropic}) {
    for (const auto& c : cases) {
      for (std::string type : {"text/event-stream", "application/json", ""}) {
        LoopbackServer server(answer(c.status, type, c.body));
        Streamed s = ask(*client(server.url(), kind));
        ASSERT_FALSE(s.result.ok()) << name_of(kind) << " " << c.status;
        EXPECT_EQ(s.result.error().message(), c.message) << name_of(kind) << " " << type;
      }
    }
  }
}

// How a reply that ended by the protocol's own end falls short of a whole answer is told from the
// reply on both protocols, streamed or whole: the model's length limit (the request's max_tokens),
// the provider's content filter, the model's refusal, no text at all; a plain end with text is whole.
TEST(ChatReplyKinds, AReplyThatIsNotAWholeAnswerIsToldFromTheReply) {
  const std::string said = "The first step is to open the";
  const std::string ant_text = sse_data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"The first step is to open the"}})");
  const std::string oai_text = sse_data(R"({"choices":[{"delta":{"content":"The first step is to open the"},"finish_reason":null}]})");
  auto oai_end = [](const char* reason) {
    return sse_data(std::string(R"({"choices":[{"delta":{},"finish_reason":")") + reason + R"("}]})") + "data: [DONE]\n\n";
  };
  auto ant_end = [](const char* reason) {
    return sse_data(std::string(R"({"type":"message_delta","delta":{"stop_reason":")") + reason + R"("}})") +
           sse_data(R"({"type":"message_stop"})");
  };
  struct Case {
    std::string name;
    ClientKind kind;
    std::string type;
    std::string body;
    std::string text;
    ReplyShortfall shortfall;
  } cases[] = {
      {"streamed length", ClientKind::OpenAi, "text/event-stream",
       oai_text + sse_data(R"({"choices":[{"delta":{},"finish_reason":"length"}]})") + sse_data(R"({"choices":[{"delta":{},"finish_reason":null}]})") +
           "data: [DONE]\n\n",
       said, ReplyShortfall::LengthLimit},
      {"whole length", ClientKind::OpenAi, "application/json",
       R"({"choices":[{"message":{"content":"The first step is to open the"},"finish_reason":"length"}]})", said,
       ReplyShortfall::LengthLimit},
      {"streamed stop", ClientKind::OpenAi, "text/event-stream",
       sse_data(R"({"choices":[{"delta":{"content":"The first step is to open the"},"finish_reason":"stop"}]})"), said,
       ReplyShortfall::None},
      {"streamed content_filter", ClientKind::OpenAi, "text/event-stream", oai_text + oai_end("content_filter"), said,
       ReplyShortfall::ContentFilter},
      {"whole content_filter", ClientKind::OpenAi, "application/json",
       R"({"choices":[{"message":{"content":"The first step is to open the"},"finish_reason":"content_filter"}]})", said,
       ReplyShortfall::ContentFilter},
      {"streamed stop with no text", ClientKind::OpenAi, "text/event-stream", oai_end("stop"), "", ReplyShortfall::NoText},
      {"streamed stop with white space only", ClientKind::OpenAi, "text/event-stream",
       sse_data(R"({"choices":[{"delta":{"content":"\n \n"},"finish_reason":null}]})") + oai_end("stop"), "\n \n",
       ReplyShortfall::NoText},
      {"whole stop with no text", ClientKind::OpenAi, "application/json",
       R"({"choices":[{"message":{"content":""},"finish_reason":"stop"}]})", "", ReplyShortfall::NoText},
      // Chat completions' own refusal field: its words are kept, marked as a refusal, whatever
      // finish reason follows.
      {"streamed refusal field", ClientKind::OpenAi, "text/event-stream",
       sse_data(R"({"choices":[{"delta":{"refusal":"I can't help with that."},"finish_reason":null}]})") + oai_end("stop"),
       "I can't help with that.", ReplyShortfall::Refusal},
      {"whole refusal field", ClientKind::OpenAi, "application/json",
       R"({"choices":[{"message":{"content":null,"refusal":"I can't help with that."},"finish_reason":"stop"}]})",
       "I can't help with that.", ReplyShortfall::Refusal},
      {"streamed max_tokens", ClientKind::Anthropic, "text/event-stream", ant_text + ant_end("max_tokens"), said,
       ReplyShortfall::LengthLimit},
      {"whole max_tokens", ClientKind::Anthropic, "application/json",
       R"({"type":"message","content":[{"type":"text","text":"The first step is to open the"}],"stop_reason":"max_tokens"})", said,
       ReplyShortfall::LengthLimit},
      {"streamed end_turn", ClientKind::Anthropic, "text/event-stream", ant_text + ant_end("end_turn"), said,
       ReplyShortfall::None},
      {"streamed refusal", ClientKind::Anthropic, "text/event-stream", ant_text + ant_end("refusal"), said,
       ReplyShortfall::Refusal},
      {"whole refusal", ClientKind::Anthropic, "application/json",
       R"({"type":"message","content":[{"type":"text","text":"The first step is to open the"}],"stop_reason":"refusal"})", said,
       ReplyShortfall::Refusal},
      {"streamed end_turn with no text", ClientKind::Anthropic, "text/event-stream", ant_end("end_turn"), "",
       ReplyShortfall::NoText},
      {"whole end_turn with no text", ClientKind::Anthropic, "application/json",
       R"({"type":"message","content":[],"stop_reason":"end_turn"})", "", ReplyShortfall::NoText},
  };
  for (const auto& c : cases) {
    LoopbackServer server(answer(200, c.type, c.body));
    Streamed s = ask(*client(server.url(), c.kind));
    ASSERT_TRUE(s.result.ok()) << c.name << ": " << s.result.error().message();
    EXPECT_EQ(s.result->text, c.text) << c.name;
    EXPECT_EQ(reply_shortfall(*s.result), c.shortfall) << c.name;
    EXPECT_EQ(reached_length_limit(*s.result), c.shortfall == ReplyShortfall::LengthLimit) << c.name;
  }
  EXPECT_EQ(shortfall_text(ReplyShortfall::LengthLimit), "The answer was cut short: the model reached its answer length limit.");
  EXPECT_EQ(shortfall_text(ReplyShortfall::ContentFilter), "The answer was cut short: the provider's content filter stopped it.");
  EXPECT_EQ(shortfall_text(ReplyShortfall::Refusal), "The answer was cut short: the model refused to answer.");
  EXPECT_EQ(shortfall_text(ReplyShortfall::NoText), "The model returned no text.");
  EXPECT_EQ(shortfall_text(ReplyShortfall::None), "");
}

TEST(ChatReplyKinds, ErrorAnswersSayTheStatusAndWhatFailed) {
  const std::string huge(10 * 1024 * 1024 + 10, 'x');
  struct Case {
    int status;
    std::string type;
    const std::string* body;
    std::string message;
  };
  const std::string empty;
  const std::string proxy_page =
      "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1></center>\r\n"
      "<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
  const std::string json_message = R"({"error":{"message":"the prompt is too long"}})";
  const Case cases[] = {
      {502, "text/html", &proxy_page,
       "HTTP 502: Bad Gateway: the server, or a proxy between Velquin and it, failed (it answered with a web page)."},
      {404, "text/html", &kLoginPage,
       "HTTP 404: Not Found: the server answered with a web page, not with an error message: check the address."},
      {400, "application/json", &huge, "HTTP 400: Bad Request (the server's explanation is over 10 MiB long and was not read)"},
      {400, "application/json", &json_message, "HTTP 400: the prompt is too long"},
      {404, "text/plain", &empty, "HTTP 404: Not Found"},
      {599, "text/plain", &empty, "HTTP 599: the server gave no reason"},
  };
  for (ClientKind kind : {ClientKind::OpenAi, ClientKind::Anthropic}) {
    for (const auto& c : cases) {
      LoopbackServer server(answer(c.status, c.type, *c.body));
      auto cl = client(server.url(), kind);
      Streamed s = ask(*cl);
      ASSERT_FALSE(s.result.ok());
      EXPECT_EQ(s.result.error().status(), c.status);
      EXPECT_EQ(s.result.error().message(), c.message) << name_of(kind);
      // The model list reads its error answers alike.
      auto models = cl->list_models();
      ASSERT_FALSE(models.ok());
      EXPECT_EQ(models.error().message(), c.message) << name_of(kind) << " models";
    }
  }
}

// Whether the client hung up within 20 s: the handler saw it (`state` 1), or the client closed the
// connection before its request was whole, so that no handler ran. A first-text limit of a few
// hundred ms can run out on a busy machine before the request is sent (the client's socket is
// still connecting when the limit is checked): the client then stops as stalled, as it should, and
// closes the connection the stub has just accepted. Otherwise the stub's account of each
// connection (its writes, the last that went through, the first that failed) says what it saw.
bool hung_up(const std::atomic<int>& state, const LoopbackServer& server) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  auto done = [&] { return state.load() == 1 || server.closed_before_request() > 0; };
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  if (state.load() != 1 && server.closed_before_request() > 0) {
    std::cout << "note: the client stopped before its request reached the stub (a busy machine); "
                 "the stub saw it close the connection:\n"
              << server.account() << "\n";
  }
  return done();
}

// Said when a connection was held: the client (and with it its curl handles) was destroyed before
// the check, so nothing of the client should hold it.
std::string held(const LoopbackServer& server) {
  return "the connection is closed, not held (the client was already destroyed); " + server.account();
}

TEST(ChatStall, AStreamWithoutAnswerTextIsStoppedAsStalled) {
  // Bytes keep coming, but never answer text: empty deltas, a thinking delta, keep-alive comments.
  const std::string oai_empty = sse_data(R"({"choices":[{"delta":{"content":""},"finish_reason":null}]})");
  const std::string ant_empty = sse_data(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})");
  const std::string oai_text = sse_data(R"({"choices":[{"delta":{"content":"Some text"},"finish_reason":null}]})");
  const std::string ant_text =
      sse_data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Some text"}})");
  for (ClientKind kind : {ClientKind::OpenAi, ClientKind::Anthropic}) {
    for (bool text_first : {false, true}) {
      // A try whose request never reached the stub (see hung_up) did not see the stream: tried
      // again, a few times at most.
      for (int attempt = 1;; ++attempt) {
        std::atomic<int> state{0};
        LoopbackServer server([&](const HttpRequest&, Connection& c) {
          c.head(200, "text/event-stream");
          if (text_first) c.write(kind == ClientKind::OpenAi ? oai_text : ant_text);
          for (int i = 0; i < 100000; ++i) {
            if (!c.write((i % 2 ? ": keep-alive\n\n" : (kind == ClientKind::OpenAi ? oai_empty : ant_empty)))) break;
            std::this_thread::sleep_for(10ms);
          }
          state = 1;
        });
        // The body's own limit (60 s) is far off; the stall limits end it.
        Streamed s = ask(*client(server.url(), kind, text_first ? 60s : 300ms, 400ms));
        ASSERT_FALSE(s.result.ok()) << name_of(kind);
        EXPECT_EQ(s.result.error().message(), text_first ? stall_text(true, 400ms) : stall_text(false, 300ms))
            << name_of(kind);
        ASSERT_TRUE(hung_up(state, server)) << name_of(kind) << (text_first ? " text first: " : " no text: ")
                                            << held(server);
        if (server.requests().empty() && attempt < 5) continue;
        EXPECT_EQ(server.requests().size(), 1u) << name_of(kind) << ": " << server.account();
        EXPECT_EQ(s.seen, text_first ? "Some text" : "");
        break;
      }
    }
  }
  EXPECT_EQ(stall_text(false, 90s),
            "The AI did not start answering for 90 seconds, so this answer was stopped. Try again, or check the provider.");
}

// A client's own time limit (a profile's timeout_secs) is how long the first text may take: an
// answer streaming its text steadily for longer is read whole; a server that sends only keep-alives,
// or nothing at all, for longer is said not to have started answering.
TEST(ChatTimeLimits, TheClientsOwnLimitIsForTheFirstTextNotForAStreamingAnswer) {
  // Long enough for a busy machine to connect and read the first word within it.
  const auto own_limit = 2s;
  auto limited = [&](const std::string& base, ClientKind kind) {
    ChatClientConfig cfg = chat_client_config("Test", base, "m1");
    cfg.api_key = "sk-time-limits";
    cfg.timeout = own_limit;
    auto c = new_chat_client(std::move(cfg), kind);
    EXPECT_TRUE(c.ok());
    return std::move(c.value());
  };
  for (ClientKind kind : {ClientKind::OpenAi, ClientKind::Anthropic}) {
    auto piece = [kind](const std::string& text) {
      return kind == ClientKind::OpenAi
                 ? sse_data(nlohmann::json{{"choices", {{{"delta", {{"content", text}}}, {"finish_reason", nullptr}}}}}.dump())
                 : sse_data(nlohmann::json{{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}.dump());
    };
    const std::string end = kind == ClientKind::OpenAi ? std::string("data: [DONE]\n\n") : sse_data(R"({"type":"message_stop"})");
    {
      // Forty words, one every 100 ms: the answer takes twice the client's own limit.
      LoopbackServer server([&](const HttpRequest&, Connection& c) {
        c.head(200, "text/event-stream");
        for (int i = 0; i < 40; ++i) {
          if (!c.write(piece(i ? " word" : "word"))) return;
          std::this_thread::sleep_for(100ms);
        }
        c.write(end);
      });
      const auto started = std::chrono::steady_clock::now();
      Streamed s = ask(*limited(server.url(), kind));
      ASSERT_TRUE(s.result.ok()) << name_of(kind) << ": " << s.result.error().message();
      EXPECT_EQ(s.result->text.size(), 4u + 39u * 5u) << name_of(kind);
      EXPECT_GT(std::chrono::steady_clock::now() - started, own_limit) << "the answer outlasted the limit";
    }
    for (bool head : {true, false}) {
      // Only keep-alives after the head, or not even the head; tried again when the request never
      // reached the stub.
      for (int attempt = 1;; ++attempt) {
        std::atomic<int> state{0};
        LoopbackServer server([&](const HttpRequest&, Connection& c) {
          if (!head) {
            state = c.wait_for_peer_close(20s) ? 1 : 2;
          } else {
            c.head(200, "text/event-stream");
            for (int i = 0; i < 100000 && c.write(": keep-alive\n\n"); ++i) std::this_thread::sleep_for(10ms);
            state = 1;
          }
        });
        Streamed s = ask(*limited(server.url(), kind));
        ASSERT_FALSE(s.result.ok()) << name_of(kind);
        EXPECT_EQ(s.result.error().message(), stall_text(false, own_limit)) << name_of(kind) << (head ? " keep-alives" : " no head");
        ASSERT_TRUE(hung_up(state, server)) << name_of(kind) << (head ? " keep-alives: " : " no head: ") << held(server);
        if (server.requests().empty() && attempt < 5) continue;
        EXPECT_EQ(server.requests().size(), 1u) << name_of(kind) << ": " << server.account();
        break;
      }
    }
  }
  EXPECT_EQ(stall_text(false, 8s),
            "The AI did not start answering for 8 seconds, so this answer was stopped. Try again, or check the provider.");
}
