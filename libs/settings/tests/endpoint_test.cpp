// The endpoint address policy, case by case.
#include <gtest/gtest.h>

#include <cctype>

#include "settings/endpoint.h"

namespace settings {
namespace {

constexpr const char* kPlainHttp = "refusing to send an API key over plain http:// to a non-local host; use https://";

enum class Op { Http, Ws };

struct UrlCase {
  Op op;
  std::string url;
  bool sends_key;
  std::string refusal;  // empty: accepted
};

// Test names: the case number and the address in plain ASCII.
std::string case_name(const ::testing::TestParamInfo<UrlCase>& info) {
  std::string n = std::to_string(info.index) + (info.param.op == Op::Http ? "_http_" : "_ws_");
  for (unsigned char ch : info.param.url) n += std::isalnum(ch) ? static_cast<char>(ch) : '_';
  return n + (info.param.sends_key ? "_key" : "_nokey");
}
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.url; }

class UrlPolicy : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlPolicy, Verdict) {
  const auto& c = GetParam();
  auto r = c.op == Op::Http ? check_http_url(c.url, c.sends_key) : check_ws_url(c.url, c.sends_key);
  if (c.refusal.empty()) {
    EXPECT_TRUE(r.ok()) << c.url << " -> " << (r.ok() ? "" : r.error());
  } else {
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error(), c.refusal);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlPolicy,
    ::testing::Values(
        UrlCase{Op::Http, "  https://speech-host/v1 \t", true, ""},
        UrlCase{Op::Http, "\xE2\x80\x83https://speech-host/v1\xE3\x80\x80", true, ""},  // Unicode blanks
        // The scheme's case does not matter.
        UrlCase{Op::Http, "HTTP://localhost:8081", false, ""},
        UrlCase{Op::Http, "HTTP://127.0.0.1:8081/v1", true, ""},
        UrlCase{Op::Http, "ftp://speech-host", false, "URL must start with http:// or https://: ftp://speech-host"},
        UrlCase{Op::Http, "Https://speech-host", false, ""},
        UrlCase{Op::Http, "htp://speech-host", false, "URL must start with http:// or https://: htp://speech-host"},
        UrlCase{Op::Http, "http://192.168.1.20:8080/v1", false, ""},
        UrlCase{Op::Http, "http://192.168.1.20:8080/v1", true, kPlainHttp},
        UrlCase{Op::Http, "http://localhost:8081/v1", true, ""},
        UrlCase{Op::Http, "http://127.0.0.1:8082", true, ""},
        UrlCase{Op::Http, "http://[::1]:9000/x", true, ""},
        UrlCase{Op::Http, "http://user:secret@127.0.0.1/v1", true, ""},
        UrlCase{Op::Http, "http://127.0.0.1@speech-host/", true, kPlainHttp},
        UrlCase{Op::Http, "http://localhost.speech-host", true, kPlainHttp},
        UrlCase{Op::Http, "http://127.0.0.2", true, kPlainHttp},
        UrlCase{Op::Http, "http://LOCALHOST", true, kPlainHttp},
        UrlCase{Op::Http, "http://localhost:not-a-port", true, ""},
        UrlCase{Op::Http, "http://[::1", true, ""},
        UrlCase{Op::Http, "http://", false, ""},
        UrlCase{Op::Http, "http://", true, kPlainHttp},
        UrlCase{Op::Http, "https://", true, ""},
        UrlCase{Op::Http, "", false, "URL must start with http:// or https://: "},
        // User information never reaches a message.
        UrlCase{Op::Http, "ftp://bob:hunter2@speech-host/x", false, "URL must start with http:// or https://: ftp://***@speech-host/x"},
        UrlCase{Op::Ws, "wss://speech-host/v2", true, ""},
        UrlCase{Op::Ws, "ws://localhost:9000", true, ""},
        UrlCase{Op::Ws, "ws://speech-host", false, ""},
        UrlCase{Op::Ws, "ws://speech-host", true, kPlainHttp},
        UrlCase{Op::Ws, " wss:// ", true, ""},
        UrlCase{Op::Ws, "http://localhost", false, "URL must start with wss:// (or ws:// for this computer): http://localhost"},
        UrlCase{Op::Ws, "WSS://speech-host", false, ""},
        UrlCase{Op::Ws, "tcp://k:p@h", false, "URL must start with wss:// (or ws:// for this computer): tcp://***@h"}),
    case_name);

TEST(TypedAddress, AddressesThatCannotWorkAreRefusedWhereTyped) {
  struct Case {
    std::string url;
    bool websocket;
    std::string endpoint;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"https://api.example.com/v1", false, "/chat/completions", ""},
      {"HTTP://127.0.0.1:8081/v1", false, "/chat/completions", ""},
      {"http://[::1]:8080", false, "/inference", ""},
      {"wss://eu2.rt.speechmatics.com/v2", true, "", ""},
      {"http:///v1", false, "/chat/completions", "the address names no server after its scheme: http:///v1"},
      {"https://", false, "/chat/completions", "the address names no server after its scheme: https://"},
      {"http://:8080/v1", false, "/chat/completions", "the address names no server after its scheme: http://:8080/v1"},
      {"http://127.0.0.1:8081/v1?x=1#y", false, "/chat/completions",
       "the address holds a query or a fragment (\"?\" or \"#\"); give the server's base address: "
       "http://127.0.0.1:8081/v1?x=1#y"},
      {"https://host/v1#top", false, "/chat/completions",
       "the address holds a query or a fragment (\"?\" or \"#\"); give the server's base address: https://host/v1#top"},
      {"http://user:pw@127.0.0.1:8081/v1", false, "/chat/completions",
       "the address holds a user name or password, which would be saved in plain text; leave them out (a key goes in "
       "the API key field)"},
      {"https://api.example.com/v1/chat/completions/", false, "/chat/completions",
       "the address is the endpoint itself; give the base address without /chat/completions (it is added to each "
       "request): https://api.example.com/v1/chat/completions/"},
      {"https://api.anthropic.com/v1/messages", false, "/v1/messages",
       "the address is the endpoint itself; give the base address without /v1/messages (it is added to each request): "
       "https://api.anthropic.com/v1/messages"},
      {"https://api.example.com/v1/chat", false, "/chat/completions", ""},
      // The plain checks come first.
      {"ftp://host", false, "/chat/completions", "URL must start with http:// or https://: ftp://host"},
  };
  for (const auto& c : cases) {
    auto r = check_typed_address(c.url, c.websocket, false, c.endpoint);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << c.url << " -> " << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error(), c.refusal) << c.url;
    }
  }
  EXPECT_EQ(with_lower_case_scheme("HTTPS://Host/V1"), "https://Host/V1");
}

TEST(LocalHost, OnlyExactLoopbackNamesOverPlainHttp) {
  struct Case {
    const char* url;
    bool local;
  } cases[] = {
      {"http://localhost", true},          {"http://localhost:8081/v1", true}, {"http://127.0.0.1?x", true},
      {"http://[::1]:1/", true},           {"http://a@b@localhost#f", true},  {"https://localhost", false},
      {"http://localhost.", false},        {"http://0.0.0.0", false},          {"http:/", false},
      {" http://localhost", false},  // not trimmed here
      {"http://::1", false},               {"http://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_host(c.url), c.local) << c.url;
}

TEST(RedactUserinfo, HidesEverythingBeforeTheLastAt) {
  EXPECT_EQ(redact_url_userinfo("https://u:p@host/v1"), "https://***@host/v1");
  EXPECT_EQ(redact_url_userinfo("https://a@b@host"), "https://***@host");
  EXPECT_EQ(redact_url_userinfo("https://host/path@x"), "https://host/path@x");  // '@' in the path is not user information
  EXPECT_EQ(redact_url_userinfo("u:p@host"), "***@host");
  EXPECT_EQ(redact_url_userinfo("https://host"), "https://host");
}

TEST(RedactUserinfo, InFreeText) {
  struct Case {
    const char* text;
    const char* redacted;
  } cases[] = {
      {"error sending request for url (https://u:p@api.host/v1/chat): timeout",
       "error sending request for url (https://***@api.host/v1/chat): timeout"},
      {"a http://x@y and wss://k:s@h:1?q=1@2 end", "a http://***@y and wss://***@h:1?q=1@2 end"},
      {"\"https://u:p@h\"", "\"https://***@h\""},
      {"no address here: user@example.com", "no address here: user@example.com"},
      {"https://host/a@b", "https://host/a@b"},
      {"trailing ://", "trailing ://"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_userinfo_in_text(c.text), c.redacted) << c.text;
}

}  // namespace
}  // namespace settings
