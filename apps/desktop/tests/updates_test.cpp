// check_for_updates end to end: the command, its blocking body, libcurl and a loopback site.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "app/app.h"
#include "app/fake_ports.h"
#include "loopback_http_server.h"
#include "test_support/scoped_env.h"
#include "updates.h"

using namespace desktop;
using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::LoopbackHttpServer;

namespace {

// Runs a command without arguments and waits for its answer. The callback refers to a local
// promise, which is valid because this function does not return normally before the answer is in.
std::pair<bool, std::string> call(App& app, const std::string& name) {
  std::promise<std::pair<bool, std::string>> done;
  EXPECT_TRUE(app.commands().invoke(name, "{}", [&](bool ok, std::string text) { done.set_value({ok, text}); }));
  auto f = done.get_future();
  EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return f.get();
}

// Every proxy variable libcurl reads names a recording listener, so that any attempt to reach
// any host, by name or address, shows up there instead of on the network.
struct RecordingProxy {
  // Declared first because the variables below take their value from its address. Destruction runs
  // the other way, so the environment is restored before the listener stops.
  LoopbackHttpServer listener{[](const HttpRequest&) {
    HttpResponse refused;
    refused.status = 502;
    return refused;
  }};
  // Only the lower-case form is set here, because libcurl ignores HTTP_PROXY in capitals.
  test_support::EnvVar http{"http_proxy", listener.base().c_str()};
  test_support::EnvVar https{"https_proxy", listener.base().c_str()};
  test_support::EnvVar https_upper{"HTTPS_PROXY", listener.base().c_str()};
  test_support::EnvVar all{"ALL_PROXY", listener.base().c_str()};
  test_support::EnvVar all_lower{"all_proxy", listener.base().c_str()};
  // An exception list from the surrounding environment would let libcurl go straight to the listed
  // hosts, past the recorder.
  test_support::EnvVar no{"no_proxy", nullptr};
  test_support::EnvVar no_upper{"NO_PROXY", nullptr};
};

}  // namespace

TEST(UpdateCommand, DefaultBuildHasNoReleaseSourceAndContactsNothing) {
  RecordingProxy proxy;
  test_support::EnvVar no_override("CVL_UPDATE_URL", nullptr);
  App app(std::make_shared<FakeWindow>(), std::make_shared<FakeAppPort>());
  auto [ok, text] = call(app, "check_for_updates");
  EXPECT_TRUE(ok);
  // Having no release source is a normal answer, not a failed command.
  EXPECT_EQ(text, R"({"state":"notConfigured","installed":"0.1.0"})");
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(proxy.listener.requests().empty()) << proxy.listener.requests().front().method << " "
                                                 << proxy.listener.requests().front().target;
}

TEST(UpdateCommand, ChecksTheLoopbackSite) {
  LoopbackHttpServer server([&](const HttpRequest& r) {
    HttpResponse resp;
    // The first address only redirects, with a relative location, so the check has to follow it to
    // find the release data.
    if (r.target == "/update.json") {
      resp.status = 302;
      resp.headers = {{"Location", "/v2/update.json"}};
    } else if (r.target == "/v2/update.json") {
      // Each field needs tidying: "v0.2.0" loses its v, the line break becomes a single \n, and
      // the time is cut to its date. There is no download address here, so the answer uses
      // /download on the site.
      resp.body = R"({"version":"v0.2.0","notes":"Faster.\r\nFixes.","published":"2026-12-01T08:00:00Z"})";
    } else {
      resp.status = 404;
    }
    return resp;
  });
  ::setenv("CVL_UPDATE_URL", (server.base() + "/update.json").c_str(), 1);
  App app(std::make_shared<FakeWindow>(), std::make_shared<FakeAppPort>());
  auto [ok, text] = call(app, "check_for_updates");
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, R"({"state":"available","installed":"0.1.0","latest":"0.2.0","url":")" + server.base() +
                      R"(/download","notes":"Faster.\nFixes.","published":"2026-12-01"})");
  auto requests = server.requests();
  // The redirect and its target, nothing more: the download address is reported but not fetched.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("user-agent"), "Velquin/0.1.0");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
}

TEST(UpdateCommand, BusyDuringALiveSessionWithoutARequest) {
  int requests = 0;
  LoopbackHttpServer server([&](const HttpRequest&) {
    ++requests;
    return HttpResponse{};
  });
  ::setenv("CVL_UPDATE_URL", server.base().c_str(), 1);
  App app(std::make_shared<FakeWindow>(), std::make_shared<FakeAppPort>());
  // Replaces the App's own answer, so the command sees a live session without one being started.
  app.live_session_running = [] { return true; };
  EXPECT_EQ(call(app, "check_for_updates").second, R"({"state":"busy","installed":"0.1.0"})");
  EXPECT_EQ(server.requests().size(), 0u);
}

// A build given a release source asks that host and no other: through the recording proxy the
// one connection attempt is a tunnel to the configured host.
TEST(UpdateCommand, ConfiguredReleaseSourceIsTheOneHostAsked) {
  RecordingProxy proxy;
  test_support::EnvVar no_override("CVL_UPDATE_URL", nullptr);
  const auto source = update_source_from("https://updates.example.test/velquin/update.json");
  ASSERT_TRUE(source);
  // The base is the address without its file name; the folder part stays.
  EXPECT_EQ(source->base, "https://updates.example.test/velquin");
  EXPECT_EQ(source->site, source->base);
  const auto status = check_for_updates_body(false, source);
  // The recorder refuses with 502, so the check cannot succeed. What matters is that the source
  // counted as configured.
  EXPECT_NE(status.state, update_check::UpdateStatus::State::NotConfigured);
  const auto requests = proxy.listener.requests();
  ASSERT_EQ(requests.size(), 1u);
  // For https through a proxy, libcurl first asks for a tunnel, so the recorder sees the host and
  // the default port 443 but not the path.
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].target, "updates.example.test:443");

  // Not even a live session is reported without a source: there is nothing to wait for.
  EXPECT_EQ(check_for_updates_body(true, std::nullopt).to_json().dump(), R"({"state":"notConfigured","installed":"0.1.0"})");
  EXPECT_EQ(check_for_updates_body(true, source).to_json().dump(), R"({"state":"busy","installed":"0.1.0"})");
  // Still the one request from before: neither of the last two calls made another.
  EXPECT_EQ(proxy.listener.requests().size(), 1u);
}

TEST(UpdateCommand, OverrideOnlyForLoopbackAddresses) {
  // The variable's value, the compiled-in address, and the base expected from the two. No base
  // means no source at all; an empty one means a source that exists but cannot be used.
  struct Case {
    const char* value;
    std::string built_in;
    std::optional<std::string> base;
  };
  const std::string configured = "https://updates.example.test";
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8123/update.json", "", "http://127.0.0.1:8123"},
      {"http://localhost:9/", "", "http://localhost:9"},
      {"http://[::1]:80", configured, "http://[::1]:80"},
      {"https://evil.test/update.json", "", std::nullopt},
      {"http://127.0.0.1.evil.test/update.json", "", std::nullopt},
      {"http://127.0.0.1@evil.test/", "", std::nullopt},
      {"", "", std::nullopt},
      {"https://evil.test/update.json", configured + "/update.json", configured},
      {"", configured + "/", configured},
      // A compiled-in source that is not https is a setup fault: nothing is asked.
      {"", "http://updates.example.test", ""},
  };
  for (const Case& c : cases) {
    // Lives for one round, so each case starts from the same environment.
    test_support::EnvVar override_url("CVL_UPDATE_URL", c.value);
    const auto source = update_source_from(c.built_in);
    // Stops the test on a mismatch, so c.base is not read below when it is empty.
    ASSERT_EQ(source.has_value(), c.base.has_value()) << c.value << " | " << c.built_in;
    if (!source) continue;
    EXPECT_EQ(source->base, *c.base) << c.value;
    EXPECT_EQ(source->site, *c.base) << c.value;
  }
  test_support::EnvVar proxy_env("https_proxy", "http://127.0.0.1:9");
  // An empty base is a failure with its own code, so a faulty setup can be told from a build
  // without any source.
  EXPECT_EQ(check_for_updates_body(false, update_check::UpdateSource{"", ""}).to_json().dump(),
            R"({"state":"failed","installed":"0.1.0","code":"source"})");
  const std::string site = site_address();
  EXPECT_EQ(site.rfind("https://", 0), 0u);
  // With no slash at the end, a path can be added with exactly one.
  EXPECT_NE(site.back(), '/');
}
