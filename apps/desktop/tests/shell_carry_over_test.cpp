/*
 * Exercises the one-time copy of saved page data from the old identifier's folder to the new one,
 * and the choice of the folder that will hold such data. The fixture tests build a small tree
 * under a fresh temporary base, run the copy, then check its result code against what is on disk:
 * the new storage, the marker text file and the ".carrying-over" working folder. The two tests
 * outside the fixture go through process-wide environment variables, so they put these back or
 * clear them at the end.
 */
#include "shell/carry_over.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/files.h"
#include "test_support/other_account.h"
#include "test_support/temp_dir.h"

namespace fs = std::filesystem;
using desktop::shell::CarryOverLimits;
using desktop::shell::CarryOverResult;
using desktop::shell::carry_over_webview_storage;

namespace {

class CarryOverTest : public ::testing::Test {
 protected:

  fs::path old_storage() const { return base_ / "dev.corvalent.desktop/EBWebView/Default/Local Storage"; }
  fs::path new_storage() const { return base_ / "org.velquin.desktop/EBWebView/Default/Local Storage"; }
  fs::path marker() const { return base_ / "org.velquin.desktop/carried-over-from-previous-identifier.txt"; }

  // Parents are created first because an ofstream does not make directories. The stream is a
  // temporary, so the file is closed and complete before the next statement runs.
  void put(const fs::path& p, const std::string& contents) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contents;
  }
  // A failed read gives "<missing>", so an absent file shows up as an ordinary string mismatch.
  static std::string read(const fs::path& p) {
    auto r = platform::files::read_file(p);
    return r.ok() ? r.value() : std::string("<missing>");
  }

  // Must stay declared above base_: members are initialised in declaration order, and base_ takes
  // its path from here.
  test_support::TempDir dir_{"vq-carry"};
  const fs::path base_ = dir_.path();
};

TEST_F(CarryOverTest, CopiesStorageOnceWithMarkerAndSkipsLockFiles) {
  put(old_storage() / "leveldb/000003.log", "theme=dark");
  put(old_storage() / "leveldb/LOCK", "");
  put(old_storage() / "LOCK", "");
  // Differs from the skipped LOCK only in case, which pins the name match as case-sensitive.
  put(old_storage() / "lock", "kept");
  EXPECT_EQ(carry_over_webview_storage(base_), CarryOverResult::Copied);

  EXPECT_EQ(read(new_storage() / "leveldb/000003.log"), "theme=dark");
  EXPECT_EQ(read(new_storage() / "lock"), "kept");
  EXPECT_FALSE(fs::exists(new_storage() / "LOCK"));
  EXPECT_FALSE(fs::exists(new_storage() / "leveldb/LOCK"));
  EXPECT_FALSE(fs::exists(fs::path(new_storage().string() + ".carrying-over")));
  // Compared in full, down to the closing CRLF, so any rewording of the marker has to be made here
  // too.
  EXPECT_EQ(read(marker()),
            "The saved page data (theme, size, position, first-run flag) was COPIED from "
            "$XDG_DATA_HOME/dev.corvalent.desktop when the application identifier changed to "
            "org.velquin.desktop. The old folder was not changed and can be deleted by you at any time.\r\n");
  // The old folder is left as it was.
  EXPECT_EQ(read(old_storage() / "leveldb/000003.log"), "theme=dark");
  EXPECT_TRUE(fs::exists(old_storage() / "LOCK"));

  // Deleting the new storage later does not bring about a second copy: the marker stops it.
  fs::remove_all(new_storage());
  EXPECT_EQ(carry_over_webview_storage(base_), CarryOverResult::AlreadyThere);
  EXPECT_FALSE(fs::exists(new_storage()));
}

TEST_F(CarryOverTest, ExistingNewStorageIsNeverTouched) {
  put(old_storage() / "a", "old");
  put(new_storage() / "a", "new");
  EXPECT_EQ(carry_over_webview_storage(base_), CarryOverResult::AlreadyThere);
  EXPECT_EQ(read(new_storage() / "a"), "new");
  // Existing storage is enough by itself to give AlreadyThere; no marker is needed, and none is
  // added.
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(CarryOverTest, NoOldFolderWritesNothing) {
  EXPECT_EQ(carry_over_webview_storage(base_), CarryOverResult::NothingToCopy);
  EXPECT_FALSE(fs::exists(base_ / "org.velquin.desktop"));
}

TEST_F(CarryOverTest, LinksRefuseTheWholeCopy) {
  // A link inside the old storage.
  put(old_storage() / "a", "x");
  // One link rejects everything, including the ordinary file "a" beside it, and is reported with
  // the same TooLarge code as an exceeded limit.
  fs::create_symlink("/etc", old_storage() / "escape");
  EXPECT_EQ(carry_over_webview_storage(base_), CarryOverResult::TooLarge);
  EXPECT_FALSE(fs::exists(new_storage()));
  EXPECT_FALSE(fs::exists(marker()));

  // An old "Default" that is itself a link.
  fs::remove_all(base_ / "dev.corvalent.desktop");
  // Real data sits behind the link, so following it would give Copied; NothingToCopy shows that it
  // is not followed.
  put(base_ / "real/Default/Local Storage/a", "x");
  fs::create_directories(base_ / "dev.corvalent.desktop/EBWebView");
  fs::create_directory_symlink(base_ / "real/Default", base_ / "dev.corvalent.desktop/EBWebView/Default");
  EXPECT_EQ(carry_over_webview_storage(base_), CarryOverResult::NothingToCopy);
  EXPECT_FALSE(fs::exists(new_storage()));
}

TEST_F(CarryOverTest, LimitsOnFilesAndBytesAreInclusive) {
  // Each pair of cases isolates one limit. Five files of 10 bytes make 50, far below 1000, so only
  // the file count decides; four files of 25 bytes make 100, with 10 files allowed, so only the
  // byte total decides between 100 and 99.
  struct Case {
    int files;
    std::size_t bytes_each;
    CarryOverLimits limits;
    CarryOverResult expected;
  } cases[] = {
      {5, 10, {5, 1000}, CarryOverResult::Copied},   // exactly the file limit
      {6, 10, {5, 1000}, CarryOverResult::TooLarge}, // one file more
      {4, 25, {10, 100}, CarryOverResult::Copied},   // exactly the byte limit
      {4, 25, {10, 99}, CarryOverResult::TooLarge},  // one byte more than allowed
  };
  for (const auto& c : cases) {
    // Without a clean base, the storage and marker from an earlier Copied case would turn the next
    // result into AlreadyThere.
    fs::remove_all(base_);
    fs::create_directories(base_);
    for (int i = 0; i < c.files; ++i) put(old_storage() / ("f" + std::to_string(i)), std::string(c.bytes_each, 'x'));
    EXPECT_EQ(carry_over_webview_storage(base_, c.limits), c.expected) << c.files << " files";
    EXPECT_EQ(fs::exists(new_storage()), c.expected == CarryOverResult::Copied);
    EXPECT_EQ(fs::exists(marker()), c.expected == CarryOverResult::Copied);
  }
}

TEST_F(CarryOverTest, LeftoverTemporaryFolderIsReplacedByAFreshCopy) {
  put(old_storage() / "a", "fresh");
  const fs::path temp = new_storage().string() + ".carrying-over";
  // "stale" has no counterpart in the old storage, so merging into the leftover folder instead of
  // replacing it would carry it into the new storage.
  put(temp / "stale", "old run");
  EXPECT_EQ(carry_over_webview_storage(base_), CarryOverResult::Copied);
  EXPECT_EQ(read(new_storage() / "a"), "fresh");
  EXPECT_FALSE(fs::exists(new_storage() / "stale"));
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(CarryOverTest, AFileThatCannotBeCopiedFailsTheCopySoTheNextStartRetries) {
  put(old_storage() / "a", "x");
  put(old_storage() / "b", std::string(4096, 'y'));
  platform::files::set_write_fault_for_tests(100);  // the disk fills up during the copy
  EXPECT_EQ(carry_over_webview_storage(base_), CarryOverResult::Failed);
  // Switched off before the second attempt, which has to succeed, and before other tests in this
  // process write files.
  platform::files::set_write_fault_for_tests(-1);
  EXPECT_FALSE(fs::exists(new_storage()));
  EXPECT_FALSE(fs::exists(fs::path(new_storage().string() + ".carrying-over")));
  // A marker left by the failed run would make the next call return AlreadyThere, and the data
  // would never be carried over.
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(carry_over_webview_storage(base_), CarryOverResult::Copied);
  EXPECT_EQ(read(new_storage() / "b"), std::string(4096, 'y'));
}

TEST(CarryOverStartUp, SkippedWhenTheWebViewFolderVariableIsPresentEvenEmpty) {
  test_support::TempDir dir("vq-carry-env");
  const fs::path base = dir.path();
  fs::create_directories(base / "dev.corvalent.desktop/EBWebView/Default/Local Storage");
  std::ofstream(base / "dev.corvalent.desktop/EBWebView/Default/Local Storage/a") << "x";
  ::setenv("XDG_DATA_HOME", base.c_str(), 1);
  ::setenv("WEBVIEW2_USER_DATA_FOLDER", "", 1);
  // nullopt means no copy was attempted, unlike NothingToCopy. The old data is in place, as the
  // second call proves once the variable is unset.
  EXPECT_EQ(desktop::shell::carry_over_at_start_up(), std::nullopt);
  EXPECT_FALSE(fs::exists(base / "org.velquin.desktop"));
  ::unsetenv("WEBVIEW2_USER_DATA_FOLDER");
  EXPECT_EQ(desktop::shell::carry_over_at_start_up(), CarryOverResult::Copied);
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace

namespace {

// A folder made by the other account (uid 65534) before Velquin's first start.
bool make_as_other_account(const fs::path& dir, mode_t mode) {
  return test_support::other_account::make_folder_as_other(dir.c_str(), mode);
}

}  // namespace

TEST(WebviewFolder, AFolderAnotherAccountOwnsOrCanChangeIsNotUsedAndTheUserIsTold) {
  if (!test_support::other_account::available()) GTEST_SKIP() << test_support::other_account::skip_reason();
  test_support::TempDir dir("vq-webview");
  const fs::path home = dir.path() / "home", share = home / "share";
  fs::create_directories(share);
  ::chmod(dir.path().c_str(), 0711);  // the other account can pass through, and change nothing
  ::chmod(home.c_str(), 0711);
  ::chmod(share.c_str(), 0777);  // open to others, as under umask 000
  const char* old_home = std::getenv("HOME");
  // Copied into a string because the pointer from getenv may not survive the setenv below.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  // Needs share to be open to others at this point, since the other account creates the folder
  // inside it.
  ASSERT_TRUE(make_as_other_account(share / desktop::shell::kIdentifier, 0777));
  auto choice = desktop::shell::choose_webview_folder(share);
  ASSERT_TRUE(choice.refused);
  EXPECT_NE(choice.refused->find((share / desktop::shell::kIdentifier).string() + " belongs to another account ("),
            std::string::npos)
      << *choice.refused;
  // rfind with position 0 matches only at the start, so npos means the fallback folder lies
  // outside share.
  EXPECT_EQ(choice.folder.string().rfind(share.string(), 0), std::string::npos) << choice.folder;
  EXPECT_TRUE(fs::is_empty(share / desktop::shell::kIdentifier));  // nothing written there
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing.
  fs::remove_all(choice.folder, ec);

  // The user's own: the folder below it, for the user alone.
  fs::remove_all(share / desktop::shell::kIdentifier);
  ::chmod(share.c_str(), 0755);
  choice = desktop::shell::choose_webview_folder(share);
  EXPECT_FALSE(choice.refused);
  EXPECT_EQ(choice.folder, desktop::shell::webview_data_folder(share));
  struct stat st {};
  // Has to be an ASSERT: st starts zeroed, so after a failed stat the mode check below would pass
  // on an empty value.
  ASSERT_EQ(::stat(choice.folder.c_str(), &st), 0);
  // 077 covers the group and other bits: 0700 leaves 0, while 0755 would leave 055 and fail.
  EXPECT_EQ(st.st_mode & 077, 0u);
  // An unset HOME is unset again, not left as an empty string.
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
}
