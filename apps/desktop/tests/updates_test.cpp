// check_for_updates end to end: the command, its blocking body, libcurl and a loopback site.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "app/app.h"
#include "app/fake_ports.h"
#include "loopback_http_server.h"
#include "updates.h"

using namespace desktop;
using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::LoopbackHttpServer;

namespace {

std::pair<bool, std::string> call(App& app, const std::string& name) {
  std::promise<std::pair<bool, std::string>> done;
  EXPECT_TRUE(app.commands().invoke(name, "{}", [&](bool ok, std::string text) { done.set_value({ok, text}); }));
  auto f = done.get_future();
  EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return f.get();
}

}  // namespace

TEST(UpdateCommand, ChecksTheLoopbackSite) {
  LoopbackHttpServer server([&](const HttpRequest& r) {
    HttpResponse resp;
    if (r.target == "/update.json") {
      resp.status = 302;
      resp.headers = {{"Location", "/v2/update.json"}};
    } else if (r.target == "/v2/update.json") {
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
  app.live_session_running = [] { return true; };
  EXPECT_EQ(call(app, "check_for_updates").second, R"({"state":"busy","installed":"0.1.0"})");
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST(UpdateCommand, OverrideOnlyForLoopbackAddresses) {
  const std::string site = site_address();
  struct Case {
    const char* value;
    std::string base;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8123/update.json", "http://127.0.0.1:8123"},
      {"http://localhost:9/", "http://localhost:9"},
      {"http://[::1]:80", "http://[::1]:80"},
      {"https://evil.test/update.json", site},
      {"http://127.0.0.1.evil.test/update.json", site},
      {"http://127.0.0.1@evil.test/", site},
      {"", site},
  };
  for (const Case& c : cases) {
    ::setenv("CVL_UPDATE_URL", c.value, 1);
    EXPECT_EQ(update_source().base, c.base) << c.value;
    EXPECT_EQ(update_source().site, c.base) << c.value;
  }
  ::unsetenv("CVL_UPDATE_URL");
  EXPECT_EQ(update_source().base, site);
  EXPECT_EQ(site.rfind("https://", 0), 0u);
  EXPECT_NE(site.back(), '/');
}
