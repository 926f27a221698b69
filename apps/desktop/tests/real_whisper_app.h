// What the tests of the application with whisper.cpp's own whisper-server share: the private
// folders and the servers' thread policy for one test, and a command call that waits for its
// answer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "test_support/real_whisper.h"
#include "test_support/scoped_env.h"

namespace real_whisper_app {

// The runtimes folder, no vendor folder and the settings file under `root`, the start at setup
// left to the test, and passive waits for the servers' threads; undone when the list goes.
inline std::vector<std::unique_ptr<test_support::EnvVar>> private_env(const std::filesystem::path& root,
                                                                      const std::filesystem::path& runtimes) {
  using test_support::EnvVar;
  std::vector<std::unique_ptr<EnvVar>> env;
  env.emplace_back(std::make_unique<EnvVar>("CVL_RUNTIMES_DIR", runtimes.c_str()));
  env.emplace_back(std::make_unique<EnvVar>("CVL_VENDOR", (root / "no-vendor").c_str()));
  env.emplace_back(std::make_unique<EnvVar>("CVL_SETTINGS", (root / "settings.toml").c_str()));
  env.emplace_back(std::make_unique<EnvVar>("CVL_NO_AUTOSTART", nullptr));  // the start at setup is tested
  env.emplace_back(std::make_unique<EnvVar>(test_support::kThreadWaitVariable, test_support::kThreadWaitPolicy));
  return env;
}

// `name` through the application's command table: whether it succeeded and its answer, which
// must come within `limit`.
inline std::pair<bool, desktop::ipc::Json> call(desktop::App& app, const std::string& name,
                                                const desktop::ipc::Json& args, std::chrono::seconds limit) {
  std::promise<std::pair<bool, std::string>> done;
  EXPECT_TRUE(app.commands().invoke(name, args.dump(), [&](bool ok, std::string t) { done.set_value({ok, t}); }));
  auto f = done.get_future();
  EXPECT_EQ(f.wait_for(limit), std::future_status::ready) << name;
  auto [ok, text] = f.get();
  return {ok, desktop::ipc::Json::parse(text)};
}

}  // namespace real_whisper_app
