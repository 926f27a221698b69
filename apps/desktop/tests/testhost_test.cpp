// The loopback test host as a real process: token checks, a command round trip, an event and
// quitting.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

// A status of 0 means the transfer did not complete, so it cannot pass for an expected HTTP code.
struct HttpResult {
  long status = 0;
  std::string body;
  std::string headers;
};

// Collects both body and headers; user is the string to extend. libcurl aborts the transfer unless
// the callback returns the full number of bytes it was given.
std::size_t append(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Makes one blocking request on its own handle. An empty token sends no token header at all, which
// is how the tests make calls without one.
HttpResult http(const std::string& method, const std::string& url, const std::string& body = "",
                const std::string& token = "") {
  HttpResult r;
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  // curl_slist_append copies the text, so the temporary string may go at the end of the line.
  if (!token.empty()) headers = curl_slist_append(headers, ("X-Velquin-Token: " + token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so body has to outlive the transfer. The
    // explicit size below means the length is not taken from a terminating zero.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  // The handle refers to this list during the transfer, so it can be freed only after
  // curl_easy_perform.
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

// Each test runs a host process of its own. The host's first output line is JSON with its address
// and token, and the tests talk to it over HTTP from there.
class TestHost : public ::testing::Test {
 protected:
  void SetUp() override {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    // The child writes its standard output into the pipe and is killed if the test process dies.
    // If the program cannot be started it exits with 127, and the parent then reads an empty line
    // and fails at the parse check.
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::setenv("CVL_UPDATE_URL", "http://127.0.0.1:9/update.json", 1);  // discard port: offline
      ::execl(VELQUIN_TESTHOST, VELQUIN_TESTHOST, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its write end by now. Otherwise read() would never see end of file
    // from a host that died before printing its line.
    std::string line;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(out[0]);
    // Parsing without exceptions gives a discarded value for bad text, so the assertion can print
    // the line that arrived.
    auto hello = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(hello.is_object()) << line;
    token_ = hello["token"];
    url_ = hello["url"];
    // The address has the form base + "/?token=" + token. Cutting at the query leaves the base
    // that requests are built on, and the checks below put the address together again to confirm
    // the split.
    base_ = url_.substr(0, url_.find("/?token="));
    ASSERT_EQ(base_.rfind("http://127.0.0.1:", 0), 0u);
    ASSERT_EQ(url_, base_ + "/?token=" + token_);
    ASSERT_EQ(token_.size(), 64u);
  }

  void TearDown() override {
    // Once wait_exit() has reaped the child, its number may belong to another process. The pid_ >
    // 0 part matters too: kill(-1) would signal every process the user may signal.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Waits up to 20 s for the process to end; its exit code or -1.
  int wait_exit() {
    // 400 rounds of 50 ms make the 20 s.
    for (int i = 0; i < 400; ++i) {
      int status = 0;
      // With WNOHANG, waitpid returns 0 while the child is still running and its pid once it has
      // ended.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // An end by signal also gives -1, like a timeout, but here exited_ is set.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  std::string token_, url_, base_;
};

}  // namespace

TEST_F(TestHost, CallsNeedTheRunsToken) {
  EXPECT_EQ(http("POST", base_ + "/__ipc/app_flags", "{}").status, 403);
  // The right length with the wrong content; the next call has the right content with one
  // character missing.
  EXPECT_EQ(http("POST", base_ + "/__ipc/app_flags", "{}", std::string(64, '0')).status, 403);
  EXPECT_EQ(http("POST", base_ + "/__ipc/app_flags", "{}", token_.substr(1)).status, 403);
  EXPECT_EQ(http("POST", base_ + "/__test/hotkey", "\"answer\"").status, 403);
  // The event stream takes its token from the query, since a browser's EventSource cannot set
  // request headers.
  EXPECT_EQ(http("GET", base_ + "/__events").status, 403);
  EXPECT_EQ(http("GET", base_ + "/__events?token=wrong").status, 403);
  // The token in the address is not enough for a call: it must come in the header.
  EXPECT_EQ(http("POST", base_ + "/__ipc/app_flags?token=" + token_, "{}").status, 403);
}

TEST_F(TestHost, CommandsRoundTrip) {
  struct Case {
    // The command's name in the address, the request body, and the exact text of the response
    // body.
    std::string name, args, reply;
  };
  // The update_site reply is the address set in SetUp() without its file name. The nested case has
  // 3000 brackets, far over the limit of 128.
  const std::vector<Case> cases = {
      {"app_flags", "{}", R"({"ok":{"seed_sessions":null,"first_run_notice":true,"capture_protection":false,"update_site":"http://127.0.0.1:9"}})"},
      {"trace_focus", R"({"kind":"x"})", R"({"ok":null})"},
      {"nope", "{}", R"({"err":"Command nope not found"})"},
      {"open_external", R"({"url":5})",
       R"({"err":"invalid args `url` for command `open_external`: invalid type: integer `5`, expected a string"})"},
      {"check_for_updates", "{}", R"({"ok":{"state":"offline","installed":"0.1.0"}})"},
      // Deep arguments are refused before anything recurses on them (this killed the host).
      {"store_apply", R"({"delta":{"sessions":[{"meta":{"id":"d","x":)" + std::string(3000, '[') +
                          std::string(3000, ']') + "}}]}}",
       R"({"err":"invalid args for command `store_apply`: JSON nested deeper than 128 levels"})"},
  };
  for (const Case& c : cases) {
    auto r = http("POST", base_ + "/__ipc/" + c.name, c.args, token_);
    // A command's failure also travels as HTTP 200; only the "err" key in the body tells it from a
    // success.
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
}

TEST_F(TestHost, EventsReachTheStream) {
  std::promise<void> connected;
  std::promise<std::string> event;
  // State kept between callbacks. The text accumulates because libcurl may split a message at any
  // byte.
  struct Stream {
    std::string data;
    std::promise<void>* connected;
    std::promise<std::string>* event;
    bool said_connected = false;
  } stream{"", &connected, &event};
  std::thread reader([&] {
    CURL* c = curl_easy_init();
    const std::string url = base_ + "/__events?token=" + token_;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &stream);
    // The plus sign turns the lambda into a plain function pointer. curl_easy_setopt is variadic
    // and would not convert it.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, std::size_t s, std::size_t n, void* u) -> std::size_t {
      auto* st = static_cast<Stream*>(u);
      st->data.append(d, s * n);
      // The marker stays in the accumulated text, so the flag is needed: setting a promise twice
      // throws.
      if (!st->said_connected && st->data.find(": connected\n\n") != std::string::npos) {
        st->said_connected = true;
        st->connected->set_value();
      }
      auto p = st->data.find("data: ");
      if (p != std::string::npos) {
        auto e = st->data.find("\n\n", p);
        if (e != std::string::npos) {
          // The 6 is the length of "data: ". With "data: ab" and a blank line, p is 0 and e is 8,
          // which leaves two characters from position 6: "ab".
          st->event->set_value(st->data.substr(p + 6, e - p - 6));
          // Returning less than was received makes libcurl stop, which ends curl_easy_perform and
          // lets the thread finish.
          return 0;  // done: end the stream
        }
      }
      return s * n;
    });
    curl_easy_perform(c);
    curl_easy_cleanup(c);
  });
  auto connected_future = connected.get_future();
  // The hotkey is sent only once the stream is known to be open, so the event has a listener.
  ASSERT_EQ(connected_future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(http("POST", base_ + "/__test/hotkey", "\"answer\"", token_).status, 200);
  auto event_future = event.get_future();
  ASSERT_EQ(event_future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(event_future.get(), R"({"event":"hotkey","payload":"answer"})");
  // The thread uses this function's locals, so it has to end before they do.
  reader.join();
}

TEST_F(TestHost, ServesTheBridgeAndQuits) {
  // The bridge script is fetched without a token.
  auto bridge = http("GET", base_ + "/__velquin/bridge.js");
  EXPECT_EQ(bridge.status, 200);
  EXPECT_NE(bridge.body.find("window.__VELQUIN__"), std::string::npos);
  EXPECT_NE(bridge.body.find("X-Velquin-Token"), std::string::npos);
  auto page = http("GET", url_);
  if (page.status == 200) {  // built with the page
    EXPECT_NE(page.body.find("<script src=\"/__velquin/bridge.js\"></script>"), std::string::npos);
    EXPECT_NE(page.headers.find("Content-Security-Policy: "), std::string::npos);
    EXPECT_NE(page.headers.find("connect-src 'self'"), std::string::npos);
  }
  auto quit = http("POST", base_ + "/__ipc/quit_app", "{}", token_);
  EXPECT_EQ(quit.body, R"({"ok":null})");
  // The reply arrives before the process goes, and the exit code shows an orderly end, not a kill.
  EXPECT_EQ(wait_exit(), 0);
}
