// store_status, store_list and store_apply through the command table, on real database files.
#include <gtest/gtest.h>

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
#include "test_support/temp_dir.h"

using namespace desktop;
using ipc::Json;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

class StoreCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    data = root / "data";
    fs::create_directories(data);
    write_file(data / ".cvl-data-test-root", "");
    ::setenv("CVL_DATA_DIR", data.c_str(), 1);
    make_app();
  }
  void TearDown() override {
    app.reset();
    ::unsetenv("CVL_DATA_DIR");
    ::unsetenv("XDG_DATA_HOME");
  }
  void make_app() {
    app.reset();
    app = std::make_unique<App>(std::make_shared<FakeWindow>(), std::make_shared<FakeAppPort>());
  }

  std::pair<bool, Json> call(const std::string& name, const std::string& args = "{}") {
    std::promise<std::pair<bool, std::string>> done;
    EXPECT_TRUE(app->commands().invoke(name, args, [&](bool ok, std::string text) { done.set_value({ok, text}); }));
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto [ok, text] = f.get();
    return {ok, Json::parse(text)};
  }
  Json ok(const std::string& name, const std::string& args = "{}") {
    auto [good, v] = call(name, args);
    EXPECT_TRUE(good) << name << ": " << v.dump();
    return v;
  }
  std::string rejected(const std::string& name, const std::string& args = "{}") {
    auto [good, v] = call(name, args);
    EXPECT_FALSE(good) << name;
    return v.is_string() ? v.get<std::string>() : v.dump();
  }

  test_support::TempDir temp_{"vq-store-cmd"};
  const fs::path root = temp_.path();
  fs::path data;
  std::unique_ptr<App> app;
};

std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

}  // namespace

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
  EXPECT_GT(v["dbBytes"].get<int64_t>(), 0);
  EXPECT_EQ(v["migratedFrom"], 0);
  EXPECT_TRUE(v["notice"].is_null());
  EXPECT_TRUE(fs::exists(data / "velquin.db"));
}

TEST_F(StoreCommands, ApplyThenListRoundTripsTheSessionJson) {
  const Json session = Json::parse(R"({"id":"s1","type":"regular","title":"Weekly","description":"","status":"ready",
    "createdAt":1765700000000,"language":"en","model":"m","autoGenerate":false,"saveTranscript":true,
    "answerPrefs":{"tone":"calm"},"instructions":"","meetingApp":"Teams","custom":[1,{"b":2,"a":1}],
    "timeline":[{"id":"l1","at":10,"kind":"line","text":"hello","source":"system","reported":true}]})");
  Json meta = session;
  meta.erase("timeline");
  Json args = {{"delta", {{"sessions", {{{"meta", meta}, {"entriesUpsert", session["timeline"]}}}}}}};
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

TEST_F(StoreCommands, MalformedChangesAreRefusedBeforeTheDatabaseIsTouched) {
  fs::remove(data / ".cvl-data-test-root");  // the store cannot open at all
  for (const char* delta : {"null", "5", "\"text\"", R"({"sessions":[{}]})", R"({"deleteSessions":[1]})",
                            R"({"sessions":[{"meta":{"id":"a"},"hasTimeline":"yes"}]})"}) {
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
    return std::string(R"({"delta":{"sessions":[{"meta":{"id":"deep","custom":)") + std::string(depth, '[') +
           std::string(depth, ']') + "}}]}}";
  };
  EXPECT_EQ(rejected("store_apply", change(3000)),
            "invalid args for command `store_apply`: JSON nested deeper than 128 levels");
  EXPECT_TRUE(ok("store_list").empty());
  EXPECT_TRUE(ok("store_apply", change(100)).is_null());
  Json listed = ok("store_list");
  ASSERT_EQ(listed.size(), 1u);
  std::size_t depth = 0;
  for (const Json* v = &listed[0]["custom"]; v->is_array() && !v->empty(); v = &(*v)[0]) ++depth;
  EXPECT_EQ(depth, 99u);  // the innermost array is empty
}

TEST_F(StoreCommands, InvalidBatchesAndOpenFailuresRejectWithTheStoreText) {
  EXPECT_EQ(rejected("store_apply", R"({"delta":{"deleteSessions":[""]}})"),
            "invalid data: a session id to delete is not valid");
  EXPECT_EQ(rejected("store_apply", R"({"delta":{"sessions":[{"meta":{"title":"x"}}]}})"),
            "invalid data: a session has no id");

  make_app();
  ::setenv("CVL_DATA_DIR", "relative/folder", 1);
  const std::string marker = "CVL_DATA_DIR must be an absolute folder containing a .cvl-data-test-root file";
  Json status = ok("store_status");
  EXPECT_EQ(status["ready"], false);
  EXPECT_EQ(status["error"], marker);
  EXPECT_TRUE(status["dataDir"].is_null());
  EXPECT_EQ(status["mode"], "production");
  EXPECT_EQ(rejected("store_list"), marker);
  EXPECT_EQ(rejected("store_apply", R"({"delta":{}})"), marker);
}

TEST_F(StoreCommands, NewerSchemaIsReportedAndRetriedOnEveryCommand) {
  ok("store_status");
  app->on_exit_event();
  {
    auto c = session_store::db::Connection::open(data / "velquin.db");
    ASSERT_TRUE(c.ok());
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
  ok("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"keep"}}]}})");
  app->on_exit_event();
  make_app();
  ok("store_list");  // the second opening finds a session and takes the daily copy
  app->on_exit_event();
  auto backups = session_store::list_backups(data);
  ASSERT_EQ(backups.size(), 1u);
  write_file(data / "velquin.db", "this file was damaged");
  make_app();
  Json first = ok("store_status");
  ASSERT_TRUE(first["notice"].is_string());
  const std::string notice = first["notice"];
  EXPECT_EQ(notice.rfind("Your saved sessions file was damaged. Velquin restored the newest backup (" +
                             backups[0].filename().string() + "). The damaged file was kept at " + data.string() +
                             "/velquin.db.corrupt-",
                         0),
            0u)
      << notice;
  EXPECT_EQ(first["sessions"], 1);
  EXPECT_TRUE(ok("store_status")["notice"].is_null());
  EXPECT_EQ(ok("store_list")[0]["id"], "keep");
}

TEST_F(StoreCommands, DamageWithoutBackupSaysANewDatabaseWasStarted) {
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
  write_file(data / "backups", "a file in the way");
  make_app();
  Json status = ok("store_status");
  EXPECT_EQ(status["ready"], true);
  ASSERT_TRUE(status["notice"].is_string());
  EXPECT_NE(status["notice"].get<std::string>().find("could not make today's backup"), std::string::npos);
  ok("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"b"}}]}})");
  EXPECT_EQ(ok("store_list").size(), 2u);
}

TEST_F(StoreCommands, ExitCheckpointsTheLogAndToleratesRunningTwice) {
  ok("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"a"},"entriesUpsert":[{"id":"1","text":"x"}]}]}})");
  EXPECT_GT(fs::file_size(data / "velquin.db-wal"), 0u);
  app->on_exit_event();
  app->on_exit_event();
  EXPECT_TRUE(!fs::exists(data / "velquin.db-wal") || fs::file_size(data / "velquin.db-wal") == 0);
  // A command after closing opens the database again.
  EXPECT_EQ(ok("store_list").size(), 1u);
}

TEST_F(StoreCommands, ProductionFolderLiesUnderTheLocalDataFolder) {
  ::unsetenv("CVL_DATA_DIR");
  ::setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
  auto r = data_root();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first, root / "xdg" / "Corvalent" / "data");
  EXPECT_FALSE(r->second);
  Json status = ok("store_status");
  EXPECT_EQ(status["mode"], "production");
  EXPECT_EQ(status["dataDir"], (root / "xdg" / "Corvalent" / "data").string());
  EXPECT_TRUE(fs::exists(root / "xdg" / "Corvalent" / "data" / "velquin.db"));
}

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
  const std::string raw = R"([{"id":"a","title":"Old","timeline":[{"id":"e1","at":1,"kind":"line","text":"x"}]},)"
                          R"(7,{"id":"a"}])";
  std::promise<std::pair<bool, std::string>> done;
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
  EXPECT_TRUE(v["skipped"][0]["id"].is_null());
  EXPECT_EQ(v["skipped"][1]["index"], 2);
  EXPECT_EQ(v["skipped"][1]["id"], "a");
  EXPECT_EQ(v["skipped"][1]["reason"], "a second session with the same id (the first was kept)");
  EXPECT_EQ(v["hash"].get<std::string>().size(), 64u);
  EXPECT_EQ(v["verified"], true);
  const fs::path backup = data / "migration-backups" / v["backupFile"].get<std::string>();
  std::ifstream in(backup, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), raw);

  EXPECT_FALSE(ok("store_status")["legacyMigratedAt"].is_null());
  Json list = ok("store_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], "Old");

  // A later start (new app, same files) gets the recorded answer and nothing is moved again.
  make_app();
  Json again = ok("store_migrate_legacy", R"({"raw":"[{\"id\":\"b\"}]"})");
  EXPECT_EQ(again["alreadyDone"], true);
  EXPECT_EQ(again["sessions"], 0);
  EXPECT_EQ(again["hash"], v["hash"]);
  EXPECT_EQ(again["backupFile"], v["backupFile"]);
  EXPECT_EQ(again["verified"], true);
  EXPECT_EQ(ok("store_list").size(), 1u);
}

TEST_F(StoreCommands, LegacyCopyRejectionsLeaveTheMigrationOpen) {
  struct Case { std::string args, text; } cases[] = {
      {R"({"raw":"{}"})", "invalid data: the browser-storage copy is not a list of sessions"},
      {R"({"raw":"[1,"})", "invalid data: the browser-storage copy is not valid JSON: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejected("store_migrate_legacy", c.args).rfind(c.text, 0), 0u) << c.args;
  }
  // Argument errors come from the argument reader, before the store is touched.
  for (const char* args : {"{}", R"({"raw":5})", R"({"raw":null})"}) {
    EXPECT_EQ(rejected("store_migrate_legacy", args).find("invalid data"), std::string::npos) << args;
  }
  EXPECT_FALSE(fs::exists(data / "migration-backups"));
  EXPECT_TRUE(ok("store_status")["legacyMigratedAt"].is_null());
  EXPECT_EQ(ok("store_migrate_legacy", R"({"raw":"[]"})")["alreadyDone"], false);
}

TEST_F(StoreCommands, LegacyMigrationRejectsWithTheOpenFailure) {
  ::setenv("CVL_DATA_DIR", "relative/folder", 1);
  make_app();
  EXPECT_EQ(rejected("store_migrate_legacy", R"({"raw":"[]"})"),
            "CVL_DATA_DIR must be an absolute folder containing a .cvl-data-test-root file");
}

namespace {

// The ids a database file holds, read behind the store's back.
std::set<std::string> ids_in(const fs::path& db) {
  auto c = session_store::db::Connection::open_read_only(db);
  std::set<std::string> out;
  if (!c) return out;
  auto st = c->prepare("SELECT id FROM sessions");
  while (st && *st->step()) out.insert(*st->get_text(0));
  return out;
}

}  // namespace

TEST_F(StoreCommands, ADatabaseReplacedUnderTheStoreNeverSwallowsAnAcknowledgedSave) {
  auto save = [&](const std::string& id) {
    return call("store_apply", R"({"delta":{"sessions":[{"meta":{"id":")" + id + R"("}}]}})");
  };
  ASSERT_TRUE(save("before").first);
  // A restore or sync tool: a copy of the database, renamed over it while the store has it open.
  {
    auto c = session_store::db::Connection::open(data / "velquin.db");
    ASSERT_TRUE(c && c->exec("VACUUM INTO '" + (root / "copy.db").string() + "'"));
  }
  ASSERT_TRUE(save("after-the-copy").first);  // still the file named velquin.db: saved there
  fs::rename(root / "copy.db", data / "velquin.db");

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
  EXPECT_EQ(held, (std::set<std::string>{"before", "r2", "r3"}));
  EXPECT_FALSE(fs::exists(data / "velquin.db-wal") && fs::file_size(data / "velquin.db-wal") > 0);
}

// A copy of the database as a restore or sync tool takes it, renamed over it later.
void tool_copy(const fs::path& db, const fs::path& copy) {
  auto c = session_store::db::Connection::open(db);
  ASSERT_TRUE(c && c->exec("VACUUM INTO '" + copy.string() + "'"));
}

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
    EXPECT_EQ(reply, Json(replaced_text(data / "velquin.db")));
    EXPECT_TRUE(save("c").first);
    app->on_exit_event();
    EXPECT_EQ(ids_in(data / "velquin.db"), (std::set<std::string>{"a", "c"}));
  }
}

TEST_F(StoreCommands, AFileDeletedMovedOrSpoiledUnderTheStoreIsPutBackWithNothingLost) {
  struct Loss {
    const char* name;
    std::function<void(const fs::path& db)> act;
  };
  const std::vector<Loss> losses = {
      {"deleted", [](const fs::path& db) { fs::remove(db); }},
      {"moved away", [&](const fs::path& db) { fs::rename(db, root / "moved.db"); }},
      {"replaced by an empty file", [&](const fs::path& db) {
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
      fs::remove(root / "moved.db");
      make_app();
      const fs::path db = data / "velquin.db";
      ok("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"s1"},"entriesUpsert":[{"id":"e1","at":1,"kind":"you","text":"hello"}]},{"meta":{"id":"s2"}},{"meta":{"id":"s3"}}]}})");
      ok("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"s4"}}]}})");
      loss.act(db);
      const std::set<std::string> before = {"s1", "s2", "s3", "s4"};
      if (first == "the exit") {
        app->on_exit_event();
        EXPECT_EQ(ids_in(db), before);
        make_app();
        EXPECT_EQ(ok("store_status")["sessions"], 4);
        continue;
      }
      if (first == "a listing") EXPECT_EQ(ok("store_list").size(), 4u);
      const Json reply = ok("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"s5"}}]}})");
      ASSERT_TRUE(reply.is_object()) << reply.dump();
      const std::string notice = reply["notice"];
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
      EXPECT_EQ(ok("store_status")["sessions"], 6);
      app->on_exit_event();
      EXPECT_EQ(ids_in(db), (std::set<std::string>{"s1", "s2", "s3", "s4", "s5", "s6"}));
      auto lines = session_store::db::Connection::open_read_only(db);
      ASSERT_TRUE(lines);
      EXPECT_EQ(*session_store::db::query_text(*lines, "SELECT text FROM entries WHERE session_id = 's1'"), "hello");
      if (std::string(loss.name) == "moved away") EXPECT_EQ(ids_in(root / "moved.db"), before);
    }
  }
}

TEST_F(StoreCommands, SomethingThatIsNoFileAtTheNameKeepsTheSessionsOpenUntilItIsGone) {
  ok("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"a"}}]}})");
  const fs::path db = data / "velquin.db";
  fs::remove(db);
  fs::create_directory(db);
  const std::string refusal = rejected("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"b"}}]}})");
  EXPECT_EQ(refusal, "The saved sessions file " + db.string() +
                         " was replaced by something that is not a file (a link or a folder), so this change could "
                         "not be saved there. Velquin still has your sessions open: remove what is at that name, and "
                         "Velquin puts your sessions back with your next change.");
  EXPECT_EQ(ok("store_list").size(), 1u);  // read from the open database
  fs::remove(db);
  EXPECT_TRUE(ok("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"c"}}]}})").is_object());
  app->on_exit_event();
  EXPECT_EQ(ids_in(db), (std::set<std::string>{"a", "c"}));
}

TEST_F(StoreCommands, ASaveBehindAnotherProgramsWriteNamesTheFileAndWhoHoldsIt) {
  ok("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"a"}}]}})");
  auto other = session_store::db::Connection::open(data / "velquin.db");
  ASSERT_TRUE(other && other->exec("BEGIN IMMEDIATE; INSERT INTO meta (key, value) VALUES ('x', 'y');"));
  EXPECT_EQ(rejected("store_apply", R"({"delta":{"sessions":[{"meta":{"id":"b"}}]}})"),
            "the session database " + (data / "velquin.db").string() +
                " is locked by another program that is writing to it, so this change was not saved; close that "
                "program or wait until it has finished, then try again");
  ASSERT_TRUE(other->exec("ROLLBACK"));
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
  const size_t at = bytes.find("marker-100-title") / 4096 * 4096;
  ASSERT_LT(at, bytes.size());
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
  EXPECT_EQ(read + unreadable, 210) << notice;
  EXPECT_GT(unreadable, 0) << notice;
  EXPECT_EQ(newer, read - 10) << notice;  // the ten of the backup are there already
  EXPECT_EQ(status["sessions"], 10 + newer);
}
