// Settings edits of two Velquin processes at once, through velquin-dev cmd as real processes:
// every acknowledged change is in the file afterwards. Needs the private test services (the
// provider commands open the keyring); skipped without a session bus.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/settings.h"
#include "test_support/piped_child.h"
#include "test_support/shell.h"
#include "test_support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::shell_quote;

namespace {

// A velquin-dev cmd process that reads its requests from a pipe (so that both processes are
// started before either gets its first request) and writes its answers to a file.
class DevProcess {
 public:
  DevProcess(const std::string& env, const fs::path& answers)
      : child_([&](int requests, int) {
          const int out = ::open(answers.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          if (out < 0) ::_exit(126);
          ::dup2(requests, 0);
          ::dup2(out, 1);
          // The other process's request pipe stays out of this one, so it sees the end of them.
          ::close_range(3, ~0U, 0);
          const std::string command = env + " exec " + shell_quote(VELQUIN_DEV) + " cmd 2>/dev/null";
          ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
          ::_exit(127);
        }) {}
  bool send(const std::string& lines) { return child_.write(lines); }
  // Ends its requests and waits for it to exit; true when it exited with 0.
  bool finish() { return child_.finish(); }

 private:
  test_support::PipedChild child_;
};

class SettingsDevCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the private test services (keyring)";
    dir = temp_.emplace("vq-settings-edits").path();
  }
  std::string env() const {
    return "CVL_SETTINGS=" + shell_quote((dir / "Corvalent" / "settings.toml").string()) +
           " CVL_KEYSTORE_SERVICE=" + shell_quote("velquin-settings-edits-" + std::to_string(::getpid())) +
           " CVL_NO_AUTOSTART=1";
  }
  static std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::optional<test_support::TempDir> temp_;  // made once the test is not skipped
  fs::path dir;
};

json keyless_profile(const std::string& id) {
  return {{"id", id},           {"name", "Profile " + id}, {"protocol", "openai-chat"},
          {"base_url", "http://127.0.0.1:9/v1"}, {"model", "m"},        {"uses_api_key", false}};
}

}  // namespace

TEST_F(SettingsDevCmd, TwoProcessesAddingProfilesAtOnceKeepAllOfThem) {
  constexpr int kEach = 60;
  DevProcess a(env(), dir / "a.jsonl"), b(env(), dir / "b.jsonl");
  std::string requests[2];
  for (int k = 0; k < 2; k++)
    for (int i = 0; i < kEach; i++)
      requests[k] += json{{"cmd", "providers_upsert"},
                          {"args", {{"profile", keyless_profile("p" + std::to_string(k) + "-" + std::to_string(i))}}}}
                         .dump() +
                     "\n";
  ASSERT_TRUE(a.send(requests[0]));
  ASSERT_TRUE(b.send(requests[1]));
  ASSERT_TRUE(a.finish());
  ASSERT_TRUE(b.finish());

  // Every change was acknowledged ...
  for (const char* answers : {"a.jsonl", "b.jsonl"}) {
    const auto lines = lines_of(dir / answers);
    ASSERT_EQ(lines.size(), size_t(kEach)) << answers;
    for (const auto& line : lines) ASSERT_EQ(line.rfind("{\"ok\":", 0), 0u) << line;
  }
  // ... and every one is in the file.
  auto loaded = settings::load_settings(dir / "Corvalent" / "settings.toml");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  std::vector<std::string> missing;
  for (int k = 0; k < 2; k++)
    for (int i = 0; i < kEach; i++) {
      const std::string id = "p" + std::to_string(k) + "-" + std::to_string(i);
      bool found = false;
      for (const auto& p : loaded.value().profiles) found |= p.id == id;
      if (!found) missing.push_back(id);
    }
  EXPECT_TRUE(missing.empty()) << missing.size() << " acknowledged profiles are missing, the first " << missing.front();
  EXPECT_EQ(loaded.value().profiles.size(), settings::default_settings().profiles.size() + 2 * kEach);
}
