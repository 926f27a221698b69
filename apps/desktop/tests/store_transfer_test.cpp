// store_export, store_import and store_import_pick through the command table: file names in
// the Downloads folder, the import file checks, and the round trip between two data folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "app/app.h"
#include "app/fake_ports.h"
#include "store.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

using namespace desktop;
using ipc::Json;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Each test gets a fresh temp root with its own data and download folders. The code under test
// finds both through environment variables, so the helpers below only have to switch variables and
// rebuild the App.
class StoreTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only named here, not created: the first export has to make the folder itself.
    downloads = root / "downloads";
    use_data_folder("data");
    ::setenv("CVL_DOWNLOAD_DIR", downloads.c_str(), 1);
  }
  void TearDown() override {
    // The App goes first, while the variables still name its folders and the temp folder still
    // exists.
    app.reset();
    ::unsetenv("CVL_DATA_DIR");
    ::unsetenv("CVL_DOWNLOAD_DIR");
  }
  // A new application over another data folder, as on a second computer.
  void use_data_folder(const std::string& name) {
    // Assigning the new App alone would build it before the old one is destroyed. This way the two
    // never overlap, and the old one shuts down before the data folder variable changes.
    app.reset();
    // The folder, the marker file and the variable must all be in place before the App is
    // constructed.
    fs::create_directories(root / name);
    write_file(root / name / ".cvl-data-test-root", "");
    ::setenv("CVL_DATA_DIR", (root / name).c_str(), 1);
    app = std::make_unique<App>(std::make_shared<FakeWindow>(), std::make_shared<FakeAppPort>());
  }

  // Replies on both paths are JSON, a rejection included, so one parse serves ok() and rejected().
  // Text that is not JSON throws and fails the test.
  std::pair<bool, Json> call(const std::string& name, const Json& args = Json::object()) {
    auto [ok, text] = call_text(name, args);
    return {ok, Json::parse(text)};
  }
  // Returns the reply unparsed, for comparisons where key order and spelling count. The promise is
  // shared with the callback, so it stays alive as long as either side holds it, whichever thread
  // answers.
  std::pair<bool, std::string> call_text(const std::string& name, const Json& args = Json::object()) {
    auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    EXPECT_TRUE(app->commands().invoke(name, args.dump(), [done](bool ok, std::string text) { done->set_value({ok, text}); }));
    auto f = done->get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return f.get();
  }
  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto [good, v] = call(name, args);
    EXPECT_TRUE(good) << name << ": " << v.dump();
    return v;
  }
  std::string rejected(const std::string& name, const Json& args = Json::object()) {
    auto [good, v] = call(name, args);
    EXPECT_FALSE(good) << name << ": " << v.dump();
    // An error that is a JSON string is unwrapped, so tests compare plain text without the quotes.
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  // Three sessions of four entries each, which is where the 3 and 12 in the import report come
  // from. The nested answerPrefs and the non-ASCII note are there to be carried through export and
  // import unchanged.
  void add_sessions() {
    Json sessions = Json::array();
    for (int i = 0; i < 3; i++) {
      Json entries = Json::array();
      // The ids e0 to e3 repeat in each session, so an entry is identified only together with its
      // session.
      for (int e = 0; e < 4; e++) entries.push_back({{"id", "e" + std::to_string(e)}, {"at", e}, {"kind", "line"}, {"text", "said " + std::to_string(e)}});
      sessions.push_back({{"meta", {{"id", "s" + std::to_string(i)}, {"title", "Meeting " + std::to_string(i)},
                                    {"createdAt", 1765000000000LL + i}, {"answerPrefs", {{"tone", "brief"}}}, {"note", "ünïcode"}}},
                          {"entriesUpsert", entries}});
    }
    ok("store_apply", {{"delta", {{"sessions", sessions}}}});
  }

  // Declaration order matters: root is initialised from temp_, and app, declared last, is
  // destroyed before the folder it works in.
  test_support::TempDir temp_{"vq-store-transfer"};
  const fs::path root = temp_.path();
  fs::path downloads;
  std::unique_ptr<App> app;
};

}  // namespace

TEST_F(StoreTransfer, ExportNamesFollowTheStampAndNeverReplaceAFile) {
  add_sessions();
  EXPECT_EQ(export_stamp("2024-05-01T10:00"), "2024-05-01");
  // Both results fit keeping digits and hyphens and stopping at ten characters: without slashes,
  // space and colon this is 202405011030, cut to 2024050110.
  EXPECT_EQ(export_stamp("2024/05/01 10:30"), "2024050110");
  const Json all = {{"ids", nullptr}, {"stamp", "2024-05-01T10:00"}};
  EXPECT_EQ(ok("store_export", all), (downloads / "velquin-export-2024-05-01.json").string());
  // The same stamp again gets a numbered name beside the first file.
  EXPECT_EQ(ok("store_export", all), (downloads / "velquin-export-2024-05-01 (1).json").string());
  // Nothing of "x" survives in the stamp, and the export still succeeds. Leaving out ids means the
  // same as null: all sessions.
  EXPECT_EQ(ok("store_export", {{"stamp", "x"}}), (downloads / "velquin-export-.json").string());
  // An empty list is a selection of nothing, not a request for everything. It gets the "sessions"
  // name and an empty array.
  const fs::path some = ok("store_export", {{"ids", Json::array()}, {"stamp", "2024-05-01"}}).get<std::string>();
  EXPECT_EQ(some, downloads / "velquin-sessions-2024-05-01.json");
  EXPECT_EQ(Json::parse(read_file(some))["sessions"], Json::array());
  // Read after the later exports, to show that the first file still holds its three sessions.
  EXPECT_EQ(Json::parse(read_file(downloads / "velquin-export-2024-05-01.json"))["sessions"].size(), 3u);

  // A dangling link where the name is free: refused rather than written through.
  fs::create_symlink(root / "nowhere", downloads / "velquin-export-9.json");
  // A check that follows the link would report the name as free, because the target does not
  // exist. The answer is an error, not a move on to " (1)".
  EXPECT_EQ(rejected("store_export", {{"stamp", "9"}}), (downloads / "velquin-export-9.json").string() + " is a link; refusing to write it");
}

TEST_F(StoreTransfer, AnEmptyDownloadFolderVariableCountsAsUnset) {
  ::setenv("CVL_DOWNLOAD_DIR", "", 1);
  // Both variables point into the temp root, so the real user's home and folder settings cannot
  // decide the result. With no setting there, the answer is Downloads under HOME.
  test_support::EnvVar home("HOME", (root / "home").c_str());
  test_support::EnvVar config("XDG_CONFIG_HOME", (root / "config").c_str());
  const std::string path = ok("store_export", {{"stamp", "1"}});
  EXPECT_EQ(path, (root / "home" / "Downloads" / "velquin-export-1.json").string());
}

TEST_F(StoreTransfer, RoundTripThroughAFileIntoAFreshDataFolder) {
  add_sessions();
  const std::string before = call_text("store_list").second;
  const std::string file = ok("store_export", {{"stamp", "2024-05-01"}});

  use_data_folder("other");
  EXPECT_EQ(call_text("store_import", {{"path", file}}).second,
            R"({"imported":3,"entries":12,"identicalSkipped":0,"importedAsCopies":0,"skipped":[],"skippedTotal":0})");
  EXPECT_EQ(call_text("store_list").second, before);  // byte for byte
  // The same file again finds all three sessions unchanged, so it adds nothing and makes no
  // copies.
  Json report = ok("store_import", {{"path", file}});
  EXPECT_EQ(report["identicalSkipped"], 3);
  EXPECT_EQ(report["imported"], 0);

  // An edited session comes back as a copy.
  ok("store_apply", {{"delta", {{"sessions", {{{"meta", {{"id", "s1"}, {"title", "renamed"}}}}}}}}});
  // Only s1 now differs from the file. The file's version comes in under a new id with its own
  // title marked, so the local edit is not overwritten.
  report = ok("store_import", {{"path", file}});
  EXPECT_EQ(report["importedAsCopies"], 1);
  const Json list = ok("store_list");
  EXPECT_EQ(list[0]["id"], "s1-imported-1");
  EXPECT_EQ(list[0]["title"], "Meeting 1 (imported)");
}

TEST_F(StoreTransfer, ImportChecksTheFileBeforeTheStore) {
  // A folder with the right extension, so a check of the name alone would let it through.
  fs::create_directories(root / "in" / "folder.json");
  write_file(root / "in" / "Export.JSON", R"({"format":"velquin-export","version":1,"sessions":[]})");
  // The whole name is ".json", which std::filesystem treats as a stem without an extension.
  write_file(root / "in" / ".json", "{}");
  write_file(root / "in" / "notes.txt", "{}");
  // In UTF-8, 0xE9 opens a three-byte sequence, and the "t" after it cannot continue one.
  write_file(root / "in" / "latin1.json", "\xe9t\xe9");
  fs::create_symlink(root / "in" / "Export.JSON", root / "in" / "link.json");
  ::mkfifo((root / "in" / "pipe.json").c_str(), 0600);
  {
    std::ofstream big(root / "in" / "big.txt", std::ios::binary);
    // 268435456 is 256 * 1024 * 1024. Seeking there and writing one byte gives the size without
    // writing the rest, and the enclosing block closes the file before it is imported.
    big.seekp(268435456);  // one byte over the limit: the size is checked before the extension
    big.put('x');
  }
  struct Case {
    std::string path, text;
  };
  // The link leads to a valid export and is still refused. The pipe has no writer, so opening it
  // for an ordinary read would hang: its type has to be checked first.
  const Case cases[] = {
      {"relative/export.json", "the file path must be absolute"},
      {(root / "in" / "missing.json").string(), "cannot read " + (root / "in" / "missing.json").string() +
                                                    ": No such file or directory (os error 2)"},
      {(root / "in" / "folder.json").string(), "that is a folder: choose the export file in it (a .json file)"},
      {(root / "in" / "link.json").string(), "that is not an ordinary file"},
      {(root / "in" / "pipe.json").string(), "that is not an ordinary file"},
      {(root / "in" / "big.txt").string(), "that file is larger than the 256 MB limit"},
      {(root / "in" / ".json").string(), "choose a .json export file"},
      {(root / "in" / "notes.txt").string(), "choose a .json export file"},
      {(root / "in" / "latin1.json").string(), "cannot read the file as text: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(rejected("store_import", {{"path", c.path}}), c.text) << c.path;
  EXPECT_FALSE(fs::exists(root / "data" / "velquin.db"));  // no check opened the store
  // The upper-case extension is accepted, and an export without sessions is a success with a count
  // of 0.
  EXPECT_EQ(ok("store_import", {{"path", (root / "in" / "Export.JSON").string()}})["imported"], 0);
  // Passes the file checks and is valid JSON, but its top level is an array, so the refusal comes
  // from reading the content.
  write_file(root / "in" / "list.json", "[]");
  EXPECT_EQ(rejected("store_import", {{"path", (root / "in" / "list.json").string()}}),
            "invalid data: this file is not a Velquin export");
}

TEST_F(StoreTransfer, AFileOfManyElementsThatAreNotSessionsAnswersWithAShortList) {
  std::string text = R"({"format":"velquin-export","version":1,"sessions":[{"id":"kept"})";
  // One session at index 0, then 500 zeros at indexes 1 to 500.
  for (int i = 0; i < 500; i++) text += ",0";
  write_file(root / "many.json", text + "]}");
  const Json report = ok("store_import", {{"path", (root / "many.json").string()}});
  EXPECT_EQ(report["imported"], 1);
  const Json& skipped = report["skipped"];
  // 100 listed elements plus one closing summary. This must stop the test on failure, because
  // skipped[100] is read below.
  ASSERT_EQ(skipped.size(), 101u);
  EXPECT_EQ(report["skippedTotal"], 500);
  EXPECT_EQ(skipped[0], (Json{{"index", 1}, {"id", nullptr}, {"reason", "a session is not an object"}}));
  // The summary carries the index of the first element left out, 101, and counts 500 - 100 = 400.
  // skippedTotal still covers all 500.
  EXPECT_EQ(skipped[100], (Json{{"index", 101}, {"id", nullptr},
                                {"reason", "and 400 more elements were skipped; only the first 100 are listed"}}));
}

TEST_F(StoreTransfer, ThePickerAnswersWithThePathOrNull) {
  EXPECT_EQ(rejected("store_import_pick"), "no file dialog is available");
  app->import_picker = std::make_shared<FakeImportPicker>();
  // A picker that yields no path is a success with null, unlike having no picker at all, which is
  // an error.
  EXPECT_TRUE(ok("store_import_pick").is_null());
  app->import_picker = std::make_shared<FakeImportPicker>("/home/u/velquin-export-1.json");
  EXPECT_EQ(ok("store_import_pick"), "/home/u/velquin-export-1.json");
}
