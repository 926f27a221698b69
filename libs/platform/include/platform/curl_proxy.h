// The proxy settings every libcurl transfer of Velquin takes, in one place: this computer's
// loopback (by address, or by a name that resolves there) never through a proxy, and a failure
// at a proxy, or in the connection it made, named as the proxy's.
// Header-only: the libraries that use libcurl include it; the platform library does not link it.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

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

}  // namespace platform::net
