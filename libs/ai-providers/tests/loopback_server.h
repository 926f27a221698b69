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

// What the server saw of one connection, kept for a failing check to tell: whether a whole
// request came, how the handler's writes went and how the connection ended. Written on the
// connection's thread, read on the test's.
class ConnectionLog {
 public:
  using Clock = std::chrono::steady_clock;
  enum class End {
    Open,                 // still served
    PeerClosedEarly,      // the client closed it (or it broke) before a whole request came: no handler ran
    NoRequestInTime,      // no whole request within the server's wait, or the server stopped: no handler ran
    HandlerReturned,      // the handler ran and returned; the server closed the connection
  };

  explicit ConnectionLog(Clock::time_point server_start) : server_start_(server_start) {}
  void accepted();
  void request_read(std::string method, std::string target);
  void ended_before_request(End end, std::size_t bytes_read, int error);
  void wrote(std::size_t bytes);
  void write_failed(int error);
  void peer_closed_seen();
  void handler_returned();

  End end() const;
  // "accepted at +0.25 s; the client closed it at +0.35 s before a whole request (0 bytes of one):
  // no handler ran", or "accepted at +0.01 s; POST /chat/completions at +0.02 s; 37 writes (2012
  // bytes) went through, the last at +0.41 s; the next failed at +0.42 s (Broken pipe); the handler
  // returned at +0.42 s", with times from the server's start.
  std::string text() const;

 private:
  std::string at(Clock::time_point t) const;

  const Clock::time_point server_start_;
  mutable std::mutex mutex_;
  Clock::time_point accepted_at_{}, request_at_{}, last_write_at_{}, failed_at_{}, peer_closed_at_{}, ended_at_{};
  std::string request_;
  End end_ = End::Open;
  std::size_t early_bytes_ = 0;
  int early_error_ = 0;
  std::size_t writes_ = 0, bytes_ = 0;
  int write_error_ = 0;
  bool write_failed_ = false, peer_closed_ = false;
};

class Connection {
 public:
  explicit Connection(int fd, const std::atomic<bool>* stopping, ConnectionLog* log = nullptr)
      : fd_(fd), stopping_(stopping), log_(log) {}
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
  ConnectionLog* log_;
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
  // Connections the client closed (or that broke) before a whole request came: no handler ran
  // for them. A client that gives up before its request is sent hangs up so.
  std::size_t closed_before_request() const;
  // What the server saw of each connection, one line each ("no connection came" for none), and
  // the time now from the server's start: for a failing check's message.
  std::string account() const;

 private:
  void accept_loop();
  void serve(int fd, ConnectionLog& log);

  std::string host_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<HttpRequest> requests_;
  std::vector<std::shared_ptr<ConnectionLog>> logs_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Helpers for writing answers.
std::string sse_data(std::string_view payload);  // "data: PAYLOAD\n\n"

}  // namespace testing_support
