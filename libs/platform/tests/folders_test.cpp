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

// The folder for the lock and the show socket: the runtime folder only when it is the user's
// alone; otherwise (unset, relative, open to others, with the sticky bit or not, another
// account's) a private folder of the application's own in its data home, made for the purpose.
TEST(Folders, TheInstanceFolderIsTheRuntimeFolderOnlyWhenItIsTheUsersAlone) {
  test_support::TempDir top("vq-instance");
  const fs::path data = top.path() / "data";
  EnvVar d("XDG_DATA_HOME", data.c_str());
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
  if (other) EXPECT_EQ(::chown(theirs.c_str(), test_support::other_account::kUid, test_support::other_account::kUid), 0);
  struct Case {
    const char* what;
    std::optional<std::string> runtime;
    fs::path expected;
  } cases[] = {
      {"the user's own private folder", folder("run", 0700).string(), top.path() / "run"},
      {"unset", std::nullopt, own},
      {"relative", std::string("run"), own},
      {"writable by everyone, sticky", folder("sticky", 01777).string(), own},
      {"writable by everyone", folder("open", 0777).string(), own},
      {"readable by others", folder("readable", 0755).string(), own},
      {"missing", (top.path() / "missing").string(), own},
      {"another account's", other ? std::optional<std::string>(theirs.string()) : std::nullopt, own},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvVar r("XDG_RUNTIME_DIR", c.runtime ? c.runtime->c_str() : nullptr);
    EXPECT_EQ(show(instance_dir("org.velquin.test")), c.expected.string());
    EXPECT_TRUE(is_private_folder(c.expected));
  }
  // Left open to others by anything earlier, the application's folder is closed again.
  ::chmod(own.c_str(), 0777);
  EnvVar r("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(show(instance_dir("org.velquin.test")), own.string());
  EXPECT_TRUE(is_private_folder(own));
}

}  // namespace
}  // namespace platform::folders
