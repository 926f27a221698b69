// whisper.cpp's own whisper-server for the RealWhisper tests: the program and the model file
// that makes it answer one fixed sentence whatever the audio, found through VQ_WHISPER_SERVER and
// VQ_WHISPER_MODEL (tools/test.sh builds both with tools/dev/build-whisper-server.sh and sets
// them); a server started on a free loopback port; and a look at the processes running a program.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/loopback_ports.h"
#include "test_support/processes.h"

extern char** environ;

namespace test_support {

// What the fixed-sentence model makes the server answer (tools/dev/build-whisper-server.sh
// writes the model with this text).
inline constexpr const char* kWhisperSentence = "Hello, can you hear me? What is the budget for next quarter?";

inline constexpr const char* kRealWhisperSkip =
    "VQ_WHISPER_SERVER and VQ_WHISPER_MODEL are not set: tools/test.sh builds whisper-server "
    "(tools/dev/build-whisper-server.sh) and sets them";

// whisper.cpp's worker threads spin while they wait for each other: with several servers at once
// on a busy machine a request then takes half a minute instead of a fraction of a second. Waiting
// passively keeps them quick; the tests set this for the servers they and Velquin start.
inline constexpr const char* kThreadWaitVariable = "OMP_WAIT_POLICY";
inline constexpr const char* kThreadWaitPolicy = "PASSIVE";

struct RealWhisperFiles {
  std::filesystem::path program;  // whisper-server
  std::filesystem::path model;    // the fixed-sentence model file
};

// The file name under which a test places the model where Velquin looks for speech models:
// Velquin lists only "ggml-*.bin" files there (as whisper.cpp names them), so a model given
// under another name ("fixed.bin") is placed as "ggml-fixed.bin".
inline std::string installed_model_name(const RealWhisperFiles& files) {
  const std::string name = files.model.filename().string();
  const bool ggml = name.rfind("ggml-", 0) == 0 && name.size() > 9 && name.compare(name.size() - 4, 4, ".bin") == 0;
  return ggml ? name : "ggml-" + files.model.stem().string() + ".bin";
}

// Both variables set and not empty; otherwise none, and the test skips with kRealWhisperSkip.
inline std::optional<RealWhisperFiles> real_whisper_files() {
  const char* program = std::getenv("VQ_WHISPER_SERVER");
  const char* model = std::getenv("VQ_WHISPER_MODEL");
  if (!program || !*program || !model || !*model) return std::nullopt;
  return RealWhisperFiles{program, model};
}

// The pids of the processes whose program is `program` (compared after resolving links); zombies
// run no program and are not listed.
inline std::vector<pid_t> processes_running(const std::filesystem::path& program) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path want = fs::canonical(program, ec);
  std::vector<pid_t> out;
  if (ec) return out;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code each;
    const fs::path exe = fs::read_symlink(e.path() / "exe", each);
    if (!each && exe == want) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// A process's command line, one item per argument (empty once it has ended).
inline std::vector<std::string> command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  return args;
}

// whisper-server started as a user runs it ("-m MODEL --host 127.0.0.1 --port PORT -l en -sns")
// on a free port (or on `port`: a server started again where the last one was), in a process
// group of its own that ends with the test program; ended with its group when the object goes
// away. listening() tells whether it came up.
class RealWhisperServer {
 public:
  explicit RealWhisperServer(const RealWhisperFiles& files, std::chrono::seconds limit = std::chrono::seconds(60),
                             int port = 0)
      : port_(port > 0 ? port : free_port()) {
    std::vector<std::string> argv{files.program.string(), "-m", files.model.string(), "--host", "127.0.0.1",
                                  "--port", std::to_string(port_), "-l", "en", "-sns"};
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    const std::string wait = std::string(kThreadWaitVariable) + "=" + kThreadWaitPolicy;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind(std::string(kThreadWaitVariable) + "=", 0) != 0) env.push_back(*e);
    }
    env.push_back(const_cast<char*>(wait.c_str()));
    env.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::setpgid(0, 0);
      // The server reports every request on its standard streams; the tests read its answers.
      if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execve(raw[0], raw.data(), env.data());
      ::_exit(127);
    }
    if (pid_ > 0) wait_until([this] { return listening() || ended(); }, limit);
  }
  ~RealWhisperServer() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  RealWhisperServer(const RealWhisperServer&) = delete;
  RealWhisperServer& operator=(const RealWhisperServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool listening() const { return port_open(port_); }

 private:
  bool ended() const { return process_gone(pid_); }

  int port_;
  pid_t pid_ = -1;
};

}  // namespace test_support
