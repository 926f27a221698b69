// The page's saved data (web storage) is carried over once from the folder of the previous
// application identifier into the current one, before the web view starts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace desktop::shell {

inline constexpr const char* kPreviousIdentifier = "dev.corvalent.desktop";
inline constexpr const char* kIdentifier = "org.velquin.desktop";
inline constexpr const char* kCarryOverMarker = "carried-over-from-previous-identifier.txt";

struct CarryOverLimits {
  std::size_t max_files = 5000;
  std::uintmax_t max_bytes = 209'715'200;  // 200 MiB
};

enum class CarryOverResult {
  AlreadyThere,  // the new storage or the marker exists
  NothingToCopy, // no usable old storage (missing, not a folder, a link)
  TooLarge,      // over the limits, or a link inside, or unlistable
  Failed,        // the copy failed; nothing was installed
  Copied,
};

// The web view's data folder for the identifier below `local_app_data`:
// {local_app_data}/{identifier}/EBWebView. Web storage lies in its "Default/Local Storage".
std::filesystem::path webview_data_folder(const std::filesystem::path& local_app_data, const char* identifier = kIdentifier);
std::filesystem::path webview_local_storage(const std::filesystem::path& data_folder);

// The carry-over below `local_app_data` (the XDG data home). Never throws.
CarryOverResult carry_over_webview_storage(const std::filesystem::path& local_app_data,
                                           const CarryOverLimits& limits = {});

// Start-up form: skipped when WEBVIEW2_USER_DATA_FOLDER is present (any value) or the local
// app-data folder cannot be resolved.
std::optional<CarryOverResult> carry_over_at_start_up();

// The web view's data folder for this run: webview_data_folder below `local_app_data`, made
// for the user alone, when it and the folders above it are the user's own and no other account
// can change them (platform::folders::check_own_folders); else a folder made new for this run
// only, and `refused` says in the user's words which folder was not used and why (nothing was
// read or written there).
struct WebviewFolderChoice {
  std::filesystem::path folder;
  std::optional<std::string> refused;
};
WebviewFolderChoice choose_webview_folder(const std::filesystem::path& local_app_data);

// The exact marker text.
const char* carry_over_marker_text();

}  // namespace desktop::shell
