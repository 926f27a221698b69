// A proxy set in the environment, as company desktops often have: chat servers on this computer's
// loopback are reached directly whatever the proxy variables name (a port where nothing listens,
// or a proxy that answers), and a server elsewhere behind a proxy that fails names the proxy.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "ai_providers/chat.h"
#include "loopback_server.h"
#include "platform/listeners.h"
#include "test_support/other_account.h"
#include "test_support/proxies.h"

using namespace ai_providers;
using testing_support::Connection;
using testing_support::HttpRequest;
using testing_support::LoopbackServer;
using testing_support::sse_data;
using test_support::DeadPort;
using test_support::ProxyEnvironment;

namespace {

std::unique_ptr<ChatProvider> client(const std::string& base) {
  ChatClientConfig cfg = chat_client_config("Test", base, "m1");
  cfg.timeout = std::chrono::seconds(20);
  auto c = new_chat_client(std::move(cfg), ClientKind::OpenAi);
  EXPECT_TRUE(c.ok());
  return std::move(c.value());
}

vq::Result<ChatReply, ProviderError> ask(ChatProvider& p) {
  ChatRequest r;
  r.messages.push_back({"Question: q", {}, ChatRole::User});
  return p.stream_chat(r, std::make_shared<std::atomic<bool>>(false), [](std::string) {});
}

// A local chat server: the answer "local" to every question, "m1" as its one model.
LoopbackServer::Handler local_server() {
  return [](const HttpRequest& r, Connection& c) {
    if (r.target.ends_with("/models")) {
      c.head(200);
      c.write(R"({"data":[{"id":"m1"}]})");
      return;
    }
    c.head(200, "text/event-stream");
    c.write(sse_data(R"({"choices":[{"delta":{"content":"local"},"finish_reason":null}]})") + "data: [DONE]\n\n");
  };
}

// A proxy that refuses whatever it is asked, with its own page.
LoopbackServer::Handler refusing_proxy() {
  return [](const HttpRequest&, Connection& c) {
    c.head(502, "text/html");
    c.write("<html><body>proxy: no</body></html>");
  };
}

}  // namespace

TEST(ChatThroughProxies, LocalServersAreReachedDirectlyWhateverTheEnvironmentNames) {
  LoopbackServer server(local_server());
  LoopbackServer proxy(refusing_proxy());
  DeadPort dead;
  for (const std::string variable : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    for (const std::string& proxy_url : {dead.url(), proxy.url()}) {
      ProxyEnvironment env({{variable, proxy_url}});
      for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(variable + "=" + proxy_url + ", " + host);
        auto c = client("http://" + host + ":" + std::to_string(server.port()) + "/v1");
        auto answer = ask(*c);
        ASSERT_TRUE(answer.ok()) << answer.error().message();
        EXPECT_EQ(answer->text, "local");
        auto models = c->list_models();
        ASSERT_TRUE(models.ok()) << models.error().message();
        EXPECT_EQ(models.value(), std::vector<std::string>{"m1"});
      }
    }
  }
  EXPECT_EQ(proxy.connections(), 0u);
}

TEST(ChatThroughProxies, AProxyThatFailsIsNamedAsTheProxy) {
  DeadPort dead;
  const std::string where = "127.0.0.1:" + std::to_string(dead.port());
  // Down: nothing listens on its port. Its credentials are never shown.
  for (const auto& [variable, base] : std::vector<std::pair<std::string, std::string>>{
           {"http_proxy", "http://chat.example.invalid/v1"},
           {"HTTPS_PROXY", "https://chat.example.invalid/v1"},
           {"ALL_PROXY", "https://chat.example.invalid/v1"}}) {
    SCOPED_TRACE(variable);
    ProxyEnvironment env({{variable, "http://me:pr0xy-pass@" + where}});
    auto answer = ask(*client(base));
    ASSERT_FALSE(answer.ok());
    const std::string text = answer.error().message();
    EXPECT_EQ(text.rfind("transport: Could not reach the proxy " + where + " (set in " + variable + "): ", 0), 0u)
        << text;
    EXPECT_EQ(text.find("pr0xy-pass"), std::string::npos) << text;
  }

  // Up, on this computer, run by another account, and refusing the tunnel: the proxy's refusal,
  // not a port the user is told to change.
  LoopbackServer proxy(refusing_proxy());
  auto table = std::make_shared<platform::net::FakeListenerTable>();
  platform::net::Listener theirs;
  theirs.address = {127, 0, 0, 1};
  theirs.port = static_cast<std::uint16_t>(proxy.port());
  theirs.uid = table->own_uid() + 1;
  table->add(theirs);
  platform::net::set_listener_table_for_tests(table);
  {
    ProxyEnvironment env({{"HTTPS_PROXY", proxy.url()}});
    auto answer = ask(*client("https://chat.example.invalid/v1"));
    ASSERT_FALSE(answer.ok());
    const std::string text = answer.error().message();
    EXPECT_EQ(text.rfind("transport: The proxy 127.0.0.1:" + std::to_string(proxy.port()) +
                             " (set in HTTPS_PROXY) refused the connection: ",
                         0),
              0u)
        << text;
    EXPECT_EQ(text.find("Another account"), std::string::npos) << text;
  }
  platform::net::set_listener_table_for_tests(nullptr);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
}

// A name that resolves to this computer's loopback (the computer's own name, which Debian maps to
// 127.0.1.1) is the user's own server too: reached straight, whatever proxy the environment names
// (one that is down, or one that answers), at the address the name was found at.
TEST(ChatThroughProxies, ANameOnTheLoopbackIsReachedDirectly) {
  LoopbackServer server(local_server());
  LoopbackServer proxy(refusing_proxy());
  DeadPort dead;
  test_support::LoopbackName name;
  for (const std::string variable : {"http_proxy", "ALL_PROXY"}) {
    for (const std::string& proxy_url : {dead.url(), proxy.url()}) {
      SCOPED_TRACE(variable + "=" + proxy_url);
      ProxyEnvironment env({{variable, proxy_url}});
      auto c = client("http://" + name.name() + ":" + std::to_string(server.port()) + "/v1");
      auto answer = ask(*c);
      ASSERT_TRUE(answer.ok()) << answer.error().message();
      EXPECT_EQ(answer->text, "local");
      auto models = c->list_models();
      ASSERT_TRUE(models.ok()) << models.error().message();
    }
  }
  EXPECT_GT(name.lookups(), 0);
  EXPECT_EQ(proxy.connections(), 0u);
  EXPECT_EQ(server.requests().size(), 2u * 2u * 2u);
  // The system's own look-up of this computer's name.
  const auto own = test_support::own_name_on_loopback();
  if (!own) return;
  platform::net::set_resolver_for_tests(nullptr);
  LoopbackServer at_own(local_server(), own->address);
  ProxyEnvironment env({{"http_proxy", dead.url()}});
  auto answer = ask(*client("http://" + own->name + ":" + std::to_string(at_own.port()) + "/v1"));
  ASSERT_TRUE(answer.ok()) << own->name << ": " << answer.error().message();
  EXPECT_EQ(answer->text, "local");
}

// ... and its owner is checked there: another account's program on the port gets nothing, and the
// user reads why (not a proxy's failure).
TEST(ChatThroughProxies, ANameOnTheLoopbackIsCheckedForItsOwner) {
  namespace other = test_support::other_account;
  if (!other::available()) GTEST_SKIP() << other::skip_reason();
  int port = 0;
  other::CountingServer theirs(other::listen_as_other("127.0.0.1", port));
  ASSERT_GT(port, 0);
  DeadPort dead;
  test_support::LoopbackName name;
  ProxyEnvironment env({{"http_proxy", dead.url()}});
  auto c = client("http://" + name.name() + ":" + std::to_string(port) + "/v1");
  auto answer = ask(*c);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), "transport: " + other::refusal(port));
  EXPECT_EQ(theirs.connections(), 0);
}

// A proxy that drops the tunnel it was asked for (after letting it through, or at once): the text
// names the proxy, not only the secure connection that broke.
TEST(ChatThroughProxies, AProxyThatDropsTheTunnelIsNamed) {
  for (const bool let_through : {true, false}) {
    SCOPED_TRACE(let_through ? "let through, then dropped" : "dropped at once");
    test_support::DroppingProxy proxy(let_through);
    const std::string where = "127.0.0.1:" + std::to_string(proxy.port());
    ProxyEnvironment env({{"HTTPS_PROXY", proxy.url()}});
    auto answer = ask(*client("https://chat.example.invalid/v1"));
    ASSERT_FALSE(answer.ok());
    const std::string text = answer.error().message();
    const std::string named = let_through ? "transport: The connection through the proxy " + where +
                                                " (set in HTTPS_PROXY) was closed before the server answered: "
                                          : "transport: The proxy " + where +
                                                " (set in HTTPS_PROXY) closed the connection without an answer: ";
    EXPECT_EQ(text.rfind(named, 0), 0u) << text;
    ASSERT_FALSE(proxy.requests().empty());
    EXPECT_EQ(proxy.requests()[0].rfind("CONNECT chat.example.invalid:443 ", 0), 0u) << proxy.requests()[0];
  }
}
