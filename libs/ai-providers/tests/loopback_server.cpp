#include "loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "test_support/loopback_ports.h"

namespace testing_support {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return {};
}

bool HttpRequest::has_header(std::string_view name) const {
  const std::string want = lower(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == want; });
}

std::vector<std::string> HttpRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(lower(h.first));
  return names;
}

void ConnectionLog::accepted() {
  std::lock_guard lock(mutex_);
  accepted_at_ = Clock::now();
}

void ConnectionLog::request_read(std::string method, std::string target) {
  std::lock_guard lock(mutex_);
  request_at_ = Clock::now();
  request_ = method + " " + target;
}

void ConnectionLog::ended_before_request(End end, std::size_t bytes_read, int error) {
  std::lock_guard lock(mutex_);
  ended_at_ = Clock::now();
  end_ = end;
  early_bytes_ = bytes_read;
  early_error_ = error;
}

void ConnectionLog::wrote(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  last_write_at_ = Clock::now();
  writes_++;
  bytes_ += bytes;
}

void ConnectionLog::write_failed(int error) {
  std::lock_guard lock(mutex_);
  if (write_failed_) return;
  failed_at_ = Clock::now();
  write_failed_ = true;
  write_error_ = error;
}

void ConnectionLog::peer_closed_seen() {
  std::lock_guard lock(mutex_);
  if (peer_closed_) return;
  peer_closed_at_ = Clock::now();
  peer_closed_ = true;
}

void ConnectionLog::handler_returned() {
  std::lock_guard lock(mutex_);
  ended_at_ = Clock::now();
  end_ = End::HandlerReturned;
}

ConnectionLog::End ConnectionLog::end() const {
  std::lock_guard lock(mutex_);
  return end_;
}

std::string ConnectionLog::at(Clock::time_point t) const {
  char out[32];
  std::snprintf(out, sizeof out, "+%.3f s", std::chrono::duration<double>(t - server_start_).count());
  return out;
}

std::string ConnectionLog::text() const {
  std::lock_guard lock(mutex_);
  std::string out = "accepted at " + at(accepted_at_) + "; ";
  if (end_ == End::PeerClosedEarly || end_ == End::NoRequestInTime) {
    out += end_ == End::PeerClosedEarly ? "the client closed it" : "no whole request came";
    if (early_error_ != 0) out += std::string(" (") + std::strerror(early_error_) + ")";
    out += " at " + at(ended_at_) + " before a whole request (" + std::to_string(early_bytes_) +
           " bytes of one): no handler ran";
    return out;
  }
  if (request_.empty()) return out + "no whole request yet";
  out += request_ + " at " + at(request_at_) + "; " + std::to_string(writes_) + " writes (" + std::to_string(bytes_) +
         " bytes) went through";
  if (writes_ > 0) out += ", the last at " + at(last_write_at_);
  if (write_failed_) out += "; the next failed at " + at(failed_at_) + " (" + std::strerror(write_error_) + ")";
  if (peer_closed_) out += "; the client's close was read at " + at(peer_closed_at_);
  out += end_ == End::HandlerReturned ? "; the handler returned at " + at(ended_at_) : "; the handler is still running";
  return out;
}

bool Connection::write(std::string_view bytes) {
  while (!bytes.empty() && !broken_) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (log_) log_->write_failed(n < 0 ? errno : 0);
      broken_ = true;
      break;
    }
    if (log_) log_->wrote(static_cast<size_t>(n));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return !broken_;
}

bool Connection::head(int status, std::string_view content_type,
                      const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (!content_type.empty()) h += "Content-Type: " + std::string(content_type) + "\r\n";
  for (const auto& [k, v] : extra) h += k + ": " + v + "\r\n";
  h += "Connection: close\r\n\r\n";
  return write(h);
}

bool Connection::drip(std::string_view bytes) {
  for (char c : bytes) {
    if (!write(std::string_view(&c, 1))) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool Connection::wait_for_peer_close(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[512];
  while (!stopping_->load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    pollfd p{fd_, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
    int r = ::poll(&p, 1, std::min(left, 50));
    if (r > 0) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (log_) log_->peer_closed_seen();
        broken_ = true;
        return true;
      }
    }
  }
  return false;
}

LoopbackServer::LoopbackServer(Handler handler, std::string host) : host_(std::move(host)), handler_(std::move(handler)) {
  listen_fd_ = test_support::listen_loopback(port_, 64, host_.c_str());
  if (listen_fd_ < 0) throw std::runtime_error("cannot listen on " + host_);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  char c = 'x';
  [[maybe_unused]] auto w = ::write(wake_pipe_[1], &c, 1);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string LoopbackServer::url() const { return "http://" + host_ + ":" + std::to_string(port_); }

std::vector<HttpRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::size_t LoopbackServer::closed_before_request() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(logs_.begin(), logs_.end(), [](const auto& log) {
    return log->end() == ConnectionLog::End::PeerClosedEarly;
  }));
}

std::string LoopbackServer::account() const {
  std::vector<std::shared_ptr<ConnectionLog>> logs;
  {
    std::lock_guard lock(mutex_);
    logs = logs_;
  }
  char now[48];
  std::snprintf(now, sizeof now, "now +%.3f s",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
  std::string out = std::string("the stub server (") + now + ")";
  if (logs.empty()) return out + ": no connection came";
  for (std::size_t i = 0; i < logs.size(); ++i) out += "\nconnection " + std::to_string(i + 1) + ": " + logs[i]->text();
  return out;
}

void LoopbackServer::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connections_++;
    auto log = std::make_shared<ConnectionLog>(started_);
    log->accepted();
    std::lock_guard lock(mutex_);
    logs_.push_back(log);
    workers_.emplace_back([this, fd, log] { serve(fd, *log); });
  }
}

void LoopbackServer::serve(int fd, ConnectionLog& log) {
  std::string buf;
  char chunk[4096];
  // Why the last read_more() failed: the peer closed (or broke) the connection, or not.
  bool peer_closed = false;
  int read_error = 0;
  auto read_more = [&]() -> bool {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    while (true) {
      int r = ::poll(fds, 2, 5000);
      if (r <= 0 || fds[1].revents) return false;
      if (fds[0].revents) break;
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      peer_closed = true;
      read_error = n < 0 ? errno : 0;
      return false;
    }
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more()) {
      log.ended_before_request(peer_closed ? ConnectionLog::End::PeerClosedEarly : ConnectionLog::End::NoRequestInTime,
                               buf.size(), read_error);
      ::close(fd);
      return;
    }
  }
  HttpRequest req;
  std::string_view head(buf.data(), end);
  size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.find(' ', sp1 + 1);
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t le = head.find("\r\n", pos);
    if (le == std::string_view::npos) le = head.size();
    std::string_view line = head.substr(pos, le - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
    }
    pos = le + 2;
  }
  size_t length = 0;
  if (auto cl = req.header("content-length"); !cl.empty()) length = std::stoul(cl);
  const size_t body_start = end + 4;
  while (buf.size() < body_start + length) {
    if (!read_more()) break;
  }
  req.body = buf.substr(body_start, length);
  log.request_read(req.method, req.target);
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
    handler = handler_;
  }
  Connection conn(fd, &stopping_, &log);
  if (handler) handler(req, conn);
  log.handler_returned();
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

std::string sse_data(std::string_view payload) { return "data: " + std::string(payload) + "\n\n"; }

}  // namespace testing_support
