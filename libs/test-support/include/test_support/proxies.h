// Proxies in the environment for tests: every proxy variable libcurl reads cleared for a scope
// and the test's own set, and a loopback port where connections are refused at once (a proxy
// that is down).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace test_support
