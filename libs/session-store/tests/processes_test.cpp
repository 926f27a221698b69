// Two processes on one data folder: a purge beside a running store keeps the database that store
// writes into, whatever became of the lock file, and two stores opening a fresh folder at the
// same moment both keep every save.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "session_store/lock.h"
#include "session_store/purge.h"
#include "session_store/sessions.h"
#include "session_store/store.h"
#include "test_support.h"
#include "test_support/piped_child.h"

using namespace session_store;
using namespace session_store::testing;

namespace {

// Saves "{prefix}0".."{prefix}{n-1}", one batch (one acknowledged save) each.
bool save_each(Store& s, int n, const std::string& prefix) {
  for (int i = 0; i < n; i++) {
    auto d = delta_from_json(json::parse(sessions_batch(1, 2, prefix + std::to_string(i) + "-")));
    if (!d || !apply_delta(s, *d)) return false;
  }
  return true;
}

// A store held open by another process, as a running Velquin holds it: it saves when asked and
// answers once every save of the request was acknowledged.
class StoreInOtherProcess {
 public:
  explicit StoreInOtherProcess(const fs::path& dir)
      : child_([&](int requests, int answers) {
          auto o = open_store(dir, migrations());
          if (!o) ::_exit(2);
          (void)!::write(answers, "o", 1);
          int round = 0;
          for (char c; ::read(requests, &c, 1) == 1 && c == 's'; round++)
            (void)!::write(answers, save_each(o->store, 10, "r" + std::to_string(round) + "-") ? "k" : "f", 1);
          checkpoint_wal(std::move(o->store));
          ::_exit(0);
        }) {
    char c = 0;
    opened_ = child_.read_byte(c) && c == 'o';
  }
  bool opened() const { return opened_; }
  // Ten saves, each acknowledged.
  bool save_ten() {
    char c = 0;
    return child_.write("s") && child_.read_byte(c) && c == 'k';
  }
  // Closes the store and ends the process; true when it ended cleanly.
  bool finish() { return child_.finish(); }

 private:
  test_support::PipedChild child_;
  bool opened_ = false;
};

int64_t stored_sessions(const fs::path& dir) {
  auto o = open_ok(dir);
  const int64_t n = store_stats(o.store)->sessions;
  checkpoint_wal(std::move(o.store));
  return n;
}

bool mentions(const std::vector<std::string>& list, const std::string& text) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; });
}
bool mentions(const json& list, const std::string& text) {
  return list.is_array() && mentions(list.get<std::vector<std::string>>(), text);
}

// What a cleaner, a user tidying the folder or a hostile program does to the lock file (and, in
// the last case, to the database's permissions) behind a running store's back.
enum class Tamper { deleted, link, folder, unreadable, deleted_and_database_unreadable };

const char* name_of(Tamper t) {
  switch (t) {
    case Tamper::deleted: return "lock file deleted";
    case Tamper::link: return "lock file replaced by a link";
    case Tamper::folder: return "lock file replaced by a folder";
    case Tamper::unreadable: return "lock file unreadable";
    case Tamper::deleted_and_database_unreadable: return "lock file deleted, database unreadable";
  }
  return "";
}

void tamper(const fs::path& dir, Tamper t) {
  const fs::path lock = dir / "velquin.db.lock";
  if (t != Tamper::unreadable) fs::remove(lock);
  if (t == Tamper::link) fs::create_symlink(dir / "elsewhere", lock);
  if (t == Tamper::folder) fs::create_directory(lock);
  if (t == Tamper::unreadable) fs::permissions(lock, fs::perms::none);
  if (t == Tamper::deleted_and_database_unreadable) fs::permissions(dir / "velquin.db", fs::perms::none);
}

}  // namespace

TEST(StoreBesideAnotherProcess, PurgeRefusesWhateverBecameOfTheLockFile) {
  for (Tamper t : {Tamper::deleted, Tamper::link, Tamper::folder, Tamper::unreadable,
                   Tamper::deleted_and_database_unreadable}) {
    SCOPED_TRACE(name_of(t));
    TempDir t_dir;
    const fs::path dir = t_dir / "Local/Corvalent/data";
    StoreInOtherProcess running(dir);
    ASSERT_TRUE(running.opened());
    ASSERT_TRUE(running.save_ten());
    tamper(dir, t);

    for (bool dry_run : {true, false}) {
      // The purge runs in a process of its own, bound by file permissions as a user's is.
      const std::string reply = in_child_bound_by_permissions(
          [&] { return purge::report_json(purge::purge_sessions(t_dir / "Local", dry_run)); });
      const json r = json::parse(reply, nullptr, false);
      ASSERT_TRUE(r.is_object()) << reply;
      const std::string why = t == Tamper::deleted_and_database_unreadable
                                  ? ": it was left in place because Velquin could not check whether a running Velquin "
                                    "has it open ("
                                  : ": the file is in use by a running Velquin; close Velquin and try again";
      EXPECT_TRUE(mentions(r["errors"], (dir / "velquin.db").string() + why)) << dry_run << reply;
      for (const char* live : {"velquin.db", "velquin.db-wal", "velquin.db-shm"})
        EXPECT_EQ(std::count(r["deleted"].begin(), r["deleted"].end(), (dir / live).string()), 0)
            << live << dry_run << reply;
    }
    for (const char* live : {"velquin.db", "velquin.db-wal", "velquin.db-shm"})
      EXPECT_TRUE(fs::exists(dir / live)) << live;

    // Every save acknowledged afterwards is there once the store has closed.
    ASSERT_TRUE(running.save_ten());
    ASSERT_TRUE(running.finish());
    if (t == Tamper::deleted_and_database_unreadable)
      fs::permissions(dir / "velquin.db", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(raw_int(dir / "velquin.db", "SELECT COUNT(*) FROM sessions"), 20);
  }
}

TEST(StoreBesideAnotherProcess, PurgeKeepsTheDatabaseARunningStoreWritesInto) {
  TempDir t;
  const fs::path dir = t / "Local/Corvalent/data";
  StoreInOtherProcess running(dir);
  ASSERT_TRUE(running.opened());
  ASSERT_TRUE(running.save_ten());
  write_bytes(dir / "velquin.db.corrupt-17", "an old damaged copy");

  for (bool dry_run : {true, false}) {
    const purge::PurgeReport r = purge::purge_sessions(t / "Local", dry_run);
    const std::string in_use = (dir / "velquin.db").string() + ": ";
    EXPECT_TRUE(mentions(r.errors, in_use + "the file is in use by a running Velquin")) << dry_run;
    for (const char* live : {"velquin.db", "velquin.db-wal", "velquin.db-shm", "velquin.db.lock"})
      EXPECT_EQ(std::count(r.deleted.begin(), r.deleted.end(), (dir / live).string()), 0) << live << dry_run;
    // A purge that refuses deletes nothing: what the running store does not hold stays too.
    EXPECT_TRUE(r.deleted.empty()) << dry_run;
    EXPECT_TRUE(mentions(r.kept, (dir / "velquin.db.corrupt-17").string() + " (left in place with the session database"))
        << dry_run;
  }
  EXPECT_TRUE(fs::exists(dir / "velquin.db"));
  EXPECT_TRUE(fs::exists(dir / "velquin.db.corrupt-17"));

  // Saves acknowledged after the purge are there at the next start.
  ASSERT_TRUE(running.save_ten());
  ASSERT_TRUE(running.finish());
  EXPECT_EQ(stored_sessions(dir), 20);

  // Once nothing holds it, the purge takes the database and the store's lock with it.
  const purge::PurgeReport r = purge::purge_sessions(t / "Local", false);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_FALSE(fs::exists(dir));
}

TEST(StoreBesideAnotherProcess, TwoStoresOpeningAFreshFolderAtOnceKeepEverySave) {
  constexpr int kSaves = 12;
  for (int trial = 0; trial < 20; trial++) {
    TempDir t;
    const fs::path dir = t / "data";
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t pids[2];
    for (int k = 0; k < 2; k++) {
      pids[k] = ::fork();
      ASSERT_GE(pids[k], 0);
      if (pids[k] == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // both start when the pipe closes
        auto o = open_store(dir, migrations());
        if (!o) ::_exit(2);
        const bool saved = save_each(o->store, kSaves, "p" + std::to_string(k) + "-");
        checkpoint_wal(std::move(o->store));
        ::_exit(saved ? 0 : 3);
      }
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "trial " << trial << ": a store ended with status " << status << " (2: not opened, 3: a save failed)";
    }
    ASSERT_EQ(stored_sessions(dir), 2 * kSaves) << "trial " << trial;
    bool set_aside = false;
    for (const auto& e : fs::directory_iterator(dir))
      set_aside |= e.path().filename().string().rfind("velquin.db.corrupt-", 0) == 0;
    ASSERT_FALSE(set_aside) << "trial " << trial << ": a file another store had open was set aside";
  }
}

namespace {

// A child of this process that holds every descriptor it inherited until it is let go, as one
// the application starts holds them between its fork and its exec, or as a test's writer does
// while it copies a file.
class ForkedChild {
 public:
  ForkedChild()
      : child_([](int requests, int answers) {
          (void)!::write(answers, "r", 1);
          char c;
          (void)!::read(requests, &c, 1);
        }) {
    char c = 0;
    ready_ = child_.read_byte(c) && c == 'r';
  }
  bool ready() const { return ready_; }
  bool finish() { return child_.finish(); }

 private:
  test_support::PipedChild child_;
  bool ready_ = false;
};

// Bytes over every page after the first: the tables no longer read back.
void spoil_tables(const fs::path& db) {
  std::string bytes = read_bytes(db);
  ASSERT_GT(bytes.size(), 4096u);
  for (size_t i = 4096; i < bytes.size(); i++) bytes[i] = char(0xA5);
  write_bytes(db, bytes);
}

}  // namespace

// The locks that tell another Velquin are held by the store's open files, which a forked child
// shares until it execs or ends: the store lets go of them itself, so a child alive at that
// moment neither passes for another Velquin (a damaged file refused as "another Velquin has it
// open") nor keeps the next opening waiting.
TEST(StoreBesideAnotherProcess, AChildForkedWhileTheStoreWasOpenIsNoOtherVelquin) {
  enum class Then { recovered_in_use, damaged_then_opened, opened_again };
  for (Then then : {Then::recovered_in_use, Then::damaged_then_opened, Then::opened_again}) {
    SCOPED_TRACE(int(then));
    TempDir t;
    const fs::path dir = t / "data";
    auto o = open_store(dir, migrations());
    ASSERT_TRUE(o) << o.error().message();
    apply_ok(o->store, sessions_batch(3, 4));
    ForkedChild child;
    ASSERT_TRUE(child.ready());

    std::optional<vq::Result<OpenedStore, StoreError>> next;
    const auto began = std::chrono::steady_clock::now();
    if (then == Then::recovered_in_use) {
      // The file the store has open found damaged: set aside and read back, not refused.
      next.emplace(recover_database(std::move(o->store), migrations()));
    } else {
      checkpoint_wal(std::move(o->store));
      if (then == Then::damaged_then_opened) spoil_tables(dir / "velquin.db");
      next.emplace(open_store(dir, migrations()));
    }
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(*next) << next->error().message();
    // No opening of another Velquin was waited for (that wait lasts a minute).
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_EQ((**next).report.recovery.has_value(), then != Then::opened_again);
    if (then != Then::damaged_then_opened) {
      EXPECT_EQ(store_stats((**next).store)->sessions, 3);
    }
    checkpoint_wal(std::move((**next).store));
    ASSERT_TRUE(child.finish());
  }
}

// An opening that a forked child saw under way is over for the next one once it let go.
TEST(StoreBesideAnotherProcess, AChildForkedDuringAnOpeningDoesNotHoldTheNextOneBack) {
  TempDir t;
  const fs::path dir = t / "data";
  fs::create_directories(dir);
  auto first = StoreLock::acquire(dir);
  ASSERT_TRUE(first) << first.error().message();
  ForkedChild child;
  ASSERT_TRUE(child.ready());
  first->release();
  const auto began = std::chrono::steady_clock::now();
  auto second = StoreLock::acquire(dir);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_FALSE(second->others_hold(dir / "velquin.db"));
  second->release();
  ASSERT_TRUE(child.finish());
}
