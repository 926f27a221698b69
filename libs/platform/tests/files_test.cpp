#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/events.h"
#include "platform/files.h"
#include "test_support/temp_dir.h"

namespace fs = std::filesystem;
using platform::files::read_file;
using platform::files::write_file_atomic;

namespace {
using test_support::TempDir;

size_t count_entries(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}
}  // namespace

TEST(SafeReplace, WritesCreatesParentsAndReplaces) {
  TempDir t;
  auto target = t.path() / "a" / "b" / "file.txt";
  ASSERT_TRUE(write_file_atomic(target, "first").ok());
  ASSERT_TRUE(write_file_atomic(target, "second, longer").ok());
  EXPECT_EQ(read_file(target).value(), "second, longer");
  EXPECT_EQ(count_entries(target.parent_path()), 1u) << "no temporary sibling left behind";
}

TEST(SafeReplace, FailingWriteKeepsOldFileAndLeavesNoTemporary) {
  TempDir t;
  auto target = t.path() / "settings.toml";
  ASSERT_TRUE(write_file_atomic(target, "old contents").ok());
  platform::files::set_write_fault_for_tests(3);
  auto r = write_file_atomic(target, "new contents that will not fit");
  platform::files::set_write_fault_for_tests(-1);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("settings.toml"), std::string::npos);
  EXPECT_EQ(read_file(target).value(), "old contents");
  EXPECT_EQ(count_entries(t.path()), 1u);
}

TEST(SafeReplace, RefusesSymlinkTarget) {
  TempDir t;
  auto real = t.path() / "real.txt";
  auto link = t.path() / "link.txt";
  ASSERT_TRUE(write_file_atomic(real, "untouched").ok());
  fs::create_symlink(real, link);
  auto r = write_file_atomic(link, "evil");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("symbolic link"), std::string::npos);
  EXPECT_EQ(read_file(real).value(), "untouched");
  EXPECT_TRUE(platform::files::is_symlink(link));
}

TEST(SafeReplace, KeepsExistingMode) {
  TempDir t;
  auto target = t.path() / "x";
  ASSERT_TRUE(write_file_atomic(target, "1").ok());
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(write_file_atomic(target, "2").ok());
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(Events, CaptureSeesFieldsAndRendersThem) {
  diag::Capture cap;
  diag::warn("app_core::live", "stream restarted", {{"source", "mic"}, {"attempt", 2}, {"ok", false}});
  auto evs = cap.with_target("app_core::live");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].field("attempt"), "2");
  EXPECT_EQ(cap.all_text(), "WARN app_core::live: stream restarted source=mic attempt=2 ok=false\n");
}
