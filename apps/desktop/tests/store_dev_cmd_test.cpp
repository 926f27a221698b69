// The session store's commands through velquin-dev cmd, as a real process per data folder:
// export, import into a fresh folder (byte-identical list), repeated and edited imports, the
// data inventory and the deletion rules.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/install_records.h"
#include "test_support/piped_child.h"

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// A velquin-dev cmd process left running over one data folder, as a running Velquin: each
// request line is answered before the next one goes in.
class RunningDev {
 public:
  RunningDev(const std::string& env, const std::string& log)
      : child_([&](int requests, int answers) {
          ::dup2(requests, 0);
          ::dup2(answers, 1);
          const std::string command = env + " exec '" VELQUIN_DEV "' cmd 2>'" + log + "'";
          ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
          ::_exit(127);
        }) {}
  // The answer line, or "" when none came within a minute.
  std::string ask(const json& request) {
    if (!child_.write(request.dump() + "\n")) return "";
    std::string answer;
    for (char c;;) {
      if (!child_.read_byte(c)) return "";
      if (c == '\n') return answer;
      answer += c;
    }
  }
  // Ends the input, so the process closes its store and exits; true when it exited with 0.
  bool finish() { return child_.finish(); }

 private:
  test_support::PipedChild child_;
};

class StoreDevCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root = fs::temp_directory_path() / ("vq-store-dev-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root / "downloads");
    std::ofstream(root / ".cvl-purge-test-root").put('\n');
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path data_folder(const std::string& name) {
    const fs::path d = root / "Local/Corvalent" / name;
    fs::create_directories(d);
    std::ofstream(d / ".cvl-data-test-root").put('\n');
    return d;
  }
  std::string env_for(const fs::path& data) const {
    return "CVL_DATA_DIR='" + data.string() + "' CVL_DOWNLOAD_DIR='" + (root / "downloads").string() +
           "' CVL_PURGE_ROOT='" + root.string() + "' CVL_SETTINGS='" + (root / "Roaming/Corvalent/settings.toml").string() +
           "' CVL_KEYSTORE_SERVICE=VelquinStoreDevTest";
  }
  // One velquin-dev process over `data`; one answer line per request line. Bound by permissions,
  // it cannot open what its modes forbid even when the tests run as root.
  std::vector<std::string> run(const fs::path& data, const std::vector<json>& requests,
                               bool bound_by_permissions = false) {
    std::ofstream in(root / "in.jsonl", std::ios::trunc);
    for (const auto& r : requests) in << r.dump() << "\n";
    in.close();
    const std::string bound = bound_by_permissions && ::geteuid() == 0
                                  ? "setpriv --bounding-set -dac_override,-dac_read_search -- "
                                  : "";
    const std::string command = env_for(data) + " " + bound + "'" VELQUIN_DEV "' cmd < '" + (root / "in.jsonl").string() +
                                "' 2>/dev/null";
    std::string all;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[65536];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
      ::pclose(p);
    }
    std::vector<std::string> lines;
    std::istringstream s(all);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    EXPECT_EQ(lines.size(), requests.size()) << all;
    lines.resize(requests.size());
    return lines;
  }
  static json cmd(const std::string& name, const json& args = json::object()) { return {{"cmd", name}, {"args", args}}; }
  // The answer's "ok" value as written (key order kept); fails the test on "err".
  static ojson ok(const std::string& line) {
    auto v = ojson::parse(line, nullptr, false);
    EXPECT_TRUE(v.is_object() && v.contains("ok")) << line;
    return v.is_object() && v.contains("ok") ? v["ok"] : ojson();
  }
  static std::string err(const std::string& line) {
    auto v = json::parse(line, nullptr, false);
    EXPECT_TRUE(v.is_object() && v.contains("err")) << line;
    return v.is_object() && v.contains("err") && v["err"].is_string() ? v["err"].get<std::string>() : line;
  }
  // The text of the answer's result as the page receives it.
  static std::string ok_text(const std::string& line) {
    EXPECT_EQ(line.rfind("{\"ok\":", 0), 0u) << line;
    return line.size() > 7 ? line.substr(6, line.size() - 7) : "";
  }

  fs::path root;
};

// Sessions of every shape the list must carry unchanged.
json sessions_delta() {
  static const char kOddText[] = "tab\there, nul\0, quote \" and \\ \x01\x1f\x7f";
  json sessions = json::array();
  sessions.push_back({{"meta", {{"id", "s0"}, {"title", "Réunion — 会議 📅"}, {"createdAt", 1765000000000LL},
                                {"answerPrefs", {{"tone", "brief"}, {"n", 2.5}}}, {"note", "ünïcode"}}},
                      {"entriesUpsert", {{{"id", "e0"}, {"at", 9223372036854775807LL}, {"kind", "line"},
                                          {"text", std::string(kOddText, sizeof kOddText - 1)},
                                          {"source", "mic"}},
                                         {{"id", "e1"}, {"at", -1}, {"kind", "qa"}, {"question", "q?"}, {"answer", "a"},
                                          {"reported", true}, {"conf", 0.75}}}}});
  sessions.push_back({{"meta", {{"id", "s1"}, {"title", "Meeting 1"}, {"createdAt", 9007199254740993LL},
                                {"startedAt", nullptr}, {"endedAt", 5}, {"meetingApp", "Zoom"}, {"meetingId", 42}}},
                      {"entriesUpsert", json::array()},
                      {"hasTimeline", true}});
  sessions.push_back({{"meta", {{"id", "s2"}, {"title", ""}, {"answerPrefs", nullptr}}}});
  return {{"sessions", sessions}};
}

}  // namespace

TEST_F(StoreDevCmd, ExportImportRoundTripsByteForByte) {
  const fs::path first = data_folder("data"), second = data_folder("other");
  auto a = run(first, {cmd("store_apply", {{"delta", sessions_delta()}}), cmd("store_list"),
                       cmd("store_export", {{"ids", nullptr}, {"stamp", "2024-05-01T10:00"}}),
                       cmd("store_export", {{"ids", {"s1"}}, {"stamp", "2024-05-01"}})});
  EXPECT_EQ(a[0], R"({"ok":null})");
  const std::string listed = ok_text(a[1]);
  ASSERT_EQ(ok(a[1]).size(), 3u);
  const std::string file = ok(a[2]).get<std::string>();
  EXPECT_EQ(file, (root / "downloads" / "velquin-export-2024-05-01.json").string());
  const std::string some = ok(a[3]).get<std::string>();
  EXPECT_EQ(some, (root / "downloads" / "velquin-sessions-2024-05-01.json").string());
  std::ifstream f(some);
  EXPECT_EQ(json::parse(f)["sessions"].size(), 1u);

  // A fresh data folder: everything comes in, the list is the same text; again: all identical;
  // after an edit, the exported state comes back beside it as a copy.
  const json edit = {{"sessions", {{{"meta", {{"id", "s1"}, {"title", "renamed"}}}}}}};
  auto b = run(second, {cmd("store_import", {{"path", file}}), cmd("store_list"), cmd("store_import", {{"path", file}}),
                        cmd("store_apply", {{"delta", edit}}), cmd("store_import", {{"path", file}}), cmd("store_list")});
  EXPECT_EQ(b[0], R"({"ok":{"imported":3,"entries":2,"identicalSkipped":0,"importedAsCopies":0,"skipped":[],"skippedTotal":0}})");
  EXPECT_EQ(ok_text(b[1]), listed);
  EXPECT_EQ(b[2], R"({"ok":{"imported":0,"entries":0,"identicalSkipped":3,"importedAsCopies":0,"skipped":[],"skippedTotal":0}})");
  EXPECT_EQ(b[3], R"({"ok":null})");
  EXPECT_EQ(b[4], R"({"ok":{"imported":1,"entries":0,"identicalSkipped":2,"importedAsCopies":1,"skipped":[],"skippedTotal":0}})");  // copies count as imported
  const ojson after = ok(b[5]);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0]["id"], "s1-imported-1");
  EXPECT_EQ(after[0]["title"], "Meeting 1 (imported)");
  EXPECT_EQ(after[0]["createdAt"], 9007199254740993LL);
  std::vector<std::string> ids;
  for (const auto& s : after) ids.push_back(s["id"]);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "s1"), 1);
}

TEST_F(StoreDevCmd, InventoryAndDeletion) {
  const fs::path data = data_folder("data");
  // A build Velquin installed (listed), and a model the user copied in by hand, which stays.
  test_support::place_recorded(root / "Local/Corvalent/runtimes/llama/bin", {{"llama-server", "12345"}});
  fs::create_directories(root / "Local/Corvalent/runtimes/llama/models");
  std::ofstream(root / "Local/Corvalent/runtimes/llama/models/model.gguf") << "the user's";
  std::ofstream(data / "notes.txt") << "mine";  // not the store's: stays
  const json one = {{"sessions", {{{"meta", {{"id", "s"}}}, {"entriesUpsert", {{{"id", "e"}}}}}}}};
  auto lines = run(data, {cmd("store_apply", {{"delta", one}}), cmd("data_inventory"),
                          cmd("data_delete", {{"kinds", json::array()}, {"confirm", "delete"}}),
                          cmd("data_delete", {{"kinds", json::array()}, {"confirm", "DELETE"}}),
                          cmd("data_delete", {{"kinds", {"sessions", "everything"}}, {"confirm", "DELETE"}}),
                          cmd("data_delete", {{"kinds", "sessions"}, {"confirm", "DELETE"}}),
                          cmd("store_list"),
                          cmd("data_delete", {{"kinds", {"models", "sessions", "models"}}, {"confirm", "DELETE"}}),
                          cmd("store_list"), cmd("data_inventory")});
  const ojson inv = ok(lines[1]);
  std::vector<std::string> keys;
  for (auto it = inv.begin(); it != inv.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sessions", "entries", "sessionsBytes", "sessionsDir", "backups", "mode",
                                            "settingsPath", "settingsPresent", "diagnosticsPresent", "diagnosticsBytes",
                                            "profiles", "keys", "modelsPresent", "modelsDir", "modelsBytes",
                                            "modelsFolders", "modelsFiles", "modelsOtherFiles", "modelsOtherBytes",
                                            "modelsOther", "damagedCopies", "legacyBackups"}));
  EXPECT_EQ(inv["sessions"], 1);
  EXPECT_EQ(inv["entries"], 1);
  EXPECT_EQ(inv["sessionsDir"], data.string());
  EXPECT_EQ(inv["mode"], "test");
  EXPECT_EQ(inv["modelsPresent"], true);
  EXPECT_EQ(inv["modelsBytes"], 5);
  EXPECT_EQ(inv["modelsFolders"], ojson::array({"llama"}));

  EXPECT_EQ(err(lines[2]), "deletion was not confirmed");
  EXPECT_EQ(err(lines[3]), "nothing was selected");
  EXPECT_EQ(err(lines[4]), "unknown kind of data 'everything'");
  EXPECT_NE(err(lines[5]).find("kinds"), std::string::npos);  // not a list
  EXPECT_EQ(ok(lines[6]).size(), 1u);  // nothing was deleted by the refusals

  // Each kind once, in the fixed order.
  const ojson reports = ok(lines[7]);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["action"], "sessions");
  EXPECT_EQ(reports[1]["action"], "runtimes");
  for (const auto& r : reports) EXPECT_TRUE(r["errors"].empty()) << r.dump();
  EXPECT_EQ(lines[8], R"({"ok":[]})");
  const ojson emptied = ok(lines[9]);
  EXPECT_EQ(emptied["sessions"], 0);
  EXPECT_EQ(emptied["modelsPresent"], false);
  // The user's model stays, and the inventory still counts it.
  EXPECT_EQ(emptied["modelsOtherFiles"], 1) << emptied.dump();
  EXPECT_EQ(emptied["modelsOther"][0]["path"], "llama/models/model.gguf") << emptied.dump();
  EXPECT_TRUE(fs::exists(data / "notes.txt"));
  EXPECT_FALSE(fs::exists(root / "Local/Corvalent/runtimes/llama/bin"));
  EXPECT_TRUE(fs::exists(root / "Local/Corvalent/runtimes/llama/models/model.gguf"));
}

TEST_F(StoreDevCmd, DeletingSessionsBesideARunningInstanceKeepsItsDatabase) {
  // Whatever became of the lock file behind the running instance's back.
  enum class Tamper { none, deleted, link, folder, unreadable };
  for (Tamper t : {Tamper::none, Tamper::deleted, Tamper::link, Tamper::folder, Tamper::unreadable}) {
    SCOPED_TRACE(int(t));
    const fs::path data = data_folder("data" + std::to_string(int(t)));
    const fs::path lock = data / "velquin.db.lock";
    RunningDev running(env_for(data), (root / "running.log").string());
    auto save = [&](const std::string& id) {
      return running.ask(cmd("store_apply", {{"delta", {{"sessions", {{{"meta", {{"id", id}}}}}}}}}));
    };
    ASSERT_EQ(save("before"), R"({"ok":null})");
    if (t != Tamper::none && t != Tamper::unreadable) fs::remove(lock);
    if (t == Tamper::link) fs::create_symlink(data / "elsewhere", lock);
    if (t == Tamper::folder) fs::create_directory(lock);
    if (t == Tamper::unreadable) fs::permissions(lock, fs::perms::none);

    // Another process deletes the sessions while the first one has them open.
    auto lines = run(data, {cmd("data_delete", {{"kinds", {"sessions"}}, {"confirm", "DELETE"}})}, true);
    const ojson reports = ok(lines[0]);
    ASSERT_EQ(reports.size(), 1u);
    const ojson& errors = reports[0]["errors"];
    EXPECT_TRUE(std::find(errors.begin(), errors.end(),
                          (data / "velquin.db").string() +
                              ": the file is in use by a running Velquin; close Velquin and try again") != errors.end())
        << lines[0];
    EXPECT_TRUE(fs::exists(data / "velquin.db"));

    // Every save the running instance acknowledges afterwards is there at the next start.
    for (int i = 0; i < 10; i++) ASSERT_EQ(save("after" + std::to_string(i)), R"({"ok":null})");
    // A lock file that was only gone is back once the instance was asked for something.
    if (t == Tamper::deleted) EXPECT_TRUE(fs::is_regular_file(lock));
    ASSERT_TRUE(running.finish());
    if (t == Tamper::link || t == Tamper::folder) fs::remove(lock);
    auto after = run(data, {cmd("store_list")});
    EXPECT_EQ(ok(after[0]).size(), 11u) << after[0];
  }
}
