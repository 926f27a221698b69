// The providers_* commands through the command table: argument reading, result shapes and
// rejection texts, over a private settings file and an in-memory key store.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "app/app.h"
#include "app/fake_ports.h"
#include "platform/secret_store.h"
#include "settings/keystore.h"
#include "test_support/temp_dir.h"

using namespace desktop;
using ipc::Json;
namespace fs = std::filesystem;

namespace {

// Builds an App over fake window and app ports and drives it through its command table by command
// name and JSON text, then checks the reply, the settings file and the key store behind it. The
// fixture points the settings path at a temporary folder and swaps the key store backend before
// the App is built; both are process-wide, so TearDown has to undo them. call() turns the callback
// reply into a plain result, and rejection() builds on it for commands expected to fail. A derived
// fixture takes the in-memory store away again and hides the session bus, so the same commands can
// be run with a key store that cannot be reached.
class ProvidersCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CVL_SETTINGS", (dir / "settings.toml").c_str(), 1);
    ::setenv("CVL_KEYSTORE_SERVICE", "velquin-tests", 1);
    // The fixture keeps its own reference to the store it installs, so a test can read what a
    // command wrote without going through the App.
    keys = platform::make_memory_secret_store();
    settings::keystore::set_backend_for_tests(keys);
    app = std::make_unique<App>(std::make_shared<FakeWindow>(), std::make_shared<FakeAppPort>());
  }
  // The App goes first, while its settings path and key store are still in place; the backend and
  // the variables are process-wide and would otherwise reach the next test.
  void TearDown() override {
    app.reset();
    settings::keystore::set_backend_for_tests(nullptr);
    ::unsetenv("CVL_SETTINGS");
    ::unsetenv("CVL_KEYSTORE_SERVICE");
  }
  // Runs one command and waits for its answer. The promise lets the same helper serve Sync
  // commands and AsyncBlocking ones, whose callback may run after invoke returns. Success and
  // rejection both arrive as JSON text, so the parse applies to either.
  std::pair<bool, Json> call(const std::string& name, const std::string& args = "{}") {
    std::promise<std::pair<bool, std::string>> done;
    // The callback writes to a local promise by reference, so it has to run once and before this
    // function returns; a second answer would throw from set_value.
    EXPECT_TRUE(app->commands().invoke(name, args, [&](bool ok, std::string text) { done.set_value({ok, text}); }));
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto [ok, text] = f.get();
    return {ok, Json::parse(text)};
  }
  // Unwraps a rejection that is a JSON string, so tests compare plain text without quotes; another
  // JSON value is dumped whole, which makes the mismatch readable.
  std::string rejection(const std::string& name, const std::string& args) {
    auto [ok, v] = call(name, args);
    EXPECT_FALSE(ok) << v.dump();
    return v.is_string() ? v.get<std::string>() : v.dump();
  }

  // Order of declaration matters from here: dir is initialised from temp_, and destruction runs in
  // reverse, so the folder outlives the members below it.
  test_support::TempDir temp_{"vq-providers-cmd"};
  const fs::path dir = temp_.path();
  std::shared_ptr<platform::SecretStore> keys;
  std::unique_ptr<App> app;
};

}  // namespace

TEST_F(ProvidersCommands, ModesOfTheEightCommands) {
  // These six are answered synchronously; the two checked after the loop are AsyncBlocking, which
  // is why call() waits on a future.
  for (const char* name : {"providers_list", "providers_upsert", "providers_remove", "providers_set_active",
                           "providers_set_key", "providers_set_auto_start"}) {
    EXPECT_EQ(app->commands().mode(name), ipc::Mode::Sync) << name;
  }
  EXPECT_EQ(app->commands().mode("providers_test"), ipc::Mode::AsyncBlocking);
  EXPECT_EQ(app->commands().mode("providers_health"), ipc::Mode::AsyncBlocking);
}

// Feeds in malformed profiles one at a time and compares the whole rejection. The first case lacks
// id, protocol and base_url, yet the text names just `id`, so the first missing field is the one
// reported. A null is refused for uses_api_key but accepted for language further down.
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
  // The whole text is compared, prefix included, so a change of wording in the argument reader
  // shows up here.
  for (const auto& c : cases) EXPECT_EQ(rejection("providers_upsert", c.args), prefix + c.detail) << c.args;
  // With the argument itself absent the detail differs from a missing field: it names the command
  // and the key, not a field of the profile.
  EXPECT_EQ(rejection("providers_upsert", "{}"),
            "invalid args `profile` for command `providers_upsert`: command providers_upsert missing required key profile");

  // The array form with the trailing values left to their defaults, and unknown keys dropped.
  auto [ok, view] = call("providers_upsert", R"({"profile":["w1","Speech","whisper-cpp","http://127.0.0.1:8092"]})");
  // Four values are enough where three were refused with "invalid length 3": the fourth, base_url,
  // has no default, while the remaining six of the ten elements do.
  ASSERT_TRUE(ok) << view.dump();
  auto [ok2, view2] = call("providers_upsert",
                           R"({"profile":{"id":"w2","name":"S","protocol":"whisper-cpp","base_url":"http://127.0.0.1:9","colour":"red","language":null}})");
  ASSERT_TRUE(ok2);
  // A profile with a new id is appended, so the one just saved is the last.
  const Json& last = view2["profiles"].back();
  // The expected text has its keys in alphabetical order, as the parsed Json prints them. Neither
  // `colour` nor the null `language` comes back, while model and uses_api_key show their defaults.
  EXPECT_EQ(last.dump(),
            R"({"base_url":"http://127.0.0.1:9","id":"w2","key_state":"none","model":"","name":"S","protocol":"whisper-cpp","uses_api_key":false})");
}

TEST_F(ProvidersCommands, ViewShapeAndRejections) {
  auto [ok, view] = call("providers_list");
  ASSERT_TRUE(ok);
  // No settings file has been written in this test's folder, so these four are the default
  // profiles.
  EXPECT_EQ(view["profiles"].size(), 4u);
  // The order on the wire is checked on the raw text.
  std::promise<std::string> raw;
  // call() would parse the reply and lose the order of its keys, so the text is taken straight
  // from the callback.
  app->commands().invoke("providers_list", "{}", [&](bool, std::string text) { raw.set_value(text); });
  const std::string text = raw.get_future().get();
  EXPECT_LT(text.find("\"profiles\""), text.find("\"active_chat\""));
  EXPECT_LT(text.find("\"active_chat\""), text.find("\"active_transcription\""));
  EXPECT_LT(text.find("\"active_transcription\""), text.find("\"auto_start_local\""));
  // The in-memory store starts empty, so a default profile that uses a key reports it as missing.
  EXPECT_NE(text.find(R"("uses_api_key":true,"key_state":"missing")"), std::string::npos) << text;

  EXPECT_EQ(rejection("providers_remove", R"({"id":"nope"})"), "no provider 'nope'");
  // Activating an unknown id is refused with the settings' own validation text, unlike the "no
  // provider" answer of remove and test.
  EXPECT_EQ(rejection("providers_set_active", R"({"id":"nope"})"), "invalid settings: no profile 'nope'");
  // The refusal quotes the profile's display name, not the id that was passed.
  EXPECT_EQ(rejection("providers_set_key", R"({"id":"llama-cpp-local","key":"k"})"),
            "'llama.cpp (local)' does not use an API key");
  EXPECT_EQ(rejection("providers_set_key", R"({"id":"openai-chat"})"),
            "invalid args `key` for command `providers_set_key`: command providers_set_key missing required key key");
  EXPECT_EQ(rejection("providers_set_auto_start", R"({"on":"yes"})"),
            "invalid args `on` for command `providers_set_auto_start`: invalid type: string \"yes\", expected a boolean");
  // Ids are matched with regard to case: `openai-chat` exists, `Openai-chat` does not.
  EXPECT_EQ(rejection("providers_test", R"({"id":"Openai-chat"})"), "no provider 'Openai-chat'");

  auto [stored, after] = call("providers_set_key", R"({"id":"openai-chat","key":"  sk-x  "})");
  ASSERT_TRUE(stored);
  // Blanks around the typed key are trimmed before storing. The service name comes from the
  // variable set in SetUp, and the account is "provider:" followed by the id.
  EXPECT_EQ(keys->get("velquin-tests", "provider:openai-chat").value(), "sk-x");
  EXPECT_EQ(after["profiles"][2]["key_state"], "stored");
}

TEST_F(ProvidersCommands, BrokenSettingsFileRejectsWithItsText) {
  // The array is left unclosed, so the TOML does not parse. The file is written after the App was
  // built, which shows that the commands read it when they are called. The temporary stream closes
  // at the end of the statement, so the bytes are on disk before the first command.
  std::ofstream(dir / "settings.toml") << "profiles = [";
  for (const char* name : {"providers_list", "providers_health"}) {
    const std::string text = rejection(name, "{}");
    // rfind with position 0 can match just at the start, so this tests the prefix and leaves the
    // parser's own wording open.
    EXPECT_EQ(text.rfind("could not parse settings: ", 0), 0u) << text;
  }
}

// A desktop without a Secret Service: no session bus at all.
class NoSecretService : public ProvidersCommands {
 protected:
  // The base SetUp comes first because it installs the in-memory store that is then removed.
  // Unsetting the bus address is not enough: D-Bus clients can fall back to a `bus` socket in
  // XDG_RUNTIME_DIR, so that points to the temporary folder.
  void SetUp() override {
    ProvidersCommands::SetUp();
    settings::keystore::set_backend_for_tests(nullptr);  // the system's store, which finds no bus
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  // The real bus becomes visible again after the base has destroyed the App.
  void TearDown() override {
    ProvidersCommands::TearDown();
    restore("DBUS_SESSION_BUS_ADDRESS", bus_);
    restore("XDG_RUNTIME_DIR", runtime_);
  }
  // Keeps "not set" apart from "set to an empty value", so restore() can put back either state.
  static std::optional<std::string> saved_env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) ::setenv(name, v->c_str(), 1);
    else ::unsetenv(name);
  }
  // These initialisers run when the fixture is constructed, before SetUp changes the variables, so
  // they hold the original values.
  std::optional<std::string> bus_ = saved_env("DBUS_SESSION_BUS_ADDRESS");
  std::optional<std::string> runtime_ = saved_env("XDG_RUNTIME_DIR");
};

TEST_F(NoSecretService, KeylessProfilesAreSavedAndMadeActive) {
  // The store is really out of reach here.
  auto store = settings::open_key_store();
  // Opening the store succeeds even without a bus; the failure appears when a key is read, as the
  // next line checks.
  ASSERT_TRUE(store.ok());
  ASSERT_FALSE(store.value().get_api_key("x").ok());

  // The Providers form: a keyless local speech server, new, then edited to another address.
  auto [ok, view] = call("providers_upsert",
                         R"({"profile":{"id":"mine","name":"Mine","protocol":"whisper-cpp","base_url":"http://127.0.0.1:8093"}})");
  ASSERT_TRUE(ok) << view.dump();
  EXPECT_EQ(view["profiles"].back()["key_state"], "none");
  EXPECT_FALSE(view.contains("notice"));
  for (const auto& p : view["profiles"]) {
    // The default cloud profiles' keys cannot be read: shown as missing, not an error.
    if (p["uses_api_key"] == true) {
      EXPECT_EQ(p["key_state"], "missing") << p["id"];
    }
  }
  auto [ok2, moved] = call("providers_upsert",
                           R"({"profile":{"id":"mine","name":"Mine","protocol":"whisper-cpp","base_url":"http://127.0.0.1:8094"}})");
  ASSERT_TRUE(ok2) << moved.dump();
  // The same change of address on a profile that uses a key does produce a notice, as the next
  // test shows; here there is no key to remove.
  EXPECT_FALSE(moved.contains("notice"));

  // The wizard: a keyless draft saved and made active.
  const Json draft = {{"preset_id", "whispercpp"}, {"id", "whisper-mine"}, {"name", "whisper.cpp"},
                      {"protocol", "whisper-cpp"}, {"base_url", "http://127.0.0.1:8095"}, {"model", "ggml-base.en.bin"},
                      {"language", "en"}, {"uses_api_key", false}, {"runtime", "whisper-cpp"},
                      {"timeout_secs", nullptr}, {"key", "typed but unused"}, {"reuse_key_from", nullptr}};
  // The draft carries a typed key but has uses_api_key false, so the key is ignored and the
  // unreachable store does not stop the save.
  auto [ok3, saved] = call("wizard_save", Json({{"draft", draft}, {"activate", true}}).dump());
  ASSERT_TRUE(ok3) << saved.dump();
  // A whisper-cpp profile becomes the active transcription provider.
  EXPECT_EQ(saved["active_transcription"], "whisper-mine");
  EXPECT_FALSE(saved.contains("notice"));
  // Reads the file back from disk, so the activation is shown to be saved and not just present in
  // the reply.
  auto s = settings::load_settings(dir / "settings.toml");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value().active_transcription, "whisper-mine");
}

TEST_F(NoSecretService, AKeyThatShouldGoButCannotIsSaidAndTheSaveStands) {
  // A profile that uses a key moves to another address: its old key should be deleted.
  std::ofstream(dir / "settings.toml")
      << "active_chat = \"cloud\"\n\n[[profiles]]\nid = \"cloud\"\nname = \"Cloud\"\nprotocol = \"openai-chat\"\n"
         "base_url = \"https://api.example.com/v1\"\nmodel = \"m\"\nuses_api_key = true\n";
  // The id matches the profile in the file, so this edits it in place and it stays at index 0. The
  // save succeeds although the old key cannot be deleted, and the notice carries that failure.
  auto [ok, view] = call("providers_upsert",
                         R"({"profile":{"id":"cloud","name":"Cloud","protocol":"openai-chat","base_url":"https://other.example.com/v1","model":"m","uses_api_key":true}})");
  ASSERT_TRUE(ok) << view.dump();
  EXPECT_EQ(view["profiles"][0]["base_url"], "https://other.example.com/v1");
  EXPECT_EQ(view["profiles"][0]["key_state"], "missing");
  ASSERT_TRUE(view["notice"].is_string());
  EXPECT_EQ(view["notice"].get<std::string>().rfind(
                "The provider is saved, but its old API key could not be removed from the key store (key store: ", 0),
            0u)
      << view["notice"];
  // The same through the wizard, without a typed key.
  const Json draft = {{"preset_id", nullptr}, {"id", "cloud"}, {"name", "Cloud"}, {"protocol", "openai-chat"},
                      {"base_url", "https://third.example.com/v1"}, {"model", "m"}, {"language", nullptr},
                      {"uses_api_key", true}, {"runtime", nullptr}, {"timeout_secs", nullptr}, {"key", nullptr},
                      {"reuse_key_from", nullptr}};
  auto [ok2, saved] = call("wizard_save", Json({{"draft", draft}, {"activate", false}}).dump());
  ASSERT_TRUE(ok2) << saved.dump();
  EXPECT_EQ(saved["profiles"][0]["base_url"], "https://third.example.com/v1");
  EXPECT_TRUE(saved["notice"].is_string());
}

// Unlike a failed deletion, a failed write of a newly typed key refuses the whole save.
TEST_F(NoSecretService, AKeyedSaveWhoseKeyCannotBeStoredChangesNothing) {
  // The user's settings, with a working local chat provider active (and their own layout).
  const std::string text =
      "# my providers\nactive_chat = \"local\"\nauto_start_local = false\n\n[[profiles]]\nid = \"local\"\n"
      "name = \"Local\"\nprotocol = \"openai-chat\"\nbase_url = \"http://127.0.0.1:8081/v1\"\nmodel = \"local\"\n";
  { std::ofstream(dir / "settings.toml", std::ios::binary) << text; }
  // Reads the raw bytes, so even a rewrite with equal values that dropped the comment or the blank
  // lines would count as a change.
  auto file = [&] {
    std::ifstream in(dir / "settings.toml", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  Json draft = {{"preset_id", "openai"}, {"id", "openai-chat"}, {"name", "OpenAI"}, {"protocol", "openai-chat"},
                {"base_url", "https://api.openai.com/v1"}, {"model", "gpt-4o-mini"}, {"language", nullptr},
                {"uses_api_key", true}, {"runtime", nullptr}, {"timeout_secs", nullptr}, {"key", "sk-typed-0001"},
                {"reuse_key_from", nullptr}};
  for (const bool activate : {true, false}) {
    const std::string refused = rejection("wizard_save", Json({{"draft", draft}, {"activate", activate}}).dump());
    EXPECT_EQ(refused.rfind("key store: ", 0), 0u) << refused;
    // The refusal must not repeat the key the user typed.
    EXPECT_EQ(refused.find("sk-typed"), std::string::npos) << refused;
    EXPECT_EQ(file(), text) << "a save that failed changed settings.toml";
  }

  // Saved without a key, the new provider is not told of an old key it never had.
  draft["key"] = nullptr;
  // With no key typed there is nothing to store, so the same draft that was refused above is now
  // saved, with a notice in place of an error.
  auto [ok, view] = call("wizard_save", Json({{"draft", draft}, {"activate", false}}).dump());
  ASSERT_TRUE(ok) << view.dump();
  EXPECT_EQ(view["active_chat"], "local");
  ASSERT_TRUE(view["notice"].is_string()) << view.dump();
  const std::string notice = view["notice"];
  EXPECT_EQ(notice.rfind("The provider is saved without an API key, and the key store could not be used (key store: ", 0),
            0u)
      << notice;
  EXPECT_EQ(notice.find("old API key"), std::string::npos) << notice;
  // The same through the Providers form.
  auto [ok2, upserted] = call("providers_upsert",
                              R"({"profile":{"id":"another","name":"Another","protocol":"openai-chat","base_url":"https://api.example.com/v1","model":"m","uses_api_key":true}})");
  ASSERT_TRUE(ok2) << upserted.dump();
  EXPECT_EQ(upserted["notice"].get<std::string>().find("old API key"), std::string::npos) << upserted["notice"];
}
