// store_status, store_list and store_apply through the command table, on real database files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <set>

#include "app/app.h"
#include "app/fake_ports.h"
#include "session_store/backups.h"
#include "session_store/db.h"
#include "session_store/files.h"
#include "store.h"
#include "test_support/other_account.h"
#include "test_support/piped_child.h"
#include "test_support/temp_dir.h"

using namespace desktop;
using ipc::Json;
namespace fs = std::filesystem;

namespace {

// Truncates and rewrites p under the same name, so an existing file keeps its inode. Tests that
// need a different file at a name write elsewhere and rename over it. Binary mode stores the bytes
// unchanged, and an empty string leaves an empty file, which is enough for the marker.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// Declared ahead of the fixture because copied_then_live builds its batches with them. The bodies
// come further down in a reopened unnamed namespace, which is the same namespace within one source
// file.
std::string sessions_batch(const std::string& prefix, int from, int to);
std::string live_batch(int n);

// Gives each test a temporary folder of its own and an App whose commands are reached through the
// command table. The store finds its folder through the environment, so a test changes folders by
// setting CVL_DATA_DIR and making a new App. Environment variables belong to the whole process,
// which is why TearDown clears them.
class StoreCommands : public ::testing::Test {
 protected:
  // The folder and its marker file are in place before any command runs, because a CVL_DATA_DIR
  // folder without the marker is refused. Making the App opens no database: tests still change the
  // folder or the variable after SetUp, and their first command sees the change.
  void SetUp() override {
    data = root / "data";
    fs::create_directories(data);
    write_file(data / ".cvl-data-test-root", "");
    ::setenv("CVL_DATA_DIR", data.c_str(), 1);
    make_app();
  }
  // The App goes first, while CVL_DATA_DIR still names the test folder. XDG_DATA_HOME is cleared
  // for every test because a few of them set it to reach the production path.
  void TearDown() override {
    app.reset();
    ::unsetenv("CVL_DATA_DIR");
    ::unsetenv("XDG_DATA_HOME");
  }
  // A store in its own folder `name` whose daily copy holds ten ended sessions, with a live one
  // saved after the copy; returns the sessions file.
  fs::path copied_then_live(const char* name) {
    // Reassigns the fixture's folder, so later make_app calls in the same test open this store and
    // not the one from SetUp.
    data = root / name;
    fs::create_directories(data);
    write_file(data / ".cvl-data-test-root", "");
    ::setenv("CVL_DATA_DIR", data.c_str(), 1);
    make_app();
    ok("store_apply", sessions_batch("old", 0, 10));
    // Closing and making a new App forces a second opening. The daily copy is taken when an
    // opening finds sessions, so it holds old0 to old9 and nothing saved later.
    app->on_exit_event();
    make_app();
    ok("store_list");  // the daily copy holds the first ten
    // The live session with five lines exists only in the sessions file and not in the daily copy,
    // so a recovery that falls back on the copy can be told from one that read the file.
    ok("store_apply", live_batch(5));
    return data / "velquin.db";
  }

  // Destroys the old App before building the next; a plain assignment would have both alive for a
  // moment. It does not call on_exit_event, so a test that needs an orderly close calls that
  // first.
  void make_app() {
    app.reset();
    app = std::make_unique<App>(std::make_shared<FakeWindow>(), std::make_shared<FakeAppPort>());
  }

  // Turns the callback style of the command table into a plain call and returns whether the
  // command succeeded, with its reply. Replies and error texts both arrive as JSON text, so one
  // parse serves both. The callback writes to a local promise through a reference, so this method
  // must not return before it has run; the get below guarantees that.
  std::pair<bool, Json> call(const std::string& name, const std::string& args = "{}") {
    std::promise<std::pair<bool, std::string>> done;
    EXPECT_TRUE(app->commands().invoke(name, args, [&](bool ok, std::string text) { done.set_value({ok, text}); }));
    auto f = done.get_future();
    // Twenty seconds is the limit for one command. Any waiting the store does by itself, for
    // example on another program's lock, has to end within it.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto [ok, text] = f.get();
    return {ok, Json::parse(text)};
  }
  // Uses EXPECT and not ASSERT because GoogleTest's ASSERT macros return without a value and
  // cannot stand in a function that returns one. The caller goes on with whatever reply came back.
  Json ok(const std::string& name, const std::string& args = "{}") {
    auto [good, v] = call(name, args);
    EXPECT_TRUE(good) << name << ": " << v.dump();
    return v;
  }
  // The counterpart of ok: fails the test if the command succeeds. An error that is a JSON string
  // comes back without its quotes, ready to compare; another kind of value comes back as its JSON
  // text.
  std::string rejected(const std::string& name, const std::string& args = "{}") {
    auto [good, v] = call(name, args);
    EXPECT_FALSE(good) << name;
    return v.is_string() ? v.get<std::string>() : v.dump();
  }

  // Must stay declared before root: members are initialised in the order of declaration, and root
  // reads its path from this one.
  test_support::TempDir temp_{"vq-store-cmd"};
  const fs::path root = temp_.path();
  // Not const, unlike root, since several tests go through a series of folders under root and
  // point this at the current one.
  fs::path data;
  std::unique_ptr<App> app;
};

std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

}  // namespace

// Calls invoke directly because ok would hand back a value already parsed. The order of the keys
// is part of what is checked, and ordered_json keeps them as they stand in the reply text.
TEST_F(StoreCommands, FirstStatusCreatesTheDatabaseWithSchemaOne) {
  std::promise<std::pair<bool, std::string>> done;
  app->commands().invoke("store_status", "{}", [&](bool ok, std::string text) { done.set_value({ok, text}); });
  auto [good, text] = done.get_future().get();
  ASSERT_TRUE(good);
  // Keys in their fixed order, read from the raw text.
  auto v = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ready", "error", "mode", "dataDir", "schemaVersion", "sessions", "entries",
                                            "dbBytes", "backups", "legacyMigratedAt", "migratedFrom", "notice"}));
  EXPECT_EQ(v["ready"], true);
  EXPECT_TRUE(v["error"].is_null());
  EXPECT_EQ(v["mode"], "test");
  EXPECT_EQ(v["dataDir"], data.string());
  EXPECT_EQ(v["schemaVersion"], 1);
  EXPECT_EQ(v["sessions"], 0);
  // No session is stored yet, but the file already has content: the schema was written when the
  // first command created it.
  EXPECT_GT(v["dbBytes"].get<int64_t>(), 0);
  EXPECT_EQ(v["migratedFrom"], 0);
  EXPECT_TRUE(v["notice"].is_null());
  EXPECT_TRUE(fs::exists(data / "velquin.db"));
}

// The page sends a session in two parts, the fields as meta and the timeline as entriesUpsert, and
// store_list joins them again. The session carries a nested custom value and extra entry fields to
// show that they survive the split as well.
TEST_F(StoreCommands, ApplyThenListRoundTripsTheSessionJson) {
  const Json session = Json::parse(R"({"id":"s1","type":"regular","title":"Weekly","description":"","status":"ready",
    "createdAt":1765700000000,"language":"en","model":"m","autoGenerate":false,"saveTranscript":true,
    "answerPrefs":{"tone":"calm"},"instructions":"","meetingApp":"Teams","custom":[1,{"b":2,"a":1}],
    "timeline":[{"id":"l1","at":10,"kind":"line","text":"hello","source":"system","reported":true}]})");
  Json meta = session;
  meta.erase("timeline");
  // The library reads a brace list of pairs that start with a string as an object, and the extra
  // pair of braces makes a list with one object. The result is
  // {"delta":{"sessions":[{"meta":...,"entriesUpsert":[...]}]}}.
  Json args = {{"delta", {{"sessions", {{{"meta", meta}, {"entriesUpsert", session["timeline"]}}}}}}};
  // A null reply means the change was taken and there is nothing to tell. When there is, the reply
  // is an object with notice, saveWhole or both, and later tests depend on this difference.
  EXPECT_TRUE(ok("store_apply", args.dump()).is_null());
  Json list = ok("store_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], session);
  auto k = keys_of(list[0]);
  EXPECT_TRUE(std::is_sorted(k.begin(), k.end()));

  Json status = ok("store_status");
  EXPECT_EQ(status["sessions"], 1);
  EXPECT_EQ(status["entries"], 1);
  EXPECT_TRUE(status["migratedFrom"].is_null() || status["migratedFrom"] == 0);
}

// With the marker gone an opening would fail with the marker text. Getting "invalid change: "
// instead shows that the shape of the change is checked before the store tries to open.
TEST_F(StoreCommands, MalformedChangesAreRefusedBeforeTheDatabaseIsTouched) {
  fs::remove(data / ".cvl-data-test-root");  // the store cannot open at all
  for (const char* delta : {"null", "5", "\"text\"", R"({"sessions":[{}]})", R"({"deleteSessions":[1]})",
                            R"({"sessions":[{"meta":{"id":"a"},"hasTimeline":"yes"}]})"}) {
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with the prefix. The tests below use the same form wherever the end of a message varies.
    EXPECT_EQ(rejected("store_apply", std::string(R"({"delta":)") + delta + "}").rfind("invalid change: ", 0), 0u)
        << delta;
  }
  EXPECT_EQ(rejected("store_apply", "{}").find("invalid change"), std::string::npos);  // a missing key is an argument error
  EXPECT_FALSE(fs::exists(data / "velquin.db"));
}

TEST_F(StoreCommands, DeeplyNestedChangesAreRefusedAndModerateOnesKept) {
  // 3,000 nested arrays in a session's extra fields overflowed the stack when the store wrote
  // them out again.
  auto change = [](std::size_t depth) {
    // The arrays begin at the sixth level, after the outer object, delta, the sessions list, the
    // session and meta. So change(100) reaches 105 levels and stays under the limit of 128, while
    // change(3000) goes far past it.
    return std::string(R"({"delta":{"sessions":[{"meta":{"id":"deep","custom":)") + std::string(depth, '[') +
           std::string(depth, ']') + "}}]}}";
  };
  EXPECT_EQ(rejected("store_apply", change(3000)),
            "invalid args for command `store_apply`: JSON nested deeper than 128 levels");
  // The refused change left nothing behind, and the store still opens and answers.
  EXPECT_TRUE(ok("store_list").empty());
  EXPECT_TRUE(ok("store_apply", change(100)).is_null());
  Json listed = ok("store_list");
  ASSERT_EQ(listed.size(), 1u);
  std::size_t depth = 0;
  // Steps into the first element as long as the array has one, so [[]] counts 1 and the hundred
  // arrays stored here count 99.
  for (const Json* v = &listed[0]["custom"]; v->is_array() && !v->empty(); v = &(*v)[0]) ++depth;
  EXPECT_EQ(depth, 99u);  // the innermost array is empty
}

// These changes have the right shape but hold values the store does not take, so the prefix is
// "invalid data: " and not "invalid change: ". The second half covers a folder that cannot be
// used.
TEST_F(StoreCommands, InvalidBatchesAndOpenFailuresRejectWithTheStoreText) {
  EXPECT_EQ(rejected("store_apply", R"({"delta":{"deleteSessions":[""]}})"),
            "invalid data: a session id to delete is not valid");
  EXPECT_EQ(rejected("store_apply", R"({"delta":{"sessions":[{"meta":{"title":"x"}}]}})"),
            "invalid data: a session has no id");

  // A new App is needed because the one before has its store open in the first folder; the next
  // command then opens with the changed variable.
  make_app();
  ::setenv("CVL_DATA_DIR", "relative/folder", 1);
  const std::string marker = "CVL_DATA_DIR must be an absolute folder containing a .cvl-data-test-root file";
  // store_status succeeds even when the store cannot open and carries the reason in its error
  // field, while store_list and store_apply reject with the same text. With no folder accepted,
  // dataDir is null and mode reads production.
  Json status = ok("store_status");
  EXPECT_EQ(status["ready"], false);
  EXPECT_EQ(status["error"], marker);
  EXPECT_TRUE(status["dataDir"].is_null());
  EXPECT_EQ(status["mode"], "production");
  EXPECT_EQ(rejected("store_list"), marker);
  EXPECT_EQ(rejected("store_apply", R"({"delta":{}})"), marker);
}

// A schema number above the one this version knows must stop the opening, since working on a
// layout it does not understand could spoil the sessions. Both commands give the reason, and
// store_list does not pass the file off as an empty list.
TEST_F(StoreCommands, NewerSchemaIsReportedAndRetriedOnEveryCommand) {
  ok("store_status");
  app->on_exit_event();
  {
    auto c = session_store::db::Connection::open(data / "velquin.db");
    ASSERT_TRUE(c.ok());
    // user_version is the number SQLite keeps in the file header for the application, and the
    // store reads its schema number from it. The store was closed before, so the change meets no
    // open connection.
    ASSERT_TRUE(c->exec("PRAGMA user_version=7").ok());
  }
  make_app();
  const std::string text =
      "the session database was written by a newer Velquin (schema 7, this version understands up to 1); "
      "update Velquin. Nothing was changed.";
  EXPECT_EQ(ok("store_status")["error"], text);
  EXPECT_EQ(rejected("store_list"), text);
}

TEST_F(StoreCommands, RecoveryNoticeIsHandedOutOnce) {
  // The first opening creates the database and has nothing to copy. Only the opening after the
  // exit finds this session, and that is the one that makes the single backup counted below.
  ok("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"keep"}}]}})");
  app->on_exit_event();
  make_app();
  ok("store_list");  // the second opening finds a session and takes the daily copy
  app->on_exit_event();
  auto backups = session_store::list_backups(data);
  ASSERT_EQ(backups.size(), 1u);
  // Text without SQLite's file header, so the next opening sees damage. The store is closed at
  // this point, so the damage is found by opening and not by a running store.
  write_file(data / "velquin.db", "this file was damaged");
  make_app();
  Json first = ok("store_status");
  ASSERT_TRUE(first["notice"].is_string());
  const std::string notice = first["notice"];
  // Only the start is compared, because what follows ".corrupt-" in the kept file's name differs
  // from run to run.
  EXPECT_EQ(notice.rfind("Your saved sessions file was damaged. Velquin restored the newest backup (" +
                             backups[0].filename().string() + "). The damaged file was kept at " + data.string() +
                             "/velquin.db.corrupt-",
                         0),
            0u)
      << notice;
  EXPECT_EQ(first["sessions"], 1);
  // The first status handed the notice out, so the second gets null; the restored session stays
  // listed all the same.
  EXPECT_TRUE(ok("store_status")["notice"].is_null());
  EXPECT_EQ(ok("store_list")[0]["id"], "keep");
}

TEST_F(StoreCommands, DamageWithoutBackupSaysANewDatabaseWasStarted) {
  // SQLite itself would take a file of zero bytes for a new, empty database. The store must treat
  // it as damage, or a user whose file was emptied would see an empty list with no word about it.
  write_file(data / "velquin.db", "");
  Json status = ok("store_status");
  ASSERT_TRUE(status["notice"].is_string());
  EXPECT_EQ(status["notice"].get<std::string>().rfind(
                "Your saved sessions file was damaged and no backup was available, so Velquin started a new, empty "
                "one. The damaged file was kept at " + data.string() + "/velquin.db.corrupt-", 0), 0u);
  EXPECT_EQ(status["ready"], true);
}

TEST_F(StoreCommands, FailedDailyBackupKeepsTheStoreUsableAndTellsTheUser) {
  ok("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"a"}}]}})");
  app->on_exit_event();
  // A plain file at the name of the backups folder keeps the folder from being created, so the
  // daily copy fails while the database itself is fine.
  write_file(data / "backups", "a file in the way");
  make_app();
  Json status = ok("store_status");
  // A failed backup is told as a notice and is no reason to refuse work: the store is ready and
  // the save further down is taken.
  EXPECT_EQ(status["ready"], true);
  ASSERT_TRUE(status["notice"].is_string());
  EXPECT_NE(status["notice"].get<std::string>().find("could not make today's backup"), std::string::npos);
  ok("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"b"}}]}})");
  EXPECT_EQ(ok("store_list").size(), 2u);
}

TEST_F(StoreCommands, ExitCheckpointsTheLogAndToleratesRunningTwice) {
  ok("store_status");
  // A reader keeps the save's log from being emptied after it.
  auto reader = session_store::db::Connection::open_read_only(data / "velquin.db");
  // BEGIN alone takes no snapshot in SQLite; the SELECT starts the read. From then on the log can
  // be written to but not emptied, because this reader may still need its older view.
  ASSERT_TRUE(reader && reader->exec("BEGIN; SELECT count(*) FROM sessions;"));
  ok("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"a"},"entriesUpsert":[{"id":"1","text":"x"}]}]}})");
  EXPECT_GT(fs::file_size(data / "velquin.db-wal"), 0u);
  ASSERT_TRUE(reader->exec("COMMIT"));
  // The reader has to be gone before the exit, or its connection could keep the log from being
  // emptied and the check below would say nothing about on_exit_event.
  reader->close();
  app->on_exit_event();
  // The second call finds the store closed already and must do nothing harmful.
  app->on_exit_event();
  // Both outcomes are right: SQLite removes the log when the last connection closes cleanly, and a
  // log that stays behind must be empty.
  EXPECT_TRUE(!fs::exists(data / "velquin.db-wal") || fs::file_size(data / "velquin.db-wal") == 0);
  // A command after closing opens the database again.
  EXPECT_EQ(ok("store_list").size(), 1u);
}

TEST_F(StoreCommands, ProductionFolderLiesUnderTheLocalDataFolder) {
  ::unsetenv("CVL_DATA_DIR");
  ::setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
  // data_root gives the folder and whether it is a test folder. With CVL_DATA_DIR unset it uses
  // the local data folder and needs no marker.
  auto r = data_root();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first, root / "xdg" / "Corvalent" / "data");
  EXPECT_FALSE(r->second);
  // The App was made in SetUp while CVL_DATA_DIR was still set, yet the production folder is used:
  // the folder is worked out when a command opens the store, not when the App is built.
  Json status = ok("store_status");
  EXPECT_EQ(status["mode"], "production");
  EXPECT_EQ(status["dataDir"], (root / "xdg" / "Corvalent" / "data").string());
  EXPECT_TRUE(fs::exists(root / "xdg" / "Corvalent" / "data" / "velquin.db"));
}

// The marker is judged by what its name leads to: a link to an ordinary file counts as the marker,
// a folder of that name does not.
TEST_F(StoreCommands, MarkerMayBeALinkToAFileButNotAFolder) {
  fs::remove(data / ".cvl-data-test-root");
  write_file(root / "marker", "");
  fs::create_symlink(root / "marker", data / ".cvl-data-test-root");
  EXPECT_TRUE(data_root().ok());
  fs::remove(data / ".cvl-data-test-root");
  fs::create_directory(data / ".cvl-data-test-root");
  EXPECT_FALSE(data_root().ok());
}

// The page's start-up sequence: status without a migration, the old copy handed over once, list.
TEST_F(StoreCommands, LegacyCopyIsMovedOnceAndThenReportedAsDone) {
  EXPECT_TRUE(ok("store_status")["legacyMigratedAt"].is_null());
  // Three items with one good session: index 0 is taken, index 1 is a number and no session, and
  // index 2 repeats the id of the first. This gives one session, one entry and two skipped items.
  const std::string raw = R"([{"id":"a","title":"Old","timeline":[{"id":"e1","at":1,"kind":"line","text":"x"}]},)"
                          R"(7,{"id":"a"}])";
  std::promise<std::pair<bool, std::string>> done;
  // The old copy travels as one string inside the arguments, so the store receives its exact text
  // and can keep it byte for byte. dump does the escaping of the quotes.
  app->commands().invoke("store_migrate_legacy", Json{{"raw", raw}}.dump(),
                         [&](bool good, std::string text) { done.set_value({good, text}); });
  auto [good, text] = done.get_future().get();
  ASSERT_TRUE(good) << text;
  auto v = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"alreadyDone", "sessions", "entries", "alreadyPresent", "skipped", "hash",
                                            "backupFile", "verified"}));
  EXPECT_EQ(v["alreadyDone"], false);
  EXPECT_EQ(v["sessions"], 1);
  EXPECT_EQ(v["entries"], 1);
  EXPECT_EQ(v["alreadyPresent"], 0);
  ASSERT_EQ(v["skipped"].size(), 2u);
  std::vector<std::string> item_keys;
  for (auto it = v["skipped"][0].begin(); it != v["skipped"][0].end(); ++it) item_keys.push_back(it.key());
  EXPECT_EQ(item_keys, (std::vector<std::string>{"index", "id", "reason"}));
  EXPECT_EQ(v["skipped"][0]["index"], 1);
  // The number at index 1 has no id to report, so the id is null and the item can be found by its
  // index alone.
  EXPECT_TRUE(v["skipped"][0]["id"].is_null());
  EXPECT_EQ(v["skipped"][1]["index"], 2);
  EXPECT_EQ(v["skipped"][1]["id"], "a");
  EXPECT_EQ(v["skipped"][1]["reason"], "a second session with the same id (the first was kept)");
  EXPECT_EQ(v["hash"].get<std::string>().size(), 64u);
  EXPECT_EQ(v["verified"], true);
  // backupFile is a bare file name inside migration-backups. Its content equals the text handed
  // over, with the skipped items still in it, so nothing the store passed over is lost.
  const fs::path backup = data / "migration-backups" / v["backupFile"].get<std::string>();
  std::ifstream in(backup, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), raw);

  EXPECT_FALSE(ok("store_status")["legacyMigratedAt"].is_null());
  Json list = ok("store_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], "Old");

  // A later start (new app, same files) gets the recorded answer and nothing is moved again.
  make_app();
  // A different copy with session b is handed over on purpose. The answer repeats the hash and
  // file name of the first migration and counts no sessions, and b never reaches the list.
  Json again = ok("store_migrate_legacy", R"({"raw":"[{\"id\":\"b\"}]"})");
  EXPECT_EQ(again["alreadyDone"], true);
  EXPECT_EQ(again["sessions"], 0);
  EXPECT_EQ(again["hash"], v["hash"]);
  EXPECT_EQ(again["backupFile"], v["backupFile"]);
  EXPECT_EQ(again["verified"], true);
  EXPECT_EQ(ok("store_list").size(), 1u);
}

// A copy that cannot be read must not count as a migration done, or the old sessions would never
// be moved. The last lines show that a later, readable copy is still accepted.
TEST_F(StoreCommands, LegacyCopyRejectionsLeaveTheMigrationOpen) {
  struct Case { std::string args, text; } cases[] = {
      {R"({"raw":"{}"})", "invalid data: the browser-storage copy is not a list of sessions"},
      {R"({"raw":"[1,"})", "invalid data: the browser-storage copy is not valid JSON: "},
  };
  // The second message goes on with the JSON parser's own words after the colon, so only the fixed
  // start is compared.
  for (const auto& c : cases) {
    EXPECT_EQ(rejected("store_migrate_legacy", c.args).rfind(c.text, 0), 0u) << c.args;
  }
  // Argument errors come from the argument reader, before the store is touched.
  for (const char* args : {"{}", R"({"raw":5})", R"({"raw":null})"}) {
    EXPECT_EQ(rejected("store_migrate_legacy", args).find("invalid data"), std::string::npos) << args;
  }
  // A refused copy leaves no backup folder, and status still shows no date of migration.
  EXPECT_FALSE(fs::exists(data / "migration-backups"));
  EXPECT_TRUE(ok("store_status")["legacyMigratedAt"].is_null());
  // An empty list is a valid copy with nothing in it. alreadyDone is false because this call is
  // the first to complete the migration.
  EXPECT_EQ(ok("store_migrate_legacy", R"({"raw":"[]"})")["alreadyDone"], false);
}

TEST_F(StoreCommands, LegacyMigrationRejectsWithTheOpenFailure) {
  ::setenv("CVL_DATA_DIR", "relative/folder", 1);
  // A new App so that the bad folder is met at an opening. Without an open store the migration
  // rejects with the same text as the other commands.
  make_app();
  EXPECT_EQ(rejected("store_migrate_legacy", R"({"raw":"[]"})"),
            "CVL_DATA_DIR must be an absolute folder containing a .cvl-data-test-root file");
}

namespace {

// The ids a database file holds, read behind the store's back.
std::set<std::string> ids_in(const fs::path& db) {
  auto c = session_store::db::Connection::open_read_only(db);
  std::set<std::string> out;
  // A file that cannot be opened gives an empty set, so the caller's comparison with the expected
  // ids fails and shows the difference.
  if (!c) return out;
  auto st = c->prepare("SELECT id FROM sessions");
  while (st && *st->step()) out.insert(*st->get_text(0));
  return out;
}

}  // namespace

// A rename changes which file the name leads to, while the store's open connection stays with the
// old one. A save written there would be reported as done and be lost with that file. The store
// has to notice, refuse one save so that the page knows, and then work on the new file.
TEST_F(StoreCommands, ADatabaseReplacedUnderTheStoreNeverSwallowsAnAcknowledgedSave) {
  auto save = [&](const std::string& id) {
    return call("store_apply", R"({"delta":{"sessions":[{"meta":{"id":")" + id + R"("}}]}})");
  };
  ASSERT_TRUE(save("before").first);
  // A restore or sync tool: a copy of the database, renamed over it while the store has it open.
  {
    auto c = session_store::db::Connection::open(data / "velquin.db");
    // VACUUM INTO writes a complete database as a new file, including what is still in the log,
    // and leaves the original as it is.
    ASSERT_TRUE(c && c->exec("VACUUM INTO '" + (root / "copy.db").string() + "'"));
  }
  ASSERT_TRUE(save("after-the-copy").first);  // still the file named velquin.db: saved there
  // rename swaps the directory entry in one step. The old file lives on without a name for as long
  // as the store holds it open.
  fs::rename(root / "copy.db", data / "velquin.db");

  // Filled from the replies, so the check at the end holds the store to exactly the saves it said
  // it had taken.
  std::set<std::string> acknowledged;
  for (const char* id : {"r1", "r2", "r3"}) {
    auto [good, reply] = save(id);
    if (good) {
      acknowledged.insert(id);
    } else {
      EXPECT_EQ(reply.get<std::string>(),
                "The saved sessions file " + (data / "velquin.db").string() +
                    " was replaced by another program (a restore or sync tool) while Velquin had it open, so this "
                    "change was not saved. Velquin now uses the file that is there now; make the change again to save "
                    "it there.");
    }
  }
  EXPECT_EQ(acknowledged, (std::set<std::string>{"r2", "r3"}));  // the first is refused, the rest go to the new file
  app->on_exit_event();
  // Every save acknowledged after the replacement is in the file named velquin.db, and the old
  // file's log was not applied to it.
  const auto held = ids_in(data / "velquin.db");
  for (const auto& id : acknowledged) EXPECT_TRUE(held.count(id)) << id;
  // The session after-the-copy was saved to the old file after the copy was made and went away
  // with it, and r1 was refused. The new file has the copy's session and the two later saves.
  EXPECT_EQ(held, (std::set<std::string>{"before", "r2", "r3"}));
  // Log content left beside the new file could be applied to it by the next program that opens it,
  // although it belongs to the old one.
  EXPECT_FALSE(fs::exists(data / "velquin.db-wal") && fs::file_size(data / "velquin.db-wal") > 0);
}

// A copy of the database as a restore or sync tool takes it, renamed over it later.
void tool_copy(const fs::path& db, const fs::path& copy) {
  // VACUUM INTO does not write over a file that has content, so the name for the copy must be
  // free. Callers either rename the copy away or remove the last one before calling again. A
  // failed ASSERT here leaves only this helper, not the test.
  auto c = session_store::db::Connection::open(db);
  ASSERT_TRUE(c && c->exec("VACUUM INTO '" + copy.string() + "'"));
}

// Reading commands may find the replacement first and reopen the store. They must not use up the
// refusal, because the page would then believe that its next change follows on from what it had
// saved. Each round uses a folder of its own.
TEST_F(StoreCommands, AReplacementIsRefusedToThePagesNextSaveWhateverIsReadBetween) {
  const std::vector<std::vector<std::string>> reads = {
      {}, {"store_list"}, {"store_status", "store_status"}, {"data_inventory"}, {"store_list", "data_inventory", "store_status"}};
  int n = 0;
  for (const auto& between : reads) {
    SCOPED_TRACE("reads between: " + std::to_string(between.size()) + (between.empty() ? "" : ", first " + between[0]));
    data = root / ("data-" + std::to_string(n++));
    fs::create_directories(data);
    write_file(data / ".cvl-data-test-root", "");
    ::setenv("CVL_DATA_DIR", data.c_str(), 1);
    make_app();
    auto save = [&](const std::string& id) {
      return call("store_apply", R"({"delta":{"sessions":[{"meta":{"id":")" + id + R"("}}]}})");
    };
    ASSERT_TRUE(save("a").first);
    tool_copy(data / "velquin.db", root / "copy.db");
    fs::rename(root / "copy.db", data / "velquin.db");
    for (const auto& r : between) ok(r);
    auto [saved, reply] = save("b");
    EXPECT_FALSE(saved);
    // replaced_text is the store's own function for this message; the test before spells the
    // wording out.
    EXPECT_EQ(reply, Json(replaced_text(data / "velquin.db")));
    EXPECT_TRUE(save("c").first);
    app->on_exit_event();
    // a came with the copy, b was refused and c was the first save taken into the new file.
    EXPECT_EQ(ids_in(data / "velquin.db"), (std::set<std::string>{"a", "c"}));
  }
}

// Here the name no longer leads to a usable database, so there is no user's file to respect. The
// store still has the old file open and can write all its sessions back. Four kinds of loss, each
// met first by a save, a listing or the exit, make twelve rounds.
TEST_F(StoreCommands, AFileDeletedMovedOrSpoiledUnderTheStoreIsPutBackWithNothingLost) {
  struct Loss {
    const char* name;
    std::function<void(const fs::path& db)> act;
  };
  const std::vector<Loss> losses = {
      {"deleted", [](const fs::path& db) { fs::remove(db); }},
      {"moved away", [&](const fs::path& db) { fs::rename(db, root / "moved.db"); }},
      {"replaced by an empty file", [&](const fs::path& db) {
         // Written under another name and then renamed over the database, so the store's open file
         // is untouched and only the name leads elsewhere.
         write_file(root / "empty", "");
         fs::rename(root / "empty", db);
       }},
      {"replaced by a file that is no database", [&](const fs::path& db) {
         write_file(root / "text", "placeholder of a sync tool");
         fs::rename(root / "text", db);
       }},
  };
  const std::vector<std::string> firsts = {"a save", "a listing", "the exit"};
  int n = 0;
  for (const auto& loss : losses) {
    for (const auto& first : firsts) {
      SCOPED_TRACE(std::string(loss.name) + ", then " + first);
      data = root / ("data-" + std::to_string(n++));
      fs::create_directories(data);
      write_file(data / ".cvl-data-test-root", "");
      ::setenv("CVL_DATA_DIR", data.c_str(), 1);
      // Clears the file moved aside in an earlier round, so that the check at the end of this
      // round reads the right one.
      fs::remove(root / "moved.db");
      make_app();
      const fs::path db = data / "velquin.db";
      ok("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"s1"},"entriesUpsert":[{"id":"e1","at":1,"kind":"you","text":"hello"}]},{"meta":{"id":"s2"}},{"meta":{"id":"s3"}}]}})");
      ok("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"s4"}}]}})");
      loss.act(db);
      const std::set<std::string> before = {"s1", "s2", "s3", "s4"};
      // With no command after the loss, closing is the last chance to put the sessions back. They
      // are read directly from the file first and then counted by a new App.
      if (first == "the exit") {
        app->on_exit_event();
        EXPECT_EQ(ids_in(db), before);
        make_app();
        EXPECT_EQ(ok("store_status")["sessions"], 4);
        continue;
      }
      // The listing still shows all four sessions. It has no field for a notice, so the notice
      // must wait for the save that follows.
      if (first == "a listing") EXPECT_EQ(ok("store_list").size(), 4u);
      const Json reply = ok("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"s5"}}]}})");
      ASSERT_TRUE(reply.is_object()) << reply.dump();
      const std::string notice = reply["notice"];
      // Only these two losses leave a foreign file at the name. The store moves it aside before
      // writing its own back and names the place, while for a deleted or moved file there is
      // nothing to keep.
      if (std::string(loss.name).find("replaced") == 0) {
        EXPECT_EQ(notice.rfind("The saved sessions file " + db.string() +
                                   " was replaced by a file that is not a sessions database (Velquin kept it at " +
                                   db.string() + ".corrupt-",
                               0),
                  0u)
            << notice;
        EXPECT_NE(notice.find("). Velquin put your sessions back from the copy it still had open; nothing was lost."),
                  std::string::npos)
            << notice;
      } else {
        EXPECT_EQ(notice, put_back_text(db, std::nullopt));
      }
      // Told once.
      EXPECT_TRUE(ok("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"s6"}}]}})").is_null());
      EXPECT_TRUE(ok("store_status")["notice"].is_null());
      // The four sessions from before the loss plus s5 and s6.
      EXPECT_EQ(ok("store_status")["sessions"], 6);
      app->on_exit_event();
      EXPECT_EQ(ids_in(db), (std::set<std::string>{"s1", "s2", "s3", "s4", "s5", "s6"}));
      auto lines = session_store::db::Connection::open_read_only(db);
      ASSERT_TRUE(lines);
      // Checks the line of the timeline as well, since the ids alone would not show that the
      // entries came back.
      EXPECT_EQ(*session_store::db::query_text(*lines, "SELECT text FROM entries WHERE session_id = 's1'"), "hello");
      // The store put back a new file and wrote nothing more to the one that was moved, so that
      // one still holds the first four sessions.
      if (std::string(loss.name) == "moved away") EXPECT_EQ(ids_in(root / "moved.db"), before);
    }
  }
}

TEST_F(StoreCommands, SomethingThatIsNoFileAtTheNameKeepsTheSessionsOpenUntilItIsGone) {
  ok("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"a"}}]}})");
  const fs::path db = data / "velquin.db";
  fs::remove(db);
  // The store can neither open a folder as a database nor rename a file over it, and it must not
  // delete what it did not put there. So it refuses saves and waits for the user.
  fs::create_directory(db);
  const std::string refusal = rejected("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"b"}}]}})");
  EXPECT_EQ(refusal, "The saved sessions file " + db.string() +
                         " was replaced by something that is not a file (a link, a folder or a pipe), so this change "
                         "could not be saved there. Velquin still has your sessions open: remove what is at that name, "
                         "and Velquin puts your sessions back with your next change. If Velquin quits first, it keeps "
                         "them in a copy beside it and puts them back when it starts again.");
  EXPECT_EQ(ok("store_list").size(), 1u);  // read from the open database
  fs::remove(db);
  // With the name free again the next change brings the file back. The reply is an object because
  // it carries the notice about that.
  EXPECT_TRUE(ok("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"c"}}]}})").is_object());
  app->on_exit_event();
  // b was refused while the folder was in the way and is not added later on its own; the page has
  // to send it again.
  EXPECT_EQ(ids_in(db), (std::set<std::string>{"a", "c"}));
}

TEST_F(StoreCommands, ASaveBehindAnotherProgramsWriteNamesTheFileAndWhoHoldsIt) {
  ok("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"a"}}]}})");
  auto other = session_store::db::Connection::open(data / "velquin.db");
  // BEGIN IMMEDIATE takes the write lock at once, and the insert stays uncommitted. Readers can go
  // on, but a second writer has to wait and in the end gives up.
  ASSERT_TRUE(other && other->exec("BEGIN IMMEDIATE; INSERT INTO meta (key, value) VALUES ('x', 'y');"));
  EXPECT_EQ(rejected("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"b"}}]}})"),
            "the session database " + (data / "velquin.db").string() +
                " is locked by another program that is writing to it, so this change was not saved; close that "
                "program or wait until it has finished, then try again");
  ASSERT_TRUE(other->exec("ROLLBACK"));
  // The same change succeeds once the lock is released, so a refusal for a lock leaves the store
  // in working order.
  ok("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"b"}}]}})");
}

TEST_F(StoreCommands, TheDamageNoticeSaysHowManySessionsCameBackAndHowManyCouldNotBeRead) {
  std::string batch = R"({"delta":{"sessions":[)";
  for (int i = 0; i < 10; i++) batch += std::string(i ? "," : "") + R"({"meta":{"id":"old)" + std::to_string(i) + R"("}})";
  ok("store_apply", batch + "]}}");
  app->on_exit_event();
  make_app();
  ok("store_list");  // the daily copy holds the first ten
  batch = R"({"delta":{"sessions":[)";
  // Each title carries its number between fixed words, so the bytes of one chosen session can be
  // found in the raw file below.
  for (int i = 0; i < 200; i++)
    batch += std::string(i ? "," : "") + R"({"meta":{"id":"new)" + std::to_string(i) + R"(","title":"marker-)" +
             std::to_string(i) + R"(-title"}})";
  ok("store_apply", batch + "]}}");
  app->on_exit_event();
  // One page of the sessions table overwritten.
  std::string bytes;
  {
    std::ifstream f(data / "velquin.db", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  // Dividing and multiplying by 4096 rounds down to the start of a page: an offset of 10000 gives
  // 8192. If the title is not found, the rounded value is still far beyond the file's size and the
  // next line stops the test.
  const size_t at = bytes.find("marker-100-title") / 4096 * 4096;
  ASSERT_LT(at, bytes.size());
  // A fixed pattern in place of random bytes, so the damage is the same in each run.
  for (size_t i = 0; i < 4096; i++) bytes[at + i] = char((i * 37 + 11) & 0xff);
  write_file(data / "velquin.db", bytes);

  make_app();
  const Json status = ok("store_status");
  ASSERT_TRUE(status["notice"].is_string());
  const std::string notice = status["notice"];
  std::smatch m;
  ASSERT_TRUE(std::regex_search(notice, m,
                                std::regex(R"( From the damaged file Velquin read back (\d+) sessions \((\d+) of them newer )"
                                           R"(than the backup\); (\d+) sessions? in it could not be read\.)")))
      << notice;
  const int read = std::stoi(m[1]), newer = std::stoi(m[2]), unreadable = std::stoi(m[3]);
  // Ten old and two hundred new sessions were in the file, so the counts must add up to 210. If
  // 190 were read back, 20 would be unreadable, 180 newer than the backup, and the store would
  // hold 190.
  EXPECT_EQ(read + unreadable, 210) << notice;
  EXPECT_GT(unreadable, 0) << notice;
  EXPECT_EQ(newer, read - 10) << notice;  // the ten of the backup are there already
  EXPECT_EQ(status["sessions"], 10 + newer);
}

// ---- the file changed in place, and names that hold no file ----

namespace {

// Sessions "{prefix}{i}" for i in [from, to), each with one entry.
std::string sessions_batch(const std::string& prefix, int from, int to) {
  // from is included and to is not, so ("s", 0, 2) makes s0 and s1, and equal bounds make an empty
  // list. The entry id "e" repeats from session to session because an entry belongs to its
  // session.
  std::string batch = R"({"delta":{"sessions":[)";
  for (int i = from; i < to; i++)
    batch += std::string(i > from ? "," : "") + R"({"meta":{"id":")" + prefix + std::to_string(i) +
             R"("},"entriesUpsert":[{"id":"e","at":1,"kind":"you","text":"line of )" + prefix + std::to_string(i) + R"("}]})";
  return batch + "]}}";
}

// The live session with lines 1..n, as the page saves it whole.
std::string live_batch(int n) {
  // Line ids depend only on their number, so a later batch replaces the lines it repeats: saving 6
  // lines and then 8 leaves 8, not 14. Tests compare this count to see whether the session is
  // whole.
  std::string ups;
  for (int i = 1; i <= n; i++)
    ups += std::string(i > 1 ? "," : "") + R"({"id":"l)" + std::to_string(i) + R"(","at":1,"kind":"callee","text":"line )" +
           std::to_string(i) + R"("})";
  return R"({"delta":{"sessions":[{"meta":{"id":"live","status":"live"},"hasTimeline":true,"entriesUpsert":[)" + ups +
         "]}]}}";
}

// As another program writes: from a process of its own (closing a descriptor of the file here
// would drop the locks this process's engine holds on it).
void write_in_place(const fs::path& p, const std::string& bytes, off_t at, bool truncate) {
  // A test uses this to change the bytes of the file the store has open. The inode stays the same,
  // so the store has to notice the change by other signs than a replaced file.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child only opens, writes and leaves with _exit, which skips destructors and buffered
  // output it shares with the test process. The file must exist already, as it is not created
  // here. Without truncate, bytes outside the written range stay as they are.
  if (pid == 0) {
    const int fd = ::open(p.c_str(), O_WRONLY | (truncate ? O_TRUNC : 0) | O_CLOEXEC);
    ::_exit(fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), at) == ssize_t(bytes.size()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Writes as a second SQLite connection, with locks and log in proper use, in contrast to
// write_in_place, which changes the bytes behind SQLite's back.
void raw_write(const fs::path& db, const std::string& sql) {
  auto c = session_store::db::Connection::open(db);
  ASSERT_TRUE(c && c->exec(sql));
}

std::set<std::string> listed_ids(const Json& list) {
  std::set<std::string> out;
  for (const auto& s : list) out.insert(s["id"].get<std::string>());
  return out;
}

// The same half-open range as sessions_batch, so one set of arguments describes both what was
// saved and what is expected.
std::set<std::string> ids(const std::string& prefix, int from, int to) {
  std::set<std::string> out;
  for (int i = from; i < to; i++) out.insert(prefix + std::to_string(i));
  return out;
}

}  // namespace

TEST_F(StoreCommands, ACopyWrittenOverTheFileInPlaceIsTakenAsTheUsersFileAndNothingBreaks) {
  ok("store_apply", sessions_batch("s", 0, 20));
  tool_copy(data / "velquin.db", root / "older.db");
  // Ten sessions that the older copy does not have; whether they are listed later shows which
  // content the store works with.
  ok("store_apply", sessions_batch("s", 20, 30));
  // "cp older.db velquin.db": the same inode, other content, under the store's log.
  write_in_place(data / "velquin.db", read_all(root / "older.db"), 0, true);
  // A complete database written over the file is treated like a renamed one: it is the user's
  // choice, so one save is refused and then the new content is used.
  EXPECT_EQ(rejected("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"x"}}]}})"), replaced_text(data / "velquin.db"));
  EXPECT_EQ(listed_ids(ok("store_list")), ids("s", 0, 20));
  EXPECT_TRUE(ok("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"y"}}]}})").is_null());
  app->on_exit_event();
  {
    auto c = session_store::db::Connection::open_read_only(data / "velquin.db");
    ASSERT_TRUE(c);
    // Pages from the log of the former content, applied to the copy, would break the structure of
    // the file; the integrity check would show that.
    EXPECT_EQ(*session_store::db::query_text(*c, "PRAGMA integrity_check"), "ok");
  }
  make_app();
  auto expected = ids("s", 0, 20);
  expected.insert("y");
  EXPECT_EQ(listed_ids(ok("store_list")), expected);
  ::setenv("CVL_DOWNLOAD_DIR", (root / "downloads").c_str(), 1);
  auto [exported, text] = call("store_export", R"({"stamp":"2026-01-01"})");
  ::unsetenv("CVL_DOWNLOAD_DIR");
  EXPECT_TRUE(exported) << text.dump();
}

// A file cut short is no database anyone would have put there on purpose, so the store recovers by
// itself and does not refuse a save. Lines of the session in progress may be missing after that,
// which is why it asks the page for the whole session.
TEST_F(StoreCommands, AFileCutShortOrEmptiedInPlaceIsRecoveredAtOnceAndTheLiveSessionSavedWhole) {
  for (const bool to_zero : {true, false}) {
    SCOPED_TRACE(to_zero ? "emptied" : "cut to half");
    const fs::path db = copied_then_live(to_zero ? "data-zero" : "data-half");
    // Sets the size in place, so the store's open connection sees the shortened file under the
    // same inode.
    fs::resize_file(db, to_zero ? 0 : fs::file_size(db) / 2);
    // Never "malformed": the file is recovered by the first command that finds it so.
    const Json listed = ok("store_list");
    // old0 is in the daily copy, so it must be there whatever could be read from the damaged file.
    EXPECT_TRUE(listed_ids(listed).count("old0"));
    const Json status = ok("store_status");
    ASSERT_TRUE(status["notice"].is_string()) << status.dump();
    EXPECT_NE(status["notice"].get<std::string>().find("was cut short or emptied by another program"), std::string::npos);
    EXPECT_GT(status["dbBytes"].get<int64_t>(), 0);
    // The file is Velquin's own: the page's next save is taken, and asks for the session in
    // progress whole, which the page then sends.
    EXPECT_EQ(ok("store_apply", live_batch(6)), Json::parse(R"({"saveWhole":true})"));
    // The request was answered by the save before; the page now sends the whole session, and with
    // that the store has nothing more to ask.
    EXPECT_TRUE(ok("store_apply", live_batch(6)).is_null());
    ok("store_apply", live_batch(8));
    app->on_exit_event();
    make_app();
    Json live;
    for (const auto& s : ok("store_list"))
      if (s["id"] == "live") live = s;
    ASSERT_TRUE(live.is_object());
    EXPECT_EQ(live["timeline"].size(), 8u);
    bool kept = false;
    for (const auto& e : fs::directory_iterator(data)) kept |= e.path().filename().string().rfind("velquin.db.corrupt-", 0) == 0;
    EXPECT_TRUE(kept) << "the damaged file is kept";
  }
}

TEST_F(StoreCommands, AnOverwrittenHeaderIsWrittenBackWithNothingLost) {
  ok("store_apply", sessions_batch("s", 0, 5));
  const fs::path db = data / "velquin.db";
  // The first 100 bytes are SQLite's file header. All pages after them keep their content, which
  // is why the store can repair the file and does not need to recover it from a backup.
  write_in_place(db, std::string(100, '\0'), 0, false);
  const Json reply = ok("store_apply", sessions_batch("t", 0, 1));
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  EXPECT_NE(reply["notice"].get<std::string>().find("was overwritten by another program"), std::string::npos);
  app->on_exit_event();
  auto expected = ids("s", 0, 5);
  expected.insert("t0");
  EXPECT_EQ(ids_in(db), expected);
}

// The sessions are held only by the running store when it has to quit, and it cannot write them to
// the name. It keeps them in a copy under another name, points to that copy while the name is
// still blocked, and merges it once the name is free.
TEST_F(StoreCommands, QuittingWithNoFileAtTheNameKeepsTheSessionsAndTheNextStartPutsThemBack) {
  const std::vector<std::string> kinds = {"folder", "FIFO", "link to an older copy"};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind);
    // The first four characters give short folder names without spaces: fold, FIFO and link.
    data = root / ("data-" + kind.substr(0, 4));
    fs::create_directories(data);
    write_file(data / ".cvl-data-test-root", "");
    ::setenv("CVL_DATA_DIR", data.c_str(), 1);
    make_app();
    const fs::path db = data / "velquin.db";
    ok("store_apply", sessions_batch("a", 0, 3));
    fs::remove(root / "older.db");
    // The copy is made before the live session is saved, so the link leads to a valid database
    // with older content. Following it would show up as a missing live session.
    tool_copy(db, root / "older.db");
    ok("store_apply", live_batch(15));
    fs::remove(db);
    if (kind == "folder") fs::create_directory(db);
    else if (kind == "FIFO") ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0);
    else fs::create_symlink(root / "older.db", db);
    EXPECT_NE(rejected("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"b"}}]}})").find("is not a file"), std::string::npos);
    app->on_exit_event();
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(data)) {
      const std::string n = e.path().filename().string();
      // The prefix is 16 characters long and the rest must be digits only, so side files with a
      // further ending beside the copy are not counted.
      if (n.rfind("velquin.db.kept-", 0) == 0 && n.find_first_not_of("0123456789", 16) == std::string::npos)
        kept.push_back(e.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    auto expected = ids("a", 0, 3);
    expected.insert("live");
    EXPECT_EQ(ids_in(kept[0]), expected);
    // A start with it still there says so at once, and where the sessions are.
    make_app();
    // Opening a FIFO for reading can block until a writer comes. The start therefore runs on a
    // thread of its own and goes straight to the hub, so the test can notice a hang and end it.
    auto opened = std::async(std::launch::async, [&] { return store_status_body(*app->hubs().get<StoreHub>()); });
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // A non-blocking open for writing succeeds only when a reader is waiting at the FIFO, and it
      // never waits itself. That releases a blocked opening, and the wait for the result can then
      // end.
      const int fd = ::open(db.c_str(), O_WRONLY | O_NONBLOCK);  // let it go on
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "the start waited at what is at the name";
    }
    const ipc::OJson status = opened.get();
    EXPECT_EQ(status["ready"], false);
    EXPECT_NE(status["error"].get<std::string>().find(kept[0].string()), std::string::npos) << status.dump();
    app->on_exit_event();
    // For a link this removes only the link; the older copy it leads to stays.
    fs::remove(db);
    make_app();
    const Json back = ok("store_status");
    ASSERT_TRUE(back["notice"].is_string()) << back.dump();
    EXPECT_NE(back["notice"].get<std::string>().find("It has put them back now"), std::string::npos);
    EXPECT_EQ(listed_ids(ok("store_list")), expected);
    for (const auto& s : ok("store_list")) {
      // All fifteen lines came through the kept copy, including those saved after the older copy
      // was taken.
      if (s["id"] == "live") EXPECT_EQ(s["timeline"].size(), 15u);
    }
    // The kept copy is removed after the merge, so the next start does not merge it again.
    EXPECT_FALSE(fs::exists(kept[0]));
  }
}

TEST_F(StoreCommands, AFifoOrASocketAtTheNameIsRefusedAtOnce) {
  const fs::path db = data / "velquin.db";
  ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0);
  auto opened = std::async(std::launch::async, [&] { return store_status_body(*app->hubs().get<StoreHub>()); });
  if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Each round can release one blocked opening, and the store may open the name more than once.
    // A thousand rounds of ten milliseconds give it about ten more seconds.
    for (int i = 0; i < 1000 && opened.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; i++) {
      const int fd = ::open(db.c_str(), O_WRONLY | O_NONBLOCK);  // let it go on
      if (fd >= 0) ::close(fd);
    }
    ADD_FAILURE() << "opening waited at a FIFO";
  }
  const ipc::OJson status = opened.get();
  EXPECT_EQ(status["ready"], false);
  EXPECT_EQ(status["error"], "the saved sessions file " + db.string() +
                                 " is a named pipe (FIFO), not a file, so Velquin cannot open it: move or remove what is "
                                 "at that name (nothing of Velquin's is in it) and start Velquin again");
  // The store only reports what is at the name and neither deletes nor replaces it.
  EXPECT_EQ(fs::status(db).type(), fs::file_type::fifo);  // left as it was
}

// A copy being written over the file in place by a child of this process (as the store's
// seeded walk writes one; a program Velquin starts is such a child too, until its exec): the
// child shares the store's open files. A save that finds the file cut short meanwhile recovers
// it and is taken, never refused as if another Velquin had the file open.
TEST_F(StoreCommands, ASaveThatFindsTheFileCutWhileAChildOfVelquinWritesItRecoversItAndIsTaken) {
  for (const bool to_zero : {true, false}) {
    SCOPED_TRACE(to_zero ? "emptied" : "cut to half");
    const fs::path db = copied_then_live(to_zero ? "data-zero" : "data-half");
    // Taken before the child starts, so half means half of the full file.
    const off_t to = to_zero ? 0 : off_t(fs::file_size(db) / 2);
    // The child cuts the file, answers c for done or f for failed, and then waits for the parent
    // with its descriptor open. This keeps it at work during the whole save.
    test_support::PipedChild writer([&](int requests, int answers) {
      const int fd = ::open(db.c_str(), O_WRONLY | O_CLOEXEC);
      (void)!::write(answers, fd >= 0 && ::ftruncate(fd, to) == 0 ? "c" : "f", 1);
      char c;
      (void)!::read(requests, &c, 1);  // still at work until the save is over
    });
    char c = 0;
    // Waits for the child's answer, so the save cannot run before the file has been cut.
    ASSERT_TRUE(writer.read_byte(c) && c == 'c');
    const auto [taken, reply] = call("store_apply", live_batch(6));
    ASSERT_TRUE(taken) << reply.dump();
    // The save is the first command to meet the damage, so its one reply carries both the notice
    // and the request for the whole session.
    EXPECT_EQ(reply.value("saveWhole", false), true) << reply.dump();
    EXPECT_NE(reply.value("notice", "").find("was cut short or emptied by another program"), std::string::npos)
        << reply.dump();
    ASSERT_TRUE(writer.finish());
    EXPECT_TRUE(ok("store_apply", live_batch(7)).is_null());
    app->on_exit_event();
    make_app();
    const Json listed = ok("store_list");
    for (const auto& id : ids("old", 0, 10)) EXPECT_TRUE(listed_ids(listed).count(id)) << id;
    for (const auto& s : listed)
      if (s["id"] == "live") EXPECT_EQ(s["timeline"].size(), 7u);
    EXPECT_TRUE(listed_ids(listed).count("live"));
  }
}

TEST_F(StoreCommands, ACommandThatMeetsADamagedFileRecoversItAtOnce) {
  ok("store_apply", sessions_batch("s", 0, 10));
  app->on_exit_event();
  make_app();
  ok("store_list");  // the daily copy holds the first ten
  // Three hundred sessions after the daily copy spread the entries' index over several pages, so
  // that one of its leaves can be spoiled alone.
  ok("store_apply", sessions_batch("t", 0, 300));
  const fs::path db = data / "velquin.db";
  // Damage the store cannot see from outside: a leaf of the entries' index overwritten, the
  // file's size, first page and time kept.
  int64_t page = 0;
  {
    auto c = session_store::db::Connection::open_read_only(db);
    ASSERT_TRUE(c);
    // dbstat is SQLite's table of the pages each table or index uses. It gives the number of one
    // leaf page of this index, so the test does not depend on the layout of the file.
    page = *session_store::db::query_int(
        *c, "SELECT pageno FROM dbstat WHERE name = 'entries_by_session' AND pagetype = 'leaf' ORDER BY path LIMIT 1");
  }
  struct stat before;
  ASSERT_EQ(::stat(db.c_str(), &before), 0);
  // SQLite counts pages from 1, so page 5 begins at 4 times 4096, or 16384. The value is written
  // over exactly one page.
  write_in_place(db, std::string(4096, '\x5a'), off_t(page - 1) * 4096, false);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  // Puts the old access and modification times back, so comparing size and time shows no sign of
  // the write.
  ASSERT_EQ(::utimensat(AT_FDCWD, db.c_str(), times, 0), 0);
  // Another program's write: the store reads its pages from the file again.
  raw_write(db, "INSERT INTO meta (key, value) VALUES ('another program', 'was here')");
  const Json listed = ok("store_list");
  // At least the ten sessions of the daily copy must be there; how many more can be read from the
  // damaged file is left open.
  EXPECT_GE(listed.size(), 10u);
  const Json status = ok("store_status");
  ASSERT_TRUE(status["notice"].is_string()) << status.dump();
  EXPECT_NE(status["notice"].get<std::string>().find("damaged while it was in use"), std::string::npos);
  // And never again.
  EXPECT_EQ(ok("store_list").size(), listed.size());
}

TEST_F(StoreCommands, TheLogIsEmptiedAfterEachSaveSoAFileRenamedOverGetsNoneOfIt) {
  ok("store_apply", sessions_batch("s", 0, 5));
  tool_copy(data / "velquin.db", root / "copy.db");
  // Saved after the copy was taken. If these sessions turned up in the renamed copy, they could
  // only have come from a log left beside it.
  ok("store_apply", sessions_batch("t", 0, 5));
  const fs::path wal = data / "velquin.db-wal";
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
  // Another program opening the file renamed over it before the store's next command.
  fs::rename(root / "copy.db", data / "velquin.db");
  EXPECT_EQ(ids_in(data / "velquin.db"), ids("s", 0, 5));
  // A reader holding the log: the save does not wait for it, and the log is emptied later.
  app->on_exit_event();
  make_app();
  ok("store_list");
  auto reader = session_store::db::Connection::open_read_only(data / "velquin.db");
  ASSERT_TRUE(reader && reader->exec("BEGIN; SELECT count(*) FROM sessions;"));
  // The reader's snapshot keeps the log from being emptied, yet the save succeeds at once and has
  // nothing to tell.
  EXPECT_TRUE(ok("store_apply", sessions_batch("u", 0, 1)).is_null());
  ASSERT_TRUE(reader->exec("COMMIT"));
  // The first save after the reader has finished empties the log, including what the save before
  // had to leave there.
  ok("store_apply", sessions_batch("u", 1, 2));
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
}

TEST_F(StoreCommands, AFolderWhosePermissionsWereTakenIsToldAsThatWithAdviceThatLosesNothing) {
  // Root passes permission checks, so the closed folder would not stop the store and the refusal
  // would never come.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  ok("store_apply", sessions_batch("s", 0, 2));
  ::chmod(data.c_str(), 0);
  const std::string refusal = rejected("store_apply", sessions_batch("s", 2, 3));
  ::chmod(data.c_str(), 0700);
  EXPECT_NE(refusal.find("permission denied"), std::string::npos) << refusal;
  // The sessions file is still there and only out of reach, so advice to remove what is at that
  // name would make the user delete it.
  EXPECT_EQ(refusal.find("remove what is at that name"), std::string::npos) << refusal;
  ok("store_apply", sessions_batch("s", 2, 3));
  app->on_exit_event();
  EXPECT_EQ(ids_in(data / "velquin.db"), ids("s", 0, 3));
}

// Two stores on one file change its content and its change counter under each other all the time.
// That is proper use through SQLite, so neither may refuse a save or report damage.
TEST_F(StoreCommands, AnotherVelquinSavingIntoTheSameFileIsNotTakenForAChangeInPlace) {
  // Two hubs used directly, without an App, stand for two running programs; each opens the file
  // with its own connection at its first save.
  StoreHub first, second;
  auto save = [](StoreHub& hub, const std::string& id) {
    return store_apply_body(hub, Json::parse(R"({"sessions":[{"meta":{"id":")" + id + R"("},"entriesUpsert":[)"
                                             R"({"id":"e","at":1,"kind":"you","text":"a line"}]}]})"));
  };
  for (int round = 0; round < 4; round++) {
    for (StoreHub* hub : {&first, &second}) {
      const std::string id = std::string(hub == &first ? "first-" : "second-") + std::to_string(round);
      auto r = save(*hub, id);
      ASSERT_TRUE(r.ok()) << id << ": " << r.error();
      EXPECT_TRUE(r->is_null()) << id << ": " << r->dump();
    }
  }
  EXPECT_TRUE(store_status_body(first)["notice"].is_null());
  // Four rounds with one session from each hub make eight, and the second hub sees those of the
  // first.
  EXPECT_EQ(store_status_body(second)["sessions"], 8);
  close_store(first);
  close_store(second);
  EXPECT_EQ(ids_in(data / "velquin.db").size(), 8u);
}

// ---- other programs beside the store: the first page, a stray journal, side files, a copy during
// a save, a kept copy's merge, the first save after Velquin's own recovery ----

namespace {

// A journal another SQLite program left when it was killed in the middle of a change of `from`
// (a copy of the file): hot, so that the engine would play it back over whatever file it lies
// beside.
std::string hot_journal_of(const fs::path& from, const fs::path& scratch) {
  // Works on a copy, so the file the journal is taken from stays as it was.
  fs::copy_file(from, scratch, fs::copy_options::overwrite_existing);
  const std::string path = scratch.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    sqlite3* c = nullptr;
    if (sqlite3_open(path.c_str(), &c) != SQLITE_OK) ::_exit(1);
    // DELETE mode makes SQLite use a rollback journal instead of the log. A cache of one page
    // forces changed pages out to the file before the commit, and for that their old content must
    // first be in the journal. Leaving without a commit keeps the journal in place.
    sqlite3_exec(c, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF; PRAGMA cache_size=1; BEGIN; "
                    "DELETE FROM entries; UPDATE sessions SET title = 'journaled';", nullptr, nullptr, nullptr);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return read_all(scratch.string() + "-journal");
}

// Gives 0 both for a session that is not in the list and for one without a timeline.
std::size_t lines_of(const Json& list, const std::string& id) {
  for (const auto& s : list)
    if (s["id"] == id) return s.contains("timeline") ? s["timeline"].size() : 0;
  return 0;
}

bool has_stray_journal(const fs::path& data) {
  for (const auto& e : fs::directory_iterator(data)) {
    const std::string n = e.path().filename().string();
    // The ending "-stray-journal" is 14 characters long. The length is checked first, so the
    // subtraction cannot go below zero for a short name.
    if (n.rfind("velquin.db.corrupt-", 0) == 0 && n.size() > 14 && n.compare(n.size() - 14, 14, "-stray-journal") == 0) return true;
  }
  return false;
}

}  // namespace

// The store keeps the first page as it last saved it and can write it back, so none of these cases
// may lose a session or ask for the live one again. The change counter is different: other
// programs change it in normal use, so it alone gives no notice.
TEST_F(StoreCommands, AFirstPageOverwrittenInPlaceIsWrittenBackAndTheChangeCounterAloneIsNothing) {
  struct Case {
    const char* what;
    std::string bytes;
    off_t at;
    bool told;
  };
  // Eighty-four bytes reach from offset 16 to 99, the end of the SQLite header, and leave the
  // signature in the first sixteen bytes as it is.
  std::string random16(84, '\0'), page(4096, '\0'), counter = "\x7f\x01\x02\x03";
  for (size_t i = 0; i < random16.size(); i++) random16[i] = char((i * 131 + 7) & 0xff);
  std::string random_page(4096, '\0');
  for (size_t i = 0; i < random_page.size(); i++) random_page[i] = char((i * 37 + 11) & 0xff);
  const std::vector<Case> cases = {{"header bytes 16-99 at random", random16, 16, true},
                                   {"header bytes 16-99 zeroed", std::string(84, '\0'), 16, true},
                                   {"the whole first page zeroed", page, 0, true},
                                   {"the whole first page at random", random_page, 0, true},
                                   {"the change counter alone", counter, 24, false}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string prefix = "r" + std::to_string(round++) + "-";
    ok("store_apply", sessions_batch(prefix, 0, 30));
    // round has been counted up already, so the live session has 3 lines in the first round and 15
    // in the fifth. Each round thus has its own number to check.
    ok("store_apply", live_batch(round * 3));
    write_in_place(data / "velquin.db", c.bytes, c.at, false);
    const Json reply = ok("store_apply", sessions_batch(prefix + "after", 0, 1));
    if (c.told) {
      ASSERT_TRUE(reply.is_object()) << reply.dump();
      EXPECT_NE(reply["notice"].get<std::string>().find("was overwritten by another program while Velquin had it open. "
                                                         "Velquin wrote it back as it had last saved it; nothing was lost."),
                std::string::npos)
          << reply.dump();
      EXPECT_FALSE(reply.contains("saveWhole"));
    } else {
      EXPECT_TRUE(reply.is_null()) << reply.dump();
    }
    const Json listed = ok("store_list");
    for (const auto& id : ids(prefix, 0, 30)) EXPECT_TRUE(listed_ids(listed).count(id)) << id;
    EXPECT_EQ(lines_of(listed, "live"), size_t(round * 3));
    EXPECT_TRUE(ok("store_status")["notice"].is_null());
  }
  app->on_exit_event();
  make_app();
  const Json listed = ok("store_list");
  // Each of the five rounds adds thirty sessions and one after the overwriting, which makes 155,
  // and the live session is shared by all rounds.
  EXPECT_EQ(listed.size(), size_t(5 * 31 + 1));
  {
    auto c = session_store::db::Connection::open_read_only(data / "velquin.db");
    ASSERT_TRUE(c);
    EXPECT_EQ(*session_store::db::query_text(*c, "PRAGMA integrity_check"), "ok");
  }
}

// A number slightly above the known one is believed and stops the opening, as the test with schema
// 7 shows. A number no real version could have means that the header was overwritten, and telling
// the user to update would leave them without their sessions.
TEST_F(StoreCommands, AnAbsurdSchemaNumberIsDamageRecoveredWithEverySessionNeverANewerVelquin) {
  ok("store_apply", sessions_batch("s", 0, 40));
  app->on_exit_event();
  // Random bytes over the header while Velquin was not running: the schema number among them.
  std::string bytes(84, '\0');
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = char((i * 97 + 13) & 0xff);
  // SQLite stores user_version at offsets 60 to 63 with the highest byte first. The buffer is
  // written from offset 16, so these are its positions 44 to 47.
  bytes[60 - 16] = 0x14;  // schema 337984710, as another program's bytes gave it
  bytes[61 - 16] = char(0x25);
  bytes[62 - 16] = char(0x3a);
  bytes[63 - 16] = char(0xc6);
  write_in_place(data / "velquin.db", bytes, 16, false);
  make_app();
  const Json status = ok("store_status");
  EXPECT_EQ(status["ready"], true) << status.dump();
  ASSERT_TRUE(status["notice"].is_string()) << status.dump();
  EXPECT_EQ(status["notice"].get<std::string>().find("newer Velquin"), std::string::npos);
  EXPECT_NE(status["notice"].get<std::string>().find("was damaged"), std::string::npos);
  EXPECT_EQ(listed_ids(ok("store_list")), ids("s", 0, 40));
}

TEST_F(StoreCommands, AStrayJournalIsSetAsideAndNamedNeverPlayedBack) {
  ok("store_apply", sessions_batch("s", 0, 10));
  ok("store_apply", live_batch(40));
  app->on_exit_event();
  // Has sessions s0 to s9 and 40 live lines. A journal made from it holds older pages, so playing
  // it back over the current file would mix the two states.
  tool_copy(data / "velquin.db", root / "older.db");
  make_app();
  ok("store_apply", sessions_batch("t", 0, 10));
  ok("store_apply", live_batch(60));
  app->on_exit_event();
  // Left by another program that was killed while it changed an older copy of the file.
  const std::string journal = hot_journal_of(root / "older.db", root / "scratch.db");
  // The journal's header takes 512 bytes, so a larger file shows that it holds saved pages and
  // would be worth playing back to SQLite.
  ASSERT_GT(journal.size(), 512u);
  write_file(data / "velquin.db-journal", journal);
  make_app();
  const Json status = ok("store_status");
  ASSERT_TRUE(status["notice"].is_string()) << status.dump();
  EXPECT_NE(status["notice"].get<std::string>().find("-stray-journal"), std::string::npos) << status.dump();
  Json listed = ok("store_list");
  auto expected = ids("s", 0, 10);
  for (const auto& id : ids("t", 0, 10)) expected.insert(id);
  expected.insert("live");
  EXPECT_EQ(listed_ids(listed), expected);
  // The newer count of lines shows that the current file was used and not the state of the older
  // copy.
  EXPECT_EQ(lines_of(listed, "live"), 60u);
  for (const auto& s : listed) EXPECT_NE(s["title"], "journaled");
  EXPECT_FALSE(fs::exists(data / "velquin.db-journal"));
  EXPECT_TRUE(has_stray_journal(data));
  // One left while Velquin runs goes aside at the next command, and the save says so.
  write_file(data / "velquin.db-journal", journal);
  // The journal is moved aside before the save, and the save itself is still taken; the reply is
  // an object only because of the notice.
  const Json reply = ok("store_apply", live_batch(61));
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  EXPECT_NE(reply["notice"].get<std::string>().find("-stray-journal"), std::string::npos);
  app->on_exit_event();
  make_app();
  listed = ok("store_list");
  EXPECT_EQ(listed.size(), expected.size());
  EXPECT_EQ(lines_of(listed, "live"), 61u);
}

// SQLite opens the log, the shared memory file and the journal by names made from the database's
// own. A FIFO or folder at one of them could make it hang or fail with an unclear error, so the
// store checks them first and names the one in the way.
TEST_F(StoreCommands, SideFilesThatAreNoFilesAreRefusedAtOnceNamingThemAndTheStatusIsNotReady) {
  const fs::path db = data / "velquin.db";
  ok("store_apply", sessions_batch("s", 0, 3));
  app->on_exit_event();
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    for (const char* kind : {"FIFO", "folder"}) {
      SCOPED_TRACE(std::string(suffix) + " " + kind);
      const fs::path side = db.string() + suffix;
      std::error_code ec;
      // remove_all clears a file as well as a folder, so each round starts with the name free
      // whatever the last one or SQLite left there.
      fs::remove_all(side, ec);
      if (std::string(kind) == "FIFO") ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0);
      else fs::create_directory(side);
      make_app();
      auto opened = std::async(std::launch::async, [&] { return store_status_body(*app->hubs().get<StoreHub>()); });
      if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        for (int i = 0; i < 1000 && opened.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; i++) {
          const int fd = ::open(side.c_str(), O_WRONLY | O_NONBLOCK);  // let it go on
          if (fd >= 0) ::close(fd);
        }
        ADD_FAILURE() << "the start waited at " << side;
      }
      const ipc::OJson status = opened.get();
      EXPECT_EQ(status["ready"], false);
      const std::string what = std::string(kind) == "FIFO" ? "a named pipe (FIFO)" : "a folder";
      EXPECT_EQ(status["error"], "the file " + side.string() + " beside your saved sessions is " + what +
                                     ", not a file, so Velquin cannot open them: move or remove what is at that name "
                                     "(nothing of Velquin's is in it) and start Velquin again");
      app->on_exit_event();
      fs::remove_all(side);
    }
  }
  // While Velquin runs: saves are refused naming the file, and the status is not ready.
  make_app();
  ok("store_apply", sessions_batch("s", 3, 4));
  // The store's connection keeps the removed log open; only the name becomes free for the FIFO.
  fs::remove(db.string() + "-wal");
  ASSERT_EQ(::mkfifo((db.string() + "-wal").c_str(), 0600), 0);
  const std::string refusal = rejected("store_apply", sessions_batch("s", 4, 5));
  EXPECT_NE(refusal.find("The file " + db.string() + "-wal beside your saved sessions is a named pipe (FIFO)"), std::string::npos)
      << refusal;
  const Json status = ok("store_status");
  EXPECT_EQ(status["ready"], false);
  // Status repeats the text of the refusal word for word, so the page shows the same reason
  // wherever it asks.
  EXPECT_EQ(status["error"], refusal);
  fs::remove(db.string() + "-wal");
  ok("store_apply", sessions_batch("s", 4, 5));
  // Once the FIFO is gone a save works again without a new start, and the status is ready after
  // it.
  EXPECT_EQ(ok("store_status")["ready"], true);
  app->on_exit_event();
  EXPECT_EQ(ids_in(db), ids("s", 0, 5));
}

TEST_F(StoreCommands, TheFirstSaveAfterVelquinsOwnRecoveryIsTakenWholeAndAskedForTheSessionInProgress) {
  ok("store_apply", sessions_batch("s", 0, 10));
  app->on_exit_event();
  make_app();
  ok("store_list");  // the daily copy holds the first ten
  ok("store_apply", sessions_batch("t", 0, 200));
  ok("store_apply", live_batch(20));
  const fs::path db = data / "velquin.db";
  int64_t page = 0;
  {
    auto c = session_store::db::Connection::open_read_only(db);
    ASSERT_TRUE(c);
    // One leaf page of the entries' index is spoiled and the file's times are restored, as in the
    // test of a command that meets a damaged file. The difference here is the save that comes
    // after the recovery.
    page = *session_store::db::query_int(
        *c, "SELECT pageno FROM dbstat WHERE name = 'entries_by_session' AND pagetype = 'leaf' ORDER BY path LIMIT 1");
  }
  struct stat before;
  ASSERT_EQ(::stat(db.c_str(), &before), 0);
  write_in_place(db, std::string(4096, '\x5a'), off_t(page - 1) * 4096, false);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, db.c_str(), times, 0), 0);
  raw_write(db, "INSERT INTO meta (key, value) VALUES ('another program', 'was here')");
  ok("store_list");  // finds the damage and recovers
  // A change to another session and a line of the session in progress: both taken.
  const std::string change = R"({"delta":{"sessions":[{"meta":{"id":"s3","title":"Renamed"}},)"
                             R"({"meta":{"id":"live","status":"live"},"hasTimeline":true,"entriesUpsert":[)"
                             R"({"id":"l21","at":1,"kind":"callee","text":"line 21"}]}]}})";
  // The listing before had no place for a notice, so this save brings it. The change is taken in
  // spite of the recovery, because the file was put there by Velquin itself and not by the user.
  const Json reply = ok("store_apply", change);
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  EXPECT_EQ(reply["saveWhole"], true);
  EXPECT_NE(reply["notice"].get<std::string>().find("damaged while it was in use"), std::string::npos);
  EXPECT_TRUE(ok("store_apply", live_batch(21)).is_null());
  app->on_exit_event();
  make_app();
  const Json listed = ok("store_list");
  EXPECT_EQ(lines_of(listed, "live"), 21u);
  for (const auto& s : listed)
    if (s["id"] == "s3") EXPECT_EQ(s["title"], "Renamed");
}

TEST_F(StoreCommands, AKeptCopyIsDeletedOnlyOnceItsSessionsAreInTheFileAndAFailedMergeSaysWhy) {
  const fs::path db = data / "velquin.db";
  ok("store_apply", sessions_batch("k", 0, 20));
  fs::remove(db);
  fs::create_directory(db);
  app->on_exit_event();  // the sessions go to a kept copy beside the folder at the name
  fs::remove(db);
  // Another sessions file at the name by the next start, and no temporary folder.
  const std::string tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  // The other file is one an earlier Velquin made.
  {
    auto made = session_store::open_store(root / "elsewhere", session_store::migrations());
    ASSERT_TRUE(made.ok());
    // Moves the log into the database and gives up the store, so the file is complete by itself
    // and can be renamed without its side files.
    session_store::checkpoint_wal(std::move(made->store));
  }
  fs::rename(root / "elsewhere" / "velquin.db", db);
  ::setenv("TMPDIR", (root / "no-such-folder").c_str(), 1);
  make_app();
  Json status = ok("store_status");
  // Set back right after the one command that needed the change and before the checks; an empty
  // value means the variable was not set before.
  if (tmp.empty()) ::unsetenv("TMPDIR");
  else ::setenv("TMPDIR", tmp.c_str(), 1);
  ASSERT_TRUE(status["notice"].is_string()) << status.dump();
  // The merge succeeded with TMPDIR naming a folder that does not exist, so it does not depend on
  // temporary files there.
  EXPECT_NE(status["notice"].get<std::string>().find("and the kept copy was then deleted"), std::string::npos) << status.dump();
  EXPECT_EQ(listed_ids(ok("store_list")), ids("k", 0, 20));
  app->on_exit_event();

  // A merge that cannot write (another program holds the file's write lock) keeps the copy, says why.
  ok("store_apply", sessions_batch("m", 0, 5));
  fs::remove(db);
  fs::create_directory(db);
  app->on_exit_event();
  fs::remove(db);
  {
    auto made = session_store::open_store(root / "third", session_store::migrations());
    ASSERT_TRUE(made.ok());
    session_store::checkpoint_wal(std::move(made->store));
  }
  fs::rename(root / "third" / "velquin.db", db);
  auto writer = session_store::db::Connection::open(db);
  // In WAL mode a writer does not keep others from reading, so the store can open the file and
  // answer, but the merge cannot get the write lock.
  ASSERT_TRUE(writer && writer->exec("PRAGMA journal_mode=WAL; BEGIN IMMEDIATE;"));
  make_app();
  status = ok("store_status");
  ASSERT_TRUE(status["notice"].is_string()) << status.dump();
  EXPECT_NE(status["notice"].get<std::string>().find("could not add all of the kept copy's sessions"), std::string::npos)
      << status.dump();
  EXPECT_NE(status["notice"].get<std::string>().find("Nothing was deleted"), std::string::npos);
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(data))
    if (e.path().filename().string().rfind("velquin.db.kept-", 0) == 0) kept.push_back(e.path());
  // The failed merge left exactly one kept copy, the same one that must be gone after the next
  // start.
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_TRUE(writer->exec("ROLLBACK"));
  writer->close();
  app->on_exit_event();
  make_app();
  status = ok("store_status");
  EXPECT_NE(status["notice"].get<std::string>().find("and the kept copy was then deleted"), std::string::npos) << status.dump();
  EXPECT_FALSE(fs::exists(kept[0]));
  // The first merge had brought in the twenty k sessions before the second kept copy was written,
  // so that copy has them together with the five m sessions.
  auto expected = ids("m", 0, 5);
  for (const auto& id : ids("k", 0, 20)) expected.insert(id);
  EXPECT_EQ(listed_ids(ok("store_list")), expected);
}

namespace {

// A folder made by the other account (uid 65534), as it would make one first.
bool make_as_other_account(const fs::path& dir, mode_t mode) {
  return test_support::other_account::make_folder_as_other(dir.c_str(), mode);
}

// Sets HOME for one scope and puts it back in the destructor, so it is restored also when a failed
// ASSERT leaves the test early.
struct HomeForTest {
  std::optional<std::string> old_home;
  explicit HomeForTest(const fs::path& home) {
    // Copied into a string because the pointer from getenv may no longer be valid after setenv.
    if (const char* h = std::getenv("HOME")) old_home = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeForTest() {
    if (old_home) ::setenv("HOME", old_home->c_str(), 1);
    else ::unsetenv("HOME");
  }
};

}  // namespace

// Whoever may change a folder on the path can swap what lies below it, so the store looks at the
// owner and permissions of the folders and not only at the sessions file. The stages change one
// thing at a time: the owner, access for all, then the group.
TEST_F(StoreCommands, FoldersAnotherAccountOwnsOrCanChangeAreNeverUsedAndAPrivateGroupIsTheUsersOwn) {
  // Making files as another account and giving files away need rights an ordinary account does not
  // have, so the test is skipped where they are not available.
  if (!test_support::other_account::available()) GTEST_SKIP() << test_support::other_account::skip_reason();
  const fs::path home = root / "home", share = home / "share", data_dir = share / "Corvalent" / "data";
  fs::create_directories(home);
  // The other account can pass through to the folder it writes in, and change nothing on the way.
  ::chmod(root.c_str(), 0711);
  ::chmod(home.c_str(), 0711);
  HomeForTest home_env(home);
  ::unsetenv("CVL_DATA_DIR");
  ::setenv("XDG_DATA_HOME", share.c_str(), 1);

  // The local data folder open to others (made under umask 000), and another account made the
  // application's folders in it first.
  fs::create_directory(share);
  ::chmod(share.c_str(), 0777);
  ASSERT_TRUE(make_as_other_account(share / "Corvalent", 0777));
  ASSERT_TRUE(make_as_other_account(data_dir, 0777));
  make_app();
  Json status = ok("store_status");
  EXPECT_EQ(status["ready"], false);
  const std::string refusal = status["error"].get<std::string>();
  EXPECT_EQ(refusal.rfind("Velquin does not keep your saved sessions in " + data_dir.string() + ": " + data_dir.string() +
                              " belongs to another account (",
                          0),
            0u)
      << refusal;
  EXPECT_EQ(rejected("store_apply", sessions_batch("s", 0, 1)), refusal);
  EXPECT_TRUE(fs::is_empty(data_dir));  // nothing read or written there
  // The App is dropped before the folders change, so the next stage begins with a fresh opening.
  app.reset();

  // The application's folders the user's own, the folder above them open to every account.
  fs::remove_all(share / "Corvalent");
  make_app();
  status = ok("store_status");
  EXPECT_EQ(status["ready"], false);
  EXPECT_NE(status["error"].get<std::string>().find(share.string() + " can be changed by every account on this computer"),
            std::string::npos)
      << status.dump();
  // The refusal comes before anything is created, so the open folder stays empty.
  EXPECT_FALSE(fs::exists(share / "Corvalent"));
  app.reset();

  // Folders 0775 under umask 002 with a group of the user's alone (no account has it) work; with
  // a group that holds another account they do not.
  ASSERT_EQ(::chown(share.c_str(), 0, 54321), 0);
  ::chmod(share.c_str(), 0775);
  make_app();
  EXPECT_EQ(ok("store_status")["ready"], true);
  ok("store_apply", sessions_batch("s", 0, 2));
  EXPECT_EQ(ids_in(data_dir / "velquin.db"), ids("s", 0, 2));
  app->on_exit_event();
  app.reset();
  // The mode stays 0775 and only the group changes. Group write access now reaches another
  // account, so the folder that was accepted a moment ago is refused.
  ASSERT_EQ(::chown(share.c_str(), 0, 65534), 0);  // the other account's own group
  make_app();
  status = ok("store_status");
  EXPECT_EQ(status["ready"], false);
  EXPECT_NE(status["error"].get<std::string>().find(share.string() + " can be changed by the other accounts of the group"),
            std::string::npos)
      << status.dump();
  app.reset();
  ::chmod(share.c_str(), 0755);
}

// The folder belongs to the user and passes, but the file in it has another owner, who could have
// put any content there. The owner of the file is therefore checked as well.
TEST_F(StoreCommands, ASessionsFileAnotherAccountPutInTheFolderIsNeitherReadNorWritten) {
  if (!test_support::other_account::available()) GTEST_SKIP() << test_support::other_account::skip_reason();
  ok("store_apply", sessions_batch("s", 0, 2));
  app->on_exit_event();
  const fs::path db = data / "velquin.db";
  // The file was made by the store and has valid content, so its owner is the only reason left for
  // the refusal.
  ASSERT_EQ(::chown(db.c_str(), test_support::other_account::kUid, test_support::other_account::kUid), 0);
  make_app();
  const Json status = ok("store_status");
  EXPECT_EQ(status["ready"], false);
  EXPECT_NE(status["error"].get<std::string>().find(db.string() + " in the folder of your saved sessions belongs to another account"),
            std::string::npos)
      << status.dump();
  ASSERT_EQ(::chown(db.c_str(), 0, 0), 0);
}
