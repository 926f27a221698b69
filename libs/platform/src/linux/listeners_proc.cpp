// The listening TCP sockets of this network namespace and the account that opened each: asked of
// the kernel's socket monitoring (NETLINK_SOCK_DIAG, what `ss` uses), which lists the listening
// sockets in one pass; where that is not available, read from /proc/net/tcp and /proc/net/tcp6
// (each line: the local address and port in hexadecimal, the state, 0A for listening, and the
// account). The files are read a page at a time, and a table that changes between two pages can
// lose a line there, and they do not tell an IPv6-only socket from one that takes IPv4 too, so
// they are only the fallback.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <fstream>
#include <sstream>

#include "platform/events.h"
#include "platform/listeners.h"

namespace platform::net {

namespace {

constexpr const char* kTarget = "platform::listeners";
constexpr const char* kListening = "0A";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::uint32_t> hex32(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

// "0100007F:1F92" (IPv4) or 32 hexadecimal digits and a port (IPv6). The kernel prints each
// 32-bit word of the address as the number its bytes make in this machine's order, so the same
// reading gives the bytes back in network order.
bool parse_local(std::string_view field, bool v6, Listener& out) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view addr = field.substr(0, colon);
  const auto port = hex32(field.substr(colon + 1));
  if (!port || *port > 0xffff || addr.size() != (v6 ? 32u : 8u)) return false;
  for (std::size_t word = 0; word < addr.size() / 8; ++word) {
    const auto v = hex32(addr.substr(word * 8, 8));
    if (!v) return false;
    std::memcpy(out.address.data() + word * 4, &*v, 4);
  }
  out.v6 = v6;
  out.port = static_cast<std::uint16_t>(*port);
  return true;
}

// The listening sockets of one family on `port`; none when the kernel cannot be asked.
std::optional<std::vector<Listener>> ask_kernel(int family, std::uint16_t port) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.header.nlmsg_seq = 1;
  ask.request.sdiag_family = static_cast<std::uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::vector<Listener> out;
  bool done = false;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof ask) {
    alignas(nlmsghdr) char buffer[32768];
    while (!done) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) break;
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(m->id.idiag_sport) != port) continue;
        Listener l;
        l.v6 = family == AF_INET6;
        std::memcpy(l.address.data(), m->id.idiag_src, l.v6 ? 16 : 4);
        l.port = port;
        l.uid = m->idiag_uid;
        // The kernel adds an IPv6 listener's IPV6_V6ONLY to every answer: a socket that takes
        // no IPv4 connection must not count for one.
        if (l.v6) {
          int rest = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *m));
          for (auto* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, rest); a = RTA_NEXT(a, rest)) {
            if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1) {
              l.v6only = *static_cast<const std::uint8_t*>(RTA_DATA(a)) != 0;
            }
          }
        }
        out.push_back(l);
      }
      if (!done && left > 0) break;  // an error answer: the dump did not complete
    }
  }
  ::close(fd);
  if (!done) return std::nullopt;
  return out;
}

// One socket of the table as the kernel shows it: its state and the account that opened it.
struct Seen {
  int state = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;  // 0: no program holds it (not accepted yet, or closed)
};

// The socket whose own end is `local`:`lport` and whose other end is `remote`:`rport` (its
// exact address pair); none when there is no such socket; an error when the kernel cannot be
// asked. A lookup that finds no connection gives the listener of the port instead: shown as such.
struct Lookup {
  bool asked = false;
  std::optional<Seen> seen;
};

Lookup ask_kernel_one(bool v6, const std::array<std::uint8_t, 16>& local, std::uint16_t lport,
                      const std::array<std::uint8_t, 16>& remote, std::uint16_t rport) {
  Lookup out;
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return out;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.header.nlmsg_seq = 1;
  ask.request.sdiag_family = static_cast<std::uint8_t>(v6 ? AF_INET6 : AF_INET);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  ask.request.id.idiag_sport = htons(lport);
  ask.request.id.idiag_dport = htons(rport);
  std::memcpy(ask.request.id.idiag_src, local.data(), v6 ? 16 : 4);
  std::memcpy(ask.request.id.idiag_dst, remote.data(), v6 ? 16 : 4);
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof ask) {
    alignas(nlmsghdr) char buffer[8192];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) < 0 && errno == EINTR) {
    }
    int left = static_cast<int>(n);
    if (n > 0) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buffer);
      if (NLMSG_OK(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          out.asked = e->error == -ENOENT;  // no such socket; any other error: not asked
        } else if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
          const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
          out.asked = true;
          out.seen = Seen{m->idiag_state, m->idiag_uid, m->idiag_inode};
        }
      }
    }
  }
  ::close(fd);
  return out;
}

// What the kernel's states mean for the far end: only a full, connected socket carries the
// account that opened it (a handshake still being finished or a closed one shows uid 0).
bool full(const std::optional<Seen>& s) {
  return s && s->state != TCP_LISTEN && s->state != TCP_SYN_RECV && s->state != TCP_TIME_WAIT && s->state != TCP_CLOSE;
}

FarEnd judge(const std::optional<Seen>& far, const std::optional<Seen>& near) {
  FarEnd f;
  if (full(far)) {
    f.state = far->inode != 0 ? FarEnd::State::Owned : FarEnd::State::Waiting;
    f.uid = far->uid;
    return f;
  }
  const bool near_connected = near && near->state == TCP_ESTABLISHED;
  const bool far_pending = far && far->state == TCP_SYN_RECV;
  f.state = near_connected || far_pending ? FarEnd::State::Pending : FarEnd::State::Gone;
  return f;
}

class ProcListenerTable : public ListenerTable {
 public:
  std::vector<Listener> listening_on(std::uint16_t port) override {
    std::vector<Listener> out;
    for (const bool v6 : {false, true}) {
      std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
      if (!in) {
        // No IPv6 in this kernel leaves tcp6 away; no tcp table at all means nothing can be told.
        if (!v6) warn_once();
        continue;
      }
      std::string line;
      std::getline(in, line);  // the column names
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (state != kListening) continue;
        Listener l;
        if (!parse_local(local, v6, l) || l.port != port) continue;
        char* end = nullptr;
        const unsigned long u = std::strtoul(uid.c_str(), &end, 10);
        if (end == uid.c_str() || *end != '\0') continue;
        l.uid = static_cast<std::uint32_t>(u);
        out.push_back(l);
      }
    }
    // The files do not show IPV6_V6ONLY, but the system lets no socket that takes IPv4 listen on
    // a port where an IPv4 socket of another account listens (only one account's sockets can
    // share a port): an IPv6 socket of another account on "::" beside one is IPv6-only.
    for (auto& l : out) {
      if (!l.v6 || l.v6only || std::any_of(l.address.begin(), l.address.end(), [](std::uint8_t b) { return b != 0; })) {
        continue;
      }
      for (const auto& v4 : out) {
        if (!v4.v6 && v4.uid != l.uid) l.v6only = true;
      }
    }
    return out;
  }

  std::uint32_t own_uid() override { return static_cast<std::uint32_t>(::geteuid()); }

  FarEnd far_end(const Connection& c) override {
    const FarEnd f = read_far_end(c);
    if (f.state != FarEnd::State::Waiting) return f;
    return settle_waiting(*this, c, [&] { return read_far_end(c); });
  }

 protected:
  FarEnd read_far_end(const Connection& c) {
    std::optional<Seen> far, near;
    bool read = false;
    std::ifstream in(c.v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    if (in && std::getline(in, line)) {
      read = true;
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
          continue;
        Listener l, r;
        if (!parse_local(local, c.v6, l) || !parse_local(remote, c.v6, r)) continue;
        const auto st = hex32(state);
        char* end = nullptr;
        const unsigned long u = std::strtoul(uid.c_str(), &end, 10);
        if (!st || end == uid.c_str() || *end != '\0') continue;
        const std::size_t n = c.v6 ? 16 : 4;
        auto same = [n](const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b) {
          return std::memcmp(a.data(), b.data(), n) == 0;
        };
        const Seen seen{static_cast<int>(*st), static_cast<std::uint32_t>(u), std::strtoull(inode.c_str(), nullptr, 10)};
        if (l.port == c.far_port && r.port == c.near_port && same(l.address, c.far) && same(r.address, c.near)) {
          if (!far || far->state == TCP_LISTEN) far = seen;
        } else if (l.port == c.near_port && r.port == c.far_port && same(l.address, c.near) && same(r.address, c.far)) {
          near = seen;
        }
      }
    }
    if (!read) {
      // Nothing can be told: the same as a table of listeners that cannot be read.
      warn_once();
      return FarEnd{FarEnd::State::Owned, own_uid()};
    }
    return judge(far, near);
  }

 protected:
  void warn_once() {
    static std::once_flag once;
    std::call_once(once, [] {
      diag::warn(kTarget, "the system's table of listening sockets cannot be read; local servers' owners are not checked",
                 {{"path", "/proc/net/tcp"}});
    });
  }
};

class SystemListenerTable : public ProcListenerTable {
 public:
  FarEnd far_end(const Connection& c) override {
    const FarEnd f = ask_far_end(c);
    if (f.state != FarEnd::State::Waiting) return f;
    return settle_waiting(*this, c, [&] { return ask_far_end(c); });
  }

 private:
  FarEnd ask_far_end(const Connection& c) {
    const Lookup far = ask_kernel_one(c.v6, c.far, c.far_port, c.near, c.near_port);
    if (!far.asked) return read_far_end(c);
    if (full(far.seen)) return judge(far.seen, std::nullopt);
    const Lookup near = ask_kernel_one(c.v6, c.near, c.near_port, c.far, c.far_port);
    return judge(far.seen, near.seen);
  }

 public:
  std::vector<Listener> listening_on(std::uint16_t port) override {
    auto v4 = ask_kernel(AF_INET, port);
    auto v6 = ask_kernel(AF_INET6, port);
    if (!v4 || !v6) return ProcListenerTable::listening_on(port);
    v4->insert(v4->end(), v6->begin(), v6->end());
    return std::move(*v4);
  }
};

}  // namespace

std::shared_ptr<ListenerTable> system_listener_table() { return std::make_shared<SystemListenerTable>(); }
std::shared_ptr<ListenerTable> proc_listener_table() { return std::make_shared<ProcListenerTable>(); }

}  // namespace platform::net
