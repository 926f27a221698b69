// Known folders from the XDG environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/folders.h"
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
