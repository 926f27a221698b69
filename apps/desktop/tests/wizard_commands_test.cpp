// The wizard commands through the command table: modes, the draft argument, result shapes and
// rejection texts, over a private settings file and an in-memory key store.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/fake_ports.h"
#include "platform/opener.h"
#include "platform/secret_store.h"
#include "provider_setup/hardware.h"
#include "settings/keystore.h"
#include "servers.h"
#include "test_support/loopback_ports.h"
#include "test_support/processes.h"
#include "test_support/temp_dir.h"

using namespace desktop;
using ipc::Json;
namespace fs = std::filesystem;

namespace {

// Sends commands by name to a real App's command table and checks the JSON text that comes back.
// SetUp puts the environment, a memory key store and a temporary folder in place before it builds
// the App, and TearDown undoes them in the reverse spirit, App first. Tests go through raw(),
// which waits for the answer, or through rejection(), which also expects a failure and unwraps its
// message. Tests about local programs write small shell scripts into the temporary folder and let
// the commands find and start them. The environment variables and the key store backend belong to
// the whole process, so two of these tests must not run at once inside one process.
class WizardCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CVL_SETTINGS", (dir / "settings.toml").c_str(), 1);
    ::setenv("CVL_KEYSTORE_SERVICE", "velquin-tests", 1);
    ::setenv("CVL_RUNTIMES_DIR", (dir / "runtimes").c_str(), 1);
    // The fixture keeps its own pointer to the store it installs, so a test can put a key in or
    // read one back without going through a command.
    keys = platform::make_memory_secret_store();
    settings::keystore::set_backend_for_tests(keys);
    app = std::make_unique<App>(std::make_shared<FakeWindow>(), std::make_shared<FakeAppPort>());
    // The opener is replaced after the App is built. The fake keeps a list of the addresses it was
    // given, which SmallCommands reads back.
    opener = std::make_shared<platform::FakeOpener>();
    app->opener = opener;
  }
  void TearDown() override {
    // The App goes first, while the key store and the environment are still the test's own, so
    // nothing it does while shutting down can meet the real ones. A test may already have reset
    // it; a second reset does nothing.
    app.reset();
    settings::keystore::set_backend_for_tests(nullptr);
    ::unsetenv("CVL_SETTINGS");
    ::unsetenv("CVL_KEYSTORE_SERVICE");
    ::unsetenv("CVL_RUNTIMES_DIR");
  }
  // Makes one blocking call out of the callback interface, for sync and async commands alike. The
  // promise holds the answer whether the callback runs inside invoke or later on another thread.
  // The callback refers to a promise on this stack frame and may set it once only, since a second
  // set_value throws.
  std::pair<bool, std::string> raw(const std::string& name, const std::string& args = "{}") {
    std::promise<std::pair<bool, std::string>> done;
    EXPECT_TRUE(app->commands().invoke(name, args, [&](bool ok, std::string text) { done.set_value({ok, text}); }));
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return f.get();
  }
  // Answers are JSON, so a plain message arrives in quotes with its inner quotes escaped; parsing
  // gives back the bare words to compare. An answer that is not a string is returned as it came,
  // so a failed comparison shows it whole.
  std::string rejection(const std::string& name, const std::string& args) {
    auto [ok, text] = raw(name, args);
    EXPECT_FALSE(ok) << text;
    Json v = Json::parse(text);
    return v.is_string() ? v.get<std::string>() : text;
  }

  // The order of these members matters: dir is initialised from temp_, and members are destroyed
  // in reverse, so the folder outlives the App and the stores declared after it.
  test_support::TempDir temp_{"vq-wizard-cmd"};
  const fs::path dir = temp_.path();
  std::shared_ptr<platform::SecretStore> keys;
  std::shared_ptr<platform::FakeOpener> opener;
  std::unique_ptr<App> app;
};

// All twelve fields of a draft, with two oddities on purpose. The address starts with a blank,
// which saving has to trim, and model is null, which is refused. Tests that need a valid draft cut
// out the 13 characters of "model":null, and leave the field absent.
const char* kDraft =
    R"({"preset_id":"whispercpp","id":"ears","name":"Ears","protocol":"whisper-cpp","base_url":" http://127.0.0.1:1 ",)"
    R"("model":null,"language":"en","uses_api_key":false,"runtime":"whisper-cpp","timeout_secs":null,"key":null,"reuse_key_from":null})";

}  // namespace

// Only the registered mode is looked up. No command runs here, so none needs arguments and nothing
// is opened, saved or started.
TEST_F(WizardCommands, Modes) {
  for (const char* name : {"wizard_presets", "wizard_copy_key", "wizard_open_link", "wizard_setup_state",
                           "wizard_dismiss_setup", "wizard_open_models_folder", "wizard_start_ollama"}) {
    EXPECT_EQ(app->commands().mode(name), ipc::Mode::Sync) << name;
  }
  for (const char* name : {"wizard_test", "wizard_save", "wizard_discover", "wizard_runtime", "wizard_plan",
                           "wizard_hardware", "wizard_local_files"}) {
    EXPECT_EQ(app->commands().mode(name), ipc::Mode::AsyncBlocking) << name;
  }
}

// A draft may come as an object with named fields or as an array read by position, and both have
// their own error texts. The texts are compared in full, including the argument and command names
// in front, so a change of wording fails here.
TEST_F(WizardCommands, DraftArgument) {
  const std::string prefix = "invalid args `draft` for command `wizard_save`: ";
  std::string eleven = R"({"activate":true,"draft":[null,"a","A","whisper-cpp","http://127.0.0.1:1","",null,false,null,null,null]})";
  EXPECT_EQ(rejection("wizard_save", eleven), prefix + "invalid length 11, expected struct Draft with 12 elements");
  // model null is a wrong type, not a default.
  std::string null_model(kDraft);
  EXPECT_EQ(rejection("wizard_save", std::string(R"({"activate":true,"draft":)") + null_model + "}"),
            prefix + "invalid type: null, expected a string");
  // Several fields are absent, yet the message names id: preset_id may be left out, and the first
  // missing required field is the one reported.
  EXPECT_EQ(rejection("wizard_save", R"({"activate":true,"draft":{"name":"x"}})"), prefix + "missing field `id`");
  const std::string test_prefix = "invalid args `draft` for command `wizard_test`: ";
  // One bad draft for each kind of reader error. Thirteen elements are one too many and get a
  // different text from eleven, which are one too few. 4294967296 is 2^32, one more than the
  // largest value 32 bits can hold.
  const std::vector<std::pair<std::string, std::string>> reader_cases = {
      {R"([null,"a","A","whisper-cpp","u","",null,false,null,null,null,null,null])",
       "invalid length 13, expected fewer elements in array"},
      {R"({"id":"a","base_url":"u"})", "missing field `name`"},
      {R"({"id":"a","name":"A","base_url":"u"})", "missing field `protocol`"},
      {R"({"id":"a","name":"A","protocol":"whisper-cpp"})", "missing field `base_url`"},
      {R"({"id":"a","name":"A","protocol":"whisper","base_url":"u"})",
       "unknown variant `whisper`, expected one of `openai-chat`, `openai-transcription`, `whisper-cpp`, "
       "`anthropic-messages`, `speechmatics`"},
      {R"({"id":"a","name":"A","protocol":"whisper-cpp","base_url":"u","uses_api_key":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"a","name":"A","protocol":"whisper-cpp","base_url":"u","timeout_secs":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& [draft, text] : reader_cases) {
    EXPECT_EQ(rejection("wizard_test", "{\"draft\":" + draft + "}"), test_prefix + text) << draft;
  }
  EXPECT_EQ(rejection("wizard_save", R"({"activate":true,"draft":7})"),
            prefix + "invalid type: integer `7`, expected struct Draft");
  EXPECT_EQ(rejection("wizard_test", "{}"),
            "invalid args `draft` for command `wizard_test`: command wizard_test missing required key draft");
  // With model absent rather than null the draft is valid, and the saved profile gets an empty
  // model. The first call leaves out activate, to show that a good draft does not hide another
  // missing argument; the second supplies it and saves.
  std::string good = std::string(kDraft);
  good.replace(good.find("\"model\":null,"), 13, "");
  EXPECT_EQ(rejection("wizard_save", "{\"draft\":" + good + "}"),
            "invalid args `activate` for command `wizard_save`: command wizard_save missing required key activate");
  auto [ok, text] = raw("wizard_save", "{\"activate\":false,\"draft\":" + good + "}");
  ASSERT_TRUE(ok) << text;
  Json view = Json::parse(text);
  // The leading blank of the draft's address is gone from the stored profile. The new profile is
  // expected last in the list, hence back().
  EXPECT_EQ(view["profiles"].back()["base_url"], "http://127.0.0.1:1");
  EXPECT_EQ(view["profiles"].back()["model"], "");
  EXPECT_EQ(view["profiles"].back()["preset"], "whispercpp");
}

// The steps share one settings file and one key store, so their order counts: the setup state is
// read before and after the dismissal, and copying a key is tried before and after there is one to
// copy.
TEST_F(WizardCommands, SmallCommands) {
  auto [ok, presets] = raw("wizard_presets");
  ASSERT_TRUE(ok);
  EXPECT_EQ(presets.rfind(R"({"presets":[{"id":"openai","name":"OpenAI","task":"chat","hosting":"cloud",)", 0), 0u);
  EXPECT_EQ(Json::parse(presets)["presets"].size(), 14u);

  EXPECT_EQ(raw("wizard_setup_state").second, R"({"any_tested":false,"dismissed":false})");
  EXPECT_EQ(raw("wizard_dismiss_setup").second, "null");
  EXPECT_EQ(raw("wizard_setup_state").second, R"({"any_tested":false,"dismissed":true})");

  // The address must match a provider page exactly; one slash at the end is enough to be refused.
  // The opener's list then holds just the accepted address, which shows that the refused one never
  // reached it.
  EXPECT_EQ(rejection("wizard_open_link", R"({"url":"https://docs.ollama.com/"})"),
            "that address is not one of the provider pages");
  EXPECT_EQ(raw("wizard_open_link", R"({"url":"https://docs.ollama.com"})").second, "null");
  EXPECT_EQ(opener->opened(), std::vector<std::string>{"https://docs.ollama.com"});

  EXPECT_EQ(rejection("wizard_open_models_folder", R"({"runtime":"ollama"})"), "no models folder for that runtime");
  auto [made, folder] = raw("wizard_open_models_folder", R"({"runtime":"whisper-cpp"})");
  ASSERT_TRUE(made);
  EXPECT_EQ(Json::parse(folder), (dir / "runtimes" / "whisper" / "download").string());

  EXPECT_EQ(rejection("wizard_copy_key", R"({"from":"nobody","to":"openai-chat"})"), "unknown source provider");
  // The same copy is refused while the source has no key and succeeds once one is stored, so the
  // key is what makes the difference. The store is then read directly to see that the value
  // arrived under the other provider's name.
  EXPECT_EQ(rejection("wizard_copy_key", R"({"from":"openai-chat","to":"openai-transcription"})"),
            "The source provider has no saved key.");
  (void)keys->set("velquin-tests", "provider:openai-chat", "sk-1");
  EXPECT_EQ(raw("wizard_copy_key", R"({"from":"openai-chat","to":"openai-transcription"})").second, "null");
  EXPECT_EQ(keys->get("velquin-tests", "provider:openai-transcription").value(), "sk-1");
  EXPECT_EQ(rejection("wizard_copy_key", R"({"from":"openai-chat","to":"llama-cpp-local"})"),
            "A key can only be copied between providers at the same address.");
}

// A stand-in "ollama" where the user's own install goes notes how it was started, then stays
// running as the server would.
TEST_F(WizardCommands, StartOllamaRunsTheInstalledProgramDetached) {
  // Copied into a string at once, because the pointer from getenv may no longer be valid after the
  // setenv calls below.
  const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("PATH", (dir / "empty").c_str(), 1);
  // Puts the search path back from a destructor, so it also happens when an ASSERT leaves the test
  // early. Later tests would otherwise run with a path that finds no programs.
  struct Restore {
    std::string path;
    ~Restore() {
      ::setenv("PATH", path.c_str(), 1);
      ::unsetenv("XDG_DATA_HOME");
    }
  } restore{old_path};

  EXPECT_EQ(rejection("wizard_start_ollama", "{}"), "Ollama is not installed.");

  const fs::path program = dir / "data" / "Programs" / "Ollama" / "bin" / "ollama";
  const fs::path note = dir / "started";
  fs::create_directories(program.parent_path());
  // The script writes its process id and arguments to a temporary name and then renames it, so the
  // polling loop can never read a half-written note. mv and sleep are called by full path because
  // PATH leads nowhere. exec keeps the process id, so the noted id is that of the long-running
  // sleep.
  std::ofstream(program) << "#!/bin/sh\necho \"$$ $*\" > '" << note.string() << ".tmp'\n/bin/mv '" << note.string() << ".tmp' '"
                         << note.string() << "'\nexec /bin/sleep 600\n";
  // Without the execute bit the program is found but cannot be run, which must give the system's
  // reason and not the "not installed" text.
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(rejection("wizard_start_ollama", "{}"), "could not start: Permission denied");
  EXPECT_FALSE(fs::exists(note));

  fs::permissions(program, fs::perms::owner_all);
  EXPECT_EQ(raw("wizard_start_ollama").second, "null");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(note) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(note);
  pid_t pid = 0;
  std::string args;
  in >> pid;
  // Reading the number stops at the blank after it, so the rest of the line keeps that blank: "
  // serve" means the single argument serve.
  std::getline(in, args);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(args, " serve");
  // Its own session, and not the application's child: nothing of the application ends it.
  EXPECT_NE(::getsid(pid), ::getsid(0));
  EXPECT_NE(::getpgid(pid), ::getpgrp());
  // The App is destroyed before the process is looked at, so what follows shows that the program
  // outlives it.
  app.reset();
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // Stays false if the process is gone, since its status file then cannot be opened. An entry
  // alone is not enough, because a dead process that nobody has waited for keeps one; its state
  // letter is Z.
  bool running = false;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0) running = line.find('Z') == std::string::npos;
    if (line.rfind("PPid:", 0) == 0) {
      EXPECT_NE(std::stoi(line.substr(5)), ::getpid());
    }
  }
  EXPECT_TRUE(running);
  ::kill(pid, SIGKILL);
}

// Two levels of success are kept apart: the command itself answers ok, and the failed connection
// is reported inside the result with a message and a hint. Only a draft that cannot be read is a
// rejection, as DraftArgument shows.
TEST_F(WizardCommands, TestOfAnUnreachableDraftIsAResult) {
  std::string d(kDraft);
  d.replace(d.find("\"model\":null,"), 13, "");
  auto [ok, text] = raw("wizard_test", "{\"draft\":" + d + "}");
  ASSERT_TRUE(ok) << text;
  Json r = Json::parse(text);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["status"], "installed");
  // Before the server is up the test says so, in the user's words.
  EXPECT_EQ(r["message"], "Nothing answers at http://127.0.0.1:1 yet: the speech server there is not running, or is "
                          "still loading its model.");
  EXPECT_EQ(r["hint"], "Start the whisper.cpp server (or wait until it has loaded its model), check that the address "
                       "has the port it listens on, then run the test again.");
}

TEST_F(WizardCommands, DiscoverChecksPresetAndKeyThenLists) {
  std::string d(kDraft);
  d.replace(d.find("\"model\":null,"), 13, "");
  std::string no_preset = d;
  // The 12 characters are the preset name with its quotes. The runtime in the same draft is
  // spelled with a hyphen, so the search cannot hit it by mistake.
  no_preset.replace(no_preset.find("\"whispercpp\""), 12, "null");
  EXPECT_EQ(rejection("wizard_discover", "{\"draft\":" + no_preset + "}"), "unknown provider preset");
  std::string cloud = R"({"preset_id":"groq","id":"groq-chat","name":"Groq","protocol":"openai-chat","base_url":"https://127.0.0.1:1/v1",)"
                      R"("model":"","language":null,"uses_api_key":true,"runtime":null,"timeout_secs":null,"key":null,"reuse_key_from":null})";
  EXPECT_EQ(rejection("wizard_discover", "{\"draft\":" + cloud + "}"), "Enter your API key first.");
  // This draft has a key, so it passes the check that stopped the one before. Its address is just
  // as closed, yet two models come back, so this list does not depend on the server answering.
  std::string speech = R"({"preset_id":"speechmatics","id":"speechmatics","name":"S","protocol":"speechmatics","base_url":"wss://127.0.0.1:1/v2",)"
                       R"("model":"","language":"en","uses_api_key":true,"runtime":null,"timeout_secs":null,"key":"k","reuse_key_from":null})";
  auto [ok, text] = raw("wizard_discover", "{\"draft\":" + speech + "}");
  ASSERT_TRUE(ok) << text;
  EXPECT_EQ(Json::parse(text).size(), 2u);
  EXPECT_EQ(Json::parse(text)[0]["id"], "standard");
}

TEST_F(WizardCommands, RuntimeOfAnUnknownIdAtAClosedAddress) {
  auto [ok, text] = raw("wizard_runtime", R"({"runtime":"custom","baseUrl":"http://127.0.0.1:1/v1"})");
  ASSERT_TRUE(ok) << text;
  // An unknown runtime is described, not rejected, with its id used as its name. Comparing the
  // start of the raw text also fixes the order of the fields, which a parsed comparison would not.
  EXPECT_EQ(text.rfind(R"({"id":"custom","name":"custom","installed":false,"install_path":null,"running":false,)", 0), 0u)
      << text;
  EXPECT_EQ(Json::parse(text)["status"], "unavailable");
  EXPECT_EQ(rejection("wizard_runtime", R"({"runtime":"custom"})"),
            "invalid args `baseUrl` for command `wizard_runtime`: command wizard_runtime missing required key baseUrl");
}

TEST_F(WizardCommands, PlanIdsAreExactAndAPlanningErrorPassesThrough) {
  // Near misses of real ids: a capital, a leading blank, a dot and a shortened name. Nothing is
  // trimmed or folded, and the refusal repeats the id as it was given.
  for (const char* id : {"Ollama", " ollama", "llama.cpp", "whisper"}) {
    EXPECT_EQ(rejection("wizard_plan", Json{{"runtime", id}}.dump()),
              std::string("There is no one-click install for ") + id + ".");
  }
  // No release listing to be had: the planner's own text, unchanged.
  ::setenv("CVL_RELEASES_API", "http://127.0.0.1:1", 1);
  auto [ok, text] = raw("wizard_plan", R"({"runtime":"llamacpp"})");
  ::unsetenv("CVL_RELEASES_API");
  EXPECT_FALSE(ok);
  // The planner's wording depends on how the connection fails, so the test asks only for a failure
  // with some text.
  EXPECT_NE(Json::parse(text).get<std::string>(), "");
}

TEST_F(WizardCommands, HardwareAdviceAndLocalFilesWithoutAnOllamaServer) {
  // A speech model already in the runtimes folder counts as on disk, byte for byte.
  fs::create_directories(dir / "runtimes" / "whisper" / "download");
  { std::ofstream(dir / "runtimes" / "whisper" / "download" / "ggml-base.en.bin") << "model"; }
  { std::ofstream(dir / "runtimes" / "whisper" / "download" / "GGML-SMALL.EN.BIN") << "model"; }
  auto [ok, text] = raw("wizard_hardware", R"({"englishOnly":true,"ollamaUrl":"http://127.0.0.1:1/v1//"})");
  ASSERT_TRUE(ok) << text;
  ipc::OJson reply = ipc::OJson::parse(text);
  // This local list of member names hides the fixture's key store of the same name. The reply is
  // parsed with a type that keeps the order of members, so the comparison covers the order as well
  // as the names.
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"hardware", "chat", "whisper", "runtimes_dir"}));
  EXPECT_EQ(reply["runtimes_dir"], (dir / "runtimes").string());
  EXPECT_GE(reply["hardware"]["logical_cores"].get<int>(), 1);
  for (const auto& c : reply["chat"]) EXPECT_EQ(c["installed"], false);
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(reply["whisper"].empty());
  for (const auto& w : reply["whisper"]) {
    EXPECT_EQ(w["on_disk"], w["model"]["file"] == "ggml-base.en.bin") << w.dump();
    EXPECT_EQ(w["license"]["licence"], "MIT");
  }

  auto [fok, ftext] = raw("wizard_local_files");
  ASSERT_TRUE(fok) << ftext;
  ipc::OJson files = ipc::OJson::parse(ftext);
  keys.clear();
  for (auto it = files.begin(); it != files.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"gguf", "whisper", "llama_dir"}));
  EXPECT_EQ(files["llama_dir"], (dir / "runtimes" / "llama" / "models").string());
  EXPECT_TRUE(files["gguf"].empty());
  std::vector<std::string> names;
  for (const auto& f : files["whisper"]) names.push_back(f["id"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "ggml-base.en.bin"), names.end());
  // The check above has shown that the file is listed, so this loop does compare an entry. Its
  // size of 5 is the length of the word "model" written into it.
  for (const auto& f : files["whisper"]) {
    if (f["id"] != "ggml-base.en.bin") continue;
    EXPECT_EQ(f.dump(), R"({"id":"ggml-base.en.bin","label":"ggml-base.en.bin","size_bytes":5,"loaded":false})");
  }
}

TEST_F(WizardCommands, HardwareAdviceForAnotherLanguageHoldsNoEnglishOnlySpeechModel) {
  // The probe reads a computer of this test's making: one discrete card of the given size.
  auto computer = [&](const std::string& name, std::uint64_t vram) {
    const fs::path sys = dir / name / "sys", proc = dir / name / "proc";
    const fs::path dev = sys / "class" / "drm" / "card0" / "device";
    fs::create_directories(dev);
    fs::create_directories(proc);
    std::ofstream(proc / "meminfo") << "MemTotal: 33554432 kB\nMemAvailable: 16777216 kB\n";
    std::ofstream(dev / "vendor") << "0x1002\n";
    std::ofstream(dev / "device") << "0x73bf\n";
    std::ofstream(dev / "uevent") << "DRIVER=amdgpu\nPCI_ID=1002:73BF\n";
    std::ofstream(dev / "mem_info_vram_total") << vram << "\n";
    std::ofstream(dev / "mem_info_vram_used") << 0 << "\n";
    provider_setup::ProbeSources src;
    src.proc = proc;
    src.sys = sys;
    src.library_loadable = [](const std::string&) { return true; };
    src.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };
    return src;
  };
  struct Case {
    const char* card;
    std::uint64_t vram;
    std::vector<std::string> advised;  // tier/file
  };
  const std::uint64_t gib = 1'073'741'824ULL;
  // With 4 GiB only the balanced model is advised; with 24 GiB the larger one joins it as best.
  // The whole list is compared, so an extra entry or another order fails too.
  const Case cases[] = {
      {"small", 4 * gib, {"balanced/ggml-small.bin"}},
      {"large", 24 * gib, {"balanced/ggml-small.bin", "best/ggml-large-v3-turbo-q5_0.bin"}},
  };
  for (const auto& c : cases) {
    provider_setup::set_probe_sources_for_tests(computer(c.card, c.vram));
    auto [ok, text] = raw("wizard_hardware", R"({"englishOnly":false,"ollamaUrl":"http://127.0.0.1:1"})");
    // The replaced sources hold for the whole process, so they are taken away straight after the
    // call and before any ASSERT could leave the test.
    provider_setup::set_probe_sources_for_tests(std::nullopt);
    ASSERT_TRUE(ok) << text;
    const Json reply = Json::parse(text);
    ASSERT_EQ(reply["hardware"]["gpus"].size(), 1u) << c.card << ": " << reply["hardware"].dump();
    std::vector<std::string> advised;
    for (const auto& w : reply["whisper"]) {
      advised.push_back(w["tier"].get<std::string>() + "/" + w["model"]["file"].get<std::string>());
      EXPECT_EQ(w["model"]["english_only"], false) << c.card << ": " << w.dump();
    }
    EXPECT_EQ(advised, c.advised) << c.card;
  }
}

// A program that describes whisper-server's options but never serves is not called ready: it is
// tried as a server first, and the link made for it goes again. Without a speech model to try it
// with it stays chosen, and the answer says that it has not been started.
TEST_F(WizardCommands, AProgramThatOnlyPrintsTheHelpIsNotCalledReady) {
  const fs::path program = dir / "my-build" / "whisper-server";
  fs::create_directories(program.parent_path());
  {
    // The script prints the same help and exits with 0 whatever its arguments are. It therefore
    // passes as a whisper-server when asked for its options, and ends at once when started as one,
    // which is the exit code 0 in the refusal.
    std::ofstream(program) << "#!/bin/sh\n"
                              "echo 'usage: whisper-server [options]'\n"
                              "echo '  --host HOST,   [127.0.0.1] Hostname/ip-adress for the server'\n"
                              "echo '  --inference-path PATH,   [/inference] Inference path for all requests'\n";
  }
  fs::permissions(program, fs::perms::owner_all);
  const fs::path link = dir / "runtimes/whisper/bin/whisper-server";
  const std::string args = Json{{"path", program.string()}}.dump();

  auto [ok, text] = raw("wizard_use_whisper_server", args);
  ASSERT_TRUE(ok) << text;
  EXPECT_EQ(Json::parse(text), "Velquin will use the whisper-server at " + program.string() +
                                   ". It has not been started yet: there is no speech model to start it with yet. "
                                   "Download one below, then start it. Velquin made a link at " + link.string() +
                                   " that points to " + program.string() +
                                   "; to use another program, choose it here again (or delete the link first), never "
                                   "copy a program over the link.");
  // The first call leaves its link behind. It is removed here so that the last check is about the
  // link of the second call.
  fs::remove(link);

  fs::create_directories(dir / "runtimes/whisper/models");
  std::ofstream(dir / "runtimes/whisper/models/ggml-base.en.bin") << "a speech model";
  const std::string refusal = rejection("wizard_use_whisper_server", args);
  EXPECT_EQ(refusal.rfind("Velquin tried " + program.string() +
                              " as a speech server, and it ended before it transcribed anything (exit code 0), so it is not a "
                              "whisper-server that works here. See its log: ",
                          0),
            0u)
      << refusal;
  // symlink_status looks at the link itself. A plain exists would follow it, and would also say no
  // for a link whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

// A whisper-server whose model hears nothing answers the test recording with no words: neither
// the wizard's trial nor the managed start calls it ready. The trial keeps the program chosen (it
// is a whisper-server) and names the model to check; the start ends the server and says why.
TEST_F(WizardCommands, ASpeechServerThatHearsNothingIsNeverReady) {
  const fs::path program = dir / "my-build" / "whisper-server";
  fs::create_directories(program.parent_path());
  {
    // The script answers --help itself and otherwise becomes the fake server through exec, so the
    // process that was started is the server and ending it leaves no shell in between.
    std::ofstream(program) << "#!/bin/sh\n"
                              "if [ \"$1\" = --help ]; then\n"
                              "  echo '  --host HOST,   [127.0.0.1] Hostname/ip-adress for the server'\n"
                              "  echo '  --inference-path PATH,   [/inference] Inference path for all requests'\n"
                              "  exit 0\n"
                              "fi\n"
                              "exec " VQ_FAKE_RUNTIME_SERVER " \"$@\"\n";
  }
  fs::permissions(program, fs::perms::owner_all);
  const fs::path models = dir / "runtimes/whisper/models";
  const fs::path link = dir / "runtimes/whisper/bin/whisper-server";
  fs::create_directories(models);
  // An empty text and one of only blanks and a line break must both count as hearing nothing.
  for (const std::string body : {R"({"text":""})", R"({"text":"  \n"})"}) {
    SCOPED_TRACE(body);
    fs::remove(link);
    // The fake server's reply is set through the contents of the model file, which is rewritten
    // for each round. The link was removed just before, so the link found later was made in this
    // round; removing one that isn't there is no error.
    std::ofstream(models / "ggml-base.bin", std::ios::trunc) << "inference-body=" << body << "\n";
    auto [ok, text] = raw("wizard_use_whisper_server", Json{{"path", program.string()}}.dump());
    ASSERT_TRUE(ok) << text;
    const std::string said = Json::parse(text).get<std::string>();
    EXPECT_EQ(said.rfind("Velquin will use the whisper-server at " + program.string() +
                             ", but it is not ready: Velquin started it and it answered, but heard nothing in the test "
                             "recording: check the speech model ggml-base.bin (download it again below, or choose "
                             "another speech model). See its log: ",
                         0),
              0u)
        << said;
    EXPECT_EQ(said.find(" is ready"), std::string::npos) << said;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));  // the program stays chosen

    const int port = test_support::free_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    auto [started, reply] = raw("servers_start_runtime", Json{{"runtime", "whisper-cpp"}, {"url", url},
                                                              {"model", "ggml-base.bin"}, {"language", "en"}}.dump());
    ASSERT_TRUE(started) << reply;
    Json whisper;
    ASSERT_TRUE(test_support::wait_until([&] {
      whisper = Json::parse(raw("servers_status").second)["whisper"];
      // Checked at every poll and not only at the end, so a server briefly called ready before it
      // failed is caught whenever a poll sees it. An empty state or "starting" means there is no
      // outcome yet.
      EXPECT_NE(whisper["state"], "ready") << whisper.dump();
      return whisper["state"] != "starting" && whisper["state"] != "";
    }, std::chrono::seconds(60)));
    EXPECT_EQ(whisper["state"], "failed");
    EXPECT_EQ(whisper["detail"].get<std::string>().rfind(
                  "whisper-server started and it answered, but heard nothing in the test recording: check the speech "
                  "model ggml-base.bin (download it again in Providers, or choose another speech model). It was "
                  "ended; see its log: ",
                  0),
              0u)
        << whisper.dump();
    EXPECT_FALSE(test_support::port_open(port));  // ended
  }
}

// A program that listens and never answers is tried for at most a minute; the page's Cancel ends
// the trial at once, and the link made for it goes again.
TEST_F(WizardCommands, ATrialOfAProgramThatNeverAnswersIsCancelled) {
  const fs::path program = dir / "my-build" / "whisper-server";
  fs::create_directories(program.parent_path());
  {
    std::ofstream(program) << "#!/bin/sh\n"
                              "if [ \"$1\" = --help ]; then\n"
                              "  echo '  --host HOST,   [127.0.0.1] Hostname/ip-adress for the server'\n"
                              "  echo '  --inference-path PATH,   [/inference] Inference path for all requests'\n"
                              "  exit 0\n"
                              "fi\n"
                              "exec " VQ_FAKE_RUNTIME_SERVER " \"$@\"\n";
  }
  fs::permissions(program, fs::perms::owner_all);
  fs::create_directories(dir / "runtimes/whisper/models");
  std::ofstream(dir / "runtimes/whisper/models/ggml-base.bin") << "answer=none\n";
  auto servers = app->hubs().get<Servers>();
  // invoke is called directly because raw() would wait for the answer, and the cancel has to be
  // sent while the trial is still going on.
  std::promise<std::pair<bool, std::string>> done;
  ASSERT_TRUE(app->commands().invoke("wizard_use_whisper_server", Json{{"path", program.string()}}.dump(),
                                     [&](bool ok, std::string text) { done.set_value({ok, text}); }));
  // Waits until a trial is listed, so that the cancel meets one in progress. The list is changed
  // by the command's own thread, so it is read under the lock.
  ASSERT_TRUE(test_support::wait_until([&] {
    std::lock_guard lock(servers->mutex);
    return !servers->trials.empty();
  }));
  auto [cancel_ok, cancel_text] = raw("wizard_use_whisper_server_cancel");
  EXPECT_TRUE(cancel_ok) << cancel_text;
  auto answer = done.get_future();
  // Half a minute is less than the minute a trial may last by itself, so an answer within it comes
  // from the cancel and not from the trial running out.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [ok, text] = answer.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(Json::parse(text), "Velquin tried " + program.string() +
                                   " as a speech server, and the trial was cancelled before it transcribed anything.");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "runtimes/whisper/bin/whisper-server")));
}
