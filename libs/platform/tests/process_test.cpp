// Child processes on the real system: argument vectors, streams, process groups, and that a
// child ends with the application even when the application is killed.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "test_support/other_account.h"
#include "test_support/processes.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace fs = std::filesystem;
using namespace platform::process;
using namespace std::chrono_literals;

namespace {

using test_support::process_gone;
using test_support::TempDir;
using test_support::wait_until;

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool wait_gone(pid_t pid, std::chrono::seconds limit = 20s) {
  return wait_until([pid] { return process_gone(pid); }, limit);
}

}  // namespace

TEST(SystemProcesses, ChildRunsInItsOwnGroupUntilStopped) {
  SystemProcesses procs;
  auto started = procs.spawn({"/bin/sleep", {"600"}, {}, std::nullopt});
  ASSERT_TRUE(started.ok()) << started.error();
  const auto pid = static_cast<pid_t>(started->pid);
  EXPECT_EQ(started->binding, "ok");
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgrp());
  EXPECT_TRUE(procs.alive(started->pid));

  procs.stop(started->pid);
  EXPECT_FALSE(procs.alive(started->pid));
  EXPECT_NE(::kill(-pid, 0), 0);  // the group is gone, and the child was reaped
  procs.stop(started->pid);       // twice is harmless
}

// Reaped by the application, so not even a zombie is left: the id is gone from the system.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(SystemProcesses, ChildThatEndsIsReapedAtOnceAndSaysHow) {
  SystemProcesses procs;
  auto quits = procs.spawn({"/bin/sh", {"-c", "exit 3"}, {}, std::nullopt});
  auto killed = procs.spawn({"/bin/sleep", {"600"}, {}, std::nullopt});
  ASSERT_TRUE(quits.ok() && killed.ok());
  EXPECT_EQ(procs.exit_reason(killed->pid), std::nullopt);  // still running
  ASSERT_EQ(::kill(static_cast<pid_t>(killed->pid), SIGKILL), 0);
  // Nobody asks about either child, yet neither stays behind as a zombie.
  EXPECT_TRUE(wait_until([&] { return reaped(static_cast<pid_t>(quits->pid)); }, 20s));
  EXPECT_TRUE(wait_until([&] { return reaped(static_cast<pid_t>(killed->pid)); }, 20s));
  EXPECT_EQ(procs.exit_reason(quits->pid), "exit code 3");
  EXPECT_EQ(procs.exit_reason(killed->pid), "killed by signal 9 (Killed)");
  EXPECT_FALSE(procs.alive(killed->pid));
  // Forgotten once stopped; an id that was never a child has nothing to say.
  procs.stop(quits->pid);
  EXPECT_EQ(procs.exit_reason(quits->pid), std::nullopt);
  EXPECT_EQ(procs.exit_reason(1), std::nullopt);
  // The watcher goes on serving starts after reaping.
  auto again = procs.spawn({"/bin/sleep", {"600"}, {}, std::nullopt});
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(procs.alive(again->pid));
  procs.stop(again->pid);
  EXPECT_TRUE(reaped(static_cast<pid_t>(again->pid)));
}

TEST(SystemProcesses, ArgumentsReachTheProgramVerbatimWithStreamsInTheLog) {
  TempDir dir;
  SystemProcesses procs;
  const fs::path log = dir.path() / "out.log";
  // Shell syntax means nothing: each argument arrives as one value.
  auto echo = procs.spawn({"/bin/echo", {"a b", "$HOME;x", "`id`", "'q'"}, {}, log});
  ASSERT_TRUE(echo.ok()) << echo.error();
  ASSERT_TRUE(wait_until([&] { return !procs.alive(echo->pid); }));
  EXPECT_EQ(read_text(log), "a b $HOME;x `id` 'q'\n");

  auto pwd = procs.spawn({"/bin/pwd", {}, dir.path(), log});
  ASSERT_TRUE(pwd.ok()) << pwd.error();
  ASSERT_TRUE(wait_until([&] { return !procs.alive(pwd->pid); }));
  EXPECT_EQ(read_text(log), "a b $HOME;x `id` 'q'\n" + fs::canonical(dir.path()).string() + "\n");

  // Without a log, standard input is empty and the output goes nowhere.
  auto cat = procs.spawn({"/bin/cat", {}, {}, std::nullopt});
  ASSERT_TRUE(cat.ok()) << cat.error();
  EXPECT_TRUE(wait_until([&] { return !procs.alive(cat->pid); }));
}

TEST(SystemProcesses, StartFailuresAreReportedAtOnce) {
  TempDir dir;
  SystemProcesses procs;
  struct Case {
    Command command;
    std::string error;
  };
  std::ofstream(dir.path() / "plain") << "not a program";
  const Case cases[] = {
      {{dir.path() / "missing", {}, {}, std::nullopt}, "could not start: No such file or directory"},
      // A bare name is not looked up on PATH.
      {{"sleep", {"1"}, {}, std::nullopt}, "could not start: No such file or directory"},
      {{dir.path() / "plain", {}, {}, std::nullopt}, "could not start: Permission denied"},
      {{"/bin/true", {}, dir.path() / "no-folder", std::nullopt},
       "could not start: cannot enter the folder " + (dir.path() / "no-folder").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = procs.spawn(c.command);
    ASSERT_FALSE(r.ok()) << c.command.program;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(SystemProcesses, StopEndsTheWholeGroup) {
  TempDir dir;
  SystemProcesses procs;
  const fs::path log = dir.path() / "grandchild";
  auto started = procs.spawn({"/bin/sh", {"-c", "sleep 600 & echo $! ; wait"}, {}, log});
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(wait_until([&] { return read_text(log).find('\n') != std::string::npos; }));
  const pid_t grandchild = std::stoi(read_text(log));
  EXPECT_EQ(::getpgid(grandchild), static_cast<pid_t>(started->pid));
  procs.stop(started->pid);
  EXPECT_TRUE(wait_gone(grandchild));
}

// A child that ends by itself takes its group with it: what it started in the background and
// left running ends as it is reaped, whether the watcher or a question about it notices the end.
TEST(SystemProcesses, AChildThatEndsLeavesNothingOfItsGroupRunning) {
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "noticed by alive()" : "noticed by the watcher");
    TempDir dir;
    SystemProcesses procs;
    const fs::path log = dir.path() / "background";
    // The background process is no child of the program's: a subshell started it and ended.
    auto started = procs.spawn({"/bin/sh", {"-c", "(sleep 600 & echo $!) ; exit 0"}, {}, log});
    ASSERT_TRUE(started.ok()) << started.error();
    if (asked) {
      ASSERT_TRUE(wait_until([&] { return !procs.alive(started->pid); }));
    } else {
      ASSERT_TRUE(wait_until([&] { return reaped(static_cast<pid_t>(started->pid)); }));
    }
    ASSERT_NE(read_text(log).find('\n'), std::string::npos);
    const pid_t background = std::stoi(read_text(log));
    EXPECT_TRUE(wait_gone(background)) << "the child's background process outlived it";
    EXPECT_EQ(procs.exit_reason(started->pid), "exit code 0");
    if (!process_gone(background)) ::kill(background, SIGKILL);
  }
}

TEST(SystemProcesses, ChildOutlivesTheCallingThreadButNotTheApplication) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    // The "application": starts a child from a short-lived thread, then is killed.
    SystemProcesses procs;
    std::uint32_t child = 0;
    std::thread([&] {
      auto r = procs.spawn({"/bin/sleep", {"600"}, {}, std::nullopt});
      if (r.ok()) child = r->pid;
    }).join();
    std::this_thread::sleep_for(300ms);
    const std::int64_t msg[2] = {child, procs.alive(child) ? 1 : 0};
    [[maybe_unused]] auto w = ::write(report[1], msg, sizeof msg);
    while (true) ::pause();
  }
  ::close(report[1]);
  std::int64_t msg[2] = {0, 0};
  ASSERT_EQ(::read(report[0], msg, sizeof msg), static_cast<ssize_t>(sizeof msg));
  ::close(report[0]);
  const auto child = static_cast<pid_t>(msg[0]);
  ASSERT_GT(child, 0);
  EXPECT_EQ(msg[1], 1) << "the child must survive the end of the thread that asked for it";

  ::kill(app, SIGKILL);
  int status = 0;
  ::waitpid(app, &status, 0);
  EXPECT_TRUE(wait_gone(child)) << "the child outlived the killed application";
  if (!process_gone(child)) ::kill(child, SIGKILL);
}

// The "application" runs in a process group of its own, as when started from a desktop or a
// shell, and starts one bound child and one detached program; then its whole group is killed.
TEST(SystemProcesses, DetachedProgramOutlivesTheKilledApplicationAndItsGroup) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    ::setpgid(0, 0);
    SystemProcesses procs;
    std::int64_t msg[2] = {0, 0};
    if (auto bound = procs.spawn({"/bin/sleep", {"600"}, {}, std::nullopt}); bound.ok()) msg[0] = bound->pid;
    if (auto detached = procs.spawn_detached({"/bin/sleep", {"600"}, {}, std::nullopt}); detached.ok()) msg[1] = *detached;
    [[maybe_unused]] auto w = ::write(report[1], msg, sizeof msg);
    while (true) ::pause();
  }
  ::setpgid(app, app);  // either side may get there first
  // A failed check must not leave the application's group running (it holds the test's output).
  struct GroupGuard {
    pid_t group;
    ~GroupGuard() {
      if (group > 0) {
        ::kill(-group, SIGKILL);
        ::waitpid(group, nullptr, 0);
      }
    }
  } guard{app};
  ::close(report[1]);
  std::int64_t msg[2] = {0, 0};
  ASSERT_EQ(::read(report[0], msg, sizeof msg), static_cast<ssize_t>(sizeof msg));
  ::close(report[0]);
  const auto bound = static_cast<pid_t>(msg[0]);
  const auto detached = static_cast<pid_t>(msg[1]);
  ASSERT_GT(bound, 0);
  ASSERT_GT(detached, 0);
  auto cleanup = [&] {
    if (!process_gone(detached)) ::kill(detached, SIGKILL);
  };

  // Not in the application's group or session, not its child, and holding nothing of its
  // files: the three standard streams on the null device and no other descriptor.
  EXPECT_NE(::getpgid(detached), app);
  EXPECT_NE(::getsid(detached), ::getsid(app));
  EXPECT_EQ(::getsid(detached), ::getpgid(detached));
  std::ifstream status("/proc/" + std::to_string(detached) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("PPid:", 0) == 0) {
      EXPECT_NE(std::stoi(line.substr(5)), app) << line;
    }
  }
  // The program may still be starting (its loader opens and closes libraries), so its
  // descriptors are read until they settle; one that closes while being read is skipped.
  auto open_fds = [&] {
    std::vector<std::pair<std::string, std::string>> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(detached) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code link_ec;
      const auto target = fs::read_symlink(it->path(), link_ec);
      if (!link_ec) found.emplace_back(it->path().filename().string(), target.string());
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  const std::vector<std::pair<std::string, std::string>> only_null{
      {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
  auto fds = open_fds();
  for (int i = 0; i < 100 && fds != only_null; ++i) {
    std::this_thread::sleep_for(20ms);
    fds = open_fds();
  }
  EXPECT_EQ(fds, only_null);

  ::kill(-app, SIGKILL);
  int st = 0;
  ::waitpid(app, &st, 0);
  guard.group = 0;
  // The bound child ends with the application; by then a group kill or a parent-death signal
  // would have reached the detached program too.
  EXPECT_TRUE(wait_gone(bound)) << "the bound child outlived the killed application";
  EXPECT_FALSE(process_gone(detached)) << "the detached program ended with the application";
  cleanup();
}

TEST(SystemProcesses, DetachedStartRunsTheProgramOrSaysWhyItCannot) {
  TempDir dir;
  SystemProcesses procs;
  const fs::path out = dir.path() / "out";
  // A script that notes its arguments and folder, then stays running as a server would.
  const fs::path script = dir.path() / "serve.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << (dir.path() / "tmp").string() << "'\npwd >> '"
                        << (dir.path() / "tmp").string() << "'\nmv '" << (dir.path() / "tmp").string() << "' '"
                        << out.string() << "'\nexec sleep 600\n";
  fs::permissions(script, fs::perms::owner_all);
  auto started = procs.spawn_detached({script, {"serve", "a b;$X"}, dir.path(), std::nullopt});
  ASSERT_TRUE(started.ok()) << started.error();
  const auto pid = static_cast<pid_t>(*started);
  EXPECT_TRUE(wait_until([&] { return fs::exists(out); }));
  EXPECT_EQ(read_text(out), "serve|a b;$X|" + fs::canonical(dir.path()).string() + "\n");
  EXPECT_FALSE(procs.alive(*started));  // never one of the application's children
  procs.stop(*started);                 // nor stopped by it
  EXPECT_FALSE(process_gone(pid));
  ::kill(pid, SIGKILL);

  struct Case {
    Command command;
    std::string error;
  };
  std::ofstream(dir.path() / "plain") << "not a program";
  std::ofstream(dir.path() / "bad-interpreter") << "#!/nonexistent/sh\n";
  fs::permissions(dir.path() / "bad-interpreter", fs::perms::owner_all);
  const Case cases[] = {
      {{dir.path() / "missing", {"serve"}, {}, std::nullopt}, "could not start: No such file or directory"},
      {{"sleep", {"1"}, {}, std::nullopt}, "could not start: No such file or directory"},
      {{dir.path() / "plain", {}, {}, std::nullopt}, "could not start: Permission denied"},
      {{dir.path(), {}, {}, std::nullopt}, "could not start: Permission denied"},
      {{dir.path() / "bad-interpreter", {}, {}, std::nullopt}, "could not start: No such file or directory"},
      {{"/bin/true", {}, dir.path() / "no-folder", std::nullopt},
       "could not start: cannot enter the folder " + (dir.path() / "no-folder").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = procs.spawn_detached(c.command);
    ASSERT_FALSE(r.ok()) << c.command.program;
    EXPECT_EQ(r.error(), c.error) << c.command.program;
  }
}

TEST(FakeProcesses, RecordsAndFollowsItsChildren) {
  FakeProcesses fake;
  auto a = fake.spawn({"/x/llama-server", {"-m", "m.gguf"}, "/x", std::nullopt});
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(fake.alive(a->pid));
  EXPECT_EQ(fake.exit_reason(a->pid), std::nullopt);
  fake.exit(a->pid, "killed by signal 9 (Killed)");
  EXPECT_FALSE(fake.alive(a->pid));
  EXPECT_EQ(fake.exit_reason(a->pid), "killed by signal 9 (Killed)");
  fake.stop(a->pid);
  EXPECT_EQ(fake.exit_reason(a->pid), std::nullopt);
  fake.set_spawn_failure("could not start: nope");
  auto b = fake.spawn({"/x/whisper-server", {}, {}, std::nullopt});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "could not start: nope");
  EXPECT_EQ(fake.commands().size(), 2u);

  // Detached starts fail alike, are recorded apart, and are no children to follow or stop.
  auto c = fake.spawn_detached({"/x/ollama", {"serve"}, {}, std::nullopt});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "could not start: nope");
  fake.set_spawn_failure(std::nullopt);
  auto d = fake.spawn_detached({"/x/ollama", {"serve"}, {}, std::nullopt});
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(fake.alive(*d));
  EXPECT_EQ(fake.detached().size(), 2u);
  EXPECT_EQ(fake.detached().back().args, std::vector<std::string>{"serve"});
  EXPECT_EQ(fake.commands().size(), 2u);
}

// A program another account could swap for its own (it, a link on the way to it, or a folder
// above them is theirs or writable by others) is not run: what it would be given (a meeting's
// audio, for a speech server) would reach them. A folder shared on purpose with the sticky bit,
// as /tmp, leaves each entry to its owner and is allowed.
TEST(SystemProcesses, AProgramOtherAccountsCouldSwapIsNotRun) {
  namespace fs = std::filesystem;
  namespace other = test_support::other_account;
  TempDir top("vq-program");
  test_support::EnvVar home("HOME", top.path().c_str());
  auto script = [](const fs::path& p, unsigned mode) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    ::chmod(p.c_str(), mode);
  };
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& at)> make;  // the program to run
    std::string open;  // the folder or file the refusal names (relative to `at`); "" when it runs
    bool needs_other = false;
  };
  const std::vector<Case> cases = {
      {"a program of the user's alone", [&](const fs::path& at) { script(at / "bin/prog", 0700); return at / "bin/prog"; }, ""},
      {"a program in a folder writable by others",
       [&](const fs::path& at) {
         script(at / "bin/prog", 0700);
         ::chmod((at / "bin").c_str(), 0777);
         return at / "bin/prog";
       },
       "the folder bin"},
      {"a program in a folder writable by its group",
       [&](const fs::path& at) {
         script(at / "bin/prog", 0700);
         ::chmod((at / "bin").c_str(), 0770);
         return at / "bin/prog";
       },
       "the folder bin"},
      {"a folder writable by others further up",
       [&](const fs::path& at) {
         script(at / "up/bin/prog", 0700);
         ::chmod((at / "up").c_str(), 0777);
         return at / "up/bin/prog";
       },
       "the folder up"},
      {"a program writable by others",
       [&](const fs::path& at) { script(at / "bin/prog", 0777); return at / "bin/prog"; }, "bin/prog"},
      {"a link to a program in a folder writable by others",
       [&](const fs::path& at) {
         script(at / "open/prog", 0700);
         ::chmod((at / "open").c_str(), 0777);
         fs::create_directories(at / "bin");
         fs::create_symlink(at / "open/prog", at / "bin/prog");
         return at / "bin/prog";
       },
       "the folder open"},
      {"a link in a folder writable by others, to a program of the user's alone",
       [&](const fs::path& at) {
         script(at / "safe/prog", 0700);
         fs::create_directories(at / "open");
         ::chmod((at / "open").c_str(), 0777);
         fs::create_symlink(at / "safe/prog", at / "open/prog");
         return at / "open/prog";
       },
       "the folder open"},
      {"a program in a shared folder with the sticky bit",
       [&](const fs::path& at) {
         script(at / "shared/prog", 0700);
         ::chmod((at / "shared").c_str(), 01777);
         return at / "shared/prog";
       },
       ""},
      {"a program in a folder of another account's",
       [&](const fs::path& at) {
         script(at / "theirs/prog", 0755);
         ::chmod((at / "theirs").c_str(), 0755);
         (void)!::chown((at / "theirs").c_str(), other::kUid, other::kUid);
         return at / "theirs/prog";
       },
       "the folder theirs", true},
  };
  SystemProcesses procs;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_other && !other::available()) continue;
    const fs::path at = top.path() / std::to_string(n++);
    fs::create_directories(at);
    const fs::path program = c.make(at);
    auto started = procs.spawn({program, {}, {}, std::nullopt, std::nullopt});
    auto detached = procs.spawn_detached({program, {}, {}, std::nullopt, std::nullopt});
    if (c.open.empty()) {
      ASSERT_TRUE(started.ok()) << started.error();
      EXPECT_TRUE(detached.ok()) << detached.error();
      EXPECT_TRUE(wait_until([&] { return !procs.alive(started.value().pid); }));
      continue;
    }
    const std::string named = c.open.rfind("the folder ", 0) == 0
                                  ? "the folder " + (at / c.open.substr(11)).string()
                                  : (at / c.open).string();
    const std::string text = "could not start: Velquin will not run " + program.string() + ": " + named +
                             " can be changed by other accounts on this computer. Make it writable by you alone, or "
                             "move the program.";
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), text);
    ASSERT_FALSE(detached.ok());
    EXPECT_EQ(detached.error(), text);
  }
}
