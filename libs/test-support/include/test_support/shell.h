// Running command lines through the shell, for tests that start programs as a user types them.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace test_support {

// `s` as one shell word, whatever it holds.
inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ShellOutcome {
  int status = -1;  // the exit code; -1 when it did not exit normally or did not start
  std::string out;  // standard output and standard error, as they came
};

// Runs `command` with /bin/sh and waits for it.
inline ShellOutcome run_shell(const std::string& command) {
  ShellOutcome r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[8192];
  while (std::fgets(buf, sizeof buf, p)) r.out += buf;
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace test_support
