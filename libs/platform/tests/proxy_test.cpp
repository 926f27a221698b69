// Proxies the environment names: which one a request takes (none for this computer's loopback),
// the no_proxy list libcurl is given, and a proxy on this computer run by another account, which
// the user's environment chose and which is connected to all the same.
#include "platform/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/listeners.h"
#include "test_support/proxies.h"

namespace {

using namespace platform::net;
using test_support::ProxyEnvironment;

sockaddr_in v4(const char* host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

TEST(EnvironmentProxy, TheProxyARequestTakes) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    std::optional<std::string> variable;  // none: no proxy
    std::string address;
  };
  const std::string proxy = "http://user:s3cret@10.1.2.3:3128/";
  const std::vector<Case> cases = {
      {{}, "https://api.example.com/v1", std::nullopt, ""},
      {{{"http_proxy", proxy}}, "http://api.example.com/v1", "http_proxy", "10.1.2.3:3128"},
      // libcurl reads HTTP_PROXY in lower case only; https_proxy in either, the lower first.
      {{{"HTTP_PROXY", proxy}}, "http://api.example.com/v1", std::nullopt, ""},
      {{{"HTTPS_PROXY", "proxy.corp:8080"}}, "https://api.example.com/v1", "HTTPS_PROXY", "proxy.corp:8080"},
      {{{"HTTPS_PROXY", "a:1"}, {"https_proxy", "b:2"}}, "https://x.example/", "https_proxy", "b:2"},
      {{{"HTTPS_PROXY", "a:1"}}, "http://x.example/", std::nullopt, ""},
      {{{"ALL_PROXY", "socks5h://[fd00::1]:1080"}}, "http://x.example/", "ALL_PROXY", "[fd00::1]:1080"},
      {{{"all_proxy", "p"}, {"ALL_PROXY", "q"}}, "https://x.example/", "all_proxy", "p"},
      {{{"http_proxy", ""}, {"all_proxy", "p:9"}}, "http://x.example/", "all_proxy", "p:9"},
      // This computer's loopback never goes through a proxy.
      {{{"http_proxy", proxy}, {"ALL_PROXY", proxy}}, "http://127.0.0.1:8080/v1", std::nullopt, ""},
      {{{"ALL_PROXY", proxy}}, "http://127.9.8.7:8080/v1", std::nullopt, ""},
      {{{"ALL_PROXY", proxy}}, "http://LocalHost:8080/v1", std::nullopt, ""},
      {{{"ALL_PROXY", proxy}}, "http://localhost./", std::nullopt, ""},
      {{{"ALL_PROXY", proxy}}, "http://[::1]:8080/v1", std::nullopt, ""},
      {{{"ALL_PROXY", proxy}}, "http://0.0.0.0:8080/v1", std::nullopt, ""},
      {{{"ALL_PROXY", proxy}}, "http://user:pw@127.0.0.1:8080/v1", std::nullopt, ""},
      // ... and no_proxy names hosts, the names below them and IPv4 networks.
      {{{"ALL_PROXY", proxy}, {"no_proxy", "example.com, .corp"}}, "http://api.example.com/", std::nullopt, ""},
      {{{"ALL_PROXY", proxy}, {"NO_PROXY", "example.com"}}, "http://notexample.com/", "ALL_PROXY", "10.1.2.3:3128"},
      {{{"ALL_PROXY", proxy}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.9.9.9/", std::nullopt, ""},
      {{{"ALL_PROXY", proxy}, {"no_proxy", "*"}}, "http://x.example/", std::nullopt, ""},
      // A proxy value that cannot be read is named by its variable alone (it may hold a password).
      {{{"ALL_PROXY", "http://user:pw@"}}, "http://x.example/", "ALL_PROXY", ""},
  };
  for (const auto& c : cases) {
    ProxyEnvironment env(c.env);
    SCOPED_TRACE(c.url + (c.env.empty() ? "" : " " + c.env[0].first + "=" + c.env[0].second));
    const auto got = environment_proxy(c.url);
    ASSERT_EQ(got.has_value(), c.variable.has_value());
    if (!got) continue;
    EXPECT_EQ(got->variable, *c.variable);
    EXPECT_EQ(got->address, c.address);
  }
}

TEST(EnvironmentProxy, LibcurlsNoProxyListKeepsTheUsersAndAddsTheLoopback) {
  {
    ProxyEnvironment env;
    EXPECT_EQ(no_proxy_with_loopback(), "localhost,127.0.0.0/8,::1,0.0.0.0");
  }
  {
    ProxyEnvironment env({{"NO_PROXY", ".corp,10.0.0.0/8"}});
    EXPECT_EQ(no_proxy_with_loopback(), ".corp,10.0.0.0/8,localhost,127.0.0.0/8,::1,0.0.0.0");
  }
  {
    ProxyEnvironment env({{"no_proxy", "*"}});
    EXPECT_EQ(no_proxy_with_loopback(), "*");
  }
}

TEST(EnvironmentProxy, AProxyOnThisComputerIsConnectedToWhoeverRunsIt) {
  auto table = std::make_shared<FakeListenerTable>();
  table->set_own_uid(1000);
  Listener theirs;
  theirs.address = {127, 0, 0, 1};
  theirs.port = 46300;
  theirs.uid = 1001;
  table->add(theirs);
  set_listener_table_for_tests(table);
  const auto at = v4("127.0.0.1", 46300);
  const auto* address = reinterpret_cast<const sockaddr*>(&at);
  for (const auto& [name, value, proxy] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"http_proxy", "http://127.0.0.1:46300", true},
           {"HTTPS_PROXY", "localhost:46300", true},
           {"ALL_PROXY", "socks5://user:pw@127.0.0.1:46300/", true},
           {"ALL_PROXY", "http://127.0.0.1:46301", false},
           {"no_proxy", "127.0.0.1:46300", false},
       }) {
    SCOPED_TRACE(name + "=" + value);
    ProxyEnvironment env({{name, value}});
    EXPECT_EQ(is_environment_proxy(address, sizeof at), proxy);
    std::string refusal;
    const int fd = open_socket_checked(AF_INET, SOCK_STREAM, 0, address, sizeof at, &refusal);
    if (proxy) {
      EXPECT_GE(fd, 0);
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(refusal, foreign_port_text(46300));
    }
    if (fd >= 0) ::close(fd);
  }
  // libcurl's default proxy port.
  {
    ProxyEnvironment env({{"ALL_PROXY", "127.0.0.1"}});
    const auto default_port = v4("127.0.0.1", 1080);
    EXPECT_TRUE(is_environment_proxy(reinterpret_cast<const sockaddr*>(&default_port), sizeof default_port));
  }
  set_listener_table_for_tests(nullptr);
}

}  // namespace
