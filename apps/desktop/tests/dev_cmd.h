// velquin-dev cmd as a whole process, as the tests that quit or kill a running application drive
// it: its requests through a pipe, its answers into a file.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "test_support/processes.h"

extern char** environ;

class DevCmd {
 public:
  // Starts `program` (velquin-dev) with "cmd"; its answers go to `out`.
  DevCmd(const char* program, const std::filesystem::path& out) {
    int in[2];
    if (::pipe(in) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* argv[] = {const_cast<char*>(program), const_cast<char*>("cmd"), nullptr};
    if (posix_spawn(&pid_, program, &fa, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    fd_ = in[1];
  }
  ~DevCmd() {
    if (fd_ >= 0) ::close(fd_);
    if (!ended_) kill();
  }
  DevCmd(const DevCmd&) = delete;
  DevCmd& operator=(const DevCmd&) = delete;

  // One request line.
  void send(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(fd_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // Ends it as a crash would, and waits for it.
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ended_ = true;
  }
  // Its exit code once it exited within `limit` (-1 when a signal ended it); none otherwise.
  std::optional<int> wait_exit(std::chrono::seconds limit) {
    int status = 0;
    if (!test_support::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return std::nullopt;
    ended_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool ended_ = false;
};
