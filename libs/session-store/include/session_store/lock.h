// The store's lock file "velquin.db.lock" in the data folder, shared by every process that
// opens the store or removes its files. Two byte-range locks tied to the open file (not to the
// process, so two stores in one process count as two):
// - the opening lock, held exclusively while a store creates, checks, recovers or migrates the
//   database, so no opening ever sees another one's half-made file;
// - the in-use lock, held shared for as long as a store is open, so a removal can tell that the
//   database is in use and leave it where it is.
// A removal holds both exclusively while it deletes the files, and deletes the lock file last.
#pragma once

#include <filesystem>
#include <string>

#include "platform/result.h"
#include "session_store/error.h"

namespace session_store {

inline constexpr const char* kLockName = "velquin.db.lock";

class StoreLock {
 public:
  StoreLock() = default;
  ~StoreLock() { release(); }
  StoreLock(StoreLock&& o) noexcept : fd_(o.fd_), others_(o.others_) { o.fd_ = -1; }
  StoreLock& operator=(StoreLock&& o) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // Takes the opening lock, waiting for another opening or a removal to finish, then the in-use
  // lock. The lock file is created when missing; a lock file that is a link is refused.
  static vq::Result<StoreLock, StoreError> acquire(const std::filesystem::path& data_dir);

  // Another open store held the database when this lock was taken.
  bool others_hold() const { return others_; }
  // The opening is over: other stores may open the database now.
  void end_opening();
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  bool others_ = false;
};

// What a removal found when it asked for the lock.
class RemovalLock {
 public:
  enum class State {
    none,    // no lock file: no store of this build has the folder open
    held,    // no store is open or opening; none can open until this lock is gone
    in_use,  // a store has the database open, or is opening it
  };
  RemovalLock() = default;
  ~RemovalLock();
  RemovalLock(RemovalLock&& o) noexcept : state_(o.state_), fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  RemovalLock& operator=(RemovalLock&&) = delete;

  static RemovalLock try_take(const std::filesystem::path& data_dir);
  State state() const { return state_; }
  // Deletes the lock file while still holding it (stores waiting for it then make a new one);
  // 0 or the error number.
  int remove_file();

 private:
  State state_ = State::none;
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace session_store
