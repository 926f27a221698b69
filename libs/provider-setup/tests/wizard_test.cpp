// The wizard's bodies for drafts, keys, links, the first-run notice and the models folder,
// over a private settings file and an in-memory key store.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/opener.h"
#include "provider_fixtures.h"
#include "provider_setup/presets.h"
#include "provider_setup/providers.h"
#include "provider_setup/records.h"
#include "provider_setup/wizard.h"
#include "test_support/loopback_ports.h"
#include "test_support/temp_dir.h"

using namespace provider_setup;
using namespace provider_setup::wizard;
using namespace provider_tests;

namespace {

Draft draft(std::string id, std::string base, bool uses_key = true) {
  Draft d;
  d.preset_id = "openai";
  d.id = std::move(id);
  d.name = "Draft " + d.id;
  d.protocol = settings::Protocol::OpenAiChat;
  d.base_url = std::move(base);
  d.model = "m1";
  d.uses_api_key = uses_key;
  return d;
}

settings::Settings saved() { return settings::load_settings(settings::resolve_settings_path().value()).value(); }

const settings::ProviderProfile* saved_profile(const settings::Settings& s, const std::string& id) {
  for (const auto& p : s.profiles) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

}  // namespace

TEST(WizardDraft, ProfileFromDraft) {
  Draft d = draft("x", "  https://api.example.com/v1 \n");
  d.model = "  gpt  ";
  d.language = "   ";
  d.runtime = "custom";
  d.timeout_secs = 30;
  auto p = draft_to_profile(d);
  EXPECT_EQ(p.base_url, "https://api.example.com/v1");
  EXPECT_EQ(p.model, "gpt");
  EXPECT_EQ(p.language, std::nullopt);
  EXPECT_EQ(p.preset, "openai");
  EXPECT_EQ(p.runtime, "custom");
  EXPECT_EQ(p.timeout_secs, 30u);
  d.language = " en ";
  EXPECT_EQ(draft_to_profile(d).language, " en ");
}

TEST(WizardDraft, KeyOrderAndTheAddressItBelongsTo) {
  PrivateSettings env;
  settings::Settings s;
  settings::ProviderProfile chat;
  chat.id = "openai-chat";
  chat.name = "OpenAI";
  chat.base_url = "https://api.openai.com/v1";
  chat.model = "m";
  chat.uses_api_key = true;
  s.profiles.push_back(chat);
  auto evil = chat;
  evil.id = "mine";
  evil.base_url = "https://evil.example.net/v1";
  s.profiles.push_back(evil);
  env.set_key("openai-chat", "sk-openai");
  env.set_key("mine", "sk-mine");
  auto keys = settings::open_key_store().value();

  Draft d = draft("openai-transcription", "https://api.openai.com/v1/");
  d.key = "  typed  ";
  d.reuse_key_from = "openai-chat";
  EXPECT_EQ(resolve_draft_key(d, keys, s).value(), "typed");
  d.key = "   ";
  EXPECT_EQ(resolve_draft_key(d, keys, s).value(), "sk-openai");
  // The same address part over another scheme still counts as the same address for reuse.
  d.base_url = "http://api.openai.com/other";
  EXPECT_EQ(resolve_draft_key(d, keys, s).value(), "sk-openai");
  // Another host never receives the reused key.
  d.base_url = "https://elsewhere.example.com/v1";
  EXPECT_EQ(resolve_draft_key(d, keys, s).value(), std::nullopt);
  // The draft's own stored key only for the address its saved profile has.
  Draft own = draft("mine", "https://evil.example.net/v2");
  EXPECT_EQ(resolve_draft_key(own, keys, s).value(), "sk-mine");
  own.base_url = "https://api.openai.com/v1";
  EXPECT_EQ(resolve_draft_key(own, keys, s).value(), std::nullopt);
  // A key under an id no saved profile has is not taken over.
  env.set_key("orphan", "sk-orphan");
  EXPECT_EQ(resolve_draft_key(draft("orphan", "https://evil.example.net/v1"), keys, s).value(), std::nullopt);
  // A draft that uses no key never reads one, even with one typed.
  Draft keyless = draft("mine", "https://evil.example.net/v1", false);
  keyless.key = "typed";
  EXPECT_EQ(resolve_draft_key(keyless, keys, s).value(), std::nullopt);
  // A key left under the id of a saved profile that uses none, or offered by one, belongs to
  // no address: not taken.
  s.profiles[1].uses_api_key = false;
  EXPECT_EQ(resolve_draft_key(draft("mine", "https://evil.example.net/v1"), keys, s).value(), std::nullopt);
  s.profiles[0].uses_api_key = false;
  Draft reuse = draft("openai-transcription", "https://api.openai.com/v1/");
  reuse.reuse_key_from = "openai-chat";
  EXPECT_EQ(resolve_draft_key(reuse, keys, s).value(), std::nullopt);
}

TEST(WizardSave, StoresProfileThenKeyAndFillsAnEmptyRole) {
  PrivateSettings env;
  Draft d = draft("openai-chat", "https://api.openai.com/v1");
  d.key = " sk-typed ";
  auto view = wizard_save(d, false);
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(env.key("openai-chat"), "sk-typed");
  // The defaults already have an active chat profile: it stays.
  EXPECT_EQ(view.value()["active_chat"], "llama-cpp-local");
  auto s = saved();
  ASSERT_NE(saved_profile(s, "openai-chat"), nullptr);
  EXPECT_EQ(saved_profile(s, "openai-chat")->preset, "openai");

  auto active = wizard_save(d, true);
  ASSERT_TRUE(active.ok());
  EXPECT_EQ(active.value()["active_chat"], "openai-chat");

  // Without an active transcription profile the saved one fills the role.
  s = saved();
  s.active_transcription.reset();
  ASSERT_TRUE(settings::save_settings(s, env.settings_file()).ok());
  Draft speech = draft("ears", "http://127.0.0.1:8082", false);
  speech.preset_id = "whispercpp";
  speech.protocol = settings::Protocol::WhisperCppServer;
  speech.model = "";
  speech.language = "en";
  auto filled = wizard_save(speech, false);
  ASSERT_TRUE(filled.ok()) << filled.error();
  EXPECT_EQ(filled.value()["active_transcription"], "ears");
}

TEST(WizardSave, NoKeyIsStoredWhenTheSettingsCannotBeSaved) {
  PrivateSettings env;
  // A speech profile under the id of the active chat profile cannot be saved.
  Draft d = draft("llama-cpp-local", "https://api.example.com/v1");
  d.protocol = settings::Protocol::OpenAiTranscription;
  d.key = "sk-never";
  auto refused = wizard_save(d, false);
  EXPECT_EQ(refused.error(), "invalid settings: profile 'llama-cpp-local' cannot be used for chat");
  EXPECT_EQ(env.key("llama-cpp-local"), std::nullopt);
  // The settings load (a link to a file not made yet reads as no file) but cannot be written
  // where the link points: the profile is not saved, so its key is not stored either.
  std::filesystem::create_symlink("/proc/self/no-such-folder/settings.toml", env.settings_file());
  Draft blocked = draft("blocked", "https://api.example.com/v1");
  blocked.key = "sk-orphan-never";
  auto unsaved = wizard_save(blocked, true);
  ASSERT_FALSE(unsaved.ok());
  EXPECT_NE(unsaved.error().find("settings"), std::string::npos) << unsaved.error();
  EXPECT_EQ(env.key("blocked"), std::nullopt);
  // A key that was stored under the id before is put back as it was.
  env.set_key("blocked", "sk-before");
  ASSERT_FALSE(wizard_save(blocked, true).ok());
  EXPECT_EQ(env.key("blocked"), "sk-before");
  std::filesystem::remove(env.settings_file());
  // An invalid draft is refused before anything else.
  Draft bad = draft("Bad Id", "https://api.example.com/v1");
  EXPECT_EQ(wizard_save(bad, true).error(),
            "invalid settings: profile 'Bad Id': id must be 1-40 characters of a-z, 0-9, '-' or '_'");
}

namespace {

// A key store that reads but cannot store or delete anything (a locked or broken keyring).
class ReadOnlySecrets : public platform::SecretStore {
 public:
  vq::Result<std::vector<std::string>, platform::SecretError> list(std::string_view) override {
    return std::vector<std::string>{};
  }
  vq::Result<std::optional<std::string>, platform::SecretError> get(std::string_view, std::string_view) override {
    return std::optional<std::string>();
  }
  vq::Result<void, platform::SecretError> set(std::string_view, std::string_view, std::string_view) override {
    return vq::fail(platform::SecretError{platform::SecretError::Kind::Failure, "the keyring is locked"});
  }
  vq::Result<bool, platform::SecretError> remove(std::string_view, std::string_view) override {
    return vq::fail(platform::SecretError{platform::SecretError::Kind::Failure, "the keyring is locked"});
  }
};

}  // namespace

TEST(WizardSave, AKeyThatCannotBeStoredChangesNothing) {
  PrivateSettings env;
  // The user's settings, as written by hand (a comment and their own layout).
  const std::string text =
      "# mine\nactive_chat = \"local\"\n\n[[profiles]]\nid = \"local\"\nname = \"Local\"\n"
      "protocol = \"openai-chat\"\nbase_url = \"http://127.0.0.1:8081/v1\"\nmodel = \"m\"\n";
  { std::ofstream(env.settings_file(), std::ios::binary) << text; }
  settings::keystore::set_backend_for_tests(std::make_shared<ReadOnlySecrets>());
  auto read = [&] {
    std::ifstream in(env.settings_file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const bool activate : {true, false}) {
    Draft d = draft("cloud", "https://api.example.com/v1");
    d.key = "sk-typed";
    auto refused = wizard_save(d, activate);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("the keyring is locked"), std::string::npos) << refused.error();
    EXPECT_EQ(read(), text);
  }
  // Without a key to store the profile is saved; what could not be done is said, in words that
  // fit a provider that is new.
  Draft keyless = draft("cloud", "https://api.example.com/v1");
  auto saved = wizard_save(keyless, false);
  ASSERT_TRUE(saved.ok()) << saved.error();
  ASSERT_TRUE(saved.value().contains("notice"));
  const std::string notice = saved.value()["notice"];
  EXPECT_EQ(notice.rfind("The provider is saved without an API key, and the key store could not be used (", 0), 0u)
      << notice;
  EXPECT_EQ(notice.find("old API key"), std::string::npos) << notice;
}

TEST(WizardSave, MovedProfileLosesItsOldKey) {
  PrivateSettings env;
  Draft d = draft("mine", "https://one.example.com/v1");
  d.key = "sk-one";
  ASSERT_TRUE(wizard_save(d, false).ok());
  d.key.reset();
  d.name = "Renamed";
  ASSERT_TRUE(wizard_save(d, false).ok());
  EXPECT_EQ(env.key("mine"), "sk-one");
  d.base_url = "https://two.example.com/v1";
  auto moved = wizard_save(d, false);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(env.key("mine"), std::nullopt);
}

TEST(WizardTest, DraftIsTestedWithoutSavingAndRecorded) {
  PrivateSettings env;
  LoopbackServer server(chat_answer("ready"));
  Draft d = draft("draft-only", "http://localhost:" + std::to_string(server.port()) + "/v1");
  d.key = "sk-typed-123456";
  auto r = wizard_test(d);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value().ok);
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer sk-typed-123456");
  EXPECT_EQ(env.key("draft-only"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(env.settings_file()));
  EXPECT_TRUE(records::load_test_records().count("draft-only"));

  // A saved draft reads as tested at once; a typed-key draft that is refused reads no key.
  d.key = "   ";
  auto no_key = wizard_test(d);
  ASSERT_TRUE(no_key.ok());
  EXPECT_EQ(no_key.value().message, "No API key has been entered.");
}

TEST(WizardTest, LocalByAddressOrByLocalPreset) {
  Draft d = draft("x", "http://127.0.0.1:1/v1", false);
  EXPECT_TRUE(draft_is_local(d));
  d.base_url = "http://192.0.2.1:1234/v1";
  d.preset_id = "lmstudio";
  EXPECT_FALSE(draft_is_local(d));
  d.runtime = "lmstudio";
  EXPECT_TRUE(draft_is_local(d));
  d.preset_id = "openai";
  EXPECT_FALSE(draft_is_local(d));
  d.preset_id = "unknown";
  EXPECT_FALSE(draft_is_local(d));
}

TEST(WizardDiscoveryKey, PresetAndKeyChecks) {
  PrivateSettings env;
  Draft d = draft("openai-chat", "https://api.openai.com/v1");
  d.preset_id.reset();
  EXPECT_EQ(discovery_key(d).error(), "unknown provider preset");
  d.preset_id = "OpenAI";
  EXPECT_EQ(discovery_key(d).error(), "unknown provider preset");
  d.preset_id = "openai";
  EXPECT_EQ(discovery_key(d).error(), "Enter your API key first.");
  d.uses_api_key = false;
  d.key = "typed";
  EXPECT_EQ(discovery_key(d).error(), "Enter your API key first.");
  d.uses_api_key = true;
  EXPECT_EQ(discovery_key(d).value().key, "typed");
  d.preset_id = "ollama";
  d.uses_api_key = false;
  EXPECT_EQ(discovery_key(d).value().key, std::nullopt);

  // A preset that lists no models says so rather than asking for a key that would not help,
  // whatever the address; one that lists them needs its key.
  struct Case {
    const char* preset;
    const char* address;
    const char* refusal;
  };
  const Case cases[] = {
      {"custom-transcription", "http://127.0.0.1:9000/v1", "This provider does not list models; type the model name."},
      {"custom-transcription", "https://speech.example.com/v1",
       "This provider does not list models; type the model name."},
      {"openai-transcription", "https://api.openai.com/v1", "Enter your API key first."},
  };
  for (const auto& c : cases) {
    Draft keyless = draft("keyless", c.address);
    keyless.preset_id = c.preset;
    auto got = discovery_key(keyless);
    ASSERT_FALSE(got.ok()) << c.preset << " " << c.address;
    EXPECT_EQ(got.error(), c.refusal) << c.preset << " " << c.address;
  }
}

TEST(WizardCopyKey, SameAddressPartOnly) {
  PrivateSettings env;
  auto add = [](std::string id, std::string base) {
    settings::ProviderProfile p;
    p.id = std::move(id);
    p.name = p.id;
    p.base_url = std::move(base);
    p.model = "m";
    ASSERT_TRUE(providers::providers_upsert(p).ok());
  };
  add("a", "http://127.0.0.1:8081/v1");
  add("b", "https://127.0.0.1:8081/other");
  add("c", "http://localhost:8081");
  env.set_key("a", "sk-a");
  EXPECT_TRUE(wizard_copy_key("a", "b").ok());
  EXPECT_EQ(env.key("b"), "sk-a");
  EXPECT_EQ(wizard_copy_key("a", "c").error(), "A key can only be copied between providers at the same address.");
  EXPECT_EQ(wizard_copy_key("x", "y").error(), "unknown source provider");
  EXPECT_EQ(wizard_copy_key("a", "y").error(), "unknown target provider");
  EXPECT_EQ(wizard_copy_key("c", "c").error(), "The source provider has no saved key.");
  EXPECT_TRUE(wizard_copy_key("a", "a").ok());
  EXPECT_EQ(env.key("a"), "sk-a");
  EXPECT_EQ(providers::url_authority("no-scheme"), "");
  EXPECT_EQ(providers::url_authority("http://u:p@Host:1/x://y"), "u:p@Host:1");
}

TEST(WizardLinks, OnlyListedPagesAndFoldersOpen) {
  PrivateSettings env;
  platform::FakeOpener opener;
  const std::string docs(presets::preset_by_id("groq")->docs_url);
  EXPECT_TRUE(wizard_open_link(docs, opener).ok());
  for (const std::string& refused : {docs + "/", std::string(""), std::string("https://example.com"),
                                     std::string("file:///etc/passwd")}) {
    EXPECT_EQ(wizard_open_link(refused, opener).error(), "that address is not one of the provider pages") << refused;
  }
  EXPECT_EQ(opener.opened(), std::vector<std::string>{docs});

  test_support::EnvVar runtimes("CVL_RUNTIMES_DIR", (env.dir() / "runtimes").c_str());
  EXPECT_EQ(wizard_open_models_folder("whisper", opener).error(), "no models folder for that runtime");
  EXPECT_EQ(wizard_open_models_folder("ollama", opener).error(), "no models folder for that runtime");
  auto folder = wizard_open_models_folder("llamacpp", opener);
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_EQ(folder.value(), (env.dir() / "runtimes" / "llama" / "models").string());
  EXPECT_TRUE(std::filesystem::is_directory(folder.value()));
  EXPECT_EQ(opener.opened().size(), 2u);
}

TEST(WizardStartOllama, FoundProgramStartsDetachedWithServe) {
  PrivateSettings env;
  test_support::EnvVar data("XDG_DATA_HOME", (env.dir() / "data").c_str());
  test_support::EnvVar path("PATH", (env.dir() / "path").c_str());
  platform::process::FakeProcesses procs;
  EXPECT_EQ(wizard_start_ollama(procs).error(), "Ollama is not installed.");
  EXPECT_TRUE(procs.detached().empty());

  const auto on_path = env.dir() / "path" / "ollama";
  std::filesystem::create_directories(on_path.parent_path());
  std::ofstream(on_path) << "#!/bin/sh\n";
  ASSERT_TRUE(wizard_start_ollama(procs).ok());
  // Started again although one may run already: the second "serve" finds the port taken itself.
  ASSERT_TRUE(wizard_start_ollama(procs).ok());
  procs.set_spawn_failure("could not start: Permission denied");
  EXPECT_EQ(wizard_start_ollama(procs).error(), "could not start: Permission denied");

  const auto started = procs.detached();
  ASSERT_EQ(started.size(), 3u);
  for (const auto& c : started) {
    EXPECT_EQ(c.program, on_path);
    EXPECT_EQ(c.args, std::vector<std::string>{"serve"});
    EXPECT_FALSE(c.log_file);
  }
  EXPECT_TRUE(procs.commands().empty()) << "Ollama must not be bound to the application's lifetime";
}

TEST(WizardSetupState, TestedAndDismissed) {
  PrivateSettings env;
  EXPECT_EQ(wizard_setup_state().value().dump(), R"({"any_tested":false,"dismissed":false})");
  settings::ProviderProfile p = saved().profiles.at(0);
  check::TestResult pass;
  pass.ok = true;
  pass.message = "ok";
  records::record_test_result(p, pass);
  EXPECT_EQ(wizard_setup_state().value()["any_tested"], true);
  p.model = "another";
  ASSERT_TRUE(providers::providers_upsert(p).ok());
  EXPECT_EQ(wizard_setup_state().value()["any_tested"], false);
  EXPECT_TRUE(wizard_dismiss_setup().ok());
  EXPECT_TRUE(wizard_dismiss_setup().ok());
  EXPECT_EQ(wizard_setup_state().value()["dismissed"], true);
}

TEST(WizardTest, RefusesWhatTheSaveRefusesInTheSameWords) {
  // A French draft whose speech model understands only English by its header (its name says
  // nothing), and a language whisper.cpp does not know: the test sends nothing anywhere and says
  // what the save says.
  PrivateSettings env;
  test_support::TempDir runtimes;
  test_support::EnvVar root("CVL_RUNTIMES_DIR", runtimes.path().c_str());
  std::filesystem::create_directories(runtimes.path() / "whisper/models");
  {
    std::string header = "lmgg";
    for (int i = 0; i < 4; ++i) header += static_cast<char>((51864u >> (8 * i)) & 0xFF);
    std::ofstream(runtimes.path() / "whisper/models/ggml-custom.bin", std::ios::binary) << header << "weights";
  }
  LoopbackServer server(chat_answer("anything"));
  struct Case {
    const char* what;
    std::string language;
    std::string refusal_start;
  };
  for (const Case& c : {Case{"English-only by its header, for French", "fr", "ggml-custom.bin"},
                        Case{"a language whisper.cpp does not know", "Italiano",
                             "whisper.cpp does not know the language \"Italiano\""}}) {
    SCOPED_TRACE(c.what);
    Draft d = draft("speech", "http://127.0.0.1:" + std::to_string(server.port()), false);
    d.preset_id = "whispercpp";
    d.runtime = "whisper-cpp";
    d.protocol = settings::Protocol::WhisperCppServer;
    d.model = "ggml-custom.bin";
    d.language = c.language;
    auto saved_reply = wizard_save(d, false);
    ASSERT_FALSE(saved_reply.ok());
    EXPECT_NE(saved_reply.error().find(c.refusal_start), std::string::npos) << saved_reply.error();
    auto tested = wizard_test(d);
    ASSERT_FALSE(tested.ok()) << tested.value().message;
    EXPECT_EQ(tested.error(), saved_reply.error());
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(records::load_test_records().count("speech"));
}
