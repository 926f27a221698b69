// What the store and the purge say when the folder, the lock file or the database cannot be
// used: what happened, which file, and who holds it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "session_store/lock.h"
#include "session_store/purge.h"
#include "session_store/store.h"
#include "test_support.h"
#include "test_support/piped_child.h"

using namespace session_store;
using namespace session_store::testing;

namespace {

// Matches a part of an entry, not the whole, so a test can pin the path and reason without the
// rest of the line. An empty list gives false.
bool mentions(const std::vector<std::string>& list, const std::string& text) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; });
}

}  // namespace

TEST(RefusalTexts, OpeningSaysWhatHappenedAndWhichFile) {
  {
    SCOPED_TRACE("the data folder deleted while the store opens it");
    TempDir t;
    // The folder never existed here. Acquiring the lock does not create it, so a missing folder
    // gives the same error as one deleted during opening, with no race to stage.
    auto r = StoreLock::acquire(t / "gone");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(store_error_text(r.error()),
              "the data folder " + (t / "gone").string() +
                  " was deleted while Velquin was opening the session database (a purge or another program removed "
                  "it); try again");
  }
  {
    SCOPED_TRACE("a lock file that is a link");
    TempDir t;
    write_bytes(t / "elsewhere", "");
    // The target exists and is a plain file, so the refusal comes from the link itself and not
    // from a dangling path.
    fs::create_symlink(t / "elsewhere", t / "velquin.db.lock");
    auto r = open_store(t.path(), migrations());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(store_error_text(r.error()),
              (t / "velquin.db.lock").string() +
                  " is a link; refusing to use it. Velquin makes that file itself: remove the link (what it points "
                  "to is not needed) and try again");
  }
  {
    SCOPED_TRACE("a database that cannot be opened");
    TempDir t;
    {
      auto o = open_ok(t.path());
      apply_ok(o.store, sessions_batch(1, 1));
      // The store is moved away and its scope ends before the permissions change, so the later
      // open starts afresh on an existing database.
      checkpoint_wal(std::move(o.store));
    }
    fs::permissions(t / "velquin.db", fs::perms::none);
    // Root ignores permission bits, so the open runs in a child that is bound by them. The child
    // hands back only text: an unexpected success returns "opened" and fails the comparison below
    // legibly.
    const std::string text = in_child_bound_by_permissions([&] {
      auto r = open_store(t.path(), migrations());
      return r ? std::string("opened") : store_error_text(r.error());
    });
    EXPECT_EQ(text, "Velquin cannot write to your saved sessions file " + (t / "velquin.db").string() +
                        " (Permission denied (os error 13)): give your user account read and write access to it "
                        "again. Nothing was changed.");
  }
}

TEST(RefusalTexts, APurgeTellsAnotherProgramFromARunningVelquin) {
  TempDir t;
  const fs::path dir = t / "Local/Corvalent/data";
  {
    auto o = open_ok(dir);
    apply_ok(o.store, sessions_batch(2, 1));
    checkpoint_wal(std::move(o.store));
  }
  // Another program (not Velquin) has the database open and is reading it.
  const fs::path db = dir / "velquin.db";
  // The child opens the database directly, without StoreLock, which is what makes it another
  // program to the purge. It writes "r" once its read is under way, then blocks until the parent
  // writes. A failed setup exits before the "r", so the parent's read_byte check fails.
  test_support::PipedChild holder([db](int requests, int answers) {
    auto conn = db::Connection::open(db);
    if (!conn || !conn->exec("BEGIN; SELECT COUNT(*) FROM sessions;")) ::_exit(2);
    auto st = conn->prepare("SELECT id FROM sessions");
    if (!st || !st->step()) ::_exit(2);  // a read in progress holds the engine's shared lock
    (void)!::write(answers, "r", 1);
    char c;
    (void)!::read(requests, &c, 1);
  });
  char c = 0;
  ASSERT_TRUE(holder.read_byte(c) && c == 'r');
  const purge::PurgeReport r = purge::purge_sessions(t / "Local", false);
  EXPECT_TRUE(mentions(r.errors, db.string() + ": the file is in use by another program that has the session "
                                               "database open (not Velquin); close that program and try again"))
      << purge::report_json(r);
  // These checks are EXPECTs, so a mismatch still reaches the write below that releases the child.
  EXPECT_FALSE(mentions(r.errors, "running Velquin")) << purge::report_json(r);
  EXPECT_TRUE(fs::exists(db));
  ASSERT_TRUE(holder.write("x"));
  ASSERT_TRUE(holder.finish());
}

TEST(RefusalTexts, APurgeReportsTheLockFileARunningStoreMadeInAFolderPutInPlaceOfItsOwn) {
  TempDir t;
  const fs::path dir = t / "Local/Corvalent/data";
  // This store stays open through the purge, which must find the lock file held and not merely
  // left behind.
  auto o = open_ok(dir);
  apply_ok(o.store, sessions_batch(1, 1));
  // The data folder renamed away and an empty one made in its place; the running store makes
  // its lock file there again at its next command.
  fs::rename(dir, t / "moved");
  fs::create_directories(dir);
  // Called directly in place of a next command. The rename took the original lock file along to
  // "moved", so the one asserted below is newly made at the old path.
  o.store.lock.keep_lock_file();
  ASSERT_TRUE(fs::exists(dir / "velquin.db.lock"));

  const purge::PurgeReport r = purge::purge_sessions(t / "Local", false);
  EXPECT_TRUE(mentions(r.kept, (dir / "velquin.db.lock").string() +
                                   " (held by a running Velquin that has the session database open; left in place: "
                                   "close Velquin and try again)"))
      << purge::report_json(r);
  EXPECT_TRUE(fs::exists(dir / "velquin.db.lock"));
  checkpoint_wal(std::move(o.store));
}
