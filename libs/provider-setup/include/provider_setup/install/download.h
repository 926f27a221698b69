// The one way files reach this computer: over HTTPS from approved hosts only (every redirect hop
// checked), into a temporary file of its own, checked for length and SHA-256, and only then put
// in place with an atomic replace.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "provider_setup/install/job.h"

namespace provider_setup::install {

struct DownloadOptions {
  // The size the caller expects (plan or catalogue): an announced length above it is refused
  // before anything is written, and a body without a length is stopped a margin beyond it.
  std::optional<std::uint64_t> expected_size;
  // Free bytes on the volume of a folder; none when unknown (counts as unlimited).
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
  // A peer that sends less than this many bytes per second for this long is given up.
  long stall_bytes_per_second = 1024;
  std::chrono::seconds stall_time{60};
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds total_timeout{21'600'000};
};

// The default options: the real free-space query and the stall limit above.
DownloadOptions default_download_options();

inline constexpr std::uint64_t kDiskMargin = 268'435'456ULL;  // 256 MiB beyond the announced length

// Downloads `url` to `destination`, checking `sha256` (hex, any letter case) when given.
// Returns the byte count. The destination is replaced only by a file that passed every check.
InstallResult<std::uint64_t> download_verified(const std::string& url, const std::filesystem::path& destination,
                                               const std::optional<std::string>& sha256, const JobContext& job,
                                               const DownloadOptions& options);
InstallResult<std::uint64_t> download_verified(const std::string& url, const std::filesystem::path& destination,
                                               const std::optional<std::string>& sha256, const JobContext& job);

// True when the address (as the HTTP client reads it) is https to an approved host, or plain
// http to 127.0.0.1 or localhost; addresses with user information are refused.
bool asset_host_allowed(const std::string& url);

// The host for messages: the text after "://" up to "/", "?" or "#", without user info and a
// numeric port, in lower case.
std::optional<std::string> extract_host(const std::string& url);

// SHA-256 of a file as 64 lowercase hex digits (1 MiB reads).
vq::Result<std::string, std::string> sha256_file(const std::filesystem::path& path);

// Equal digests: same length, equal ignoring ASCII letter case.
bool digests_equal(const std::string& a, const std::string& b);

}  // namespace provider_setup::install
