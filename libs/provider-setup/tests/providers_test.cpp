// The Providers view's bodies over a private settings file and an in-memory key store.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "platform/files.h"
#include "provider_fixtures.h"
#include "provider_setup/providers.h"

using namespace provider_setup;
using namespace provider_setup::providers;
using namespace provider_tests;
using OJson = nlohmann::ordered_json;

namespace {

settings::ProviderProfile cloud(std::string id = "cloud", std::string base = "https://api.example.com/v1") {
  settings::ProviderProfile p;
  p.id = std::move(id);
  p.name = "Cloud";
  p.protocol = settings::Protocol::OpenAiChat;
  p.base_url = std::move(base);
  p.model = "m1";
  p.uses_api_key = true;
  return p;
}

settings::ProviderProfile speech(std::string id) {
  settings::ProviderProfile p;
  p.id = std::move(id);
  p.name = "Speech " + p.id;
  p.protocol = settings::Protocol::WhisperCppServer;
  p.base_url = "http://127.0.0.1:8092";
  return p;
}

const OJson& profile_of(const OJson& view, const std::string& id) {
  for (const auto& p : view["profiles"]) {
    if (p["id"] == id) return p;
  }
  static const OJson none;
  return none;
}

settings::Settings saved() {
  return settings::load_settings(settings::resolve_settings_path().value()).value();
}

}  // namespace

TEST(ProvidersView, DefaultsWithoutAFileAndNothingWritten) {
  PrivateSettings env;
  auto view = providers_list();
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(view.value()["active_chat"], "llama-cpp-local");
  EXPECT_EQ(view.value()["active_transcription"], "whisper-cpp-local");
  EXPECT_EQ(view.value()["auto_start_local"], true);
  EXPECT_FALSE(std::filesystem::exists(env.settings_file()));
  EXPECT_EQ(profile_of(view.value(), "llama-cpp-local")["key_state"], "none");
  // Absent optional keys are left out; key_state comes last.
  auto p = cloud();
  p.timeout_secs = 30;
  EXPECT_EQ(profile_json(p).dump(),
            R"({"id":"cloud","name":"Cloud","protocol":"openai-chat","base_url":"https://api.example.com/v1","model":"m1","uses_api_key":true,"timeout_secs":30})");
}

TEST(ProvidersView, UpsertKeepsPlacesAndFillsEmptyRoles) {
  PrivateSettings env;
  auto first = providers_upsert(speech("s1"));
  ASSERT_TRUE(first.ok()) << first.error();
  // The defaults already have both roles: nothing changes there.
  EXPECT_EQ(first.value()["active_transcription"], "whisper-cpp-local");
  auto s = saved();
  s.active_transcription.reset();
  ASSERT_TRUE(settings::save_settings(s, env.settings_file()).ok());
  ASSERT_TRUE(providers_upsert(speech("s2")).ok());
  auto again = providers_upsert(speech("s1"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value()["active_transcription"], "s2");
  std::vector<std::string> ids;
  for (const auto& p : again.value()["profiles"]) ids.push_back(p["id"]);
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[ids.size() - 2], "s1");
  EXPECT_EQ(ids.back(), "s2");

  auto bad = cloud("Upper");
  EXPECT_EQ(providers_upsert(bad).error(),
            "invalid settings: profile 'Upper': id must be 1-40 characters of a-z, 0-9, '-' or '_'");
  auto no_model = cloud("nomodel");
  no_model.model = "";
  EXPECT_EQ(providers_upsert(no_model).error(), "invalid settings: profile 'nomodel': model is required for this protocol");
}

TEST(ProvidersView, KeyStaysWithTheAddressItWasEnteredFor) {
  PrivateSettings env;
  ASSERT_TRUE(providers_upsert(cloud()).ok());
  ASSERT_TRUE(providers_set_key("cloud", "  sk-1  ").ok());
  EXPECT_EQ(env.key("cloud"), "sk-1");

  // Same scheme, host and port: the key stays.
  auto renamed = cloud("cloud", "https://api.example.com/v2");
  renamed.name = "Renamed";
  auto kept = providers_upsert(renamed);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(profile_of(kept.value(), "cloud")["key_state"], "stored");

  // Another host: the key goes once the settings are saved.
  auto moved = providers_upsert(cloud("cloud", "https://evil.example.net/v1"));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(profile_of(moved.value(), "cloud")["key_state"], "missing");
  EXPECT_EQ(env.key("cloud"), std::nullopt);

  // A new profile does not inherit a key left behind under its id.
  env.set_key("fresh", "orphan");
  auto fresh = providers_upsert(cloud("fresh"));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(profile_of(fresh.value(), "fresh")["key_state"], "missing");
  EXPECT_EQ(env.key("fresh"), std::nullopt);

  // A refused edit changes neither the file nor the key.
  env.set_key("fresh", "sk-2");
  auto invalid = cloud("fresh", "ftp://elsewhere");
  EXPECT_FALSE(providers_upsert(invalid).ok());
  EXPECT_EQ(env.key("fresh"), "sk-2");

  // A profile that uses no key leaves the store alone; when it takes up a key later, whatever
  // lay under its id (entered for who knows which address) is not inherited.
  auto keyless = cloud("fresh", "https://api.example.com/v1");
  keyless.uses_api_key = false;
  auto plain = providers_upsert(keyless);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain.value().contains("notice"));
  EXPECT_EQ(env.key("fresh"), "sk-2");
  auto keyed = providers_upsert(cloud("fresh", "https://api.example.com/v1"));
  ASSERT_TRUE(keyed.ok());
  EXPECT_EQ(profile_of(keyed.value(), "fresh")["key_state"], "missing");
  EXPECT_EQ(env.key("fresh"), std::nullopt);
}

TEST(ProvidersView, TheOldKeyComesBackWithTheOldAddressWhenTheNewKeyIsRefused) {
  PrivateSettings env;
  ASSERT_TRUE(providers_upsert(cloud()).ok());
  ASSERT_TRUE(providers_set_key("cloud", "sk-old").ok());
  const auto file_bytes = [] {
    std::ifstream in(settings::resolve_settings_path().value(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = file_bytes();

  // What the Providers form does: the profile moved to another server, its new key refused by
  // the key store, the profile put back as it was.
  ASSERT_TRUE(providers_upsert(cloud("cloud", "https://other.example.net/v1")).ok());
  EXPECT_EQ(env.key("cloud"), std::nullopt);
  EXPECT_FALSE(providers_set_key("cloud", std::string(1281, 'k')).ok());
  auto back = providers_upsert(cloud());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(profile_of(back.value(), "cloud")["key_state"], "stored");
  EXPECT_FALSE(back.value().contains("notice"));
  EXPECT_EQ(env.key("cloud"), "sk-old");
  EXPECT_EQ(file_bytes(), before);

  // Held only until the profile's next edit: an edit to a third address ends it, and so does a
  // key stored of its own.
  ASSERT_TRUE(providers_upsert(cloud("cloud", "https://other.example.net/v1")).ok());
  ASSERT_TRUE(providers_upsert(cloud("cloud", "https://third.example.net/v1")).ok());
  ASSERT_TRUE(providers_upsert(cloud()).ok());
  EXPECT_EQ(env.key("cloud"), std::nullopt);
  ASSERT_TRUE(providers_set_key("cloud", "sk-a").ok());
  ASSERT_TRUE(providers_upsert(cloud("cloud", "https://other.example.net/v1")).ok());
  ASSERT_TRUE(providers_set_key("cloud", "sk-b").ok());
  ASSERT_TRUE(providers_upsert(cloud()).ok());
  EXPECT_EQ(env.key("cloud"), std::nullopt);  // sk-b was for the other address; sk-a is not revived
}

TEST(ProvidersView, SetKeyTrimsAndABlankKeyIsRefused) {
  PrivateSettings env;
  ASSERT_TRUE(providers_upsert(cloud()).ok());
  ASSERT_TRUE(providers_set_key("cloud", "\t key \n").ok());
  EXPECT_EQ(env.key("cloud"), "key");
  EXPECT_EQ(providers_set_key("cloud", "   ").error(),
            "The API key for 'Cloud' is blank, so nothing was stored. Paste the key, or untick \"Requires an API key\" "
            "if this provider needs none.");
  EXPECT_EQ(env.key("cloud"), "key");
  EXPECT_EQ(providers_set_key("Cloud", "x").error(), "no provider 'Cloud'");
  EXPECT_EQ(providers_set_key("llama-cpp-local", "x").error(), "'llama.cpp (local)' does not use an API key");
}

// The server an address names decides whether a stored key stays: not the letter case of its
// host, the scheme's own port written out, or a trailing slash.
TEST(ProvidersView, AKeyStaysWhenTheAddressNamesTheSameServer) {
  PrivateSettings env;
  struct Case {
    const char* address;
    bool same_server;
  };
  for (const Case& c : {Case{"https://API.Example.COM/v1", true}, Case{"https://api.example.com:443/v1", true},
                        Case{"https://api.example.com/v1/", true}, Case{"HTTPS://api.example.com:0443/v1/", true},
                        Case{"https://api.example.com:8443/v1", false}, Case{"https://api.example.net/v1", false}}) {
    SCOPED_TRACE(c.address);
    ASSERT_TRUE(providers_upsert(cloud()).ok());
    ASSERT_TRUE(providers_set_key("cloud", "sk-1").ok());
    auto edited = providers_upsert(cloud("cloud", c.address));
    ASSERT_TRUE(edited.ok()) << edited.error();
    EXPECT_EQ(profile_of(edited.value(), "cloud")["key_state"], c.same_server ? "stored" : "missing");
    EXPECT_EQ(env.key("cloud"), c.same_server ? std::optional<std::string>("sk-1") : std::nullopt);
  }
  EXPECT_TRUE(same_key_address("http://LOCALHOST:80/v1", "http://localhost/v1"));
  EXPECT_FALSE(same_key_address("http://localhost:8080/v1", "http://localhost/v1"));
}

// The form's save refuses an English-only speech model for another language, as the wizard's
// does; the health of such a profile, saved before, says why it cannot work.
TEST(ProvidersView, AnEnglishOnlySpeechModelIsRefusedForAnotherLanguage) {
  PrivateSettings env;
  auto ears = speech("ears");
  ears.model = "ggml-tiny.en.bin";
  ears.language = "fr";
  const std::string refusal =
      "The speech model 'ggml-tiny.en.bin' only understands English, but this provider's language is 'fr'. Choose a "
      "multilingual speech model in Providers, or set the provider's language to English.";
  EXPECT_EQ(providers_upsert(ears).error(), refusal);
  for (const char* fits : {"en", "English", "auto"}) {
    ears.language = fits;
    EXPECT_TRUE(providers_upsert(ears).ok()) << fits;
  }
  auto s = saved();
  for (auto& p : s.profiles) {
    if (p.id == "ears") p.language = "fr";
  }
  ASSERT_TRUE(settings::save_settings(s, env.settings_file()).ok());
  auto health = providers_health(nullptr);
  ASSERT_TRUE(health.ok()) << health.error();
  bool seen = false;
  for (const auto& h : health.value()) {
    if (h.id != "ears") continue;
    seen = true;
    EXPECT_EQ(h.state, "failed");
    EXPECT_EQ(h.detail, refusal);
  }
  EXPECT_TRUE(seen);
}

// A blank key sent after a move neither removes anything nor ends the hold on the old key: the
// profile put back at its old address gets its key back.
TEST(ProvidersView, ABlankKeyAfterAMoveKeepsTheOldKeyHeld) {
  PrivateSettings env;
  ASSERT_TRUE(providers_upsert(cloud()).ok());
  ASSERT_TRUE(providers_set_key("cloud", "sk-old").ok());
  ASSERT_TRUE(providers_upsert(cloud("cloud", "https://other.example.net/v1")).ok());
  EXPECT_FALSE(providers_set_key("cloud", " ").ok());
  auto back = providers_upsert(cloud());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(env.key("cloud"), "sk-old");
}

TEST(ProvidersView, RemoveDropsKeyAndRecordOnlyAfterSaving) {
  PrivateSettings env;
  ASSERT_TRUE(providers_upsert(cloud()).ok());
  ASSERT_TRUE(providers_set_active("cloud").ok());
  env.set_key("cloud", "sk");
  std::ofstream(env.tests_file()) << R"({"cloud": {"ok": true, "at": 1, "fingerprint": "f", "message": "m"}})";

  // A settings file that cannot be replaced: the profile, its key and its record all stay.
  std::filesystem::permissions(env.dir(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  if (::geteuid() != 0) {
    EXPECT_FALSE(providers_remove("cloud").ok());
    EXPECT_EQ(env.key("cloud"), "sk");
    EXPECT_TRUE(records::load_test_records().count("cloud"));
  }
  std::filesystem::permissions(env.dir(), std::filesystem::perms::owner_all);

  auto removed = providers_remove("cloud");
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(removed.value()["active_chat"], nullptr);
  EXPECT_EQ(env.key("cloud"), std::nullopt);
  EXPECT_FALSE(records::load_test_records().count("cloud"));
  EXPECT_EQ(providers_remove("cloud").error(), "no provider 'cloud'");
}

TEST(ProvidersView, ActiveChoicesAndAutoStart) {
  PrivateSettings env;
  ASSERT_TRUE(providers_upsert(speech("s1")).ok());
  auto active = providers_set_active("s1");
  ASSERT_TRUE(active.ok());
  EXPECT_EQ(active.value()["active_transcription"], "s1");
  EXPECT_EQ(active.value()["active_chat"], "llama-cpp-local");
  EXPECT_EQ(providers_set_active("nobody").error(), "invalid settings: no profile 'nobody'");
  auto off = providers_set_auto_start(false);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off.value()["auto_start_local"], false);
  EXPECT_FALSE(saved().auto_start_local);
  // An edit that turns the active chat profile into a speech profile is refused at saving.
  auto turned = speech("llama-cpp-local");
  EXPECT_EQ(providers_upsert(turned).error(),
            "invalid settings: profile 'llama-cpp-local' cannot be used for chat");
}

TEST(ProvidersTest, SavedProfileIsTestedAndRecorded) {
  PrivateSettings env;
  const std::string key = "sk-echo-abcdef123456";
  LoopbackServer server([](const HttpRequest& req, Connection& c) {
    http_error(500, "{\"error\":{\"message\":\"you said " + req.header("Authorization") + "\"}}")(req, c);
  });
  auto p = cloud("echo", server.url() + "/v1");
  p.base_url = "http://localhost:" + std::to_string(server.port()) + "/v1";
  ASSERT_TRUE(providers_upsert(p).ok());
  ASSERT_TRUE(providers_set_key("echo", key).ok());
  auto r = providers_test("echo");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r.value().ok);
  EXPECT_EQ(r.value().message.rfind("The server answered HTTP 500: ", 0), 0u);
  const std::string file = platform::files::read_file(env.tests_file()).value();
  EXPECT_NE(file.find("\"echo\""), std::string::npos);
  EXPECT_EQ(file.find(key), std::string::npos) << file;
  EXPECT_EQ(providers_test("Echo").error(), "no provider 'Echo'");

  auto health = providers_health([&](const std::string&, const std::string& base) {
    EXPECT_NE(base, p.base_url) << "a key profile never asks its runtime";
    return std::nullopt;
  });
  ASSERT_TRUE(health.ok());
  bool found = false;
  for (const auto& h : health.value()) {
    if (h.id == "echo") {
      found = true;
      EXPECT_EQ(h.state, "failed");
      EXPECT_EQ(h.detail.find(key), std::string::npos);
    }
  }
  EXPECT_TRUE(found);
}

TEST(ProvidersTest, HealthAsksTheRuntimeOfKeylessLocalProfiles) {
  PrivateSettings env;
  std::vector<std::pair<std::string, std::string>> asked;
  auto health = providers_health([&](const std::string& runtime, const std::string& base) {
    asked.emplace_back(runtime, base);
    return records::RuntimeSummary{ProviderState::Installed, false, runtime + " is installed but not running."};
  });
  ASSERT_TRUE(health.ok()) << health.error();
  // The four defaults: two keyless local ones ask their runtime, the two OpenAI ones do not.
  ASSERT_EQ(health.value().size(), 4u);
  EXPECT_EQ(asked.size(), 2u);
  for (const auto& h : health.value()) {
    EXPECT_EQ(h.state, h.id.find("local") != std::string::npos ? "installed" : "key_missing") << h.id;
  }
  EXPECT_NE(std::find(asked.begin(), asked.end(), std::make_pair(std::string("llamacpp"),
                                                                 std::string("http://127.0.0.1:8081/v1"))),
            asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), std::make_pair(std::string("whisper-cpp"),
                                                                 std::string("http://127.0.0.1:8082"))),
            asked.end());
}

TEST(ProvidersTest, AServerOnThisComputerThatIsNoKnownRuntimeGoesByItsTest) {
  PrivateSettings env;
  settings::ProviderProfile mine;
  mine.id = "my-speech";
  mine.name = "My speech server";
  mine.protocol = settings::Protocol::OpenAiTranscription;
  mine.base_url = "http://127.0.0.1:9412/v1";
  mine.model = "whisper-1";
  auto named = mine;
  named.id = "named-custom";
  named.runtime = "custom";
  named.base_url = "http://localhost:9413/v1";
  auto other = named;
  other.id = "untested";
  ASSERT_TRUE(providers_upsert(mine).ok());
  ASSERT_TRUE(providers_upsert(named).ok());
  ASSERT_TRUE(providers_upsert(other).ok());
  check::TestResult passed;
  passed.ok = true;
  passed.message = "The service transcribed a real speech clip.";
  records::record_test_result(mine, passed);
  records::record_test_result(named, passed);

  std::vector<std::string> asked;
  auto health = providers_health([&](const std::string& runtime, const std::string&) {
    asked.push_back(runtime);
    return records::RuntimeSummary{ProviderState::Unavailable, false, runtime + " is not installed."};
  });
  ASSERT_TRUE(health.ok()) << health.error();
  std::map<std::string, records::ProviderHealth> by_id;
  for (const auto& h : health.value()) by_id[h.id] = h;
  for (const char* id : {"my-speech", "named-custom"}) {
    EXPECT_EQ(by_id[id].state, "tested") << id;
    EXPECT_EQ(by_id[id].label, "Tested") << id;
    EXPECT_EQ(by_id[id].detail, "The service transcribed a real speech clip.") << id;
  }
  EXPECT_EQ(by_id["untested"].state, "running");
  EXPECT_EQ(by_id["untested"].label, "Not tested");
  // Only the known runtimes of the defaults were asked.
  EXPECT_EQ(asked, (std::vector<std::string>{"llamacpp", "whisper-cpp"}));
}
