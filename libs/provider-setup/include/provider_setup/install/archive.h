// Unpacking downloaded runtime archives (zip archives and gzip tarballs, both through libarchive)
// into a folder, refusing entries that would leave it, links and device files, and stopping once
// more has been unpacked than any runtime needs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "provider_setup/install/job.h"

namespace provider_setup::install {

// The entry's path relative to the destination, or none when it is absolute, carries a drive,
// climbs out with "..", holds a NUL or is empty. "\" counts as a separator.
std::optional<std::filesystem::path> safe_entry_path(std::string_view name);

// What one install's archives may hold, all together: far above any real release (the
// llama.cpp and Ollama archives hold a few hundred entries a few folders deep), so that an
// archive of countless tiny entries or of endlessly nested folders is refused quickly, and no
// tree is made that the runtimes purge could not take away again.
inline constexpr std::uint64_t kMaxArchiveEntries = 10'000;
inline constexpr std::size_t kMaxArchiveDepth = 32;  // folders and the file itself

// How much the archives of one install may unpack, all together.
struct UnpackBudget {
  std::uint64_t cap = 0;
  std::uint64_t used = 0;
  std::uint64_t entries = 0;
};

// The cap for an install that downloads `download_bytes`: eight times that, at least 4 GiB.
std::uint64_t unpack_cap(std::uint64_t download_bytes);

// Unpacks a zip archive or a gzip tarball into `destination`, creating it. A gzip file is read
// whole first and must be whole (each member's CRC-32 and length match what it holds; only zeros
// may follow the last), and a tar must end with both of its blocks of zeros: anything else is a
// damaged download. A zip entry whose Unix mode carries only permission bits is a plain file (a
// folder when its name ends in "/"). Checks
// the cancel flag between blocks; fails once the budget is spent, past kMaxArchiveEntries entries
// and at an entry more than kMaxArchiveDepth names deep. On failure the destination
// keeps what was unpacked so far (callers unpack into a staging folder).
InstallResult<void> unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                   const JobContext& job, UnpackBudget& budget);
// The same with the budget of a small download (4 GiB).
InstallResult<void> unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                   const JobContext& job);

// The first file named `name` (ASCII letter case ignored) below `folder`, depth first, links not
// followed.
std::optional<std::filesystem::path> find_file(const std::filesystem::path& folder, const std::string& name);

}  // namespace provider_setup::install
