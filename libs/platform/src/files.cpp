#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

namespace platform::files {
namespace fs = std::filesystem;

namespace {
std::atomic<long long> g_fault{-1};

std::string errno_text(int err) { return std::strerror(err); }

std::string temp_name(const fs::path& target) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* digits = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  for (int i = 0; i < 10; ++i) suffix += digits[rng() % 36];
  return "." + target.filename().string() + ".tmp-" + suffix;
}

bool write_all(int fd, std::string_view data, int& err) {
  long long fault = g_fault.load();
  size_t limit = data.size();
  bool inject = false;
  if (fault >= 0 && static_cast<unsigned long long>(fault) < data.size()) {
    limit = static_cast<size_t>(fault);
    inject = true;
  }
  size_t off = 0;
  while (off < limit) {
    ssize_t n = ::write(fd, data.data() + off, limit - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  if (inject) {
    err = ENOSPC;
    return false;
  }
  return true;
}
}  // namespace

void set_write_fault_for_tests(long long bytes_before_failure) { g_fault.store(bytes_before_failure); }

bool is_symlink(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

vq::Result<void, std::string> write_file_atomic(const fs::path& target, std::string_view contents,
                                                const WriteOptions& options) {
  const std::string name = target.string();
  struct stat st {};
  mode_t mode = static_cast<mode_t>(options.mode);
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return vq::fail(name + ": refusing to write through a symbolic link");
    if (!S_ISREG(st.st_mode)) return vq::fail(name + ": not a regular file");
    mode = st.st_mode & 07777;
  }
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  if (options.create_parents) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return vq::fail(dir.string() + ": " + ec.message());
  }

  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir / temp_name(target);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return vq::fail(name + ": " + errno_text(errno));
  }
  if (fd < 0) return vq::fail(name + ": could not create a temporary file");
  ::fchmod(fd, mode);

  int err = 0;
  bool ok = write_all(fd, contents, err);
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return vq::fail(name + ": " + errno_text(err));
  }
  // The target may have become a link while we wrote; rename replaces the link itself,
  // never what it points to, but refuse anyway so the rule holds without exception.
  if (files::is_symlink(target)) {
    ::unlink(tmp.c_str());
    return vq::fail(name + ": refusing to write through a symbolic link");
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return vq::fail(name + ": " + errno_text(err));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

vq::Result<std::string, std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return vq::fail(path.string() + ": " + errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return vq::fail(path.string() + ": " + errno_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace platform::files
