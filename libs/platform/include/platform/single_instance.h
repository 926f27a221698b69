// One ordinary instance per user on this computer. The guard is a lock file held with flock in a
// folder of the user's alone (platform/folders.h, instance_dir); it is released with the holding
// process, however that ends. The "show" signal travels over a Unix socket in that folder, and
// both ends check the other's account (SO_PEERCRED): a socket another account opened there never
// receives a signal or a startup id, and a signal from another account is ignored.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

class SingleInstance {
 public:
  enum class State {
    None,   // no guard: a system call failed; the process runs as if it were alone
    Held,   // this process holds the guard and can wait for show signals
    Other,  // another process holds the guard and has been signalled
    // Another process holds the guard, but the show signal could not reach it: the socket is
    // another account's, or nothing answers there. The caller tells the user.
    Unreached,
  };

  // Tries to become the instance named `name` for `runtime_dir` (normally $XDG_RUNTIME_DIR).
  // A link at the lock's place is never followed: it is replaced by the lock file (the folder
  // is the user's own). When another process holds the guard, signals it once and returns
  // State::Other (State::Unreached when the signal could not be delivered); the signal
  // carries `startup_id` (the launcher's startup notification id, DESKTOP_STARTUP_ID), which
  // holds the time of the user's action that started this process.
  static SingleInstance acquire(std::string_view name, const std::filesystem::path& runtime_dir,
                                std::string_view startup_id = {});

  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) noexcept;
  ~SingleInstance();

  State state() const { return state_; }

  // Held only: a short note on the running instance for the starts that find it (its process id,
  // whether it has a tray icon), kept in the lock file. Replaces the one before.
  void set_note(std::string_view note);
  // Other and Unreached: the note the holder left, as it was when this start found it (empty
  // when it left none). At most kMaxNote bytes are read.
  const std::string& holder_note() const { return holder_note_; }
  static constexpr std::size_t kMaxNote = 4096;

  // Held only. Blocks until at least one show signal has arrived (true; signals that arrived
  // together count once, like an auto-reset event) or until stop() is called (false). Signals
  // sent before the first wait are kept and served by it. `startup_id`, when given, receives the
  // last startup notification id those signals carried (empty: none; an id that is not well
  // formed, printable ASCII without spaces and at most kMaxStartupId bytes, counts as none).
  bool wait_show(std::string* startup_id = nullptr);
  static constexpr std::size_t kMaxStartupId = 256;
  // Makes a running or later wait_show() return false. Thread-safe.
  void stop();

  // The show socket for `name` in `runtime_dir`; exposed for tests and diagnostics.
  static std::filesystem::path socket_path(std::string_view name, const std::filesystem::path& runtime_dir);

 private:
  struct Handles;
  explicit SingleInstance(State state, std::unique_ptr<Handles> handles = nullptr);
  State state_ = State::None;
  std::unique_ptr<Handles> handles_;
  std::string holder_note_;
};

}  // namespace platform
