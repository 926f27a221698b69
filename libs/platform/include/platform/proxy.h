// Proxies named in the environment (http_proxy, https_proxy/HTTPS_PROXY, all_proxy/ALL_PROXY and
// no_proxy/NO_PROXY, read as libcurl reads them), which company desktops often set. The user's own
// servers on this computer's loopback are never reached through one: a proxy elsewhere cannot
// reach them, and one that is down would cut them off.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

// The environment's no_proxy list with the loopback names and addresses added ("localhost",
// 127.0.0.0/8, ::1 and 0.0.0.0), for libcurl's CURLOPT_NOPROXY (which takes the place of the
// environment's list).
std::string no_proxy_with_loopback();

struct EnvironmentProxy {
  std::string variable;  // the variable that names it ("HTTPS_PROXY")
  std::string address;   // its host and port as written, without scheme, credentials or path
                         // (empty when it cannot be read)
};

// The proxy libcurl takes from the environment for a request to `url`; none for a loopback host,
// a host the no_proxy list names (names, addresses and "*"), or a scheme other than http(s).
std::optional<EnvironmentProxy> environment_proxy(std::string_view url);

// Whether `address` is where a proxy the environment names listens (its host written as an
// address or a name; a name is looked up). The user's environment chose it, whoever runs it.
bool is_environment_proxy(const sockaddr* address, socklen_t length);

}  // namespace platform::net
