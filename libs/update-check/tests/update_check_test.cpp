/*
 * Tests the update check on two levels. Most cases run check_update against ScriptedFetch, which
 * answers from a table without any network, and compare the resulting JSON or its code. Others
 * call the version, notes and waiting-time functions directly. The CurlFetch tests use the real
 * client against a small HTTP server on the loopback address, to cover what the script replaces:
 * header handling, size limit, encoding, redirects left alone, connection errors and proxy
 * settings.
 */
#include "update_check/update_check.h"

#include <gtest/gtest.h>

#include <map>

#include "loopback_http_server.h"
#include "test_support/proxies.h"

using namespace update_check;

namespace {

// Base and site are the same here, so update.json and the download pages share one prefix.
const UpdateSource kSource{"https://site.test", "https://site.test"};

// Answers from a script keyed by address; records every request.
class ScriptedFetch : public UpdateFetch {
 public:
  // Keyed by the full address. emplace leaves an existing entry as it is, so a test that changes
  // an answer has to clear the map or use insert_or_assign.
  std::map<std::string, vq::Result<FetchResponse, FetchError>> script;
  std::vector<std::string> requested;
  std::string last_user_agent, last_accept;

  vq::Result<FetchResponse, FetchError> get(const std::string& url, const std::string& ua,
                                            const std::string& accept) override {
    requested.push_back(url);
    last_user_agent = ua;
    last_accept = accept;
    auto it = script.find(url);
    // An address without an entry answers 404, so an unplanned request shows up as "not_found" in
    // the result.
    if (it == script.end()) return FetchResponse{404, {}, ""};
    return it->second;
  }
};

FetchResponse ok(std::string body) { return FetchResponse{200, {}, std::move(body)}; }

std::string check_json(ScriptedFetch& f, const std::string& installed = "0.1.0") {
  // The fixed clock makes waiting times repeatable. dump() gives compact text, so comparing
  // strings also checks the order of the keys.
  return check_update(kSource, f, installed, [] { return std::int64_t{1'000'000}; }).to_json().dump();
}

// Runs a whole check for an installed 0.1.0, with the body served at the first address.
std::string document_status(const std::string& body) {
  ScriptedFetch f;
  f.script.emplace("https://site.test/update.json", ok(body));
  return check_json(f);
}

}  // namespace

TEST(UpdateCheck, DocumentVersionsAndAddresses) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // Covers a newer, equal and older release, then the finer rules: build metadata alone makes
  // 0.1.0+build.7 newer than 0.1.0, "a\r\nb\tc" loses its carriage return and tab, blank notes and
  // the date "2024-5-1" become null, repeated byte order marks are skipped, and a null address is
  // treated like a missing one.
  const std::vector<Case> cases = {
      {R"({"version":"v0.2.0"})",
       R"({"state":"available","installed":"0.1.0","latest":"0.2.0","url":"https://site.test/download","notes":null,"published":null})"},
      {R"({"version":"0.1.0"})", R"({"state":"upToDate","installed":"0.1.0","latest":"0.1.0"})"},
      {R"({"version":"0.0.9"})", R"({"state":"ahead","installed":"0.1.0","latest":"0.0.9"})"},
      {R"({"version":"0.1.0+build.7"})",
       R"({"state":"available","installed":"0.1.0","latest":"0.1.0+build.7","url":"https://site.test/download","notes":null,"published":null})"},
      {R"({"version":"0.2.0","url":"https://site.test/download/release-0.2.0/setup.exe","notes":"a\r\nb\tc","published":"2024-05-01T10:00:00Z"})",
       R"({"state":"available","installed":"0.1.0","latest":"0.2.0","url":"https://site.test/download/release-0.2.0/setup.exe","notes":"a\nbc","published":"2024-05-01"})"},
      {R"({"version":"0.2.0","notes":"  \n\t ","published":"2024-5-1"})",
       R"({"state":"available","installed":"0.1.0","latest":"0.2.0","url":"https://site.test/download","notes":null,"published":null})"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF  \n{\"version\":\"0.1.0\"}", R"({"state":"upToDate","installed":"0.1.0","latest":"0.1.0"})"},
      {R"({"version":"0.1.0","url":null})", R"({"state":"upToDate","installed":"0.1.0","latest":"0.1.0"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(document_status(c.body), c.expected) << c.body;
}

TEST(UpdateCheck, RefusedDocumentsAreMalformedOrUnexpected) {
  const std::string malformed = R"({"state":"failed","installed":"0.1.0","code":"malformed"})";
  const std::string unexpected = R"({"state":"failed","installed":"0.1.0","code":"unexpected_address"})";
  // The first ten are refused for the version or the document itself: only a lower-case "v" is
  // stripped, and 65 digits exceed the 64-byte limit. The rest have a valid version but a bad
  // address. Those with 0.0.1 show that the address is judged even when the release is older than
  // the installed version.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"version":"0.2.0-beta.1"})", malformed},
      {R"({"version":"V0.2.0"})", malformed},
      {R"({"version":"0.2"})", malformed},
      {R"({"version":"01.2.3"})", malformed},
      {R"({"version":")" + std::string(65, '1') + R"("})", malformed},
      {R"({"version":5})", malformed},
      {R"({})", malformed},
      {"[]", malformed},
      {"", malformed},
      {"{not json", malformed},
      {R"({"version":"0.0.1","url":"https://site.test/download/a/"})", unexpected},
      {R"({"version":"0.0.1","url":"https://site.test/download/../x"})", unexpected},
      {R"({"version":"0.2.0","url":"https://site.test/downloads"})", unexpected},
      {R"({"version":"0.2.0","url":"https://evil.test/download"})", unexpected},
      {R"({"version":"0.2.0","url":5})", unexpected},
      {R"({"version":"0.2.0","url":"https://site.test.evil/download"})", unexpected},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(document_status(body), expected) << body;
}

TEST(UpdateCheck, RequestCarriesUserAgentAndAccept) {
  ScriptedFetch f;
  f.script.emplace("https://site.test/update.json", ok(R"({"version":"0.1.0"})"));
  check_json(f);
  EXPECT_EQ(f.last_user_agent, "Velquin/0.1.0");
  EXPECT_EQ(f.last_accept, "application/json");
  // The installed version is parsed before anything is fetched, so the scripted answer plays no
  // part here.
  EXPECT_EQ(check_json(f, "not-a-version"), R"({"state":"failed","installed":"not-a-version","code":"installed_version"})");
}

TEST(UpdateCheck, StatusCodesAndTransportErrors) {
  struct Case {
    vq::Result<FetchResponse, FetchError> answer;
    std::string code_or_state;
  };
  std::vector<Case> cases;
  // 304 is not among the redirect statuses, so it is reported as "http" and no location header is
  // looked for.
  cases.push_back({FetchResponse{304, {}, ""}, "http"});
  cases.push_back({FetchResponse{404, {}, ""}, "not_found"});
  cases.push_back({FetchResponse{503, {}, ""}, "server"});
  cases.push_back({FetchResponse{403, {}, ""}, "http"});
  cases.push_back({FetchResponse{204, {}, ""}, "http"});
  cases.push_back({vq::fail(FetchError::Timeout), "timeout"});
  cases.push_back({vq::fail(FetchError::TooLarge), "too_large"});
  cases.push_back({vq::fail(FetchError::Network), "network"});
  for (auto& c : cases) {
    ScriptedFetch f;
    f.script.emplace("https://site.test/update.json", c.answer);
    auto j = nlohmann::json::parse(check_json(f));
    EXPECT_EQ(j["code"], c.code_or_state);
  }
  ScriptedFetch f;
  f.script.emplace("https://site.test/update.json", vq::fail(FetchError::Offline));
  // Being offline is a state of its own and carries no code, so it is compared as a whole and kept
  // out of the table.
  EXPECT_EQ(check_json(f), R"({"state":"offline","installed":"0.1.0"})");
}

TEST(UpdateCheck, RateLimitWaits) {
  const std::int64_t now = 1'000'000;
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::uint64_t> minutes;
  };
  // Waits are rounded up and held between 1 and 120: 0 becomes 1, 61 becomes 2, and 90000 seconds
  // are 1500 minutes, cut to 120. A date in retry-after gives way to the reset header, where now +
  // 300 means 5 minutes and a time already past gives 1. A number too large for 64 bits counts as
  // none.
  const std::vector<Case> cases = {
      {{{"retry-after", "0"}}, 1},
      {{{"retry-after", "61"}}, 2},
      {{{"retry-after", "90000"}}, 120},
      {{{"retry-after", " +120 "}}, 2},
      {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
      {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}, {"x-ratelimit-reset", std::to_string(now + 300)}}, 5},
      {{{"x-ratelimit-reset", std::to_string(now - 10)}}, 1},
      {{{"retry-after", "-"}}, std::nullopt},
      {{{"retry-after", "99999999999999999999999"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_minutes(c.headers, now), c.minutes);

  ScriptedFetch f;
  f.script.emplace("https://site.test/update.json", FetchResponse{429, {{"retry-after", "61"}}, ""});
  EXPECT_EQ(check_json(f), R"({"state":"rateLimited","installed":"0.1.0","retryMinutes":2})");
  // Needed because emplace would keep the earlier answer for the same address.
  f.script.clear();
  f.script.emplace("https://site.test/update.json", FetchResponse{429, {}, ""});
  // Without a usable header the state is still rateLimited, and the key stays in place with null.
  EXPECT_EQ(check_json(f), R"({"state":"rateLimited","installed":"0.1.0","retryMinutes":null})");
}

TEST(UpdateCheck, RedirectsStayUnderTheBase) {
  auto redirect = [](std::string location) { return FetchResponse{302, {{"location", std::move(location)}}, ""}; };
  {
    ScriptedFetch f;
    f.script.emplace("https://site.test/update.json", redirect("/next/update.json"));
    f.script.emplace("https://site.test/next/update.json", ok(R"({"version":"0.1.0"})"));
    EXPECT_EQ(nlohmann::json::parse(check_json(f))["state"], "upToDate");
    // One request for update.json and one for the redirect target.
    EXPECT_EQ(f.requested.size(), 2u);
  }
  {  // three redirects are followed, a fourth is not
    ScriptedFetch f;
    f.script.emplace("https://site.test/update.json", redirect("/a"));
    f.script.emplace("https://site.test/a", redirect("/b"));
    f.script.emplace("https://site.test/b", redirect("/c"));
    f.script.emplace("https://site.test/c", ok(R"({"version":"0.1.0"})"));
    EXPECT_EQ(nlohmann::json::parse(check_json(f))["state"], "upToDate");
    // Replaces the final answer with a fourth redirect; the three before it stay in the script.
    f.script.insert_or_assign("https://site.test/c", redirect("/d"));
    // Emptied so that the count below covers the second check alone.
    f.requested.clear();
    EXPECT_EQ(nlohmann::json::parse(check_json(f))["code"], "redirect");
    // The requests are update.json, /a, /b and /c. The limit is reached before /d is asked for.
    EXPECT_EQ(f.requested.size(), 4u);
  }
  {
    ScriptedFetch f;
    f.script.emplace("https://site.test/update.json", FetchResponse{302, {}, ""});
    // A redirect without a location header has the code "redirect", unlike an empty location,
    // which the list below expects as "unexpected_address".
    EXPECT_EQ(nlohmann::json::parse(check_json(f))["code"], "redirect");
  }
  // Another host, a host without a scheme, a relative name, a space, a backslash, an empty value
  // and a no-break space. The count of one request shows that each target is refused before it is
  // contacted.
  for (std::string location : {"https://evil.test/update.json", "//evil.test/update.json", "update2.json",
                               "/has space", "/back\\slash", "", "/nb\u00a0sp"}) {
    ScriptedFetch f;
    f.script.emplace("https://site.test/update.json", redirect(location));
    EXPECT_EQ(nlohmann::json::parse(check_json(f))["code"], "unexpected_address") << location;
    EXPECT_EQ(f.requested.size(), 1u) << location;
  }
}

TEST(UpdateCheck, VersionOrder) {
  // Dereferences without a check, so it may only be given text that parse_semver accepts.
  auto v = [](const char* s) { return *parse_semver(s); };
  // These steps follow the precedence rules: more identifiers rank higher, numbers rank below
  // words, 2 is below 11 by value and not as text, and a pre-release is below its release.
  EXPECT_LT(compare_versions(v("1.0.0-alpha"), v("1.0.0-alpha.1")), 0);
  EXPECT_LT(compare_versions(v("1.0.0-alpha.1"), v("1.0.0-alpha.beta")), 0);
  EXPECT_LT(compare_versions(v("1.0.0-beta.2"), v("1.0.0-beta.11")), 0);
  EXPECT_LT(compare_versions(v("1.0.0-rc.1"), v("1.0.0")), 0);
  EXPECT_LT(compare_versions(v("1.0.0"), v("1.0.0+b")), 0);
  // Different build metadata must not compare as equal, or a rebuilt release would be reported as
  // up to date.
  EXPECT_NE(compare_versions(v("1.0.0+a"), v("1.0.0+b")), 0);
  EXPECT_EQ(compare_versions(v("1.0.0+a"), v("1.0.0+a")), 0);
  EXPECT_LT(compare_versions(v("2.0.0"), v("10.0.0")), 0);
  EXPECT_FALSE(parse_semver("1.0.0-01"));
  EXPECT_FALSE(parse_semver("1.0.0+"));
  // This number is 2^64, one more than fits; the next line checks that 2^64 - 1 is still accepted.
  EXPECT_FALSE(parse_semver("18446744073709551616.0.0"));
  EXPECT_TRUE(parse_semver("18446744073709551615.0.0"));
}

TEST(UpdateCheck, NotesAreCleanedAndCut) {
  // One character over the limit is cut and gets the ellipsis, while exactly 1200 below stay
  // unchanged.
  EXPECT_EQ(clean_release_notes(std::string(1201, 'a')), std::string(1200, 'a') + "\u2026");
  EXPECT_EQ(clean_release_notes(std::string(1200, 'a')), std::string(1200, 'a'));
  // Counted in characters, not bytes.
  std::string umlauts;
  for (int i = 0; i < 1201; ++i) umlauts += "\u00e4";
  auto cut = clean_release_notes(umlauts);
  ASSERT_TRUE(cut);
  // 1200 characters of two bytes each, plus three bytes for the ellipsis.
  EXPECT_EQ(cut->size(), 1200u * 2 + 3);
  // U+0085 and a carriage return without a newline are both control characters and vanish; the
  // space after them is kept.
  EXPECT_EQ(clean_release_notes("x\u0085y\r z"), "xy z");
}

TEST(CurlFetch, TalksHttpToALoopbackServer) {
  testing_support::LoopbackHttpServer server([](const testing_support::HttpRequest& r) {
    testing_support::HttpResponse resp;
    if (r.target == "/update.json") {
      // The second value has bytes outside ASCII, so on_header should drop that header and keep
      // the rest of the response.
      resp.headers = {{"Retry-After", "61"}, {"X-Bad", "caf\xC3\xA9"}};
      resp.body = R"({"version":"0.2.0"})";
    } else if (r.target == "/moved") {
      resp.status = 302;
      resp.headers = {{"Location", "/update.json"}};
    } else if (r.target == "/big") {
      // One byte over the limit, the smallest body that must be refused.
      resp.body = std::string(CurlFetch::kBodyLimit + 1, 'x');
    } else if (r.target == "/binary") {
      // These bytes are not valid UTF-8, which get() reports as Network although the transfer
      // itself succeeds.
      resp.body = "\xff\xfe";
    } else if (r.target == "/drop") {
      resp.drop_connection = true;
    }
    return resp;
  });
  CurlFetch fetch;
  auto r = fetch.get(server.base() + "/update.json", "Velquin/0.1.0", "application/json");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().status, 200);
  EXPECT_EQ(r.value().body, R"({"version":"0.2.0"})");
  bool has_retry = false, has_bad = false;
  for (auto& [k, v] : r.value().headers) {
    has_retry |= k == "retry-after" && v == "61";
    has_bad |= k == "x-bad";
  }
  EXPECT_TRUE(has_retry);
  EXPECT_FALSE(has_bad);
  // The server stores a request before answering it, so the last entry is already the one just
  // made.
  auto req = server.requests().back();
  EXPECT_EQ(req.header("user-agent"), "Velquin/0.1.0");
  EXPECT_EQ(req.header("accept"), "application/json");

  auto moved = fetch.get(server.base() + "/moved", "ua", "application/json");
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved.value().status, 302);  // not followed by the client

  auto big = fetch.get(server.base() + "/big", "ua", "application/json");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), FetchError::TooLarge);

  auto binary = fetch.get(server.base() + "/binary", "ua", "application/json");
  ASSERT_FALSE(binary.ok());
  EXPECT_EQ(binary.error(), FetchError::Network);

  auto dropped = fetch.get(server.base() + "/drop", "ua", "application/json");
  // Only the failure is checked, not its kind, as that depends on how libcurl reports a connection
  // closed without an answer.
  ASSERT_FALSE(dropped.ok());
}

TEST(CurlFetch, ClosedPortIsOffline) {
  // The server is destroyed at the end of the inner block, which leaves a port that was just in
  // use and has no listener any more. The connection is then refused, and get() maps that to
  // Offline.
  int port;
  { testing_support::LoopbackHttpServer s([](const auto&) { return testing_support::HttpResponse{}; }); port = s.port(); }
  CurlFetch fetch;
  auto r = fetch.get("http://127.0.0.1:" + std::to_string(port) + "/update.json", "ua", "application/json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), FetchError::Offline);
}

// libcurl reads proxy settings from these environment variables by default. Receiving this
// server's body while one of them is set shows that the loopback address was reached directly.
TEST(CurlFetch, ALoopbackServerIsReachedPastTheEnvironmentsProxy) {
  testing_support::LoopbackHttpServer server([](const testing_support::HttpRequest&) {
    testing_support::HttpResponse resp;
    resp.body = R"({"version":"0.2.0"})";
    return resp;
  });
  test_support::DeadPort dead;
  for (const char* variable : {"http_proxy", "ALL_PROXY"}) {
    test_support::ProxyEnvironment env({{variable, dead.url()}});
    auto r = CurlFetch().get(server.base() + "/update.json", "ua", "application/json");
    ASSERT_TRUE(r.ok()) << variable;
    EXPECT_EQ(r.value().body, R"({"version":"0.2.0"})");
  }
}
