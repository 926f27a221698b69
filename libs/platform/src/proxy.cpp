#include "platform/proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform::net {

namespace {

// libcurl counts a variable that is set but empty as unset.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct HostPort {
  std::string host;  // lower case, an IPv6 address without its brackets
  std::string port;  // as written; empty when none
};

// The host and port of "scheme://user:pass@host:port/path", or of the same without a scheme.
std::optional<HostPort> split_host(std::string_view text) {
  if (const auto sep = text.find("://"); sep != std::string_view::npos) text.remove_prefix(sep + 3);
  text = text.substr(0, text.find_first_of("/?#"));
  if (const auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  HostPort hp;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = lower(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') hp.port = std::string(rest.substr(1));
  } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    hp.host = lower(text.substr(0, colon));
    hp.port = std::string(text.substr(colon + 1));
  } else {
    hp.host = lower(text);
  }
  if (hp.host.empty()) return std::nullopt;
  return hp;
}

bool loopback_host(const std::string& host) {
  std::string h = host;
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
  in_addr a4{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    const std::uint32_t a = ntohl(a4.s_addr);
    return (a >> 24) == 127 || a == 0;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_UNSPECIFIED(&a6);
  return false;
}

std::optional<std::string> no_proxy_env() {
  if (auto v = env("no_proxy")) return v;
  return env("NO_PROXY");
}

bool ipv4_in(const std::string& host, std::string_view entry) {
  std::string net(entry);
  int bits = 32;
  if (const auto slash = net.find('/'); slash != std::string::npos) {
    bits = std::atoi(net.c_str() + slash + 1);
    net.resize(slash);
  }
  in_addr h{}, n{};
  if (bits < 0 || bits > 32 || ::inet_pton(AF_INET, host.c_str(), &h) != 1 ||
      ::inet_pton(AF_INET, net.c_str(), &n) != 1) {
    return false;
  }
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (ntohl(h.s_addr) & mask) == (ntohl(n.s_addr) & mask);
}

// Whether the no_proxy list names `host`: "*" alone names every host; an entry names itself and
// the names below it (".example.com" as "example.com"), an IPv4 entry may be a network.
bool no_proxy_names(const std::string& host, const std::string& list) {
  if (list.find_first_not_of(" \t*") == std::string::npos && list.find('*') != std::string::npos) return true;
  std::string_view rest = list;
  while (!rest.empty()) {
    const auto end = rest.find_first_of(", \t");
    std::string entry = lower(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (entry.empty()) continue;
    if (entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (entry.front() == '.') entry.erase(0, 1);
    if (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return true;
    if (ipv4_in(host, entry)) return true;
  }
  return false;
}

}  // namespace

std::string no_proxy_with_loopback() {
  const std::string loopback = "localhost,127.0.0.0/8,::1,0.0.0.0";
  const auto own = no_proxy_env();
  if (!own) return loopback;
  if (no_proxy_names("", *own)) return *own;  // "*": no proxy at all
  return *own + "," + loopback;
}

namespace {

// The proxy the environment names for a request of `scheme` to `target`, judged by the names
// alone.
std::optional<EnvironmentProxy> proxy_by_names(const std::string& scheme, const HostPort& target) {
  if (loopback_host(target.host)) return std::nullopt;
  if (const auto list = no_proxy_env(); list && no_proxy_names(target.host, *list)) return std::nullopt;
  // libcurl reads http_proxy only in lower case (a web server's CGI sets HTTP_PROXY from a
  // request header); https_proxy in either.
  std::vector<std::string> names{scheme + "_proxy"};
  if (scheme == "https") names.emplace_back("HTTPS_PROXY");
  names.emplace_back("all_proxy");
  names.emplace_back("ALL_PROXY");
  for (const auto& name : names) {
    const auto value = env(name.c_str());
    if (!value) continue;
    const auto where = split_host(*value);
    if (!where) return EnvironmentProxy{name, "", false};  // unreadable: nothing of it is shown (it may hold a password)
    const std::string host = where->host.find(':') != std::string::npos ? "[" + where->host + "]" : where->host;
    const std::string scheme_of = lower(value->substr(0, value->find("://")));
    return EnvironmentProxy{name, where->port.empty() ? host : host + ":" + where->port,
                            scheme_of == "socks5h" || scheme_of == "socks4a"};
  }
  return std::nullopt;
}

bool is_address(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// An address (as text) where a connection stays on this computer's loopback: 127.0.0.0/8, ::1,
// an IPv4-mapped loopback address, or the unspecified address (which reaches the loopback).
bool loopback_address(const std::string& text) {
  in_addr a4{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    const std::uint32_t a = ntohl(a4.s_addr);
    return (a >> 24) == 127 || a == 0;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_UNSPECIFIED(&a6)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    const std::uint8_t* b = a6.s6_addr;
    return b[12] == 127 || (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0);
  }
  return false;
}

std::optional<std::vector<std::string>> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (a->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    } else if (a->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

// One look-up of a name, on a thread of its own: the system's resolver has no time limit, and a
// name server that does not answer must not hold a transfer up past kLookupLimit.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<std::vector<std::string>> found;
  std::chrono::steady_clock::time_point at;
};

std::mutex g_lookups_mutex;
std::map<std::string, std::shared_ptr<Lookup>> g_lookups;
Resolver g_resolver;

// A found name is looked up again after a few seconds; one not found (or not in time) after a
// minute, so that a network whose name server does not answer pays the wait once a minute, not
// once a transfer.
constexpr auto kFoundKept = std::chrono::seconds(5);
constexpr auto kNotFoundKept = std::chrono::seconds(60);
constexpr std::size_t kMaxLookupsKept = 64;

std::vector<std::string> loopback_addresses_of(const std::string& host) {
  std::shared_ptr<Lookup> lookup;
  {
    std::lock_guard lock(g_lookups_mutex);
    if (auto it = g_lookups.find(host); it != g_lookups.end()) {
      std::lock_guard entry(it->second->mutex);
      const auto age = std::chrono::steady_clock::now() - it->second->at;
      if (!it->second->done || age < (it->second->found ? kFoundKept : kNotFoundKept)) lookup = it->second;
    }
    if (!lookup) {
      if (g_lookups.size() >= kMaxLookupsKept) g_lookups.clear();
      lookup = std::make_shared<Lookup>();
      g_lookups[host] = lookup;
      auto run = [lookup, host, resolver = g_resolver] {
        auto found = resolver ? resolver(host) : system_resolve(host);
        std::lock_guard entry(lookup->mutex);
        lookup->found = std::move(found);
        lookup->done = true;
        lookup->at = std::chrono::steady_clock::now();
        lookup->done_cv.notify_all();
      };
      try {
        std::thread(run).detach();
      } catch (const std::system_error&) {
        run();  // no thread to be had: looked up here, without the limit
      }
    }
  }
  std::unique_lock entry(lookup->mutex);
  if (!lookup->done_cv.wait_for(entry, kLookupLimit, [&] { return lookup->done; }) || !lookup->found) return {};
  std::vector<std::string> out;
  for (const auto& a : *lookup->found) {
    if (loopback_address(a)) out.push_back(a);
  }
  return out;
}

}  // namespace

Route route_for(std::string_view url) {
  Route route;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return route;
  const std::string scheme = lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return route;
  const auto target = split_host(url);
  if (!target) return route;
  route.host = target->host;
  route.port = !target->port.empty() ? target->port : scheme == "https" ? "443" : "80";
  route.name = !is_address(route.host);
  route.proxy = proxy_by_names(scheme, *target);
  if (route.proxy && route.name && !route.proxy->looks_up_names) {
    route.loopback = loopback_addresses_of(route.host);
    if (!route.loopback.empty()) route.proxy.reset();
  }
  return route;
}

std::optional<EnvironmentProxy> environment_proxy(std::string_view url) { return route_for(url).proxy; }

void set_resolver_for_tests(Resolver resolver) {
  std::lock_guard lock(g_lookups_mutex);
  g_resolver = std::move(resolver);
  g_lookups.clear();
}

bool is_environment_proxy(const sockaddr* address, socklen_t length) {
  if (!address) return false;
  std::uint16_t port = 0;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  } else if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  } else {
    return false;
  }
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const auto value = env(name);
    if (!value) continue;
    const auto where = split_host(*value);
    if (!where) continue;
    // libcurl's own default ports: 443 for an HTTPS proxy, else 1080.
    const std::string port_text = !where->port.empty()                          ? where->port
                                  : lower(*value).starts_with("https://") ? "443"
                                                                          : "1080";
    if (port_text != std::to_string(port)) continue;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(where->host.c_str(), port_text.c_str(), &hints, &found) != 0) continue;
    bool same = false;
    for (addrinfo* a = found; a && !same; a = a->ai_next) {
      if (a->ai_family == AF_INET && address->sa_family == AF_INET) {
        same = std::memcmp(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr,
                           &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, sizeof(in_addr)) == 0;
      } else if (a->ai_family == AF_INET6 && address->sa_family == AF_INET6) {
        same = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, sizeof(in6_addr)) == 0;
      }
    }
    ::freeaddrinfo(found);
    if (same) return true;
  }
  return false;
}

}  // namespace platform::net
