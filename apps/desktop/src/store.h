// The session store's state hub and its commands: the database is opened on the first
// command that needs it, a recovery becomes a one-time notice, and every use of the
// connection happens under the hub's lock.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ipc/command_table.h"
#include "platform/result.h"
#include "session_store/store.h"

namespace desktop {

class App;

struct StoreHub {
  StoreHub() = default;
  // Closes the store as close_store does (a file that had gone is put back first), for the
  // owners that end without their exit steps.
  ~StoreHub();
  StoreHub(const StoreHub&) = delete;
  StoreHub& operator=(const StoreHub&) = delete;

  // Held for the whole database work of a command, so database operations never overlap.
  std::mutex mutex;
  std::optional<session_store::OpenReport> report;  // of the last successful opening
  std::optional<session_store::Store> store;
  std::optional<std::filesystem::path> data_dir;    // of the last attempt that found a folder
  std::optional<std::string> notice;                // shown once by store_status
  std::optional<std::string> last_error;            // of the last failed opening
  bool test_root = false;                           // the folder came from CVL_DATA_DIR
  std::string reported_unreadable;                  // ids of unreadable sessions already noticed
  // The store was opened again on a file another program put in place of its own: the page's
  // next change was made against the old file and is refused (once), whatever commands come
  // between, so that the page can save what it holds into the new one.
  bool reopened_after_replacement = false;
  // The file had gone, or something that is no file stands at its name, and the open database
  // could not be put back: reads go on from it, and changes are refused with this text.
  std::optional<std::string> kept_open;
  // What became of the file, told once: with the next save's reply, or by store_status.
  std::optional<std::string> file_notice;
  // Velquin recovered the file itself (damage met in use, the file cut short or written over):
  // the page's next save is taken as any other, and its reply asks the page to save its session
  // in progress whole ("saveWhole"), for the lines the damage took.
  bool save_whole = false;
  // The live session's last heartbeat (session id, Unix ms), noted by the host: a save of the
  // page's that carries an older one must not take it back.
  std::optional<std::pair<std::string, std::int64_t>> alive;
  // Velquin is quitting and has kept the live session itself: the page's changes are refused.
  bool closing = false;
};

// The text a change of the page's gets once Velquin, quitting, has kept the live session itself.
inline constexpr const char* kClosingText =
    "Velquin is closing and has already saved the live session; this later change was not saved";

// Why the data folder is not used: it (or a folder above it) is another account's, or others
// can change it (`why`, from the check).
std::string data_folder_refusal(const std::filesystem::path& folder, const std::string& why);

// The text a change gets when the sessions file was replaced under the store.
std::string replaced_text(const std::filesystem::path& db_path);
// What the page is told when the file had gone (or was replaced by one that is no database, set
// aside at `set_aside`) and was put back from the open database.
std::string put_back_text(const std::filesystem::path& db_path, const std::optional<std::string>& set_aside);

// Notes that the page's session `id` is still live at `at_ms` (its "aliveAt", what a later start
// takes for its end if the process dies). Only a row whose status is "live" is touched, and only
// forward. Never fails; a store that cannot be opened is left alone.
void note_session_alive(StoreHub& hub, const std::string& id, std::int64_t at_ms);

// The data folder and whether it came from CVL_DATA_DIR; else the local application-data
// folder joined with "Corvalent" and "data".
vq::Result<std::pair<std::filesystem::path, bool>, std::string> data_root();

// Called with the hub locked: opens the store unless it is open; the error is the user's text.
// An open store first follows its file: one deleted or moved away (or replaced by a file that
// is no database) is put back from the open database; one another program replaced by another
// database is closed, and the file now in place opened.
vq::Result<void, std::string> ensure_store_open(StoreHub& hub);

// A store error as the page reads it: a write another program keeps waiting names the file.
std::string store_error_text(const StoreHub& hub, const session_store::StoreError& e);

// Checkpoints the log and closes the database; harmless when none is open.
void close_store(StoreHub& hub);

// The command bodies.
ipc::OJson store_status_body(StoreHub& hub);
vq::Result<std::string, std::string> store_list_body(StoreHub& hub);
// The reply: null, or {"notice": text} when the page has something to be told of the file.
vq::Result<ipc::OJson, std::string> store_apply_body(StoreHub& hub, const ipc::Json& delta);
// Moves the page's old web-storage copy into the database once; the result is the page's
// migration report (keys in fixed order).
vq::Result<ipc::OJson, std::string> store_migrate_legacy_body(StoreHub& hub, const std::string& raw);

// Keeps the ASCII digits and "-" of the page's stamp, at most ten of them.
std::string export_stamp(std::string_view stamp);
// Writes the export to the Downloads folder; returns the file's full path.
vq::Result<std::string, std::string> store_export_body(StoreHub& hub, const std::optional<std::vector<std::string>>& ids,
                                                       std::string_view stamp);
// Checks the file (absolute, a plain file, at most 256 MiB, ".json", UTF-8), then imports it.
vq::Result<ipc::OJson, std::string> store_import_body(StoreHub& hub, const std::string& path);
// The import file's text: a regular file read without blocking, at most `limit` bytes, valid
// UTF-8.
vq::Result<std::string, std::string> read_import_text(const std::filesystem::path& path, std::uint64_t limit);

// What the application keeps on this computer: sessions, settings, keys and runtimes.
ipc::OJson data_inventory_body(StoreHub& hub);
// Deletes the chosen kinds ("sessions", "settings", "keys", "models") after the word "DELETE";
// one purge report per kind. Every path is resolved before anything is deleted. The settings and
// the sessions together take the page's saved data with them: cleared by `clear_page_data` when
// the web view runs, else deleted.
// Stops the local servers that run any of the files or folders given.
using StopLocalServers = std::function<void(const std::vector<std::filesystem::path>&)>;
vq::Result<ipc::OJson, std::string> data_delete_body(StoreHub& hub, const std::vector<std::string>& kinds,
                                                     const std::string& confirm,
                                                     const StopLocalServers& stop_local_servers,
                                                     const std::function<std::string()>& clear_page_data = {});

// Registers the store commands, and closing the store at exit.
void register_store_commands(ipc::CommandTable& table, App& app);

}  // namespace desktop
