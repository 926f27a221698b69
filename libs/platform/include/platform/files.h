// Safe file replacement: every file the system writes goes through write_file_atomic, so a
// crash or a failing write never leaves an empty, half-written or foreign file behind.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"

namespace platform::files {

// An open file or folder descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// Opens a folder to walk it by descriptor, never through a link.
inline constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct WriteOptions {
  // Permissions of a newly created file (an existing target keeps its own mode, unless
  // `keep_mode` is off: then it gets these too).
  unsigned mode = 0600;
  bool keep_mode = true;
  // Create missing parent folders (0700).
  bool create_parents = true;
  // A target that is a symbolic link is followed to the file it names, and that file is replaced
  // (its temporary sibling lives in the real file's folder, so the rename stays atomic). Off: links
  // are refused.
  bool follow_links = false;
  // The temporary sibling's path for the (link-resolved) target, in place of a unique name: a
  // name other programs know (a purge recognises what a killed write leaves). It must lie in
  // the target's folder; whatever stands there is removed (never followed) and the file is
  // created new. Writers sharing such a name must not overlap.
  std::function<std::filesystem::path(const std::filesystem::path& target)> temporary_path;
};

// Writes `contents` to a unique temporary sibling opened exclusively without following
// links, flushes and fsyncs it, renames it over `target` and fsyncs the folder.
// A target that is a symbolic link is refused. On failure the old file is untouched and
// the temporary file is removed; the error text names the file and the cause.
vq::Result<void, std::string> write_file_atomic(const std::filesystem::path& target, std::string_view contents,
                                                const WriteOptions& options = {});

// Creates `folder` and its missing parents, each new one for the user alone (0700); a folder
// that exists keeps its mode. The error names the folder asked for and the cause (errno holds its
// number).
vq::Result<void, std::string> create_private_folders(const std::filesystem::path& folder);
// The same in the shape of std::filesystem::create_directories (which makes new folders open to
// others under a permissive umask): false with `ec` set on failure.
bool create_private_folders(const std::filesystem::path& folder, std::error_code& ec);

// Takes the group's and others' permissions off a folder of the user's own (links are not
// followed); a folder shared on purpose (with the sticky bit, as /tmp) or another account's
// stays as it is. False when the folder had them and still has them.
bool make_folder_private(const std::filesystem::path& folder);

// Why a bounded read failed; `text` names the file and the cause (or the limit).
struct ReadError {
  enum class Kind { Missing, NotRegular, TooLarge, Io };
  Kind kind = Kind::Io;
  std::string text;
  int os_error = 0;  // the system's error number, when the system reported one
};

// The ceiling of read_file when the caller names none.
inline constexpr std::uint64_t kDefaultReadLimit = 256ull << 20;

// Reads a file a user or the environment named: opened without blocking (a FIFO or a device
// never stalls the caller), refused unless it is a regular file (links are followed), and read
// up to `max_bytes`. `what` names the kind of file in the limit's error ("a settings file":
// "PATH: larger than 4 MiB, the limit for a settings file").
vq::Result<std::string, ReadError> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                     std::string_view what = "a file");

// read_regular_file with the error's text only. Errors name the file and the cause.
vq::Result<std::string, std::string> read_file(const std::filesystem::path& path,
                                               std::uint64_t max_bytes = kDefaultReadLimit,
                                               std::string_view what = "a file");

// "4 MiB", "512 KiB", "100 bytes": a limit as the user reads it.
std::string size_text(std::uint64_t bytes);

// The file a path finally names once every symbolic link along it is followed (relative link
// targets are taken from the link's folder); the path itself when it is no link. The last
// target need not exist. Fails on a loop or a link that cannot be read.
vq::Result<std::filesystem::path, std::string> resolve_links(const std::filesystem::path& path);

// True when `path` exists and is a symbolic link (not followed).
bool is_symlink(const std::filesystem::path& path);

// Tests only: makes the next writes fail after `bytes_before_failure` bytes, as a full disk would.
// Pass a negative value to switch the fault off.
void set_write_fault_for_tests(long long bytes_before_failure);

}  // namespace platform::files
