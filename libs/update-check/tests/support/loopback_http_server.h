// A tiny HTTP/1.1 server on 127.0.0.1 for tests: one connection at a time, one request per
// connection, answered by a handler. Records every request it receives.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support/http_head.h"
#include "test_support/loopback_ports.h"

namespace testing_support {

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string body;
  // Returns a copy of the first match, or an empty string when there is none. The name must be
  // given in lower case.
  std::string header(const std::string& name) const {
    for (auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return {};
  }
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool drop_connection = false;  // close without answering
};

// A single background thread accepts, reads, calls the handler and answers, so the handler runs on
// that thread and not on the test's. Only requests_ is shared between the two, under mutex_.
class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = test_support::listen_loopback(port_);
    if (fd_ < 0) throw std::runtime_error("cannot listen on 127.0.0.1");
    // Started last, in the constructor body, when the socket is listening and all members,
    // including those declared after thread_, exist.
    thread_ = std::thread([this] { run(); });
  }

  ~LoopbackHttpServer() {
    // The order matters: the flag ends the loop, join waits for a request in progress, and only
    // then is the socket closed, so run() never polls a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Returns a copy, which stays valid while the server records more requests.
  std::vector<HttpRequest> requests() const {
    std::lock_guard l(mutex_);
    return requests_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Wakes up every 50 ms without a connection, so that stop_ is noticed.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  static std::string reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 302: return "Found";
      case 404: return "Not Found";
      case 429: return "Too Many Requests";
      default: return "Status";
    }
  }

  void serve(int c) {
    std::string data;
    char buf[4096];
    std::size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      // A client that stays silent for five seconds is given up, since it would block the only
      // thread and with it the destructor.
      if (::poll(&p, 1, 5000) <= 0) return;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
      header_end = data.find("\r\n\r\n");
    }
    auto head = test_support::parse_request_head(std::string_view(data).substr(0, header_end));
    HttpRequest req{std::move(head.method), std::move(head.target), std::move(head.headers), {}};
    std::size_t length = 0;
    if (auto cl = req.header("content-length"); !cl.empty()) length = std::stoul(cl);
    // Body bytes may have arrived together with the headers; the 4 skips the blank line's
    // "\r\n\r\n".
    req.body = data.substr(header_end + 4);
    while (req.body.size() < length) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    {
      // Recorded before the answer is sent, so a client that has its response will find the
      // request in requests(). The lock is released before the handler is called.
      std::lock_guard l(mutex_);
      requests_.push_back(req);
    }
    HttpResponse resp = handler_(req);
    if (resp.drop_connection) return;
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
    for (auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    // Length and Connection are added to each answer, so handlers should not set them.
    out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\nConnection: close\r\n\r\n" + resp.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
      // hung up into an error, where SIGPIPE would end the test process.
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
};

}  // namespace testing_support
