#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>

#include "platform/folders.h"
#include "test_support/other_account.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace other = test_support::other_account;
using platform::SingleInstance;
using State = SingleInstance::State;

class SingleInstanceTest : public ::testing::Test {
 protected:
  test_support::TempDir temp_{"vq-single"};
  const std::filesystem::path& dir_ = temp_.path();
};

// Waits for one wait_show() result with a bound, so a fault fails instead of hanging.
std::optional<bool> wait_bounded(SingleInstance& guard, std::chrono::seconds limit = std::chrono::seconds(5)) {
  auto f = std::async(std::launch::async, [&] { return guard.wait_show(); });
  if (f.wait_for(limit) != std::future_status::ready) {
    guard.stop();
    f.wait();
    return std::nullopt;
  }
  return f.get();
}

TEST_F(SingleInstanceTest, SecondStartSignalsTheHolderAndGetsOther) {
  auto first = SingleInstance::acquire("VelquinTest", dir_);
  ASSERT_EQ(first.state(), State::Held);
  auto second = SingleInstance::acquire("VelquinTest", dir_);
  EXPECT_EQ(second.state(), State::Other);
  EXPECT_EQ(wait_bounded(first), std::optional<bool>(true));
}

TEST_F(SingleInstanceTest, SignalsBeforeTheFirstWaitAreServedOnceTogether) {
  auto first = SingleInstance::acquire("VelquinTest", dir_);
  ASSERT_EQ(first.state(), State::Held);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(SingleInstance::acquire("VelquinTest", dir_).state(), State::Other);
  }
  EXPECT_EQ(wait_bounded(first), std::optional<bool>(true));
  // All five were taken by that one wake-up; the next wait only ends by stop().
  first.stop();
  EXPECT_EQ(wait_bounded(first), std::optional<bool>(false));
}

TEST_F(SingleInstanceTest, NextStartHoldsTheGuardOnceTheHolderIsGone) {
  {
    auto first = SingleInstance::acquire("VelquinTest", dir_);
    ASSERT_EQ(first.state(), State::Held);
  }
  auto next = SingleInstance::acquire("VelquinTest", dir_);
  EXPECT_EQ(next.state(), State::Held);
  EXPECT_EQ(SingleInstance::acquire("VelquinTest", dir_).state(), State::Other);
  EXPECT_EQ(wait_bounded(next), std::optional<bool>(true));
}

TEST_F(SingleInstanceTest, GuardsAreSeparatedByNameAndRuntimeFolder) {
  auto a = SingleInstance::acquire("VelquinTest", dir_);
  ASSERT_EQ(a.state(), State::Held);
  auto other_dir = dir_ / "nested";
  std::filesystem::create_directory(other_dir);
  auto b = SingleInstance::acquire("VelquinTest", other_dir);
  EXPECT_EQ(b.state(), State::Held);
  auto c = SingleInstance::acquire("OtherName", dir_);
  EXPECT_EQ(c.state(), State::Held);
  EXPECT_NE(SingleInstance::socket_path("VelquinTest", dir_), SingleInstance::socket_path("VelquinTest", other_dir));
  // The socket is a file of the user's own runtime folder, for the user alone.
  struct stat st {};
  ASSERT_EQ(::lstat(SingleInstance::socket_path("VelquinTest", dir_).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Another account's program listens where a second start would send its signal: at the name
// any account could take (an abstract socket, as earlier versions used) and at the socket in a
// runtime folder it can write to. Neither gets the signal or the launcher's startup id.
TEST_F(SingleInstanceTest, AnotherAccountsSocketNeverReceivesTheStartupId) {
  if (!other::available()) GTEST_SKIP() << other::skip_reason();
  fs::permissions(dir_, fs::perms::all);
  auto fnv1a = [](std::string_view text) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
  };
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(dir_.string())));
  const std::string abstract_name = "VelquinTest.Show." + std::to_string(::getuid()) + "." + hash;
  const fs::path path = SingleInstance::socket_path("VelquinTest", dir_);
  auto listen_unix = [](const std::string& name, bool abstract) {
    return other::make_as_other([&] {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::memcpy(a.sun_path + (abstract ? 1 : 0), name.data(), name.size());
      const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0) return -1;
      if (!abstract) ::chmod(name.c_str(), 0666);
      return fd;
    });
  };
  const int squat_abstract = listen_unix(abstract_name, true);
  const int squat_path = listen_unix(path.string(), false);
  ASSERT_GE(squat_abstract, 0);
  ASSERT_GE(squat_path, 0);

  auto first = SingleInstance::acquire("VelquinTest", dir_);
  EXPECT_NE(first.state(), State::Other);
  // A second start of the user's: it finds the first one running, cannot reach it through the
  // other account's socket, and says so.
  EXPECT_EQ(SingleInstance::acquire("VelquinTest", dir_, "launcher-secret_TIME12345").state(), State::Unreached);
  // The second start has ended: whatever it sent is in the sockets' queues now.
  for (const int squat : {squat_abstract, squat_path}) {
    std::string got;
    ::fcntl(squat, F_SETFL, O_NONBLOCK);
    while (true) {
      const int c = ::accept4(squat, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) break;
      char buf[256];
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
      ::close(c);
    }
    EXPECT_EQ(got, "") << "another account's socket received the signal";
    ::close(squat);
  }
}

TEST_F(SingleInstanceTest, UnusableRuntimeFolderGivesNoGuard) {
  EXPECT_EQ(SingleInstance::acquire("VelquinTest", "").state(), State::None);
  EXPECT_EQ(SingleInstance::acquire("VelquinTest", "relative/dir").state(), State::None);
  EXPECT_EQ(SingleInstance::acquire("VelquinTest", dir_ / "missing").state(), State::None);
}

// A link where the lock belongs is not followed (its target is neither made nor opened) but
// replaced by the lock: the next start still finds the first one, which is shown.
TEST_F(SingleInstanceTest, ALinkAtTheLocksPlaceIsReplacedNotFollowed) {
  const fs::path lock = dir_ / "VelquinTest.SingleInstance.lock";
  for (const fs::path target : {dir_ / "elsewhere", dir_ / "a-file"}) {
    SCOPED_TRACE(target.filename().string());
    if (target.filename() == "a-file") std::ofstream(target) << "kept";
    fs::remove(lock);
    fs::create_symlink(target, lock);
    auto first = SingleInstance::acquire("VelquinTest", dir_);
    ASSERT_EQ(first.state(), State::Held);
    EXPECT_FALSE(fs::is_symlink(lock));
    EXPECT_EQ(fs::exists(target), target.filename() == "a-file");
    EXPECT_EQ(SingleInstance::acquire("VelquinTest", dir_).state(), State::Other);
    EXPECT_EQ(wait_bounded(first), std::optional<bool>(true));
  }
  std::ifstream in(dir_ / "a-file");
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "kept");
}

// The lock is held but nothing answers on the show socket (a holder that never opened it, or
// hangs): the second start cannot show it, and its state says so for the user to be told.
TEST_F(SingleInstanceTest, AHolderThatCannotBeReachedIsToldApart) {
  const fs::path lock = dir_ / "VelquinTest.SingleInstance.lock";
  const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(SingleInstance::acquire("VelquinTest", dir_).state(), State::Unreached);
  ::close(held);
}

// Another account holds the lock and listens on the show socket in a runtime folder shared with
// it: that folder is not used. The user's starts meet in a private folder of their own: one
// instance, shown by the second start, and the other account's socket gets nothing.
TEST_F(SingleInstanceTest, ARuntimeFolderNotTheUsersAloneIsNotUsed) {
  if (!other::available()) GTEST_SKIP() << other::skip_reason();
  fs::permissions(dir_, fs::perms::all);  // the other account reaches the shared folder
  const fs::path shared = dir_ / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(01777));
  const fs::path lock = shared / "Velquin.SingleInstance.lock";
  const fs::path sock = SingleInstance::socket_path("Velquin", shared);
  const int their_lock = other::make_as_other([&] {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? fd : -1;
  });
  const int their_socket = other::make_as_other([&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, sock.c_str(), sock.string().size());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) return -1;
    ::chmod(sock.c_str(), 0666);
    return fd;
  });
  ASSERT_GE(their_lock, 0);
  ASSERT_GE(their_socket, 0);
  test_support::EnvVar data("XDG_STATE_HOME", (dir_ / "data").c_str());
  for (const char* runtime : {shared.c_str(), static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(runtime ? "a shared runtime folder" : "no runtime folder");
    test_support::EnvVar run("XDG_RUNTIME_DIR", runtime);
    auto where = platform::folders::instance_dir("org.velquin.test");
    ASSERT_TRUE(where.ok()) << where.error().text;
    EXPECT_NE(where.value(), shared);
    EXPECT_TRUE(platform::folders::is_private_folder(where.value()));
    auto first = SingleInstance::acquire("Velquin", where.value());
    ASSERT_EQ(first.state(), State::Held);
    EXPECT_EQ(SingleInstance::acquire("Velquin", where.value(), "launcher-id").state(), State::Other);
    EXPECT_EQ(wait_bounded(first), std::optional<bool>(true));
  }
  ::fcntl(their_socket, F_SETFL, O_NONBLOCK);
  const int c = ::accept4(their_socket, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_LT(c, 0) << "the other account's socket was connected to";
  if (c >= 0) ::close(c);
  ::close(their_socket);
  ::close(their_lock);
}

// A second start from a launcher passes its startup notification id on with the signal (it holds
// the time of the user's action); an id that is not well formed is not passed on, but the signal
// still counts.
TEST_F(SingleInstanceTest, TheSignalCarriesTheSecondStartsStartupId) {
  const std::string longest(SingleInstance::kMaxStartupId, 'a');
  const struct {
    std::string sent, received;
  } cases[] = {
      {"xterm-4711-host-_TIME123456", "xterm-4711-host-_TIME123456"},
      {"", ""},
      {longest, longest},
      {longest + "a", ""},
      {"with space_TIME1", ""},
      {std::string("nul\0_TIME1", 10), ""},
      {"tab\t_TIME1", ""},
      {"\xc3\xa9_TIME1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    auto first = SingleInstance::acquire("VelquinTest", dir_);
    ASSERT_EQ(first.state(), State::Held);
    EXPECT_EQ(SingleInstance::acquire("VelquinTest", dir_, c.sent).state(), State::Other);
    std::string id = "stale";
    auto f = std::async(std::launch::async, [&] { return first.wait_show(&id); });
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(f.get());
    EXPECT_EQ(id, c.received);
  }
}

TEST_F(SingleInstanceTest, SignalsTogetherGiveTheLastStartupIdAmongThem) {
  auto first = SingleInstance::acquire("VelquinTest", dir_);
  ASSERT_EQ(first.state(), State::Held);
  for (const char* id : {"launch-1_TIME10", "launch-2_TIME20", ""}) {
    EXPECT_EQ(SingleInstance::acquire("VelquinTest", dir_, id).state(), State::Other);
  }
  std::string id;
  auto f = std::async(std::launch::async, [&] { return first.wait_show(&id); });
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_EQ(id, "launch-2_TIME20");
}

TEST_F(SingleInstanceTest, WaitOnAGuardThatIsNotHeldReturnsAtOnce) {
  auto first = SingleInstance::acquire("VelquinTest", dir_);
  auto second = SingleInstance::acquire("VelquinTest", dir_);
  ASSERT_EQ(second.state(), State::Other);
  EXPECT_FALSE(second.wait_show());
  second.stop();  // harmless
}

}  // namespace

namespace {

// The holder's note (its process, whether it has a tray icon) reaches the starts that find it,
// whether or not they could signal it; a new holder never passes on the note of one before it.
TEST_F(SingleInstanceTest, StartsThatFindTheHolderReadItsNote) {
  {
    auto first = SingleInstance::acquire("VelquinTest", dir_);
    ASSERT_EQ(first.state(), State::Held);
    EXPECT_EQ(first.holder_note(), "");
    first.set_note("pid=1\ntray\n");
    first.set_note("pid=1\n");  // replaced whole, never mixed with the one before
    auto second = SingleInstance::acquire("VelquinTest", dir_);
    EXPECT_EQ(second.state(), State::Other);
    EXPECT_EQ(second.holder_note(), "pid=1\n");
    second.set_note("pid=2\n");  // only the holder writes it
    EXPECT_EQ(SingleInstance::acquire("VelquinTest", dir_).holder_note(), "pid=1\n");
  }
  auto next = SingleInstance::acquire("VelquinTest", dir_);
  ASSERT_EQ(next.state(), State::Held);
  std::ifstream in(dir_ / "VelquinTest.SingleInstance.lock");
  std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(left, "") << "the note of the holder before";
  // A holder that cannot be reached: its note still tells who it is.
  const int held = ::open((dir_ / "Other.SingleInstance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(::write(held, "pid=7\n", 6), 6);
  auto unreached = SingleInstance::acquire("Other", dir_);
  EXPECT_EQ(unreached.state(), State::Unreached);
  EXPECT_EQ(unreached.holder_note(), "pid=7\n");
  ::close(held);
}

}  // namespace
