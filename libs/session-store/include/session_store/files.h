// File helpers shared by every writer of the store: folders that must lie inside the data
// folder and must not be links, the safe file replacement, the clock, and backup names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "session_store/error.h"

namespace session_store {

namespace fs = std::filesystem;

// Milliseconds since 1970-01-01 UTC from the system clock; 0 before 1970.
int64_t now_ms();

// True when the entry itself (not followed) is a symbolic link.
bool is_link(const fs::path& p);

// Makes sure `folder` exists as an ordinary folder at or below `root`.
vq::Result<void, StoreError> prepare_folder(const fs::path& root, const fs::path& folder);

// Replaces or creates `target` with `bytes` through a flushed temporary sibling and a rename;
// a target that is a link is refused.
vq::Result<void, StoreError> write_file_atomic(const fs::path& target, std::string_view bytes);

// Ascending, component by component, each component by its bytes; stable.
void sort_paths(std::vector<fs::path>& paths);

// The file name's extension is exactly "db" (text after the last "."; a name whose only "."
// is its first character has none).
bool has_db_extension(const fs::path& p);

// The integer after the last "-" of the file stem (optional "+", digits, within range).
std::optional<int64_t> backup_stamp(const fs::path& p);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_text(std::string_view s);

// The text of an I/O error as the operating system words it.
std::string io_error_text(const std::error_code& ec);

}  // namespace session_store
