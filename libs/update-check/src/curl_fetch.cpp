/*
 * Performs a single HTTP GET through libcurl and turns the outcome into a FetchResponse or a
 * FetchError. While curl_easy_perform runs inside get(), libcurl calls on_header and on_body,
 * which both write into one Transfer on get()'s stack. The result is judged after the handle is
 * freed: first the size flag, then the curl code, then the body's encoding.
 */
#include <curl/curl.h>

#include <cctype>
#include <mutex>

#include "platform/curl_proxy.h"
#include "platform/utf8.h"

#include "update_check/update_check.h"

namespace update_check {

namespace {

struct Transfer {
  FetchResponse response;
  bool too_large = false;
};

// The size is tested before appending, so the stored body never passes kBodyLimit: with 999,000
// bytes held, a chunk of 1,000 is kept and one of 1,001 ends the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->response.body.size() + n > CurlFetch::kBodyLimit) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->response.body.append(data, n);
  return n;
}

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// libcurl passes one complete header line per call. Skipped lines still return n, because any
// other count makes libcurl abort.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    t->response.headers.clear();  // a new response (e.g. after "100 Continue")
    return n;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and leaves here.
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (visible_ascii(value)) t->response.headers.emplace_back(std::move(name), std::string(value));
  return n;
}

bool valid_utf8(std::string_view s) { return platform::utf8::valid(s); }

}  // namespace

CurlFetch::CurlFetch() {
  static std::once_flag once;
  // Global setup must run once, before any easy handle is used; call_once covers several CurlFetch
  // objects made on different threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

vq::Result<FetchResponse, FetchError> CurlFetch::get(const std::string& url, const std::string& user_agent,
                                                     const std::string& accept) {
  CURL* curl = curl_easy_init();
  if (!curl) return vq::fail(FetchError::Network);
  Transfer t;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Accept: " + accept).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  platform::net::ProxyRules proxy_rules;
  proxy_rules.apply(curl, url);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  // libcurl keeps only the pointer to this list, so it is freed after the transfer, not here.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // A redirect comes back as an ordinary response, which lets fetch_following_redirects check each
  // new address before it is requested.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10'000L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5'000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  // Stops early when the server announces too large a length; on_body covers bodies whose length
  // is not announced.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kBodyLimit));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // Must be read before curl_easy_cleanup destroys the handle.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  // Tested before the switch, since an abort by on_body reaches us as a write error and would
  // otherwise be reported as Network.
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) return vq::fail(FetchError::TooLarge);
  switch (rc) {
    case CURLE_OK: break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return vq::fail(FetchError::Offline);
    case CURLE_OPERATION_TIMEDOUT:
      return vq::fail(FetchError::Timeout);
    default:
      return vq::fail(FetchError::Network);
  }
  if (!valid_utf8(t.response.body)) return vq::fail(FetchError::Network);
  t.response.status = static_cast<std::uint16_t>(status);
  return std::move(t.response);
}

}  // namespace update_check
