// Child processes on Linux: fork and exec from one long-lived spawner thread, each child in its
// own process group with SIGKILL as its parent-death signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace platform::process {

namespace {

// What the child reports through its close-on-exec pipe before exec. An exec that succeeds
// closes the pipe with nothing more written.
struct ChildNote {
  // 'G' setpgid, 'P' parent-death signal, 'D' streams, 'C' working folder, 'E' exec; for a
  // detached start also 'S' setsid, 'F' the second fork, and 'I' the program's process id.
  char what;
  int error;  // errno, or the process id for 'I'
};

void note(int fd, char what, int error) {
  ChildNote n{what, error};
  // Best effort: the parent treats a short pipe as "nothing to report".
  [[maybe_unused]] auto w = ::write(fd, &n, sizeof n);
}

std::string errno_text(int e) { return std::strerror(e); }

// The last steps in a new child, after fork (async-signal-safe calls only): the standard streams,
// the working folder, nothing else of the application's open, default signal handling, exec.
// Any failure is noted on `report` and ends the child.
[[noreturn]] void exec_child(int report, int in_fd, int out_fd, const std::string& folder, const std::string& program,
                             char* const* argv) {
  if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(out_fd, 2) < 0) {
    note(report, 'D', errno);
    ::_exit(127);
  }
  if (!folder.empty() && ::chdir(folder.c_str()) != 0) {
    note(report, 'C', errno);
    ::_exit(127);
  }
  // Nothing else of the application's is handed to the program.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::sigaction(s, &dfl, nullptr);
  ::execve(program.c_str(), argv, environ);
  note(report, 'E', errno);
  ::_exit(127);
}

// The program's path, argument vector and working folder, prepared before fork (the child may
// only make async-signal-safe calls). `argv` points into `text`: neither copied nor moved.
struct ExecArgs {
  std::string program;
  std::string folder;
  std::vector<std::string> text;
  std::vector<char*> argv;

  explicit ExecArgs(const Command& c) : program(c.program.string()), folder(c.working_dir.string()) {
    text.push_back(program);
    text.insert(text.end(), c.args.begin(), c.args.end());
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;
};

// The streams and the report pipe of one start, all close-on-exec; closed again by the parent.
struct StartFds {
  int in = -1;
  int out = -1;
  int pipe[2] = {-1, -1};
  int error = 0;  // why opening failed; 0 when all are open

  explicit StartFds(const Command& c) {
    in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    out = c.log_file ? ::open(c.log_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)
                     : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (in < 0 || out < 0 || ::pipe2(pipe, O_CLOEXEC) != 0) error = errno;
  }
  ~StartFds() {
    for (int fd : {in, out, pipe[0], pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  StartFds(const StartFds&) = delete;
  StartFds& operator=(const StartFds&) = delete;
  // The parent keeps only the pipe's read end once the child exists.
  void parent_side() {
    for (int* fd : {&in, &out, &pipe[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
};

// The next note the child wrote on the report pipe; false at the pipe's end (the program was
// executed, the pipe being close-on-exec, or the child ended).
bool next_note(int fd, ChildNote& n) {
  while (true) {
    const ssize_t got = ::read(fd, &n, sizeof n);
    if (got < 0 && errno == EINTR) continue;
    return got == static_cast<ssize_t>(sizeof n);
  }
}

// The failure a child's note reports.
std::string start_failure(const ChildNote& n, const std::string& folder) {
  if (n.what == 'C') return "could not start: cannot enter the folder " + folder + ": " + errno_text(n.error);
  return "could not start: " + errno_text(n.error);
}

void wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

struct SystemProcesses::Request {
  Command command;
  bool done = false;
  std::optional<vq::Result<Started, std::string>> result;
};

SystemProcesses::SystemProcesses() : spawner_([this] { spawner_loop(); }) {}

SystemProcesses::~SystemProcesses() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  cv_.notify_all();
  spawner_.join();
  // The parent-death signal has ended the children with the thread; reap them, and end any
  // member of their groups that did not get the signal.
  std::lock_guard lock(mutex_);
  for (auto& [pid, running] : children_) {
    if (!running) continue;
    ::kill(-static_cast<pid_t>(pid), SIGKILL);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
    }
  }
  children_.clear();
}

vq::Result<Started, std::string> SystemProcesses::spawn(const Command& command) {
  auto request = std::make_shared<Request>();
  request->command = command;
  std::unique_lock lock(mutex_);
  if (closing_) return vq::fail(std::string("could not start: the application is shutting down"));
  queue_.push_back(request);
  cv_.notify_all();
  cv_.wait(lock, [&] { return request->done; });
  return std::move(*request->result);
}

void SystemProcesses::spawner_loop() {
  while (true) {
    std::shared_ptr<Request> request;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closing with nothing left to start
      request = queue_.front();
      queue_.pop_front();
    }

    auto finish = [&](vq::Result<Started, std::string> r) {
      std::lock_guard lock(mutex_);
      request->result.emplace(std::move(r));
      request->done = true;
      cv_.notify_all();
    };
    const Command& c = request->command;

    // Everything the child needs is prepared here: after fork only async-signal-safe calls.
    const ExecArgs exec(c);
    StartFds fds(c);
    if (fds.error != 0) {
      finish(vq::fail("could not start: " + errno_text(fds.error)));
      continue;
    }

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int report = fds.pipe[1];
      if (::setpgid(0, 0) != 0) note(report, 'G', errno);
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) note(report, 'P', errno);
      // The application may have ended between fork and prctl: then no signal will come.
      if (::getppid() != parent) ::_exit(127);
      exec_child(report, fds.in, fds.out, exec.folder, exec.program, exec.argv.data());
    }

    const int fork_error = errno;
    fds.parent_side();
    if (pid < 0) {
      finish(vq::fail("could not start: " + errno_text(fork_error)));
      continue;
    }

    std::string binding = "ok";
    std::optional<std::string> failure;
    ChildNote n{};
    while (next_note(fds.pipe[0], n)) {
      switch (n.what) {
        case 'G': binding = "setpgid failed: " + errno_text(n.error); break;
        case 'P': binding = "PR_SET_PDEATHSIG failed: " + errno_text(n.error); break;
        default: failure = start_failure(n, exec.folder); break;
      }
    }

    if (failure) {
      wait_for(pid);
      finish(vq::fail(*failure));
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      children_[static_cast<std::uint32_t>(pid)] = true;
    }
    finish(Started{static_cast<std::uint32_t>(pid), binding});
  }
}

bool SystemProcesses::alive(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = children_.find(pid);
  if (it == children_.end() || !it->second) return false;
  int status = 0;
  const pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
  if (r == 0) return true;
  // Exited (now reaped), or reaped by someone else: either way it runs no more.
  children_.erase(it);
  return false;
}

void SystemProcesses::stop(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = children_.find(pid);
  if (it == children_.end()) return;
  // The child is not reaped yet, so its id (and its group's) cannot have been reused.
  if (::kill(-static_cast<pid_t>(pid), SIGKILL) != 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
  }
  children_.erase(it);
}

vq::Result<std::uint32_t, std::string> SystemProcesses::spawn_detached(const Command& command) {
  const ExecArgs exec(command);
  StartFds fds(command);
  if (fds.error != 0) return vq::fail("could not start: " + errno_text(fds.error));

  // Twice forked: the first child starts a new session (a process group of its own, no
  // controlling terminal), forks the program and ends at once, so the program is nobody's child
  // here and can never take a terminal back. A forked child has no parent-death signal.
  const pid_t first = ::fork();
  if (first == 0) {
    const int report = fds.pipe[1];
    if (::setsid() < 0) {
      note(report, 'S', errno);
      ::_exit(127);
    }
    const pid_t program_pid = ::fork();
    if (program_pid == 0) exec_child(report, fds.in, fds.out, exec.folder, exec.program, exec.argv.data());
    if (program_pid < 0) {
      note(report, 'F', errno);
      ::_exit(127);
    }
    note(report, 'I', static_cast<int>(program_pid));
    ::_exit(0);
  }
  const int fork_error = errno;
  fds.parent_side();
  if (first < 0) return vq::fail("could not start: " + errno_text(fork_error));
  wait_for(first);

  // The pipe reaches its end when the program has been executed (close-on-exec) or has failed.
  std::optional<std::uint32_t> pid;
  std::optional<std::string> failure;
  ChildNote n{};
  while (next_note(fds.pipe[0], n)) {
    if (n.what == 'I') {
      pid = static_cast<std::uint32_t>(n.error);
    } else {
      failure = start_failure(n, exec.folder);
    }
  }
  if (failure) return vq::fail(*failure);
  if (!pid) return vq::fail(std::string("could not start: the starting process ended unexpectedly"));
  return *pid;
}

std::shared_ptr<Processes> system_processes() {
  static const std::shared_ptr<Processes> instance = std::make_shared<SystemProcesses>();
  return instance;
}

}  // namespace platform::process
