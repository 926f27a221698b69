// Backup names, stamps, the daily copy, pruning by stamp and restore order.
#include <gtest/gtest.h>

#include "session_store/backups.h"
#include "session_store/files.h"
#include "test_support.h"

using namespace session_store;
using namespace session_store::testing;

namespace {
// Checks how database copies are named, dated, made and pruned, and how links are refused where
// folders and files are written. The tests plant files whose names carry made-up stamps, because a
// copy's age is read from its name and not from the file's own times; empty files will therefore
// do. They then call auto_backup or backup_database and compare the names that remain. A store
// must hold a session before a daily copy is made, so most tests start from store_with_a_session.
constexpr int64_t kDay = 86'400'000;

std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

// A store holding one session, with the folder of backups empty.
OpenedStore store_with_a_session(const fs::path& dir) {
  auto o = open_ok(dir);
  apply_ok(o.store, sessions_batch(1, 2));
  return o;
}
}  // namespace

TEST(BackupNames, StampsAndExtensions) {
  // The stamp is padded with zeros to 20 digits, so names with the same prefix sort by time when
  // compared as text. INT64_MAX has 19 digits and fits.
  EXPECT_EQ(backup_file_name("auto-", 1234), "auto-00000000000000001234.db");
  EXPECT_EQ(backup_file_name("pre-v2-", 5), "pre-v2-00000000000000000005.db");
  struct Case { const char* name; std::optional<int64_t> stamp; };
  // The stamp is what follows the last dash, or the whole stem when there is none, as in "17.db".
  // Twenty nines overflow int64_t and give no stamp, while a leading plus is accepted if digits
  // follow it.
  const Case cases[] = {
      {"auto-00000001700000000000.db", 1700000000000LL},
      {"pre-v1-00000001700000000000.db", 1700000000000LL},
      {"notes.db", std::nullopt},
      {"auto-.db", std::nullopt},
      {"auto-+.db", std::nullopt},
      {"auto-12a.db", std::nullopt},
      {"auto-+42.db", 42},
      {"auto-99999999999999999999.db", std::nullopt},
      {"auto-9223372036854775807.db", INT64_MAX},
      {"17.db", 17},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_stamp(c.name), c.stamp) << c.name;

  TempDir t;
  // A folder named like a copy is listed too, since the listing goes by name.
  fs::create_directories(t / "backups/x.db");
  for (const char* n : {"backup.DB", ".db", "notes.txt", "a.b.db", "Zed.db", "auto-2.db", "auto-10.db"})
    write_bytes(t / "backups" / n, "");
  // The order is by bytes: "Z" comes before "a", and "auto-10" before "auto-2" because unpadded
  // numbers compare as text. "backup.DB" fails on case, and ".db" is a bare stem with no
  // extension.
  EXPECT_EQ(names(list_backups(t.path())),
            (std::vector<std::string>{"Zed.db", "a.b.db", "auto-10.db", "auto-2.db", "x.db"}));
  EXPECT_TRUE(list_backups(t / "missing").empty());
}

TEST(BackupStamps, NewestIgnoresUnstampedAndFutureNames) {
  const int64_t now = 1'000'000;
  std::vector<fs::path> list = {"b/notes.db", "b/auto-00000000000000000900.db", "b/pre-v2-00000000000000000100.db",
                                "b/auto-00000000000000999999999.db", "b/auto-00000000000000000950.db"};
  // 950 wins over 900 and 100 whatever the prefix or place in the list; 999999999 lies after now
  // (1000000) and is passed over.
  EXPECT_EQ(newest_backup_stamp(list, now), std::optional<int64_t>(950));
  EXPECT_EQ(newest_backup_stamp({"b/notes.db", "b/auto-00000000000099999999.db"}, now), std::nullopt);
  EXPECT_EQ(newest_backup_stamp({}, now), std::nullopt);
}

TEST(AutoBackup, OnlyWithSessionsAndAtMostOncePerDay) {
  TempDir t;
  {
    // The inner scope closes this store before the same folder is opened again below.
    auto empty = open_ok(t.path());
    EXPECT_FALSE(*auto_backup(empty.store));  // an empty store is never copied
    EXPECT_FALSE(fs::exists(t / "backups"));
  }
  auto o = store_with_a_session(t.path());
  // The result has two layers: the outer one tells whether the call failed, the inner one holds
  // the path only if a copy was made. Hence the double dereference further down.
  auto first = auto_backup(o.store);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(*first);
  EXPECT_TRUE(fs::exists(**first));
  EXPECT_EQ(raw_int(**first, "SELECT COUNT(*) FROM sessions"), 1);  // a complete copy
  EXPECT_FALSE(*auto_backup(o.store));                               // same day: nothing

  // One millisecond short of a day: still nothing; a day after the newest copy another is due.
  const int64_t stamp = *backup_stamp(**first);
  // The second argument stands in for the current time. At stamp + 86399999 nothing is due; at
  // stamp + 86400000 a copy is.
  EXPECT_FALSE(*auto_backup(o.store, stamp + kDay - 1));
  auto later = auto_backup(o.store, stamp + kDay);
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(*later);
}

TEST(AutoBackup, AStampInTheFutureDoesNotHoldBackTheDailyCopy) {
  TempDir t;
  auto o = store_with_a_session(t.path());
  fs::create_directories(t / "backups");
  // If this stamp counted as the newest copy, its age would be minus 365 days, less than a day,
  // and no copy would be made for over a year.
  write_bytes(t / ("backups/" + backup_file_name("auto-", now_ms() + 365 * kDay)), "");
  auto made = auto_backup(o.store);
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(*made);
}

TEST(AutoBackup, PruningKeepsTheFiveNamesThatSortLast) {
  TempDir t;
  auto o = store_with_a_session(t.path());
  const fs::path b = t / "backups";
  fs::create_directories(b);
  const int64_t now = now_ms();
  std::vector<std::string> auto_names;
  for (int i = 0; i < 7; i++) {  // 2..8 days old
    // i = 0 gives 8 days and i = 6 gives 2 days, so the names are made oldest first and even the
    // newest is old enough for a new copy to be due.
    auto_names.push_back(backup_file_name("auto-", now - (8 - i) * kDay));
    write_bytes(b / auto_names.back(), "");
  }
  const std::string pre = backup_file_name("pre-v2-", now - 20 * kDay);  // sorts after every "auto-" copy
  write_bytes(b / pre, "");

  // This brings the folder to nine names: seven planted automatic ones, the pre-migration one and
  // the new one. Keeping five removes auto_names[0] to auto_names[3].
  auto made = auto_backup(o.store);
  ASSERT_TRUE(made.ok()) << made.error().message();
  ASSERT_TRUE(*made);
  // The pre-migration copy and the four newest automatic ones (the new one among them).
  EXPECT_EQ(names(list_backups(t.path())),
            (std::vector<std::string>{auto_names[4], auto_names[5], auto_names[6], (*made)->filename().string(), pre}));
}

TEST(AutoBackup, PruningNeverDeletesLinksForeignFilesOrTheNewCopy) {
  TempDir t;
  auto o = store_with_a_session(t.path());
  const fs::path b = t / "backups";
  fs::create_directories(b);
  const int64_t now = now_ms();
  const std::string link = backup_file_name("auto-", now - 30 * kDay);
  // The link carries a valid old stamp and points at the live database, so its name alone would
  // make it a candidate for pruning.
  fs::create_symlink(t / "velquin.db", b / link);
  const std::string old_auto = backup_file_name("auto-", now - 3 * kDay);
  write_bytes(b / old_auto, "");
  write_bytes(b / "aaa.db", "someone else's");  // sorts first
  // Five names that sort after any new automatic copy.
  std::vector<std::string> later;
  for (int i = 0; i < 5; i++) {
    // These are stamped 40 days back so that they do not count as today's copy, yet "pre-" sorts
    // after "auto-" and they fill all five kept places. The new copy then falls outside the five
    // and has to be spared for another reason.
    later.push_back(backup_file_name("pre-v" + std::to_string(2 + i) + "-", now - 40 * kDay));
    write_bytes(b / later.back(), "");
  }
  auto made = auto_backup(o.store);
  ASSERT_TRUE(made.ok()) << made.error().message();
  ASSERT_TRUE(*made);
  auto left = names(list_backups(t.path()));
  auto has = [&](const std::string& n) { return std::find(left.begin(), left.end(), n) != left.end(); };
  EXPECT_TRUE(has((*made)->filename().string()));  // the copy just made stays
  EXPECT_TRUE(has(link));
  EXPECT_TRUE(has("aaa.db"));
  // The one planted file that is a regular automatic copy outside the last five, and so the one
  // that goes.
  EXPECT_FALSE(has(old_auto));
  for (const auto& n : later) EXPECT_TRUE(has(n)) << n;
}

TEST(AutoBackup, AStampInTheFutureIsPrunedLikeAnyName) {
  TempDir t;
  auto o = store_with_a_session(t.path());
  const fs::path b = t / "backups";
  fs::create_directories(b);
  const std::string future = backup_file_name("auto-", now_ms() + 40 * kDay);
  write_bytes(b / future, "");
  auto made = auto_backup(o.store);
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(*made);  // the future copy did not hold today's back
  // Two names are fewer than the five that are kept, so the planted file stays beside the new
  // copy.
  EXPECT_EQ(list_backups(t.path()).size(), 2u);
}

TEST(BackupDatabase, CopiesAreCheckedAndLandUnderTheirFinalNameOnly) {
  TempDir t;
  auto o = store_with_a_session(t.path());
  auto made = backup_database(o.store.conn, t.path(), "pre-v9-");
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made->parent_path(), t / "backups");
  EXPECT_EQ(made->filename().string().rfind("pre-v9-", 0), 0u);
  for (auto& e : fs::directory_iterator(t / "backups"))
    EXPECT_EQ(e.path().extension(), ".db") << e.path();  // no temporary left behind
  auto copy = raw_open(*made);
  EXPECT_TRUE(*quick_check(copy));
  // The schema version travels inside the database file, so the copy reports the version of the
  // store it came from.
  EXPECT_EQ(*read_user_version(copy), 1);
}

TEST(BackupDatabase, BackupsFolderMustBeAnOrdinaryFolderInside) {
  TempDir t;
  auto o = store_with_a_session(t.path());
  fs::create_directories(t / "elsewhere");
  // The target lies inside the data folder, which shows that being a link is reason enough for
  // refusal, wherever it leads.
  fs::create_directory_symlink(t / "elsewhere", t / "backups");
  auto r = backup_database(o.store.conn, t.path(), "auto-");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(store_error_text(r.error()), (t / "backups").string() + " is a link; refusing to use it");
  EXPECT_TRUE(fs::is_empty(t / "elsewhere"));
}

TEST(Backups, FilesThroughALinkedBackupsFolderAreNeitherCountedNorRestored) {
  TempDir t;
  const fs::path dir = t / "data";
  // A sound database of someone else's, named like a copy of ours, in the folder the link names.
  {
    auto other = store_with_a_session(t / "foreign");
    // Moves the log's contents into the main file. The copy below takes velquin.db alone, and
    // sessions still in the log would be missing from it.
    checkpoint_wal(std::move(other.store));
  }
  fs::create_directories(t / "elsewhere");
  // The stamp is one second old and the content is sound, so nothing but the linked folder can
  // rule this file out.
  fs::copy_file(t / "foreign/velquin.db", t / ("elsewhere/" + backup_file_name("auto-", now_ms() - 1000)));
  fs::create_directories(dir);
  fs::create_directory_symlink(t / "elsewhere", dir / "backups");

  EXPECT_TRUE(list_backups(dir).empty());
  // An unreadable main file forces recovery on opening, the moment when a backup would be looked
  // for.
  write_bytes(dir / "velquin.db", "damaged beyond reading");
  auto o = open_ok(dir);
  ASSERT_TRUE(o.report.recovery);
  EXPECT_FALSE(o.report.recovery->restored_from);
  // The foreign database holds one session, so zero shows that its content did not get in.
  EXPECT_EQ(store_stats(o.store)->sessions, 0);
  EXPECT_EQ(store_stats(o.store)->backups, 0u);
}

TEST(PrepareFolder, InsideOnlyAndNeverALink) {
  TempDir t;
  const fs::path d = t / "data";
  fs::create_directories(d);
  auto outside = prepare_folder(d, t / "beside");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(store_error_text(outside.error()), (t / "beside").string() + " is outside the data folder");
  EXPECT_FALSE(fs::exists(t / "beside"));
  EXPECT_TRUE(prepare_folder(d, fs::path((d / "backups").string() + "/")).ok());
  EXPECT_TRUE(fs::is_directory(d / "backups"));
  // "data2" begins with the text "data", so a plain comparison of strings would take this path as
  // inside; whole path components have to match.
  auto prefix = prepare_folder(d, t / "data2/x");  // a sibling that shares the text prefix
  EXPECT_FALSE(prefix.ok());
}

TEST(WriteFileAtomic, ReplacesAndRefusesLinks) {
  TempDir t;
  write_bytes(t / "out.json", "old");
  ASSERT_TRUE(write_file_atomic(t / "out.json", "new").ok());
  EXPECT_EQ(read_bytes(t / "out.json"), "new");
  // The target does not exist. A check that follows links would see nothing here, and a write
  // through the link would create the target.
  fs::create_symlink(t / "missing-target", t / "link.json");
  auto r = write_file_atomic(t / "link.json", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(store_error_text(r.error()), (t / "link.json").string() + " is a link; refusing to write it");
  EXPECT_FALSE(fs::exists(t / "missing-target"));
}
