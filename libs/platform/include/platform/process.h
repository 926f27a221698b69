// Child processes that belong to this application: started from an argument vector (no shell, no
// PATH search), with the standard streams on the null device or a log file, each in its own
// process group, and bound to this process so that they end when it ends, even when it is
// killed. Stopping a child ends its whole process group, and so does the child's own end: what it
// left running in its group (a process it started in the background) is ended as it is reaped.
// Detached processes are the other kind: programs the user keeps running after the application
// ends (a local model server of its own). The application keeps no record of them.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.h"

namespace platform::process {

struct Command {
  std::filesystem::path program;            // run as given; never searched on PATH
  std::vector<std::string> args;            // after the program name, each one argument
  std::filesystem::path working_dir;        // empty: the current folder
  // Standard output and error go here (appended) when set, else to the null device; standard
  // input always reads the null device.
  std::optional<std::filesystem::path> log_file;
  // When set, the program may make no file larger than this many bytes (its log included): a
  // write past it ends the program. For programs run only to read what they print.
  std::optional<std::uint64_t> output_limit;
};

// Why `program` must not be run: it, a link on the way to it, or a folder above any of them up to
// the user's home (or the root, outside the home) could be changed by another account (owned by
// one, or writable by the group or others; a sticky folder such as /tmp is shared on purpose and
// allowed). Such a program could be swapped for another one that then gets the meeting. None
// when it may be run (a missing program included: its start then fails as such).
std::optional<std::string> program_open_to_others(const std::filesystem::path& program);

struct Started {
  std::uint32_t pid = 0;
  // "ok" when the child is bound to this process's lifetime, else why it is not (the child runs
  // anyway, but may outlive a crash of this process).
  std::string binding;
};

class Processes {
 public:
  virtual ~Processes() = default;
  // Starts the program. The error is "could not start: " and the system's reason (also when the
  // program cannot be executed at all).
  virtual vq::Result<Started, std::string> spawn(const Command& command) = 0;
  // Whether the child still runs. Unknown ids give false.
  virtual bool alive(std::uint32_t pid) = 0;
  // How a child that ended by itself ended ("exit code 1", "killed by signal 9 (Killed)"); none
  // while it runs and for unknown ids. Kept until stop() forgets the child.
  virtual std::optional<std::string> exit_reason(std::uint32_t pid) = 0;
  // Ends the child's process group (SIGKILL), reaps the child and forgets it; harmless for an
  // exited or unknown child and when called twice.
  virtual void stop(std::uint32_t pid) = 0;
  // Starts the program detached: in a session and process group of its own, not a child of this
  // process, without a parent-death signal, so that it runs on when this process ends or its
  // process group is killed. Returns once the program has been executed, with its process id;
  // the error is "could not start: " and the system's reason (a missing or unexecutable program
  // included). The id is never signalled or reaped by this object.
  virtual vq::Result<std::uint32_t, std::string> spawn_detached(const Command& command) = 0;
};

// The system's processes. Every spawn happens on one long-lived thread owned by this object:
// the parent-death signal a child asks for fires when the thread that created it ends, so a
// short-lived caller thread must never create the child itself. The same thread watches every
// child (a pidfd each) and reaps it the moment it ends, so none lingers as a zombie. Destroying
// the object ends that thread, and with it every child still running.
class SystemProcesses : public Processes {
 public:
  SystemProcesses();
  ~SystemProcesses() override;
  SystemProcesses(const SystemProcesses&) = delete;
  SystemProcesses& operator=(const SystemProcesses&) = delete;

  vq::Result<Started, std::string> spawn(const Command& command) override;
  bool alive(std::uint32_t pid) override;
  std::optional<std::string> exit_reason(std::uint32_t pid) override;
  void stop(std::uint32_t pid) override;
  // Runs on the caller's thread: nothing of the detached program depends on the thread's life.
  vq::Result<std::uint32_t, std::string> spawn_detached(const Command& command) override;

 private:
  struct Request;
  struct Child {
    bool running = true;
    int pidfd = -1;           // readable once the child has ended; -1 where the kernel has none
    std::string exit_reason;  // once it has ended
  };
  void spawner_loop();
  void serve(const std::shared_ptr<Request>& request);
  void reap_locked(Child& child, int status);
  void wake();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Request>> queue_;
  bool closing_ = false;
  int wake_fd_ = -1;  // an eventfd: a request is queued, a pidfd is to close, or closing
  // Children until stop() forgets them; an ended one is reaped at once and never signalled again
  // (its id may belong to another process by then).
  std::map<std::uint32_t, Child> children_;
  std::vector<int> retired_pidfds_;  // closed by the spawner thread, which may be polling them
  std::thread spawner_;
};

// The application's one instance, created on first use and kept for the process's lifetime.
std::shared_ptr<Processes> system_processes();

// In memory, for tests: records every command, hands out ids from 1000 upwards, and runs or
// stops children only in its own bookkeeping. Detached starts are recorded apart (detached())
// and are neither running children nor stoppable.
class FakeProcesses : public Processes {
 public:
  vq::Result<Started, std::string> spawn(const Command& command) override;
  bool alive(std::uint32_t pid) override;
  std::optional<std::string> exit_reason(std::uint32_t pid) override;
  void stop(std::uint32_t pid) override;
  // Fails like spawn() while a spawn failure is set.
  vq::Result<std::uint32_t, std::string> spawn_detached(const Command& command) override;

  // The next spawns fail with this text (the full error, "could not start: ..."), until reset.
  void set_spawn_failure(std::optional<std::string> error);
  // The binding text the next spawns report (default "ok").
  void set_binding(std::string binding);
  // Called after each spawn with the new id (outside the fake's lock).
  void on_spawn(std::function<void(std::uint32_t, const Command&)> hook);
  // Marks a child as exited by itself, for the given reason.
  void exit(std::uint32_t pid, std::string reason = "exit code 1");

  std::vector<Command> commands() const;
  std::vector<std::uint32_t> running() const;
  std::vector<std::uint32_t> stopped() const;  // in the order stop() ended them
  std::vector<Command> detached() const;       // every detached start asked for, failed ones too

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::string binding_ = "ok";
  std::function<void(std::uint32_t, const Command&)> hook_;
  std::uint32_t next_ = 1000;
  std::vector<Command> commands_;
  std::map<std::uint32_t, bool> children_;
  std::map<std::uint32_t, std::string> exit_reasons_;
  std::vector<std::uint32_t> stopped_;
  std::vector<Command> detached_;
};

}  // namespace platform::process
