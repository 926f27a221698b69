// A writer killed in the middle of a large batch: on reopening, the batch is either wholly
// there or wholly absent, and everything committed before it is intact.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "session_store/sessions.h"
#include "session_store/store.h"
#include "test_support.h"

using namespace session_store;
using namespace session_store::testing;

namespace {

// Kills a process in the middle of one large transaction and checks what a fresh open finds. The
// parent commits a small base batch, then forks a child that opens the store itself, sends "g"
// through a pipe and applies the large batch. The parent watches the log's size and the pipe to
// choose the moment for SIGKILL, reaps the child, reopens the store and counts rows.
constexpr int kBigSessions = 40;
// 40 sessions of 400 entries with 2000 bytes each make 32 million bytes of text, well beyond the 8
// MiB of log the parent waits for.
constexpr int kBigEntries = 400;

Delta big_batch() {
  Delta d;
  const std::string text(2000, 'w');
  for (int s = 0; s < kBigSessions; s++) {
    SessionDelta sd;
    sd.meta = {{"id", "big" + std::to_string(s)}, {"title", "large"}};
    for (int e = 0; e < kBigEntries; e++)
      sd.entries_upsert.push_back({{"id", "e" + std::to_string(e)}, {"at", e}, {"kind", "line"}, {"text", text}});
    d.sessions.push_back(std::move(sd));
  }
  return d;
}

// Waits for one byte from the child; false on timeout.
bool read_byte(int fd, char& c, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  // Zero means timeout and a negative value an error. If the child exits early the pipe closes,
  // and the read below returns 0, which is also false.
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  return ::read(fd, &c, 1) == 1;
}

}  // namespace

TEST(KilledWriter, BatchIsWhollyThereOrWhollyAbsent) {
  TempDir t;
  {
    // Closed before the fork, because an SQLite connection must not be carried into a child
    // process.
    auto o = open_ok(t.path());
    apply_ok(o.store, sessions_batch(5, 10, "base"));
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto o = open_store(t.path(), migrations());
    if (!o) ::_exit(2);
    Delta d = big_batch();
    (void)!::write(fds[1], "g", 1);
    auto r = apply_delta(o->store, d);
    (void)!::write(fds[1], r ? "d" : "f", 1);
    ::_exit(0);
  }
  ::close(fds[1]);
  char c = 0;
  ASSERT_TRUE(read_byte(fds[0], c, 60'000)) << "the writer did not start";
  ASSERT_EQ(c, 'g');

  // Kill it once the uncommitted batch has visibly reached the log (or when it finished).
  const fs::path wal = t / "velquin.db-wal";
  bool finished = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    // On error file_size returns the largest possible value, so without the check of ec a log that
    // does not exist yet would pass as big enough.
    if (fs::file_size(wal, ec) > 8u * 1024 * 1024 && !ec) break;
    if (read_byte(fds[0], c, 0)) {
      finished = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  // Waiting for the child's end ensures that its file locks are gone before the store is reopened.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);

  auto o = open_ok(t.path());
  EXPECT_FALSE(o.report.recovery);
  EXPECT_TRUE(*quick_check(o.store.conn));
  const int64_t big = *db::query_int(o.store.conn, "SELECT COUNT(*) FROM sessions WHERE id LIKE 'big%'");
  const int64_t big_entries = *db::query_int(o.store.conn, "SELECT COUNT(*) FROM entries WHERE session_id LIKE 'big%'");
  EXPECT_TRUE((big == 0 && big_entries == 0) || (big == kBigSessions && big_entries == kBigSessions * kBigEntries))
      << big << " sessions, " << big_entries << " entries";
  if (!finished) {
    EXPECT_EQ(big, 0) << "killed before the commit, yet the batch is there";
  }
  EXPECT_EQ(*db::query_int(o.store.conn, "SELECT COUNT(*) FROM sessions WHERE id LIKE 'base%'"), 5);
  EXPECT_EQ(*db::query_int(o.store.conn, "SELECT COUNT(*) FROM entries WHERE session_id LIKE 'base%'"), 50);
}
