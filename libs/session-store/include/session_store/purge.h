// Removal of the application's own data: settings, the session files, the local runtimes and
// the stored API keys. Only entries recognised by their exact names are removed, links are
// never followed, a dry run changes nothing, and every problem is recorded in the report
// instead of stopping the rest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace session_store::purge {

namespace fs = std::filesystem;

struct PurgeReport {
  std::string action;  // "app-data", "settings", "sessions", "runtimes" or "credentials"
  bool dry_run = false;
  std::vector<std::string> deleted;
  std::vector<std::string> kept;
  std::vector<std::string> errors;
  // For the caller, not the report's text: the files and folders the operation removes (or would,
  // in a dry run), and their bytes (filled by the runtimes purge).
  std::vector<fs::path> going;
  std::uint64_t going_bytes = 0;
};

// One line of JSON: {"action","dry_run","deleted","kept","errors"} in this order.
std::string report_json(const PurgeReport& r);
std::string reports_json(const std::vector<PurgeReport>& reports);

struct PurgeRoots {
  fs::path roaming;  // holds the "Corvalent" settings folder
  fs::path local;    // holds "Corvalent/data" and "Corvalent/runtimes"
};

PurgeReport purge_settings(const fs::path& roaming_root, bool dry_run);
PurgeReport purge_sessions_in(const fs::path& data_dir, bool dry_run);
PurgeReport purge_sessions(const fs::path& local_root, bool dry_run);
// The web view's folder of the application (local root/org.velquin.desktop: the page's saved
// preferences and device ids), removed whole; a link stays.
inline constexpr const char* kPageDataFolder = "org.velquin.desktop";
PurgeReport purge_page_data(const fs::path& local_root, bool dry_run);
// The settings, the sessions and the page's data.
PurgeReport purge_app_data(const PurgeRoots& roots, bool dry_run);
// In the runtimes folder, only what Velquin's records say it placed: the files an install or a
// speech model download listed in ".velquin-installed" of "llama/bin", "whisper/bin" or
// "whisper/download", as they were placed (same size and SHA-256), with those lists, and the
// staging folders an install marked as its own (".velquin-staging") and no longer uses, whole.
// Everything else stays and is named in `kept`: models and programs the user put there, files an
// install set aside as "NAME.user-copy", listed files changed since, links, other folders. A list
// none of whose files is left as placed goes alone, and is named as such. `before_removal` (a
// real purge only) is called once with every file and folder that is going (`going`), once that
// is known and before any of it is removed: the caller ends what runs them.
PurgeReport purge_runtimes(const PurgeRoots& roots, bool dry_run,
                           const std::function<void(const std::vector<fs::path>&)>& before_removal = {});
// What is in local root/Corvalent/runtimes, by sizes only (no hashing): what the runtimes purge
// would remove (the folders it would take files from, "llama", "whisper", "unfinished installs";
// their bytes; the files and folders themselves; how many files), and every other file there,
// which it leaves in place (links counted with 0 bytes; the first 100 named, by path below the
// runtimes folder, in path order).
struct RuntimesInventory {
  std::vector<std::string> folders;
  std::uint64_t bytes = 0;
  std::vector<fs::path> going;
  std::uint64_t files = 0;
  struct Other {
    fs::path path;
    std::uint64_t bytes = 0;
    bool link = false;
  };
  std::uint64_t other_files = 0;
  std::uint64_t other_bytes = 0;
  std::vector<Other> others;
};
RuntimesInventory runtimes_inventory(const fs::path& local_root);
PurgeReport purge_credentials(const std::string& service, bool dry_run);
// `path` must name a file called "settings.toml"; its temporary sibling, the diagnostics file
// and the provider tests' results beside it go with it.
PurgeReport purge_settings_file(const fs::path& path, bool dry_run);

// The runtimes purge has something to remove there.
bool runtimes_present(const fs::path& local_root);

// Whether a file name in the data folder, "backups" or "migration-backups" is the store's own.
bool is_data_file_name(const std::string& name);
bool is_backup_file_name(const std::string& name);
bool is_legacy_backup_file_name(const std::string& name);

// Total size of the plain files below `folder`; links are not followed, depth is capped at 40.
std::uint64_t folder_size(const fs::path& folder, int depth = 0);

}  // namespace session_store::purge
