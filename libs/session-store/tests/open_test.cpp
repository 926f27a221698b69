// Opening the database: creation, settings, damaged files set aside and restored, newer
// schemas refused, links refused, migrations committed or rolled back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "platform/files.h"
#include "session_store/backups.h"
#include "session_store/files.h"
#include "session_store/store.h"
#include "test_support.h"
#include "test_support/piped_child.h"

using namespace session_store;
using namespace session_store::testing;

namespace {

// A closed, checkpointed database with sessions, large enough to span many pages.
void make_populated_db(const fs::path& dir, int sessions = 30) {
  auto o = open_ok(dir);
  apply_ok(o.store, sessions_batch(sessions, 20));
  checkpoint_wal(std::move(o.store));
}

// Every entry of a folder with its size and a digest of its bytes ("folder" for a folder).
std::map<std::string, std::string> folder_contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string bytes = e.is_directory() ? std::string() : read_bytes(e.path());
    out[e.path().filename().string()] = e.is_directory() ? "folder"
                                                         : std::to_string(bytes.size()) + " bytes, digest " +
                                                               std::to_string(std::hash<std::string>()(bytes));
  }
  return out;
}

}  // namespace

TEST(OpenStore, NewFolderGetsSchemaOneWithStoreSettings) {
  TempDir t;
  const fs::path dir = t / "a/b/data";
  auto o = open_ok(dir);
  EXPECT_EQ(o.report.migrated_from, std::optional<int64_t>(0));
  EXPECT_TRUE(o.report.created);
  EXPECT_FALSE(o.report.recovery);
  EXPECT_FALSE(o.report.backup);  // an empty store is not copied
  EXPECT_FALSE(fs::exists(dir / "backups"));
  EXPECT_EQ(*schema_version(o.store), 1);
  EXPECT_EQ(*db::query_text(o.store.conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(*db::query_int(o.store.conn, "PRAGMA synchronous"), 2);
  EXPECT_EQ(*db::query_int(o.store.conn, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(*db::query_int(o.store.conn, "PRAGMA secure_delete"), 1);
  for (const char* table : {"meta", "sessions", "entries", "documents", "session_documents"})
    EXPECT_EQ(*db::query_int(o.store.conn, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1",
                             {std::string(table)}), 1) << table;
  for (const char* index : {"sessions_by_ord", "entries_by_session"})
    EXPECT_EQ(*db::query_int(o.store.conn, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name=?1",
                             {std::string(index)}), 1) << index;
  // The reserved columns exist in every schema-1 file.
  EXPECT_EQ(*db::query_int(o.store.conn,
                           "SELECT COUNT(*) FROM pragma_table_info('sessions') WHERE name IN "
                           "('company','job_url','job_description','resume_id','document_mode')"), 5);
  checkpoint_wal(std::move(o.store));

  auto again = open_ok(dir);
  EXPECT_FALSE(again.report.migrated_from);
  EXPECT_FALSE(again.report.created);
  EXPECT_FALSE(again.report.recovery);
}

TEST(OpenStore, StatisticsCountRowsBackupsAndTheLegacyStamp) {
  TempDir t;
  auto o = open_ok(t.path());
  apply_ok(o.store, sessions_batch(3, 4));
  auto s = store_stats(o.store);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->sessions, 3);
  EXPECT_EQ(s->entries, 12);
  EXPECT_EQ(s->schema_version, 1);
  EXPECT_GT(s->db_bytes, 0u);
  EXPECT_EQ(s->backups, 0u);
  EXPECT_FALSE(s->legacy_migrated_at);
  struct Case { const char* stored; std::optional<int64_t> read; };
  const Case cases[] = {{"1700000000000", 1700000000000LL}, {"+5", 5}, {"-7", -7}, {"", std::nullopt},
                        {"12x", std::nullopt}, {"99999999999999999999", std::nullopt}, {" 5", std::nullopt}};
  for (const auto& c : cases) {
    ASSERT_TRUE(o.store.conn.exec("DELETE FROM meta").ok());
    auto st = o.store.conn.prepare("INSERT INTO meta (key, value) VALUES ('legacy_migrated_at', ?1)");
    ASSERT_TRUE(st->bind_all({std::string(c.stored)}).ok());
    ASSERT_TRUE(st->run().ok());
    EXPECT_EQ(store_stats(o.store)->legacy_migrated_at, c.read) << c.stored;
  }
}

// Every kind of damage takes the same road: the file is set aside with its bytes intact and
// a new database is started when there is no backup.
TEST(OpenStore, DamagedFilesAreSetAsideAndANewDatabaseStarted) {
  struct Case {
    const char* name;
    bool engine_refuses_header;  // the engine never opened the file, so its side files are as left
    void (*damage)(const fs::path& db);
  };
  const Case cases[] = {
      {"zero bytes", true, [](const fs::path& db) { write_bytes(db, ""); }},
      {"plain text", true, [](const fs::path& db) { write_bytes(db, "these are my notes, not a database\n"); }},
      {"garbage header", true, [](const fs::path& db) {
         std::string b = read_bytes(db);
         for (int i = 0; i < 16; i++) b[i] = char(0xA5);
         write_bytes(db, b);
       }},
      {"truncated", false, [](const fs::path& db) {
         std::string b = read_bytes(db);
         write_bytes(db, b.substr(0, b.size() / 3));
       }},
      {"page overwritten", false, [](const fs::path& db) {
         std::string b = read_bytes(db);
         const size_t page = 4096, at = (b.size() / page / 2) * page;
         for (size_t i = 0; i < page; i++) b[at + i] = char((i * 37) & 0xff);
         write_bytes(db, b);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    make_populated_db(t.path());
    const fs::path db = t / "velquin.db";
    c.damage(db);
    const std::string damaged = read_bytes(db);
    write_bytes(t / "velquin.db-shm", "stale index");

    auto o = open_ok(t.path());
    ASSERT_TRUE(o.report.recovery);
    EXPECT_FALSE(o.report.recovery->restored_from);
    EXPECT_FALSE(o.report.recovery->restore_error);
    EXPECT_FALSE(o.report.created);
    const fs::path kept = o.report.recovery->kept_at;
    EXPECT_EQ(kept.parent_path(), t.path());
    EXPECT_EQ(kept.filename().string().rfind("velquin.db.corrupt-", 0), 0u);
    EXPECT_EQ(read_bytes(kept), damaged);
    if (c.engine_refuses_header) {
      EXPECT_EQ(read_bytes(kept.string() + "-shm"), "stale index");  // moved with it
    }
    EXPECT_NE(read_bytes(t / "velquin.db-shm"), "stale index");
    EXPECT_FALSE(fs::exists(kept.string() + "-wal"));               // a missing one is skipped
    EXPECT_EQ(*schema_version(o.store), 1);
    // Whatever the damaged file still holds comes back: behind a header written over, all of it.
    EXPECT_EQ(store_stats(o.store)->sessions, int64_t(o.report.recovery->salvaged));
    if (std::string(c.name) == "garbage header") EXPECT_EQ(o.report.recovery->salvaged, 30u);
    else if (c.engine_refuses_header) EXPECT_EQ(o.report.recovery->salvaged, 0u);
  }
}

TEST(OpenStore, SessionsSavedAfterTheRestoredBackupAreBroughtBackFromTheDamagedFile) {
  TempDir t;
  make_populated_db(t.path(), 4);
  {
    auto o = open_ok(t.path());  // the daily copy holds s0..s3
    ASSERT_TRUE(o.report.backup);
    apply_ok(o.store, R"({"sessions":[{"meta":{"id":"s1","title":"edited later"}},{"meta":{"id":"new1"}},{"meta":{"id":"new2"}}]})");
    checkpoint_wal(std::move(o.store));
  }
  // The recovery was cut short after the set-aside: the damaged copy is the only record of
  // the later work.
  fs::rename(t / "velquin.db", t / "velquin.db.corrupt-123");
  const std::string before = read_bytes(t / "velquin.db.corrupt-123");
  auto o = open_ok(t.path());
  ASSERT_TRUE(o.report.recovery && o.report.recovery->restored_from);
  EXPECT_TRUE(o.report.recovery->restored_stamp);
  EXPECT_EQ(o.report.recovery->salvaged, 3u);
  EXPECT_EQ(store_stats(o.store)->sessions, 6);
  EXPECT_EQ(*db::query_text(o.store.conn, "SELECT title FROM sessions WHERE id = 's1'"), "edited later");
  EXPECT_EQ(read_bytes(t / "velquin.db.corrupt-123"), before);  // the damaged copy is only read
  EXPECT_FALSE(fs::exists(t / "velquin.db.corrupt-123-wal"));
}

TEST(OpenStore, DamagedFileIsReplacedByTheNewestUsableBackup) {
  TempDir t;
  make_populated_db(t.path(), 4);
  {
    auto o = open_ok(t.path());  // the store holds sessions now: the daily copy is taken
    ASSERT_TRUE(o.report.backup);
  }
  const fs::path good = list_backups(t.path()).at(0);
  // Newer copies that must be passed over: a damaged one and one of a newer schema.
  const int64_t now = now_ms();
  write_bytes(t / ("backups/" + backup_file_name("auto-", now - 1000)), "garbage that is not a database");
  fs::copy_file(good, t / ("backups/" + backup_file_name("auto-", now - 2000)));
  raw_exec(t / ("backups/" + backup_file_name("auto-", now - 2000)), "PRAGMA user_version=2");
  // A link named like the newest backup is never restored.
  fs::create_symlink(good, t / ("backups/" + backup_file_name("auto-", now - 500)));
  write_bytes(t / "velquin.db", "not a database at all");

  auto o = open_ok(t.path());
  ASSERT_TRUE(o.report.recovery);
  EXPECT_EQ(o.report.recovery->restored_from, std::optional<std::string>(good.string()));
  EXPECT_EQ(store_stats(o.store)->sessions, 4);
}

TEST(OpenStore, PreMigrationCopiesAreTriedBeforeDailyCopies) {
  TempDir t;
  make_populated_db(t.path(), 2);
  fs::create_directories(t / "backups");
  const int64_t now = now_ms();
  // The daily copy holds 2 sessions; the older pre-migration copy holds 1 and sorts last.
  {
    TempDir other;
    make_populated_db(other.path(), 1);
    fs::copy_file(other / "velquin.db", t / ("backups/" + backup_file_name("pre-v1-", now - 30LL * 86400000)));
  }
  fs::copy_file(t / "velquin.db", t / ("backups/" + backup_file_name("auto-", now - 3600000)));
  write_bytes(t / "velquin.db", "");
  auto o = open_ok(t.path());
  ASSERT_TRUE(o.report.recovery && o.report.recovery->restored_from);
  EXPECT_NE(o.report.recovery->restored_from->find("pre-v1-"), std::string::npos);
  EXPECT_EQ(store_stats(o.store)->sessions, 1);
}

TEST(OpenStore, FailedRestoreStartsEmptyButSaysSo) {
  TempDir t;
  make_populated_db(t.path(), 2);
  fs::create_directories(t / "backups");
  fs::copy_file(t / "velquin.db", t / ("backups/" + backup_file_name("auto-", now_ms() - 1000)));
  write_bytes(t / "velquin.db", "junk");
  platform::files::set_write_fault_for_tests(10);
  auto r = open_store(t.path(), migrations());
  platform::files::set_write_fault_for_tests(-1);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->report.recovery);
  EXPECT_FALSE(r->report.recovery->restored_from);
  ASSERT_TRUE(r->report.recovery->restore_error);
  EXPECT_EQ(r->report.recovery->restore_error->rfind("file error: ", 0), 0u);
  EXPECT_EQ(list_backups(t.path()).size(), 1u);  // the copy is still there to be restored by hand
}

TEST(OpenStore, MissingDatabaseNextToASetAsideCopyIsRecoveredAgain) {
  // A recovery cut short (the process ended after the damaged file was moved away) must not
  // leave the user with a silently empty list on the next start.
  TempDir t;
  make_populated_db(t.path(), 3);
  fs::create_directories(t / "backups");
  fs::copy_file(t / "velquin.db", t / ("backups/" + backup_file_name("auto-", now_ms() - 1000)));
  fs::rename(t / "velquin.db", t / "velquin.db.corrupt-1700000000000");
  auto o = open_ok(t.path());
  ASSERT_TRUE(o.report.recovery);
  EXPECT_EQ(o.report.recovery->kept_at, (t / "velquin.db.corrupt-1700000000000").string());
  EXPECT_TRUE(o.report.recovery->restored_from);
  EXPECT_EQ(store_stats(o.store)->sessions, 3);
}

TEST(OpenStore, NewerSchemaIsRefusedAndNothingIsTouched) {
  // In the write-ahead-log mode the store writes, and in the rollback-journal mode another
  // program may leave: either way the file stays byte for byte as it was.
  for (const char* mode : {"WAL", "DELETE"}) {
    TempDir t;
    make_populated_db(t.path(), 2);
    raw_exec(t / "velquin.db", std::string("PRAGMA journal_mode=") + mode + "; PRAGMA user_version=2");
    const std::string before = read_bytes(t / "velquin.db");
    auto r = open_store(t.path(), migrations());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, StoreError::Kind::NewerSchema);
    EXPECT_EQ(store_error_text(r.error()),
              "the session database was written by a newer Velquin (schema 2, this version understands up to 1); "
              "update Velquin. Nothing was changed.");
    EXPECT_TRUE(read_bytes(t / "velquin.db") == before) << mode << ": the file changed";
    EXPECT_FALSE(fs::exists(t / "backups"));
    if (std::string(mode) == "DELETE") EXPECT_FALSE(fs::exists(t / "velquin.db-wal"));
  }
}

TEST(OpenStore, NewerSchemaLeavesTheFolderAsItWasEvenWhileAnotherProgramHoldsTheFile) {
  // A database another program made (so no file of the store's own lies beside it yet), in
  // either journal mode, opened while that program holds its exclusive lock for 4 s and with
  // no lock at all: the refusal, and not one byte or file more in the folder.
  struct Case {
    const char* mode;
    bool held;
  };
  for (const Case c : {Case{"DELETE", false}, Case{"DELETE", true}, Case{"WAL", false}, Case{"WAL", true}}) {
    SCOPED_TRACE(std::string(c.mode) + (c.held ? ", held" : ", not held"));
    TempDir t;
    raw_exec(t / "velquin.db", std::string("PRAGMA journal_mode=") + c.mode +
                                   "; CREATE TABLE meta (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);"
                                   " PRAGMA user_version=2");
    const auto before = folder_contents(t.path());
    ASSERT_EQ(before.size(), 1u);
    std::optional<test_support::PipedChild> holder;
    if (c.held) {
      const fs::path db = t / "velquin.db";
      holder.emplace([db](int, int answers) {
        auto conn = db::Connection::open(db);
        if (!conn || !conn->exec("BEGIN EXCLUSIVE")) ::_exit(2);
        (void)!::write(answers, "l", 1);
        std::this_thread::sleep_for(std::chrono::seconds(4));
        (void)conn->exec("ROLLBACK");
      });
      char ch = 0;
      ASSERT_TRUE(holder->read_byte(ch) && ch == 'l') << "the other program could not lock the file";
    }
    auto r = open_store(t.path(), migrations());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(store_error_text(r.error()),
              "the session database was written by a newer Velquin (schema 2, this version understands up to 1); "
              "update Velquin. Nothing was changed.");
    if (holder) ASSERT_TRUE(holder->finish());
    EXPECT_EQ(folder_contents(t.path()), before);
  }
}

TEST(OpenStore, ALockFileThatCannotBeUsedIsNamedInTheRefusal) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& lock);
    const char* reason;
  };
  const Case cases[] = {
      {"a folder", [](const fs::path& lock) { fs::create_directory(lock); }, "Is a directory (os error 21)"},
      {"unreadable",
       [](const fs::path& lock) {
         write_bytes(lock, "");
         fs::permissions(lock, fs::perms::none);
       },
       "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    make_populated_db(t.path(), 1);
    fs::remove(t / "velquin.db.lock");
    c.make(t / "velquin.db.lock");
    // Opened as a user would (root opens any file whatever its mode).
    const std::string text = in_child_bound_by_permissions([&] {
      auto r = open_store(t.path(), migrations());
      return r ? std::string("opened") : store_error_text(r.error());
    });
    EXPECT_EQ(text, "the session database's lock file " + (t / "velquin.db.lock").string() + " cannot be used (" +
                        c.reason + "); remove it and try again");
  }
}

TEST(OpenStore, AnOpenStoreMakesItsLockFileAgainWhenItIsGone) {
  TempDir t;
  auto o = open_ok(t.path());
  const fs::path lock = t / "velquin.db.lock";
  fs::remove(lock);
  o.store.lock.keep_lock_file();
  ASSERT_TRUE(fs::is_regular_file(lock));
  // It is held again: a removal in another process sees the store through it as well.
  const std::string held = in_child_bound_by_permissions([&] {
    const int fd = ::open(lock.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 2;
    return fd >= 0 && ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK ? "held" : "free";
  });
  EXPECT_EQ(held, "held");

  // A name something else took is left to it.
  fs::remove(lock);
  fs::create_directory(lock);
  o.store.lock.keep_lock_file();
  EXPECT_TRUE(fs::is_directory(lock));
  apply_ok(o.store, sessions_batch(1, 1));  // the store goes on working
}

TEST(OpenStore, LinksAreRefusedBeforeAnythingIsCreated) {
  TempDir t;
  fs::create_directories(t / "real");
  fs::create_directory_symlink(t / "real", t / "data");
  auto r = open_store(t / "data", migrations());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(store_error_text(r.error()), (t / "data").string() + " is a link; refusing to use it");
  EXPECT_TRUE(fs::is_empty(t / "real"));

  fs::create_directories(t / "d2");
  write_bytes(t / "elsewhere.db", "");
  fs::create_symlink(t / "elsewhere.db", t / "d2/velquin.db");
  r = open_store(t / "d2", migrations());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(store_error_text(r.error()), (t / "d2/velquin.db").string() + " is a link; refusing to use it");
}

TEST(OpenStore, LinkedLogFileStaysWhereItIsWhenTheDatabaseIsSetAside) {
  TempDir t;
  fs::create_directories(t / "data");
  write_bytes(t / "data/velquin.db", "");
  write_bytes(t / "target-wal", "foreign");
  fs::create_symlink(t / "target-wal", t / "data/velquin.db-wal");
  auto o = open_store(t / "data", migrations());
  ASSERT_TRUE(o.ok()) << o.error().message();
  ASSERT_TRUE(o->report.recovery);
  // The link was not moved along with the damaged file (nor followed).
  EXPECT_FALSE(fs::exists(o->report.recovery->kept_at + "-wal"));
  EXPECT_FALSE(is_link(o->report.recovery->kept_at + "-wal"));
  EXPECT_EQ(read_bytes(t / "target-wal").substr(0, 7), "foreign");
}

TEST(OpenStore, OtherOpenFailuresAreReportedWithoutTouchingTheFile) {
  TempDir t;
  fs::create_directories(t / "velquin.db");  // cannot be opened as a database, yet not damage
  auto r = open_store(t.path(), migrations());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(store_error_text(r.error()), "the saved sessions file " + (t / "velquin.db").string() +
                                             " is a folder, not a file, so Velquin cannot open it: move or remove "
                                             "what is at that name (nothing of Velquin's is in it) and start Velquin again");
  EXPECT_TRUE(fs::is_directory(t / "velquin.db"));
  for (auto& e : fs::directory_iterator(t.path()))
    EXPECT_EQ(e.path().filename().string().find("corrupt"), std::string::npos);
}

TEST(OpenStore, MigrationsRunInOrderWithACopyFirstAndAFailureRolledBack) {
  TempDir t;
  make_populated_db(t.path(), 2);
  auto table = migrations();
  table.push_back({2, "add the notes table", [](db::Connection& c) {
                     return c.exec("CREATE TABLE notes (id TEXT PRIMARY KEY); INSERT INTO notes VALUES ('n');");
                   }});
  table.push_back({3, "break on purpose", [](db::Connection& c) {
                     return c.exec("CREATE TABLE half (a); INSERT INTO missing_table VALUES (1);");
                   }});
  auto r = open_store(t.path(), table);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, StoreError::Kind::Database);
  EXPECT_EQ(store_error_text(r.error()).rfind("database error: migration 3 (break on purpose): ", 0), 0u)
      << store_error_text(r.error());
  // Migration 2 stays committed, migration 3 left nothing behind.
  EXPECT_EQ(raw_int(t / "velquin.db", "PRAGMA user_version"), 2);
  EXPECT_EQ(raw_int(t / "velquin.db", "SELECT COUNT(*) FROM notes"), 1);
  EXPECT_EQ(raw_int(t / "velquin.db", "SELECT COUNT(*) FROM sqlite_master WHERE name='half'"), 0);
  // The copy before migrating is named for the target version and holds the old schema.
  auto copies = list_backups(t.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].filename().string().rfind("pre-v3-", 0), 0u);
  EXPECT_EQ(raw_int(copies[0], "PRAGMA user_version"), 1);

  table.back().apply = [](db::Connection& c) { return c.exec("CREATE TABLE whole (a)"); };
  auto ok = open_store(t.path(), table);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->report.migrated_from, std::optional<int64_t>(2));
  ASSERT_TRUE(ok->report.backup);
  EXPECT_NE(ok->report.backup->find("pre-v3-"), std::string::npos);
  EXPECT_EQ(*schema_version(ok->store), 3);
}

TEST(OpenStore, FailedDailyBackupLeavesTheStoreUsable) {
  TempDir t;
  make_populated_db(t.path(), 2);
  write_bytes(t / "backups", "a file where the backups folder belongs");
  auto r = open_store(t.path(), migrations());
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->report.backup_error);
  EXPECT_EQ(r->report.backup_error->rfind("file error: ", 0), 0u) << *r->report.backup_error;
  EXPECT_FALSE(r->report.backup);
  EXPECT_EQ(store_stats(r->store)->sessions, 2);
}

TEST(OpenStore, ANewerSchemaThatOnlyTheLogHoldsLeavesTheFolderByteForByte) {
  TempDir t;
  make_populated_db(t.path(), 2);
  {
    // Another program's newer version, committed to the log and not yet to the file.
    auto c = db::Connection::open(t / "velquin.db");
    ASSERT_TRUE(c && c->exec("PRAGMA journal_mode=WAL; PRAGMA user_version=2; CREATE TABLE later (x)"));
    c->close_without_checkpoint();
  }
  ASSERT_EQ(header_user_version(t / "velquin.db"), std::optional<int64_t>(1));
  ASSERT_EQ(wal_user_version(t / "velquin.db"), std::optional<int64_t>(2));
  const auto before = folder_contents(t.path());
  ASSERT_TRUE(before.count("velquin.db-shm"));
  auto r = open_store(t.path(), migrations());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, StoreError::Kind::NewerSchema);
  EXPECT_EQ(r.error().found, 2);
  EXPECT_TRUE(folder_contents(t.path()) == before) << "the folder changed";
}

TEST(OpenStore, AnIndexThatDisagreesWithItsTableIsFoundAndTheFileRecovered) {
  TempDir t;
  make_populated_db(t.path());
  const fs::path db = t / "velquin.db";
  // Entries the index of the entries does not know of: the structure is sound, so the quick
  // check passes; the list, which reads through that index, fails.
  raw_exec(db,
           "PRAGMA writable_schema = ON;"
           "CREATE TABLE saved AS SELECT * FROM sqlite_schema WHERE name = 'entries_by_session';"
           "DELETE FROM sqlite_schema WHERE name = 'entries_by_session';");
  raw_exec(db, "INSERT INTO entries (session_id, id, seq, at, kind, extra) VALUES ('s0', 'unindexed', 99, 1, 'you', '{}');");
  raw_exec(db,
           "PRAGMA writable_schema = ON;"
           "INSERT INTO sqlite_schema SELECT * FROM saved;"
           "DROP TABLE saved;");
  ASSERT_EQ(raw_int(db, "SELECT count(*) FROM pragma_quick_check WHERE quick_check = 'ok'"), 1);
  auto o = open_ok(t.path());
  ASSERT_TRUE(o.report.recovery);
  EXPECT_TRUE(list_sessions_text(o.store, nullptr).ok());
  EXPECT_EQ(*db::query_text(o.store.conn, "PRAGMA integrity_check"), "ok");
}

TEST(OpenStore, ACopyKeptAtAnExitIsPutBackOrMergedAtTheNextOpening) {
  for (const bool name_free : {true, false}) {
    SCOPED_TRACE(name_free ? "the name is free" : "another database stands at the name");
    TempDir t;
    {
      auto o = open_ok(t.path());
      apply_ok(o.store, sessions_batch(3, 2, "kept"));
      auto kept = keep_open_database(o.store);
      ASSERT_TRUE(kept.ok());
      EXPECT_EQ(fs::path(*kept).filename().string().rfind(kKeptPrefix, 0), 0u);
      checkpoint_wal(std::move(o.store));
    }
    if (name_free) fs::remove(t / "velquin.db");
    else raw_exec(t / "velquin.db", "DELETE FROM sessions WHERE id = 'kept0'");
    auto o = open_ok(t.path());
    if (name_free) {
      ASSERT_TRUE(o.report.kept_put_back);
      EXPECT_EQ(store_stats(o.store)->sessions, 3);
    } else {
      ASSERT_EQ(o.report.kept_merged.size(), 1u);
      EXPECT_EQ(*db::query_int(o.store.conn, "SELECT count(*) FROM sessions WHERE id = 'kept0'"), 1);
    }
    EXPECT_TRUE(kept_copies(t.path()).empty());
  }
}

TEST(OpenStore, SomethingThatIsNoFileAtTheNameIsRefusedAtOnceAndLeftAsItIs) {
  for (const char* kind : {"folder", "fifo", "socket"}) {
    SCOPED_TRACE(kind);
    TempDir t;
    const fs::path db = t / "velquin.db";
    if (std::string(kind) == "folder") fs::create_directory(db);
    else if (std::string(kind) == "fifo") ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0);
    else {
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", db.c_str());
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ::close(s);
    }
    auto r = open_store(t.path(), migrations());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(store_error_text(r.error()).find(", not a file, so Velquin cannot open it"), std::string::npos)
        << store_error_text(r.error());
    EXPECT_FALSE(fs::is_regular_file(db));
  }
}

TEST(OpenStore, AFolderWhosePermissionsWereTakenIsToldApartFromSomethingAtTheName) {
  TempDir t;
  auto o = open_ok(t.path());
  const std::string state = in_child_bound_by_permissions([&] {
    ::chmod(t.path().c_str(), 0);
    const auto s = database_name_state(o.store);
    ::chmod(t.path().c_str(), 0700);
    return std::string(s == DatabaseName::no_access ? "no access" : s == DatabaseName::same ? "same" : "other");
  });
  ::chmod(t.path().c_str(), 0700);
  EXPECT_EQ(state, "no access");
}

namespace {

// Overwrites every page of the tree `name` of a closed database file of the kind `type` ("leaf",
// "internal", or "" for all) with zeros.
void zero_pages(const fs::path& db, const std::string& name, const std::string& type) {
  std::vector<int64_t> pages;
  {
    auto c = db::Connection::open_read_only(db);
    ASSERT_TRUE(c);
    auto st = c->prepare("SELECT pageno FROM dbstat WHERE name = ?1 AND (?2 = '' OR pagetype = ?2)");
    ASSERT_TRUE(st && st->bind_all({name, type}));
    while (*st->step()) pages.push_back(*st->get_int(0));
  }
  ASSERT_FALSE(pages.empty());
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  const std::string zeros(4096, '\0');
  for (int64_t p : pages) {
    f.seekp(std::streamoff(p - 1) * 4096);
    f.write(zeros.data(), std::streamsize(zeros.size()));
  }
}

int64_t entries_of(Store& s, const std::string& id) {
  return *db::query_int(s.conn, "SELECT COUNT(*) FROM entries WHERE session_id = ?1", {id});
}

}  // namespace

TEST(OpenStore, RecoveriesInARowRestoringTheSameBackupKeepWhatEachBroughtBack) {
  TempDir t;
  std::string backup;
  {
    auto o = open_ok(t.path());
    apply_ok(o.store, sessions_batch(3, 2));
    auto b = backup_database(o.store.conn, t.path(), "auto-");
    ASSERT_TRUE(b.ok());
    backup = b->string();
    apply_ok(o.store, sessions_batch(3, 60));  // the same sessions, 60 entries each now
    checkpoint_wal(std::move(o.store));
  }
  // The sessions' own rows are lost; their entries can be read.
  zero_pages(t / "velquin.db", "sessions", "");
  {
    auto o = open_ok(t.path());
    ASSERT_TRUE(o.report.recovery);
    EXPECT_EQ(o.report.recovery->restored_from, backup);
    EXPECT_GE(o.report.recovery->recovered_entries, 174u);
    EXPECT_EQ(entries_of(o.store, "s1"), 60);
    checkpoint_wal(std::move(o.store));
  }
  // Damaged again: the same backup is restored, and what the first recovery brought back stays.
  zero_pages(t / "velquin.db", "sessions_by_ord", "");
  {
    auto o = open_ok(t.path());
    ASSERT_TRUE(o.report.recovery);
    EXPECT_EQ(o.report.recovery->restored_from, backup);
    for (const char* id : {"s0", "s1", "s2"}) EXPECT_EQ(entries_of(o.store, id), 60) << id;
  }
}
