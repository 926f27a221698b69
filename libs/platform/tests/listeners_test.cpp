// Whose socket a connection to this computer would reach: the rules on a table of sockets, and
// the system's own table with a socket of another account.
#include "platform/listeners.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "test_support/other_account.h"

namespace {

using namespace platform::net;
namespace other = test_support::other_account;

constexpr std::uint32_t kMe = 1000, kOther = 1001;

Listener v4(const char* host, std::uint16_t port, std::uint32_t uid) {
  Listener l;
  in_addr a{};
  ::inet_pton(AF_INET, host, &a);
  std::memcpy(l.address.data(), &a, 4);
  l.port = port;
  l.uid = uid;
  return l;
}

Listener v6(const char* host, std::uint16_t port, std::uint32_t uid, std::optional<bool> v6only = std::nullopt) {
  Listener l;
  in6_addr a{};
  ::inet_pton(AF_INET6, host, &a);
  std::memcpy(l.address.data(), &a, 16);
  l.v6 = true;
  l.port = port;
  l.uid = uid;
  l.v6only = v6only;
  return l;
}

sockaddr_storage address(const char* host, std::uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (std::string(host).find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, host, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, host, &a->sin_addr);
    len = sizeof *a;
  }
  return ss;
}

bool refused(const char* host, std::uint16_t port) {
  socklen_t len;
  auto ss = address(host, port, len);
  return foreign_listener(reinterpret_cast<sockaddr*>(&ss), len).has_value();
}

class ListenerRules : public ::testing::Test {
 protected:
  void SetUp() override {
    table_->set_own_uid(kMe);
    set_listener_table_for_tests(table_);
  }
  void TearDown() override { set_listener_table_for_tests(nullptr); }
  std::shared_ptr<FakeListenerTable> table_ = std::make_shared<FakeListenerTable>();
};

TEST_F(ListenerRules, AConnectionIsRefusedOnlyWhereAnotherAccountsSocketWouldTakeIt) {
  const struct {
    const char* what;
    std::vector<Listener> listening;
    const char* host;
    bool refused;
  } cases[] = {
      {"nothing listens", {}, "127.0.0.1", false},
      {"the user's own server", {v4("127.0.0.1", 8082, kMe)}, "127.0.0.1", false},
      {"another account on the loopback", {v4("127.0.0.1", 8082, kOther)}, "127.0.0.1", true},
      {"another account on every address", {v4("0.0.0.0", 8082, kOther)}, "127.0.0.1", true},
      {"another account's IPv6 socket on every address takes IPv4 too", {v6("::", 8082, kOther)}, "127.0.0.1", true},
      {"the same, known to take both", {v6("::", 8082, kOther, false)}, "127.0.0.1", true},
      // IPV6_V6ONLY: it takes no IPv4 connection, so it cannot take the user's.
      {"another account's IPv6-only socket on every address", {v6("::", 8082, kOther, true)}, "127.0.0.1", false},
      {"their IPv6-only socket beside the user's IPv4 one",
       {v4("0.0.0.0", 8082, kMe), v6("::", 8082, kOther, true)}, "127.0.0.1", false},
      {"their IPv6-only socket, asked on ::1", {v4("0.0.0.0", 8082, kMe), v6("::", 8082, kOther, true)}, "::1", true},
      {"the user's IPv6-only socket beside their IPv4 one",
       {v4("0.0.0.0", 8082, kOther), v6("::", 8082, kMe, true)}, "127.0.0.1", true},
      {"another account's IPv4-mapped socket", {v6("::ffff:127.0.0.1", 8082, kOther)}, "127.0.0.1", true},
      {"another account on ::1 only", {v6("::1", 8082, kOther)}, "127.0.0.1", false},
      {"another account on ::1, asked there", {v6("::1", 8082, kOther)}, "::1", true},
      {"the unspecified address reaches the loopback", {v4("127.0.0.1", 8082, kOther)}, "0.0.0.0", true},
      {"an IPv4-mapped destination", {v4("127.0.0.1", 8082, kOther)}, "::ffff:127.0.0.1", true},
      {"another loopback address", {v4("127.0.0.2", 8082, kOther)}, "127.0.0.1", false},
      {"another port", {v4("127.0.0.1", 8083, kOther)}, "127.0.0.1", false},
      // The system gives the connection to the socket bound to its exact address.
      {"the user's exact socket before a wildcard one", {v4("0.0.0.0", 8082, kOther), v4("127.0.0.1", 8082, kMe)},
       "127.0.0.1", false},
      {"both accounts on the exact address", {v4("127.0.0.1", 8082, kMe), v4("127.0.0.1", 8082, kOther)}, "127.0.0.1",
       true},
      // An address that is not this computer's reaches no socket of this table.
      {"a server elsewhere", {v4("0.0.0.0", 8082, kOther)}, "192.0.2.7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    table_->clear();
    for (const auto& l : c.listening) table_->add(l);
    EXPECT_EQ(refused(c.host, 8082), c.refused);
  }
}

TEST_F(ListenerRules, TheRefusalNamesThePortAndTheRemedy) {
  table_->add(v4("127.0.0.1", 8082, kOther));
  EXPECT_EQ(foreign_loopback_listener(8082),
            "Another account on this computer is using port 8082; Velquin will not send your meeting there. Pick "
            "another port.");
  EXPECT_EQ(foreign_loopback_listener(8081), std::nullopt);
  std::string why;
  socklen_t len;
  auto ss = address("127.0.0.1", 8082, len);
  errno = 0;
  EXPECT_EQ(open_socket_checked(AF_INET, SOCK_STREAM, 0, reinterpret_cast<sockaddr*>(&ss), len, &why), -1);
  EXPECT_EQ(why, foreign_port_text(8082));
  auto mine = address("127.0.0.1", 8081, len);
  const int fd = open_socket_checked(AF_INET, SOCK_STREAM, 0, reinterpret_cast<sockaddr*>(&mine), len, &why);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

TEST_F(ListenerRules, AddressesAsTheUserTypesThem) {
  const struct {
    const char* url;
    std::vector<Listener> listening;
    bool refused;
  } cases[] = {
      {"http://127.0.0.1:8082", {v4("127.0.0.1", 8082, kOther)}, true},
      {"http://user:secret@127.0.0.1:8082/v1?x=1", {v4("127.0.0.1", 8082, kOther)}, true},
      {"HTTP://127.0.0.1:8082/v1", {v4("127.0.0.1", 8082, kOther)}, true},
      {"http://127.0.0.1/v1", {v4("127.0.0.1", 80, kOther)}, true},
      {"https://127.0.0.1/v1", {v4("127.0.0.1", 443, kOther)}, true},
      {"ws://[::1]:8082/v2", {v6("::1", 8082, kOther)}, true},
      {"http://[::1]:8082", {v4("127.0.0.1", 8082, kOther)}, false},
      // "localhost" has two addresses: refused when none is the user's and another account's answers.
      {"http://localhost:8082/v1", {v4("127.0.0.1", 8082, kOther)}, true},
      {"http://localhost:8082/v1", {v4("127.0.0.1", 8082, kOther), v6("::1", 8082, kMe)}, false},
      {"http://LocalHost:8082", {v6("::1", 8082, kOther)}, true},
      {"http://127.0.0.1:8082", {v4("127.0.0.1", 8082, kMe)}, false},
      // Names are looked up when the connection is made, and checked there.
      {"http://example.test:8082", {v4("0.0.0.0", 8082, kOther)}, false},
      {"http://127.0.0.1:99999", {v4("127.0.0.1", 8082, kOther)}, false},
      {"not an address", {v4("127.0.0.1", 80, kOther)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    table_->clear();
    for (const auto& l : c.listening) table_->add(l);
    EXPECT_EQ(foreign_listener_at(c.url).has_value(), c.refused);
  }
}

// The system's table (the kernel's socket monitoring, and the /proc files it falls back to): a
// socket the other account opened is told from the user's own.
class SystemListeners : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) set_listener_table_for_tests(proc_listener_table());
  }
  void TearDown() override { set_listener_table_for_tests(nullptr); }
};
INSTANTIATE_TEST_SUITE_P(Tables, SystemListeners, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ProcFiles" : "SocketMonitoring"; });

TEST_P(SystemListeners, ASocketOfAnotherAccountIsToldFromTheUsersOwn) {
  if (!other::available()) GTEST_SKIP() << other::skip_reason();
  int port = 0;
  const int theirs = other::listen_as_other("127.0.0.1", port);
  ASSERT_GE(theirs, 0);
  EXPECT_EQ(foreign_loopback_listener(static_cast<std::uint16_t>(port)),
            foreign_port_text(static_cast<std::uint16_t>(port)));
  EXPECT_TRUE(foreign_listener_at("http://localhost:" + std::to_string(port) + "/v1").has_value());
  std::string why;
  socklen_t len;
  auto ss = address("127.0.0.1", static_cast<std::uint16_t>(port), len);
  EXPECT_EQ(open_socket_checked(AF_INET, SOCK_STREAM, 0, reinterpret_cast<sockaddr*>(&ss), len, &why), -1);
  EXPECT_EQ(why, foreign_port_text(static_cast<std::uint16_t>(port)));
  ::close(theirs);

  int own_port = 0;
  const int mine = other::listen_at("127.0.0.1", own_port);
  ASSERT_GE(mine, 0);
  EXPECT_EQ(foreign_loopback_listener(static_cast<std::uint16_t>(own_port)), std::nullopt);
  ::close(mine);

  // An IPv6 socket of theirs on every address takes the IPv4 loopback too.
  int wide = 0;
  const int v6_theirs = other::listen_as_other("::", wide);
  ASSERT_GE(v6_theirs, 0);
  EXPECT_TRUE(foreign_loopback_listener(static_cast<std::uint16_t>(wide)).has_value());
  EXPECT_TRUE(refused("::1", static_cast<std::uint16_t>(wide)));
  ::close(v6_theirs);
}

}  // namespace

namespace {

// A connection made to `host`:`port` (blocking); -1 when it cannot be made.
int connect_to(const char* host, int port) {
  socklen_t len;
  auto ss = address(host, static_cast<std::uint16_t>(port), len);
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The connection itself is checked: its far end, the socket a listener accepted for it, carries
// that listener's account, whatever listens on the port by the time of the check.
TEST_P(SystemListeners, AConnectionsFarEndTellsWhoseListenerTookIt) {
  if (!other::available()) GTEST_SKIP() << other::skip_reason();
  struct Case {
    const char* what;
    const char* host;  // where the listener is and the connection goes
    bool theirs;
  } cases[] = {
      {"the user's own listener", "127.0.0.1", false},
      {"another account's listener", "127.0.0.1", true},
      {"the user's own IPv6 listener", "::1", false},
      {"another account's IPv6 listener", "::1", true},
      {"another account's listener on every address, reached on the loopback", "0.0.0.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int port = 0;
    const int listening = c.theirs ? other::listen_as_other(c.host, port) : other::listen_at(c.host, port);
    ASSERT_GE(listening, 0);
    const char* to = std::string(c.host) == "0.0.0.0" ? "127.0.0.1" : c.host;
    const int fd = connect_to(to, port);
    ASSERT_GE(fd, 0);
    const auto refusal = foreign_far_end(fd);
    if (c.theirs) {
      EXPECT_EQ(refusal, foreign_port_text(static_cast<std::uint16_t>(port)));
    } else {
      EXPECT_EQ(refusal, std::nullopt);
    }
    ::close(fd);
    ::close(listening);
  }
}

// The user's server on every IPv4 address and another account's IPv6-only socket on the same
// port ("::" with IPV6_V6ONLY, which the system lets both have): a connection to 127.0.0.1 can
// only reach the user's, and is not refused; one to ::1 reaches theirs, and is.
TEST_P(SystemListeners, AnotherAccountsIPv6OnlySocketDoesNotBlockTheUsersIPv4Server) {
  if (!other::available()) GTEST_SKIP() << other::skip_reason();
  for (const bool theirs_first : {true, false}) {
    SCOPED_TRACE(theirs_first ? "theirs opened first" : "the user's opened first");
    int port = 0;
    int mine = -1, theirs = -1;
    if (theirs_first) {
      theirs = other::listen_as_other("::", port, true, true);
      mine = other::listen_at("0.0.0.0", port);
    } else {
      mine = other::listen_at("0.0.0.0", port);
      theirs = other::listen_as_other("::", port, true, true);
    }
    ASSERT_GE(theirs, 0);
    ASSERT_GE(mine, 0);
    const auto p = static_cast<std::uint16_t>(port);
    EXPECT_EQ(foreign_loopback_listener(p), std::nullopt);
    EXPECT_FALSE(refused("127.0.0.1", p));
    EXPECT_FALSE(refused("0.0.0.0", p));
    EXPECT_FALSE(foreign_listener_at("http://127.0.0.1:" + std::to_string(port) + "/v1").has_value());
    EXPECT_TRUE(refused("::1", p));
    // "localhost" has both addresses: the user's answers on one of them.
    EXPECT_FALSE(foreign_listener_at("http://localhost:" + std::to_string(port) + "/v1").has_value());
    // The connection made is checked again on its far end, still waiting on the user's listener.
    const int fd = connect_to("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(foreign_far_end(fd), std::nullopt);
    ::close(fd);
    const int to_theirs = connect_to("::1", port);
    ASSERT_GE(to_theirs, 0);
    EXPECT_EQ(foreign_far_end(to_theirs), foreign_port_text(p));
    ::close(to_theirs);
    ::close(mine);
    ::close(theirs);
  }
}

// A connection whose far end is gone (the listener closed with it still waiting: reset) is not
// taken as the user's: nothing can be told, and the text says so.
TEST_P(SystemListeners, AConnectionWhoseFarEndIsGoneIsNotTakenAsTheUsers) {
  int port = 0;
  const int listening = other::listen_at("127.0.0.1", port);
  ASSERT_GE(listening, 0);
  const int fd = connect_to("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  sockaddr_in near{};
  socklen_t len = sizeof near;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&near), &len), 0);
  ::close(listening);
  const std::string gone = unknown_far_end_text(static_cast<std::uint16_t>(port));
  EXPECT_EQ(foreign_far_end("127.0.0.1", port, "127.0.0.1", ntohs(near.sin_port)), gone);
  EXPECT_EQ(foreign_far_end("127.0.0.1", port, "127.0.0.1", 1), gone);
  ::close(fd);
}

// Connections that leave the computer, and what is no IP connection, are not looked up.
TEST(FarEnds, OnlyConnectionsOnThisComputerAreLookedUp) {
  EXPECT_EQ(foreign_far_end("192.0.2.7", 443, "192.0.2.1", 50000), std::nullopt);
  EXPECT_EQ(foreign_far_end("2001:db8::7", 443, "2001:db8::1", 50000), std::nullopt);
  EXPECT_EQ(foreign_far_end("", 0, "", 0), std::nullopt);
  EXPECT_EQ(foreign_far_end("/run/user/1000/socket", 0, "", 0), std::nullopt);
}

TEST(FarEnds, TheRefusedPortIsReadBackFromEitherText) {
  EXPECT_EQ(refused_port_in("decoder error: " + foreign_port_text(8082)), std::optional<std::uint16_t>(8082));
  EXPECT_EQ(refused_port_in(unknown_far_end_text(9000)), std::optional<std::uint16_t>(9000));
  EXPECT_EQ(refused_port_in("Couldn't connect to server"), std::nullopt);
}
