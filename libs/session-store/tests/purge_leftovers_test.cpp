// What an install killed half-way leaves in the runtimes folder is Velquin's to purge.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include "session_store/purge.h"
#include "test_support.h"
#include "test_support/install_records.h"

using namespace session_store::purge;
using session_store::testing::TempDir;
using session_store::testing::write_bytes;

TEST(PurgeLeftovers, StagingFoldersOfKilledInstallsGoWithTheRuntimesOnlyWithTheirMark) {
  TempDir t;
  const fs::path rt = t / "Local/Corvalent/runtimes";
  for (const char* d : {".staging-abc123/downloads", ".staging-other/work", ".staging-forged", "whisper/download",
                        ".stagingnot"}) {
    fs::create_directories(rt / d);
  }
  test_support::mark_staging(rt / ".staging-abc123");
  write_bytes(rt / ".staging-abc123/downloads/llama.zip", "half");
  // Another program's folder of that kind of name, and one whose mark is not in Velquin's words.
  write_bytes(rt / ".staging-other/work/data", "another program's");
  write_bytes(rt / ".staging-forged/.velquin-staging", "not Velquin's words");
  write_bytes(rt / "whisper/download/.ggml-base.en-a1b2c3.part", "half");
  write_bytes(rt / ".stagingnot/x", "x");
  // A staging folder an install is running in holds its mark locked: it stays.
  test_support::mark_staging(rt / ".staging-running");
  const int held = ::open((rt / ".staging-running/.velquin-staging").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const PurgeReport r = purge_runtimes({t / "Roaming", t / "Local"}, false);
  ::close(held);
  EXPECT_TRUE(r.errors.empty());
  auto has = [](const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
  };
  EXPECT_TRUE(has(r.deleted, (rt / ".staging-abc123").string() + " (folder with 2 files and 1 folder)"));
  EXPECT_FALSE(fs::exists(rt / ".staging-abc123"));
  for (const char* other : {".staging-other", ".staging-forged"}) {
    EXPECT_TRUE(has(r.kept, (rt / other).string() + " (not marked as a folder of Velquin's installs; left untouched)"))
        << other;
  }
  EXPECT_EQ(session_store::testing::read_bytes(rt / ".staging-other/work/data"), "another program's");
  EXPECT_TRUE(has(r.kept, (rt / ".staging-running").string() + " (an install is running in it; left in place)"));
  EXPECT_TRUE(fs::exists(rt / ".staging-running/.velquin-staging"));
  EXPECT_TRUE(has(r.kept, (rt / ".stagingnot").string() + " (not a Velquin runtime folder)"));
  // A temporary download is in no record: it stays, named.
  EXPECT_TRUE(has(r.kept, (rt / "whisper/download/.ggml-base.en-a1b2c3.part").string() +
                              " (not in Velquin's install or download records; left in place)"));
}
