// The listening TCP sockets of this network namespace and the account that opened each: asked of
// the kernel's socket monitoring (NETLINK_SOCK_DIAG, what `ss` uses), which lists the listening
// sockets in one pass; where that is not available, read from /proc/net/tcp and /proc/net/tcp6
// (each line: the local address and port in hexadecimal, the state, 0A for listening, and the
// account). The files are read a page at a time, and a table that changes between two pages can
// lose a line there, so they are only the fallback.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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
        out.push_back(l);
      }
      if (!done && left > 0) break;  // an error answer: the dump did not complete
    }
  }
  ::close(fd);
  if (!done) return std::nullopt;
  return out;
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
    return out;
  }

  std::uint32_t own_uid() override { return static_cast<std::uint32_t>(::geteuid()); }

 private:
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
