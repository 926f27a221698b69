// Moving the old web-storage session list into the database: backup first, read-back checks,
// the recorded hash, refusal of text that is not a list, and the once-only record.
#include <gtest/gtest.h>

#include <set>

#include "session_store/files.h"
#include "session_store/legacy.h"
#include "session_store/sessions.h"
#include "test_support.h"

using namespace session_store;
using namespace session_store::testing;

namespace {

// Exercises the one-time move of a JSON session list into the database through migrate_legacy. The
// call first looks for the record of an earlier run in the meta table, refuses text that is not a
// list, saves the raw text in a backup folder, and then writes sessions and record so that a
// failure leaves neither. The tests check the report it returns against the stored sessions, the
// meta keys and the backup files. As the record blocks later runs, a test that needs several
// migrations opens a new store for each.
constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class Legacy : public OpenStoreTest {
 protected:
  fs::path db = dir / kDatabaseName;
  // Only the path is set here. The folder is not created, and several tests rely on its absence to
  // show that nothing was written.
  fs::path backups = dir / kMigrationBackups;

  // Uses EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value.
  // After a failure the test goes on with an empty report.
  LegacyReport migrate_ok(const std::string& raw) {
    auto r = migrate_legacy(s, raw);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : LegacyReport{};
  }
  std::string migrate_err(const std::string& raw) {
    auto r = migrate_legacy(s, raw);
    EXPECT_FALSE(r.ok()) << raw;
    return r.ok() ? "" : store_error_text(r.error());
  }
  // Keeps two cases apart: a failed read is a test failure, while a key that is not there is a
  // plain nullopt the caller can check.
  std::optional<std::string> meta(const std::string& key) {
    auto v = meta_get(s, key);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : std::nullopt;
  }
  std::vector<std::string> backup_files() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code passed in, a missing folder gives an empty range instead of an
    // exception, so the result is an empty list.
    for (auto& e : fs::directory_iterator(backups, ec)) out.push_back(e.path().filename().string());
    return out;
  }
  json list() {
    auto l = list_sessions_json(s);
    EXPECT_TRUE(l.ok());
    return l.ok() ? *l : json();
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    // The ids come in the order the store lists them, which the tests on ordering depend on. A
    // failed listing is a null value and yields no ids.
    for (auto& x : list()) out.push_back(x["id"]);
    return out;
  }
};

TEST(LegacyHash, DigestIsLowerHexOfSha256) {
  struct Case { std::string input, hex; } cases[] = {
      {"", kEmptyHash},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // The digest of a single "a" starts with byte 0xca and holds bytes below 16 later on.
      {"a", "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(legacy_hash(c.input), c.hex) << c.input;
    // 32 bytes make 64 characters only if small bytes keep their leading zero, such as the 01 in
    // the digest of "abc".
    EXPECT_EQ(legacy_hash(c.input).size(), 64u);
  }
}

TEST_F(Legacy, MovesSessionsWithTimelinesAboveTheStoredOnesAfterAByteExactBackup) {
  apply_ok(s, sessions_batch(1, 0, "old"));
  // The uneven blanks and the line break matter: a backup written from the parsed list instead of
  // the raw text would differ from this string.
  const std::string raw =
      "[ {\"id\":\"a\",\"title\":\"First\",\"timeline\":[{\"id\":\"e1\",\"at\":5,\"kind\":\"transcript\",\"text\":\"hi\"},"
      "{\"id\":\"e2\",\"at\":6,\"kind\":\"transcript\",\"text\":\"there\"}]},\n"
      "  {\"id\":\"b\",\"createdAt\":7} ]";
  auto r = migrate_ok(raw);
  EXPECT_FALSE(r.already_done);
  EXPECT_EQ(r.sessions, 2u);
  // Both entries belong to "a"; "b" has no timeline and adds none.
  EXPECT_EQ(r.entries, 2u);
  EXPECT_EQ(r.already_present, 0u);
  EXPECT_TRUE(r.skipped.empty());
  EXPECT_TRUE(r.verified);
  ASSERT_TRUE(r.backup_file);
  EXPECT_EQ(read_bytes(backups / *r.backup_file), raw);
  EXPECT_EQ(backup_files(), std::vector<std::string>{*r.backup_file});
  EXPECT_EQ(r.backup_file->rfind("legacy-localstorage-", 0), 0u);

  // The copy's order is kept on top of what was there.
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "old0"}));
  const json a = list()[0];
  EXPECT_EQ(a["title"], "First");
  // Stops the test here if the size is wrong, because the next line reads element 1.
  ASSERT_EQ(a["timeline"].size(), 2u);
  EXPECT_EQ(a["timeline"][1]["text"], "there");

  EXPECT_EQ(meta(kLegacyHash), r.hash);
  EXPECT_EQ(meta(kLegacyBackup), r.backup_file);
  auto at = meta(kLegacyMigratedAt);
  ASSERT_TRUE(at);
  // The time is kept as decimal text in milliseconds. A value in seconds would be about a thousand
  // times too small and fail this bound.
  EXPECT_GT(std::stoll(*at), 1'700'000'000'000LL);
  EXPECT_EQ(store_stats(s)->legacy_migrated_at, std::stoll(*at));
}

TEST_F(Legacy, HashCoversTheCanonicalTextsOfTheWrittenSessionsInOrder) {
  // The hash is taken over the sessions as the model writes them, not over the input. The last
  // case spells out the type "regular" and still matches the one before it, so that is the value a
  // session gets when none is given.
  struct Case { std::string raw, hash; } cases[] = {
      {"[]", kEmptyHash},
      {"[{\"id\":\"s1\"}]", "e5718589501a7f82d36faa1411befea67b8aa3c4fdffdc0cb5bae3663702bc93"},
      {"[{\"id\":\"s1\"},{\"id\":\"s2\"}]", "5f4a4b6120d3ab52cd551042d3fb940f7c6cac87e11bb62e37463af25aabed6b"},
      // Whitespace and key order of the copy do not count.
      {" [ {\"type\":\"regular\",  \"id\":\"s1\"} , {\"id\":\"s2\"} ] ",
       "5f4a4b6120d3ab52cd551042d3fb940f7c6cac87e11bb62e37463af25aabed6b"},
  };
  for (const auto& c : cases) {
    TempDir d;
    // Each case needs its own store, because the first migration would make the later ones report
    // already_done.
    auto fresh = open_ok(d.path());
    auto r = migrate_legacy(fresh.store, c.raw);
    ASSERT_TRUE(r.ok()) << c.raw;
    EXPECT_EQ(r->hash, c.hash) << c.raw;
  }
  TempDir d;
  auto fresh = open_ok(d.path());
  auto reversed = migrate_legacy(fresh.store, "[{\"id\":\"s2\"},{\"id\":\"s1\"}]");
  ASSERT_TRUE(reversed.ok());
  // The same two sessions in the other order give a different hash, so the order is part of what
  // is recorded.
  EXPECT_NE(reversed->hash, "5f4a4b6120d3ab52cd551042d3fb940f7c6cac87e11bb62e37463af25aabed6b");
}

TEST_F(Legacy, EmptyListIsBackedUpAndRecordedAsDone) {
  auto r = migrate_ok("[]");
  EXPECT_EQ(r.sessions, 0u);
  // With no sessions there is no text to hash, which leaves the digest of empty input.
  EXPECT_EQ(r.hash, kEmptyHash);
  ASSERT_TRUE(r.backup_file);
  EXPECT_EQ(read_bytes(backups / *r.backup_file), "[]");
  // An empty list counts as a finished move, so later calls will not take another list.
  EXPECT_TRUE(meta(kLegacyMigratedAt));
}

TEST_F(Legacy, SecondCallReportsTheRecordAndReadsNothing) {
  auto first = migrate_ok("[{\"id\":\"a\"}]");
  // Even text that would be refused is not looked at any more.
  for (const std::string raw : {"[{\"id\":\"z\"}]", "not json", "{}"}) {
    auto again = migrate_ok(raw);
    EXPECT_TRUE(again.already_done);
    EXPECT_EQ(again.sessions, 0u);
    EXPECT_EQ(again.entries, 0u);
    EXPECT_EQ(again.already_present, 0u);
    EXPECT_TRUE(again.skipped.empty());
    // The hash and backup name come from the record of the first run, not from the text passed
    // now.
    EXPECT_EQ(again.hash, first.hash);
    EXPECT_EQ(again.backup_file, first.backup_file);
    EXPECT_TRUE(again.verified);
  }
  EXPECT_EQ(backup_files().size(), 1u);
  EXPECT_EQ(ids(), std::vector<std::string>{"a"});
}

TEST_F(Legacy, TextThatIsNotAListIsRefusedBeforeAnythingIsWritten) {
  // The first four are valid JSON of the wrong kind, including a string that merely looks like a
  // list. The other four cannot be parsed: empty text, a missing bracket, trailing text and a byte
  // that is not UTF-8.
  struct Case { std::string raw, prefix; } cases[] = {
      {"{}", "invalid data: the browser-storage copy is not a list of sessions"},
      {"null", "invalid data: the browser-storage copy is not a list of sessions"},
      {"\"[]\"", "invalid data: the browser-storage copy is not a list of sessions"},
      {"12", "invalid data: the browser-storage copy is not a list of sessions"},
      {"", "invalid data: the browser-storage copy is not valid JSON: "},
      {"[{\"id\":\"a\"}", "invalid data: the browser-storage copy is not valid JSON: "},
      {"[1] x", "invalid data: the browser-storage copy is not valid JSON: "},
      {"[\"\xff\"]", "invalid data: the browser-storage copy is not valid JSON: "},
  };
  for (const auto& c : cases) {
    const std::string text = migrate_err(c.raw);
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.raw << " -> " << text;
    // A prefix ending in a blank is one that the parser's own description follows, so the full
    // message has to be longer.
    if (c.prefix.back() == ' ') {
      EXPECT_GT(text.size(), c.prefix.size()) << "the reader's description is missing";
    }
  }
  // The text is checked before the backup is made, so a refusal does not even create the folder.
  EXPECT_FALSE(fs::exists(backups));
  EXPECT_FALSE(meta(kLegacyMigratedAt));
  EXPECT_TRUE(ids().empty());
  // Still not done: a good copy is taken afterwards.
  EXPECT_EQ(migrate_ok("[{\"id\":\"a\"}]").sessions, 1u);
}

TEST_F(Legacy, BadElementsRepeatsAndStoredIdsAreReportedNotFatal) {
  apply_ok(s, "{\"sessions\":[{\"meta\":{\"id\":\"kept\",\"title\":\"stored\"}}]}");
  const json bad_id = json::parse("{\"id\":3}");
  const json no_id = json::parse("{\"title\":\"x\"}");
  // Seven elements: "a" and "b" are written, "kept" is already stored, and the 5, the numeric id,
  // the missing id and the second "a" are skipped, which gives 2 + 1 + 4.
  auto r = migrate_ok(
      "[{\"id\":\"a\",\"title\":\"one\"}, 5, {\"id\":3}, {\"title\":\"x\"}, {\"id\":\"a\",\"title\":\"two\"},"
      " {\"id\":\"kept\",\"title\":\"from copy\"}, {\"id\":\"b\"}]");
  EXPECT_EQ(r.sessions, 2u);
  EXPECT_EQ(r.already_present, 1u);
  ASSERT_EQ(r.skipped.size(), 4u);
  // The index is the element's position in the input list, counted from 0. An id is reported only
  // if it is a string, so the element with id 3 has none.
  struct Want { uint64_t index; std::optional<std::string> id; std::string reason; } want[] = {
      {1, std::nullopt, model::session_from_json(json(5)).error()},
      {2, std::nullopt, model::session_from_json(bad_id).error()},
      {3, std::nullopt, model::session_from_json(no_id).error()},
      {4, "a", "a second session with the same id (the first was kept)"},
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.skipped[i].index, want[i].index) << i;
    EXPECT_EQ(r.skipped[i].id, want[i].id) << i;
    EXPECT_EQ(r.skipped[i].reason, want[i].reason) << i;
    EXPECT_FALSE(r.skipped[i].reason.empty()) << i;
  }
  // The stored session is untouched and not part of the hash; the first "a" won.
  std::set<std::string> titles;
  for (auto& x : list()) titles.insert(x["id"].get<std::string>() + "=" + x["title"].get<std::string>());
  EXPECT_EQ(titles, (std::set<std::string>{"a=one", "b=", "kept=stored"}));
  auto a = model::session_from_json(json::parse("{\"id\":\"a\",\"title\":\"one\"}"));
  auto b = model::session_from_json(json::parse("{\"id\":\"b\"}"));
  // The canonical texts are joined by a line break with none after the last. "kept" is left out
  // because this run did not write it.
  EXPECT_EQ(r.hash, legacy_hash(model::canonical_json(model::session_to_json(*a)) + "\n" +
                                model::canonical_json(model::session_to_json(*b))));
}

TEST_F(Legacy, ADatabaseFailureRollsEverythingBackAndKeepsTheBackup) {
  // RAISE(ABORT) undoes just the failing statement, so rows written earlier in the same
  // transaction disappear only if the migration rolls back itself. One trigger strikes at the
  // record, the other at a session row.
  struct Case { std::string trigger; } cases[] = {
      {"CREATE TRIGGER fail BEFORE INSERT ON meta BEGIN SELECT RAISE(ABORT, 'meta refused'); END"},
      {"CREATE TRIGGER fail BEFORE INSERT ON sessions WHEN NEW.id = 'b' BEGIN SELECT RAISE(ABORT, 'row refused'); END"},
  };
  for (const auto& c : cases) {
    TempDir d;
    auto fresh = open_ok(d.path());
    ASSERT_TRUE(fresh.store.conn.exec(c.trigger).ok());
    const std::string raw = "[{\"id\":\"a\"},{\"id\":\"b\"}]";
    auto r = migrate_legacy(fresh.store, raw);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(store_error_text(r.error()).rfind("database error: ", 0), 0u) << store_error_text(r.error());
    EXPECT_NE(store_error_text(r.error()).find("refused"), std::string::npos);
    EXPECT_EQ(list_sessions_json(fresh.store)->size(), 0u);
    // Without this record the move still counts as not done, which is what lets the retry below do
    // its work.
    EXPECT_FALSE(*meta_get(fresh.store, kLegacyMigratedAt));
    std::vector<fs::path> kept;
    for (auto& e : fs::directory_iterator(d / kMigrationBackups)) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    // The backup is a file outside the transaction, so the rollback does not touch it.
    EXPECT_EQ(read_bytes(kept[0]), raw);

    // Once the fault is gone, the same copy goes through.
    ASSERT_TRUE(fresh.store.conn.exec("DROP TRIGGER fail").ok());
    auto again = migrate_legacy(fresh.store, raw);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->sessions, 2u);
    EXPECT_EQ(list_sessions_json(fresh.store)->size(), 2u);
  }
}

TEST_F(Legacy, BackupFolderThatIsALinkIsRefusedAndTheDatabaseUntouched) {
  TempDir elsewhere;
  // The link leads to a real, writable folder, so a migration that followed it would succeed and
  // leave a file there.
  fs::create_directory_symlink(elsewhere.path(), backups);
  const std::string text = migrate_err("[{\"id\":\"a\"}]");
  EXPECT_EQ(text, backups.string() + " is a link; refusing to use it");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_TRUE(ids().empty());
  EXPECT_FALSE(meta(kLegacyMigratedAt));
}

TEST_F(Legacy, MarkedDoneBlocksALaterMigration) {
  ASSERT_TRUE(mark_legacy_done(s, kSessionsDeletedReason).ok());
  auto r = migrate_ok("[{\"id\":\"a\"}]");
  EXPECT_TRUE(r.already_done);
  // The reason is stored in the hash's place. Comparing with the literal text, not the constant,
  // pins what is written to the database.
  EXPECT_EQ(r.hash, "sessions deleted by the user");
  EXPECT_EQ(r.backup_file, std::nullopt);
  EXPECT_TRUE(r.verified);
  EXPECT_TRUE(ids().empty());
  EXPECT_FALSE(fs::exists(backups));
}

TEST_F(Legacy, MarkingDoneAfterAMigrationKeepsItsBackupName) {
  auto first = migrate_ok("[{\"id\":\"a\"}]");
  ASSERT_TRUE(mark_legacy_done(s, kSessionsDeletedReason).ok());
  auto r = migrate_ok("[]");
  EXPECT_TRUE(r.already_done);
  EXPECT_EQ(r.hash, kSessionsDeletedReason);
  // Marking replaces the hash but leaves the backup name, so the file saved by the earlier run can
  // still be found.
  EXPECT_EQ(r.backup_file, first.backup_file);
}

}  // namespace

namespace {

// A copy left by a failed run must survive a retry that lands on the same millisecond.
TEST_F(Legacy, EarlierBackupsAreNeverReplaced) {
  fs::create_directory(backups);
  const int64_t start = now_ms();
  // Takes the name of every millisecond for three seconds from now, so that a migration within
  // that time finds its first choice of name in use.
  for (int64_t ms = start; ms < start + 3000; ++ms)
    write_bytes(backups / ("legacy-localstorage-" + std::to_string(ms) + ".json"), "earlier " + std::to_string(ms));
  auto r = migrate_ok("[{\"id\":\"a\"}]");
  ASSERT_TRUE(r.backup_file);
  EXPECT_EQ(read_bytes(backups / *r.backup_file), "[{\"id\":\"a\"}]");
  // 3000 planted files and one new one: the migration found a free name and did not overwrite a
  // file.
  EXPECT_EQ(backup_files().size(), 3001u);
  for (int64_t ms = start; ms < start + 3000; ++ms)
    ASSERT_EQ(read_bytes(backups / ("legacy-localstorage-" + std::to_string(ms) + ".json")), "earlier " + std::to_string(ms));
}

}  // namespace
