// Purge operations on real folders: only recognised names go, links are never followed, a dry
// run changes nothing, and folders are removed only once empty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "session_store/purge.h"
#include "test_support.h"
#include "test_support/file_tree.h"
#include "test_support/install_records.h"

using namespace session_store::purge;
using session_store::testing::TempDir;
using session_store::testing::write_bytes;

namespace {

bool has(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

TEST(Purge, SessionFilesGoForeignFilesStay) {
  TempDir t;
  const fs::path d = t / "Local/Corvalent/data";
  fs::create_directories(d / "sub");
  fs::create_directories(d / "backups");
  for (const char* n : {"velquin.db", "velquin.db-wal", "velquin.db.corrupt-17", "notes.txt"}) write_bytes(d / n, "x");
  for (const char* n : {"auto-00000000000000000001.db", "manual-1.db", "auto-1.txt", "other.db"}) write_bytes(d / "backups" / n, "x");
  fs::create_symlink(t / "elsewhere.db", d / "backups/pre-v2-1.db");

  // A dry run lists what would go and removes nothing.
  const PurgeReport dry = purge_sessions(t / "Local", true);
  EXPECT_TRUE(dry.dry_run);
  EXPECT_EQ(dry.deleted.size(), 5u);
  EXPECT_TRUE(fs::exists(d / "velquin.db"));

  const PurgeReport r = purge_sessions(t / "Local", false);
  EXPECT_EQ(r.action, "sessions");
  EXPECT_EQ(r.deleted, dry.deleted);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(has(r.kept, (d / "notes.txt").string() + " (not a Velquin data file)"));
  EXPECT_TRUE(has(r.kept, (d / "backups/auto-1.txt").string() + " (not a Velquin data file)"));
  EXPECT_TRUE(has(r.kept, (d / "backups/other.db").string() + " (not a Velquin data file)"));
  EXPECT_TRUE(has(r.kept, (d / "backups/pre-v2-1.db").string() + " (not a Velquin data file)"));  // a link
  EXPECT_EQ(r.kept.size(), 4u);  // the sub-folder is passed over silently
  EXPECT_FALSE(fs::exists(d / "velquin.db.corrupt-17"));
  EXPECT_TRUE(fs::exists(d / "notes.txt"));
  EXPECT_TRUE(fs::is_symlink(d / "backups/pre-v2-1.db"));

  // A backups folder holding only session files is emptied and removed.
  fs::remove(d / "backups/auto-1.txt");
  fs::remove(d / "backups/other.db");
  fs::remove(d / "backups/pre-v2-1.db");
  write_bytes(d / "backups/before-2.db", "x");
  fs::create_directories(d / "migration-backups");
  write_bytes(d / "migration-backups/legacy-localstorage-5.json", "[]");
  const PurgeReport again = purge_sessions_in(d, false);
  EXPECT_TRUE(has(again.deleted, (d / "backups").string() + " (empty folder)"));
  EXPECT_TRUE(has(again.deleted, (d / "migration-backups").string() + " (empty folder)"));
  EXPECT_TRUE(fs::exists(d));  // still holds notes.txt and the sub-folder

  EXPECT_EQ(purge_sessions(t / "Nowhere", false).kept,
            std::vector<std::string>{(t / "Nowhere/Corvalent/data").string() + " (not present)"});
}

TEST(Purge, EmptiedFoldersAreRemovedUpToTheProductFolder) {
  TempDir t;
  fs::create_directories(t / "Roaming/Corvalent");
  fs::create_directories(t / "Local/Corvalent/data");
  write_bytes(t / "Roaming/Corvalent/settings.toml", "x");
  write_bytes(t / "Roaming/Corvalent/live-diagnostics.jsonl", "x");
  write_bytes(t / "Local/Corvalent/data/velquin.db", "x");
  const PurgeReport r = purge_app_data({t / "Roaming", t / "Local"}, false);
  EXPECT_EQ(r.action, "app-data");
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(has(r.deleted, (t / "Roaming/Corvalent").string() + " (empty folder)"));
  EXPECT_TRUE(has(r.deleted, (t / "Local/Corvalent").string() + " (empty folder)"));
  EXPECT_FALSE(fs::exists(t / "Local/Corvalent"));
}

TEST(Purge, RuntimesRemoveOnlyWhatVelquinRecordedAndNameWhatStays) {
  // What Velquin's installs and downloads placed (and listed) goes; a model the user copied in by
  // hand, a file an install set aside as the user's, a listed file changed since, another
  // program's staging folder, links and other folders stay byte for byte, each named.
  TempDir t;
  const fs::path rt = t / "Local/Corvalent/runtimes";
  EXPECT_EQ(purge_runtimes({t / "Roaming", t / "Local"}, false).kept,
            std::vector<std::string>{(t / "Local/Corvalent").string() + " (not present)"});
  test_support::place_recorded(rt / "llama/bin", {{"llama-server", "#!/bin/sh\n"},
                                                  {"libggml.so", "ggml"},
                                                  {"sub/data.txt", "data"},
                                                  {"changed.so", "as placed"}});
  for (const char* d : {"llama/models", "whisper/models", ".staging-x", ".staging-killed/downloads"}) {
    fs::create_directories(rt / d);
  }
  write_bytes(rt / "llama/bin/changed.so", "the user's own build");
  write_bytes(rt / "llama/bin/sub/data.txt.user-copy", "the user's data");
  write_bytes(rt / "llama/bin/my-notes.txt", "notes");
  write_bytes(rt / "llama/models/my-model.gguf", "GGUF hand-placed");
  test_support::place_recorded(rt / "whisper/download", {{"ggml-base.bin", "downloaded model"}});
  write_bytes(rt / "whisper/download/ggml-hand.bin", "a model copied here by hand");
  write_bytes(rt / "whisper/models/ggml-mine.bin", std::string(8 << 20, 'm'));
  fs::create_directories(t / "external/tree");
  write_bytes(t / "external/tree/keep.bin", "keep me");
  fs::create_symlink(t / "external/tree", rt / "whisper/bin");
  write_bytes(rt / ".staging-x/work.txt", "another program's staging");
  test_support::mark_staging(rt / ".staging-killed");
  write_bytes(rt / ".staging-killed/downloads/llama.tgz", "half");
  write_bytes(rt / "notes.txt", "x");
  auto without_velquins = [&] {
    auto tree = test_support::file_tree(t.path());
    for (auto it = tree.begin(); it != tree.end();) {
      const std::string& k = it->first;
      const bool velquins = k.find(".staging-killed") != std::string::npos || k.ends_with(".velquin-installed") ||
                            k.ends_with("llama-server") || k.ends_with("libggml.so") || k.ends_with("sub/data.txt") ||
                            k.ends_with("ggml-base.bin");
      it = velquins ? tree.erase(it) : std::next(it);
    }
    return tree;
  };
  const auto before = test_support::file_tree(t.path());
  const auto users = without_velquins();
  EXPECT_TRUE(runtimes_present(t / "Local"));
  const RuntimesInventory inventory = runtimes_inventory(t / "Local");
  EXPECT_EQ(inventory.folders, (std::vector<std::string>{"unfinished installs", "llama", "whisper"}));

  const PurgeReport dry = purge_runtimes({t / "Roaming", t / "Local"}, true);
  EXPECT_EQ(test_support::file_tree(t.path()), before);
  const PurgeReport r = purge_runtimes({t / "Roaming", t / "Local"}, false);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(r.kept, dry.kept);
  EXPECT_EQ(test_support::file_tree(t.path()), users);
  for (const auto& [rel, what] : users) EXPECT_TRUE(fs::exists(fs::symlink_status(t / rel))) << rel;
  EXPECT_TRUE(has(r.deleted, (rt / "llama/bin").string() +
                                 " (the 3 files Velquin placed there, as it placed them, and its list of them)"));
  EXPECT_TRUE(has(r.deleted, (rt / "whisper/download").string() +
                                 " (the 1 file Velquin placed there, as it placed them, and its list of them)"));
  EXPECT_TRUE(has(r.deleted, (rt / ".staging-killed").string() + " (folder with 2 files and 1 folder)"));
  const std::vector<std::string> kept = {
      (rt / ".staging-x").string() + " (not marked as a folder of Velquin's installs; left untouched)",
      (rt / "llama/bin/changed.so").string() + " (changed after Velquin placed it, so it is yours now; left in place)",
      (rt / "llama/bin/my-notes.txt").string() + " (not in Velquin's install or download records; left in place)",
      (rt / "llama/bin/sub/data.txt.user-copy").string() +
          " (your own file, which an install set aside under this name; left in place)",
      (rt / "llama/models/my-model.gguf").string() + " (not in Velquin's install or download records; left in place)",
      (rt / "notes.txt").string() + " (not a Velquin runtime folder)",
      (rt / "whisper/bin").string() + " (a link, not in Velquin's install records; left in place with what it points to)",
      (rt / "whisper/download/ggml-hand.bin").string() + " (not in Velquin's install or download records; left in place)",
      (rt / "whisper/models/ggml-mine.bin").string() + " (not in Velquin's install or download records; left in place)",
  };
  for (const auto& line : kept) EXPECT_TRUE(has(r.kept, line)) << line;
  EXPECT_EQ(r.kept.size(), kept.size());
  EXPECT_FALSE(runtimes_present(t / "Local"));  // nothing of Velquin's is left
  EXPECT_EQ(runtimes_inventory(t / "Local").bytes, 0u);
}

TEST(Purge, RuntimesTellVelquinsFilesByTheirRecordsAndTheInventoryCountsEveryFile) {
  // A wizard install, a downloaded speech model changed since (the same size, so only its SHA-256
  // tells), a model placed by hand, the ".part" of a killed download and a model from before the
  // records. What goes is told by the records before anything is removed, so the caller stops only
  // what runs those files; a list none of whose files is as placed goes alone, and is named as
  // such, never as "the 0 files".
  TempDir t;
  const fs::path rt = t / "Local/Corvalent/runtimes";
  test_support::place_recorded(rt / "llama/bin", {{"llama-server", "#!/bin/sh\n"}, {"libllama.so", "llama lib"}});
  test_support::place_recorded(rt / "whisper/download", {{"ggml-base.bin", "as downloaded"}});
  write_bytes(rt / "whisper/download/ggml-base.bin", "changed since");  // 13 bytes, as before
  fs::create_directories(rt / "whisper/models");
  write_bytes(rt / "whisper/models/ggml-mine.bin", std::string(40 << 10, 'm'));
  write_bytes(rt / "whisper/download/ggml-small.bin.part", "half");
  write_bytes(rt / "whisper/download/ggml-tiny.bin", "older");
  fs::create_directories(rt / "elsewhere");
  fs::create_symlink(rt / "elsewhere", rt / "whisper/bin");

  // By sizes: the changed model still looks as placed; every other file is counted and named.
  const RuntimesInventory before = runtimes_inventory(t / "Local");
  EXPECT_EQ(before.folders, (std::vector<std::string>{"llama", "whisper"}));
  EXPECT_EQ(before.files, 3u);
  EXPECT_EQ(before.bytes, 10u + 9u + 13u);
  EXPECT_EQ(before.other_files, 4u);
  EXPECT_EQ(before.other_bytes, (40u << 10) + 4u + 5u);
  std::vector<std::string> others;
  for (const auto& o : before.others) others.push_back(o.path.string() + (o.link ? " link" : " " + std::to_string(o.bytes)));
  EXPECT_EQ(others, (std::vector<std::string>{"whisper/bin link", "whisper/download/ggml-small.bin.part 4",
                                              "whisper/download/ggml-tiny.bin 5",
                                              "whisper/models/ggml-mine.bin " + std::to_string(40 << 10)}));

  std::vector<std::vector<fs::path>> told;
  bool all_there = true;
  const PurgeReport r = purge_runtimes({t / "Roaming", t / "Local"}, false, [&](const std::vector<fs::path>& going) {
    told.push_back(going);
    for (const auto& p : going) all_there = all_there && fs::exists(p);
  });
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], (std::vector<fs::path>{rt / "llama/bin/libllama.so", rt / "llama/bin/llama-server"}));
  EXPECT_TRUE(all_there) << "the caller was told after something was removed";
  EXPECT_EQ(r.deleted, (std::vector<std::string>{
                           (rt / "llama/bin").string() + " (the 2 files Velquin placed there, as it placed them, and its list of them)",
                           (rt / "llama/bin").string() + " (empty folder)",
                           (rt / "llama").string() + " (empty folder)",
                           (rt / "whisper/download/.velquin-installed").string() +
                               " (Velquin's list of the files it placed there; none of them was still as Velquin placed "
                               "it, so they stay)",
                       }));
  EXPECT_TRUE(has(r.kept, (rt / "whisper/download/ggml-base.bin").string() +
                              " (changed after Velquin placed it, so it is yours now; left in place)"));
  EXPECT_EQ(session_store::testing::read_bytes(rt / "whisper/download/ggml-base.bin"), "changed since");

  // Afterwards nothing is Velquin's to delete, and every file still there is counted.
  const RuntimesInventory after = runtimes_inventory(t / "Local");
  EXPECT_TRUE(after.folders.empty());
  EXPECT_EQ(after.files, 0u);
  EXPECT_EQ(after.other_files, 5u);
  EXPECT_EQ(after.other_bytes, (40u << 10) + 4u + 5u + 13u);
  // A dry run tells nobody to stop anything.
  bool dry_told = false;
  test_support::place_recorded(rt / "llama/bin", {{"llama-server", "x"}});
  purge_runtimes({t / "Roaming", t / "Local"}, true, [&](const std::vector<fs::path>&) { dry_told = true; });
  EXPECT_FALSE(dry_told);
}

TEST(Purge, RuntimeTreesGoWholeHoweverDeep) {
  // Forty-two levels, and a tree whose full path is longer than the system takes in one call
  // (what an archive of endlessly nested folders unpacked): each goes whole, a link on the way
  // goes as a link, and a dry run lists without removing.
  struct Case {
    const char* what;
    int levels;
    std::size_t name_length;
  };
  for (const Case& c : {Case{"42 levels", 42, 1}, Case{"a path past the system's limit", 61, 100}}) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const fs::path rt = t / "Local/Corvalent/runtimes";
    test_support::mark_staging(rt / ".staging-deep");
    fs::create_directories(t / "external");
    write_bytes(t / "external/keep.bin", "keep me");
    // Built one level at a time through folder handles: the full path is too long to name.
    int fd = ::open((rt / ".staging-deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string name(c.name_length, 'd');
    for (int i = 0; i < c.levels; ++i) {
      ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << i;
      const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(next, 0);
      if (i == c.levels / 2) ASSERT_EQ(::symlinkat((t / "external").c_str(), next, "link-out"), 0);
      ::close(fd);
      fd = next;
    }
    const int file = ::openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
    ::close(fd);

    const PurgeReport dry = purge_runtimes({t / "Roaming", t / "Local"}, true);
    EXPECT_TRUE(dry.errors.empty()) << dry.errors.front();
    EXPECT_TRUE(dry.kept.empty()) << dry.kept.front();
    const std::string whole = (rt / ".staging-deep").string() + " (folder with 2 files, " + std::to_string(c.levels) +
                              " folders and 1 link)";
    EXPECT_TRUE(has(dry.deleted, whole)) << dry.deleted.back();
    EXPECT_TRUE(fs::exists(rt / ".staging-deep" / name));

    const PurgeReport r = purge_runtimes({t / "Roaming", t / "Local"}, false);
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    EXPECT_TRUE(r.kept.empty()) << r.kept.front();
    EXPECT_EQ(r.deleted.size(), dry.deleted.size() + 2);  // and the emptied runtimes and data folders
    EXPECT_TRUE(has(r.deleted, whole));
    EXPECT_FALSE(fs::exists(rt));
    EXPECT_EQ(session_store::testing::read_bytes(t / "external/keep.bin"), "keep me");
  }
}

// A tree `levels` deep below `top`, built one level at a time through folder handles: a file "f",
// a folder "d" (and a link "l" to `link_to`, when given) at every level.
static void deep_tree(const fs::path& top, int levels, const std::optional<fs::path>& link_to = std::nullopt) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
    const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
    if (link_to) ASSERT_EQ(::symlinkat(link_to->c_str(), fd, "l"), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
}

TEST(Purge, RuntimeTreeDeeperThanTheOpenFileLimitGoesWhole) {
  // More levels than the process may hold open files: the walk keeps only a few open.
  TempDir t;
  const fs::path rt = t / "Local/Corvalent/runtimes";
  test_support::mark_staging(rt / ".staging-deep");
  constexpr int kLevels = 300;
  deep_tree(rt / ".staging-deep", kLevels);

  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct rlimit low = before;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const PurgeReport r = purge_runtimes({t / "Roaming", t / "Local"}, false);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_TRUE(r.errors.empty()) << r.errors.size() << " errors, the first: " << r.errors.front();
  // The tree in one line, then the emptied runtimes and data folders.
  EXPECT_EQ(r.deleted, (std::vector<std::string>{(rt / ".staging-deep").string() + " (folder with 301 files and 300 folders)",
                                                  rt.string() + " (empty folder)",
                                                  (t / "Local/Corvalent").string() + " (empty folder)"}));
  EXPECT_FALSE(fs::exists(t / "Local/Corvalent"));
}

TEST(Purge, TheReportOfADeepTreeIsASummaryNotEveryPath) {
  // Three thousand levels, with a file, a folder and a link at every level: the report names a
  // few links and counts the rest, so it stays short (listing each path took 27 MB).
  TempDir t;
  const fs::path rt = t / "Local/Corvalent/runtimes";
  test_support::mark_staging(rt / ".staging-deep");
  fs::create_directories(t / "external");
  deep_tree(rt / ".staging-deep", 3000, t / "external");
  for (const bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "dry run" : "removal");
    const PurgeReport r = purge_runtimes({t / "Roaming", t / "Local"}, dry_run);
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    EXPECT_LT(report_json(r).size(), 200'000u);
    EXPECT_TRUE(has(r.deleted, (rt / ".staging-deep").string() + " (folder with 3001 files, 3000 folders and 3000 links)"));
    EXPECT_TRUE(has(r.deleted, (rt / ".staging-deep").string() + ": 2980 more links inside (links only; their targets "
                                                                 "are not touched)"));
    EXPECT_EQ(std::count_if(r.deleted.begin(), r.deleted.end(),
                            [](const std::string& line) { return line.ends_with(" (link only; its target is not touched)"); }),
              20);
  }
  EXPECT_FALSE(fs::exists(rt));
  EXPECT_TRUE(fs::exists(t / "external"));
}

TEST(Purge, SettingsFileAndItsSiblings) {
  TempDir t;
  EXPECT_EQ(purge_settings_file(t / "config.toml", false).kept,
            std::vector<std::string>{(t / "config.toml").string() + " (not a settings.toml)"});
  write_bytes(t / "settings.toml", "x");
  write_bytes(t / "live-diagnostics.jsonl", "x");
  fs::create_directories(t / "settings.toml.tmp");
  const PurgeReport r = purge_settings_file(t / "settings.toml", false);
  EXPECT_EQ(r.deleted, (std::vector<std::string>{(t / "settings.toml").string(), (t / "live-diagnostics.jsonl").string()}));
  EXPECT_EQ(r.kept, std::vector<std::string>{(t / "settings.toml.tmp").string() + " (a link or not a file; left untouched)"});

  fs::create_directories(t / "Roaming/Corvalent");
  write_bytes(t / "Roaming/Corvalent/settings.toml", "x");
  write_bytes(t / "Roaming/Corvalent/other.toml", "x");
  const PurgeReport s = purge_settings(t / "Roaming", true);
  EXPECT_EQ(s.deleted, std::vector<std::string>{(t / "Roaming/Corvalent/settings.toml").string()});
  EXPECT_EQ(s.kept, std::vector<std::string>{(t / "Roaming/Corvalent/other.toml").string() + " (not a Velquin settings file)"});
}

TEST(Purge, ReportJsonKeepsItsKeyOrderOnOneLine) {
  PurgeReport r;
  r.action = "settings";
  r.dry_run = true;
  r.deleted = {"a"};
  r.kept = {"b (x)"};
  EXPECT_EQ(report_json(r), R"J({"action":"settings","dry_run":true,"deleted":["a"],"kept":["b (x)"],"errors":[]})J");
  EXPECT_EQ(reports_json({r, r}).front(), '[');
}
