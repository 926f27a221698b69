// Asks the product's site for "update.json", compares the published release with the
// installed version and says what the page should show. Nothing is ever downloaded or run:
// at most the address of a download page under the site is passed on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace update_check {

// https addresses without a trailing slash: `base` holds "update.json" and every request must
// stay under it; download pages must lie under `site`.
struct UpdateSource {
  std::string base;
  std::string site;
};

struct FetchResponse {
  std::uint16_t status = 0;
  // Lower-case names, in the order received; values with bytes outside visible ASCII (tab
  // excepted) are left out.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // UTF-8
};

enum class FetchError { Offline, Timeout, TooLarge, Network };

// One HTTP GET, following no redirect; a response of any status is a response.
class UpdateFetch {
 public:
  virtual ~UpdateFetch() = default;
  virtual vq::Result<FetchResponse, FetchError> get(const std::string& url, const std::string& user_agent,
                                                    const std::string& accept) = 0;
};

struct UpdateStatus {
  // NotConfigured: the build has no release source, so nothing was asked.
  enum class State { NotConfigured, Busy, UpToDate, Ahead, Available, Offline, RateLimited, Failed };
  State state = State::Failed;
  std::string installed;
  std::string latest;                    // UpToDate, Ahead, Available
  std::string url;                       // Available
  std::optional<std::string> notes;      // Available
  std::optional<std::string> published;  // Available
  std::optional<std::uint64_t> retry_minutes;  // RateLimited
  std::string code;                      // Failed

  static UpdateStatus not_configured(std::string installed);
  static UpdateStatus busy(std::string installed);
  static UpdateStatus failed(std::string installed, std::string code);
  // {"state": ..., then the state's fields in order}
  nlohmann::ordered_json to_json() const;
};

// A Semantic Versioning 2.0.0 version.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
  std::string build;             // build metadata, empty when none
  std::string canonical() const; // major.minor.patch[+build]
};

// Strict Semantic Versioning 2.0.0 (the installed version's rule).
std::optional<Version> parse_semver(std::string_view text);
// The published version: 1-64 bytes of [A-Za-z0-9._+-], one leading "v" allowed, no pre-release.
std::optional<Version> parse_release_version(std::string_view text);
// <0, 0, >0. Build metadata breaks a remaining tie (none is lower than some).
int compare_versions(const Version& a, const Version& b);

// The site's download pages: "/download", "/download/" or "/download/seg/seg..." (11-130 chars).
bool is_download_path(std::string_view rest);
bool is_download_address(std::string_view site, std::string_view address);
std::optional<std::string> clean_release_notes(std::string_view notes);
std::optional<std::string> published_date(std::string_view text);
std::optional<std::uint64_t> retry_minutes(const std::vector<std::pair<std::string, std::string>>& headers,
                                           std::int64_t now_seconds);

// The final response, or the status that ends the check (offline or failed).
std::variant<FetchResponse, UpdateStatus> fetch_following_redirects(const UpdateSource& source, UpdateFetch& fetch,
                                                                    const std::string& first_url,
                                                                    const std::string& user_agent,
                                                                    const std::string& accept,
                                                                    const std::string& installed);

// The whole check; every failure is a status.
UpdateStatus check_update(const UpdateSource& source, UpdateFetch& fetch, const std::string& installed,
                          std::function<std::int64_t()> now_seconds = {});

// libcurl with TLS verification: no redirects followed, 10 s overall and 5 s to connect,
// body limit 1,000,000 bytes, http and https only.
class CurlFetch : public UpdateFetch {
 public:
  CurlFetch();
  vq::Result<FetchResponse, FetchError> get(const std::string& url, const std::string& user_agent,
                                            const std::string& accept) override;
  static constexpr std::size_t kBodyLimit = 1'000'000;
};

}  // namespace update_check
