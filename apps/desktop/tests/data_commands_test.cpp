// The purge command line and the data commands (data_inventory, data_delete) on real folders
// under a CVL_PURGE_ROOT test root, with an in-memory key store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "app/app.h"
#include "app/fake_ports.h"
#include "platform/secret_store.h"
#include "purge_cli.h"
#include "servers.h"
#include "session_store/store.h"
#include "settings/keystore.h"
#include "store.h"
#include "test_support/install_records.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

using namespace desktop;
using ipc::Json;
namespace fs = std::filesystem;

namespace {

// Parent folders are created first because an output stream does not make them. Truncating means a
// second call on the same path replaces the contents, which the inventory test uses to swap
// unreadable settings for readable ones.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}
// A file that cannot be opened reads as an empty string rather than an error. purge() depends on
// that: a command line that writes no log comes back as an empty reply.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Each test gets its own folder tree, key store and App, and every path the commands use is
// redirected into that tree through environment variables. The tests reach the same code by two
// ways: call() goes through the App's command table, purge() through the command line.
class DataCommands : public ::testing::Test {
 protected:
  // The order matters: marker files and variables first, then the key store, and the App last, so
  // that nothing it reads while being built comes from the real user's folders or keys.
  void SetUp() override {
    // Without this marker the purge code refuses CVL_PURGE_ROOT altogether; two tests remove it to
    // provoke that refusal.
    write_file(root / ".cvl-purge-test-root", "");
    data = root / "Local/Corvalent/data";
    write_file(data / ".cvl-data-test-root", "");
    settings_file = root / "Roaming/Corvalent/settings.toml";
    env.emplace_back(std::make_unique<test_support::EnvVar>("CVL_PURGE_ROOT", root.c_str()));
    env.emplace_back(std::make_unique<test_support::EnvVar>("CVL_DATA_DIR", data.c_str()));
    env.emplace_back(std::make_unique<test_support::EnvVar>("CVL_SETTINGS", settings_file.c_str()));
    // The service name becomes the suffix of each reported key target, as in
    // "provider:a.VelquinTest".
    env.emplace_back(std::make_unique<test_support::EnvVar>("CVL_KEYSTORE_SERVICE", "VelquinTest"));
    env.emplace_back(std::make_unique<test_support::EnvVar>("CVL_PURGE_LOG", (root / "purge.log").c_str()));
    // The fixture keeps its own handle to the store it installs, so add_key() can plant keys that
    // the commands then find.
    keys = platform::make_memory_secret_store();
    settings::keystore::set_backend_for_tests(keys);
    app = std::make_unique<App>(std::make_shared<FakeWindow>(), std::make_shared<FakeAppPort>());
  }
  // Teardown runs against the order of SetUp: the App goes while its key store and variables are
  // still in place, then the store is unset, and the variables are given up last.
  void TearDown() override {
    app.reset();
    settings::keystore::set_backend_for_tests(nullptr);
    env.clear();
  }

  // Blocks until the command answers, so commands that run on a pool are used like synchronous
  // ones. The promise is shared because the callback has to be copyable and a promise is not; a
  // second answer would throw from set_value.
  std::pair<bool, std::string> call(const std::string& name, const Json& args = Json::object()) {
    auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    EXPECT_TRUE(app->commands().invoke(name, args.dump(), [done](bool ok, std::string text) { done->set_value({ok, text}); }));
    return done->get_future().get();
  }
  // Parses into ordered_json, which keeps the keys as they were written, so that tests can check
  // their order and compare dumps as text.
  nlohmann::ordered_json ok(const std::string& name, const Json& args = Json::object()) {
    auto [good, text] = call(name, args);
    EXPECT_TRUE(good) << name << ": " << text;
    return nlohmann::ordered_json::parse(text);
  }
  // A rejection travels as a JSON string, so it is parsed to get the plain text without quotes and
  // escapes.
  std::string rejected(const std::string& name, const Json& args) {
    auto [good, text] = call(name, args);
    EXPECT_FALSE(good) << name << ": " << text;
    return Json::parse(text).get<std::string>();
  }
  // Runs the command line; returns the exit code and the reply line (from the log).
  std::pair<int, std::string> purge(const std::vector<std::string>& args) {
    // The log of an earlier run has to go first, otherwise a run that prints nothing would appear
    // to repeat the previous reply.
    fs::remove(root / "purge.log");
    auto code = run_purge_command_line(args);
    EXPECT_TRUE(code.has_value());
    std::string line = read_file(root / "purge.log");
    // Only one trailing newline is dropped, so an extra blank line in the reply would still show
    // up in the comparisons.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return {code.value_or(-1), line};
  }
  // The store entry is named "provider:" plus the profile id; the inventory splits this again into
  // profileId and target.
  void add_key(const std::string& id) { ASSERT_TRUE(keys->set("VelquinTest", "provider:" + id, "sk-test").ok()); }

  // Must stay declared before root, which is initialised from it. Being first, it is also
  // destroyed after the other members, so the folder outlives whatever still points into it.
  test_support::TempDir temp_{"vq-data-cmd"};
  const fs::path root = temp_.path();
  fs::path data, settings_file;
  std::vector<std::unique_ptr<test_support::EnvVar>> env;
  std::shared_ptr<platform::SecretStore> keys;
  std::unique_ptr<App> app;
};

// Relies on ordered_json iterating in insertion order; a plain nlohmann::json would return the
// keys sorted and hide a changed order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

}  // namespace

// Follows one installation through inventory, probes, a dry run and real purges. The steps build
// on each other: the database must survive the inventory and the dry run so that the real purge
// has something to remove.
TEST_F(DataCommands, PurgeSwitchesAnswerWithOneLineAndTheirExitCodes) {
  // No value, as opposed to an exit code, means that no argument was a purge switch and the
  // command line is not for this code.
  EXPECT_FALSE(run_purge_command_line({"--dry-run", "--mode", "region"}).has_value());

  write_file(root / "Roaming/Corvalent/settings.toml", "x");
  write_file(data / "velquin.db", "x");
  // Recorded files count as placed by Velquin, which is what makes the runtimes probe below find
  // something to remove.
  test_support::place_recorded(root / "Local/Corvalent/runtimes/llama/bin", {{"llama-server", "x"}});
  add_key("openai-chat");

  // The inventory never deletes: four dry-run reports in a fixed order.
  auto [code, line] = purge({"--purge-inventory"});
  EXPECT_EQ(code, 0);
  auto reports = nlohmann::ordered_json::parse(line);
  ASSERT_EQ(reports.size(), 4u);
  std::vector<std::string> actions;
  for (auto& r : reports) {
    actions.push_back(r["action"]);
    EXPECT_EQ(r["dry_run"], true);
    // The key order is part of the reply's format, so it is compared as a list and not as a set.
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"action", "dry_run", "deleted", "kept", "errors"}));
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"settings", "sessions", "runtimes", "credentials"}));
  EXPECT_EQ(reports[3]["deleted"], Json::array({"provider:openai-chat.VelquinTest"}));
  // The first space of the whole line must be the one right before this reason text. A space after
  // any earlier comma or colon would be found sooner and fail the comparison.
  EXPECT_EQ(line.find(' '), line.find("(not a Velquin data file)") - 1);  // one compact line
  EXPECT_TRUE(fs::exists(data / "velquin.db"));

  // A probe answers by exit code alone: 10 while there is something to remove, 0 once there is
  // nothing, as the credentials probe shows after the purge further down.
  EXPECT_EQ(purge({"--purge-probe", "runtimes"}).first, 10);
  EXPECT_EQ(purge({"--purge-probe", "credentials"}).first, 10);
  EXPECT_EQ(purge({"--purge-probe"}), (std::pair<int, std::string>{2, ""}));        // no target, no output
  EXPECT_EQ(purge({"--purge-probe", "keys"}), (std::pair<int, std::string>{2, ""}));
  // Switches are matched with their case. An unknown one shares exit code 2 with a bad probe but
  // also explains itself in the reply.
  EXPECT_EQ(purge({"--purge-Settings"}), (std::pair<int, std::string>{2, R"({"error":"unknown --purge switch"})"}));

  // The first switch decides; "--dry-run" anywhere makes it a dry run.
  auto dry = purge({"--dry-run", "--purge-sessions", "--purge-settings"});
  EXPECT_EQ(nlohmann::ordered_json::parse(dry.second)[0]["action"], "sessions");
  EXPECT_TRUE(fs::exists(data / "velquin.db"));
  EXPECT_EQ(purge({"--purge-sessions"}).first, 0);
  EXPECT_FALSE(fs::exists(data / "velquin.db"));
  EXPECT_TRUE(fs::exists(data / ".cvl-data-test-root"));  // foreign files stay
  EXPECT_EQ(purge({"--purge-credentials"}).first, 0);
  EXPECT_EQ(purge({"--purge-probe", "credentials"}).first, 0);

  // With the marker gone the root is refused before any settings are touched. Credentials live in
  // the key store and not under the root, so their purge still succeeds.
  fs::remove(root / ".cvl-purge-test-root");
  EXPECT_EQ(purge({"--purge-settings"}),
            (std::pair<int, std::string>{2, R"({"error":"CVL_PURGE_ROOT must be an absolute folder containing a .cvl-purge-test-root file"})"}));
  EXPECT_EQ(purge({"--purge-credentials"}).first, 0);  // needs no roots
}

// Separates the exit codes: 1 means the purge ran and its report lists errors, while 2 in the test
// above stands for a command line or root that was refused.
TEST_F(DataCommands, AReportWithErrorsExitsWithOne) {
  // The database of a running Velquin (this process holds it open) cannot go: that is an error.
  auto opened = session_store::open_store(data, session_store::migrations());
  // The opened store stays in scope to the end of the test, which is what keeps the database in
  // use during the purge.
  ASSERT_TRUE(opened.ok());
  auto [code, line] = purge({"--purge-sessions"});
  EXPECT_EQ(code, 1);
  EXPECT_NE(line.find("the file is in use by a running Velquin"), std::string::npos) << line;
  // A staging tree however deep goes whole, without errors.
  test_support::mark_staging(root / "Local/Corvalent/runtimes/.staging-deep");
  fs::path deep = root / "Local/Corvalent/runtimes/.staging-deep";
  // Builds .staging-deep/d/d/... with 42 nested folders below the marked one.
  for (int i = 0; i < 42; i++) deep /= "d";
  fs::create_directories(deep);
  // The dry run has to come first, since the real one removes the tree. Nothing else was placed
  // under runtimes, so the emptied folder itself goes as well.
  EXPECT_EQ(purge({"--purge-runtimes", "--dry-run"}).first, 0);
  EXPECT_EQ(purge({"--purge-runtimes"}).first, 0);
  EXPECT_FALSE(fs::exists(root / "Local/Corvalent/runtimes"));
}

// Takes the inventory twice, first with nothing installed and then with one example of each thing
// it counts, so that every number below can be traced to a file written here.
TEST_F(DataCommands, InventoryKeysInOrderAndWhatEachShows) {
  auto inv = ok("data_inventory");
  EXPECT_EQ(keys_of(inv), (std::vector<std::string>{"sessions", "entries", "sessionsBytes", "sessionsDir", "backups", "mode",
                                                    "settingsPath", "settingsPresent", "diagnosticsPresent",
                                                    "diagnosticsBytes", "profiles", "keys", "modelsPresent", "modelsDir",
                                                    "modelsBytes", "modelsFolders", "modelsFiles", "modelsOtherFiles",
                                                    "modelsOtherBytes", "modelsOther", "damagedCopies", "legacyBackups"}));
  EXPECT_EQ(inv["sessionsDir"], data.string());
  EXPECT_EQ(inv["mode"], "test");
  EXPECT_EQ(inv["settingsPath"], settings_file.string());
  EXPECT_EQ(inv["settingsPresent"], false);
  EXPECT_EQ(inv["profiles"], 0);
  EXPECT_EQ(inv["modelsPresent"], false);
  EXPECT_EQ(inv["modelsDir"], (root / "Local/Corvalent/runtimes").string());

  write_file(settings_file, "this is [not toml");
  // Two braces and a newline make the 3 bytes expected as diagnosticsBytes.
  write_file(root / "Roaming/Corvalent/live-diagnostics.jsonl", "{}\n");
  // Five bytes in one recorded file: modelsBytes 5 and modelsFiles 1. The records that go with it
  // are not counted.
  test_support::place_recorded(root / "Local/Corvalent/runtimes/llama/bin", {{"llama-server", "12345"}});
  write_file(root / "Local/Corvalent/runtimes/llama/models/model.gguf", "a model of the user's: counted apart");
  fs::create_directories(root / "elsewhere");
  // A link in place of a runtime folder. It must be listed as a link of 0 bytes and stay out of
  // modelsFolders, which names only llama.
  fs::create_symlink(root / "elsewhere", root / "Local/Corvalent/runtimes/whisper");
  write_file(data / "velquin.db.corrupt-5", "x");
  // Added as b, then a, because the inventory is expected to list keys by id and not in the order
  // they were stored.
  add_key("b");
  add_key("a");
  // This snapshot is taken while the settings are still unreadable. The model checks further down
  // use it too, although the settings file has been rewritten and read by a separate call in
  // between.
  inv = ok("data_inventory");
  EXPECT_EQ(inv["settingsPresent"], true);
  EXPECT_EQ(inv["profiles"], 0);  // present but unreadable
  EXPECT_EQ(inv["diagnosticsPresent"], true);
  EXPECT_EQ(inv["diagnosticsBytes"], 3);
  EXPECT_EQ(inv["keys"].dump(), R"([{"profileId":"a","target":"provider:a.VelquinTest"},{"profileId":"b","target":"provider:b.VelquinTest"}])");
  // With readable settings a key names its provider as the user knows it; a key whose profile is
  // gone keeps only its id.
  write_file(settings_file, "[[profiles]]\nid = \"a\"\nname = \"Groq (work)\"\nprotocol = \"openai-chat\"\n"
                            "base_url = \"https://api.groq.com/openai/v1\"\nmodel = \"m\"\nuses_api_key = true\n");
  EXPECT_EQ(ok("data_inventory")["keys"].dump(),
            R"json([{"profileId":"a","target":"provider:a.VelquinTest","name":"Groq (work)"},{"profileId":"b","target":"provider:b.VelquinTest"}])json");
  EXPECT_EQ(inv["modelsPresent"], true);
  EXPECT_EQ(inv["modelsFolders"], Json::array({"llama"}));
  EXPECT_EQ(inv["modelsBytes"], 5);
  EXPECT_EQ(inv["modelsFiles"], 1);
  // The user's model is on disk too, and said to stay; the link is not followed.
  EXPECT_EQ(inv["modelsOtherFiles"], 2);
  // 36 bytes for the user's model plus 0 for the link, which still counts as the second of the two
  // other files.
  EXPECT_EQ(inv["modelsOtherBytes"], 36);
  EXPECT_EQ(inv["modelsOther"].dump(),
            R"([{"path":"llama/models/model.gguf","bytes":36,"link":false},{"path":"whisper","bytes":0,"link":true}])");
  EXPECT_EQ(inv["damagedCopies"], 1);
}

// Delete stops a local server only when a file it runs goes, as the records tell it (size and
// SHA-256): a server running a recorded model changed since, of the same size, keeps running,
// and so does one running a model placed by hand; one running a file that goes is stopped. Your
// data then counts what stayed.
TEST_F(DataCommands, DeleteStopsOnlyTheServersWhoseFilesGo) {
  // Three processes stand for three servers, and each differs only in the model path it is listed
  // with: a recorded file changed since, a file without a record, and a recorded file left as it
  // was.
  const fs::path runtimes = root / "Local/Corvalent/runtimes";
  test_support::place_recorded(runtimes / "whisper/download", {{"ggml-base.bin", "as downloaded"}, {"ggml-tiny.bin", "tiny"}});
  // Both texts are 13 bytes long, so a check of sizes alone takes the file for the recorded one
  // and only the hash shows the change.
  write_file(runtimes / "whisper/download/ggml-base.bin", "changed since");  // the same size
  write_file(runtimes / "whisper/models/ggml-mine.bin", std::string(40 << 10, 'm'));
  auto servers = app->hubs().get<Servers>();
  auto run = [&](const fs::path& model, std::uint16_t port) {
    // A sleeping process is enough here, as the decision rests on the listed model path and not on
    // what the process does. The ports are just distinct numbers; nothing listens on them.
    auto started = servers->processes().spawn({"/bin/sleep", {"600"}, {}, std::nullopt});
    EXPECT_TRUE(started.ok());
    // The list of children is shared with the App's own code, so it is only extended under the
    // hub's mutex.
    std::lock_guard lock(servers->mutex);
    servers->children.push_back({started->pid, provider_setup::servers::Kind::Whisper, port, "", "", "", model.string(), "en",
                                 "/usr/local/bin/whisper-server"});
    return started->pid;
  };
  const auto changed = run(runtimes / "whisper/download/ggml-base.bin", 1);
  const auto mine = run(runtimes / "whisper/models/ggml-mine.bin", 2);
  const auto going = run(runtimes / "whisper/download/ggml-tiny.bin", 3);
  // The inventory goes by sizes: it cannot tell the changed model yet.
  EXPECT_EQ(ok("data_inventory")["modelsFiles"], 2);

  // The kind "models" is carried out by the runtimes purge. It compares hashes, so here the
  // changed file drops out of what goes.
  const auto reports = ok("data_delete", {{"kinds", {"models"}}, {"confirm", "DELETE"}});
  EXPECT_TRUE(servers->processes().alive(changed)) << "a server whose model stays was stopped";
  EXPECT_TRUE(servers->processes().alive(mine));
  EXPECT_FALSE(servers->processes().alive(going));
  const std::string report = reports.dump();
  EXPECT_EQ(report.find("the 0 files"), std::string::npos) << report;
  EXPECT_NE(report.find("ggml-base.bin (changed after Velquin placed it, so it is yours now; left in place)"), std::string::npos)
      << report;
  EXPECT_EQ(read_file(runtimes / "whisper/download/ggml-base.bin"), "changed since");

  // After the deletion the changed file has moved to the other files. No recorded file remains, so
  // modelsPresent is false although 40960 + 13 = 40973 bytes are still there.
  const auto inv = ok("data_inventory");
  EXPECT_EQ(inv["modelsPresent"], false);
  EXPECT_EQ(inv["modelsOtherFiles"], 2);
  EXPECT_EQ(inv["modelsOtherBytes"], (40 << 10) + 13);
  // The two surviving processes have to be ended by the test, or they would sleep on for up to ten
  // minutes.
  servers->processes().stop(changed);
  servers->processes().stop(mine);
}

TEST_F(DataCommands, DeletionRulesAndTexts) {
  // This request is wrong twice, unconfirmed and empty. The answer shows that the confirmation,
  // matched with its case, is checked before the selection.
  EXPECT_EQ(rejected("data_delete", {{"kinds", Json::array()}, {"confirm", "delete"}}), "deletion was not confirmed");
  EXPECT_EQ(rejected("data_delete", {{"kinds", Json::array()}, {"confirm", "DELETE"}}), "nothing was selected");
  ok("store_apply", {{"delta", {{"sessions", {{{"meta", {{"id", "s1"}}}}}}}}});
  // One unknown kind refuses the whole request, even though "sessions" before it is valid; the
  // session stored above proves that nothing ran.
  EXPECT_EQ(rejected("data_delete", {{"kinds", {"sessions", "everything"}}, {"confirm", "DELETE"}}),
            "unknown kind of data 'everything'");
  EXPECT_EQ(ok("store_list").size(), 1u);  // nothing was deleted

  add_key("k");
  const fs::path runtimes = root / "Local/Corvalent/runtimes";
  test_support::place_recorded(runtimes / "llama/bin", {{"x", "x"}});
  write_file(runtimes / "whisper/models/ggml-mine.bin", "a model the user copied in by hand");
  std::vector<fs::path> going;
  // Replaces the real stopping of servers with a capture of the file list, so the test sees
  // exactly which files the command announces.
  app->stop_local_servers = [&](const std::vector<fs::path>& files) { going = files; };
  // "models" is given twice and before "keys", yet there are two reports with credentials first:
  // duplicates collapse and the order is fixed by the command, not by the request.
  auto reports = ok("data_delete", {{"kinds", {"models", "keys", "models"}}, {"confirm", "DELETE"}});
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["action"], "credentials");
  EXPECT_EQ(reports[1]["action"], "runtimes");
  // Only servers running what goes are stopped: the user's model is not among it.
  EXPECT_EQ(going, std::vector<fs::path>{runtimes / "llama/bin/x"});
  // The folder goes completely, its install records included, once its only recorded file is
  // deleted.
  EXPECT_FALSE(fs::exists(runtimes / "llama"));
  EXPECT_TRUE(fs::exists(runtimes / "whisper/models/ggml-mine.bin"));
  EXPECT_NE(reports[1]["kept"].dump().find("ggml-mine.bin"), std::string::npos) << reports[1].dump();
}

// "Provider settings" takes everything that holds them, the provider tests' results (addresses,
// models, the last sample) too. With the sessions as well ("Delete everything") the page's saved
// data goes: its preferences, device ids and any old copy of the sessions, through the running
// web view when there is one, else from its folder.
TEST_F(DataCommands, DeletingTheSettingsTakesTheProviderTestsAndWithTheSessionsThePagesData) {
  const fs::path page = root / "Local/org.velquin.desktop", tests = settings_file.parent_path() / "provider-tests.json";
  const fs::path storage = page / "EBWebView/Default/Local Storage/leveldb/000003.log";
  // Run 0 deletes the settings alone, run 1 adds the sessions without a web view, and run 2 does
  // the same with one. The files are written anew each time because the run before may have
  // removed them.
  for (const int run : {0, 1, 2}) {
    const bool everything = run > 0, web_view = run == 2;
    SCOPED_TRACE(run);
    write_file(settings_file, "");
    write_file(tests, R"({"local":{"sample":"secret"}})");
    write_file(storage, "cvl.theme dark");
    int cleared = 0;
    // The hook counts its calls and returns the folder it claims to have cleared. It is set in the
    // last run only, so the earlier runs see an App without a web view.
    if (web_view) app->clear_page_data = [&] { return ++cleared, (page / "EBWebView").string(); };
    // Braces around strings give a JSON array in both cases, also for the single element.
    const Json kinds = everything ? Json{"settings", "sessions"} : Json{"settings"};
    auto reports = ok("data_delete", {{"kinds", kinds}, {"confirm", "DELETE"}});
    // The settings report is expected last, also when the sessions are deleted in the same
    // request.
    const auto& settings = reports.back();
    ASSERT_EQ(settings["action"], "settings");
    auto listed = [&](const std::string& entry) {
      return std::find(settings["deleted"].begin(), settings["deleted"].end(), entry) != settings["deleted"].end();
    };
    EXPECT_TRUE(listed(tests.string())) << reports.dump();
    EXPECT_FALSE(fs::exists(tests));
    EXPECT_EQ(cleared, web_view ? 1 : 0);
    if (web_view) EXPECT_TRUE(listed((page / "EBWebView").string() + " (the page's saved data, cleared by its web view)"));
    // The one file is the .log; the four folders are EBWebView, Default, Local Storage and
    // leveldb. This entry may only appear in run 1, where the command removes the folder itself.
    EXPECT_EQ(listed(page.string() + " (folder with 1 file and 4 folders)"), everything && !web_view) << reports.dump();
    EXPECT_EQ(fs::exists(storage), !everything || web_view);
  }
}

TEST_F(DataCommands, DeletingSessionsLeavesAnEmptyStoreThatNeverTakesTheOldCopy) {
  ok("store_apply", {{"delta", {{"sessions", {{{"meta", {{"id", "s1"}}}}}}}}});
  // A backup, a damaged copy and a migration backup are planted next to the live store. Each still
  // holds session data, so deleting the sessions has to take all of them.
  write_file(data / "backups/auto-00000000000000000001.db", "x");
  write_file(data / "velquin.db.corrupt-9", "x");
  write_file(data / "migration-backups/legacy-localstorage-1.json", "[]");
  auto reports = ok("data_delete", {{"kinds", {"sessions"}}, {"confirm", "DELETE"}});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["action"], "sessions");
  EXPECT_TRUE(reports[0]["errors"].empty()) << reports.dump();
  EXPECT_FALSE(fs::exists(data / "backups"));
  EXPECT_FALSE(fs::exists(data / "velquin.db.corrupt-9"));
  EXPECT_FALSE(fs::exists(data / "migration-backups"));

  // The store is asked again through the same App, so it must be usable right after its files were
  // deleted, without a restart.
  auto status = ok("store_status");
  EXPECT_EQ(status["ready"], true);
  EXPECT_EQ(status["sessions"], 0);
  EXPECT_EQ(status["migratedFrom"], 0);
  // The fresh store already carries a migration time although it took over 0 sessions. That mark
  // makes the import below answer alreadyDone, so deleted sessions do not return from the page's
  // old copy.
  EXPECT_TRUE(status["legacyMigratedAt"].is_number());
  EXPECT_EQ(ok("store_migrate_legacy", {{"raw", R"([{"id":"old"}])"}})["alreadyDone"], true);
}

TEST_F(DataCommands, APathThatCannotBeResolvedFailsBeforeAnythingIsDeleted) {
  ok("store_apply", {{"delta", {{"sessions", {{{"meta", {{"id", "s1"}}}}}}}}});
  // The data folder has its own marker and is still valid, so deleting the sessions alone could go
  // ahead. Only the models' part of the request fails, and it has to stop the whole.
  fs::remove(root / ".cvl-purge-test-root");  // the runtimes' roots cannot be resolved
  EXPECT_EQ(rejected("data_delete", {{"kinds", {"sessions", "models"}}, {"confirm", "DELETE"}}),
            "CVL_PURGE_ROOT must be an absolute folder containing a .cvl-purge-test-root file");
  EXPECT_EQ(ok("store_list").size(), 1u);  // the sessions are still there
}
