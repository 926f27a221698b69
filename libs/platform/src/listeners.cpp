#include "platform/listeners.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/proxy.h"

namespace platform::net {

namespace {

std::mutex g_mutex;
std::shared_ptr<ListenerTable> g_table;

using Bytes = std::array<std::uint8_t, 16>;

// Where a connection goes: an IPv4 destination (an IPv4-mapped IPv6 one included) keeps its
// address in the first four bytes.
struct Destination {
  bool v6 = false;
  Bytes address{};
  std::uint16_t port = 0;
};

bool all_zero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

bool v4_mapped(const Bytes& a) { return all_zero(a.data(), 10) && a[10] == 0xff && a[11] == 0xff; }

std::optional<Destination> destination_of(const sockaddr* address, socklen_t length) {
  if (!address) return std::nullopt;
  Destination d;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(d.address.data(), &in->sin_addr, 4);
    d.port = ntohs(in->sin_port);
  } else if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    Bytes a;
    std::memcpy(a.data(), &in6->sin6_addr, 16);
    d.port = ntohs(in6->sin6_port);
    if (v4_mapped(a)) {
      std::memcpy(d.address.data(), a.data() + 12, 4);
    } else {
      d.v6 = true;
      d.address = a;
    }
  } else {
    return std::nullopt;
  }
  // The unspecified address reaches the loopback.
  if (!d.v6 && all_zero(d.address.data(), 4)) d.address = Bytes{127, 0, 0, 1};
  if (d.v6 && all_zero(d.address.data(), 16)) d.address[15] = 1;
  return d;
}

bool is_loopback(const Destination& d) {
  if (!d.v6) return d.address[0] == 127;
  return all_zero(d.address.data(), 15) && d.address[15] == 1;
}

bool is_interface_address(const Destination& d) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (!d.v6 && i->ifa_addr->sa_family == AF_INET) {
      found = std::memcmp(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, d.address.data(), 4) == 0;
    } else if (d.v6 && i->ifa_addr->sa_family == AF_INET6) {
      found = std::memcmp(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, d.address.data(), 16) == 0;
    }
  }
  ::freeifaddrs(list);
  return found;
}

bool local(const Destination& d) { return is_loopback(d) || is_interface_address(d); }

// Whether the listener takes a connection to `d`, and whether by its exact address (the system
// prefers such a socket to one bound to every address).
enum class Take { No, Wildcard, Exact };

Take takes(const Listener& l, const Destination& d) {
  if (l.port != d.port) return Take::No;
  if (!d.v6) {
    if (!l.v6) {
      if (std::equal(l.address.begin(), l.address.begin() + 4, d.address.begin())) return Take::Exact;
      return all_zero(l.address.data(), 4) ? Take::Wildcard : Take::No;
    }
    // An IPv6 socket bound to "::" takes IPv4 too unless it is IPv6-only; one whose flag the
    // table does not tell is counted as taking it. (An IPv6-only socket cannot be bound to an
    // IPv4-mapped address.)
    if (l.v6only.value_or(false)) return Take::No;
    if (all_zero(l.address.data(), 16)) return Take::Wildcard;
    if (v4_mapped(l.address)) {
      if (std::equal(l.address.begin() + 12, l.address.end(), d.address.begin())) return Take::Exact;
      return all_zero(l.address.data() + 12, 4) ? Take::Wildcard : Take::No;
    }
    return Take::No;
  }
  if (!l.v6) return Take::No;
  if (l.address == d.address) return Take::Exact;
  return all_zero(l.address.data(), 16) ? Take::Wildcard : Take::No;
}

enum class Owner { Nobody, Own, Other };

// Who would take a connection to `d`: the sockets bound to its exact address when there are any,
// else those bound to every address. Any socket of another account among them makes it Other.
// `other` names one of the other accounts when it is so.
Owner owner_in(ListenerTable& table, const Destination& d, std::uint32_t* other = nullptr) {
  const auto listeners = table.listening_on(d.port);
  const std::uint32_t own = table.own_uid();
  Owner exact = Owner::Nobody, wildcard = Owner::Nobody;
  std::uint32_t exact_other = own, wildcard_other = own;
  for (const auto& l : listeners) {
    const Take t = takes(l, d);
    if (t == Take::No) continue;
    Owner& o = t == Take::Exact ? exact : wildcard;
    if (l.uid != own) {
      o = Owner::Other;
      (t == Take::Exact ? exact_other : wildcard_other) = l.uid;
    } else if (o == Owner::Nobody) {
      o = Owner::Own;
    }
  }
  if (other) *other = exact != Owner::Nobody ? exact_other : wildcard_other;
  return exact != Owner::Nobody ? exact : wildcard;
}

Owner owner_of(const Destination& d) { return owner_in(*listener_table(), d); }

std::optional<Destination> parse_ip(std::string_view text, int port) {
  if (port < 0 || port > 65535) return std::nullopt;
  const std::string s(text);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (auto* in = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, s.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *in;
  } else if (auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss); ::inet_pton(AF_INET6, s.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *in6;
  } else {
    return std::nullopt;
  }
  // An unspecified address was connected to as the loopback, where the far end is.
  return destination_of(reinterpret_cast<const sockaddr*>(&ss), len);
}

// Asks the table about the connection until its far end is a full socket: a moment after the
// handshake it may still be finishing (most often it already is; within a second at most).
std::optional<std::string> check_far_end(const Destination& far, const Destination& near) {
  if (!local(far)) return std::nullopt;
  Connection c;
  c.v6 = far.v6;
  c.far = far.address;
  c.far_port = far.port;
  c.near = near.address;
  c.near_port = near.port;
  if (far.v6 != near.v6) return unknown_far_end_text(far.port);
  auto table = listener_table();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  auto pause = std::chrono::microseconds(20);
  while (true) {
    const FarEnd f = table->far_end(c);
    if (f.state == FarEnd::State::Owned) {
      if (f.uid == table->own_uid()) return std::nullopt;
      return foreign_port_text(far.port);
    }

    if (f.state == FarEnd::State::Gone || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
  return unknown_far_end_text(far.port);
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Destination v4(const in_addr& a, std::uint16_t port) {
  Destination d;
  std::memcpy(d.address.data(), &a, 4);
  d.port = port;
  if (all_zero(d.address.data(), 4)) d.address = Bytes{127, 0, 0, 1};
  return d;
}

}  // namespace

std::shared_ptr<ListenerTable> listener_table() {
  {
    std::lock_guard lock(g_mutex);
    if (g_table) return g_table;
  }
  static const std::shared_ptr<ListenerTable> system = system_listener_table();
  return system;
}

void set_listener_table_for_tests(std::shared_ptr<ListenerTable> table) {
  std::lock_guard lock(g_mutex);
  g_table = std::move(table);
}

std::string foreign_port_text(std::uint16_t port) {
  return "Another account on this computer is using port " + std::to_string(port) +
         "; Velquin will not send your meeting there. Pick another port.";
}

bool on_this_computer(const sockaddr* address, socklen_t length) {
  const auto d = destination_of(address, length);
  return d && local(*d);
}

std::optional<std::string> foreign_listener(const sockaddr* address, socklen_t length) {
  const auto d = destination_of(address, length);
  if (!d || !local(*d) || owner_of(*d) != Owner::Other) return std::nullopt;
  return foreign_port_text(d->port);
}

std::optional<std::string> foreign_loopback_listener(std::uint16_t port) {
  Destination d;
  d.address = Bytes{127, 0, 0, 1};
  d.port = port;
  if (owner_of(d) != Owner::Other) return std::nullopt;
  return foreign_port_text(port);
}

std::optional<std::string> foreign_listener_at(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = lower(url.substr(0, sep));
  std::uint16_t port;
  if (scheme == "http" || scheme == "ws") port = 80;
  else if (scheme == "https" || scheme == "wss") port = 443;
  else return std::nullopt;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (!port_text.empty()) {
    const auto p = parse_port(port_text);
    if (!p) return std::nullopt;
    port = *p;
  }

  std::vector<Destination> candidates;
  const std::string name = lower(host);
  in_addr a4{};
  in6_addr a6{};
  if (name == "localhost" || name == "localhost.") {
    candidates.push_back(v4(in_addr{htonl(INADDR_LOOPBACK)}, port));
    Destination d6;
    d6.v6 = true;
    d6.address[15] = 1;
    d6.port = port;
    candidates.push_back(d6);
  } else if (::inet_pton(AF_INET, name.c_str(), &a4) == 1) {
    candidates.push_back(v4(a4, port));
  } else if (::inet_pton(AF_INET6, name.c_str(), &a6) == 1) {
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_addr = a6;
    s.sin6_port = htons(port);
    if (auto d = destination_of(reinterpret_cast<sockaddr*>(&s), sizeof s)) candidates.push_back(*d);
  }
  // A name with several addresses is used where the user's own server answers (each connection
  // is checked again); it is refused when none is the user's and another account's answers.
  bool other = false;
  for (const auto& d : candidates) {
    if (!local(d)) continue;
    const Owner o = owner_of(d);
    if (o == Owner::Own) return std::nullopt;
    other = other || o == Owner::Other;
  }
  if (!other) return std::nullopt;
  return foreign_port_text(port);
}

std::optional<std::uint16_t> refused_port_in(std::string_view text) {
  for (std::string_view lead : {std::string_view("Another account on this computer is using port "),
                                std::string_view("Velquin could not tell which account's program answered on port ")}) {
    const auto at = text.find(lead);
    if (at == std::string_view::npos) continue;
    std::string_view rest = text.substr(at + lead.size());
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (auto port = parse_port(rest.substr(0, n))) return port;
  }
  return std::nullopt;
}

FarEnd settle_waiting(ListenerTable& table, const Connection& c, const std::function<FarEnd()>& look_again) {
  // Not accepted yet, the far end is the listener's that made it, which stays open as long as
  // it waits (closing a listener resets what it has not handed over). The listeners that could
  // have taken the connection are read, then the far end again: still waiting, its listener was
  // among them. Listeners of several accounts that could take it are not told apart: any of
  // another account's makes it theirs.
  Destination far;
  far.v6 = c.v6;
  far.address = c.far;
  far.port = c.far_port;
  std::uint32_t other = 0;
  const Owner o = owner_in(table, far, &other);
  const FarEnd again = look_again();
  if (again.state != FarEnd::State::Waiting) return again;
  if (o == Owner::Nobody) return FarEnd{FarEnd::State::Pending, 0};
  return FarEnd{FarEnd::State::Owned, o == Owner::Own ? table.own_uid() : other};
}

std::string unknown_far_end_text(std::uint16_t port) {
  return "Velquin could not tell which account's program answered on port " + std::to_string(port) +
         " of this computer; nothing was sent there.";
}

std::optional<std::string> foreign_far_end(std::string_view far_ip, int far_port, std::string_view near_ip,
                                           int near_port) {
  const auto far = parse_ip(far_ip, far_port);
  const auto near = parse_ip(near_ip, near_port);
  if (!far || !near) return std::nullopt;  // not an IP connection (a Unix socket): no port to take
  return check_far_end(*far, *near);
}

std::optional<std::string> foreign_far_end(int fd) {
  sockaddr_storage far{}, near{};
  socklen_t far_len = sizeof far, near_len = sizeof near;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&far), &far_len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&near), &near_len) != 0) {
    // Not connected (any more): nothing can be sent on it either way.
    return std::nullopt;
  }
  char far_ip[INET6_ADDRSTRLEN] = {0}, near_ip[INET6_ADDRSTRLEN] = {0};
  auto text = [](const sockaddr_storage& ss, char* out) -> int {
    if (ss.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &in->sin_addr, out, INET6_ADDRSTRLEN);
      return ntohs(in->sin_port);
    }
    if (ss.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, out, INET6_ADDRSTRLEN);
      return ntohs(in6->sin6_port);
    }
    return -1;
  };
  const int far_port = text(far, far_ip);
  const int near_port = text(near, near_ip);
  if (far_port < 0 || near_port < 0) return std::nullopt;
  return foreign_far_end(far_ip, far_port, near_ip, near_port);
}

FarEnd FakeListenerTable::far_end(const Connection& c) {
  Destination d;
  d.v6 = c.v6;
  d.address = c.far;
  d.port = c.far_port;
  std::uint32_t other = 0;
  FarEnd f;
  f.state = FarEnd::State::Owned;
  f.uid = owner_in(*this, d, &other) == Owner::Other ? other : own_uid();
  return f;
}

int open_socket_checked(int family, int type, int protocol, const sockaddr* address, socklen_t length,
                        std::string* refusal) {
  // A proxy the environment names is the user's choice, whoever runs it: its port is not one
  // the user picked, and telling them to pick another would say what is not so.
  if (auto why = foreign_listener(address, length); why && !is_environment_proxy(address, length)) {
    if (refusal) *refusal = std::move(*why);
    errno = EACCES;
    return -1;
  }
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

}  // namespace platform::net
