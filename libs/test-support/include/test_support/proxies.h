// Proxies in the environment for tests: every proxy variable libcurl reads cleared for a scope
// and the test's own set, a loopback port where connections are refused at once (a proxy that is
// down), a proxy that drops what it is asked, and host names that resolve to the loopback.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/proxy.h"
#include "test_support/scoped_env.h"

namespace test_support {

class ProxyEnvironment {
 public:
  ProxyEnvironment(std::initializer_list<std::pair<std::string, std::string>> set)
      : ProxyEnvironment(std::vector<std::pair<std::string, std::string>>(set)) {}
  explicit ProxyEnvironment(const std::vector<std::pair<std::string, std::string>>& set = {}) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      vars_.push_back(std::make_unique<EnvVar>(name, nullptr));
    }
    for (const auto& [name, value] : set) vars_.push_back(std::make_unique<EnvVar>(name.c_str(), value.c_str()));
  }
  ~ProxyEnvironment() {
    while (!vars_.empty()) vars_.pop_back();  // put back in the reverse order
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  std::vector<std::unique_ptr<EnvVar>> vars_;
};

// A port on 127.0.0.1 held (bound, never listening) while this lives: nothing can listen there,
// and a connection is refused at once.
class DeadPort {
 public:
  DeadPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~DeadPort() { ::close(fd_); }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A host name that resolves to this computer's loopback, as the computer's own name does (Debian
// maps it to 127.0.1.1): while this lives, names are looked up through a stand-in that knows this
// one (at `addresses`) and no other. The transfers connect to the addresses it gave.
class LoopbackName {
 public:
  explicit LoopbackName(std::string name = "vq-own-computer.test", std::vector<std::string> addresses = {"127.0.0.1"})
      : name_(std::move(name)), addresses_(std::move(addresses)), lookups_(std::make_shared<std::atomic<int>>(0)) {
    platform::net::set_resolver_for_tests(
        [name = name_, addresses = addresses_, lookups = lookups_](const std::string& host)
            -> std::optional<std::vector<std::string>> {
          if (host != name) return std::nullopt;
          ++*lookups;
          return addresses;
        });
  }
  ~LoopbackName() { platform::net::set_resolver_for_tests(nullptr); }
  LoopbackName(const LoopbackName&) = delete;
  LoopbackName& operator=(const LoopbackName&) = delete;
  const std::string& name() const { return name_; }
  // How often the name was looked up.
  int lookups() const { return lookups_->load(); }

 private:
  std::string name_;
  std::vector<std::string> addresses_;
  std::shared_ptr<std::atomic<int>> lookups_;
};

// This computer's own name when the system resolves it to loopback addresses only (as Debian's
// /etc/hosts does), with the first address it resolves to; else none.
struct OwnName {
  std::string name;
  std::string address;  // where a server for it listens
};
inline std::optional<OwnName> own_name_on_loopback() {
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0) return std::nullopt;
  OwnName own{host, ""};
  bool loopback = found != nullptr;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      loopback = loopback && (ntohl(in->sin_addr.s_addr) >> 24) == 127;
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      loopback = loopback && IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    if (own.address.empty()) own.address = text;
  }
  ::freeaddrinfo(found);
  if (!loopback || own.address.empty()) return std::nullopt;
  return own;
}

// A proxy on 127.0.0.1 that takes every connection, reads the request's head (a CONNECT, or a
// plain request) and then, as a filtering proxy does with a destination it does not allow, drops
// the connection: with `let_through`, after answering "200 Connection established" (the tunnel is
// made, then closed); without, at once, answering nothing.
class DroppingProxy {
 public:
  explicit DroppingProxy(bool let_through) : let_through_(let_through) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DroppingProxy() {
    if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int f : {fd_, stop_[0], stop_[1]})
      if (f >= 0) ::close(f);
  }
  DroppingProxy(const DroppingProxy&) = delete;
  DroppingProxy& operator=(const DroppingProxy&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request lines the proxy was sent ("CONNECT host:443 HTTP/1.1", ...).
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (true) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd r{c, POLLIN, 0};
        if (::poll(&r, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(got.substr(0, got.find("\r\n")));
      }
      if (let_through_) {
        const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        (void)!::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  bool let_through_;
  int fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace test_support
