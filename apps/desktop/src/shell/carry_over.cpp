#include "shell/carry_over.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "app/environment.h"
#include "platform/events.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace fs = std::filesystem;

namespace desktop::shell {

namespace {

constexpr const char* kTarget = "desktop::identity";

// A real folder: its own attributes (links not followed) say directory.
bool is_real_folder(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() == fs::file_type::directory;
}

struct Listing {
  std::vector<fs::path> files;
  std::uintmax_t bytes = 0;
};

bool collect_files_recursive(const fs::path& folder, Listing& out, const CarryOverLimits& limits) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    const fs::path p = it->path();
    auto st = fs::symlink_status(p, ec);
    if (ec) return false;
    if (st.type() == fs::file_type::symlink) return false;
    if (st.type() == fs::file_type::directory) {
      if (!collect_files_recursive(p, out, limits)) return false;
      continue;
    }
    auto size = fs::file_size(p, ec);
    if (ec) return false;
    const bool full = out.files.size() >= limits.max_files;
    out.bytes += size;
    out.files.push_back(p);
    if (full || out.bytes > limits.max_bytes) return false;
  }
  return !ec;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Copies every listed file except "LOCK" into `temp`, then renames `temp` to `target`.
// Any file that cannot be copied fails the whole copy: a partial storage must not be installed
// and marked done, or the missing data could never be carried over again.
bool copy_storage_into_place(const Listing& listing, const fs::path& old_storage, const fs::path& temp,
                             const fs::path& target) {
  std::error_code ec;
  for (const fs::path& file : listing.files) {
    if (file.filename() == "LOCK") continue;
    fs::path rel = file.lexically_relative(old_storage);
    if (rel.empty() || *rel.begin() == "..") return false;
    auto data = platform::files::read_file(file);
    if (!data.ok()) {
      diag::warn(kTarget, "page data file could not be read", {{"file", file.string()}, {"error", data.error()}});
      return false;
    }
    platform::files::WriteOptions options;
    options.create_parents = true;
    auto written = platform::files::write_file_atomic(temp / rel, data.value(), options);
    if (!written.ok()) {
      diag::warn(kTarget, "page data file could not be copied", {{"file", file.string()}, {"error", written.error()}});
      return false;
    }
  }
  if (!platform::files::create_private_folders(temp).ok()) return false;
  if (!platform::files::create_private_folders(target.parent_path()).ok()) return false;
  fs::rename(temp, target, ec);
  return !ec;
}

}  // namespace

const char* carry_over_marker_text() {
  return "The saved page data (theme, size, position, first-run flag) was COPIED from "
         "$XDG_DATA_HOME/dev.corvalent.desktop when the application identifier changed to "
         "org.velquin.desktop. The old folder was not changed and can be deleted by you at any time.\r\n";
}

fs::path webview_data_folder(const fs::path& local_app_data, const char* identifier) {
  return local_app_data / identifier / "EBWebView";
}

fs::path webview_local_storage(const fs::path& data_folder) { return data_folder / "Default" / "Local Storage"; }

CarryOverResult carry_over_webview_storage(const fs::path& base, const CarryOverLimits& limits) {
  try {
    const fs::path old_root = base / kPreviousIdentifier;
    const fs::path old_storage = webview_local_storage(webview_data_folder(base, kPreviousIdentifier));
    const fs::path new_root = base / kIdentifier;
    const fs::path new_storage = webview_local_storage(webview_data_folder(base, kIdentifier));
    fs::path temp = new_storage;
    temp += ".carrying-over";
    const fs::path marker = new_root / kCarryOverMarker;

    std::error_code ec;
    if (fs::exists(new_storage, ec) || ec) return CarryOverResult::AlreadyThere;
    if (fs::exists(fs::symlink_status(marker, ec))) return CarryOverResult::AlreadyThere;
    for (const fs::path& p : {old_root, old_root / "EBWebView", old_root / "EBWebView" / "Default", old_storage}) {
      if (!is_real_folder(p)) return CarryOverResult::NothingToCopy;
    }
    Listing listing;
    if (!collect_files_recursive(old_storage, listing, limits)) return CarryOverResult::TooLarge;
    remove_quietly(temp);
    if (!copy_storage_into_place(listing, old_storage, temp, new_storage)) {
      remove_quietly(temp);
      return CarryOverResult::Failed;
    }
    // The copy is in place; a marker that cannot be written only means the next start finds
    // the new storage and does nothing.
    (void)platform::files::write_file_atomic(marker, carry_over_marker_text(), {0644, true});
    diag::info(kTarget, "page data carried over from the previous identifier", {{"files", listing.files.size()}});
    return CarryOverResult::Copied;
  } catch (const std::exception& e) {
    diag::warn(kTarget, "page data carry-over abandoned", {{"error", e.what()}});
    return CarryOverResult::Failed;
  }
}

std::optional<CarryOverResult> carry_over_at_start_up() {
  if (env_present("WEBVIEW2_USER_DATA_FOLDER")) return std::nullopt;
  auto base = platform::folders::local_app_data();
  if (!base.ok() || base.value().empty()) return std::nullopt;
  // Nothing goes into a folder another account owns or can change.
  if (!platform::folders::check_own_folders(base.value() / kIdentifier).ok()) return std::nullopt;
  return carry_over_webview_storage(base.value());
}

WebviewFolderChoice choose_webview_folder(const std::filesystem::path& local_app_data) {
  WebviewFolderChoice out;
  if (!local_app_data.empty()) {
    // The application's folder holds only the page's data: the user's alone, also where an
    // earlier version left it open to others.
    const std::filesystem::path own = local_app_data / kIdentifier, data = webview_data_folder(local_app_data);
    platform::files::make_folder_private(own);
    platform::files::make_folder_private(data);
    auto checked = platform::folders::check_own_folders(data);
    if (checked.ok()) {
      // Made now when missing (a failure is the shell's to tell); then checked again: no other
      // account put one there first.
      if (platform::files::create_private_folders(data).ok()) checked = platform::folders::check_own_folders(data);
      if (checked.ok()) {
        out.folder = data;
        return out;
      }
    }
    {
      out.refused = "Velquin did not use " + own.string() + " for the page's saved data (theme, size and position, "
                    "first-run notice): " + checked.error() + ", so another account could read or change it. Nothing "
                    "was read or written there; this run keeps them in a folder of its own until it ends. Make that "
                    "folder yours and writable by you alone, then start Velquin again.";
      diag::warn("desktop::shell", "the web view's data folder is not the user's own",
                 {{"folder", own.string()}, {"why", checked.error()}});
    }
  }
  // For this run only, in a folder of its own that no other account could have made first.
  std::string pattern = (std::filesystem::temp_directory_path() / "velquin-webview-XXXXXX").string();
  if (::mkdtemp(pattern.data())) out.folder = pattern;
  else out.folder = std::filesystem::temp_directory_path() / ("velquin-webview-" + std::to_string(::getuid()));
  return out;
}

}  // namespace desktop::shell
