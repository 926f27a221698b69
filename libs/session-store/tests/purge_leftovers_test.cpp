// What an install killed half-way leaves in the runtimes folder is Velquin's to purge.
#include <gtest/gtest.h>

#include <algorithm>

#include "session_store/purge.h"
#include "test_support.h"

using namespace session_store::purge;
using session_store::testing::TempDir;
using session_store::testing::write_bytes;

TEST(PurgeLeftovers, StagingFoldersOfKilledInstallsGoWithTheRuntimes) {
  TempDir t;
  const fs::path rt = t / "Local/Corvalent/runtimes";
  for (const char* d : {".staging-abc123/downloads", "whisper/download", ".stagingnot"}) fs::create_directories(rt / d);
  write_bytes(rt / ".staging-abc123/downloads/llama.zip", "half");
  write_bytes(rt / ".staging-abc123/.lock", "");
  write_bytes(rt / "whisper/download/.ggml-base.en-a1b2c3.part", "half");
  write_bytes(rt / ".stagingnot/x", "x");
  const PurgeReport r = purge_runtimes({t / "Roaming", t / "Local"}, false);
  EXPECT_TRUE(r.errors.empty());
  auto has = [](const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
  };
  EXPECT_TRUE(has(r.deleted, (rt / ".staging-abc123").string() + " (folder with 2 files and 1 folder)"));
  EXPECT_TRUE(has(r.deleted, (rt / "whisper").string() + " (folder with 1 file and 1 folder)"));
  EXPECT_FALSE(fs::exists(rt / "whisper/download/.ggml-base.en-a1b2c3.part"));
  EXPECT_TRUE(has(r.kept, (rt / ".stagingnot").string() + " (not a Velquin runtime folder)"));
  EXPECT_FALSE(fs::exists(rt / ".staging-abc123"));
}
