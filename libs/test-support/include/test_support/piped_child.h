// A child process the test talks to over two pipes, one each way: the test writes requests and
// reads answers, and ending its side of the requests is the child's cue to finish.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

namespace test_support {

class PipedChild {
 public:
  // Forks and runs `body(from_parent, to_parent)` in the child, with the two pipe ends it reads
  // and writes; the child ends when `body` returns (or execs and ends on its own).
  template <class F>
  explicit PipedChild(F body) {
    int down[2], up[2];
    if (::pipe(down) != 0) return;
    if (::pipe(up) != 0) {
      ::close(down[0]);
      ::close(down[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      body(down[0], up[1]);
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_ = down[1];
    from_ = up[0];
  }
  ~PipedChild() { finish(); }
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  // All of `bytes` into the child's requests; false when the child no longer reads them.
  bool write(std::string_view bytes) {
    return to_ >= 0 && ::write(to_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // One byte from the child; false when it closed its end or nothing came within `limit`.
  bool read_byte(char& c, std::chrono::milliseconds limit = std::chrono::minutes(1)) {
    pollfd p{from_, POLLIN, 0};
    if (from_ < 0 || ::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    return ::read(from_, &c, 1) == 1;
  }
  // Closes both pipes, so the child sees the end of its requests, and waits for it; true when it
  // exited with 0.
  bool finish() {
    if (pid_ <= 0) return false;
    ::close(to_);
    ::close(from_);
    to_ = from_ = -1;
    int status = 0;
    const bool ok = ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid_ = -1;
    return ok;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

}  // namespace test_support
