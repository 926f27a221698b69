// Waiting for conditions and for processes to end, for tests that start programs.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// Polls `f` until it holds or `limit` has passed; true when it held (checked once more at the end).
template <class F>
bool wait_until(F f, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

// What /proc/PID/stat tells of one process.
struct ProcessStat {
  pid_t pid = 0;
  char state = '?';  // 'Z' for a zombie
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

// The stat of `pid`, or none once it is gone.
inline std::optional<ProcessStat> process_stat(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name, in parentheses, may hold anything: the fields follow its last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  ProcessStat s;
  s.pid = pid;
  rest >> s.state >> s.ppid >> s.pgrp;
  if (!rest) return std::nullopt;
  return s;
}

// Every process's stat, as far as it could be read.
inline std::vector<ProcessStat> process_stats() {
  std::vector<ProcessStat> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (const auto s = process_stat(static_cast<pid_t>(std::stol(name)))) out.push_back(*s);
  }
  return out;
}

// Gone, or a zombie waiting for whoever inherited it: either way it runs no more.
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  const auto s = process_stat(pid);
  return s && s->state == 'Z';
}

// Every member of the process group has ended (zombies awaiting their new parent count as ended).
inline bool group_gone(pid_t pgid) {
  if (::kill(-pgid, 0) != 0) return errno == ESRCH;
  for (const auto& s : process_stats()) {
    if (s.pgrp == pgid && s.state != 'Z') return false;
  }
  return true;
}

// Children of this test program that have ended and were never waited for.
inline std::vector<pid_t> unreaped_children() {
  std::vector<pid_t> out;
  for (const auto& s : process_stats()) {
    if (s.state == 'Z' && s.ppid == ::getpid()) out.push_back(s.pid);
  }
  return out;
}

}  // namespace test_support
