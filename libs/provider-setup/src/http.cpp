/*
 * Parses addresses and runs single blocking HTTP requests on libcurl. perform checks the address,
 * sets up a fresh curl handle and lets curl call back into this code: header lines are gathered
 * into a Head, which is handed to the caller once and before any body bytes, then the body follows
 * piece by piece. The callbacks share one Transfer, where they note why they ended a transfer, and
 * perform turns those notes and curl's return code into an outcome. fetch builds on perform to
 * collect a body up to a size limit.
 */
#include "http.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

#include "platform/curl_connections.h"
#include "platform/curl_proxy.h"
#include "platform/listeners.h"
#include "provider_setup/url.h"

namespace provider_setup {

namespace {

// Callers may arrive on several threads, and curl's global setup is not thread-safe in every
// libcurl build, so call_once lets one run it while the others wait.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
  // The cast to unsigned char matters: tolower has undefined behaviour for negative values, which
  // a plain char above 0x7F can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Owns a curl URL handle and frees it on destruction, so a Url must not be copied: both copies
// would free the same handle. get copies the part into a std::string and releases curl's buffer.
struct Url {
  CURLU* h = curl_url();
  ~Url() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

}  // namespace

std::optional<ParsedUrl> parse_url(const std::string& url) {
  global_init();
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F) return std::nullopt;  // no blanks, controls or raw non-ASCII
  }
  Url u;
  if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  ParsedUrl p;
  auto text = u.get(CURLUPART_URL);
  auto scheme = u.get(CURLUPART_SCHEME);
  auto host = u.get(CURLUPART_HOST);
  if (!text || !scheme || !host || host->empty()) return std::nullopt;
  p.text = *text;
  p.scheme = lower(*scheme);
  p.host = lower(*host);
  p.port = u.get(CURLUPART_PORT).value_or("");
  p.has_user_info = u.get(CURLUPART_USER).has_value() || u.get(CURLUPART_PASSWORD).has_value() ||
                    u.get(CURLUPART_OPTIONS).has_value();
  return p;
}

std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  global_init();
  for (unsigned char c : location) {
    if (c < 0x20 || c >= 0x7F) return std::nullopt;
  }
  Url u;
  if (curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // With a base set, curl resolves a relative reference against it as RFC 3986 says.
  if (curl_url_set(u.h, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return u.get(CURLUPART_URL);
}

namespace http {

// The comparison is exact and header_cb stores names in lower case, so ask for "content-type", not
// "Content-Type". Of repeated headers the first is returned.
std::optional<std::string> Head::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

namespace {

// State of one perform call, shared by the curl callbacks. The pointers refer to perform's
// arguments and are valid only while it runs. stopped means the caller's callback declined to go
// on, cancelled that the request's cancel flag was seen.
struct Transfer {
  const Request* req;
  const HeadFn* on_head;
  const BodyFn* on_body;
  Head head;
  bool head_done = false;
  bool stopped = false;
  bool cancelled = false;
  CURL* curl = nullptr;
  std::string refusal;  // why nothing was sent on a connection (another account's port)
};

bool deliver_head(Transfer* t, CURL* curl);

bool cancelled(const Transfer* t) {
  // Relaxed order is enough, as the flag only says "stop" and no other data is read on the
  // strength of it.
  return t->req->cancel && t->req->cancel->load(std::memory_order_relaxed);
}

// Curl calls this once per header line, with the line end included and no terminating zero.
// Returning anything but n makes curl abort the transfer.
std::size_t header_cb(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    t->head.headers.clear();  // a new answer (after "100 Continue" or a followed redirect)
    return n;
  }
  if (line.empty()) {
    // The head is complete: hand it over now, before any body (there may never be one).
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // With redirects allowed, a 3xx head is held back because another answer normally follows. If
    // none does, write_cb or the end of perform delivers it. So a 302 is held back with
    // max_redirects 5 but delivered here with 0; 1xx heads are held back either way.
    const bool followed = t->req->max_redirects > 0 && status >= 300 && status <= 399;
    if (status >= 200 && !followed && !deliver_head(t, t->curl)) return 0;
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = lower(std::string(line.substr(0, colon)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->head.headers.emplace_back(std::move(name), std::string(value));
  return n;
}

// Can be reached from header_cb, write_cb and perform, so head_done makes sure the caller sees the
// head only once. An empty on_head counts as consent.
bool deliver_head(Transfer* t, CURL* curl) {
  if (t->head_done) return true;
  t->head_done = true;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t->head.status);
  if (*t->on_head && !(*t->on_head)(t->head)) {
    t->stopped = true;
    return false;
  }
  return true;
}

struct WriteCtx {
  Transfer* t;
  CURL* curl;
};

// Cancellation is tested first, so no further bytes reach the caller once the flag is seen. The
// head is delivered before the body in case header_cb held it back.
std::size_t write_cb(char* data, std::size_t size, std::size_t count, void* user) {
  auto* w = static_cast<WriteCtx*>(user);
  const std::size_t n = size * count;
  if (cancelled(w->t)) {
    w->t->cancelled = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!deliver_head(w->t, w->curl)) return CURL_WRITEFUNC_ERROR;
  if (*w->t->on_body && !(*w->t->on_body)(std::string_view(data, n))) {
    w->t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (cancelled(t)) {
    t->cancelled = true;
    return 1;  // aborts the transfer, also while the peer sends nothing
  }
  return 0;
}

}  // namespace

// Blocks until the transfer ends and reports failures through the Result's outcome and error. An
// unreadable address or a missing curl handle returns early, before anything is sent.
Result perform(const Request& req, const HeadFn& on_head, const BodyFn& on_body) {
  global_init();
  Result r;
  auto parsed = parse_url(req.url);
  if (!parsed) {
    r.error = "the address cannot be read";
    return r;
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    r.error = "the HTTP client could not start";
    return r;
  }
  // Curl keeps plain pointers to t, w, u and errbuf, so all of them must outlive
  // curl_easy_perform.
  Transfer t{&req, &on_head, &on_body};
  t.curl = curl;
  WriteCtx w{&t, curl};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // An empty "Expect:" stops curl from adding "Expect: 100-continue" to larger posts and then
  // waiting for a server that may never answer it.
  if (req.method == "POST") headers = curl_slist_append(headers, "Expect:");
  // Hand the client exactly the address that was parsed and checked.
  Url u;
  curl_url_set(u.h, CURLUPART_URL, parsed->text.c_str(), 0);
  curl_easy_setopt(curl, CURLOPT_CURLU, u.h);
  platform::net::ProxyRules proxy_rules;
  proxy_rules.apply(curl, parsed->text);
  if (req.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // Curl does not copy this body, so req must stay unchanged during the call. The explicit size
    // lets the body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_USERAGENT, req.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, req.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, req.max_redirects);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals for timeouts, which is needed in a program with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  // A total timeout of 0 sets no overall limit, which suits long downloads; the low-speed pair can
  // then end one that has stopped moving.
  if (req.total_timeout.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout.count()));
  if (req.low_speed_bytes > 0 && req.low_speed_time.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, req.low_speed_bytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.low_speed_time.count()));
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &w);
  // Curl calls progress_cb only when its progress meter is not switched off.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress_cb);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // Every connection (a followed redirect's too) goes through the checks of whose socket it reaches.
  platform::net::check_connections(curl, &t.refusal);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) deliver_head(&t, curl);  // an answer without a body
  std::string failure;
  if (rc != CURLE_OK) {
    // Must be worked out before the cleanup below, because it still reads the curl handle. A
    // recorded refusal goes first, as it says more than curl's general error.
    failure = !t.refusal.empty() ? t.refusal : platform::net::transfer_failure(curl, proxy_rules.route(), parsed->text, rc, errbuf);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  r.head = std::move(t.head);
  r.head_done = t.head_done;
  // Cancellation outranks the other outcomes, also when the flag was set but another error ended
  // the transfer first. A transfer that finished cleanly is not turned into a cancelled one by a
  // late flag.
  if (t.cancelled || (rc != CURLE_OK && cancelled(&t))) {
    r.outcome = Outcome::Cancelled;
  } else if (t.stopped) {
    r.outcome = Outcome::Stopped;
  } else if (rc == CURLE_OK) {
    r.outcome = t.stopped ? Outcome::Stopped : Outcome::Complete;
  } else {
    // A timeout counts as Stalled only if low-speed limits were requested and the head had
    // arrived; one while connecting is Failed.
    r.outcome = rc == CURLE_OPERATION_TIMEDOUT && req.low_speed_bytes > 0 && t.head_done ? Outcome::Stalled
                                                                                          : Outcome::Failed;
    r.error = std::move(failure);
  }
  return r;
}

// The limit is tested before appending, so the body never exceeds it: with limit 10 and 8 bytes
// held, a piece of 3 is refused and 8 remain, while a piece of 2 still fits. Going over sets
// too_large and ends the transfer as Stopped.
Collected fetch(const Request& req, std::size_t limit) {
  Collected c;
  c.result = perform(
      req, nullptr, [&](std::string_view bytes) {
        if (c.body.size() + bytes.size() > limit) {
          c.too_large = true;
          return false;
        }
        c.body.append(bytes);
        return true;
      });
  return c;
}

}  // namespace http
}  // namespace provider_setup
