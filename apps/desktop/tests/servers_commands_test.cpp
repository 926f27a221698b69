// The local servers' commands over the application's command table, with the project's
// stand-in server program (libs/provider-setup/tests/fake_runtime_server.cpp) placed in a
// temporary runtimes folder as whisper-server and llama-server; and velquin-dev cmd as a whole
// process that is quit or killed while its server runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app/fake_ports.h"
#include "dev_cmd.h"
#include "audio_capture/devices.h"
#include "fake_runtime_record.h"
#include "live.h"
#include "platform/audio.h"
#include "platform/secret_store.h"
#include "servers.h"
#include "settings/keystore.h"
#include "settings/settings.h"
#include "test_support/loopback_ports.h"
#include "test_support/processes.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

using namespace desktop;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::EnvVar;
using test_support::group_gone;
using test_support::wait_until;

namespace {

using fake_runtime::recorded_pid;

// A runtimes folder with both stand-in servers and a settings file, for one test.
class Sandbox {
 public:
  Sandbox()
      : dir_("vq-servers-cmd"),
        root_(dir_.path()),
        runtimes_("CVL_RUNTIMES_DIR", (root_ / "runtimes").c_str()),
        vendor_("CVL_VENDOR", (root_ / "no-vendor").c_str()),
        settings_("CVL_SETTINGS", (root_ / "settings.toml").c_str()) {
    for (const char* p : {"whisper/bin/whisper-server", "llama/bin/llama-server"}) {
      fs::create_directories((root_ / "runtimes" / p).parent_path());
      fs::create_symlink(VQ_FAKE_RUNTIME_SERVER, root_ / "runtimes" / p);
    }
  }
  const fs::path& root() const { return root_; }
  // A model file configuring the stand-in; it records itself in record(name).
  void model(const std::string& folder, const std::string& name, const std::string& config) {
    fs::create_directories(root_ / "runtimes" / folder);
    std::ofstream(root_ / "runtimes" / folder / name) << config << "\nrecord=" << record(name).string() << "\n";
  }
  fs::path record(const std::string& name) const { return root_ / (name + ".rec"); }
  void speech_profile(int port, bool auto_start) {
    settings::Settings s;
    settings::ProviderProfile p;
    p.id = "whisper-local";
    p.name = "whisper.cpp";
    p.protocol = settings::Protocol::WhisperCppServer;
    p.base_url = "http://127.0.0.1:" + std::to_string(port);
    p.language = "en";
    s.profiles.push_back(p);
    s.active_transcription = p.id;
    s.auto_start_local = auto_start;
    ASSERT_TRUE(settings::save_settings(s, root_ / "settings.toml").ok());
  }

 private:
  test_support::TempDir dir_;
  fs::path root_;
  EnvVar runtimes_, vendor_, settings_;
};

class ServersCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    port = std::make_shared<FakeAppPort>();
    port->on_exit([this](int code) { exit_code = code; });
    app = std::make_unique<App>(std::make_shared<FakeWindow>(), port);
  }
  void TearDown() override { app.reset(); }

  std::pair<bool, ipc::Json> call(const std::string& name, const std::string& args = "{}") {
    std::promise<std::pair<bool, std::string>> done;
    EXPECT_TRUE(app->commands().invoke(name, args, [&](bool ok, std::string text) { done.set_value({ok, text}); }));
    auto r = done.get_future().get();
    return {r.first, ipc::Json::parse(r.second)};
  }
  ipc::Json status() { return call("servers_status").second; }
  // Polls servers_status until the kind leaves "starting"; returns every distinct status seen.
  std::vector<ipc::Json> follow(const std::string& kind) {
    std::vector<ipc::Json> seen;
    wait_until([&] {
      const auto s = status()[kind];
      if (seen.empty() || seen.back() != s) seen.push_back(s);
      return s["state"] != "starting";
    });
    return seen;
  }

  Sandbox box;
  std::shared_ptr<FakeAppPort> port;
  std::optional<int> exit_code;
  std::unique_ptr<App> app;
};

ipc::Json server(bool wanted, const char* state, const std::string& detail, const std::string& url) {
  return {{"wanted", wanted}, {"state", state}, {"detail", detail}, {"url", url}};
}

}  // namespace

TEST_F(ServersCommands, StatusBeforeAnyStartAndArgumentErrors) {
  // Setup's automatic start is not part of the command table: nothing has run yet.
  std::string text;
  ASSERT_TRUE(app->commands().invoke("servers_status", "{}", [&](bool ok, std::string t) {
    EXPECT_TRUE(ok);
    text = t;
  }));
  EXPECT_EQ(text, R"({"whisper":{"wanted":false,"state":"","detail":"","url":""},)"
                      R"("llama":{"wanted":false,"state":"","detail":"","url":""},"auto_start":false,"job":""})");
  auto [ok2, err] = call("servers_start_runtime", R"({"url":"http://127.0.0.1:8082"})");
  EXPECT_FALSE(ok2);
  EXPECT_NE(err.get<std::string>().find("runtime"), std::string::npos);
  auto [ok3, err3] = call("servers_start_runtime", R"({"runtime":"ollama","url":"http://127.0.0.1:11434","model":null})");
  EXPECT_FALSE(ok3);
  EXPECT_EQ(err3, "Velquin does not start ollama itself.");
}

TEST_F(ServersCommands, EnsureStartsTheSpeechServerAndQuitEndsIt) {
  const int wport = test_support::free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(wport);
  box.model("whisper/models", "ggml-base.en.bin", "listen-after-ms=1500");
  box.speech_profile(wport, true);

  auto [ok, nothing] = call("servers_ensure");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(nothing.is_null());
  const auto seen = follow("whisper");
  // The short "checking" step may be over before the first poll on a busy machine; what is
  // seen must still follow the order, and the model's load (1.5 s) is always seen.
  const std::vector<ipc::Json> order = {server(true, "starting", "checking", url),
                                        server(true, "starting", "loading the speech model ggml-base.en.bin", url),
                                        server(true, "ready", "started by Velquin (ggml-base.en.bin)", url)};
  auto next = order.begin();
  for (const auto& s : seen) {
    next = std::find(next, order.end(), s);
    ASSERT_NE(next, order.end()) << "out of order or unexpected: " << s;
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), order[1]), seen.end());
  EXPECT_EQ(seen.back(), order[2]);
  const auto s = status();
  EXPECT_EQ(s["llama"], server(false, "off", "", ""));
  EXPECT_EQ(s["auto_start"], true);
  EXPECT_EQ(s["job"], "ok");

  const auto pid = recorded_pid(box.record("ggml-base.en.bin"));
  ASSERT_TRUE(pid);
  EXPECT_EQ(::getpgid(*pid), *pid);
  auto [quit_ok, _] = call("quit_app");
  EXPECT_TRUE(quit_ok);
  EXPECT_EQ(exit_code, std::optional<int>(0));
  EXPECT_TRUE(wait_until([&] { return group_gone(*pid); }, 10s)) << "quit_app left the server's group running";
  app->on_exit_event();  // the exit event repeats the steps harmlessly
}

TEST_F(ServersCommands, OurServerStaysReadyAndOneKilledIsStartedAgainByItself) {
  const int wport = test_support::free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(wport);
  box.model("whisper/models", "ggml-base.en.bin", "");
  box.speech_profile(wport, true);
  ASSERT_TRUE(call("servers_ensure").first);
  ASSERT_EQ(follow("whisper").back(), server(true, "ready", "started by Velquin (ggml-base.en.bin)", url));
  const auto first = recorded_pid(box.record("ggml-base.en.bin"));
  ASSERT_TRUE(first);
  // The page ensures again and again (the Providers screen, the wizard's end, Retry): ours stays
  // "ready", and no second server starts.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(call("servers_ensure").first);
  EXPECT_EQ(follow("whisper").back(), server(true, "ready", "started by Velquin (ggml-base.en.bin)", url));
  EXPECT_EQ(recorded_pid(box.record("ggml-base.en.bin")), first);

  // Automatic starts switched off since: a server that was in use is started again all the same.
  box.speech_profile(wport, false);
  fs::remove(box.record("ggml-base.en.bin"));
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  // Reaped at once: not even a zombie is left, though nobody asked.
  EXPECT_TRUE(wait_until([&] { return ::kill(*first, 0) != 0 && errno == ESRCH; }, 20s));
  const auto st = status()["whisper"];
  EXPECT_EQ(st["state"], "starting") << st.dump();
  // No ensure: started again by itself.
  EXPECT_EQ(follow("whisper").back(), server(true, "ready", "started by Velquin (ggml-base.en.bin)", url));
  const auto second = recorded_pid(box.record("ggml-base.en.bin"));
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  app->on_exit_event();
  EXPECT_TRUE(wait_until([&] { return group_gone(*second); }, 10s));
}

// What a live session reports of its speech service restarts only Velquin's own server (once it
// has been ready a few seconds: a report about the server it replaced is not taken); the user's
// restart through servers_start_runtime ends the one that still answers.
TEST_F(ServersCommands, ASessionsTroubleReportAndTheUsersRestartStartOurSpeechServerAgain) {
  const int wport = test_support::free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(wport);
  box.model("whisper/models", "ggml-base.en.bin", "");
  box.speech_profile(wport, false);
  const std::string start = R"({"runtime":"whisper-cpp","url":")" + url + R"(","model":"ggml-base.en.bin","language":"en")";
  ASSERT_TRUE(call("servers_start_runtime", start + "}").first);
  ASSERT_EQ(follow("whisper").back(), server(true, "ready", "started by Velquin (ggml-base.en.bin)", url));
  const auto first = recorded_pid(box.record("ggml-base.en.bin"));
  ASSERT_TRUE(first);
  auto hub = app->hubs().get<Servers>();

  // Other services are not Velquin's to restart.
  for (const std::string& other : std::vector<std::string>{"https://api.openai.com/v1", "http://127.0.0.1:" + std::to_string(test_support::free_port()),
                                  "not an address"}) {
    servers_speech_service_trouble(*hub, other, "did not answer a request for 60 s");
  }
  {
    std::lock_guard lock(hub->mutex);
    EXPECT_TRUE(hub->speech_troubles.empty());
  }
  EXPECT_EQ(recorded_pid(box.record("ggml-base.en.bin")), first);

  // Reported once it has been ready for a while: ended and started again.
  ASSERT_TRUE(wait_until([&] {
    servers_speech_service_trouble(*hub, url, "did not answer a request for 60 s");
    const auto now = recorded_pid(box.record("ggml-base.en.bin"));
    return now && *now != *first;
  }, 30s));
  EXPECT_EQ(follow("whisper").back(), server(true, "ready", "started by Velquin (ggml-base.en.bin)", url));
  EXPECT_TRUE(wait_until([&] { return ::kill(*first, 0) != 0 && errno == ESRCH; }, 20s));

  const auto second = recorded_pid(box.record("ggml-base.en.bin"));
  ASSERT_TRUE(second);
  ASSERT_TRUE(call("servers_start_runtime", start + R"(,"restart":true})").first);
  ASSERT_TRUE(wait_until([&] {
    const auto now = recorded_pid(box.record("ggml-base.en.bin"));
    return now && *now != *second;
  }, 30s));
  EXPECT_EQ(follow("whisper").back(), server(true, "ready", "started by Velquin (ggml-base.en.bin)", url));
  auto [bad, why] = call("servers_start_runtime", start + R"(,"restart":"yes"})");
  EXPECT_FALSE(bad) << why;
  app->on_exit_event();
}

// Deleting the models and runtimes (Your data) stops the speech server Velquin started and
// takes its files: the connect screen no longer reads "ready", asked again it says what is
// missing, and a session started now says from its first poll that nothing can be transcribed.
TEST_F(ServersCommands, AfterItsFilesAreDeletedTheSpeechServerIsNotReadyAndASessionSaysSo) {
  const int wport = test_support::free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(wport);
  box.model("whisper/models", "ggml-base.en.bin", "");
  box.speech_profile(wport, true);
  ASSERT_TRUE(call("servers_ensure").first);
  ASSERT_EQ(follow("whisper").back(), server(true, "ready", "started by Velquin (ggml-base.en.bin)", url));
  const auto pid = recorded_pid(box.record("ggml-base.en.bin"));
  ASSERT_TRUE(pid);

  app->stop_local_servers({box.root() / "runtimes"});  // what the deletion does before it removes the folders
  fs::remove_all(box.root() / "runtimes");
  EXPECT_TRUE(wait_until([&] { return group_gone(*pid); }, 10s));
  EXPECT_EQ(status()["whisper"], server(true, "off", "stopped by Velquin", url));
  ASSERT_TRUE(call("servers_ensure").first);
  EXPECT_EQ(follow("whisper").back(),
            server(true, "failed", "whisper-server or a speech model is not installed. Set it up in Providers.", url));

  settings::keystore::set_backend_for_tests(platform::make_memory_secret_store());
  auto fake = std::make_shared<platform::audio::FakeFacility>();
  fake->set_devices({{"pulse:spk", "Speakers", platform::audio::FormatInfo{48000, 2, "F32"},
                      audio_capture::DeviceKind::Output, true}});
  auto live = app->hubs().get<LiveHub>();
  auto backend = std::make_shared<audio_capture::FacilityBackend>(fake);
  live->backend = [backend] { return backend; };
  auto [started, reply] = call("live_start", R"({"language":"English","useMic":false})");
  ASSERT_TRUE(started) << reply.dump();
  const auto polled = call("live_poll").second;
  EXPECT_EQ(polled["health"], "failed");
  // Named as the user named it: the profile's id stays out of what the user reads.
  EXPECT_EQ(polled["health_message"], speech_unanswered_text("whisper.cpp"));
  EXPECT_EQ(polled["health_message"].get<std::string>().find("whisper-local"), std::string::npos);
  ASSERT_TRUE(call("live_stop").first);
  app->on_exit_event();
  settings::keystore::set_backend_for_tests(nullptr);
}

TEST_F(ServersCommands, StartOnRequestFailuresAndRetry) {
  const int lport = test_support::free_port();
  app->hubs().get<Servers>()->llama_port = static_cast<std::uint16_t>(lport);
  const std::string lurl = "http://127.0.0.1:" + std::to_string(lport) + "/v1";
  box.model("llama/models", "quits.gguf", "exit-after-ms=300\nready-after-ms=-1");
  box.model("llama/models", "loads.gguf", "ready-after-ms=1500");

  auto [ok, r] = call("servers_start_runtime", R"({"runtime":"llamacpp","url":")" + lurl + R"(","model":"quits.gguf","language":null})");
  ASSERT_TRUE(ok) << r;
  auto seen = follow("llama");
  // The detail says how it ended and names the server's own log, which holds what it said.
  const fs::path log = box.root() / "runtimes/llama/llama-server.log";
  EXPECT_EQ(seen.back(),
            server(true, "failed", "the server exited while starting (exit code 1); see its log: " + log.string(), lurl));
  std::ifstream in(log);
  std::stringstream said;
  said << in.rdbuf();
  EXPECT_NE(said.str().find("exiting with code 1"), std::string::npos) << said.str();

  // The model the page names is a file name, never a path.
  auto [bad, text] = call("servers_start_runtime", R"({"runtime":"llamacpp","url":")" + lurl + R"(","model":"/tmp/x.gguf"})");
  EXPECT_FALSE(bad);
  EXPECT_EQ(text, "That model is not a file name in Velquin's model folders.");

  ASSERT_TRUE(call("servers_start_runtime", R"({"runtime":"llamacpp","url":")" + lurl + R"(","model":"loads.gguf"})").first);
  seen = follow("llama");
  EXPECT_NE(std::find(seen.begin(), seen.end(), server(true, "starting", "loading the AI model", lurl)), seen.end());
  EXPECT_EQ(seen.back(), server(true, "ready", "started by Velquin", lurl));
  const auto pid = recorded_pid(box.record("loads.gguf"));
  ASSERT_TRUE(pid);
  app->on_exit_event();
  EXPECT_TRUE(wait_until([&] { return group_gone(*pid); }, 10s));
}

#ifdef VELQUIN_DEV
TEST(ServersProcess, KilledOrQuitApplicationLeavesNoServer) {
  Sandbox box;
  const int wport = test_support::free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(wport);
  // The servers do not start processes of their own, so the parent-death signal reaches every
  // member of the group when the application is killed; quitting ends the whole group, so there
  // the stand-in also leaves a child of its own behind to be ended.
  box.model("whisper/models", "ggml-a.bin", "");
  box.model("whisper/models", "ggml-b.bin", "spawn-child=1");

  for (const bool killed : {true, false}) {
    const std::string model = killed ? "ggml-a.bin" : "ggml-b.bin";
    DevCmd dev(VELQUIN_DEV, box.root() / "answers.txt");
    dev.send(R"({"cmd":"servers_start_runtime","args":{"runtime":"whisper-cpp","url":")" + url + R"(","model":")" +
             model + R"("}})");
    std::optional<pid_t> pid;
    ASSERT_TRUE(wait_until([&] { return (pid = recorded_pid(box.record(model))).has_value(); }));
    // Ready: the server answers on its port.
    ASSERT_TRUE(wait_until([&] { return test_support::port_open(wport); }));
    if (killed) {
      dev.kill();
    } else {
      dev.send(R"({"cmd":"quit_app"})");
      EXPECT_EQ(dev.wait_exit(30s), std::optional<int>(0));
    }
    // The server and the child it started in its group.
    EXPECT_TRUE(wait_until([&] { return group_gone(*pid); }, 20s))
        << (killed ? "a killed application" : "quit_app") << " left a server running";
    if (!group_gone(*pid)) ::kill(-*pid, SIGKILL);
  }
}
#endif
