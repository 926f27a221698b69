#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "test_support/temp_dir.h"

namespace {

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
  EXPECT_NE(SingleInstance::socket_name("VelquinTest", dir_), SingleInstance::socket_name("VelquinTest", other_dir));
  EXPECT_NE(SingleInstance::socket_name("VelquinTest", dir_).find(std::to_string(::getuid())), std::string::npos);
}

TEST_F(SingleInstanceTest, UnusableRuntimeFolderGivesNoGuard) {
  EXPECT_EQ(SingleInstance::acquire("VelquinTest", "").state(), State::None);
  EXPECT_EQ(SingleInstance::acquire("VelquinTest", "relative/dir").state(), State::None);
  EXPECT_EQ(SingleInstance::acquire("VelquinTest", dir_ / "missing").state(), State::None);
  // A lock path that is a link is refused rather than followed.
  std::filesystem::create_symlink(dir_ / "elsewhere", dir_ / "VelquinTest.SingleInstance.lock");
  EXPECT_EQ(SingleInstance::acquire("VelquinTest", dir_).state(), State::None);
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
