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

TEST(Purge, RuntimesRemoveTheirTreesButNeverFollowLinks) {
  TempDir t;
  const fs::path rt = t / "Local/Corvalent/runtimes";
  EXPECT_EQ(purge_runtimes({t / "Roaming", t / "Local"}, false).kept,
            std::vector<std::string>{(t / "Local/Corvalent").string() + " (not present)"});
  fs::create_directories(rt / "llama/models");
  fs::create_directories(t / "external/whisper");
  write_bytes(t / "external/whisper/model.bin", "keep me");
  write_bytes(rt / "llama/models/m.gguf", "1234");
  fs::create_symlink(t / "external", rt / "llama/link-out");
  fs::create_symlink(t / "external/whisper", rt / "whisper");
  write_bytes(rt / "notes.txt", "x");
  EXPECT_TRUE(runtimes_present(t / "Local"));
  EXPECT_EQ(folder_size(rt / "llama"), 4u);  // the link adds nothing

  const PurgeReport r = purge_runtimes({t / "Roaming", t / "Local"}, false);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(has(r.deleted, (rt / "llama/link-out").string() + " (link only; its target is not touched)"));
  EXPECT_TRUE(has(r.deleted, (rt / "llama").string() + " (folder with 1 file, 1 folder and 1 link)"));
  EXPECT_FALSE(fs::exists(rt / "llama"));
  EXPECT_TRUE(has(r.kept, (rt / "whisper").string() + " (a link or not a folder; it may be an external install, left untouched)"));
  EXPECT_TRUE(has(r.kept, (rt / "notes.txt").string() + " (not a Velquin runtime folder)"));
  EXPECT_EQ(session_store::testing::read_bytes(t / "external/whisper/model.bin"), "keep me");
  EXPECT_FALSE(runtimes_present(t / "Local"));  // a linked "whisper" does not count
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
    fs::create_directories(rt / "llama");
    fs::create_directories(t / "external");
    write_bytes(t / "external/keep.bin", "keep me");
    // Built one level at a time through folder handles: the full path is too long to name.
    int fd = ::open((rt / "llama").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
    const std::string whole = (rt / "llama").string() + " (folder with 1 file, " + std::to_string(c.levels) +
                              " folders and 1 link)";
    EXPECT_TRUE(has(dry.deleted, whole)) << dry.deleted.back();
    EXPECT_TRUE(fs::exists(rt / "llama" / name));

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
  fs::create_directories(rt / "whisper");
  constexpr int kLevels = 300;
  deep_tree(rt / "whisper", kLevels);

  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct rlimit low = before;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const PurgeReport r = purge_runtimes({t / "Roaming", t / "Local"}, false);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_TRUE(r.errors.empty()) << r.errors.size() << " errors, the first: " << r.errors.front();
  // The tree in one line, then the emptied runtimes and data folders.
  EXPECT_EQ(r.deleted, (std::vector<std::string>{(rt / "whisper").string() + " (folder with 300 files and 300 folders)",
                                                  rt.string() + " (empty folder)",
                                                  (t / "Local/Corvalent").string() + " (empty folder)"}));
  EXPECT_FALSE(fs::exists(t / "Local/Corvalent"));
}

TEST(Purge, TheReportOfADeepTreeIsASummaryNotEveryPath) {
  // Three thousand levels, with a file, a folder and a link at every level: the report names a
  // few links and counts the rest, so it stays short (listing each path took 27 MB).
  TempDir t;
  const fs::path rt = t / "Local/Corvalent/runtimes";
  fs::create_directories(rt / "llama");
  fs::create_directories(t / "external");
  deep_tree(rt / "llama", 3000, t / "external");
  for (const bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "dry run" : "removal");
    const PurgeReport r = purge_runtimes({t / "Roaming", t / "Local"}, dry_run);
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    EXPECT_LT(report_json(r).size(), 200'000u);
    EXPECT_TRUE(has(r.deleted, (rt / "llama").string() + " (folder with 3000 files, 3000 folders and 3000 links)"));
    EXPECT_TRUE(has(r.deleted, (rt / "llama").string() + ": 2980 more links inside (links only; their targets are "
                                                         "not touched)"));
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
