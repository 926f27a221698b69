/*
 * Reads and writes whole files and creates folders private to their owner. A write goes to a
 * temporary file beside the target, is synced, and is then renamed over it, so a reader that opens
 * the target sees either the old contents or the new. Reads accept regular files only and stop at
 * a byte limit. Failures come back as text that starts with the path concerned, and the read path
 * also carries a kind and the error number.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <random>

namespace platform::files {
namespace fs = std::filesystem;

namespace {
// Negative means no injected fault. It is shared by writes on all threads, hence atomic.
std::atomic<long long> g_fault{-1};

std::string errno_text(int err) { return std::strerror(err); }

std::string temp_name(const fs::path& target) {
  // One generator per thread, so generating names needs no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* digits = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  for (int i = 0; i < 10; ++i) suffix += digits[rng() % 36];
  // For notes.txt this gives .notes.txt.tmp- followed by ten random characters.
  return "." + target.filename().string() + ".tmp-" + suffix;
}

bool write_all(int fd, std::string_view data, int& err) {
  long long fault = g_fault.load();
  size_t limit = data.size();
  bool inject = false;
  // The fault fires only when it lies inside the data: with 5, a 10-byte write stops after 5 bytes
  // and fails, while a 5-byte write succeeds.
  if (fault >= 0 && static_cast<unsigned long long>(fault) < data.size()) {
    limit = static_cast<size_t>(fault);
    inject = true;
  }
  size_t off = 0;
  while (off < limit) {
    ssize_t n = ::write(fd, data.data() + off, limit - off);
    if (n < 0) {
      // A signal interrupted the call before anything was written, so it is retried. A short write
      // needs no special case, as the loop continues from off.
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
  // lstat looks at the link itself, where stat would look at its target.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

vq::Result<fs::path, std::string> resolve_links(const fs::path& path) {
  fs::path p = path;
  // As many hops as the kernel itself follows before it reports a loop.
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    // A path that does not exist is returned as it is, so a dangling link resolves to the place
    // where a new file would be created.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::string target(4096, '\0');
    ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0) return vq::fail(p.string() + ": " + errno_text(errno));
    // readlink cuts off long targets without an error, so a completely filled buffer has to count
    // as truncated.
    if (static_cast<size_t>(n) >= target.size()) return vq::fail(p.string() + ": the link's target is too long");
    target.resize(static_cast<size_t>(n));
    fs::path next(target);
    // A relative target starts from the folder that holds the link: /a/b pointing to c/d becomes
    // /a/c/d.
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return vq::fail(path.string() + ": " + errno_text(ELOOP));
}

vq::Result<void, std::string> create_private_folders(const fs::path& folder) {
  fs::path at;
  for (const auto& part : folder) {
    at /= part;
    // These parts stay in the path but name nothing to create; an empty part comes from a trailing
    // slash.
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    // The mode applies to folders made here; existing ones keep theirs.
    if (::mkdir(at.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    // stat follows links, so a link to a folder is accepted as a folder.
    if (err == EEXIST && ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // Something other than a folder is in the way, for which "File exists" would be a misleading
    // message.
    const int why = err == EEXIST ? ENOTDIR : err;
    std::string text = folder.string() + ": " + errno_text(why);
    errno = why;  // for callers that keep the number
    return vq::fail(std::move(text));
  }
  return {};
}

bool create_private_folders(const fs::path& folder, std::error_code& ec) {
  ec.clear();
  if (create_private_folders(folder).ok()) return true;
  // Relies on the other overload setting errno again just before it fails.
  ec = std::error_code(errno, std::generic_category());
  return false;
}

bool make_folder_private(const fs::path& folder) {
  struct stat st {};
  // A missing path, a link or a non-folder needs no change and counts as success.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
  // Left unchanged when already private, sticky like /tmp, or owned by another user; the result
  // tells whether group and others have no access.
  if ((st.st_mode & 077) == 0 || (st.st_mode & S_ISVTX) != 0 || st.st_uid != ::geteuid()) return (st.st_mode & 077) == 0;
  // Drops the group and other bits: 0755 becomes 0700.
  return ::chmod(folder.c_str(), st.st_mode & 07700) == 0;
}

vq::Result<void, std::string> write_file_atomic(const fs::path& requested, std::string_view contents,
                                                const WriteOptions& options) {
  fs::path target = requested;
  if (options.follow_links) {
    auto real = resolve_links(requested);
    if (!real.ok()) return vq::fail(real.error());
    // From here on the real file is the target, so the rename replaces that file and the link
    // survives.
    target = std::move(real).value();
  }
  const std::string name = target.string();
  struct stat st {};
  // The umask reduces the mode passed to open, so fchmod asks for the full mode once the file
  // exists.
  mode_t mode = static_cast<mode_t>(options.mode);
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return vq::fail(name + ": refusing to write through a symbolic link");
    if (!S_ISREG(st.st_mode)) return vq::fail(name + ": not a regular file");
    if (options.keep_mode) mode = st.st_mode & 07777;
  }
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  if (options.create_parents) {
    if (auto made = create_private_folders(dir); !made.ok()) return made;
  }

  fs::path tmp;
  int fd = -1;
  if (options.temporary_path) {
    tmp = options.temporary_path(target);
    // The same folder keeps the rename within one directory, and a different name keeps the unlink
    // below from deleting the target.
    if (tmp.parent_path() != target.parent_path() || tmp.filename() == target.filename())
      return vq::fail(name + ": the temporary file must be another file in the same folder");
    // Another process may create the name between the unlink and the open; EEXIST then leads to
    // another round.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
      // A leftover of a write that was stopped, or a link someone put there: removed, not used.
      struct stat old {};
      if (::lstat(tmp.c_str(), &old) == 0) {
        if (S_ISDIR(old.st_mode)) return vq::fail(tmp.string() + ": " + errno_text(EISDIR));
        if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return vq::fail(tmp.string() + ": " + errno_text(errno));
      }
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0 && errno != EEXIST) return vq::fail(tmp.string() + ": " + errno_text(errno));
    }
  } else {
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
      tmp = dir / temp_name(target);
      // O_EXCL refuses a name that is already taken, even by a link, so a collision just draws a
      // new name.
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0 && errno != EEXIST) return vq::fail(name + ": " + errno_text(errno));
    }
  }
  if (fd < 0) return vq::fail(name + ": could not create a temporary file");
  ::fchmod(fd, mode);

  int err = 0;
  bool ok = write_all(fd, contents, err);
  // Synced before the rename, since after a crash the target's name could otherwise refer to
  // incomplete data.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  // close can report a delayed write error; it is kept only if no earlier step failed.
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
  // The rename is a change to the folder, so the folder needs a sync of its own. Its outcome does
  // not affect the result, because the new file is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::string size_text(std::uint64_t bytes) {
  // A unit is used only for exact multiples: 2048 gives "2 KiB", but 1536 gives "1536 bytes".
  if (bytes >= (1ull << 30) && bytes % (1ull << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1ull << 10) && bytes % (1ull << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

vq::Result<std::string, ReadError> read_regular_file(const fs::path& path, std::uint64_t max_bytes,
                                                     std::string_view what) {
  const std::string name = path.string();
  auto failure = [&](ReadError::Kind kind, std::string cause, int os_error = 0) {
    return vq::fail(ReadError{kind, name + ": " + std::move(cause), os_error});
  };
  // Non-blocking: opening a FIFO for reading would otherwise wait for a writer forever.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the message may change errno.
    int e = errno;
    return failure(e == ENOENT || e == ENOTDIR ? ReadError::Kind::Missing : ReadError::Kind::Io, errno_text(e), e);
  }
  struct stat st {};
  // Checks the open descriptor rather than the path, so the file examined is the one that is read.
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return failure(ReadError::Kind::Io, errno_text(e), e);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return failure(ReadError::Kind::NotRegular, errno_text(EISDIR), EISDIR);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return failure(ReadError::Kind::NotRegular, "not a regular file");
  }
  auto too_large = [&] {
    return failure(ReadError::Kind::TooLarge,
                   "larger than " + size_text(max_bytes) + ", the limit for " + std::string(what));
  };
  // Refuses early by the reported size, before any memory is reserved for the contents.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return too_large();
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // The size may grow while we read (or a file in /proc claims none): the limit holds anyway.
    std::uint64_t room = max_bytes - out.size() + 1;
    // Asks for up to one byte past the limit, to tell a full file from one too large: with a limit
    // of 10 and 10 bytes read, room is 1, and either the file ends or an eleventh byte exceeds the
    // limit.
    ssize_t n = ::read(fd, buf, static_cast<size_t>(std::min<std::uint64_t>(sizeof buf, room)));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return failure(ReadError::Kind::Io, errno_text(e), e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) {
      ::close(fd);
      return too_large();
    }
  }
  ::close(fd);
  return out;
}

vq::Result<std::string, std::string> read_file(const fs::path& path, std::uint64_t max_bytes, std::string_view what) {
  auto r = read_regular_file(path, max_bytes, what);
  // Keeps only the text; callers that need the kind or the error number use read_regular_file.
  if (!r.ok()) return vq::fail(std::move(r).error().text);
  return std::move(r).value();
}

}  // namespace platform::files
