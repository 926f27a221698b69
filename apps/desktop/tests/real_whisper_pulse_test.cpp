// A live session on the PulseAudio server of tools/dev/with-services.sh whose speech server is
// whisper.cpp's own whisper-server, started by Velquin from the runtimes folder for the active
// speech profile and loaded with the model that answers one fixed sentence whatever the audio:
// espeak-ng speech fed into the virtual microphone comes back as the user's line. Skipped unless
// VQ_WHISPER_SERVER and VQ_WHISPER_MODEL are set (tools/test.sh sets them), or without PulseAudio.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/fake_ports.h"
#include "live.h"
#include "platform/secret_store.h"
#include "real_whisper_app.h"
#include "servers.h"
#include "settings/keystore.h"
#include "settings/settings.h"
#include "test_support/loopback_ports.h"
#include "test_support/players.h"
#include "test_support/processes.h"
#include "test_support/real_whisper.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

using namespace desktop;
using namespace std::chrono_literals;
using ipc::Json;
namespace fs = std::filesystem;
using test_support::EnvVar;
using test_support::kWhisperSentence;
using test_support::play;
using test_support::play_async;
using test_support::wait_until;

namespace {

class RealWhisperLive : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto found = test_support::real_whisper_files();
    if (!found) GTEST_SKIP() << test_support::kRealWhisperSkip;
    if (std::system("pactl info >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "no PulseAudio server: run under tools/dev/with-services.sh";
    }
    files = *found;
    temp_.emplace("vq-real-whisper-live");
    root = temp_->path();
    // The program and the model where a user puts them.
    const fs::path runtimes = root / "runtimes";
    fs::create_directories(runtimes / "whisper/bin");
    fs::create_directories(runtimes / "whisper/models");
    program = runtimes / "whisper/bin/whisper-server";
    fs::copy_file(files.program, program);
    fs::copy_file(files.model, runtimes / "whisper/models" / test_support::installed_model_name(files));
    env_ = real_whisper_app::private_env(root, runtimes);

    settings::Settings s;
    settings::ProviderProfile p;
    p.id = "whisper-local";
    p.name = "whisper.cpp";
    p.protocol = settings::Protocol::WhisperCppServer;
    p.base_url = "http://127.0.0.1:" + std::to_string(test_support::free_port());
    p.model = test_support::installed_model_name(files);
    p.language = "en";
    s.profiles.push_back(p);
    s.active_transcription = p.id;
    s.auto_start_local = true;
    ASSERT_TRUE(settings::save_settings(s, root / "settings.toml").ok());
    settings::keystore::set_backend_for_tests(platform::make_memory_secret_store());

    // An idle null sink's monitor delivers nothing, while real devices always do: keep both
    // sinks busy with faint noise for the whole test.
    const std::string quiet = (root / "quiet.wav").string();
    ASSERT_EQ(std::system(("sox -n -r 48000 -c 1 " + quiet + " synth 240 whitenoise vol 0.002").c_str()), 0);
    for (const char* sink : {"virt_speaker", "mic_feed"}) players_.push_back(play_async(sink, quiet));

    app = std::make_unique<App>(std::make_shared<FakeWindow>(), std::make_shared<FakeAppPort>());
  }
  void TearDown() override {
    app.reset();
    settings::keystore::set_backend_for_tests(nullptr);
    for (pid_t pid : players_) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (!program.empty()) {
      for (pid_t pid : test_support::processes_running(program)) ::kill(pid, SIGKILL);
    }
  }

  std::pair<bool, Json> call(const std::string& name, const Json& args = Json::object()) {
    return real_whisper_app::call(*app, name, args, 60s);
  }

  // espeak-ng speaking `text`, led by a second and a half of silence.
  std::string speech(const std::string& text) {
    const std::string raw = (root / "speech-raw.wav").string(), out = (root / "speech.wav").string();
    EXPECT_EQ(std::system(("espeak-ng -w " + raw + " \"" + text + "\"").c_str()), 0);
    EXPECT_EQ(std::system(("sox " + raw + " " + out + " pad 1.5 0").c_str()), 0);
    return out;
  }

  test_support::RealWhisperFiles files;
  std::optional<test_support::TempDir> temp_;  // made once the test is not skipped
  fs::path root, program;
  std::vector<std::unique_ptr<EnvVar>> env_;
  std::vector<pid_t> players_;
  std::unique_ptr<App> app;
};

}  // namespace

TEST_F(RealWhisperLive, SpeechIntoTheMicrophoneGivesTheUsersLineThroughTheServer) {
  const std::string mine = speech("lets start the meeting");

  // The active speech profile's server, started by Velquin as at start-up.
  start_local_servers_at_setup(*app);
  Json whisper;
  ASSERT_TRUE(wait_until([&] { return (whisper = call("servers_status").second["whisper"])["state"] != "starting"; },
                         120s));
  ASSERT_EQ(whisper["state"], "ready") << whisper.dump();

  auto [ok, reply] =
      call("live_start", {{"language", "English"}, {"outputId", "pulse:virt_speaker"}, {"inputId", "pulse:virt_mic"}});
  ASSERT_TRUE(ok) << reply.dump();
  EXPECT_EQ(reply["stt"], "whisper.cpp [whisper-local]");

  // The user's final lines so far.
  auto my_lines = [&] {
    std::vector<std::string> texts;
    const Json poll = call("live_poll").second;
    for (const auto& l : poll["lines"]) {
      if (l["source"] == "mic" && l["is_final"] == true) texts.push_back(l["text"].get<std::string>());
    }
    return texts;
  };
  // The microphone's first moments are skipped, so the user may have to say it again, as
  // people do: up to five tries, each given time to come back.
  std::vector<std::string> lines;
  for (int attempt = 0; attempt < 5 && lines.empty(); ++attempt) {
    ASSERT_TRUE(play("mic_feed", mine));
    wait_until([&] { return !(lines = my_lines()).empty(); }, 15s);
  }
  const Json poll = call("live_poll").second;
  ASSERT_FALSE(lines.empty()) << poll.dump();
  for (const auto& text : lines) EXPECT_EQ(text, kWhisperSentence);
  EXPECT_EQ(poll["stt_errors"], 0) << poll.dump();

  ASSERT_TRUE(call("live_stop").first);
  EXPECT_TRUE(call("quit_app").first);
  EXPECT_TRUE(wait_until([&] { return test_support::processes_running(program).empty(); }, 20s))
      << "quit_app left whisper-server running";
}
