// The transcripts on a computer shared with other accounts: the data folder, the database with
// its log and shared-memory files and the backups are the user's alone, also
// when the process's default mode would let others read them and when an earlier version left
// them open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "session_store/backups.h"
#include "session_store/files.h"
#include "test_support.h"

namespace session_store::testing {
namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 01000000;  // shows as missing
  return st.st_mode & 07777;
}

// The process's default leaves files readable to others, as a desktop session's does.
class UsualUmask {
 public:
  UsualUmask() : old_(::umask(022)) {}
  ~UsualUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(StoreModes, TheDatabaseItsSideFilesAndBackupsAreTheUsersAlone) {
  UsualUmask umask;
  TempDir t;
  const fs::path data = t / "Corvalent" / "data";
  {
    auto o = open_ok(data);
    apply_ok(o.store, sessions_batch(2, 3));
    auto backup = auto_backup(o.store, 10 * 86'400'000LL);
    ASSERT_TRUE(backup.ok() && *backup);
    EXPECT_EQ(mode_of(**backup), 0600u) << **backup;
    EXPECT_EQ(mode_of(data / "backups"), 0700u);
    // While the store is open its log and shared-memory files are there.
    for (const char* name : {"velquin.db", "velquin.db-wal", "velquin.db-shm"}) EXPECT_EQ(mode_of(data / name), 0600u) << name;
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(t / "Corvalent"), 0700u);
  }

  // Left open to others by an earlier version: closed at the next opening.
  fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  fs::permissions(data / "velquin.db", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::others_read);
  {
    auto o = open_ok(data);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "velquin.db"), 0600u);
    apply_ok(o.store, sessions_batch(1, 1, "later"));
    EXPECT_EQ(mode_of(data / "velquin.db-wal"), 0600u);
  }
}

}  // namespace
}  // namespace session_store::testing
