// A proxy set in the environment, as company desktops often have: the local servers' health
// probes and a release host on this computer are reached directly whatever the proxy variables
// name, and GitHub behind a proxy that is down names the proxy.
#include <gtest/gtest.h>

#include <string>

#include "loopback_server.h"
#include "provider_setup/install/plan.h"
#include "provider_setup/runtime_status.h"
#include "test_support/proxies.h"

using namespace provider_setup;
using namespace std::chrono_literals;
using test_support::DeadPort;
using test_support::ProxyEnvironment;
using testing_support::Connection;
using testing_support::HttpRequest;
using testing_support::LoopbackServer;

TEST(SetupThroughProxies, LocalServersAreReachedDirectlyWhateverTheEnvironmentNames) {
  LoopbackServer server([](const HttpRequest&, Connection& c) {
    c.head(200);
    c.write("[]");
  });
  LoopbackServer proxy([](const HttpRequest&, Connection& c) { c.head(502, "text/html"); });
  DeadPort dead;
  for (const std::string variable : {"http_proxy", "ALL_PROXY"}) {
    for (const std::string& proxy_url : {dead.url(), proxy.url()}) {
      SCOPED_TRACE(variable + "=" + proxy_url);
      ProxyEnvironment env({{variable, proxy_url}});
      EXPECT_EQ(runtimes::probe_status_code("http://localhost:" + std::to_string(server.port()), "/health", 5s),
                std::optional<std::uint16_t>(200));
      auto listing = install::fetch_releases("ollama/ollama", server.url());
      ASSERT_TRUE(listing) << listing.error().message();
      EXPECT_EQ(*listing, nlohmann::json::array());
    }
  }
  EXPECT_EQ(proxy.connections(), 0u);
}

TEST(SetupThroughProxies, GitHubBehindAProxyThatIsDownNamesTheProxy) {
  DeadPort dead;
  const std::string where = "127.0.0.1:" + std::to_string(dead.port());
  ProxyEnvironment env({{"HTTPS_PROXY", dead.url()}});
  auto listing = install::fetch_releases("ollama/ollama", "https://api.github.com");
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().message().rfind("Could not reach GitHub: Could not reach the proxy " + where +
                                                " (set in HTTPS_PROXY): ",
                                            0),
            0u)
      << listing.error().message();
}
