// Another account on this computer, for tests of what Velquin does on a shared computer: its
// listening sockets, and a plain HTTP server on one that counts who connects.
// Making them needs root: the test forks a child that becomes the account "nobody" (uid and gid
// 65534, no supplementary groups: what `setpriv --reuid=65534 --regid=65534 --clear-groups`
// does), which opens the socket and hands it back over a Unix socket. The socket stays that
// account's (the system's table of sockets names it as the owner) while the test serves it.
// Without root, available() is false and the test skips with skip_reason().
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace test_support::other_account {

inline constexpr uid_t kUid = 65534;

// Becomes the other account: what the child processes below do first.
inline bool become_other() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kUid, kUid, kUid) == 0 && ::setresuid(kUid, kUid, kUid) == 0;
}

// Whether this process can act as the other account (root, with uid 65534 mapped), tried once.
inline bool available() {
  static const bool can = [] {
    if (::geteuid() != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(become_other() ? 0 : 1);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return can;
}
inline const char* skip_reason() {
  return "needs root that can act as a second account (uid 65534), the way setpriv --reuid=65534 does";
}

// What Velquin says of a port another account listens on.
inline std::string refusal(int port) {
  return "Another account on this computer is using port " + std::to_string(port) +
         "; Velquin will not send your meeting there. Pick another port.";
}

// One byte carrying one file descriptor over a Unix socket.
struct FdMessage {
  char byte = 'f';
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  FdMessage() {
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

// Makes the folder `dir` as the other account (as it would make one first), with `mode` as given
// (no umask). False when it fails or this process cannot switch accounts.
inline bool make_folder_as_other(const char* dir, mode_t mode) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!become_other()) ::_exit(1);
    ::umask(0);
    ::_exit(::mkdir(dir, mode) == 0 ? 0 : 2);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `make` in a child process as the other account and returns the file descriptor it makes
// (-1 when it fails or this process cannot switch accounts).
inline int make_as_other(const std::function<int()>& make) {
  if (!available()) return -1;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pair[0]);
    if (!become_other()) ::_exit(1);
    const int fd = make();
    if (fd < 0) ::_exit(2);
    FdMessage m;
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ::_exit(::sendmsg(pair[1], &m.msg, 0) == 1 ? 0 : 3);
  }
  ::close(pair[1]);
  int fd = -1;
  if (pid > 0) {
    FdMessage m;
    if (::recvmsg(pair[0], &m.msg, MSG_CMSG_CLOEXEC) == 1) {
      if (cmsghdr* c = CMSG_FIRSTHDR(&m.msg); c && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(pair[0]);
  return fd;
}

// A TCP socket listening on `host` ("127.0.0.1", "0.0.0.0", "::1", "::") at `port` (0: the
// kernel's choice, written back), opened by this process's account; with `listening` false only
// bound (the port is taken, nothing listens yet: listen(2) on it later); an IPv6 socket with
// `v6only` takes no IPv4 connection (IPV6_V6ONLY), else it takes both. -1 when it cannot be had.
inline int listen_at(const char* host, int& port, bool listening = true, bool v6only = false) {
  const bool v6 = std::strchr(host, ':') != nullptr;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (v6) {
    const int only = v6only ? 1 : 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) return ::close(fd), -1;
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, host, &a->sin6_addr) != 1) return ::close(fd), -1;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host, &a->sin_addr) != 1) return ::close(fd), -1;
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (listening && ::listen(fd, 64) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// The same socket opened by the other account.
inline int listen_as_other(const char* host, int& port, bool listening = true, bool v6only = false) {
  int chosen = port;
  // The port the kernel chose is read back from the socket the child hands over.
  const int fd = make_as_other([&] { return listen_at(host, chosen, listening, v6only); });
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return ::close(fd), -1;
  port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// Serves a listening socket: every connection gets a plain HTTP 200 answer with `body` (JSON)
// and is counted. connections() counts those accepted and those still waiting to be, as one
// consistent figure: what reached the socket up to the moment it is asked.
class CountingServer {
 public:
  explicit CountingServer(int listen_fd, std::string body = R"({"text":"hello","status":"ok"})")
      : fd_(listen_fd), body_(std::move(body)) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { serve(); });
  }
  ~CountingServer() {
    if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int f : stop_)
      if (f >= 0) ::close(f);
    if (fd_ >= 0) ::close(fd_);
  }
  CountingServer(const CountingServer&) = delete;
  CountingServer& operator=(const CountingServer&) = delete;

  int connections() {
    std::lock_guard lock(mutex_);
    pollfd p{fd_, POLLIN, 0};
    const int pending = ::poll(&p, 1, 0) > 0 ? 1 : 0;
    return accepted_ + pending;
  }
  // Bytes the connections sent.
  std::size_t bytes() const { return bytes_.load(); }

 private:
  void serve() {
    while (true) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      int c;
      {
        std::lock_guard lock(mutex_);
        c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
      }
      answer(c);
      ::close(c);
    }
  }
  void answer(int c) {
    std::string got;
    char buf[8192];
    // The request's head and whatever follows it promptly; the answer does not wait for more.
    while (got.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    bytes_ += got.size();
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
  }

  int fd_;
  std::string body_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  int accepted_ = 0;
  std::atomic<std::size_t> bytes_{0};
};


// What reached a listening socket nobody served yet: the connections waiting on it, taken now,
// and the bytes they had sent. (A program that accepts a connection makes it its own account's:
// a test that serves the other account's socket in its own process would make it the test's, so
// tests of a connection's far end leave it waiting until they count.)
struct Waiting {
  int connections = 0;
  std::size_t bytes = 0;
};
inline Waiting take_waiting(int listen_fd) {
  Waiting w;
  ::fcntl(listen_fd, F_SETFL, O_NONBLOCK);
  int c;
  while ((c = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
    ++w.connections;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) w.bytes += static_cast<std::size_t>(n);
    ::close(c);
  }
  return w;
}

// Another account's program racing for a port: as that account, a child process listens on
// 127.0.0.1:port for `open` microseconds, takes every connection that came in, closes the port for
// `closed` microseconds, and so on, reading whatever its connections send. A check of who listens
// made a moment before a connection is then as likely to see nobody as to see it. stop() ends the
// child and gives what reached it. (The child does only system calls: it is forked from a process
// with threads.)
class RacingListener {
 public:
  struct Tally {
    std::size_t bytes = 0;        // what its connections sent it
    std::size_t connections = 0;  // connections it took
    std::size_t rounds = 0;       // times it listened
  };

  RacingListener(int port, long open_us = 50, long closed_us = 50) {
    if (!available() || ::pipe2(stop_, O_CLOEXEC) != 0 || ::pipe2(out_, O_CLOEXEC) != 0) return;
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(stop_[1]);
      ::close(out_[0]);
      ::close(ready[0]);
      if (!become_other()) ::_exit(1);
      run(port, open_us, closed_us, ready[1]);
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    // The child says when it first listened, so a test starts while the race is on.
    started_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~RacingListener() { stop(); }
  RacingListener(const RacingListener&) = delete;
  RacingListener& operator=(const RacingListener&) = delete;

  bool started() const { return started_; }

  Tally stop() {
    if (pid_ > 0) {
      (void)!::write(stop_[1], "x", 1);
      std::size_t got = 0;
      auto* p = reinterpret_cast<char*>(&tally_);
      while (got < sizeof tally_) {
        const ssize_t n = ::read(out_[0], p + got, sizeof tally_ - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      for (int* f : {&stop_[0], &stop_[1], &out_[0], &out_[1]}) {
        if (*f >= 0) ::close(*f);
        *f = -1;
      }
    }
    return tally_;
  }

 private:
  static void pause_us(long us) {
    timespec t{us / 1000000, (us % 1000000) * 1000};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
  }

  void run(int port, long open_us, long closed_us, int ready) {
    constexpr int kMax = 512;
    int conns[kMax];
    int count = 0;
    Tally t;
    char buf[16384];
    auto drain = [&](int c) {
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT)) > 0) t.bytes += static_cast<std::size_t>(n);
    };
    while (true) {
      pollfd s{stop_[0], POLLIN, 0};
      if (::poll(&s, 1, 0) > 0) break;
      int p = port;
      const int fd = listen_at("127.0.0.1", p);
      if (fd >= 0 && ::fcntl(fd, F_SETFL, O_NONBLOCK) == 0) {
        ++t.rounds;
        if (ready >= 0) {
          (void)!::write(ready, "r", 1);
          ::close(ready);
          ready = -1;
        }
        pause_us(open_us);
        int c;
        while ((c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          ++t.connections;
          if (count == kMax) {
            drain(conns[0]);
            ::close(conns[0]);
            std::memmove(conns, conns + 1, sizeof(int) * (kMax - 1));
            --count;
          }
          conns[count++] = c;
        }
      }
      if (fd >= 0) ::close(fd);
      for (int i = 0; i < count; ++i) drain(conns[i]);
      pause_us(closed_us);
    }
    for (int i = 0; i < count; ++i) {
      drain(conns[i]);
      ::close(conns[i]);
    }
    if (ready >= 0) ::close(ready);
    (void)!::write(out_[1], &t, sizeof t);
  }

  pid_t pid_ = -1;
  bool started_ = false;
  int stop_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  Tally tally_;
};

}  // namespace test_support::other_account
