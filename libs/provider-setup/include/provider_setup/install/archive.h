// Unpacking downloaded runtime archives (zip through libzip, gzip tarballs through libarchive)
// into a folder, refusing entries that would leave it, links and device files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "provider_setup/install/job.h"

namespace provider_setup::install {

// The entry's path relative to the destination, or none when it is absolute, carries a drive,
// climbs out with "..", holds a NUL or is empty. "\" counts as a separator.
std::optional<std::filesystem::path> safe_entry_path(std::string_view name);

// Unpacks a zip archive (or, for names ending ".tar.gz" or ".tgz", a gzip tarball) into
// `destination`, creating it. Checks the cancel flag between blocks. On failure the
// destination keeps what was unpacked so far (callers unpack into a staging folder).
InstallResult<void> unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                   const JobContext& job);

// The first file named `name` (ASCII letter case ignored) below `folder`, depth first, links not
// followed.
std::optional<std::filesystem::path> find_file(const std::filesystem::path& folder, const std::string& name);

}  // namespace provider_setup::install
