// settings.toml on disk: location, loading and saving.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/events.h"
#include "platform/files.h"
#include "settings/settings.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace settings {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

using test_support::EnvVar;

// Makes the parent folders first, since an ofstream does not create them and would fail without a
// word. Binary mode keeps the bytes exactly as given, which the byte order mark, CRLF and invalid
// UTF-8 cases rely on. The stream is a temporary, so the file is flushed and closed when the
// statement ends, before the caller loads it.
void write_raw(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A failed read turns into the text "<unreadable>" instead of stopping the test, so a comparison
// with the expected contents fails and shows that text.
std::string read_raw(const fs::path& p) {
  auto r = platform::files::read_file(p);
  return r.ok() ? r.value() : std::string("<unreadable>");
}

// Sorted because directory_iterator promises no order. Callers compare the whole vector, so a
// temporary file left behind shows up as an extra name.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The id is the caller's to vary: everything but id and protocol is fixed, and two profiles with
// the same id make the settings invalid.
ProviderProfile profile(std::string id, Protocol proto = Protocol::OpenAiChat) {
  ProviderProfile p;
  p.id = std::move(id);
  p.name = "Profile";
  p.protocol = proto;
  p.base_url = "http://127.0.0.1:8081/v1";
  p.model = "m";
  return p;
}

TEST(SettingsPath, FollowsConfigHomeAndOverride) {
  {
    // CVL_SETTINGS has to be unset here, because a value from the developer's shell would win in
    // resolve_settings_path. A null value given to EnvVar means unset.
    EnvVar a("XDG_CONFIG_HOME", "/cfg/home");
    EnvVar b("CVL_SETTINGS", nullptr);
    EXPECT_EQ(settings_path().value(), fs::path("/cfg/home/Corvalent/settings.toml"));
    EXPECT_EQ(resolve_settings_path().value(), fs::path("/cfg/home/Corvalent/settings.toml"));
  }
  {
    // Without XDG_CONFIG_HOME the folder comes from HOME plus ".config". The override changes
    // resolve_settings_path but not settings_path, which still gives the standard location.
    EnvVar a("XDG_CONFIG_HOME", nullptr);
    EnvVar h("HOME", "/home/u");
    EnvVar b("CVL_SETTINGS", "relative/my.conf");  // taken whole, unchecked
    EXPECT_EQ(settings_path().value(), fs::path("/home/u/.config/Corvalent/settings.toml"));
    EXPECT_EQ(resolve_settings_path().value(), fs::path("relative/my.conf"));
  }
  {
    EnvVar a("XDG_CONFIG_HOME", nullptr);
    EnvVar h("HOME", nullptr);
    EnvVar b("CVL_SETTINGS", nullptr);
    // The text is the same but the error types differ: settings_path returns an object with
    // message(), while resolve_settings_path returns the string itself.
    EXPECT_EQ(settings_path().error().message(), "settings file: XDG_CONFIG_HOME and HOME are not set");
    EXPECT_EQ(resolve_settings_path().error(), "settings file: XDG_CONFIG_HOME and HOME are not set");
  }
  // The extension is replaced, not appended to: "my.conf" loses ".conf" and becomes "my.toml.tmp",
  // and "plain", which has none, gains ".toml.tmp". The folder stays the same, so the later rename
  // stays within one directory.
  EXPECT_EQ(temporary_path_for("/d/settings.toml"), fs::path("/d/settings.toml.tmp"));
  EXPECT_EQ(temporary_path_for("/d/my.conf"), fs::path("/d/my.toml.tmp"));
  EXPECT_EQ(temporary_path_for("/d/plain"), fs::path("/d/plain.toml.tmp"));
  EXPECT_EQ(sibling_of_settings("/d/my.conf", "provider-tests.json"), fs::path("/d/provider-tests.json"));
}

TEST(LoadSettings, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  fs::path p = dir.path() / "absent" / "settings.toml";
  auto r = load_settings(p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), default_settings());
  EXPECT_EQ(r.value().active_chat, "llama-cpp-local");
  // Loading must stay a pure read: a folder created here would make a mere look at the settings
  // leave traces.
  EXPECT_FALSE(fs::exists(dir.path() / "absent"));
  // A file where a folder is expected counts as missing, too.
  write_raw(dir.path() / "file", "x");
  // The path runs through a regular file, which the system reports as "not a directory" rather
  // than "no such file"; both have to lead to the defaults.
  EXPECT_EQ(load_settings(dir.path() / "file" / "settings.toml").value(), default_settings());
}

TEST(LoadSettings, FileContents) {
  TempDir dir;
  fs::path p = dir.path() / "settings.toml";

  // An empty file is not a missing one. It loads as a document without profiles, where a missing
  // file would bring in the default ones.
  write_raw(p, "");
  auto empty = load_settings(p);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().profiles.empty());

  std::string doc = encode_settings(default_settings()).value();
  std::string crlf;
  // Each "\n" becomes "\r\n" and a byte order mark goes in front, as some editors save text. The
  // result must still equal the defaults, so neither may leak into a value.
  for (char c : doc) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write_raw(p, "\xEF\xBB\xBF" + crlf);
  EXPECT_EQ(load_settings(p).value(), default_settings());

  // The byte E9 opens a three-byte sequence in UTF-8, but a quote follows it. The text is refused
  // as a file error that names the path, not as a parse error.
  write_raw(p, "active_chat = \"caf\xE9\"\n");  // Latin-1, not UTF-8
  EXPECT_EQ(load_settings(p).error().message(),
            "settings file: " + p.string() + ": stream did not contain valid UTF-8");

  // Both tables are well formed on their own, so the document parses and it is the validation
  // after parsing that refuses the repeated id.
  write_raw(p,
            "[[profiles]]\nid='dup'\nname='A'\nprotocol='openai-chat'\nbase_url='http://localhost'\nmodel='m'\n"
            "[[profiles]]\nid='dup'\nname='B'\nprotocol='openai-chat'\nbase_url='http://localhost'\nmodel='m'\n");
  EXPECT_EQ(load_settings(p).error().message(), "invalid settings: duplicate profile id 'dup'");

  write_raw(p, "auto_start_local = 'no'\n");
  auto parse = load_settings(p);
  ASSERT_FALSE(parse.ok());
  EXPECT_EQ(parse.error().kind, SettingsError::Kind::Parse);
  // Column 20 is the start of the value: "auto_start_local" takes 16 characters and " = " three
  // more, so the opening quote is the 20th. The syntax is fine; the type, a string for a boolean,
  // is what fails.
  EXPECT_EQ(parse.error().message().rfind("could not parse settings: TOML parse error at line 1, column 20\n", 0), 0u)
      << parse.error().message();
}

TEST(LoadSettings, UnreadablePathIsAFileError) {
  TempDir dir;
  // Something exists at this path, so falling back to the defaults as for a missing file would
  // hide the problem. The expected text is built from strerror and EISDIR to follow the platform's
  // own wording and number.
  fs::create_directories(dir.path() / "settings.toml");  // a folder where the file should be
  auto r = load_settings(dir.path() / "settings.toml");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, SettingsError::Kind::File);
  EXPECT_EQ(r.error().message(), "settings file: " + (dir.path() / "settings.toml").string() + ": " +
                                     std::strerror(EISDIR) + " (os error " + std::to_string(EISDIR) + ")");
}

TEST(SaveSettings, CreatesFoldersAndLeavesOnlyTheTarget) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so the save has to create the whole chain of folders.
  fs::path p = dir.path() / "a" / "b" / "my.conf";
  Settings s = default_settings();
  s.meeting_detect = true;
  ASSERT_TRUE(save_settings(s, p).ok());
  EXPECT_EQ(entries(p.parent_path()), std::vector<std::string>{"my.conf"});
  EXPECT_EQ(load_settings(p).value(), s);
  // The bytes on disk are exactly what the encoder returns, with nothing added by the save.
  EXPECT_EQ(read_raw(p), encode_settings(s).value());
  // Replacing keeps working and still leaves no temporary file.
  s.meeting_detect = false;
  ASSERT_TRUE(save_settings(s, p).ok());
  EXPECT_EQ(entries(p.parent_path()), std::vector<std::string>{"my.conf"});
  EXPECT_EQ(load_settings(p).value(), s);
}

// A save killed while it writes leaves its temporary file under the name the purge of the
// settings knows: "settings.toml.tmp" beside the file, or the file's name with "toml.tmp".
TEST(SaveSettings, AKilledSaveLeavesTheTemporaryFileUnderItsKnownName) {
  for (const char* name : {"settings.toml", "my.conf"}) {
    TempDir dir;
    const fs::path p = dir.path() / name;
    ASSERT_TRUE(save_settings(default_settings(), p).ok());
    const std::string before = read_raw(p);
    Settings changed = default_settings();
    // The extra profile makes the new document differ from the old one, so the comparison with the
    // earlier bytes below can tell which of them is on disk.
    changed.profiles.push_back(profile("another"));

    // The save runs in a child because the file size limit is set for a whole process and its
    // signal kills it. Death by signal also means that no cleanup code runs, which is the very
    // state to be examined from the parent.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The kernel stops the process in the middle of its write once the file passes 64 bytes.
      rlimit none{0, 0}, small{64, 64};
      ::setrlimit(RLIMIT_CORE, &none);
      ::setrlimit(RLIMIT_FSIZE, &small);
      ::signal(SIGXFSZ, SIG_DFL);
      (void)save_settings(changed, p);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that exited normally was never cut off, and the checks below would then prove
    // nothing. This would happen if the encoded settings fitted into the 64 bytes.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << name << ": status " << status;

    std::vector<std::string> left = entries(dir.path());
    std::sort(left.begin(), left.end());
    // The expected names are written in sorted order: "settings.toml" is a prefix of
    // "settings.toml.tmp", and "my.conf" comes before "my.toml.tmp" since 'c' sorts before 't'.
    EXPECT_EQ(left, (std::vector<std::string>{name, temporary_path_for(p).filename().string()})) << name;
    EXPECT_EQ(read_raw(p), before) << name;
    // The next save takes the leftover's place and leaves only the file.
    ASSERT_TRUE(save_settings(changed, p).ok()) << name;
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{name});
    EXPECT_EQ(load_settings(p).value(), changed);
  }
}

// Whatever stands at the temporary name is replaced by a new file, never written through.
TEST(SaveSettings, TheTemporaryFileIsCreatedFreshWithoutFollowingALink) {
  TempDir dir;
  const fs::path p = dir.path() / "settings.toml";
  write_raw(dir.path() / "elsewhere", "not to be touched");
  // If the save opened this name as it stands, the settings would be written through the link into
  // "elsewhere".
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "settings.toml.tmp");
  ASSERT_TRUE(save_settings(default_settings(), p).ok());
  EXPECT_EQ(read_raw(dir.path() / "elsewhere"), "not to be touched");
  // symlink_status looks at the link itself; a plain exists would follow it and answer for the
  // file it points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "settings.toml.tmp")));
  EXPECT_EQ(load_settings(p).value(), default_settings());

  // A folder in the way fails the save and keeps the file.
  fs::create_directory(dir.path() / "settings.toml.tmp");
  Settings changed = default_settings();
  // One flipped flag is enough to tell the two versions apart when the file is loaded again after
  // the failed save.
  changed.meeting_detect = !changed.meeting_detect;
  auto r = save_settings(changed, p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, SettingsError::Kind::File);
  EXPECT_EQ(load_settings(p).value(), default_settings());
}

TEST(SaveSettings, InvalidSettingsWriteNothing) {
  TempDir dir;
  fs::path p = dir.path() / "new" / "settings.toml";
  Settings s = default_settings();
  // No default profile has this id, so validation fails. The check at the end shows that
  // validation comes before the folder is created.
  s.active_chat = "missing";
  auto r = save_settings(s, p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid settings: active chat profile 'missing' does not exist");
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
}

TEST(SaveSettings, InterruptedWriteKeepsTheOldFile) {
  TempDir dir;
  fs::path p = dir.path() / "settings.toml";
  Settings old = default_settings();
  ASSERT_TRUE(save_settings(old, p).ok());
  std::string before = read_raw(p);

  Settings changed = old;
  changed.profiles.push_back(profile("another"));
  for (long long cut : {0LL, 1LL, 100LL}) {
    // The fault stays set for the process until it is changed, so it is switched off with -1 right
    // after the save. An assertion that left the loop before that would pass the fault on to later
    // tests.
    platform::files::set_write_fault_for_tests(cut);
    auto r = save_settings(changed, p);
    platform::files::set_write_fault_for_tests(-1);
    ASSERT_FALSE(r.ok()) << cut;
    EXPECT_EQ(r.error().kind, SettingsError::Kind::File);
    EXPECT_EQ(r.error().message().rfind("settings file: ", 0), 0u);
    EXPECT_EQ(read_raw(p), before);
    // Unlike a killed save, one that fails and returns has removed its temporary file.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"settings.toml"});
  }
  // The same settings go through once the fault is off, so the failures above came from the fault
  // and not from the added profile.
  ASSERT_TRUE(save_settings(changed, p).ok());
  EXPECT_EQ(load_settings(p).value(), changed);
}

// A file the user can no longer load holds their hand edits: a save never wipes it.
TEST(SaveSettings, NeverReplacesAFileThatDoesNotLoad) {
  TempDir dir;
  fs::path p = dir.path() / "settings.toml";
  struct Case {
    std::string contents;
    std::string reason;
  } cases[] = {
      {"active_chat = = 'broken'\n", "could not parse settings: TOML parse error at line 1, column 15"},
      {"active_chat = 'nobody'\n", "invalid settings: active chat profile 'nobody' does not exist"},
      {"x = \"\xFF\"\n", "stream did not contain valid UTF-8"},
  };
  // The cases fail at different stages: syntax, validation and text encoding. In the first,
  // "active_chat = " takes 14 characters, so the second equals sign is at column 15.
  for (const auto& c : cases) {
    write_raw(p, c.contents);
    // Must be in place before the save, since it has to see the event that the refusal reports;
    // exactly one is expected under the "settings" target.
    diag::Capture capture;
    auto r = save_settings(default_settings(), p);
    ASSERT_FALSE(r.ok()) << c.contents;
    // The kind is File even where the cause is a parse or validation error: the settings passed in
    // are valid, and it is the file on disk that stands in the way.
    EXPECT_EQ(r.error().kind, SettingsError::Kind::File);
    EXPECT_NE(r.error().message().find("the existing file does not load and was left unchanged"), std::string::npos);
    EXPECT_NE(r.error().message().find(c.reason), std::string::npos) << r.error().message();
    EXPECT_EQ(read_raw(p), c.contents);
    EXPECT_EQ(capture.with_target("settings").size(), 1u);
  }
}

TEST(SaveSettings, ReplacesTheFileALinkNamesAndKeepsTheLink) {
  TempDir dir;
  fs::path real = dir.path() / "dotfiles" / "settings.toml";
  // The real file has to load, or the save would refuse to replace it. Empty settings do, and they
  // differ from what is saved below.
  write_raw(real, encode_settings(Settings{}).value());
  fs::path p = dir.path() / "config" / "settings.toml";
  fs::create_directories(p.parent_path());
  // The link's target is relative, so it counts from the "config" folder and not from the working
  // directory of the process.
  fs::create_symlink("../dotfiles/settings.toml", p);
  Settings s = default_settings();
  s.meeting_detect = true;
  auto r = save_settings(s, p);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // A rename onto the link's own name would have put a plain file in its place and left the real
  // file stale.
  EXPECT_TRUE(fs::is_symlink(p));
  EXPECT_EQ(read_raw(real), encode_settings(s).value());
  EXPECT_EQ(load_settings(p).value(), s);
  // The replacement happened in the real file's folder and left nothing behind.
  EXPECT_EQ(entries(real.parent_path()), std::vector<std::string>{"settings.toml"});
  EXPECT_EQ(entries(p.parent_path()), std::vector<std::string>{"settings.toml"});
}

TEST(SaveSettings, ConcurrentSavesEachLeaveACompleteFile) {
  TempDir dir;
  fs::path p = dir.path() / "settings.toml";
  std::vector<std::thread> threads;
  // Threads only count their failures; the check follows the joins, when all 40 saves are done.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        Settings s = default_settings();
        // Thread 0 adds one profile and thread 3 adds four, so the documents differ in length and
        // a mix of two writes would hardly load. Within one document the ids stay distinct.
        for (int k = 0; k <= t; ++k) s.profiles.push_back(profile("extra-" + std::to_string(k)));
        if (!save_settings(s, p).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Which save came last is open, so the test asks for a complete, valid file and not for
  // particular contents. All savers share one temporary name, as it depends on the path alone.
  auto loaded = load_settings(p);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"settings.toml"});
}

TEST(UpdateSettings, TwoProcessesEditingAtOnceKeepEachOthersChanges) {
  TempDir dir;
  const fs::path p = dir.path() / "Corvalent" / "settings.toml";
  constexpr int kEach = 25;
  int go[2];
  // The pipe is a starting gate: nothing is written to it, and a read returns once the last copy
  // of the write end is closed. That is why the children close theirs as well as the parent.
  ASSERT_EQ(::pipe(go), 0);
  pid_t pids[2];
  for (int k = 0; k < 2; k++) {
    pids[k] = ::fork();
    ASSERT_GE(pids[k], 0);
    if (pids[k] == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // both start when the pipe closes
      for (int i = 0; i < kEach; i++) {
        // Load, edit and save happen under one lock. With a separate load and save, one process
        // could write back a list read before the other's addition and lose it. The ids run from
        // "p0-0" to "p1-24" without repeats, so each call adds a profile.
        auto r = update_settings(p, [&](Settings& s) {
          return upsert_profile(s, profile("p" + std::to_string(k) + "-" + std::to_string(i)));
        });
        // _exit leaves the child without running the parent's test code or exit handlers; status 2
        // tells the parent that an edit failed.
        if (!r.ok()) ::_exit(2);
      }
      ::_exit(0);
    }
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto loaded = load_settings(p);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // Two processes with 25 edits each must add exactly 50 profiles to the defaults; a smaller
  // number means a lost update.
  EXPECT_EQ(loaded.value().profiles.size(), default_settings().profiles.size() + 2 * kEach);
}

TEST(UpdateSettings, TheFileIsReadUnderTheLockAndAFailedEditLeavesNothing) {
  TempDir dir;
  const fs::path p = dir.path() / "new" / "settings.toml";
  // A failed edit in a folder that did not exist leaves none behind.
  auto refused = update_settings(p, [](Settings& s) { return upsert_profile(s, profile("Not-Valid")); });
  ASSERT_FALSE(refused.ok());
  // The error returned by the edit function decides the kind: the edit was refused, and no file
  // operation failed.
  EXPECT_EQ(refused.error().kind, SettingsError::Kind::Invalid);
  EXPECT_FALSE(fs::exists(dir.path() / "new"));

  // What another writer saved before the lock was taken is what the edit starts from.
  Settings first = default_settings();
  first.profiles.push_back(profile("first"));
  ASSERT_TRUE(save_settings(first, p).ok());
  auto updated = update_settings(p, [](Settings& s) { return upsert_profile(s, profile("second")); });
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  // The file holds the defaults plus "first". An edit that started from the bare defaults would
  // end with one profile fewer than expected here.
  EXPECT_EQ(updated.value().profiles.size(), first.profiles.size() + 1);
  EXPECT_EQ(load_settings(p).value(), updated.value());

  // Saves of other threads wait for an edit in progress; the edit's own save does not.
  std::optional<SettingsEditLock> edit(std::in_place, p);
  // Set from the other thread and read here while it may still be running, hence atomic.
  std::atomic<bool> saved{false};
  std::thread other([&] {
    Settings s = default_settings();
    saved = save_settings(s, p).ok();
  });
  Settings mine = load_settings(p).value();
  mine.profiles.push_back(profile("third"));
  // This thread already holds the edit lock, so its own save must go through without waiting for
  // itself.
  ASSERT_TRUE(save_settings(mine, p).ok());
  // Does not depend on timing: the flag is false whether the other thread is waiting or has not
  // started yet.
  EXPECT_FALSE(saved.load());  // still waiting for the edit
  // The lock has to go before the join. In the other order this thread would wait for a save that
  // is itself waiting for the lock.
  edit.reset();
  other.join();
  EXPECT_TRUE(saved.load());
  EXPECT_EQ(load_settings(p).value(), default_settings());  // the other save came after the edit
}

}  // namespace
}  // namespace settings
