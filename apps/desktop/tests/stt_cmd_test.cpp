// velquin-dev stt --profile against the two cloud recognisers' loopback stand-ins (an
// OpenAI-style transcription endpoint and a Speechmatics real-time service, both backed by
// PocketSphinx): the profile and its key come from settings.toml and the desktop keyring, the
// request is the one the live session sends, and the stand-ins refuse anything but the exact
// form and message sequence. Needs the private test services (tools/dev/with-services.sh).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/loopback_ports.h"
#include "test_support/shell.h"
#include "test_support/speech_stand_in.h"
#include "test_support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::run_shell;
using test_support::shell_quote;
using test_support::ShellOutcome;

namespace {

// One stand-in recogniser with the test's grammar and the key it requires.
class StandIn : public test_support::SpeechStandIn {
 public:
  StandIn(const std::string& script, const std::string& key)
      : SpeechStandIn(std::string(VQ_STT_DIR) + "/" + script,
                      {"--key", key, "--jsgf", std::string(VQ_STT_DIR) + "/meeting.gram"}) {}
};

class SttCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the private test services (keyring)";
    dir = temp_.emplace("vq-stt-cmd").path();
    env = "CVL_SETTINGS=" + shell_quote((dir / "settings.toml").string()) +
          " CVL_KEYSTORE_SERVICE=" + shell_quote("velquin-stt-" + std::to_string(::getpid())) + " ";
  }
  void TearDown() override {
    if (dir.empty()) return;
    // The keys go with the test.
    for (const char* id : {"cloud-openai", "cloud-sm", "sm-wrong"}) {
      (void)run_shell("secret-tool clear service " + shell_quote("velquin-stt-" + std::to_string(::getpid())) +
                      " target " + shell_quote(std::string("provider:") + id));
    }
  }

  // Saves the profile and its key through the application's own commands.
  void add_profile(const json& profile, const std::string& key) {
    std::ofstream in(dir / "in.jsonl", std::ios::trunc);
    in << json{{"cmd", "providers_upsert"}, {"args", {{"profile", profile}}}}.dump() << "\n"
       << json{{"cmd", "providers_set_key"}, {"args", {{"id", profile["id"]}, {"key", key}}}}.dump() << "\n";
    in.close();
    ShellOutcome r = run_shell(env + shell_quote(VELQUIN_DEV) + " cmd < " + shell_quote((dir / "in.jsonl").string()));
    ASSERT_EQ(r.status, 0) << r.out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) ASSERT_TRUE(json::parse(line).contains("ok")) << line;
  }

  ShellOutcome stt(const std::string& id, const std::string& extra = "") {
    return run_shell(env + shell_quote(VELQUIN_DEV) + " stt --profile " + shell_quote(id) + " " + extra + " " +
                     shell_quote(VQ_CLIP));
  }

  std::optional<test_support::TempDir> temp_;  // made once the test is not skipped
  fs::path dir;
  std::string env;
};

}  // namespace

TEST_F(SttCmd, ProfilesOfBothCloudRecognisersTranscribeTheClip) {
  StandIn openai("sphinx_whisper_server.py", "sk-stt-openai-0001");
  StandIn speechmatics("sphinx_speechmatics_server.py", "sm-stt-key-0002");
  ASSERT_TRUE(test_support::port_open(openai.port()) && test_support::port_open(speechmatics.port()))
      << "the stand-ins did not start";

  add_profile({{"id", "cloud-openai"}, {"name", "OpenAI-style"}, {"protocol", "openai-transcription"},
               {"base_url", "http://127.0.0.1:" + std::to_string(openai.port()) + "/v1/"}, {"model", "whisper-1"},
               {"language", "en"}, {"uses_api_key", true}},
              "sk-stt-openai-0001");
  add_profile({{"id", "cloud-sm"}, {"name", "Speechmatics"}, {"protocol", "speechmatics"},
               {"base_url", "ws://127.0.0.1:" + std::to_string(speechmatics.port()) + "/v2"}, {"model", "enhanced"},
               {"uses_api_key", true}},
              "sm-stt-key-0002");
  add_profile({{"id", "sm-wrong"}, {"name", "Speechmatics, other key"}, {"protocol", "speechmatics"},
               {"base_url", "ws://127.0.0.1:" + std::to_string(speechmatics.port()) + "/v2"}, {"model", ""},
               {"uses_api_key", true}},
              "sm-not-the-key-0003");

  for (const char* id : {"cloud-openai", "cloud-sm"}) {
    for (const char* language : {"", "--language German"}) {
      ShellOutcome r = stt(id, language);
      ASSERT_EQ(r.status, 0) << id << " " << language << ": " << r.out;
      const json reply = json::parse(r.out);
      EXPECT_EQ(reply["text"], "this is a connection test") << id;
      EXPECT_GT(reply["seconds"].get<double>(), 1.0);
    }
  }

  // The services' refusals reach the user as their texts, without the key.
  ShellOutcome wrong = stt("sm-wrong");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.out.find("Speechmatics rejected the API key (401). Check the key and try again."), std::string::npos)
      << wrong.out;
  EXPECT_EQ(wrong.out.find("sm-not-the-key"), std::string::npos);
  ShellOutcome unknown = stt("nobody");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.out.find("no profile 'nobody'"), std::string::npos) << unknown.out;
}

TEST_F(SttCmd, AnOpenAiStyleKeyTheServiceRefusesIsItsError) {
  StandIn openai("sphinx_whisper_server.py", "sk-stt-openai-0001");
  add_profile({{"id", "cloud-openai"}, {"name", "OpenAI-style"}, {"protocol", "openai-transcription"},
               {"base_url", "http://127.0.0.1:" + std::to_string(openai.port()) + "/v1"}, {"model", "whisper-1"},
               {"uses_api_key", true}},
              "sk-stt-wrong-0009");
  ShellOutcome r = stt("cloud-openai");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("HTTP 401: Incorrect API key provided"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("sk-stt-wrong"), std::string::npos);
}
