// The live session and an ask end to end: the real pipeline on the PulseAudio server of
// tools/dev/with-services.sh, the PocketSphinx recogniser of tools/dev/stt behind the active
// transcription profile, and a loopback chat server behind the active chat profile. Skipped
// without a PulseAudio server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/fake_ports.h"
#include "live.h"
#include "loopback_server.h"
#include "platform/files.h"
#include "platform/secret_store.h"
#include "settings/keystore.h"
#include "test_support/loopback_ports.h"
#include "test_support/players.h"
#include "test_support/processes.h"
#include "test_support/sound_server.h"
#include "test_support/speech_stand_in.h"
#include "test_support/temp_dir.h"

using namespace desktop;
using namespace std::chrono_literals;
using ipc::Json;
namespace fs = std::filesystem;

namespace {

using test_support::free_port;
using test_support::port_open;

class LivePulse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("pactl info >/dev/null 2>&1") != 0) GTEST_SKIP() << "no PulseAudio server: run under tools/dev/with-services.sh";
    dir = temp_.emplace("vq-live-pulse").path();
    const std::string stt = VQ_STT_DIR;
    recogniser = std::make_unique<test_support::SpeechStandIn>(stt + "/sphinx_whisper_server.py",
                                                               std::vector<std::string>{"--jsgf", stt + "/meeting.gram"});
    port = recogniser->port();
    ASSERT_TRUE(recogniser->listening()) << "the recogniser did not start";
    // Idle null sinks deliver nothing; real devices always do: keep both busy with faint noise.
    const std::string quiet = (dir / "quiet.wav").string();
    ASSERT_EQ(std::system(("sox -n -r 48000 -c 1 " + quiet + " synth 60 whitenoise vol 0.002").c_str()), 0);
    for (const char* sink : {"virt_speaker", "mic_feed"}) players.push_back(test_support::play_async(sink, quiet, test_support::Buffer::Short));
    chat = std::make_unique<testing_support::LoopbackServer>([](const testing_support::HttpRequest& r,
                                                                 testing_support::Connection& c) {
      if (r.target.find("chat/completions") == std::string::npos) {
        c.head(404, "text/plain");
        return;
      }
      c.head(200, "text/event-stream");
      c.write("data: " + nlohmann::json{{"choices", {{{"delta", {{"content", "About two million."}}}}}}}.dump() +
              "\n\ndata: [DONE]\n\n");
    });
    std::ofstream(dir / "settings.toml")
        << "active_chat = \"chat\"\nactive_transcription = \"sphinx\"\n\n"
           "[[profiles]]\nid = \"chat\"\nname = \"Chat\"\nprotocol = \"openai-chat\"\nbase_url = \""
        << chat->url() << "/v1\"\nmodel = \"m\"\nuses_api_key = false\n\n"
        << "[[profiles]]\nid = \"sphinx\"\nname = \"Sphinx\"\nprotocol = \"whisper-cpp\"\nbase_url = \"http://127.0.0.1:"
        << port << "\"\nmodel = \"\"\nlanguage = \"en\"\nuses_api_key = false\n";
    ::setenv("CVL_SETTINGS", (dir / "settings.toml").c_str(), 1);
    settings::keystore::set_backend_for_tests(platform::make_memory_secret_store());
    app = std::make_unique<App>(std::make_shared<FakeWindow>(), std::make_shared<FakeAppPort>());
    std::this_thread::sleep_for(300ms);
  }
  void TearDown() override {
    app.reset();
    for (pid_t pid : players) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    recogniser.reset();
    chat.reset();
    ::unsetenv("CVL_SETTINGS");
  }

  std::pair<bool, Json> call(const std::string& name, const Json& args = Json::object()) {
    std::promise<std::pair<bool, std::string>> done;
    EXPECT_TRUE(app->commands().invoke(name, args.dump(), [&](bool ok, std::string t) { done.set_value({ok, t}); }));
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    auto [ok, text] = f.get();
    return {ok, Json::parse(text)};
  }

  std::optional<test_support::TempDir> temp_;  // made once the test is not skipped
  fs::path dir;
  int port = 0;
  std::unique_ptr<test_support::SpeechStandIn> recogniser;
  std::vector<pid_t> players;
  std::unique_ptr<testing_support::LoopbackServer> chat;
  std::unique_ptr<App> app;
};

}  // namespace

TEST_F(LivePulse, HeardWordsReachThePollAndTheAskAndStopWritesTheRecord) {
  const std::string raw = (dir / "raw.wav").string(), speech = (dir / "speech.wav").string();
  ASSERT_EQ(std::system(("espeak-ng -w " + raw + " \"what is the budget for next quarter\"").c_str()), 0);
  ASSERT_EQ(std::system(("sox " + raw + " " + speech + " pad 1.5 0").c_str()), 0);

  auto [ok, reply] = call("live_start", {{"language", "English"}, {"outputId", "pulse:virt_speaker"}, {"inputId", "pulse:virt_mic"}});
  ASSERT_TRUE(ok) << reply.dump();
  EXPECT_EQ(reply["stt"], "Sphinx [sphinx]");

  auto heard = [&] {
    Json s = call("live_poll").second;
    for (const auto& l : s["lines"])
      if (l["source"] == "system" && l["is_final"] == true &&
          l["text"].get<std::string>().find("budget") != std::string::npos)
        return true;
    return false;
  };
  // The other side's recogniser, watched through the session's pipeline: once it has taken a
  // second of audio past the speech's end with no request in flight, whatever the speech gave
  // has reached the line store.
  std::shared_ptr<transcription::streamer::WorkerStatus> status;
  {
    auto hub = app->hubs().get<LiveHub>();
    std::lock_guard lock(hub->mutex);
    ASSERT_TRUE(hub->session.has_value());
    auto& sh = *hub->session->pipeline.shared;
    std::lock_guard slot(sh.worker_mutex[0]);
    status = sh.workers[0].status;
  }
  const auto decoded = [&] {
    const std::uint64_t until = status->frames_sent.load() + 100;
    return test_support::wait_until(
        [&] { return status->frames_taken.load() >= until && status->decode_started_ms.load() == 0; },
        std::chrono::minutes(3));
  };
  // The grammar-bound recogniser now and then hears nothing: said again, up to five times, each
  // once the recogniser has finished with the one before (its pace is the machine's).
  bool found = false;
  for (int attempt = 0; attempt < 5 && !found; ++attempt) {
    ASSERT_EQ(std::system(("paplay --device=virt_speaker " + speech).c_str()), 0);
    ASSERT_TRUE(decoded()) << "the recogniser did not finish";
    found = heard();
  }
  ASSERT_TRUE(found) << call("live_poll").second.dump();

  // The ask answers what the other side said last.
  auto [aok, id] = call("ask_start", {{"system", "You help."}, {"screenshot", false}});
  ASSERT_TRUE(aok) << id.dump();
  Json entry;
  ASSERT_TRUE(test_support::wait_until([&] {
    entry = call("ask_poll").second[0];
    return entry["done"] == true;
  })) << entry.dump();
  EXPECT_EQ(entry["kind"], "answer");
  EXPECT_NE(entry["question"].get<std::string>().find("budget"), std::string::npos);
  EXPECT_EQ(entry["answer"], "About two million.");

  // A clean run records no pipeline events; one recorded event must reach the file at the stop.
  {
    auto hub = app->hubs().get<LiveHub>();
    std::lock_guard lock(hub->mutex);
    ASSERT_TRUE(hub->session.has_value());
    app_core::live::record_event(*hub->session->pipeline.shared, "test", "marker", "before stop");
  }
  ASSERT_TRUE(call("live_stop").first);
  // The stopped pipeline ends (and writes its record) on its own thread.
  ASSERT_TRUE(test_support::wait_until([&] { return call("live_poll").second["stopping"] == false; }));
  auto record = platform::files::read_file(dir / "live-diagnostics.jsonl");
  ASSERT_TRUE(record.ok()) << "no diagnostics record";
  std::istringstream in(record.value());
  std::string line;
  while (std::getline(in, line)) {
    Json j = Json::parse(line);
    EXPECT_TRUE(j.contains("session_end_unix") && j.contains("component") && j.contains("detail")) << line;
  }
  EXPECT_NE(record.value().find("\"event\":\"marker\""), std::string::npos);
}

// A start with the microphone where the sound server has none to record, as it is on a desktop
// without one: only speakers whose only source is their monitor, only a null sink, only the
// server's stand-in output (PulseAudio's always-sink, loaded here; WirePlumber puts its own in
// place). Each is refused with what is missing and what to do, and the same start without the
// microphone runs (on the stand-in, without an output, waiting for one).
TEST_F(LivePulse, AStartWithNoMicrophoneOnTheServerSaysWhatIsMissingAndRunsWithoutIt) {
  test_support::ShellAtEnd restore{VQ_SOUND_SERVER " restart"};
  struct Step {
    const char* name;
    const char* unload;  // the module of the device that goes at this step
  };
  std::optional<test_support::NullSink> own_dummy;
  for (const Step& step : {Step{"speakers whose only source is their monitor", "source_name=virt_mic"},
                           Step{"only a null sink", "sink_name=mic_feed"},
                           Step{"only the server's stand-in output", "sink_name=virt_speaker"}}) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(test_support::unload_module_of(step.unload)) << test_support::run_shell("pactl list short modules").out;
    if (std::string(step.unload) == "sink_name=virt_speaker") {
      const char* sound = std::getenv("VQ_SOUND");
      if (sound && std::string(sound) == "pipewire") {
        ASSERT_TRUE(test_support::wait_until([] {
          return test_support::run_shell("pactl get-default-sink").out == "auto_null\n";
        })) << test_support::run_shell("pactl list short sinks").out;
      } else {
        own_dummy.emplace("auto_null", "Dummy_Output");
        ASSERT_TRUE(own_dummy->ok()) << own_dummy->error();
        ASSERT_TRUE(own_dummy->make_default());
      }
    }
    auto [ok, text] = call("live_start", {{"language", "English"}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "No microphone is available. Connect one, or start without the microphone.");
    EXPECT_FALSE(app->live_session_running());

    auto [started, reply] = call("live_start", {{"language", "English"}, {"useMic", false}});
    ASSERT_TRUE(started) << reply.dump();
    EXPECT_EQ(reply["mic_device"], "Not used");
    EXPECT_TRUE(app->live_session_running());
    ASSERT_TRUE(call("live_stop").first);
    ASSERT_TRUE(test_support::wait_until([&] {
      const Json s = call("live_poll").second;
      return s["running"] == false && s["stopping"] == false;
    }));
  }
}
