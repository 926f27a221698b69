// Child processes on Linux: fork and exec from one long-lived spawner thread, each child in its
// own process group with SIGKILL as its parent-death signal.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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
                             char* const* argv, const std::optional<std::uint64_t>& output_limit = std::nullopt) {
  if (output_limit) {
    // A write past the limit ends the program (SIGXFSZ), without leaving a core file behind.
    const struct rlimit size {*output_limit, *output_limit}, none {0, 0};
    ::setrlimit(RLIMIT_FSIZE, &size);
    ::setrlimit(RLIMIT_CORE, &none);
  }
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
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGXFSZ}) ::sigaction(s, &dfl, nullptr);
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

namespace {

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// "exit code 1", "killed by signal 9 (Killed)".
std::string describe_end(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::strsignal(sig);
    return "killed by signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : std::string());
  }
  return "ended";
}

}  // namespace

SystemProcesses::SystemProcesses() {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  spawner_ = std::thread([this] { spawner_loop(); });
}

SystemProcesses::~SystemProcesses() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake();
  cv_.notify_all();
  spawner_.join();
  // The parent-death signal has ended the children with the thread; reap them, and end any
  // member of their groups that did not get the signal.
  std::lock_guard lock(mutex_);
  for (auto& [pid, child] : children_) {
    if (child.running) {
      ::kill(-static_cast<pid_t>(pid), SIGKILL);
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      int status = 0;
      while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (child.pidfd >= 0) ::close(child.pidfd);
  }
  children_.clear();
  for (int fd : retired_pidfds_) ::close(fd);
  retired_pidfds_.clear();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void SystemProcesses::wake() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(wake_fd_, &one, sizeof one);
}

vq::Result<Started, std::string> SystemProcesses::spawn(const Command& command) {
  if (auto why = program_open_to_others(command.program)) return vq::fail("could not start: " + *why);
  auto request = std::make_shared<Request>();
  request->command = command;
  std::unique_lock lock(mutex_);
  if (closing_) return vq::fail(std::string("could not start: the application is shutting down"));
  queue_.push_back(request);
  wake();
  cv_.notify_all();
  cv_.wait(lock, [&] { return request->done; });
  return std::move(*request->result);
}

namespace {

// Reaps the child once it has ended (the pid when it was reaped, 0 while it runs, -1 when it is
// no child of ours any more). Before the reaping, while the ended child still holds its id and
// so its process group's, whatever it left running in that group is ended with it: a program
// the application ran leaves nothing behind (a process it started in the background, say).
pid_t reap_if_ended(pid_t pid, int* status) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return -1;
  if (info.si_pid != pid) return 0;
  ::kill(-pid, SIGKILL);
  pid_t r;
  while ((r = ::waitpid(pid, status, WNOHANG)) < 0 && errno == EINTR) {
  }
  return r;
}

}  // namespace

void SystemProcesses::reap_locked(Child& child, int status) {
  child.running = false;
  child.exit_reason = describe_end(status);
  if (child.pidfd >= 0) {
    retired_pidfds_.push_back(child.pidfd);
    child.pidfd = -1;
  }
}

void SystemProcesses::spawner_loop() {
  std::vector<pollfd> fds;
  std::vector<std::uint32_t> watched;
  while (true) {
    std::deque<std::shared_ptr<Request>> requests;
    {
      std::unique_lock lock(mutex_);
      // Descriptors of forgotten or reaped children are closed here, where nothing polls them.
      for (int fd : retired_pidfds_) ::close(fd);
      retired_pidfds_.clear();
      requests.swap(queue_);
      if (requests.empty() && closing_) return;
      if (wake_fd_ < 0 && requests.empty()) {
        // Without an eventfd there is nothing to poll: wait for requests only.
        cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        continue;
      }
    }
    for (const auto& r : requests) serve(r);
    if (!requests.empty()) continue;

    fds.clear();
    watched.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    {
      std::lock_guard lock(mutex_);
      for (const auto& [pid, child] : children_) {
        if (!child.running || child.pidfd < 0) continue;
        fds.push_back({child.pidfd, POLLIN, 0});
        watched.push_back(pid);
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR: look again
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
    }
    std::lock_guard lock(mutex_);
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto it = children_.find(watched[i - 1]);
      if (it == children_.end() || !it->second.running || it->second.pidfd != fds[i].fd) continue;
      int status = 0;
      if (reap_if_ended(static_cast<pid_t>(it->first), &status) > 0) reap_locked(it->second, status);
    }
  }
}

void SystemProcesses::serve(const std::shared_ptr<Request>& request) {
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
    return;
  }

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int report = fds.pipe[1];
    if (::setpgid(0, 0) != 0) note(report, 'G', errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) note(report, 'P', errno);
    // The application may have ended between fork and prctl: then no signal will come.
    if (::getppid() != parent) ::_exit(127);
    exec_child(report, fds.in, fds.out, exec.folder, exec.program, exec.argv.data(), c.output_limit);
  }

  const int fork_error = errno;
  fds.parent_side();
  if (pid < 0) {
    finish(vq::fail("could not start: " + errno_text(fork_error)));
    return;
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
    return;
  }
  {
    std::lock_guard lock(mutex_);
    Child child;
    // Not reaped yet, so the id is still this child's.
    child.pidfd = open_pidfd(pid);
    children_[static_cast<std::uint32_t>(pid)] = child;
  }
  finish(Started{static_cast<std::uint32_t>(pid), binding});
}

bool SystemProcesses::alive(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = children_.find(pid);
  if (it == children_.end() || !it->second.running) return false;
  // Where the kernel offers no pidfd the spawner thread cannot watch the child: look here.
  int status = 0;
  const pid_t r = reap_if_ended(static_cast<pid_t>(pid), &status);
  if (r == 0) return true;
  if (r > 0) {
    reap_locked(it->second, status);
  } else {
    // Reaped by someone else: it runs no more, and how it ended is not known.
    it->second.running = false;
    it->second.exit_reason = "ended";
    if (it->second.pidfd >= 0) retired_pidfds_.push_back(it->second.pidfd);
    it->second.pidfd = -1;
  }
  wake();
  return false;
}

std::optional<std::string> SystemProcesses::exit_reason(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = children_.find(pid);
  if (it == children_.end() || it->second.running) return std::nullopt;
  return it->second.exit_reason;
}

void SystemProcesses::stop(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = children_.find(pid);
  if (it == children_.end()) return;
  if (it->second.running) {
    // The child is not reaped yet, so its id (and its group's) cannot have been reused.
    if (::kill(-static_cast<pid_t>(pid), SIGKILL) != 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (it->second.pidfd >= 0) retired_pidfds_.push_back(it->second.pidfd);
  children_.erase(it);
  wake();
}

vq::Result<std::uint32_t, std::string> SystemProcesses::spawn_detached(const Command& command) {
  if (auto why = program_open_to_others(command.program)) return vq::fail("could not start: " + *why);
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
