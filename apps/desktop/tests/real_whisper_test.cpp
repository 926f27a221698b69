// The local speech path with whisper.cpp's own whisper-server, loaded with the model that makes
// it answer one fixed sentence whatever the audio: velquin-dev stt; the local server supervisor
// starting the program and the model placed where a user puts them, reporting it and ending it;
// and the wizard's "use your own whisper-server" path with its connection test. Skipped unless
// VQ_WHISPER_SERVER and VQ_WHISPER_MODEL are set (tools/test.sh sets them).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/fake_ports.h"
#include "dev_cmd.h"
#include "platform/secret_store.h"
#include "real_whisper_app.h"
#include "servers.h"
#include "settings/keystore.h"
#include "settings/settings.h"
#include "test_support/file_tree.h"
#include "test_support/loopback_ports.h"
#include "test_support/processes.h"
#include "test_support/real_whisper.h"
#include "test_support/scoped_env.h"
#include "test_support/shell.h"
#include "test_support/temp_dir.h"

using namespace desktop;
using namespace std::chrono_literals;
using ipc::Json;
namespace fs = std::filesystem;
using test_support::EnvVar;
using test_support::kWhisperSentence;
using test_support::processes_running;
using test_support::run_shell;
using test_support::shell_quote;
using test_support::unreaped_children;
using test_support::ShellOutcome;
using test_support::wait_until;

namespace {

constexpr const char* kRunningDetail = "whisper.cpp is running with a model loaded. Run the test to confirm it works.";
constexpr const char* kExitedPrefix = "the server exited while starting";


Json server(bool wanted, const char* state, const std::string& detail, const std::string& url) {
  return {{"wanted", wanted}, {"state", state}, {"detail", detail}, {"url", url}};
}

// Velquin's own speech server names the model it loaded.
std::string started_with(const std::string& model) { return "started by Velquin (" + model + ")"; }

// A private settings file, runtimes folder and key store for one test, and an application
// (command table and hubs) over them.
class RealWhisper : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto found = test_support::real_whisper_files();
    if (!found) GTEST_SKIP() << test_support::kRealWhisperSkip;
    files = *found;
    temp_.emplace("vq-real-whisper");
    root = temp_->path();
    runtimes = root / "runtimes";
    model_name = test_support::installed_model_name(files);
    env_ = real_whisper_app::private_env(root, runtimes);
    settings::keystore::set_backend_for_tests(platform::make_memory_secret_store());
    new_app();
  }
  void TearDown() override {
    app.reset();
    settings::keystore::set_backend_for_tests(nullptr);
    // Nothing this test started may outlive it. Only this test's copies of the program are
    // looked for: other tests run the built program at the same time.
    if (temp_) {
      for (const auto& program : {installed_program(), user_program()}) {
        for (pid_t pid : processes_running(program)) ::kill(pid, SIGKILL);
      }
    }
  }

  void new_app() {
    app.reset();
    exit_code.reset();
    auto port = std::make_shared<FakeAppPort>();
    port->on_exit([this](int code) { exit_code = code; });
    app = std::make_unique<App>(std::make_shared<FakeWindow>(), port);
  }

  // The program copied to whisper/bin and the model to whisper/models, as a user places them.
  void install_program_and_model() {
    fs::create_directories(runtimes / "whisper/bin");
    fs::copy_file(files.program, runtimes / "whisper/bin/whisper-server", fs::copy_options::overwrite_existing);
    place_model();
  }
  void place_model() {
    fs::create_directories(runtimes / "whisper/models");
    fs::copy_file(files.model, model_path(), fs::copy_options::overwrite_existing);
  }
  fs::path model_path() const { return runtimes / "whisper/models" / model_name; }
  fs::path installed_program() const { return runtimes / "whisper/bin/whisper-server"; }
  // Where a user who built whisper.cpp has the program: a copy of this test's own.
  fs::path user_program() const { return root / "whisper.cpp/build/bin/whisper-server"; }
  void build_user_program() {
    fs::create_directories(user_program().parent_path());
    fs::copy_file(files.program, user_program(), fs::copy_options::overwrite_existing);
  }

  // The active speech profile: whisper.cpp on this computer at `port`.
  void speech_profile(int port, bool auto_start) {
    settings::Settings s;
    settings::ProviderProfile p;
    p.id = "whisper-local";
    p.name = "whisper.cpp";
    p.protocol = settings::Protocol::WhisperCppServer;
    p.base_url = "http://127.0.0.1:" + std::to_string(port);
    p.model = model_name;
    p.language = "en";
    p.runtime = "whisper-cpp";
    s.profiles.push_back(p);
    s.active_transcription = p.id;
    s.auto_start_local = auto_start;
    ASSERT_TRUE(settings::save_settings(s, root / "settings.toml").ok());
  }

  std::pair<bool, Json> call(const std::string& name, const Json& args = Json::object()) {
    return real_whisper_app::call(*app, name, args, 120s);
  }
  Json answer(const std::string& name, const Json& args = Json::object()) {
    auto [ok, value] = call(name, args);
    EXPECT_TRUE(ok) << name << ": " << value.dump();
    return value;
  }
  // Polls servers_status until the speech server leaves "starting"; its last status.
  Json settled_whisper() {
    Json s;
    wait_until([&] { return (s = answer("servers_status")["whisper"])["state"] != "starting"; }, 120s);
    return s;
  }
  // The one process running `program`, once it runs (none after the limit).
  std::optional<pid_t> the_process(const fs::path& program) {
    std::vector<pid_t> pids;
    wait_until([&] { return !(pids = processes_running(program)).empty(); });
    if (pids.size() != 1) {
      ADD_FAILURE() << pids.size() << " processes run " << program;
      return std::nullopt;
    }
    return pids[0];
  }

  test_support::RealWhisperFiles files;
  std::optional<test_support::TempDir> temp_;  // made once the test is not skipped
  fs::path root, runtimes;
  std::string model_name;
  std::vector<std::unique_ptr<EnvVar>> env_;
  std::optional<int> exit_code;
  std::unique_ptr<App> app;
};

using RealWhisperServers = RealWhisper;
using RealWhisperWizard = RealWhisper;
using RealWhisperStt = RealWhisper;

// The runtime report once it says the server runs. The report asks the server with a short
// limit, which a starved machine's server can miss: it is asked again, for a minute at most.
Json report_once_running(const std::function<Json()>& ask) {
  Json report;
  test_support::wait_until([&] {
    report = ask();
    return report["running"] == true;
  });
  return report;
}

}  // namespace

TEST_F(RealWhisperStt, WhisperAddressAndProfileGiveTheSentence) {
  test_support::RealWhisperServer whisper(files);
  ASSERT_TRUE(whisper.listening()) << "whisper-server did not start";
  speech_profile(whisper.port(), false);
  const std::string dev = "CVL_SETTINGS=" + shell_quote((root / "settings.toml").string()) + " " +
                          shell_quote(VELQUIN_DEV) + " stt ";
  for (const std::string& how : {"--whisper " + shell_quote(whisper.url() + "/") + " --language English",
                                 std::string("--whisper ") + shell_quote(whisper.url()),
                                 std::string("--profile whisper-local")}) {
    const ShellOutcome r = run_shell(dev + how + " " + shell_quote(VQ_CLIP));
    ASSERT_EQ(r.status, 0) << how << ": " << r.out;
    const Json line = Json::parse(r.out, nullptr, false);
    ASSERT_TRUE(line.is_object()) << how << ": " << r.out;
    EXPECT_EQ(line["text"], kWhisperSentence) << how;
  }
}

TEST_F(RealWhisperServers, SetupAndEnsureStartItReportItAndQuitEndsIt) {
  install_program_and_model();
  const fs::path program = installed_program();
  for (const bool at_setup : {true, false}) {
    SCOPED_TRACE(at_setup ? "automatic start at setup" : "servers_ensure");
    new_app();
    const int port = test_support::free_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    speech_profile(port, true);
    if (at_setup) {
      start_local_servers_at_setup(*app);
    } else {
      EXPECT_TRUE(answer("servers_ensure").is_null());
    }
    ASSERT_EQ(settled_whisper(), server(true, "ready", started_with(model_name), url));
    const auto report = answer("servers_status");
    EXPECT_EQ(report["llama"], server(false, "off", "", ""));
    EXPECT_EQ(report["auto_start"], true);
    EXPECT_EQ(report["job"], "ok");

    // The command line the supervisor starts it with, in a process group of its own.
    const auto pid = the_process(program);
    ASSERT_TRUE(pid);
    const std::vector<std::string> args = test_support::command_line(*pid);
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(fs::path(args[0]).filename(), "whisper-server");
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
              (std::vector<std::string>{"-m", model_path().string(), "--host", "127.0.0.1", "--port",
                                        std::to_string(port), "-l", "en", "-sns"}));
    EXPECT_EQ(::getpgid(*pid), *pid);

    const Json runtime = report_once_running([&] { return answer("wizard_runtime", {{"runtime", "whisper-cpp"}, {"baseUrl", url}}); });
    EXPECT_EQ(runtime["installed"], true);
    EXPECT_EQ(runtime["install_path"], program.string());
    EXPECT_EQ(runtime["running"], true);
    EXPECT_EQ(runtime["model_loaded"], true);
    EXPECT_EQ(runtime["status"], "running");
    EXPECT_EQ(runtime["detail"], kRunningDetail);
    ASSERT_EQ(runtime["models"].size(), 1u) << runtime.dump();
    EXPECT_EQ(runtime["models"][0]["id"], model_name);
    EXPECT_EQ(runtime["models"][0]["size_bytes"], fs::file_size(files.model));

    // Health before and after the connection test, which the real server passes.
    Json health = answer("providers_health");
    ASSERT_EQ(health.size(), 1u) << health.dump();
    EXPECT_EQ(health[0]["id"], "whisper-local");
    EXPECT_EQ(health[0]["state"], "running");
    EXPECT_EQ(health[0]["label"], "Running, not tested");
    EXPECT_EQ(health[0]["detail"], kRunningDetail);
    const Json tested = answer("providers_test", {{"id", "whisper-local"}});
    EXPECT_EQ(tested["ok"], true) << tested.dump();
    EXPECT_EQ(tested["status"], "tested");
    EXPECT_EQ(tested["message"], "The service transcribed a real speech clip.");
    EXPECT_EQ(tested["sample"], kWhisperSentence);
    health = answer("providers_health");
    EXPECT_EQ(health[0]["state"], "tested") << health.dump();
    EXPECT_EQ(health[0]["label"], "Ready, tested");

    // Asked again while it runs: nothing new is started.
    EXPECT_TRUE(answer("servers_ensure").is_null());
    const Json again = settled_whisper();
    // Velquin's own server found answering stays its own.
    EXPECT_EQ(again, server(true, "ready", started_with(model_name), url));
    EXPECT_EQ(processes_running(program), std::vector<pid_t>{*pid});

    EXPECT_TRUE(call("quit_app").first);
    EXPECT_EQ(exit_code, std::optional<int>(0));
    EXPECT_TRUE(wait_until([&] { return processes_running(program).empty(); }, 20s)) << "quit_app left whisper-server running";
    EXPECT_TRUE(wait_until([&] { return test_support::group_gone(*pid); }, 20s));
    EXPECT_EQ(unreaped_children(), std::vector<pid_t>{});
  }
}

// Velquin's own whisper-server that is killed, or stopped (it keeps its port, takes connections
// and answers nothing), is started again by Velquin without anyone asking, with automatic starts
// off: a killed one runs again within seconds, and once the trouble is seen the status never
// reads "ready" until the new server answers, the old one gone.
TEST_F(RealWhisperServers, AServerThatDiesOrHangsIsStartedAgainByItself) {
  install_program_and_model();
  const fs::path program = installed_program();
  const int port = test_support::free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  speech_profile(port, false);
  EXPECT_TRUE(answer("servers_start_runtime", {{"runtime", "whisper-cpp"}, {"url", url}, {"model", model_name}, {"language", "en"}}).is_null());
  ASSERT_EQ(settled_whisper(), server(true, "ready", started_with(model_name), url));
  EXPECT_EQ(answer("servers_status")["auto_start"], false);

  for (const int signal : {SIGKILL, SIGSTOP}) {
    SCOPED_TRACE(strsignal(signal));
    const auto first = the_process(program);
    ASSERT_TRUE(first);
    ASSERT_EQ(::kill(*first, signal), 0);
    const auto sent = std::chrono::steady_clock::now();
    Json s;
    ASSERT_TRUE(wait_until([&] { return (s = answer("servers_status")["whisper"])["state"] != "ready"; }, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 15s) << "the status read \"ready\" for too long";
    if (signal == SIGKILL) {
      // Running again within seconds of the kill.
      ASSERT_TRUE(wait_until([&] {
        const auto now = processes_running(program);
        return !now.empty() && now[0] != *first;
      }, 30s));
      EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s) << "not started again within 5 s";
    }
    // "ready" again only once the old server is gone and the new one answers.
    ASSERT_TRUE(wait_until([&] {
      s = answer("servers_status")["whisper"];
      if (s["state"] == "ready") {
        const auto now = processes_running(program);
        EXPECT_EQ(std::count(now.begin(), now.end(), *first), 0) << "\"ready\" while the old server still ran";
      }
      return s["state"] != "starting";
    }, 120s));
    EXPECT_EQ(s, server(true, "ready", started_with(model_name), url));
    const auto second = the_process(program);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    // It transcribes.
    EXPECT_TRUE(provider_setup::servers::speech_transcribes(static_cast<std::uint16_t>(port), 60s).transcribed);
  }
  EXPECT_TRUE(wait_until([] { return unreaped_children().empty(); }, 20s)) << "a stopped server was not waited for";
  app->on_exit_event();
  EXPECT_TRUE(wait_until([&] { return processes_running(program).empty(); }, 20s));
}

TEST_F(RealWhisperServers, TheLanguageReachesTheServerAsACodeItKnows) {
  install_program_and_model();
  const fs::path program = installed_program();
  // The language as the wizard's field or a profile may hold it; whisper-server refuses anything
  // but its own codes (and exits at once).
  struct Case {
    std::optional<std::string> given;
    std::string sent;
  };
  for (const Case& c : {Case{"English", "en"}, Case{"EN", "en"}, Case{" fr ", "fr"}, Case{"German", "de"},
                        Case{"Italian", "it"},
                        Case{"auto", "auto"}, Case{"it", "it"}, Case{std::nullopt, "en"}, Case{"", "en"}}) {
    SCOPED_TRACE("language '" + c.given.value_or("(none)") + "'");
    new_app();
    const int port = test_support::free_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    auto [ok, r] = call("servers_start_runtime", {{"runtime", "whisper-cpp"}, {"url", url}, {"model", model_name},
                                                  {"language", c.given ? Json(*c.given) : Json()}});
    ASSERT_TRUE(ok) << r.dump();
    const Json s = settled_whisper();
    EXPECT_EQ(s, server(true, "ready", started_with(model_name), url));
    if (const auto pid = s["state"] == "ready" ? the_process(program) : std::nullopt) {
      const auto args = test_support::command_line(*pid);
      const auto l = std::find(args.begin(), args.end(), "-l");
      ASSERT_TRUE(l != args.end() && l + 1 != args.end());
      EXPECT_EQ(*(l + 1), c.sent);
    }
    app->on_exit_event();
    EXPECT_TRUE(wait_until([&] { return processes_running(program).empty(); }, 20s));
  }
}

TEST_F(RealWhisperServers, APortAlreadyTakenMakesTheStartFail) {
  install_program_and_model();
  const fs::path program = installed_program();
  // Something holds the port and never answers: not a server Velquin could adopt, and the
  // address whisper-server cannot bind.
  int port = 0;
  const int holder = test_support::listen_loopback(port);
  ASSERT_GE(holder, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  for (const bool on_request : {true, false}) {
    SCOPED_TRACE(on_request ? "servers_start_runtime" : "servers_ensure");
    if (on_request) {
      auto [ok, r] = call("servers_start_runtime",
                          {{"runtime", "whisper-cpp"}, {"url", url}, {"model", model_name}, {"language", "en"}});
      ASSERT_TRUE(ok) << r.dump();
    } else {
      speech_profile(port, true);
      EXPECT_TRUE(answer("servers_ensure").is_null());  // also turns the failure before into "off"
    }
    const Json s = settled_whisper();
    EXPECT_EQ(s["state"], "failed") << s.dump();
    EXPECT_EQ(s["detail"].get<std::string>().rfind(kExitedPrefix, 0), 0u) << s.dump();
    EXPECT_EQ(s["url"], url);
    EXPECT_EQ(s["wanted"], true);
    EXPECT_TRUE(wait_until([&] { return processes_running(program).empty(); }, 20s)) << "a server was left running";
    EXPECT_EQ(unreaped_children(), std::vector<pid_t>{});
  }
  ::close(holder);
  app->on_exit_event();
}

TEST_F(RealWhisperWizard, TheUsersOwnProgramIsLinkedStartedAndPassesTheTest) {
  // The user has built whisper-server somewhere and put a speech model in the models folder.
  build_user_program();
  place_model();
  const int port = test_support::free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  Json runtime = answer("wizard_runtime", {{"runtime", "whisper-cpp"}, {"baseUrl", url}});
  EXPECT_EQ(runtime["status"], "unavailable") << runtime.dump();

  const Json used = answer("wizard_use_whisper_server", {{"path", user_program().string()}});
  EXPECT_EQ(used.get<std::string>().rfind("whisper.cpp server at " + user_program().string() +
                                              " is ready: Velquin started it and it transcribed a short test recording. Velquin made a link at ",
                                          0),
            0u)
      << used.dump();
  EXPECT_TRUE(wait_until([&] { return processes_running(user_program()).empty(); }, 20s)) << "the trial run was left";
  runtime = answer("wizard_runtime", {{"runtime", "whisper-cpp"}, {"baseUrl", url}});
  EXPECT_EQ(runtime["installed"], true);
  EXPECT_EQ(runtime["install_path"], installed_program().string());
  EXPECT_EQ(runtime["status"], "installed") << runtime.dump();
  EXPECT_EQ(runtime["detail"], "whisper.cpp is installed but not running.");
  const Json local = answer("wizard_local_files");
  ASSERT_EQ(local["whisper"].size(), 1u) << local.dump();
  EXPECT_EQ(local["whisper"][0]["id"], model_name);

  // "Start whisper.cpp" on the configure step.
  auto [ok, r] = call("servers_start_runtime", {{"runtime", "whisper-cpp"}, {"url", url}, {"model", model_name},
                                                {"language", "en"}});
  ASSERT_TRUE(ok) << r.dump();
  ASSERT_EQ(settled_whisper(), server(true, "ready", started_with(model_name), url));
  const auto pid = the_process(user_program());  // the link runs the user's program
  ASSERT_TRUE(pid);
  runtime = report_once_running([&] { return answer("wizard_runtime", {{"runtime", "whisper-cpp"}, {"baseUrl", url}}); });
  EXPECT_EQ(runtime["status"], "running") << runtime.dump();

  const Json draft = {{"preset_id", "whispercpp"}, {"id", "whisper-local"}, {"name", "whisper.cpp"},
                      {"protocol", "whisper-cpp"}, {"base_url", url},       {"model", model_name},
                      {"language", "en"},          {"uses_api_key", false}, {"runtime", "whisper-cpp"},
                      {"timeout_secs", nullptr},   {"key", nullptr},        {"reuse_key_from", nullptr}};
  const Json result = answer("wizard_test", {{"draft", draft}});
  EXPECT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["kind"], "inference");
  EXPECT_EQ(result["status"], "tested");
  EXPECT_EQ(result["message"], "The service transcribed a real speech clip.");
  EXPECT_EQ(result["sample"], kWhisperSentence);
  EXPECT_TRUE(result["hint"].is_null());

  answer("wizard_save", {{"draft", draft}, {"activate", true}});
  EXPECT_EQ(answer("wizard_setup_state")["any_tested"], true);

  EXPECT_TRUE(call("quit_app").first);
  EXPECT_TRUE(wait_until([&] { return processes_running(user_program()).empty(); }, 20s))
      << "quit_app left whisper-server running";
}

TEST_F(RealWhisperWizard, TheUsersOwnProgramIsUsedAndNoFileOfTheirsIsTouched) {
  // Beside the program in whisper/bin, what a user keeps there: notes and a shared build's
  // library. The user's build folder elsewhere holds the program and its library too.
  struct Case {
    const char* what;
    bool in_whisper_bin;  // the program placed in whisper/bin by hand (as the README says)
  };
  for (const Case& c : {Case{"the program already in whisper/bin", true}, Case{"a program elsewhere", false}}) {
    SCOPED_TRACE(c.what);
    new_app();
    fs::remove_all(runtimes);
    fs::remove_all(user_program().parent_path());
    build_user_program();
    { std::ofstream(user_program().parent_path() / "libwhisper.so.1") << "the build's library"; }
    fs::create_directories(runtimes / "whisper/bin");
    if (c.in_whisper_bin) fs::copy_file(files.program, installed_program());
    { std::ofstream(runtimes / "whisper/bin/NOTES.txt") << "my notes"; }
    { std::ofstream(runtimes / "whisper/bin/libggml.so") << "a library of my build"; }
    place_model();
    const fs::path given = c.in_whisper_bin ? installed_program() : user_program();
    // The runtimes folder and the user's build folder, whole.
    auto users_files = [&] {
      auto tree = test_support::file_tree(runtimes);
      for (auto& [rel, what] : test_support::file_tree(user_program().parent_path())) tree["build/" + rel] = what;
      return tree;
    };
    const auto before = users_files();

    const Json used = answer("wizard_use_whisper_server", {{"path", given.string()}});
    EXPECT_EQ(used.get<std::string>().rfind("whisper.cpp server at " + given.string() +
                                                " is ready: Velquin started it and it transcribed a short test recording.",
                                            0),
              0u)
        << used.dump();
    auto expected = before;
    if (!c.in_whisper_bin) expected["whisper/bin/whisper-server"] = "link:" + fs::canonical(user_program()).string();
    EXPECT_EQ(users_files(), expected) << "a file of the user's was changed, added or removed";

    // The server starts from where the user's program is.
    const int port = test_support::free_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    auto [ok, r] = call("servers_start_runtime", {{"runtime", "whisper-cpp"}, {"url", url}, {"model", model_name},
                                                  {"language", "en"}});
    ASSERT_TRUE(ok) << r.dump();
    ASSERT_EQ(settled_whisper(), server(true, "ready", started_with(model_name), url));
    EXPECT_TRUE(the_process(given));
    EXPECT_TRUE(call("quit_app").first);
    EXPECT_TRUE(wait_until([&] { return processes_running(given).empty(); }, 20s)) << "quit_app left whisper-server running";
  }
}

TEST_F(RealWhisperServers, AStartWhoseModelIsMissingSaysWhichOneItLoaded) {
  // Only ggml-base.en.bin is there (the fixed-sentence model under that name); the start asks
  // for ggml-small.en.bin.
  install_program_and_model();
  fs::rename(model_path(), runtimes / "whisper/models/ggml-base.en.bin");
  const int port = test_support::free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto [ok, r] = call("servers_start_runtime", {{"runtime", "whisper-cpp"}, {"url", url}, {"model", "ggml-small.en.bin"},
                                                {"language", "en"}});
  ASSERT_TRUE(ok) << r.dump();
  const std::string note = "started by Velquin with ggml-base.en.bin (it understands English only), because "
                           "ggml-small.en.bin was not found: to use it, download \"Small (English)\" in Providers "
                           "(open the whisper.cpp provider), or put ggml-small.en.bin in " +
                           (runtimes / "whisper/models").string();
  ASSERT_EQ(settled_whisper(), server(true, "ready", note, url));
  const auto pid = the_process(installed_program());
  ASSERT_TRUE(pid);
  const auto args = test_support::command_line(*pid);
  const auto m = std::find(args.begin(), args.end(), "-m");
  ASSERT_TRUE(m != args.end() && m + 1 != args.end());
  EXPECT_EQ(*(m + 1), (runtimes / "whisper/models/ggml-base.en.bin").string());
  // The automatic pass that finds it answering for the profile keeps saying so.
  speech_profile(port, true);
  EXPECT_TRUE(answer("servers_ensure").is_null());
  EXPECT_EQ(settled_whisper(), server(true, "ready", note, url));
  app->on_exit_event();
  EXPECT_TRUE(wait_until([&] { return processes_running(installed_program()).empty(); }, 20s));
}

// The real server runs the model and language the active profile names: an English-only model
// for another language is refused everywhere in one text, changing the model or language and
// ensuring the servers restarts Velquin's own server with them, and the status, wizard_runtime
// and a live session all go by the model really loaded.
TEST_F(RealWhisperServers, TheRunningServerIsTheProfilesModelAndLanguage) {
  install_program_and_model();
  const fs::path program = installed_program();
  for (const char* name : {"ggml-base.en.bin", "ggml-small.bin"}) {
    fs::copy_file(files.model, runtimes / "whisper/models" / name, fs::copy_options::overwrite_existing);
  }
  const int port = test_support::free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto draft = [&](const std::string& model, const std::string& language) {
    return Json{{"preset_id", "whispercpp"}, {"id", "whisper-local"}, {"name", "whisper.cpp"},
                {"protocol", "whisper-cpp"}, {"base_url", url},       {"model", model},
                {"language", language},      {"uses_api_key", false}, {"runtime", "whisper-cpp"},
                {"timeout_secs", nullptr},   {"key", nullptr},        {"reuse_key_from", nullptr}};
  };
  // The arguments after -m and -l of the one process running the program.
  auto running = [&]() -> std::pair<std::string, std::string> {
    const auto pid = the_process(program);
    if (!pid) return {};
    const auto args = test_support::command_line(*pid);
    auto after = [&](const char* flag) {
      const auto it = std::find(args.begin(), args.end(), flag);
      return it != args.end() && it + 1 != args.end() ? *(it + 1) : std::string();
    };
    return {fs::path(after("-m")).filename().string(), after("-l")};
  };
  auto live_french = [&] {
    return call("live_start", {{"language", "French"}, {"outputId", "pulse:virt_speaker"}, {"inputId", "pulse:virt_mic"}});
  };
  answer("providers_set_auto_start", {{"on", false}});

  // An English-only model with French is refused where it is chosen, in the words a session
  // refuses it with.
  const std::string english_only =
      "The speech model 'ggml-base.en.bin' only understands English, but this provider's language is 'fr'. Choose a "
      "multilingual speech model in Providers, or set the provider's language to English.";
  auto [saved_ok, saved] = call("wizard_save", {{"draft", draft("ggml-base.en.bin", "fr")}, {"activate", true}});
  EXPECT_FALSE(saved_ok);
  EXPECT_EQ(saved, english_only);
  const auto kept = settings::load_settings(root / "settings.toml").value();
  for (const auto& p : kept.profiles) EXPECT_NE(p.id, "whisper-local");
  // A profile saved so before: the server is not started with it, and the status, the health,
  // the connection test and a French session all say why.
  speech_profile(port, false);
  {
    auto old = settings::load_settings(root / "settings.toml").value();
    old.profiles[0].model = "ggml-base.en.bin";
    old.profiles[0].language = "fr";
    ASSERT_TRUE(settings::save_settings(old, root / "settings.toml").ok());
  }
  ASSERT_TRUE(call("servers_start_runtime", {{"runtime", "whisper-cpp"}, {"url", url}, {"model", "ggml-base.en.bin"},
                                             {"language", "fr"}}).first);
  EXPECT_EQ(settled_whisper(), server(true, "failed", english_only, url));
  EXPECT_TRUE(processes_running(program).empty());
  const Json health = answer("providers_health");
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0]["state"], "failed");
  EXPECT_EQ(health[0]["detail"], english_only);
  const Json tested = answer("providers_test", {{"id", "whisper-local"}});
  EXPECT_EQ(tested["ok"], false);
  EXPECT_NE(tested["message"].get<std::string>().find(english_only), std::string::npos) << tested.dump();
  auto [refused_ok, refused] = live_french();
  EXPECT_FALSE(refused_ok);
  EXPECT_NE(refused.dump().find(english_only), std::string::npos) << refused.dump();

  // The advice followed: a multilingual model saved and started.
  answer("wizard_save", {{"draft", draft("ggml-small.bin", "fr")}, {"activate", true}});
  ASSERT_TRUE(call("servers_start_runtime", {{"runtime", "whisper-cpp"}, {"url", url}, {"model", "ggml-small.bin"},
                                             {"language", "fr"}}).first);
  EXPECT_EQ(settled_whisper(), server(true, "ready", started_with("ggml-small.bin"), url));
  EXPECT_EQ(running(), std::make_pair(std::string("ggml-small.bin"), std::string("fr")));
  const Json runtime = report_once_running([&] { return answer("wizard_runtime", {{"runtime", "whisper-cpp"}, {"baseUrl", url}}); });
  std::map<std::string, bool> loaded;
  for (const auto& m : runtime["models"]) loaded[m["id"].get<std::string>()] = m["loaded"].get<bool>();
  EXPECT_EQ(loaded, (std::map<std::string, bool>{{"ggml-base.en.bin", false}, {"ggml-small.bin", true},
                                                  {model_name, false}}))
      << runtime.dump();

  // The language alone changed: restarted with it. Unchanged: left running.
  answer("wizard_save", {{"draft", draft("ggml-small.bin", "German")}, {"activate", true}});
  EXPECT_TRUE(answer("servers_ensure").is_null());
  EXPECT_EQ(settled_whisper(), server(true, "ready", started_with("ggml-small.bin"), url));
  EXPECT_EQ(running(), std::make_pair(std::string("ggml-small.bin"), std::string("de")));
  const auto now = processes_running(program);
  EXPECT_TRUE(answer("servers_ensure").is_null());
  EXPECT_EQ(settled_whisper(), server(true, "ready", started_with("ggml-small.bin"), url));
  EXPECT_EQ(processes_running(program), now);
  app->on_exit_event();
  EXPECT_TRUE(wait_until([&] { return processes_running(program).empty(); }, 20s));
}

// With the multilingual model missing, a language other than English never falls back to an
// English-only model: the start fails naming the missing model and how to get it, and a session
// in that language is refused. English still falls back, and says the model is English-only.
TEST_F(RealWhisperServers, AMissingMultilingualModelIsNeverReplacedByAnEnglishOnlyOne) {
  install_program_and_model();
  const fs::path program = installed_program();
  fs::rename(model_path(), runtimes / "whisper/models/ggml-base.en.bin");
  const int port = test_support::free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const std::string get_it = "download \"Small (multilingual)\" in Providers (open the whisper.cpp provider), or put "
                             "ggml-small.bin in " + (runtimes / "whisper/models").string();
  struct Case {
    std::string language, name;
  };
  for (const Case& c : {Case{"fr", "French (fr)"}, Case{"ja", "Japanese (ja)"}, Case{"auto", "detected by the server (auto)"}}) {
    SCOPED_TRACE(c.language);
    new_app();
    settings::Settings s;
    settings::ProviderProfile p;
    p.id = "whisper-local";
    p.name = "whisper.cpp";
    p.protocol = settings::Protocol::WhisperCppServer;
    p.base_url = url;
    p.model = "ggml-small.bin";
    p.language = c.language;
    s.profiles.push_back(p);
    s.active_transcription = p.id;
    s.auto_start_local = true;
    ASSERT_TRUE(settings::save_settings(s, root / "settings.toml").ok());
    EXPECT_TRUE(answer("servers_ensure").is_null());
    const std::string why = "The speech model ggml-small.bin is not in Velquin's speech model folders, and the ones "
                            "there (ggml-base.en.bin) understand only English, while this provider's language is " +
                            c.name + ". To start, " + get_it + ".";
    EXPECT_EQ(settled_whisper(), server(true, "failed", why, url));
    EXPECT_TRUE(processes_running(program).empty());
    auto [ok, r] = call("live_start", {{"language", "French"}, {"outputId", "pulse:virt_speaker"}, {"inputId", "pulse:virt_mic"}});
    EXPECT_FALSE(ok);
    EXPECT_NE(r.dump().find("The speech model ggml-small.bin is not in"), std::string::npos) << r.dump();
  }
  // English may use the English-only model, and says so.
  new_app();
  speech_profile(port, true);
  {
    auto loaded = settings::load_settings(root / "settings.toml").value();
    loaded.profiles[0].model = "ggml-small.bin";
    ASSERT_TRUE(settings::save_settings(loaded, root / "settings.toml").ok());
  }
  EXPECT_TRUE(answer("servers_ensure").is_null());
  EXPECT_EQ(settled_whisper(),
            server(true, "ready",
                   "started by Velquin with ggml-base.en.bin (it understands English only), because ggml-small.bin was "
                   "not found: to use it, " + get_it,
                   url));
  // A French session judges the model loaded, not the one named.
  auto [ok, r] = call("live_start", {{"language", "French"}, {"outputId", "pulse:virt_speaker"}, {"inputId", "pulse:virt_mic"}});
  EXPECT_FALSE(ok);
  EXPECT_NE(r.dump().find("'ggml-base.en.bin' (loaded because 'ggml-small.bin' was not found) only understands English"),
            std::string::npos)
      << r.dump();
  app->on_exit_event();
  EXPECT_TRUE(wait_until([&] { return processes_running(program).empty(); }, 20s));
}

// A damaged or empty model file, and a language whisper-server does not know, are said as such.
TEST_F(RealWhisperServers, DamagedModelsAndUnknownLanguagesSayWhatToDo) {
  install_program_and_model();
  const fs::path program = installed_program();
  const fs::path cut = runtimes / "whisper/models/ggml-cut.bin", empty = runtimes / "whisper/models/ggml-empty.bin";
  {
    // Cut short half way, as an interrupted copy leaves it.
    std::ifstream in(files.model, std::ios::binary);
    std::string bytes(fs::file_size(files.model) / 2, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(cut, std::ios::binary) << bytes;
    std::ofstream(empty, std::ios::binary).flush();
  }
  const int port = test_support::free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string model, language, detail_begins;
  };
  for (const Case& c : {Case{"ggml-cut.bin", "en", "whisper-server could not load the speech model ggml-cut.bin: the file "
                                                    "looks damaged or is not a whisper.cpp model. Download it again in "
                                                    "Providers, or choose another speech model; see its log: "},
                        Case{"ggml-empty.bin", "en", "The speech model ggml-empty.bin looks damaged: the file is empty."},
                        Case{model_name, "Italiano", "The language \"Italiano\" is not one whisper.cpp knows"}}) {
    SCOPED_TRACE(c.model + " " + c.language);
    ASSERT_TRUE(call("servers_start_runtime",
                     {{"runtime", "whisper-cpp"}, {"url", url}, {"model", c.model}, {"language", c.language}}).first);
    const Json s = settled_whisper();
    EXPECT_EQ(s["state"], "failed");
    EXPECT_EQ(s["detail"].get<std::string>().rfind(c.detail_begins, 0), 0u) << s.dump();
    EXPECT_TRUE(wait_until([&] { return processes_running(program).empty(); }, 20s));
    if (c.language != "en") continue;
    // A session with that model at that address is refused in the same words, whether the file
    // is empty or cut short (a server that cannot load it would only answer with errors).
    speech_profile(port, false);
    auto saved = settings::load_settings(root / "settings.toml").value();
    saved.profiles[0].model = c.model;
    ASSERT_TRUE(settings::save_settings(saved, root / "settings.toml").ok());
    auto [ok, r] = call("live_start", {{"language", "English"}, {"outputId", "pulse:virt_speaker"}, {"inputId", "pulse:virt_mic"}});
    EXPECT_FALSE(ok) << "a session started on a model the server could not load";
    EXPECT_NE(r.dump().find(c.detail_begins), std::string::npos) << r.dump();
    if (ok) call("live_stop");
    fs::remove(root / "settings.toml");
  }
  // The wizard refuses the language where it is typed, with the codes it takes.
  const Json draft = {{"preset_id", "whispercpp"}, {"id", "whisper-local"}, {"name", "whisper.cpp"},
                      {"protocol", "whisper-cpp"}, {"base_url", url},       {"model", model_name},
                      {"language", "Italiano"},    {"uses_api_key", false}, {"runtime", "whisper-cpp"},
                      {"timeout_secs", nullptr},   {"key", nullptr},        {"reuse_key_from", nullptr}};
  for (const char* command : {"wizard_save", "wizard_test"}) {
    auto [ok, r] = call(command, {{"draft", draft}, {"activate", true}});
    EXPECT_FALSE(ok) << command;
    EXPECT_EQ(r, "whisper.cpp does not know the language \"Italiano\". Type its code or its English name, such as en "
                 "(English), fr (French), de (German), es (Spanish), it (Italian) or ja (Japanese), or auto to let "
                 "the server detect it.")
        << command;
  }
  EXPECT_FALSE(fs::exists(root / "settings.toml"));
  app->on_exit_event();
}

// "Use your own whisper-server" says "ready" only for a program that is one and that started and
// answered, and names the link.
TEST_F(RealWhisperWizard, OnlyAWhisperServerIsCalledOneAndTheLinkIsNamed) {
  build_user_program();
  place_model();
  for (const fs::path& other : {fs::path("/bin/true"), fs::path("/bin/ls")}) {
    auto [ok, r] = call("wizard_use_whisper_server", {{"path", other.string()}});
    EXPECT_FALSE(ok) << other;
    EXPECT_EQ(r.get<std::string>().rfind(other.string() + " is not a whisper-server: ", 0), 0u) << r.dump();
  }
  EXPECT_FALSE(fs::exists(installed_program()));
  const Json used = answer("wizard_use_whisper_server", {{"path", user_program().string()}, {"model", model_name},
                                                         {"language", "en"}});
  EXPECT_EQ(used, "whisper.cpp server at " + user_program().string() +
                      " is ready: Velquin started it and it transcribed a short test recording. Velquin made a link at " +
                      installed_program().string() + " that points to " + fs::canonical(user_program()).string() +
                      "; to use another program, choose it here again (or delete the link first), never copy a "
                      "program over the link.");
  EXPECT_FALSE(fs::exists(runtimes / "whisper/whisper-server-check.log"));
}

// Choosing another whisper-server while Velquin's own runs the one chosen before: the server
// runs the new program from then on, with the same model and language.
TEST_F(RealWhisperWizard, ChoosingAnotherProgramRestartsVelquinsOwnServer) {
  build_user_program();
  place_model();
  const fs::path other = root / "other-build/whisper-server";
  fs::create_directories(other.parent_path());
  fs::copy_file(files.program, other);
  ASSERT_TRUE(call("wizard_use_whisper_server", {{"path", user_program().string()}}).first);
  const int port = test_support::free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(call("servers_start_runtime",
                   {{"runtime", "whisper-cpp"}, {"url", url}, {"model", model_name}, {"language", "en"}}).first);
  ASSERT_EQ(settled_whisper(), server(true, "ready", started_with(model_name), url));
  ASSERT_TRUE(the_process(user_program()));

  const Json used = answer("wizard_use_whisper_server", {{"path", other.string()}});
  EXPECT_EQ(used.get<std::string>().rfind("whisper.cpp server at " + other.string() + " is ready", 0), 0u) << used.dump();
  EXPECT_TRUE(wait_until([&] { return processes_running(user_program()).empty(); }, 60s))
      << "the server still runs the program chosen before";
  ASSERT_EQ(settled_whisper(), server(true, "ready", started_with(model_name), url));
  const auto pid = the_process(other);
  ASSERT_TRUE(pid);
  const std::vector<std::string> args = test_support::command_line(*pid);
  ASSERT_GE(args.size(), 9u);
  EXPECT_EQ(args[6], std::to_string(port));
  EXPECT_TRUE(call("quit_app").first);
  EXPECT_TRUE(wait_until([&] { return processes_running(other).empty(); }, 20s));
}

TEST_F(RealWhisperWizard, AServerTheUserStartedIsUsedAndNeverStopped) {
  test_support::RealWhisperServer mine(files);
  ASSERT_TRUE(mine.listening()) << "whisper-server did not start";
  const Json runtime =
      report_once_running([&] { return answer("wizard_runtime", {{"runtime", "whisper-cpp"}, {"baseUrl", mine.url()}}); });
  EXPECT_EQ(runtime["running"], true);
  EXPECT_EQ(runtime["status"], "running") << runtime.dump();

  auto [ok, r] = call("servers_start_runtime", {{"runtime", "whisper-cpp"}, {"url", mine.url()},
                                                {"model", nullptr}, {"language", nullptr}});
  ASSERT_TRUE(ok) << r.dump();
  EXPECT_EQ(settled_whisper(), server(true, "external", "already running", mine.url()));

  const Json draft = {{"preset_id", "whispercpp"}, {"id", "mine"},          {"name", "My whisper"},
                      {"protocol", "whisper-cpp"}, {"base_url", mine.url()}, {"model", ""},
                      {"language", nullptr},       {"uses_api_key", false},  {"runtime", "whisper-cpp"},
                      {"timeout_secs", nullptr},   {"key", nullptr},         {"reuse_key_from", nullptr}};
  const Json result = answer("wizard_test", {{"draft", draft}});
  EXPECT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["sample"], kWhisperSentence);

  EXPECT_TRUE(call("quit_app").first);
  app.reset();
  EXPECT_FALSE(test_support::process_gone(mine.pid())) << "quitting stopped a server the user started";
  EXPECT_TRUE(mine.listening());
}

TEST_F(RealWhisperServers, AKilledOrQuitApplicationLeavesNoServer) {
  install_program_and_model();
  const fs::path program = installed_program();
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "quit_app");
    const int port = test_support::free_port();
    DevCmd dev(VELQUIN_DEV, root / "answers.txt");
    dev.send(Json{{"cmd", "servers_start_runtime"},
                  {"args", {{"runtime", "whisper-cpp"}, {"url", "http://127.0.0.1:" + std::to_string(port)},
                            {"model", model_name}}}}
                 .dump());
    // Ready: it answers on its port.
    ASSERT_TRUE(wait_until([&] { return test_support::port_open(port); }, 120s));
    const auto pid = the_process(program);
    ASSERT_TRUE(pid);
    if (killed) {
      dev.kill();
    } else {
      dev.send(R"({"cmd":"quit_app"})");
      EXPECT_EQ(dev.wait_exit(30s), std::optional<int>(0));
    }
    EXPECT_TRUE(wait_until([&] { return processes_running(program).empty(); }, 20s))
        << (killed ? "a killed application" : "quit_app") << " left whisper-server running";
  }
}
