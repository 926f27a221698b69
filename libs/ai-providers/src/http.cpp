/*
 * Runs one HTTP request at a time on a libcurl easy handle driven through a multi handle, and
 * blocks until it ends. The loop in perform lets curl work, then checks for completion,
 * cancellation, late head or body and the caller's stall test. Curl calls the header and body
 * callbacks from inside that loop; they record progress in a Transfer on perform's stack and pass
 * data on to the caller. The handles live as long as the Agent, so later requests can reuse open
 * connections.
 */
#include "http.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "platform/curl_connections.h"
#include "platform/curl_proxy.h"
#include "platform/listeners.h"
#include "platform/utf8.h"

namespace ai_providers::http {
namespace {

void global_init() {
  // Agents may be created on several threads, and curl's global setup must run once before the
  // handles are made.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one perform call, reached by curl's callbacks through their user pointer. The request
// and callback pointers are borrowed from perform's arguments.
struct Transfer {
  const Request* request = nullptr;
  const HeadCallback* on_head = nullptr;
  const BodyCallback* on_body = nullptr;
  CURL* easy = nullptr;
  long status = 0;
  bool head_done = false;
  bool stopped = false;
  std::string content_type;
  std::chrono::steady_clock::time_point head_time;
  std::string refusal;  // why nothing was sent on a connection (another account's port)
};

void head_is_in(Transfer* t, long code) {
  t->status = code;
  t->head_done = true;
  t->head_time = std::chrono::steady_clock::now();
  char* type = nullptr;
  // Curl owns the string behind type, so it is copied while the handle still holds it.
  t->content_type = curl_easy_getinfo(t->easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type ? type : "";
  if (*t->on_head) (*t->on_head)(code, t->content_type);
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    t->head_done = false;  // a new header block (after an interim 1xx answer)
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    // For a 103 block followed by a 200 block, the first blank line is ignored and the second one
    // reports the head. Code 0 is let through for answers without a status curl could read.
    if (code >= 200 || code == 0) head_is_in(t, code);
  }
  return n;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->head_done) {
    // HTTP/0.9-like answers or servers that send no blank line: treat the head as in.
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    head_is_in(t, code);
  }
  // Returning 0 for zero bytes equals the count given, so curl does not take it as an error.
  if (n == 0) return 0;
  if (*t->on_body && !(*t->on_body)(std::string_view(data, n))) {
    t->stopped = true;
    return 0;  // makes curl end the transfer with CURLE_WRITE_ERROR
  }
  return n;
}

std::string seconds_text(std::chrono::milliseconds ms) {
  const auto v = ms.count();
  // 120000 gives "120 s", while 2500 gives "2500 ms", so no fraction is lost.
  if (v % 1000 == 0) return std::to_string(v / 1000) + " s";
  return std::to_string(v) + " ms";
}

}  // namespace

struct Agent::Impl {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

Agent::Agent() : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->multi = curl_multi_init();
  impl_->easy = curl_easy_init();
}

Agent::~Agent() {
  // The easy handle goes before the multi handle; perform has already detached it.
  if (impl_->easy) curl_easy_cleanup(impl_->easy);
  if (impl_->multi) curl_multi_cleanup(impl_->multi);
}

Result Agent::perform(const Request& request, const HeadCallback& on_head, const BodyCallback& on_body) {
  // The handles and their options belong to one transfer at a time, so a second caller waits here
  // until the first is done.
  std::lock_guard lock(mutex_);
  Result result;
  CURL* easy = impl_->easy;
  CURLM* multi = impl_->multi;
  if (!easy || !multi) {
    result.error = "could not initialise the HTTP client";
    return result;
  }
  // Drops the options of the previous request, including pointers to its Transfer, but keeps live
  // connections.
  curl_easy_reset(easy);

  Transfer t;
  t.request = &request;
  t.on_head = &on_head;
  t.on_body = &on_body;
  t.easy = easy;

  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';

  struct curl_slist* headers = nullptr;
  bool has_accept = false;
  for (const auto& [name, value] : request.headers) {
    if (strcasecmp(name.c_str(), "accept") == 0) has_accept = true;
    // Curl reads "name:" without a value as an order to remove the header; "name;" is its form for
    // sending it empty.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // curl adds "Accept: */*" and, for larger bodies, "Expect: 100-continue" by itself; the
  // peers get exactly the headers we name.
  if (!has_accept) headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  platform::net::ProxyRules proxy_rules;
  proxy_rules.apply(easy, request.url);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for timeouts, which would be unsafe in a threaded program.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A redirect comes back to the caller as its 3xx status, and the request's headers are not sent
  // on to another place.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.total_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 8192L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body_bytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  // Every connection goes through the checks of whose socket it reaches.
  platform::net::check_connections(easy, &t.refusal);
  if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // The explicit size lets the body hold zero bytes. Curl does not copy POSTFIELDS, so
    // request.body must stay unchanged until the transfer ends.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_multi_add_handle(multi, easy);
  const auto start = std::chrono::steady_clock::now();
  CURLcode code = CURLE_OK;
  bool finished = false;
  enum { None, Cancel, HeadLate, BodyLate, Stall } abort_reason = None;
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        code = msg->data.result;
        finished = true;
      }
    }
    // Tested before the cancel flag and the time limits, so a transfer that finished in this round
    // keeps its own result.
    if (finished || mc != CURLM_OK) {
      if (mc != CURLM_OK && !finished) {
        code = CURLE_FAILED_INIT;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      }
      break;
    }
    if (request.cancel && request.cancel->load()) {
      abort_reason = Cancel;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    // Measured from the start, so connecting counts too. An interim answer does not restart this
    // clock.
    if (!t.head_done && now - start > request.head_timeout) {
      abort_reason = HeadLate;
      break;
    }
    if (t.head_done && request.body_timeout.count() > 0 && now - t.head_time > request.body_timeout) {
      abort_reason = BodyLate;
      break;
    }
    if (request.stalled && request.stalled()) {
      abort_reason = Stall;
      break;
    }
    // Waits for socket activity, but at most 20 ms, so that the cancel flag and the limits are
    // looked at again soon.
    curl_multi_poll(multi, nullptr, 0, 20, nullptr);
  }
  // Detached before the header list is freed, because the running transfer still refers to it.
  curl_multi_remove_handle(multi, easy);
  curl_slist_free_all(headers);
  // The handle outlives errbuf, which is a local of this call.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

  result.status = t.status;
  result.head_done = t.head_done;
  result.content_type = t.content_type;
  // Must come before the look at code: an aborted transfer leaves it at CURLE_OK and would
  // otherwise pass as Complete.
  switch (abort_reason) {
    case Cancel:
      result.outcome = Outcome::Cancelled;
      return result;
    case HeadLate:
      result.outcome = Outcome::Failed;
      result.error = "no response from the server within " + seconds_text(request.head_timeout);
      return result;
    case BodyLate:
      result.outcome = Outcome::Failed;
      result.error = "the response body took longer than " + seconds_text(request.body_timeout);
      return result;
    case Stall:
      result.outcome = Outcome::Stalled;
      return result;
    case None:
      break;
  }
  // Tested first because curl reports a stop by the body callback as a write error, which would
  // end up as Failed.
  if (t.stopped) {
    result.outcome = Outcome::Stopped;
  } else if (code == CURLE_OK) {
    result.outcome = Outcome::Complete;
  } else if (!t.refusal.empty()) {
    result.outcome = Outcome::Failed;
    result.error = t.refusal;
  } else {
    result.outcome = Outcome::Failed;
    result.error = platform::net::transfer_failure(easy, proxy_rules.route(), request.url, code, errbuf);
  }
  return result;
}

bool valid_utf8(std::string_view s) { return platform::utf8::valid(s); }

}  // namespace ai_providers::http
