// Known folders from the XDG environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/folders.h"
#include "test_support/other_account.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace platform::folders {
namespace {

namespace fs = std::filesystem;

using test_support::EnvVar;

std::string show(const vq::Result<fs::path, std::string>& r) { return r.ok() ? r.value().string() : "error: " + r.error(); }

TEST(Folders, XdgVariablesWithHomeFallback) {
  struct Case {
    const char* home;
    const char* config;
    const char* data;
    const char* runtime;
    std::string roaming, local, profile, run;
  } cases[] = {
      {"/home/u", nullptr, nullptr, "/run/user/1", "/home/u/.config", "/home/u/.local/share", "/home/u", "/run/user/1"},
      {"/home/u", "/cfg", "/dat", nullptr, "/cfg", "/dat", "/home/u", "error: XDG_RUNTIME_DIR is not set"},
      // Empty and relative values are ignored, as XDG requires.
      {"/home/u", "", "rel/dir", "rel", "/home/u/.config", "/home/u/.local/share", "/home/u",
       "error: XDG_RUNTIME_DIR is not set"},
      {nullptr, nullptr, "/dat", nullptr, "error: XDG_CONFIG_HOME and HOME are not set", "/dat", "error: HOME is not set",
       "error: XDG_RUNTIME_DIR is not set"},
      {nullptr, "/cfg", nullptr, nullptr, "/cfg", "error: XDG_DATA_HOME and HOME are not set", "error: HOME is not set",
       "error: XDG_RUNTIME_DIR is not set"},
  };
  for (const auto& c : cases) {
    EnvVar h("HOME", c.home), cf("XDG_CONFIG_HOME", c.config), d("XDG_DATA_HOME", c.data), r("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(show(roaming_app_data()), c.roaming);
    EXPECT_EQ(show(local_app_data()), c.local);
    EXPECT_EQ(show(profile_dir()), c.profile);
    EXPECT_EQ(show(runtime_dir()), c.run);
  }
}

TEST(Folders, DownloadsFromUserDirs) {
  test_support::TempDir temp("vq-folders");
  const fs::path home = temp.path();
  EnvVar h("HOME", home.c_str());
  EnvVar cf("XDG_CONFIG_HOME", nullptr);
  fs::create_directories(home / ".config");
  struct Case {
    const char* file;  // nullptr: no user-dirs.dirs
    fs::path expected;
  } cases[] = {
      {nullptr, home / "Downloads"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n", home / "Telechargements"},
      {"XDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", home / "Downloads"},
  };
  for (const auto& c : cases) {
    fs::remove(home / ".config" / "user-dirs.dirs");
    if (c.file) std::ofstream(home / ".config" / "user-dirs.dirs") << c.file;
    EXPECT_EQ(show(downloads_dir()), c.expected.string()) << (c.file ? c.file : "(none)");
  }
}

}  // namespace
}  // namespace platform::folders

namespace platform::folders {
namespace {

std::string show(const vq::Result<fs::path, InstanceDirProblem>& r) {
  return r.ok() ? r.value().string() : "error: " + r.error().text;
}

// The folder for the lock and the show socket is the same for every start of the user's,
// whatever the session says of its runtime folder (set, unset, relative, open to others, another
// account's): a private folder of the application's own in its state home, made for the purpose.
TEST(Folders, TheInstanceFolderIsTheSameWhateverTheRuntimeFolderIs) {
  test_support::TempDir top("vq-instance");
  const fs::path data = top.path() / "data";
  EnvVar d("XDG_STATE_HOME", data.c_str());
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  const fs::path own = data / "org.velquin.test" / (std::string("run-") + host);
  auto folder = [&](const char* name, unsigned mode) {
    const fs::path p = top.path() / name;
    fs::create_directories(p);
    ::chmod(p.c_str(), mode);
    return p;
  };
  const bool other = test_support::other_account::available();
  const fs::path theirs = folder("theirs", 0700);
  if (other) {
    EXPECT_EQ(::chown(theirs.c_str(), test_support::other_account::kUid, test_support::other_account::kUid), 0);
  }
  struct Case {
    const char* what;
    std::optional<std::string> runtime;
  } cases[] = {
      {"the user's own private folder", folder("run", 0700).string()},
      {"unset", std::nullopt},
      {"relative", std::string("run")},
      {"writable by everyone, sticky", folder("sticky", 01777).string()},
      {"writable by everyone", folder("open", 0777).string()},
      {"readable by others", folder("readable", 0755).string()},
      {"missing", (top.path() / "missing").string()},
      {"another account's", other ? std::optional<std::string>(theirs.string()) : std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvVar r("XDG_RUNTIME_DIR", c.runtime ? c.runtime->c_str() : nullptr);
    EXPECT_EQ(show(instance_dir("org.velquin.test")), own.string());
    EXPECT_TRUE(is_private_folder(own));
    EXPECT_TRUE(is_private_folder(own.parent_path()));
  }
  // Left open to others by anything earlier, the application's folder and its own are closed again.
  for (const fs::path& f : {own.parent_path(), own}) {
    ::chmod(f.c_str(), 0777);
    EXPECT_EQ(show(instance_dir("org.velquin.test")), own.string());
    EXPECT_TRUE(is_private_folder(f));
  }
}

// Another account made the folder, or the application's folder around it: it is never used, and
// the problem says which folder and that it is not the user's alone (the user is told of that).
// A folder that merely cannot be made is a problem of another kind.
TEST(Folders, AnInstanceFolderNotTheUsersAloneIsNotUsed) {
  test_support::TempDir top("vq-instance");
  const fs::path data = top.path() / "data";
  EnvVar d("XDG_STATE_HOME", data.c_str());
  EnvVar r("XDG_RUNTIME_DIR", nullptr);
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  const fs::path app = data / "org.velquin.test", own = app / (std::string("run-") + host);
  if (test_support::other_account::available()) {
    for (const fs::path& theirs : {own, app}) {
      SCOPED_TRACE(theirs.string());
      fs::remove_all(app);
      fs::create_directories(theirs);
      ::chmod(theirs.c_str(), 0700);
      ASSERT_EQ(::chown(theirs.c_str(), test_support::other_account::kUid, test_support::other_account::kUid), 0);
      auto got = instance_dir("org.velquin.test");
      ASSERT_FALSE(got.ok()) << got.value();
      EXPECT_EQ(got.error().folder, theirs);
      EXPECT_TRUE(got.error().not_users_alone);
      // Nothing was made inside another account's folder.
      if (theirs == app) {
        EXPECT_FALSE(fs::exists(own));
      }
    }
  }
  // No state home at all, or a file where the folder belongs: it cannot be made.
  fs::remove_all(app);
  {
    EnvVar none("XDG_STATE_HOME", nullptr);
    EnvVar home("HOME", nullptr);
    auto got = instance_dir("org.velquin.test");
    ASSERT_FALSE(got.ok());
    EXPECT_FALSE(got.error().not_users_alone);
  }
  fs::create_directories(data);
  std::ofstream(app) << "a file";
  auto got = instance_dir("org.velquin.test");
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().not_users_alone);
  EXPECT_EQ(got.error().folder, app);
}

}  // namespace
}  // namespace platform::folders
