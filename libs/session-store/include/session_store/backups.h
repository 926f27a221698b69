// Safety copies of the database in the data folder's "backups" folder: made by the engine
// from the open connection, checked before they count, pruned to the newest five and
// restored newest-first when the database is found damaged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "session_store/db.h"
#include "session_store/error.h"
#include "session_store/store.h"

namespace session_store {

inline constexpr int64_t kBackupInterval = 86'400'000;  // one day in milliseconds
inline constexpr size_t kBackupsKept = 5;

// "auto-" / "pre-v{N}-" followed by `now_ms` as 20 zero-padded digits and ".db".
std::string backup_file_name(const std::string& prefix, int64_t stamp_ms);

// A checked copy in D/backups; returns its full path.
vq::Result<fs::path, StoreError> backup_database(db::Connection& conn, const fs::path& data_dir,
                                                  const std::string& prefix);

// The daily copy: only when the store holds a session and the newest stamp is a day old or
// more (stamps in the future are ignored). Prunes to the five names that sort last; only the
// store's own copies are ever deleted, and never the copy just made. Returns its path, if any.
vq::Result<std::optional<fs::path>, StoreError> auto_backup(Store& store, int64_t now = -1);

// Every "*.db" entry of D/backups, sorted by path; empty when the folder cannot be read or is a
// link.
std::vector<fs::path> list_backups(const fs::path& data_dir);

// The largest stamp that is not in the future (relative to `now`), or none.
std::optional<int64_t> newest_backup_stamp(const std::vector<fs::path>& list, int64_t now);

// Copies the newest usable backup over `db_path`; returns its path, or none when no copy
// is usable. Candidates are tried in descending name order ("pre-v" copies first).
vq::Result<std::optional<std::string>, StoreError> restore_newest_backup(const fs::path& data_dir,
                                                                          const fs::path& db_path);

}  // namespace session_store
