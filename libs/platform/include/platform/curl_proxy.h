// The proxy settings every libcurl transfer of Velquin takes, in one place: this computer's
// loopback (by address, or by a name that resolves there) never through a proxy, and a failure
// at a proxy, or in the connection it made, named as the proxy's. Also the one place where a
// failed transfer's words are made: the user reads what happened in plain words, never libcurl's
// own ("Transferred a partial file: transfer closed with outstanding read data remaining").
// Header-only: the libraries that use libcurl include it; the platform library does not link it.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "platform/events.h"
#include "platform/proxy.h"

namespace platform::net {

// The route of one transfer (route_for), set on its handle: the environment's proxies for
// everything but this computer's loopback, and a host name found on the loopback pinned to the
// addresses found, so that libcurl connects where the route was judged (it does not look the
// name up again). A proxy's answer to CONNECT is not handed to the header callback, where it
// would pass for the server's. Must outlive the transfer.
class ProxyRules {
 public:
  ProxyRules() = default;
  ProxyRules(const ProxyRules&) = delete;
  ProxyRules& operator=(const ProxyRules&) = delete;
  ~ProxyRules() { curl_slist_free_all(pins_); }

  void apply(CURL* curl, std::string_view url) {
    route_ = route_for(url);
    no_proxy_ = no_proxy_with_loopback();
    curl_slist_free_all(pins_);
    pins_ = nullptr;
    if (route_.name) {
      if (!route_.loopback.empty()) {
        no_proxy_ += "," + route_.host;
        std::string pin = route_.host + ":" + route_.port + ":";
        for (std::size_t i = 0; i < route_.loopback.size(); ++i) {
          const std::string& a = route_.loopback[i];
          pin += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
        }
        pins_ = curl_slist_append(nullptr, pin.c_str());
      } else {
        // A pin an earlier transfer on this handle left behind goes: the name is looked up anew.
        pins_ = curl_slist_append(nullptr, ("-" + route_.host + ":" + route_.port).c_str());
      }
    }
    curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy_.c_str());
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_RESOLVE, pins_);
  }

  const Route& route() const { return route_; }

 private:
  Route route_;
  std::string no_proxy_;
  curl_slist* pins_ = nullptr;
};

// The text of a transfer that failed with `rc` and `text` on its way through `route`: when it
// went through a proxy of the environment and failed there (or in the connection the proxy made,
// before the server answered), it says so and names the proxy (never its credentials) and the
// variable that set it.
inline std::string name_the_proxy(CURL* curl, const Route& route, CURLcode rc, std::string text) {
  const auto& proxy = route.proxy;
  if (!proxy) return text;
  const std::string which =
      "the proxy " + (proxy->address.empty() ? std::string() : proxy->address + " ") + "(set in " + proxy->variable + ")";
  auto sentence = [](std::string s) {
    s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
  };
  curl_off_t connected = 0;
  curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
  long connect_code = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  long response = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response);
  if (rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT ||
      (rc == CURLE_OPERATION_TIMEDOUT && connected == 0)) {
    return "Could not reach " + which + ": " + text;
  }
  if (rc == CURLE_PROXY || connect_code >= 300) return sentence(which + " refused the connection: " + text);
  // Closed before the server said a word: by the proxy, or in the tunnel it opened (a proxy that
  // lets CONNECT through and then drops it reads as a broken secure connection to the server).
  if (response == 0 && (rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR ||
                        rc == CURLE_GOT_NOTHING)) {
    if (connect_code >= 200 && connect_code < 300) {
      return "The connection through " + which + " was closed before the server answered: " + text;
    }
    return sentence(which + " closed the connection without an answer: " + text);
  }
  return text;
}


namespace curl_detail {

// The host and port of `url` ("api.example.com:443"), or the address itself when it cannot be read.
inline std::string where_of(std::string_view url) {
  std::string where(url);
  CURLU* u = curl_url();
  if (!u) return where;
  if (curl_url_set(u, CURLUPART_URL, where.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
      where = host;
      if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) where += std::string(":") + port;
    }
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return where;
}

}  // namespace curl_detail

// What went wrong with a transfer to `url` that libcurl ended with `rc`, in the user's words (a
// phrase that follows a caller's lead-in, such as "transport: " or "Could not reach the server: ").
// A failure at a proxy of the environment names the proxy. libcurl's own words (`detail`, its
// error buffer) go to the diagnostic log only.
inline std::string transfer_failure(CURL* curl, const Route& route, std::string_view url, CURLcode rc,
                                    const char* detail = nullptr) {
  diag::debug("platform::net", "a transfer failed",
              {{"code", static_cast<int>(rc)}, {"libcurl", detail && *detail ? detail : curl_easy_strerror(rc)}});
  // The proxy's own failure is said as such: the words then are about the proxy, not the server.
  if (route.proxy) {
    curl_off_t connected = 0;
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
    long connect_code = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    if (rc == CURLE_COULDNT_RESOLVE_PROXY) return name_the_proxy(curl, route, rc, "its name is unknown");
    if (rc == CURLE_COULDNT_CONNECT) return name_the_proxy(curl, route, rc, "the connection was refused, or nothing listens there");
    if (rc == CURLE_OPERATION_TIMEDOUT && connected == 0) return name_the_proxy(curl, route, rc, "it did not answer in time");
    if (connect_code >= 300) {
      return name_the_proxy(curl, route, rc, "it answered HTTP " + std::to_string(connect_code) + " when asked to connect to " +
                                               curl_detail::where_of(url));
    }
    if (rc == CURLE_PROXY) return name_the_proxy(curl, route, rc, "it would not pass the request on");
  }
  const std::string at = curl_detail::where_of(url);
  std::string host = at;
  if (const auto colon = at.rfind(':'); colon != std::string::npos && at.find(']', colon) == std::string::npos) host = at.substr(0, colon);
  std::string words;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      words = "could not find the server " + host + ": the name is unknown, or there is no network connection";
      break;
    case CURLE_COULDNT_CONNECT:
      words = "could not connect to " + at + ": the connection was refused (nothing listens there, or a firewall blocks it)";
      break;
    case CURLE_OPERATION_TIMEDOUT: words = "no answer from " + at + " in time: the request timed out"; break;
    case CURLE_PARTIAL_FILE: words = "the connection to " + at + " closed before the whole answer arrived"; break;
    case CURLE_RECV_ERROR: words = "the connection to " + at + " broke while the answer was arriving"; break;
    case CURLE_SEND_ERROR: words = "the connection to " + at + " broke while the request was being sent"; break;
    case CURLE_GOT_NOTHING: words = at + " closed the connection without answering"; break;
    case CURLE_SSL_CONNECT_ERROR: words = "the secure (https) connection to " + at + " could not be set up"; break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      words = "the certificate of " + host + " could not be verified, so nothing was sent there";
      break;
    case CURLE_TOO_MANY_REDIRECTS: words = at + " sent the request on to other addresses too many times"; break;
    case CURLE_UNSUPPORTED_PROTOCOL: words = "the address does not start with http:// or https://"; break;
    case CURLE_URL_MALFORMAT: words = "the address cannot be read"; break;
    case CURLE_HTTP_RETURNED_ERROR: {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      words = at + " answered HTTP " + std::to_string(status);
      break;
    }
    default: words = "the connection to " + at + " failed (" + curl_easy_strerror(rc) + ")"; break;
  }
  // A connection the proxy opened and then dropped is said as the proxy's.
  return name_the_proxy(curl, route, rc, std::move(words));
}

}  // namespace platform::net
