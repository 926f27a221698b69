// The proxy settings every libcurl transfer of Velquin takes, in one place: loopback addresses
// never through a proxy, and a failure at a proxy named as the proxy's.
// Header-only: the libraries that use libcurl include it; the platform library does not link it.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "platform/proxy.h"

namespace platform::net {

// The environment's proxies for everything but this computer's loopback. A proxy's answer to
// CONNECT is not handed to the header callback, where it would pass for the server's.
inline void set_proxy_rules(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy_with_loopback().c_str());
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// The text of a transfer to `url` that failed with `rc` and `text`: when it went through a proxy
// of the environment and did not get past it, it says so and names the proxy (never its
// credentials) and the variable that set it.
inline std::string name_the_proxy(CURL* curl, std::string_view url, CURLcode rc, std::string text) {
  const auto proxy = environment_proxy(url);
  if (!proxy) return text;
  const std::string which =
      "the proxy " + (proxy->address.empty() ? std::string() : proxy->address + " ") + "(set in " + proxy->variable + ")";
  curl_off_t connected = 0;
  curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
  long connect_code = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  if (rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT ||
      (rc == CURLE_OPERATION_TIMEDOUT && connected == 0)) {
    return "Could not reach " + which + ": " + text;
  }
  if (rc == CURLE_PROXY || connect_code >= 300) {
    std::string sentence = which + " refused the connection: " + text;
    sentence[0] = 'T';
    return sentence;
  }
  return text;
}

}  // namespace platform::net
