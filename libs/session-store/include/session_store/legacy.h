// The one-time move of the page's old web-storage session list ("cvl.sessions") into the
// session database, and the record that keeps an old copy from ever coming back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "session_store/error.h"
#include "session_store/store.h"

namespace session_store {

// Meta keys that record the migration.
inline constexpr const char* kLegacyMigratedAt = "legacy_migrated_at";
inline constexpr const char* kLegacyHash = "legacy_hash";
inline constexpr const char* kLegacyBackup = "legacy_backup";
// Folder of the data folder that holds the byte-for-byte copies of the old text.
inline constexpr const char* kMigrationBackups = "migration-backups";
// The reason recorded when the user deletes all sessions.
inline constexpr const char* kSessionsDeletedReason = "sessions deleted by the user";

// An element of the old list that was not moved.
struct SkippedSession {
  uint64_t index = 0;
  std::optional<std::string> id;
  std::string reason;
};

struct LegacyReport {
  bool already_done = false;
  uint64_t sessions = 0;        // written now
  uint64_t entries = 0;         // timeline entries of the sessions written now
  uint64_t already_present = 0; // ids the database already held; left untouched
  std::vector<SkippedSession> skipped;
  std::string hash;
  std::optional<std::string> backup_file;  // a file name inside "migration-backups"
  bool verified = false;
};

// 64 lower-case hex digits of the SHA-256 digest of `bytes`.
std::string legacy_hash(std::string_view bytes);

// Moves the old list into the database once: backup first (read back and compared), then all
// new sessions in one transaction, each read back and compared, then the meta keys. Called with
// the store held exclusively. A second call reports the recorded result and reads nothing.
vq::Result<LegacyReport, StoreError> migrate_legacy(Store& store, const std::string& raw);

// Records the migration as done with `reason` in place of the hash (legacy_backup untouched).
vq::Result<void, StoreError> mark_legacy_done(Store& store, const std::string& reason);

}  // namespace session_store
