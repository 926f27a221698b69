// Who listens on a TCP port of this computer. Any account on a shared computer can open a free
// port on the loopback address first, and a local server's port is no proof of whose server
// answers there: a meeting's audio, questions and transcript go only to a socket the user's own
// account opened. The Linux backend asks the kernel's socket monitoring (netlink sock_diag) for
// the sockets of this network namespace with the account that opened each (and, for an IPv6
// socket, whether it takes IPv4 connections too), and reads /proc/net/tcp and /proc/net/tcp6
// where it cannot; the fake answers from a table the test fills.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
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
  // An IPv6 socket's IPV6_V6ONLY: true when it takes no IPv4 connection. None where the table
  // cannot tell (the /proc files do not show it): such a socket on "::" counts as taking IPv4.
  std::optional<bool> v6only;
};

// An established TCP connection seen from this side: the far end (where it was made to) and
// this side's own address.
struct Connection {
  bool v6 = false;  // IPv6 addresses (an IPv4 connection keeps its addresses in the first four bytes)
  std::array<std::uint8_t, 16> far{};
  std::uint16_t far_port = 0;
  std::array<std::uint8_t, 16> near{};
  std::uint16_t near_port = 0;
};

struct FarEnd {
  enum class State {
    Owned,    // a full socket that a program has accepted, of the account `uid`
    // A full socket no program has accepted yet: it belongs to the listener that will hand it
    // over, and dies with it (some kernels tell no account for it).
    Waiting,
    Pending,  // this side is connected, the far end is still finishing the handshake
    Gone,     // neither end is connected any more (reset, closed), or the table cannot be read
  };
  State state = State::Gone;
  std::uint32_t uid = 0;
};

class ListenerTable {
 public:
  virtual ~ListenerTable() = default;
  // The TCP sockets listening on `port`, whoever opened them; none when the table cannot be read.
  virtual std::vector<Listener> listening_on(std::uint16_t port) = 0;
  // The account this process acts for.
  virtual std::uint32_t own_uid() = 0;
  // The account that opened the far end of an established connection on this computer (the
  // socket a listener accepted, which keeps the listener's owner).
  virtual FarEnd far_end(const Connection& c) = 0;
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
  // Owned by the owner of the listener the table has on the far end's port (the one
  // foreign_listener() would name), else by this account: the fake knows no connections.
  FarEnd far_end(const Connection& c) override;

 private:
  std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::uint32_t own_uid_ = 1000;
};

// For a table's far_end(): the account of a far end that no program has accepted yet (Waiting,
// as `look_again` reads it), told by the listeners of `table` that could have taken the
// connection; Pending while that cannot be told yet, and what `look_again` says once it is no
// longer waiting.
FarEnd settle_waiting(ListenerTable& table, const Connection& c, const std::function<FarEnd()>& look_again);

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

// The refusal for an established connection whose far end is on this computer and was opened by
// another account, or cannot be told (it is gone, or never became a full socket within a second):
// nothing may be sent on it. None for a connection that leaves the computer or reaches the
// user's own socket. Checked on the connection itself, after it was made and before its first
// byte, so a port another account takes between an earlier check and the connection cannot get
// any of it. Addresses as text ("127.0.0.1", "::1"), as libcurl reports them.
std::optional<std::string> foreign_far_end(std::string_view far_ip, int far_port, std::string_view near_ip,
                                           int near_port);
// The same for a connected socket.
std::optional<std::string> foreign_far_end(int fd);

// The port a refusal above names ("Another account ... using port 8082 ..." or the text of
// unknown_far_end_text()), found anywhere in `text`; none for any other text.
std::optional<std::uint16_t> refused_port_in(std::string_view text);

// "Velquin could not tell which account answered on port {port} of this computer; nothing was
// sent there."
std::string unknown_far_end_text(std::uint16_t port);

// A socket(2) for a connection to `address`, opened only when foreign_listener() has no
// refusal or the address is a proxy the environment names (platform/proxy.h); otherwise -1
// with the refusal in `*refusal` (nothing is opened or sent). The shape of libcurl's
// open-socket callback, so every HTTP client can connect through it.
int open_socket_checked(int family, int type, int protocol, const sockaddr* address, socklen_t length,
                        std::string* refusal);

}  // namespace platform::net
