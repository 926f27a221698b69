// Safe file replacement: every file the system writes goes through write_file_atomic, so a
// crash or a failing write never leaves an empty, half-written or foreign file behind.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::files {

struct WriteOptions {
  // Permissions of a newly created file (an existing target keeps its own mode).
  unsigned mode = 0600;
  // Create missing parent folders (0700).
  bool create_parents = true;
};

// Writes `contents` to a unique temporary sibling opened exclusively without following
// links, flushes and fsyncs it, renames it over `target` and fsyncs the folder.
// A target that is a symbolic link is refused. On failure the old file is untouched and
// the temporary file is removed; the error text names the file and the cause.
vq::Result<void, std::string> write_file_atomic(const std::filesystem::path& target, std::string_view contents,
                                                const WriteOptions& options = {});

// Reads a whole file. Errors name the file and the cause.
vq::Result<std::string, std::string> read_file(const std::filesystem::path& path);

// True when `path` exists and is a symbolic link (not followed).
bool is_symlink(const std::filesystem::path& path);

// Tests only: makes the next writes fail after `bytes_before_failure` bytes, as a full disk would.
// Pass a negative value to switch the fault off.
void set_write_fault_for_tests(long long bytes_before_failure);

}  // namespace platform::files
