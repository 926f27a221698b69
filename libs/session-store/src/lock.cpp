#include "session_store/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/events.h"
#include "session_store/files.h"

namespace session_store {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "session_store::lock";

// The lock file's bytes.
constexpr off_t kOpeningByte = 0;
constexpr off_t kInUseByte = 1;
// The database's byte an open store holds shared: well away from SQLite's own lock bytes
// (0x40000000 to 0x40000201), which it locks for its transactions.
constexpr off_t kDatabaseInUseByte = 0x50000000;
// SQLite's lock bytes on the database (its pending, reserved and shared bytes): a connection
// holds the shared range for as long as it is open in write-ahead-log mode.
constexpr off_t kSqliteLockStart = 0x40000000;
constexpr off_t kSqliteLockLength = 2 + 510;
// The byte of the shared-memory file every SQLite connection in write-ahead-log mode holds
// shared for as long as it is open.
constexpr off_t kSqliteShmAliveByte = 120 + 8;

// An opening or removal that takes longer than this (a stopped process) is reported rather than
// awaited.
constexpr auto kWait = std::chrono::seconds(60);

std::string os_error(int err) { return io_error_text(std::error_code(err, std::generic_category())); }

// Open-file-description locks: held by this open file, released when it is closed, and never
// dropped because another descriptor of the same file was closed.
int set_lock(int fd, short type, off_t start, off_t len) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool busy(int err) { return err == EAGAIN || err == EACCES; }

// Someone else (another open file, of this process or another, OFD or record lock) holds a
// lock on the range that an exclusive lock would conflict with. A check that fails counts as
// held.
bool held_elsewhere(int fd, off_t start, off_t len) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  return ::fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
}

bool names(int fd, const fs::path& p) {
  struct stat a, b;
  if (::fstat(fd, &a) != 0 || a.st_nlink == 0) return false;
  return ::lstat(p.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The descriptors FileHandles hold, by file, and those kept aside until the file's last handle
// goes.
struct OpenFile {
  dev_t dev;
  ino_t ino;
  int handles;
  std::vector<int> parked;
};

std::mutex& open_files_mutex() {
  static std::mutex m;
  return m;
}
std::vector<OpenFile>& open_files() {
  static std::vector<OpenFile> files;
  return files;
}

void pause_before_retry(std::chrono::milliseconds& pause) {
  std::this_thread::sleep_for(pause);
  pause = std::min(pause * 2, std::chrono::milliseconds(20));
}

}  // namespace

// ---- FileHandle ----

FileHandle::FileHandle(FileHandle&& o) noexcept : fd_(o.fd_), err_(o.err_), dev_(o.dev_), ino_(o.ino_) {
  o.fd_ = -1;
}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    err_ = o.err_;
    dev_ = o.dev_;
    ino_ = o.ino_;
    o.fd_ = -1;
  }
  return *this;
}

FileHandle FileHandle::open(const fs::path& path, int flags, mode_t mode) {
  FileHandle h;
  std::lock_guard guard(open_files_mutex());
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    h.err_ = errno;
    return h;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    h.err_ = errno;
    ::close(fd);
    return h;
  }
  h.fd_ = fd;
  h.dev_ = st.st_dev;
  h.ino_ = st.st_ino;
  auto& files = open_files();
  auto it = std::find_if(files.begin(), files.end(), [&](const OpenFile& f) { return f.dev == h.dev_ && f.ino == h.ino_; });
  if (it == files.end()) files.push_back({h.dev_, h.ino_, 1, {}});
  else it->handles++;
  return h;
}

bool FileHandle::still_named(const fs::path& path) const { return fd_ >= 0 && names(fd_, path); }

void FileHandle::close() {
  if (fd_ < 0) return;
  // Our own locks go now; the descriptor goes once no other handle is open on the file.
  (void)set_lock(fd_, F_UNLCK, 0, 0);
  std::lock_guard guard(open_files_mutex());
  auto& files = open_files();
  auto it = std::find_if(files.begin(), files.end(), [&](const OpenFile& f) { return f.dev == dev_ && f.ino == ino_; });
  if (it == files.end() || --it->handles == 0) {
    ::close(fd_);
    if (it != files.end()) {
      for (int parked : it->parked) ::close(parked);
      files.erase(it);
    }
  } else {
    it->parked.push_back(fd_);
  }
  fd_ = -1;
}

// ---- StoreLock ----

StoreLock::StoreLock(StoreLock&& o) noexcept
    : path_(std::move(o.path_)), fd_(o.fd_), made_(o.made_), db_(std::move(o.db_)) {
  o.fd_ = -1;
}

StoreLock& StoreLock::operator=(StoreLock&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    made_ = o.made_;
    db_ = std::move(o.db_);
    o.fd_ = -1;
  }
  return *this;
}

namespace {
// The locks go with an explicit unlock, not with the close: a child forked meanwhile shares the
// open file (until it execs or ends), and its copy would keep them held, passing for another
// Velquin.
void close_lock_file(int fd) {
  if (fd < 0) return;
  (void)set_lock(fd, F_UNLCK, 0, 0);
  ::close(fd);
}
}  // namespace

void StoreLock::release() {
  db_.close();
  close_lock_file(fd_);
  fd_ = -1;
}

void StoreLock::release_and_forget_lock_file() {
  if (made_ && fd_ >= 0 && names(fd_, path_)) (void)::unlink(path_.c_str());
  release();
}

void StoreLock::end_opening() {
  if (fd_ >= 0) (void)set_lock(fd_, F_UNLCK, kOpeningByte, 1);
}

vq::Result<StoreLock, StoreError> StoreLock::acquire(const fs::path& data_dir) {
  const fs::path path = data_dir / kLockName;
  auto unusable = [&](const std::string& why) {
    return vq::fail(StoreError::other("the session database's lock file " + path.string() + " cannot be used (" + why +
                                      "); remove it and try again"));
  };
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool made = fd >= 0;
    int err = made ? 0 : errno;
    if (!made && err == EEXIST) {
      fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      err = fd < 0 ? errno : 0;
      if (err == ENOENT) continue;  // removed between the two tries
    }
    if (fd < 0) {
      if (err == ELOOP)
        return vq::fail(StoreError::other(path.string() + " is a link; refusing to use it. Velquin makes that file "
                                          "itself: remove the link (what it points to is not needed) and try again"));
      struct stat folder;
      if (err == ENOENT && ::stat(data_dir.c_str(), &folder) != 0)
        return vq::fail(StoreError::other("the data folder " + data_dir.string() +
                                          " was deleted while Velquin was opening the session database (a purge or "
                                          "another program removed it); try again"));
      return unusable(os_error(err));
    }
    StoreLock lock;
    lock.path_ = path;
    lock.fd_ = fd;
    lock.made_ = made;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return unusable("it is not an ordinary file");

    err = set_lock(fd, F_WRLCK, kOpeningByte, 1);
    if (err != 0 && !busy(err)) {
      // A file system without these locks: the store still works, unguarded as before.
      diag::warn(kTarget, "the session database cannot be locked", {{"path", path.string()}, {"error", os_error(err)}});
      return lock;
    }
    if (busy(err)) {
      lock.release();
      if (std::chrono::steady_clock::now() >= deadline)
        return vq::fail(StoreError::other("the session database is being opened or deleted by another Velquin; try again"));
      pause_before_retry(pause);
      continue;
    }
    if (!names(fd, path)) continue;  // removed while we waited: start with a new file
    (void)set_lock(fd, F_RDLCK, kInUseByte, 1);
    return lock;
  }
}

bool StoreLock::others_hold(const fs::path& db_path) const {
  if (fd_ >= 0 && held_elsewhere(fd_, kInUseByte, 1)) return true;
  // Never waits: a FIFO or a device at the name would hold a plain open until someone writes.
  FileHandle db = FileHandle::open(db_path, O_RDONLY | O_NONBLOCK);
  struct stat st;
  if (db.is_open() && (::fstat(db.fd(), &st) != 0 || !S_ISREG(st.st_mode))) return false;
  return db.is_open() && held_elsewhere(db.fd(), kDatabaseInUseByte, 1);
}

vq::Result<void, StoreError> StoreLock::hold_database(const fs::path& db_path) {
  db_ = FileHandle::open(db_path, O_RDONLY | O_NONBLOCK);  // a shared lock needs no more
  if (!db_.is_open()) return vq::fail(StoreError::file(db_path.string() + ": " + os_error(db_.error())));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const int err = set_lock(db_.fd(), F_RDLCK, kDatabaseInUseByte, 1);
    if (err == 0) break;
    if (!busy(err)) {
      diag::warn(kTarget, "the session database cannot be locked", {{"path", db_path.string()}, {"error", os_error(err)}});
      return {};
    }
    // A removal is deleting the files: give it the time it takes.
    if (std::chrono::steady_clock::now() >= deadline)
      return vq::fail(StoreError::other("the session database is being opened or deleted by another Velquin; try again"));
    pause_before_retry(pause);
  }
  if (!db_.still_named(db_path)) {
    db_.close();
    return vq::fail(StoreError::other("the session database was deleted while it was being opened; try again"));
  }
  return {};
}

void StoreLock::keep_lock_file() {
  if (fd_ < 0 || names(fd_, path_)) return;
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;  // taken by something else, or the folder is gone
  if (set_lock(fd, F_RDLCK, kInUseByte, 1) != 0) {
    // A removal made it first and holds it: it sees this store through the database itself.
    ::close(fd);
    return;
  }
  diag::info(kTarget, "the session database's lock file was gone and was made again", {{"path", path_.string()}});
  close_lock_file(fd_);
  fd_ = fd;
}

// ---- RemovalLock ----

RemovalLock RemovalLock::take(const fs::path& data_dir, bool dry_run) {
  RemovalLock r;
  r.path_ = data_dir / kLockName;
  auto in_use = [&r] {
    r.state_ = State::in_use;
    return std::move(r);
  };
  auto in_use_elsewhere = [&r] {
    r.state_ = State::in_use_by_another_program;
    return std::move(r);
  };
  auto unknown = [&r](const fs::path& p, int err) {
    r.state_ = State::unknown;
    r.why_ = p.string() + ": " + os_error(err);
    return std::move(r);
  };

  // No store opens while the files go: the lock file is held exclusively (made when missing).
  r.lock_file_ = FileHandle::open(r.path_, O_RDWR);
  if (!r.lock_file_.is_open() && r.lock_file_.error() == ENOENT && !dry_run) {
    r.lock_file_ = FileHandle::open(r.path_, O_RDWR | O_CREAT | O_EXCL);
    r.made_ = r.lock_file_.is_open();
  }
  if (r.lock_file_.is_open()) {
    struct stat st;
    if (::fstat(r.lock_file_.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
      r.lock_file_.close();
    } else {
      const int err = set_lock(r.lock_file_.fd(), F_WRLCK, kOpeningByte, 2);
      if (busy(err)) return in_use();
      if (err != 0) r.lock_file_.close();
    }
  }
  // A lock file that is missing, a link, a folder or unreadable proves nothing either way; what
  // decides is the database itself.

  const fs::path db_path = data_dir / "velquin.db";
  struct stat st;
  if (::lstat(db_path.c_str(), &st) != 0) {
    if (errno != ENOENT) return unknown(db_path, errno);
  } else if (S_ISREG(st.st_mode)) {  // anything else is not the store's and stays anyway
    r.db_ = FileHandle::open(db_path, O_RDWR);
    const bool writable = r.db_.is_open();
    if (!writable) r.db_ = FileHandle::open(db_path, O_RDONLY);
    if (!r.db_.is_open()) return unknown(db_path, r.db_.error());
    if (writable) {
      const int err = set_lock(r.db_.fd(), F_WRLCK, kDatabaseInUseByte, 1);
      if (busy(err)) return in_use();
      if (err != 0) return unknown(db_path, err);
    } else if (held_elsewhere(r.db_.fd(), kDatabaseInUseByte, 1)) {
      return in_use();
    }
    // No store marks it: whoever holds the engine's locks is another program.
    if (held_elsewhere(r.db_.fd(), kSqliteLockStart, kSqliteLockLength)) return in_use_elsewhere();
  }

  const fs::path shm(db_path.string() + "-shm");
  if (::lstat(shm.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    FileHandle h = FileHandle::open(shm, O_RDONLY);
    if (!h.is_open()) return unknown(shm, h.error());
    if (held_elsewhere(h.fd(), kSqliteShmAliveByte, 1)) return in_use_elsewhere();
  }
  return r;
}

int RemovalLock::remove_lock_file() {
  if ((state_ != State::free && !made_) || !lock_file_.still_named(path_)) return ENOENT;
  return ::unlink(path_.c_str()) == 0 ? 0 : errno;
}

}  // namespace session_store
