// The session database "velquin.db": opening with damage recovery, schema migrations,
// backups at open, statistics and the write-ahead-log checkpoints.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "session_store/db.h"
#include "session_store/error.h"
#include "session_store/lock.h"

namespace session_store {

namespace fs = std::filesystem;

inline constexpr const char* kDatabaseName = "velquin.db";

// The open database; owned by the store hub. The lock outlives the connection: it tells other
// processes the database is in use until the connection is closed.
struct Store {
  fs::path data_dir;
  StoreLock lock;
  // The log's shared-memory index, read for its checkpoint state. Held open until the store
  // goes (after the connection): closing a descriptor of that file would drop the engine's own
  // locks on it.
  FileHandle shm;
  db::Connection conn;
  // The write-ahead log and its index as the connection made them (device and inode; 0 when
  // there was none): a file replaced under the store leaves them only while they are its own.
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
  } wal_id, shm_id;
  // The file as this store last left it (see note_file): its size, modification time and first
  // page, and the log's checkpoint state.
  struct Seen {
    bool valid = false;
    off_t size = 0;
    struct timespec mtime {};
    std::string first_page, log_state;
    int64_t data_version = 0;  // the engine's count of other connections' commits
    // A digest of each page, the first page's change counters left out (for a file of up to
    // 64 MiB; empty otherwise): a file whose first page differs only in those is the store's own
    // only when every page matches, and the log emptied into the file must leave each page as
    // the log or the file had it.
    std::vector<uint64_t> page_digests;
  } seen;
  // Another program wrote into the file while the store emptied its log into it: the file is
  // no longer the store's own (changed_in_place says so from now on).
  bool written_over = false;
};

// The file named "velquin.db" in the data folder is no longer the file this store has open:
// another program renamed, copied or deleted it meanwhile. A write made now would go into a
// file nobody will read again.
bool database_replaced(const Store& store);

// What the name "velquin.db" stands for now, beside the file the store has open.
enum class DatabaseName {
  same,      // the store's own file
  gone,      // nothing: the file was deleted or moved away
  unusable,  // a file that is no database (empty, or without a database's header)
  blocked,   // something that is no file (a link, a folder, a FIFO)
  other,     // another database file: a restore or sync tool put it there
  no_access, // the name cannot be looked at: the folder's permissions were taken away
};
DatabaseName database_name_state(const Store& store);

// Notes the file as the store leaves it after its own work, for changed_in_place.
void note_file(Store& store);

// What another program did to the store's own file (same name, same inode) since note_file.
enum class InPlace {
  same,       // nothing, or a checkpoint another database program ran
  header,     // its first page (or only its header) was overwritten; the rest may be as the
              // store left it (written back with restore_first_page, then file_checks_out)
  cut,        // cut short or emptied
  rewritten,  // other content written over it (a backup copied over it in place)
};
InPlace changed_in_place(Store& store);

// Writes back the first page the store last noted (after InPlace::header); false when that
// cannot be done.
bool restore_first_page(Store& store);

// Empties the log into the file when no reader holds it, without waiting: another program
// that opens the file meanwhile then has no old log to apply. Then notes the file. False when
// another program wrote into the file meanwhile (a copy written over it in place while the log
// went into it): the file is not noted, and changed_in_place tells it rewritten.
bool settle_file(Store& store);

// A connection of its own finds the file on the disk whole (its quick check, and its tables
// against their indexes): after the store wrote its first page back.
bool file_checks_out(Store& store);

// Closes a store whose database was replaced (or put back, see put_back_database). Its log and
// index go with it only while they are still its own, so that the file now in place never has
// another file's log applied to it.
void close_replaced(Store&& store);

struct Recovery {
  std::string kept_at;                       // full path of the set-aside damaged file
  std::optional<std::string> restored_from;  // full path of the backup copied in
  // Set when backups may exist but could not be restored; a new, empty database was started.
  std::optional<std::string> restore_error;
  // The restored backup's time stamp (from its name), when it has one.
  std::optional<int64_t> restored_stamp;
  // Sessions read back from the damaged file that the restored (or new) database lacked or
  // held in an older state.
  uint64_t salvaged = 0;
  // Sessions read back from the damaged file in all (`salvaged` of them written), and those it
  // names that could not be read.
  uint64_t readable = 0;
  uint64_t unreadable = 0;
  uint64_t unreadable_entries = 0;
  // Entries whose own session could not be read, written all the same: under the store's
  // session of that id, or under one made for them (`recovered_sessions`, titled
  // kRecoveredTitle).
  uint64_t recovered_entries = 0;
  uint64_t recovered_sessions = 0;
  // Why nothing could be read back from the damaged file; empty when it was read.
  std::string salvage_error;
};

struct OpenReport {
  std::optional<int64_t> migrated_from;
  std::optional<Recovery> recovery;
  std::optional<std::string> backup;        // the copy made during this open
  bool created = false;
  // The automatic backup failed; the store is usable all the same.
  std::optional<std::string> backup_error;
  // put_back_database wrote the open database back under its name, and where the file that
  // was in the way was set aside.
  bool put_back = false;
  std::optional<std::string> set_aside;
  // A copy kept at an exit when the name held no usable file ("velquin.db.kept-{ms}"): put
  // back at the name, or (a database standing there by then) its sessions merged into it.
  std::optional<std::string> kept_put_back;
  struct KeptMerge {
    std::string path;
    uint64_t added = 0;  // sessions of it the file lacked or held older, now added
    // Its sessions are all in the file now and it was deleted; else why it stays.
    bool removed = false;
    std::string why_kept;
  };
  std::vector<KeptMerge> kept_merged;
  // A rollback journal found beside the database (the store never writes one) was set aside
  // here instead of being played back over the file.
  std::optional<std::string> journal_set_aside;
};

struct Migration {
  int64_t version;
  std::string description;
  std::function<db::SqlResult<void>(db::Connection&)> apply;
};

// The migrations of this build, in order.
const std::vector<Migration>& migrations();

struct OpenedStore {
  Store store;
  OpenReport report;
};

vq::Result<OpenedStore, StoreError> open_store(const fs::path& data_dir, const std::vector<Migration>& migrations);

// For a store whose file was deleted or moved away, or replaced by a file that is no database:
// writes the database the store still has open back to "velquin.db" (through the engine's
// backup, under the opening lock; a file that was in the way is set aside as a damaged one is)
// and opens it as open_store does. The report's `put_back` tells whether that happened: when
// something else stood at the name by then, that is what was opened. The old store is the
// caller's to close (close_replaced).
vq::Result<OpenedStore, StoreError> put_back_database(Store& store, const std::vector<Migration>& migrations);

// For a store whose file turned out damaged (cut, emptied, or an answer of SQLITE_CORRUPT or
// NOTADB): closes it without applying its log, and recovers as the opening does (the file and
// its log set aside, the newest backup restored, every readable session read back).
vq::Result<OpenedStore, StoreError> recover_database(Store&& store, const std::vector<Migration>& migrations);

// At an exit when the name holds no usable file: the open database is written to
// "velquin.db.kept-{ms}" beside it, which the next opening puts back. The path, or the error.
vq::Result<std::string, StoreError> keep_open_database(Store& store);

// Something that is no file (a folder, a named pipe, a socket, a device) at the name of one of
// the files the engine opens beside the database: its log ("-wal"), the log's index ("-shm")
// and a rollback journal ("-journal"). Its path and what it is, in words; none when there is
// nothing of the kind. (The engine's open of such a thing would wait for ever or fail with
// words that name nothing.)
struct SideFileProblem {
  fs::path path;
  std::string what;
};
std::optional<SideFileProblem> side_file_problem(const fs::path& db_path);

// A rollback journal beside the database belongs to no file of the store's (it keeps its
// database in write-ahead-log mode and never writes one): it is renamed to
// "velquin.db.corrupt-{ms}-stray-journal" (its content kept, never played back). The new path;
// none when there was none.
std::optional<std::string> set_aside_stray_journal(const fs::path& db_path);

// "velquin.db.kept-" copies waiting in the data folder, oldest first.
std::vector<fs::path> kept_copies(const fs::path& data_dir);
inline constexpr const char* kKeptPrefix = "velquin.db.kept-";

struct StoreStats {
  int64_t sessions = 0;
  int64_t entries = 0;
  uint64_t db_bytes = 0;
  int64_t schema_version = 0;
  std::optional<int64_t> legacy_migrated_at;
  uint64_t backups = 0;
};

vq::Result<StoreStats, StoreError> store_stats(Store& store);

// Connection with the store's settings: busy timeout 5000 ms, WAL, synchronous FULL,
// foreign keys and secure delete on.
db::SqlResult<db::Connection> open_connection(const fs::path& path);
// "PRAGMA quick_check": true exactly when its first row reads "ok".
db::SqlResult<bool> quick_check(db::Connection& conn);
db::SqlResult<int64_t> read_user_version(db::Connection& conn);
vq::Result<int64_t, StoreError> schema_version(Store& store);
vq::Result<std::optional<std::string>, StoreError> meta_get(Store& store, const std::string& key);

// The title of a session made for entries whose own session could not be read back.
inline constexpr const char* kRecoveredTitle = "Recovered meeting";

// What a damaged database file still gave back.
struct Salvage {
  uint64_t sessions = 0;     // sessions read back (now in the store as the damaged file held them, or newer)
  uint64_t written = 0;      // of them, those the store lacked or held in an older state
  uint64_t unreadable = 0;   // sessions the file names (by row or index) that could not be read
  uint64_t entries = 0;      // entries of the written sessions read back
  uint64_t unreadable_entries = 0;  // entries the file names that could not be read
  uint64_t recovered_entries = 0;   // entries whose session could not be read, written all the same
  uint64_t recovered_sessions = 0;  // sessions made for them, the store holding none of that id
  // Why the file could not be read back, or its sessions not written: empty when it was done.
  // (Nothing at all is written then.)
  std::string error;
};

// Copies every session that can still be read from a damaged database file into `into` when
// `into` lacks it or holds an older state of it. The tables are read row by row, not through
// their indexes, past unreadable rows and pages; sessions and their entries alike. Entries
// whose session cannot be read go to the store's session of that id, or to a session made from
// what they tell (titled kRecoveredTitle, "ended", its times those of its first and last entry).
Salvage salvage_sessions(db::Connection& into, const fs::path& damaged);

// Whether every session `copy` holds is in `into` as it holds it, or in a newer state: its
// sessions are in the store and the copy is no longer needed. Why not (the first session missing
// or older, or why the copy could not be read) when they are not.
vq::Result<void, std::string> sessions_confirmed(db::Connection& into, const fs::path& copy);

// The first 100 bytes of a database file are a header the engine would take: its magic text,
// page size, format numbers, text encoding and reserved bytes as they must be. (The schema
// version is not judged here.)
bool header_is_sound(const unsigned char* header);

// The schema version in a database file's header (the user version: four bytes, big-endian, at
// offset 60), read with plain reads so that nothing is created, locked or switched; none when
// the file is missing or does not begin with an SQLite header. The write-ahead log may hold a
// newer header: the opening reads the version through the engine as well.
std::optional<int64_t> header_user_version(const fs::path& db_path);

// The same from the newest committed copy of the header in the database's write-ahead log
// ("-wal"), read and checked (salts and checksums) as the engine would; none when the log holds
// no committed header.
std::optional<int64_t> wal_user_version(const fs::path& db_path);

// Checkpoints (truncating the log), closes and lets go of the lock; failures are ignored.
void checkpoint_wal(Store&& store);
db::SqlResult<void> truncate_wal(db::Connection& conn);

StoreError database_error(const db::SqlError& e);

}  // namespace session_store
