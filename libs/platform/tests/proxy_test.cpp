// Proxies the environment names: which one a request takes (none for this computer's loopback),
// the no_proxy list libcurl is given, and a proxy on this computer run by another account, which
// the user's environment chose and which is connected to all the same.
#include "platform/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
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

// Names are judged by the addresses they resolve to: one that resolves to this computer's loopback
// goes straight there (to the loopback addresses found, which the transfer is pinned to), whatever
// the proxy variables say. Only a name that would go to a proxy is looked up.
TEST(EnvironmentProxy, ANameThatResolvesToTheLoopbackGoesStraightToTheAddressesFound) {
  const std::map<std::string, std::vector<std::string>> names = {
      {"own.test", {"127.0.1.1"}},
      {"six.test", {"::1"}},
      {"mixed.test", {"192.0.2.5", "127.0.0.1", "::1"}},
      {"mapped.test", {"::ffff:127.0.0.1"}},
      {"zero.test", {"0.0.0.0"}},
      {"away.test", {"192.0.2.5", "2001:db8::5"}},
  };
  auto asked = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  const std::string proxy = "http://10.1.2.3:3128";
  const struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    bool through_proxy;
    std::vector<std::string> pinned;
    bool looked_up;
    std::string host, port;
  } cases[] = {
      {{{"http_proxy", proxy}}, "http://own.test:8080/v1", false, {"127.0.1.1"}, true, "own.test", "8080"},
      {{{"ALL_PROXY", proxy}}, "https://OWN.test/v1", false, {"127.0.1.1"}, true, "own.test", "443"},
      {{{"http_proxy", proxy}}, "http://six.test/", false, {"::1"}, true, "six.test", "80"},
      {{{"http_proxy", proxy}}, "http://mixed.test:1/", false, {"127.0.0.1", "::1"}, true, "mixed.test", "1"},
      {{{"http_proxy", proxy}}, "http://mapped.test:1/", false, {"::ffff:127.0.0.1"}, true, "mapped.test", "1"},
      {{{"http_proxy", proxy}}, "http://zero.test:1/", false, {"0.0.0.0"}, true, "zero.test", "1"},
      {{{"http_proxy", proxy}}, "http://away.test:1/", true, {}, true, "away.test", "1"},
      {{{"http_proxy", proxy}}, "http://unknown.test:1/", true, {}, true, "unknown.test", "1"},
      // Nothing to decide: no proxy for it, or an address as written.
      {{}, "http://own.test:8080/v1", false, {}, false, "own.test", "8080"},
      {{{"http_proxy", proxy}, {"no_proxy", "own.test"}}, "http://own.test:8080/", false, {}, false, "own.test", "8080"},
      {{{"https_proxy", proxy}}, "http://own.test:8080/", false, {}, false, "own.test", "8080"},
      {{{"http_proxy", proxy}}, "http://192.0.2.5:8080/", true, {}, false, "192.0.2.5", "8080"},
      {{{"http_proxy", proxy}}, "http://[::1]:8080/", false, {}, false, "::1", "8080"},
      // A SOCKS proxy that looks names up itself: the user wants none looked up here.
      {{{"ALL_PROXY", "socks5h://10.1.2.3:1080"}}, "http://own.test:8080/", true, {}, false, "own.test", "8080"},
      {{{"ALL_PROXY", "SOCKS4A://10.1.2.3:1080"}}, "http://own.test:8080/", true, {}, false, "own.test", "8080"},
      {{{"ALL_PROXY", "socks5://10.1.2.3:1080"}}, "http://own.test:8080/", false, {"127.0.1.1"}, true, "own.test",
       "8080"},
  };
  for (const auto& c : cases) {
    ProxyEnvironment env(c.env);
    SCOPED_TRACE(c.url + (c.env.empty() ? "" : " " + c.env[0].first));
    // A fresh stand-in each time: nothing is remembered from the case before.
    set_resolver_for_tests([&names, asked, mutex](const std::string& host) -> std::optional<std::vector<std::string>> {
      std::lock_guard lock(*mutex);
      asked->push_back(host);
      const auto it = names.find(host);
      if (it == names.end()) return std::nullopt;
      return it->second;
    });
    {
      std::lock_guard lock(*mutex);
      asked->clear();
    }
    const Route r = route_for(c.url);
    EXPECT_EQ(r.proxy.has_value(), c.through_proxy);
    EXPECT_EQ(environment_proxy(c.url).has_value(), c.through_proxy);
    EXPECT_EQ(r.loopback, c.pinned);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.port, c.port);
    std::lock_guard lock(*mutex);
    EXPECT_EQ(!asked->empty(), c.looked_up);
  }
  set_resolver_for_tests(nullptr);
}

// A name server that does not answer holds a transfer up for the look-up's limit at most: the
// name then goes to the proxy, as any name not found.
TEST(EnvironmentProxy, ALookUpThatDoesNotEndInTimeLeavesTheNameToTheProxy) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  set_resolver_for_tests([released](const std::string&) -> std::optional<std::vector<std::string>> {
    released.wait();
    return std::vector<std::string>{"127.0.0.1"};
  });
  ProxyEnvironment env({{"http_proxy", "http://10.1.2.3:3128"}});
  const Route r = route_for("http://slow.test:8080/");
  EXPECT_TRUE(r.proxy.has_value());
  EXPECT_TRUE(r.loopback.empty());
  release->set_value();
  set_resolver_for_tests(nullptr);
}

// The system's own look-up: this computer's name, which Debian's /etc/hosts maps to 127.0.1.1.
TEST(EnvironmentProxy, TheComputersOwnNameGoesStraight) {
  const auto own = test_support::own_name_on_loopback();
  if (!own) GTEST_SKIP() << "this computer's name does not resolve to a loopback address here";
  ProxyEnvironment env({{"http_proxy", "http://10.1.2.3:3128"}, {"https_proxy", "http://10.1.2.3:3128"}});
  for (const std::string scheme : {"http", "https"}) {
    const Route r = route_for(scheme + "://" + own->name + ":8080/v1");
    EXPECT_FALSE(r.proxy.has_value()) << scheme;
    EXPECT_FALSE(r.loopback.empty()) << scheme;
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
