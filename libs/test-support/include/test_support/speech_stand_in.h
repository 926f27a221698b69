// A PocketSphinx-backed speech stand-in of tools/dev/stt (sphinx_whisper_server.py,
// sphinx_speechmatics_server.py) run by python3 on a free loopback port, in a process group of its
// own that ends with the test program; stopped with its group when the object goes away.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support/loopback_ports.h"
#include "test_support/processes.h"

namespace test_support {

class SpeechStandIn {
 public:
  // Starts `script` with --host 127.0.0.1 --port PORT and then `args` (--jsgf, --key, ...), and
  // waits up to `limit` for it to listen: the recogniser loads its model first, which is slow on
  // a busy machine.
  SpeechStandIn(const std::string& script, const std::vector<std::string>& args,
                std::chrono::seconds limit = std::chrono::seconds(60))
      : port_(free_port()) {
    std::vector<std::string> argv{"python3", script, "--host", "127.0.0.1", "--port", std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::setpgid(0, 0);
      ::execvp(raw[0], raw.data());
      ::_exit(127);
    }
    if (pid_ > 0) wait_until([this] { return listening(); }, limit);
  }
  ~SpeechStandIn() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  SpeechStandIn(const SpeechStandIn&) = delete;
  SpeechStandIn& operator=(const SpeechStandIn&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool listening() const { return port_open(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
};

}  // namespace test_support
