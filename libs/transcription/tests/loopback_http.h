// A small HTTP/1.1 server on 127.0.0.1 for tests: records each request and answers with what
// the test's handler returns. One connection at a time; every answer closes its connection.
// Given a server-side TLS context it speaks HTTPS.
#pragma once

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support/http_head.h"
#include "test_support/loopback_ports.h"

namespace testing_http {

// One accepted connection, plain or TLS.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;

  // Waits up to `ms` for something to read: >0 ready, 0 nothing yet, <0 failure.
  int wait_readable(int ms) const {
    if (ssl && SSL_pending(ssl) > 0) return 1;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms);
  }
  ssize_t recv_some(char* buf, std::size_t n) const {
    if (ssl) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      return r > 0 ? r : -1;
    }
    return ::recv(fd, buf, n, 0);
  }
  bool send_all(std::string_view data) const {
    std::size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ssl ? SSL_write(ssl, data.data() + sent, static_cast<int>(data.size() - sent))
                      : ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
};

// Accepts TLS on `fd` with `ctx` (nullptr: plain). False when the client gave up, for example
// because it refused the certificate.
inline bool start_tls(Conn& c, SSL_CTX* ctx) {
  if (!ctx) return true;
  // OpenSSL writes with plain write(): a client that hung up must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  timeval tv{5, 0};
  ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  c.ssl = SSL_new(ctx);
  SSL_set_fd(c.ssl, c.fd);
  if (SSL_accept(c.ssl) != 1) {
    SSL_free(c.ssl);
    c.ssl = nullptr;
    return false;
  }
  return true;
}

inline void end_conn(Conn& c) {
  if (c.ssl) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
  ::close(c.fd);
}

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return {};
  }
};

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // wait before answering (cut short when the server stops)
  bool drop_connection = false;        // close without answering
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<Response(const Request&)>;

  explicit LoopbackHttpServer(Handler handler, SSL_CTX* tls = nullptr) : handler_(std::move(handler)), tls_(tls) {
    fd_ = test_support::listen_loopback(port_);
    thread_ = std::thread([this] { run(); });
  }

  ~LoopbackHttpServer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string url() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }
  int connections() const { return connections_.load(); }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stop_;
  }

  void run() {
    while (!stopping()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(fd_, nullptr, nullptr);
      if (fd < 0) continue;
      connections_++;
      Conn c{fd, nullptr};
      if (start_tls(c, tls_)) serve(c);
      end_conn(c);
    }
  }

  // Reads until `pred` holds or the peer closes; false on close or stop.
  bool read_more(const Conn& c, std::string& buf) {
    for (;;) {
      if (stopping()) return false;
      int r = c.wait_readable(20);
      if (r == 0) continue;
      if (r < 0) return false;
      char tmp[65536];
      ssize_t n = c.recv_some(tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
  }

  void serve(const Conn& c) {
    std::string buf;
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(c, buf)) return;
    }
    auto head = test_support::parse_request_head(std::string_view(buf).substr(0, head_end));
    Request req{std::move(head.method), std::move(head.target), std::move(head.headers), {}};
    std::size_t length = 0;
    if (auto cl = req.header("content-length"); !cl.empty()) length = std::stoul(cl);
    if (req.header("expect") == "100-continue") {
      c.send_all("HTTP/1.1 100 Continue\r\n\r\n");
    }
    std::string body = buf.substr(head_end + 4);
    while (body.size() < length) {
      if (!read_more(c, body)) return;
    }
    req.body = body.substr(0, length);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    Response resp = handler_(req);
    if (resp.delay.count() > 0) {
      // Wait, but give up when the server stops or the client hangs up.
      auto until = std::chrono::steady_clock::now() + resp.delay;
      while (std::chrono::steady_clock::now() < until && !stopping()) {
        pollfd p{c.fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          char tmp[256];
          if (::recv(c.fd, tmp, sizeof tmp, MSG_DONTWAIT | MSG_PEEK) <= 0) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
    }
    if (resp.drop_connection) return;
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " Status\r\nContent-Type: " + resp.content_type +
                      "\r\nContent-Length: " + std::to_string(resp.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      resp.body;
    c.send_all(out);
  }

  Handler handler_;
  SSL_CTX* tls_ = nullptr;
  std::atomic<int> connections_{0};
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<Request> requests_;
};

}  // namespace testing_http
