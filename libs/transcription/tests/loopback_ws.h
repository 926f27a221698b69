// A WebSocket server on 127.0.0.1 for tests, plain or over TLS. Each connection's opening
// request is recorded; the test's script then answers it (accepting or refusing the upgrade)
// and talks to the client frame by frame, so it can send exactly what a service sends: text
// and binary messages, pings, a close, or an abrupt end. One connection at a time.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <functional>
#include <optional>

#include "loopback_http.h"

namespace testing_ws {

using testing_http::Conn;

struct Frame {
  int opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string payload;
  bool masked = false;  // every client frame must be
};

struct Upgrade {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return {};
  }
};

// The server's side of one connection, handed to the script.
class Peer {
 public:
  Peer(const Conn& c, std::string buffered, const std::atomic<bool>& stop)
      : c_(c), buf_(std::move(buffered)), stop_(stop) {}

  // Completes the upgrade (101) or refuses it with `status`.
  bool accept(const Upgrade& up) {
    std::string key = up.header("sec-websocket-key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    unsigned char b64[64];
    EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
    return c_.send_all(std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: ") +
                       reinterpret_cast<char*>(b64) + "\r\n\r\n");
  }
  bool refuse(int status, const std::string& body = "") {
    return c_.send_all("HTTP/1.1 " + std::to_string(status) + " Refused\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }

  bool send(int opcode, std::string_view payload) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(payload.size()));
    } else if (payload.size() < 65536) {
      f.push_back(126);
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
      f.push_back(127);
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xFF));
    }
    f.append(payload);
    return c_.send_all(f);
  }
  bool text(std::string_view s) { return send(1, s); }

  // The next frame from the client (pongs included), or nothing when the client is gone, the
  // server stops or `wait` passes.
  std::optional<Frame> read(std::chrono::milliseconds wait = std::chrono::milliseconds(20'000)) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto f = parse()) return f;
      if (stop_ || std::chrono::steady_clock::now() > until) return std::nullopt;
      int r = c_.wait_readable(20);
      if (r < 0) return std::nullopt;
      if (r == 0) continue;
      char tmp[65536];
      ssize_t n = c_.recv_some(tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  // Reads frames until a text one arrives, recording binary ones in `binary`.
  std::optional<std::string> read_text(std::vector<std::string>* binary = nullptr) {
    for (;;) {
      auto f = read();
      if (!f || f->opcode == 8) return std::nullopt;
      if (f->opcode == 1) return f->payload;
      if (f->opcode == 2 && binary) binary->push_back(f->payload);
    }
  }

 private:
  std::optional<Frame> parse() {
    if (buf_.size() < 2) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(buf_.data());
    std::size_t len = b[1] & 0x7F, pos = 2;
    if (len == 126) {
      if (buf_.size() < 4) return std::nullopt;
      len = (static_cast<std::size_t>(b[2]) << 8) | b[3];
      pos = 4;
    } else if (len == 127) {
      if (buf_.size() < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
      pos = 10;
    }
    const bool masked = (b[1] & 0x80) != 0;
    if (buf_.size() < pos + (masked ? 4 : 0) + len) return std::nullopt;
    unsigned char mask[4] = {0, 0, 0, 0};
    if (masked) {
      std::memcpy(mask, b + pos, 4);
      pos += 4;
    }
    Frame f;
    f.opcode = b[0] & 0x0F;
    f.payload = buf_.substr(pos, len);
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
    f.masked = masked;
    buf_.erase(0, pos + len);
    return f;
  }

  const Conn& c_;
  std::string buf_;
  const std::atomic<bool>& stop_;
};

class LoopbackWsServer {
 public:
  using Script = std::function<void(const Upgrade&, Peer&)>;

  explicit LoopbackWsServer(Script script, SSL_CTX* tls = nullptr) : script_(std::move(script)), tls_(tls) {
    fd_ = test_support::listen_loopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackWsServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/v2") const {
    return (tls_ ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port_) + path;
  }
  int connections() const { return connections_.load(); }
  // The name the last TLS client asked for (server name indication); empty when none.
  std::string server_name() const {
    std::lock_guard lock(mutex_);
    return server_name_;
  }
  std::vector<Upgrade> upgrades() const {
    std::lock_guard lock(mutex_);
    return upgrades_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(fd_, nullptr, nullptr);
      if (fd < 0) continue;
      connections_++;
      Conn c{fd, nullptr};
      if (testing_http::start_tls(c, tls_)) {
        if (c.ssl) {
          const char* name = SSL_get_servername(c.ssl, TLSEXT_NAMETYPE_host_name);
          std::lock_guard lock(mutex_);
          server_name_ = name ? name : "";
        }
        serve(c);
      }
      testing_http::end_conn(c);
    }
  }

  void serve(const Conn& c) {
    std::string buf;
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (stop_) return;
      int r = c.wait_readable(20);
      if (r < 0) return;
      if (r == 0) continue;
      char tmp[4096];
      ssize_t n = c.recv_some(tmp, sizeof tmp);
      if (n <= 0) return;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    auto head = test_support::parse_request_head(std::string_view(buf).substr(0, head_end));
    Upgrade up;
    up.target = std::move(head.target);
    up.headers = std::move(head.headers);
    {
      std::lock_guard lock(mutex_);
      upgrades_.push_back(up);
    }
    Peer peer(c, buf.substr(head_end + 4), stop_);
    script_(up, peer);
  }

  Script script_;
  SSL_CTX* tls_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Upgrade> upgrades_;
  std::string server_name_;
};

}  // namespace testing_ws
