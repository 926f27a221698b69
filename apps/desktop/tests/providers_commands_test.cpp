// The providers_* commands through the command table: argument reading, result shapes and
// rejection texts, over a private settings file and an in-memory key store.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "app/app.h"
#include "app/fake_ports.h"
#include "platform/secret_store.h"
#include "settings/keystore.h"
#include "test_support/temp_dir.h"

using namespace desktop;
using ipc::Json;
namespace fs = std::filesystem;

namespace {

class ProvidersCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CVL_SETTINGS", (dir / "settings.toml").c_str(), 1);
    ::setenv("CVL_KEYSTORE_SERVICE", "velquin-tests", 1);
    keys = platform::make_memory_secret_store();
    settings::keystore::set_backend_for_tests(keys);
    app = std::make_unique<App>(std::make_shared<FakeWindow>(), std::make_shared<FakeAppPort>());
  }
  void TearDown() override {
    app.reset();
    settings::keystore::set_backend_for_tests(nullptr);
    ::unsetenv("CVL_SETTINGS");
    ::unsetenv("CVL_KEYSTORE_SERVICE");
  }
  std::pair<bool, Json> call(const std::string& name, const std::string& args = "{}") {
    std::promise<std::pair<bool, std::string>> done;
    EXPECT_TRUE(app->commands().invoke(name, args, [&](bool ok, std::string text) { done.set_value({ok, text}); }));
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto [ok, text] = f.get();
    return {ok, Json::parse(text)};
  }
  std::string rejection(const std::string& name, const std::string& args) {
    auto [ok, v] = call(name, args);
    EXPECT_FALSE(ok) << v.dump();
    return v.is_string() ? v.get<std::string>() : v.dump();
  }

  test_support::TempDir temp_{"vq-providers-cmd"};
  const fs::path dir = temp_.path();
  std::shared_ptr<platform::SecretStore> keys;
  std::unique_ptr<App> app;
};

}  // namespace

TEST_F(ProvidersCommands, ModesOfTheEightCommands) {
  for (const char* name : {"providers_list", "providers_upsert", "providers_remove", "providers_set_active",
                           "providers_set_key", "providers_set_auto_start"}) {
    EXPECT_EQ(app->commands().mode(name), ipc::Mode::Sync) << name;
  }
  EXPECT_EQ(app->commands().mode("providers_test"), ipc::Mode::AsyncBlocking);
  EXPECT_EQ(app->commands().mode("providers_health"), ipc::Mode::AsyncBlocking);
}

TEST_F(ProvidersCommands, ProfileArgumentIsReadLikeTheFile) {
  const std::string prefix = "invalid args `profile` for command `providers_upsert`: ";
  struct Case {
    const char* args;
    const char* detail;
  } cases[] = {
      {R"({"profile":{"name":"n"}})", "missing field `id`"},
      {R"({"profile":{"id":"a","name":"n","base_url":"http://127.0.0.1:1"}})", "missing field `protocol`"},
      {R"({"profile":{"id":"a","name":"n","protocol":"grpc","base_url":"x"}})",
       "unknown variant `grpc`, expected one of `openai-chat`, `openai-transcription`, `whisper-cpp`, "
       "`anthropic-messages`, `speechmatics`"},
      {R"({"profile":{"id":"a","name":"n","protocol":"whisper-cpp","base_url":"x","timeout_secs":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"profile":{"id":"a","name":"n","protocol":"whisper-cpp","base_url":"x","uses_api_key":null}})",
       "invalid type: null, expected a boolean"},
      {R"({"profile":["a","n","whisper-cpp"]})", "invalid length 3, expected struct ProviderProfile with 10 elements"},
      {R"({"profile":"a"})", "invalid type: string \"a\", expected struct ProviderProfile"},
  };
  for (const auto& c : cases) EXPECT_EQ(rejection("providers_upsert", c.args), prefix + c.detail) << c.args;
  EXPECT_EQ(rejection("providers_upsert", "{}"),
            "invalid args `profile` for command `providers_upsert`: command providers_upsert missing required key profile");

  // The array form with the trailing values left to their defaults, and unknown keys dropped.
  auto [ok, view] = call("providers_upsert", R"({"profile":["w1","Speech","whisper-cpp","http://127.0.0.1:8092"]})");
  ASSERT_TRUE(ok) << view.dump();
  auto [ok2, view2] = call("providers_upsert",
                           R"({"profile":{"id":"w2","name":"S","protocol":"whisper-cpp","base_url":"http://127.0.0.1:9","colour":"red","language":null}})");
  ASSERT_TRUE(ok2);
  const Json& last = view2["profiles"].back();
  EXPECT_EQ(last.dump(),
            R"({"base_url":"http://127.0.0.1:9","id":"w2","key_state":"none","model":"","name":"S","protocol":"whisper-cpp","uses_api_key":false})");
}

TEST_F(ProvidersCommands, ViewShapeAndRejections) {
  auto [ok, view] = call("providers_list");
  ASSERT_TRUE(ok);
  EXPECT_EQ(view["profiles"].size(), 4u);
  // The order on the wire is checked on the raw text.
  std::promise<std::string> raw;
  app->commands().invoke("providers_list", "{}", [&](bool, std::string text) { raw.set_value(text); });
  const std::string text = raw.get_future().get();
  EXPECT_LT(text.find("\"profiles\""), text.find("\"active_chat\""));
  EXPECT_LT(text.find("\"active_chat\""), text.find("\"active_transcription\""));
  EXPECT_LT(text.find("\"active_transcription\""), text.find("\"auto_start_local\""));
  EXPECT_NE(text.find(R"("uses_api_key":true,"key_state":"missing")"), std::string::npos) << text;

  EXPECT_EQ(rejection("providers_remove", R"({"id":"nope"})"), "no provider 'nope'");
  EXPECT_EQ(rejection("providers_set_active", R"({"id":"nope"})"), "invalid settings: no profile 'nope'");
  EXPECT_EQ(rejection("providers_set_key", R"({"id":"llama-cpp-local","key":"k"})"),
            "'llama.cpp (local)' does not use an API key");
  EXPECT_EQ(rejection("providers_set_key", R"({"id":"openai-chat"})"),
            "invalid args `key` for command `providers_set_key`: command providers_set_key missing required key key");
  EXPECT_EQ(rejection("providers_set_auto_start", R"({"on":"yes"})"),
            "invalid args `on` for command `providers_set_auto_start`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(rejection("providers_test", R"({"id":"Openai-chat"})"), "no provider 'Openai-chat'");

  auto [stored, after] = call("providers_set_key", R"({"id":"openai-chat","key":"  sk-x  "})");
  ASSERT_TRUE(stored);
  EXPECT_EQ(keys->get("velquin-tests", "provider:openai-chat").value(), "sk-x");
  EXPECT_EQ(after["profiles"][2]["key_state"], "stored");
}

TEST_F(ProvidersCommands, BrokenSettingsFileRejectsWithItsText) {
  std::ofstream(dir / "settings.toml") << "profiles = [";
  for (const char* name : {"providers_list", "providers_health"}) {
    const std::string text = rejection(name, "{}");
    EXPECT_EQ(text.rfind("could not parse settings: ", 0), 0u) << text;
  }
}
