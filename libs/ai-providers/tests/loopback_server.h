// A small HTTP/1.1 server on a loopback address for tests and benchmarks: each connection is
// served on its own thread by a handler that writes the answer byte for byte, so tests can
// speak a peer's protocol exactly, drip bytes, stall, or watch the client hang up.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The value of the first header with this name (case-insensitive), or "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // Header names in order, lower-cased.
  std::vector<std::string> header_names() const;
};

class Connection {
 public:
  explicit Connection(int fd, const std::atomic<bool>* stopping) : fd_(fd), stopping_(stopping) {}
  // Writes raw bytes; returns false once the peer has gone.
  bool write(std::string_view bytes);
  // "HTTP/1.1 {status} ...", the content type, "Connection: close", extra headers, blank line.
  bool head(int status, std::string_view content_type = "application/json",
            const std::vector<std::pair<std::string, std::string>>& extra = {});
  // Writes the bytes one at a time.
  bool drip(std::string_view bytes);
  // Waits until the peer closes the connection, the server stops or the time runs out.
  // Returns true when the peer closed.
  bool wait_for_peer_close(std::chrono::milliseconds limit);
  bool peer_gone() const { return broken_; }

 private:
  int fd_;
  const std::atomic<bool>* stopping_;
  bool broken_ = false;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const HttpRequest&, Connection&)>;

  explicit LoopbackServer(Handler handler, std::string host = "127.0.0.1");
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://HOST:PORT"
  std::string url() const;
  std::vector<HttpRequest> requests() const;
  std::size_t connections() const { return connections_.load(); }
  void set_handler(Handler handler);

 private:
  void accept_loop();
  void serve(int fd);

  std::string host_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Helpers for writing answers.
std::string sse_data(std::string_view payload);  // "data: PAYLOAD\n\n"

}  // namespace testing_support
