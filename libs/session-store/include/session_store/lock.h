// How the stores and the removals of one data folder keep out of each other's way, across
// processes.
//
// Whether the database is in use is told by locks on the database file itself, which no one can
// take away by deleting or replacing some other file:
// - an open store holds a shared lock on one byte of "velquin.db", far from the bytes SQLite
//   locks, for as long as it is open;
// - SQLite's own connections hold their shared lock on "velquin.db" and on "velquin.db-shm"
//   while they are open in write-ahead-log mode.
// A removal deletes the database files only when it can take the first exclusively and finds
// none of SQLite's held; when it cannot tell (a file it cannot open), it leaves them.
//
// The lock file "velquin.db.lock" beside the database orders the openings: a store holds it
// exclusively while it creates, checks, recovers or migrates the database, so no opening sees
// another one's half-made file, and a removal holds it exclusively while it deletes, so no store
// opens meanwhile. An open store that finds the lock file gone makes it again.
//
// All of these are open-file-description locks: tied to the open file rather than to the
// process, so two stores in one process count as two.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "platform/result.h"
#include "session_store/error.h"

namespace session_store {

inline constexpr const char* kLockName = "velquin.db.lock";

// A descriptor on a file SQLite may hold record locks on (the database, its shared-memory
// file). Record locks belong to the process, and closing any descriptor of a file drops all of
// them, SQLite's included: so a FileHandle closes its descriptor only once no other FileHandle
// of this process is open on the same file, and keeps it aside until then.
class FileHandle {
 public:
  FileHandle() = default;
  ~FileHandle() { close(); }
  FileHandle(FileHandle&& o) noexcept;
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Opens `path` (flags as for open(2); O_CLOEXEC and O_NOFOLLOW are added). On failure the
  // handle is closed and error() is the error number.
  static FileHandle open(const std::filesystem::path& path, int flags, mode_t mode = 0600);
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int error() const { return err_; }
  // The name still stands for this open file (nobody deleted or replaced it meanwhile).
  bool still_named(const std::filesystem::path& path) const;
  void close();

 private:
  int fd_ = -1;
  int err_ = 0;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

class StoreLock {
 public:
  StoreLock() = default;
  ~StoreLock() { release(); }
  StoreLock(StoreLock&& o) noexcept;
  StoreLock& operator=(StoreLock&& o) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // Takes the opening lock, waiting for another opening or a removal to finish. The lock file is
  // created when missing; one that is a link, a folder or cannot be opened is refused with a
  // message that names it.
  static vq::Result<StoreLock, StoreError> acquire(const std::filesystem::path& data_dir);

  // Another open store, of this process or another, has the database at `db_path` open.
  bool others_hold(const std::filesystem::path& db_path) const;
  // Marks the database file as in use for as long as this lock lives; called once the file is
  // the one the store keeps (after any recovery).
  vq::Result<void, StoreError> hold_database(const std::filesystem::path& db_path);
  // The database file this lock marks as in use still bears its name.
  bool database_still_named(const std::filesystem::path& db_path) const { return db_.still_named(db_path); }
  // A read-only descriptor of the database file this lock marks (-1 before hold_database).
  int database_fd() const { return db_.fd(); }
  // The opening is over: other stores may open the database now.
  void end_opening();
  // Makes the lock file again when its name no longer stands for the file this lock holds.
  // A name taken by something else (a link, a folder) is left alone.
  void keep_lock_file();
  // This opening created the lock file.
  bool made_lock_file() const { return made_; }
  // Deletes the lock file this opening made, while still holding it, and lets go of everything:
  // a refused opening leaves the folder as it found it.
  void release_and_forget_lock_file();
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  std::filesystem::path path_;  // the lock file
  int fd_ = -1;
  bool made_ = false;
  FileHandle db_;
};

// What a removal found when it asked for the database files.
class RemovalLock {
 public:
  enum class State {
    free,     // no store has the database open, and none can open it while this lock lives
    in_use,   // a store has it open, or is opening it
    in_use_by_another_program,  // no store, but another SQLite program has it open
    unknown,  // a file that would tell could not be opened: treated as in use
  };
  RemovalLock() = default;
  RemovalLock(RemovalLock&&) noexcept = default;
  RemovalLock& operator=(RemovalLock&&) = delete;

  // A dry run takes the same locks but creates no lock file.
  static RemovalLock take(const std::filesystem::path& data_dir, bool dry_run);
  State state() const { return state_; }
  // For `unknown`: which file could not be checked, and why.
  const std::string& why() const { return why_; }
  // This removal made the lock file (there was none): it is not the store's, and goes quietly.
  bool made_lock_file() const { return made_; }
  // Deletes the lock file while still holding it (stores waiting for it then make a new one):
  // when no store has the database open, or when this removal made it. 0 or the error number;
  // ENOENT when this removal does not hold it.
  int remove_lock_file();

 private:
  State state_ = State::free;
  bool made_ = false;
  std::string why_;
  std::filesystem::path path_;
  FileHandle lock_file_, db_;
};

}  // namespace session_store
