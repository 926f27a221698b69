#include "session_store/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/events.h"
#include "session_store/files.h"

namespace session_store {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "session_store::lock";
constexpr off_t kOpeningByte = 0;
constexpr off_t kInUseByte = 1;
// An opening that takes longer than this (a stopped process) is reported rather than awaited.
constexpr auto kOpeningWait = std::chrono::seconds(60);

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

bool held_elsewhere(int fd, off_t start, off_t len) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  return ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

// The open file is still the one the name stands for (a removal deletes the lock file while
// holding it; whoever waited on the old one must start again with a new one).
bool still_named(int fd, const fs::path& p) {
  struct stat a, b;
  if (::fstat(fd, &a) != 0 || a.st_nlink == 0) return false;
  return ::lstat(p.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

StoreLock& StoreLock::operator=(StoreLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    others_ = o.others_;
    o.fd_ = -1;
  }
  return *this;
}

void StoreLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void StoreLock::end_opening() {
  if (fd_ >= 0) (void)set_lock(fd_, F_UNLCK, kOpeningByte, 1);
}

vq::Result<StoreLock, StoreError> StoreLock::acquire(const fs::path& data_dir) {
  const fs::path path = data_dir / kLockName;
  const auto deadline = std::chrono::steady_clock::now() + kOpeningWait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == ELOOP) return vq::fail(StoreError::other(path.string() + " is a link; refusing to use it"));
      return vq::fail(StoreError::file(io_error_text(std::error_code(errno, std::generic_category()))));
    }
    StoreLock lock;
    lock.fd_ = fd;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
      return vq::fail(StoreError::other(path.string() + " is not an ordinary file"));

    const int err = set_lock(fd, F_WRLCK, kOpeningByte, 1);
    if (err != 0 && !busy(err)) {
      // A file system without these locks: the store still works, unguarded as before.
      diag::warn(kTarget, "the session database cannot be locked", {{"path", path.string()}, {"error", io_error_text(std::error_code(err, std::generic_category()))}});
      return lock;
    }
    if (busy(err)) {
      lock.release();
      if (std::chrono::steady_clock::now() >= deadline)
        return vq::fail(StoreError::other("the session database is being opened or deleted by another Velquin; try again"));
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
      continue;
    }
    if (!still_named(fd, path)) continue;  // removed while we waited: start with a new file
    lock.others_ = held_elsewhere(fd, kInUseByte, 1);
    (void)set_lock(fd, F_RDLCK, kInUseByte, 1);
    return lock;
  }
}

RemovalLock RemovalLock::try_take(const fs::path& data_dir) {
  RemovalLock r;
  r.path_ = data_dir / kLockName;
  const int fd = ::open(r.path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return r;  // none, or a link that the removal treats as a foreign entry
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return r;
  }
  const int err = set_lock(fd, F_WRLCK, kOpeningByte, 2);
  if (busy(err)) {
    ::close(fd);
    r.state_ = State::in_use;
    return r;
  }
  r.fd_ = fd;
  r.state_ = err == 0 ? State::held : State::none;
  return r;
}

RemovalLock::~RemovalLock() {
  if (fd_ >= 0) ::close(fd_);
}

int RemovalLock::remove_file() {
  if (state_ != State::held || fd_ < 0 || !still_named(fd_, path_)) return ENOENT;
  return ::unlink(path_.c_str()) == 0 ? 0 : errno;
}

}  // namespace session_store
