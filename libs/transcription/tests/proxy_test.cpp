// A proxy set in the environment, as company desktops often have: speech servers on this
// computer's loopback (whisper.cpp's form, OpenAI-style over HTTP and HTTPS) are reached directly
// whatever the proxy variables name (a port where nothing listens, or a proxy that answers), and
// a service elsewhere behind a proxy that is down names the proxy.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "loopback_http.h"
#include "platform/proxy.h"
#include "test_support/other_account.h"
#include "test_support/proxies.h"
#include "test_support/tls_authority.h"
#include "transcription/openai_transcribe.h"
#include "transcription/whisper_client.h"

using namespace transcription;
using test_support::DeadPort;
using test_support::ProxyEnvironment;
using testing_http::LoopbackHttpServer;
using testing_http::Request;
using testing_http::Response;

namespace {

const std::vector<float> kClip(1600, 0.0f);

std::unique_ptr<OpenAiTranscriptionClient> openai(const std::string& base,
                                                  std::optional<std::string> key = std::string("sk-proxy-test")) {
  auto c = OpenAiTranscriptionClient::create(base, "whisper-1", std::move(key));
  if (!c.ok()) throw std::runtime_error(c.error());
  return std::move(c).value();
}

LoopbackHttpServer refusing_proxy() {
  return LoopbackHttpServer([](const Request&) { return Response{502, "<html>proxy: no</html>", "text/html"}; });
}

}  // namespace

TEST(SpeechThroughProxies, LocalServersAreReachedDirectlyWhateverTheEnvironmentNames) {
  LoopbackHttpServer server([](const Request&) { return Response{200, R"({"text":"local words"})"}; });
  test_support::tls::TestAuthority authority;
  auto identity = authority.issue("DNS:localhost,IP:127.0.0.1");
  LoopbackHttpServer tls_server([](const Request&) { return Response{200, R"({"text":"local words"})"}; }, identity->ctx());
  auto proxy = refusing_proxy();
  DeadPort dead;
  const std::string port = std::to_string(server.port()), tls_port = std::to_string(tls_server.port());
  for (const std::string variable : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    for (const std::string& proxy_url : {dead.url(), proxy.url()}) {
      ProxyEnvironment env({{variable, proxy_url}});
      for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(variable + "=" + proxy_url + ", " + host);
        WhisperServerClient whisper("http://" + host + ":" + port);
        auto heard = whisper.transcribe(kClip);
        ASSERT_TRUE(heard.ok()) << heard.error();
        EXPECT_EQ(heard.value(), "local words");
        // Whether the server answers at all (how a slow server is told from a stopped one).
        EXPECT_EQ(whisper.service_answers(std::chrono::seconds(5)), std::optional<bool>(true));
        heard = openai("http://" + host + ":" + port + "/v1")->transcribe(kClip);
        ASSERT_TRUE(heard.ok()) << heard.error();
        EXPECT_EQ(heard.value(), "local words");
        auto over_tls = openai("https://" + host + ":" + tls_port + "/v1");
        over_tls->trust_extra_authorities_for_tests(authority.ca_file());
        heard = over_tls->transcribe(kClip);
        ASSERT_TRUE(heard.ok()) << heard.error();
        EXPECT_EQ(heard.value(), "local words");
      }
    }
  }
  EXPECT_EQ(proxy.connections(), 0);
  EXPECT_EQ(server.requests().size(), 4u * 2u * 2u * 3u);  // a clip each, and the health question
}

TEST(SpeechThroughProxies, AProxyThatIsDownIsNamedAsTheProxy) {
  DeadPort dead;
  const std::string where = "127.0.0.1:" + std::to_string(dead.port());
  for (const auto& [variable, base] : std::vector<std::pair<std::string, std::string>>{
           {"http_proxy", "http://speech.example.invalid:8080"},
           {"HTTPS_PROXY", "https://speech.example.invalid"},
           {"ALL_PROXY", "http://speech.example.invalid:8080"}}) {
    SCOPED_TRACE(variable);
    ProxyEnvironment env({{variable, "http://me:pr0xy-pass@" + where + "/"}});
    const std::string named = "Could not reach the proxy " + where + " (set in " + variable + "): ";
    WhisperServerClient whisper(base);
    auto heard = whisper.transcribe(kClip);
    ASSERT_FALSE(heard.ok());
    EXPECT_EQ(heard.error().rfind(base + "/inference: " + named, 0), 0u) << heard.error();
    EXPECT_EQ(heard.error().find("pr0xy-pass"), std::string::npos) << heard.error();
    // No key: one is never sent over plain http to another computer.
    heard = openai(base + "/v1", std::nullopt)->transcribe(kClip);
    ASSERT_FALSE(heard.ok());
    EXPECT_EQ(heard.error().rfind(base + "/v1/audio/transcriptions: " + named, 0), 0u) << heard.error();
    EXPECT_EQ(heard.error().find("pr0xy-pass"), std::string::npos) << heard.error();
  }
}

// A name that resolves to this computer's loopback (the computer's own name, which Debian maps to
// 127.0.1.1) is the user's own speech server: reached straight whatever proxy the environment
// names, over http and https, and the meeting's audio never goes to the proxy.
TEST(SpeechThroughProxies, ANameOnTheLoopbackIsReachedDirectly) {
  test_support::LoopbackName name;
  LoopbackHttpServer server([](const Request&) { return Response{200, R"({"text":"local words"})"}; });
  test_support::tls::TestAuthority authority;
  auto identity = authority.issue(("DNS:" + name.name() + ",IP:127.0.0.1").c_str());
  LoopbackHttpServer tls_server([](const Request&) { return Response{200, R"({"text":"local words"})"}; }, identity->ctx());
  auto proxy = refusing_proxy();
  DeadPort dead;
  const std::string at = name.name() + ":" + std::to_string(server.port());
  for (const std::string variable : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
    for (const std::string& proxy_url : {dead.url(), proxy.url()}) {
      SCOPED_TRACE(variable + "=" + proxy_url);
      ProxyEnvironment env({{variable, proxy_url}});
      // (A variable names a proxy only for its own scheme, ALL_PROXY for both: otherwise the name
      // is looked up by libcurl itself, as with no proxy at all, and the stand-in's name is not
      // found there.)
      if (variable != "HTTPS_PROXY") {
        WhisperServerClient whisper("http://" + at);
        auto heard = whisper.transcribe(kClip);
        ASSERT_TRUE(heard.ok()) << heard.error();
        EXPECT_EQ(heard.value(), "local words");
        EXPECT_EQ(whisper.service_answers(std::chrono::seconds(5)), std::optional<bool>(true));
        // No key: the key policy judges the name as written, and sends none over plain http to it.
        heard = openai("http://" + at + "/v1", std::nullopt)->transcribe(kClip);
        ASSERT_TRUE(heard.ok()) << heard.error();
        EXPECT_EQ(heard.value(), "local words");
      }
      if (variable != "http_proxy") {
        auto over_tls = openai("https://" + name.name() + ":" + std::to_string(tls_server.port()) + "/v1");
        over_tls->trust_extra_authorities_for_tests(authority.ca_file());
        auto heard = over_tls->transcribe(kClip);
        ASSERT_TRUE(heard.ok()) << heard.error();
        EXPECT_EQ(heard.value(), "local words");
      }
    }
  }
  EXPECT_EQ(proxy.connections(), 0);
  EXPECT_EQ(server.requests().size(), 2u * 2u * 3u);
  EXPECT_EQ(tls_server.requests().size(), 2u * 2u);
  // The system's own look-up of this computer's name.
  const auto own = test_support::own_name_on_loopback();
  if (!own) return;
  platform::net::set_resolver_for_tests(nullptr);
  int own_port = 0;
  test_support::other_account::CountingServer at_own(
      test_support::other_account::listen_at(own->address.c_str(), own_port), R"({"text":"own words"})");
  ProxyEnvironment env({{"http_proxy", dead.url()}});
  WhisperServerClient whisper("http://" + own->name + ":" + std::to_string(own_port));
  auto heard = whisper.transcribe(kClip);
  ASSERT_TRUE(heard.ok()) << own->name << ": " << heard.error();
  EXPECT_EQ(heard.value(), "own words");
  EXPECT_EQ(at_own.connections(), 1);
}

// ... and its owner is checked there: another account's program on the port gets no audio, and
// the user reads why.
TEST(SpeechThroughProxies, ANameOnTheLoopbackIsCheckedForItsOwner) {
  namespace other = test_support::other_account;
  if (!other::available()) GTEST_SKIP() << other::skip_reason();
  int port = 0;
  other::CountingServer theirs(other::listen_as_other("127.0.0.1", port));
  ASSERT_GT(port, 0);
  DeadPort dead;
  test_support::LoopbackName name;
  ProxyEnvironment env({{"http_proxy", dead.url()}});
  const std::string at = name.name() + ":" + std::to_string(port);
  WhisperServerClient whisper("http://" + at);
  auto heard = whisper.transcribe(kClip);
  ASSERT_FALSE(heard.ok());
  EXPECT_EQ(heard.error(), other::refusal(port));
  heard = openai("http://" + at + "/v1", std::nullopt)->transcribe(kClip);
  ASSERT_FALSE(heard.ok());
  EXPECT_EQ(heard.error(), other::refusal(port));
  EXPECT_EQ(theirs.connections(), 0);
}

// A proxy that lets the tunnel to a speech service through and then drops it: the proxy is named.
TEST(SpeechThroughProxies, AProxyThatDropsTheTunnelIsNamed) {
  test_support::DroppingProxy proxy(true);
  const std::string where = "127.0.0.1:" + std::to_string(proxy.port());
  ProxyEnvironment env({{"HTTPS_PROXY", proxy.url()}});
  auto heard = openai("https://speech.example.invalid/v1")->transcribe(kClip);
  ASSERT_FALSE(heard.ok());
  EXPECT_NE(heard.error().find("The connection through the proxy " + where +
                               " (set in HTTPS_PROXY) was closed before the server answered: "),
            std::string::npos)
      << heard.error();
}
