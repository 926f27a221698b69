// Child processes on the real system: argument vectors, streams, process groups, and that a
// child ends with the application even when the application is killed.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace platform::process;
using namespace std::chrono_literals;

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vq-process-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gone, or a zombie waiting for whoever inherited it: either way it runs no more.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool wait_gone(pid_t pid, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

template <class F>
bool wait_until(F f, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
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

TEST(FakeProcesses, RecordsAndFollowsItsChildren) {
  FakeProcesses fake;
  auto a = fake.spawn({"/x/llama-server", {"-m", "m.gguf"}, "/x", std::nullopt});
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(fake.alive(a->pid));
  fake.exit(a->pid);
  EXPECT_FALSE(fake.alive(a->pid));
  fake.set_spawn_failure("could not start: nope");
  auto b = fake.spawn({"/x/whisper-server", {}, {}, std::nullopt});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "could not start: nope");
  EXPECT_EQ(fake.commands().size(), 2u);
}
