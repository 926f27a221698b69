// Proxies named in the environment (http_proxy, https_proxy/HTTPS_PROXY, all_proxy/ALL_PROXY and
// no_proxy/NO_PROXY, read as libcurl reads them), which company desktops often set. The user's own
// servers on this computer's loopback, by address or by a name that resolves there, are never
// reached through one: a proxy elsewhere cannot reach them, and one that is down would cut them off.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::net {

// The environment's no_proxy list with the loopback names and addresses added ("localhost",
// 127.0.0.0/8, ::1 and 0.0.0.0), for libcurl's CURLOPT_NOPROXY (which takes the place of the
// environment's list).
std::string no_proxy_with_loopback();

struct EnvironmentProxy {
  std::string variable;  // the variable that names it ("HTTPS_PROXY")
  std::string address;   // its host and port as written, without scheme, credentials or path
                         // (empty when it cannot be read)
  // A SOCKS proxy that looks host names up itself (socks5h://, socks4a://): the user chose not
  // to have them looked up on this computer.
  bool looks_up_names = false;
};

// How a transfer to `url` goes: through the proxy the environment names for it, or straight to
// the server. Straight for a loopback host, a host the no_proxy list names (names, addresses and
// "*"), a scheme other than http(s), and a host name that resolves to this computer's loopback
// (the computer's own name, which Debian maps to 127.0.1.1, or any other; not asked of a proxy
// that looks names up itself, whose user wants no look-up here): a proxy elsewhere
// cannot reach the user's own server there, and one that is down would cut it off. Such a name
// is looked up here (within kLookupLimit; a name not found by then goes to the proxy as before),
// and the transfer is to connect to exactly the loopback addresses found (`loopback`), never to
// what a second look-up might give: the address judged is the one connected to, and its owner
// is checked there like any other on this computer.
struct Route {
  std::optional<EnvironmentProxy> proxy;  // none: straight to the server
  std::string host;                       // the address's host, lower case, an IPv6 one without brackets
  std::string port;                       // its port, or the scheme's
  bool name = false;                      // the host is a name, not an address
  std::vector<std::string> loopback;      // the loopback addresses a name resolved to (when it did)
};
Route route_for(std::string_view url);
inline constexpr std::chrono::milliseconds kLookupLimit{2000};

// The proxy libcurl takes from the environment for a request to `url` (route_for(url).proxy).
std::optional<EnvironmentProxy> environment_proxy(std::string_view url);

// Tests: the addresses a name resolves to, in place of the system's look-up (none: not found);
// nullptr puts the system's back. Either way the look-ups remembered so far are forgotten.
using Resolver = std::function<std::optional<std::vector<std::string>>(const std::string& host)>;
void set_resolver_for_tests(Resolver resolver);

// Whether `address` is where a proxy the environment names listens (its host written as an
// address or a name; a name is looked up). The user's environment chose it, whoever runs it.
bool is_environment_proxy(const sockaddr* address, socklen_t length);

}  // namespace platform::net
