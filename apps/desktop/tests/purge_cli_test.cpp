// "velquin --purge-..." as a real process on a CVL_PURGE_ROOT tree: one JSON line on standard
// output and the exit code for each switch; files that are not Velquin's stay, links are
// removed or left but never followed, and a tree deeper than the removal goes is reported.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "session_store/sessions.h"
#include "session_store/store.h"
#include "test_support/install_records.h"
#include "test_support/temp_dir.h"

namespace fs = std::filesystem;
namespace ss = session_store;
using ojson = nlohmann::ordered_json;

namespace {

#ifdef VELQUIN_EXECUTABLE

// Runs the built program through a shell on a small folder tree and checks its reply, its exit
// code and what is left on disk. The fixture makes a marked root and, beside it, an outside folder
// that links point to; tests fill the root with write_file() and the install-record helpers, then
// call velquin(), which returns an Outcome. Since the program is a separate process, the tree and
// the environment must be ready before the run. Tests compare whole report entries, path and
// reason together, and then look at the files themselves. Without the executable's path at build
// time, one skipped test takes their place.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Compares whole entries, so a path listed with another reason, or with none, does not match; an
// empty list gives false.
bool has(const ojson& list, const std::string& item) {
  for (const auto& x : list)
    if (x == item) return true;
  return false;
}

class PurgeCli : public ::testing::Test {
 protected:
  // The marker file is what makes the program accept this root; without it the purge switches are
  // refused. The outside folder is a sibling of the root, so a change in it would mean that a link
  // had been followed.
  void SetUp() override {
    root = base / "root";
    outside = base / "outside";
    write_file(root / ".cvl-purge-test-root", "");
    write_file(outside / "target.db", "not to be touched");
    write_file(outside / "tree/file", "not to be touched");
  }
  struct Outcome {
    // Stays -1 when the shell could not be started or ended by a signal, so it cannot be taken for
    // a real exit code.
    int code = -1;
    std::vector<std::string> lines;
    // Parsing does not throw: text that is not JSON gives a discarded value, and no line or
    // several lines give null.
    ojson reply() const { return lines.size() == 1 ? ojson::parse(lines[0], nullptr, false) : ojson(); }
  };
  // Runs velquin with the switches; standard output is the reply, nothing else. Bound by
  // permissions, it cannot open what its modes forbid even when the tests run as root.
  Outcome velquin(const std::string& switches, bool bound_by_permissions = false) {
    // Root passes file modes through two capabilities. Taking them out of the bounding set means
    // the program started by setpriv does not regain them; an ordinary user is bound by the modes
    // anyway.
    const std::string bound = bound_by_permissions && ::geteuid() == 0
                                  ? "setpriv --bounding-set -dac_override,-dac_read_search -- "
                                  : "";
    // The paths are quoted for the shell, the key store service has a name of its own, apart from
    // the application's keys, and standard error is dropped so that it cannot mix with the reply.
    const std::string command = "CVL_PURGE_ROOT='" + root.string() + "' CVL_KEYSTORE_SERVICE=VelquinPurgeCliTest " + bound +
                                "'" + VELQUIN_EXECUTABLE + "' " + switches + " 2>/dev/null";
    Outcome out;
    std::string all;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[8192];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
      // pclose returns a wait status, not the exit code, so the code has to be taken out of it,
      // and just when the process exited normally.
      const int status = ::pclose(p);
      out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Cuts the output at newlines. For "[]\n" it stores one line and start ends at 3, the full
    // size; a tail without a newline is not stored and fails the check below.
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
      out.lines.push_back(all.substr(start, nl - start));
    EXPECT_EQ(start, all.size()) << "the reply ends with a newline: " << all;
    return out;
  }
  std::string shown(const fs::path& p) const { return p.string(); }

  test_support::TempDir temp_{"vq-purge-cli"};
  const fs::path base = temp_.path();
  fs::path root, outside;
};

#endif

}  // namespace

#ifdef VELQUIN_EXECUTABLE

// The runs build on each other: inventory, probes and the dry run come while the tree is whole,
// then settings, sessions and runtimes go in turn, and the last purge meets what those left
// behind.
TEST_F(PurgeCli, EachSwitchAnswersWithOneLineAndItsExitCode) {
  const fs::path settings = root / "Roaming/Corvalent", data = root / "Local/Corvalent/data",
                 runtimes = root / "Local/Corvalent/runtimes";
  // The first three are recognised as settings files and make up the count of three deleted below;
  // notes.txt has to stay.
  for (const char* name : {"settings.toml", "settings.toml.tmp", "live-diagnostics.jsonl", "notes.txt"})
    write_file(settings / name, "x");
  for (const char* name : {"velquin.db", "velquin.db-wal", "velquin.db-shm", "velquin.db.corrupt-17", "mine.txt"})
    write_file(data / name, "x");
  write_file(data / "backups/auto-00000000000000000001.db", "x");
  write_file(data / "backups/keep.txt", "x");
  fs::create_symlink(outside / "target.db", data / "backups/pre-v2-1.db");  // a link with a backup's name
  write_file(data / "migration-backups/legacy-localstorage-1.json", "[]");
  // Places two files under bin together with the install's list of them, which is what lets the
  // purge recognise them later.
  test_support::place_recorded(runtimes / "llama/bin", {{"llama-server", "x"}, {"sub/data.txt", "data"}});
  // What the user keeps there: a model copied in by hand, a file an install set aside.
  write_file(runtimes / "llama/models/my-model.gguf", std::string(8 << 20, 'g'));
  write_file(runtimes / "llama/bin/sub/data.txt.user-copy", "the user's data");
  // Two links with different roles: this one lies inside a runtime folder, the next stands in the
  // place of one, and the purge gives a different reason for each.
  fs::create_symlink(outside / "tree", runtimes / "llama/link-out");
  fs::create_symlink(outside / "tree", runtimes / "whisper");  // perhaps an external install
  write_file(runtimes / "other/file", "x");

  // The inventory deletes nothing: four dry-run reports in a fixed order.
  Outcome inv = velquin("--purge-inventory");
  ASSERT_EQ(inv.lines.size(), 1u);
  const ojson reports = inv.reply();
  ASSERT_EQ(reports.size(), 4u) << inv.lines[0];
  std::vector<std::string> actions;
  for (const auto& r : reports) {
    actions.push_back(r["action"]);
    EXPECT_EQ(r["dry_run"], true);
    std::vector<std::string> keys;
    // ordered_json keeps the keys as they stand in the text, so this comparison covers their order
    // as well as their names.
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"action", "dry_run", "deleted", "kept", "errors"}));
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"settings", "sessions", "runtimes", "credentials"}));
  // Without a reachable key store the credentials report carries the error and the code is 1.
  EXPECT_EQ(inv.code, reports[3]["errors"].empty() ? 0 : 1);
  // In a dry run "deleted" lists what would go; the files themselves are still there.
  EXPECT_TRUE(has(reports[1]["deleted"], shown(data / "velquin.db")));
  EXPECT_TRUE(fs::exists(data / "velquin.db"));
  EXPECT_TRUE(fs::exists(settings / "settings.toml"));

  // Probes answer by exit code alone.
  for (auto [args, code] : {std::pair{"--purge-probe runtimes", 10}, {"--purge-probe", 2}, {"--purge-probe keys", 2}}) {
    // Code 10 means that something of the kind is still present and 2 that the kind is missing or
    // unknown. The same runtimes probe gives 0 once they are purged.
    Outcome p = velquin(args);
    EXPECT_EQ(p.code, code) << args;
    EXPECT_TRUE(p.lines.empty()) << args;
  }

  Outcome dry = velquin("--dry-run --purge-settings");
  EXPECT_EQ(dry.code, 0);
  EXPECT_EQ(dry.reply()[0]["dry_run"], true);
  EXPECT_TRUE(fs::exists(settings / "settings.toml"));

  Outcome set = velquin("--purge-settings --purge-sessions");  // the first switch decides
  EXPECT_EQ(set.code, 0);
  // A single switch also answers with an array, here of one report.
  ASSERT_EQ(set.reply().size(), 1u);
  EXPECT_EQ(set.reply()[0]["action"], "settings");
  EXPECT_EQ(set.reply()[0]["deleted"].size(), 3u);
  EXPECT_TRUE(has(set.reply()[0]["kept"], shown(settings / "notes.txt") + " (not a Velquin settings file)"));
  EXPECT_TRUE(fs::exists(settings / "notes.txt"));
  EXPECT_FALSE(fs::exists(settings / "settings.toml"));
  EXPECT_TRUE(fs::exists(data / "velquin.db"));

  Outcome ses = velquin("--purge-sessions");
  EXPECT_EQ(ses.code, 0);
  const ojson s = ses.reply()[0];
  EXPECT_TRUE(has(s["kept"], shown(data / "mine.txt") + " (not a Velquin data file)"));
  EXPECT_TRUE(has(s["kept"], shown(data / "backups/keep.txt") + " (not a Velquin data file)"));
  // The name fits a backup, but it is a link, so it is kept under the same reason as a foreign
  // file.
  EXPECT_TRUE(has(s["kept"], shown(data / "backups/pre-v2-1.db") + " (not a Velquin data file)"));
  for (const char* gone : {"velquin.db", "velquin.db-wal", "velquin.db-shm", "velquin.db.corrupt-17",
                           "backups/auto-00000000000000000001.db", "migration-backups/legacy-localstorage-1.json"}) {
    EXPECT_TRUE(has(s["deleted"], shown(data / gone))) << gone;
    EXPECT_FALSE(fs::exists(data / gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(data / "mine.txt"));
  // is_symlink looks at the link itself, whereas exists would follow it to the target.
  EXPECT_TRUE(fs::is_symlink(data / "backups/pre-v2-1.db"));
  // The data folder and its backups stay because foreign entries remain in them; this folder held
  // just the one legacy file.
  EXPECT_FALSE(fs::exists(data / "migration-backups"));  // emptied, so removed

  // Runtimes: what the install listed goes; the user's model and kept copy, links, a linked
  // runtime folder and unknown folders stay, each named; the targets are untouched.
  Outcome rt = velquin("--purge-runtimes");
  EXPECT_EQ(rt.code, 0) << rt.lines.at(0);
  const ojson r = rt.reply()[0];
  // The two files are llama-server and sub/data.txt. They are reported as one entry for the
  // folder, not one by one.
  EXPECT_TRUE(has(r["deleted"], shown(runtimes / "llama/bin") +
                                    " (the 2 files Velquin placed there, as it placed them, and its list of them)"))
      << rt.lines[0];
  EXPECT_TRUE(has(r["kept"], shown(runtimes / "llama/link-out") +
                                 " (a link, not in Velquin's install records; left in place with what it points to)"));
  EXPECT_TRUE(has(r["kept"], shown(runtimes / "llama/models/my-model.gguf") +
                                 " (not in Velquin's install or download records; left in place)"));
  EXPECT_TRUE(has(r["kept"], shown(runtimes / "llama/bin/sub/data.txt.user-copy") +
                                 " (your own file, which an install set aside under this name; left in place)"));
  EXPECT_TRUE(has(r["kept"], shown(runtimes / "whisper") +
                                 " (a link or not a folder; it may be an external install, left untouched)"));
  EXPECT_TRUE(has(r["kept"], shown(runtimes / "other") + " (not a Velquin runtime folder)"));
  EXPECT_FALSE(fs::exists(runtimes / "llama/bin/llama-server"));
  EXPECT_FALSE(fs::exists(runtimes / "llama/bin/.velquin-installed"));
  // 8 << 20 is 8388608 bytes, the size written above, so the model is checked to be whole and not
  // just present.
  EXPECT_EQ(fs::file_size(runtimes / "llama/models/my-model.gguf"), 8u << 20);
  EXPECT_TRUE(fs::exists(runtimes / "llama/bin/sub/data.txt.user-copy"));
  EXPECT_TRUE(fs::is_symlink(runtimes / "llama/link-out"));
  EXPECT_TRUE(fs::is_symlink(runtimes / "whisper"));
  EXPECT_TRUE(fs::exists(outside / "tree/file"));
  EXPECT_TRUE(fs::exists(outside / "target.db"));
  // The user's files and the links still lie in the runtimes folder, but the probe does not count
  // them.
  EXPECT_EQ(velquin("--purge-probe runtimes").code, 0);  // nothing of Velquin's is left

  Outcome all = velquin("--purge-app-data");
  EXPECT_EQ(all.code, 0);
  // This switch answers with one combined report under its own action name, not one for each kind
  // of data.
  EXPECT_EQ(all.reply()[0]["action"], "app-data");
  EXPECT_TRUE(fs::exists(settings / "notes.txt"));
  EXPECT_TRUE(fs::exists(data / "mine.txt"));

  // Switch names are matched with regard to case. An unknown one gives an error object instead of
  // an array of reports, and code 2.
  Outcome unknown = velquin("--purge-Settings");
  EXPECT_EQ(unknown.code, 2);
  ASSERT_EQ(unknown.lines.size(), 1u);
  EXPECT_EQ(unknown.lines[0], R"({"error":"unknown --purge switch"})");
}

// The application's data is all of it: the provider tests' results beside the settings and the
// page's saved data in the web view's folder go too (a link there stays, its target untouched).
TEST_F(PurgeCli, AppDataTakesTheProviderTestsAndThePagesSavedData) {
  // The page folder is built to match the counts expected below. Its 2 files are 000003.log and
  // the carried-over text, its 4 folders are EBWebView, Default, Local Storage and leveldb, and
  // its 1 link is `linked`.
  const fs::path settings = root / "Roaming/Corvalent", page = root / "Local/org.velquin.desktop";
  write_file(settings / "settings.toml", "x");
  write_file(settings / "provider-tests.json", R"({"local":{"sample":"the launch date is secret"}})");
  write_file(page / "EBWebView/Default/Local Storage/leveldb/000003.log", "cvl.theme dark");
  write_file(page / "carried-over-from-previous-identifier.txt", "x");
  fs::create_symlink(outside / "tree", page / "EBWebView/linked");

  // The dry run has to announce the folder in the same words as the real purge.
  Outcome dry = velquin("--dry-run --purge-app-data");
  EXPECT_TRUE(has(dry.reply()[0]["deleted"], shown(settings / "provider-tests.json")));
  EXPECT_TRUE(has(dry.reply()[0]["deleted"], shown(page) + " (folder with 2 files, 4 folders and 1 link)")) << dry.reply().dump();
  EXPECT_TRUE(fs::exists(page / "EBWebView/Default/Local Storage/leveldb/000003.log"));

  Outcome all = velquin("--purge-app-data");
  EXPECT_EQ(all.code, 0) << all.lines.at(0);
  const ojson r = all.reply()[0];
  EXPECT_TRUE(has(r["deleted"], shown(settings / "provider-tests.json"))) << r.dump();
  EXPECT_TRUE(has(r["deleted"], shown(page / "EBWebView/linked") + " (link only; its target is not touched)"));
  EXPECT_TRUE(has(r["deleted"], shown(page) + " (folder with 2 files, 4 folders and 1 link)")) << r.dump();
  // The settings step does not know this file's name as its own; it must not be reported as kept
  // when the same purge deletes it.
  EXPECT_FALSE(has(r["kept"], shown(settings / "provider-tests.json") + " (not a Velquin settings file)"));
  // With both of its files gone the settings folder is empty and is removed too.
  EXPECT_FALSE(fs::exists(settings));
  EXPECT_FALSE(fs::exists(page));
  EXPECT_TRUE(fs::exists(outside / "tree/file"));

  // A link in the folder's place is not followed.
  fs::create_symlink(outside / "tree", page);
  // The real folder went in the run above, so a link could take its name. A link inside the folder
  // is deleted with it, but one in the folder's own place is kept.
  Outcome linked = velquin("--purge-app-data");
  EXPECT_TRUE(has(linked.reply()[0]["kept"], shown(page) + " (a link or not a folder; left untouched)"));
  EXPECT_TRUE(fs::exists(outside / "tree/file"));
}

TEST_F(PurgeCli, ARunningInstancesDatabaseStaysAndTheReplySaysWhy) {
  // This test process is the running instance: its store is open while the purge runs, whatever
  // became of the lock file meanwhile. The purge refuses and deletes nothing of the sessions: not
  // the backups, the migration backup nor a set-aside damaged copy either.
  enum class Tamper { none, deleted, link, folder, unreadable };
  // Each round opens a new store and removes the data folder at the end, so one kind of tampering
  // cannot affect the next.
  for (Tamper t : {Tamper::none, Tamper::deleted, Tamper::link, Tamper::folder, Tamper::unreadable}) {
    SCOPED_TRACE(int(t));
    const fs::path data = root / "Local/Corvalent/data";
    const fs::path lock = data / "velquin.db.lock";
    // The store stays open in this process while the child process runs, which is what makes the
    // database count as in use.
    auto opened = ss::open_store(data, ss::migrations());
    ASSERT_TRUE(opened.ok());
    ss::Store& store = opened->store;
    // Saves one session that has nothing but an id, through the same delta path for each call; it
    // is true only when both reading the delta and applying it succeed.
    auto save = [&](const std::string& id) {
      auto delta = ss::delta_from_json(nlohmann::json::parse(R"({"sessions":[{"meta":{"id":")" + id + R"("}}]})"));
      return delta.ok() && ss::apply_delta(store, *delta).ok();
    };
    ASSERT_TRUE(save("before"));
    // A link or folder needs the name to be free first; `deleted` stops at the removal. In the
    // other two cases the original lock file stays, once untouched and once without permissions.
    if (t != Tamper::none && t != Tamper::unreadable) fs::remove(lock);
    // The target does not exist, so the lock is a dangling link.
    if (t == Tamper::link) fs::create_symlink(data / "elsewhere", lock);
    if (t == Tamper::folder) fs::create_directory(lock);
    if (t == Tamper::unreadable) fs::permissions(lock, fs::perms::none);
    // One file of each kind that a session purge would otherwise take: an automatic and a manual
    // backup, a migration backup and a damaged copy set aside.
    const fs::path kept_files[] = {data / "backups/auto-20260101-120000.db", data / "backups/manual-1.db",
                                   data / "migration-backups/legacy-localstorage-1700000000000.json",
                                   data / "velquin.db.corrupt-1700000000000"};
    for (const auto& f : kept_files) write_file(f, "kept");

    for (const char* switches : {"--purge-sessions", "--purge-app-data", "--dry-run --purge-sessions"}) {
      SCOPED_TRACE(switches);
      // Bound by permissions, because root could otherwise open the unreadable lock and that case
      // would test nothing.
      Outcome out = velquin(switches, true);
      EXPECT_EQ(out.code, 1);
      ASSERT_EQ(out.lines.size(), 1u);
      const ojson r = out.reply()[0];
      EXPECT_TRUE(has(r["errors"], shown(data / "velquin.db") +
                                       ": the file is in use by a running Velquin; close Velquin and try again"))
          << out.lines[0];
      EXPECT_TRUE(fs::exists(data / "velquin.db"));
      // The app-data switch may still delete things elsewhere, so the list need not be empty; it
      // just may not name a path under the data folder.
      for (const auto& d : r["deleted"]) EXPECT_EQ(d.get<std::string>().find(shown(data)), std::string::npos) << d;
      for (const auto& f : kept_files) {
        EXPECT_TRUE(fs::exists(f)) << f;
        EXPECT_TRUE(has(r["kept"], shown(f) + " (left in place with the session database, which stays: nothing is "
                                              "deleted while it is in use)"))
            << out.lines[0];
      }
    }
    for (const auto& f : kept_files) fs::remove(f);
    // Saves acknowledged after the purges are there at the next start.
    for (int i = 0; i < 10; i++) ASSERT_TRUE(save("after" + std::to_string(i)));
    // The store is handed over here and must not be used afterwards; the database can then be
    // opened anew as at a next start.
    ss::checkpoint_wal(std::move(store));
    // Clears whatever the tampering put in the lock's place, so the next opening does not meet it.
    if (t != Tamper::none) fs::remove(lock);
    auto again = ss::open_store(data, ss::migrations());
    ASSERT_TRUE(again.ok());
    // One session saved before the purges and ten after them, each under its own id, make 11; a
    // lost save would lower the count.
    EXPECT_EQ(ss::store_stats(again->store)->sessions, 11);
    ss::checkpoint_wal(std::move(again->store));
    fs::remove_all(data);
  }
}

TEST_F(PurgeCli, AStagingTreeGoesWholeHoweverDeep) {
  // What a killed install left unpacked from an archive with an entry 61 folders deep.
  const fs::path staging = root / "Local/Corvalent/runtimes/.staging-killed";
  // Marks the folder as staging. The mark is a file too, which is why the report counts 2 files
  // although the test writes just one itself.
  test_support::mark_staging(staging);
  fs::path deep = staging;
  // Adds 61 nested folders named d, the number expected in the report.
  for (int i = 0; i < 61; i++) deep /= "d";
  write_file(deep / "file", "x");
  // Here --dry-run follows the purge switch, while other tests put it first; the order makes no
  // difference.
  Outcome dry = velquin("--purge-runtimes --dry-run");
  EXPECT_EQ(dry.code, 0);
  EXPECT_TRUE(fs::exists(deep / "file"));  // a dry run removes nothing
  Outcome rt = velquin("--purge-runtimes");
  EXPECT_EQ(rt.code, 0) << (rt.lines.empty() ? std::string() : rt.lines[0]);
  ASSERT_EQ(rt.lines.size(), 1u);
  const ojson r = rt.reply()[0];
  EXPECT_TRUE(r["errors"].empty()) << rt.lines[0];
  EXPECT_TRUE(r["kept"].empty()) << rt.lines[0];
  // The tree is reported as one entry with its counts. Together with the empty errors and kept
  // lists this shows that the depth did not stop the removal.
  EXPECT_TRUE(has(r["deleted"], shown(staging) + " (folder with 2 files and 61 folders)")) << rt.lines[0];
  // Staging was the one thing in the runtimes folder, so the emptied folder goes as well.
  EXPECT_FALSE(fs::exists(root / "Local/Corvalent/runtimes"));
  EXPECT_EQ(velquin("--purge-probe runtimes").code, 0);
}

TEST_F(PurgeCli, AMissingMarkerRefusesTheSwitchesThatNeedRoots) {
  write_file(root / "Roaming/Corvalent/settings.toml", "x");
  // The root and its settings file still exist; just the marker is gone, and that alone has to be
  // enough for a refusal.
  fs::remove(root / ".cvl-purge-test-root");
  for (const char* sw : {"--purge-settings", "--purge-sessions", "--purge-runtimes", "--purge-app-data",
                         "--purge-inventory"}) {
    Outcome o = velquin(sw);
    // Code 2 marks a refused call, as opposed to 1 for a purge that ran into errors.
    EXPECT_EQ(o.code, 2) << sw;
    ASSERT_EQ(o.lines.size(), 1u) << sw;
    EXPECT_EQ(o.lines[0],
              R"({"error":"CVL_PURGE_ROOT must be an absolute folder containing a .cvl-purge-test-root file"})");
  }
  // The probe needs the root as well, so it answers 2 and not 0, which would wrongly say that
  // nothing is left.
  EXPECT_EQ(velquin("--purge-probe runtimes").code, 2);
  EXPECT_TRUE(fs::exists(root / "Roaming/Corvalent/settings.toml"));
}

TEST_F(PurgeCli, CredentialsGoThroughTheKeyStore) {
  // Without a session bus there is no key store to ask, so the test is skipped instead of failing.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the Secret Service (run under tools/dev/with-services.sh)";
  Outcome probe = velquin("--purge-probe credentials");
  EXPECT_EQ(probe.code, 0);  // this test's service holds no keys
  // Having nothing to delete is a success: code 0 and an empty list.
  Outcome c = velquin("--purge-credentials");
  EXPECT_EQ(c.code, 0) << c.lines.at(0);
  EXPECT_EQ(c.reply()[0]["action"], "credentials");
  EXPECT_TRUE(c.reply()[0]["deleted"].empty());
}

#else
// Keeps the suite visible as skipped in a build without the executable, where the fixture and its
// tests are not compiled.
TEST(PurgeCli, NeedsTheApplication) { GTEST_SKIP() << "the velquin executable is not part of this build"; }
#endif
