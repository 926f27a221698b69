// Who listens on a TCP port of this computer. Any account on a shared computer can open a free
// port on the loopback address first, and a local server's port is no proof of whose server
// answers there: a meeting's audio, questions and transcript go only to a socket the user's own
// account opened. The Linux backend asks the kernel's socket monitoring (netlink sock_diag) for
// the sockets of this network namespace with the account that opened each, and reads
// /proc/net/tcp and /proc/net/tcp6 where it cannot; the fake answers from a table the test fills.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::net {

struct Listener {
  bool v6 = false;                         // an IPv6 socket (bound to "::" it may take IPv4 too)
  std::array<std::uint8_t, 16> address{};  // network order; an IPv4 address in the first four bytes
  std::uint16_t port = 0;
  std::uint32_t uid = 0;  // the account that opened the socket
};

class ListenerTable {
 public:
  virtual ~ListenerTable() = default;
  // The TCP sockets listening on `port`, whoever opened them; none when the table cannot be read.
  virtual std::vector<Listener> listening_on(std::uint16_t port) = 0;
  // The account this process acts for.
  virtual std::uint32_t own_uid() = 0;
};

// The kernel's socket monitoring, or the /proc files where it cannot be asked.
std::shared_ptr<ListenerTable> system_listener_table();
// The /proc files alone (the fallback).
std::shared_ptr<ListenerTable> proc_listener_table();

class FakeListenerTable : public ListenerTable {
 public:
  void add(Listener l);
  void clear();
  void set_own_uid(std::uint32_t uid);
  std::vector<Listener> listening_on(std::uint16_t port) override;
  std::uint32_t own_uid() override;

 private:
  std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::uint32_t own_uid_ = 1000;
};

// The table the checks below read: the system's, unless a test put another in its place
// (nullptr puts the system's back).
std::shared_ptr<ListenerTable> listener_table();
void set_listener_table_for_tests(std::shared_ptr<ListenerTable> table);

// "Another account on this computer is using port {port}; Velquin will not send your meeting
// there. Pick another port."
std::string foreign_port_text(std::uint16_t port);

// Whether a connection to `address` stays on this computer: a loopback address, the unspecified
// one (which reaches the loopback) or one of this computer's interfaces.
bool on_this_computer(const sockaddr* address, socklen_t length);

// The refusal for a connection to `address` when it stays on this computer and a socket that
// would take it was opened by another account; none otherwise (an address elsewhere, nothing
// listening there, or only the user's own sockets).
std::optional<std::string> foreign_listener(const sockaddr* address, socklen_t length);
// The same for 127.0.0.1:port, where Velquin's own local servers listen.
std::optional<std::string> foreign_loopback_listener(std::uint16_t port);
// The same for an address as the user typed it ("http://localhost:8082/v1"; http, https, ws and
// wss): checked when its host is written as an address of this computer or as "localhost"
// (names are not looked up here; a connection checks the address it is made to).
std::optional<std::string> foreign_listener_at(std::string_view url);

// A socket(2) for a connection to `address`, opened only when foreign_listener() has no
// refusal or the address is a proxy the environment names (platform/proxy.h); otherwise -1
// with the refusal in `*refusal` (nothing is opened or sent). The shape of libcurl's
// open-socket callback, so every HTTP client can connect through it.
int open_socket_checked(int family, int type, int protocol, const sockaddr* address, socklen_t length,
                        std::string* refusal);

}  // namespace platform::net
