// The local server supervisor against real child processes: the project's stand-in server
// program (fake_runtime_server.cpp) is placed in a temporary runtimes folder as llama-server and
// whisper-server, and its "model" file tells it how to behave.
#include "provider_setup/servers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "fake_runtime_record.h"
#include "settings/settings.h"
#include "platform/listeners.h"
#include "test_support/blind_check.h"
#include "test_support/loopback_ports.h"
#include "test_support/other_account.h"
#include "test_support/processes.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace fs = std::filesystem;
using namespace provider_setup::servers;

namespace provider_setup::servers {
// A status as the test's failure shows it.
void PrintTo(const ServerStatus& s, std::ostream* os) { *os << to_json(s).dump(); }
}  // namespace provider_setup::servers
using namespace std::chrono_literals;
using test_support::EnvVar;

namespace {

using test_support::process_gone;
using test_support::wait_until;

using fake_runtime::read_record;

std::string ps_read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
using fake_runtime::Record;

// A temporary runtimes folder, settings file and vendor folder (which does not exist).
class Rig {
 public:
  Rig()
      : dir_("vq-servers"),
        root_(dir_.path()),
        runtimes_env_("CVL_RUNTIMES_DIR", (root_ / "runtimes").c_str()),
        vendor_env_("CVL_VENDOR", (root_ / "no-vendor").c_str()),
        settings_env_("CVL_SETTINGS", (root_ / "settings.toml").c_str()) {
    fs::create_directories(root_ / "records");
  }
  fs::path runtimes() const { return root_ / "runtimes"; }
  fs::path record_path(const std::string& name) const { return root_ / "records" / (name + ".rec"); }

  void install_llama() { install(runtimes() / "llama/bin/llama-server"); }
  void install_whisper() { install(runtimes() / "whisper/bin/whisper-server"); }

  // A model file whose lines configure the stand-in; it records itself under the model's name.
  fs::path model(const fs::path& folder, const std::string& name, const std::string& config) {
    fs::create_directories(runtimes() / folder);
    const fs::path p = runtimes() / folder / name;
    std::ofstream(p) << config << "\nrecord=" << record_path(name).string() << "\n";
    return p;
  }

  void save(const settings::Settings& s) {
    auto r = settings::save_settings(s, root_ / "settings.toml");
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  std::optional<Record> record(const std::string& name) const { return read_record(record_path(name)); }

 private:
  static void install(const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(VQ_FAKE_RUNTIME_SERVER, at);
  }
  test_support::TempDir dir_;
  fs::path root_;
  EnvVar runtimes_env_, vendor_env_, settings_env_;
};

Timings quick(std::chrono::milliseconds ready_limit = 60s) { return {ready_limit, 100ms, 10s}; }

ServerStatus status(Servers& s, Kind k) {
  std::lock_guard lock(s.mutex);
  return s.status(k);
}

// Waits for a final state, noting every status seen on the way.
ServerStatus wait_final(Servers& s, Kind k, std::vector<ServerStatus>* seen = nullptr, std::chrono::milliseconds limit = 60s) {
  ServerStatus last;
  wait_until(
      [&] {
        last = status(s, k);
        if (seen && (seen->empty() || !(seen->back() == last))) seen->push_back(last);
        return last.state != "starting";
      },
      limit);
  return last;
}

settings::ProviderProfile profile(std::string id, settings::Protocol protocol, std::string url, std::string model) {
  settings::ProviderProfile p;
  p.id = std::move(id);
  p.name = p.id;
  p.protocol = protocol;
  p.base_url = std::move(url);
  p.model = std::move(model);
  return p;
}

std::string url_for(int port, const std::string& path = "") { return "http://127.0.0.1:" + std::to_string(port) + path; }

// Reaped by the application, so not even a zombie is left: the id is gone from the system.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

TEST(ServerAddresses, LocalHostAndPort) {
  using HP = std::optional<std::pair<std::string, std::uint16_t>>;
  const std::pair<const char*, HP> cases[] = {
      {"http://127.0.0.1:8081/v1", HP{{"127.0.0.1", 8081}}},
      {"http://localhost", HP{{"localhost", 80}}},
      {"http://localhost/v1", HP{{"localhost", 80}}},
      {"http://[::1]:8082/inference", HP{{"[::1]", 8082}}},
      {"http://[::1]/x", std::nullopt},  // the last ":" lies inside the brackets
      {"http://h:+8080?q", HP{{"h", 8080}}},
      {"http://user@h:1#f", HP{{"user@h", 1}}},
      {"http://:9", HP{{"", 9}}},
      {"http://127.0.0.1:", std::nullopt},
      {"http://127.0.0.1:65536", std::nullopt},
      {"http://127.0.0.1:80a", std::nullopt},
      {"https://127.0.0.1:8081", std::nullopt},
      {"HTTP://127.0.0.1:8081", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(parse_local_host_port(url), want) << url;
  EXPECT_TRUE(is_loopback_host("[::1]"));
  EXPECT_FALSE(is_loopback_host("LOCALHOST"));
  EXPECT_FALSE(is_loopback_host("::1"));
}

TEST(ServerProbe, ReadsTheStatusTokenOfWhateverAnswers) {
  int port = 0;
  const int fd = test_support::listen_loopback(port, 8);
  ASSERT_GE(fd, 0);

  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n", 503},
      {"HTTP/1.0 +200 OK\r\n", 200},
      {"HTTP/1.1\t404\r\n", 404},
      {"HTTP/1.1 99999 Odd\r\n", std::nullopt},
      {"SSH-2.0-OpenSSH_9.2", std::nullopt},
      {"", std::nullopt},  // closed without a word
  };
  std::string request;
  std::thread server([&] {
    for (const auto& c : cases) {
      const int conn = ::accept(fd, nullptr, nullptr);
      char buf[512];
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (request.empty() && n > 0) request.assign(buf, static_cast<std::size_t>(n));
      ::send(conn, c.first.data(), c.first.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  });
  for (const auto& c : cases) EXPECT_EQ(probe_local_http(static_cast<std::uint16_t>(port), "/health"), c.second) << c.first;
  server.join();
  ::close(fd);
  EXPECT_EQ(request, "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // Nothing listening: no answer.
  EXPECT_EQ(probe_local_http(static_cast<std::uint16_t>(test_support::free_port()), "/"), std::nullopt);
}

TEST(ServerFiles, ModelChoiceByPreferredNameDefaultsThenFirstPath) {
  Rig rig;
  const fs::path a = rig.runtimes() / "a", b = rig.runtimes() / "b";
  for (const auto& p : {a / "z.gguf", a / "mmproj-x.gguf", b / "Y.GGUF", b / "m.gguf", a / "silero.gguf", b / "w.bin"}) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  fs::create_directories(a / "sub");
  std::ofstream(a / "sub/aa.gguf") << "x";
  const std::vector<fs::path> folders{a, b};
  EXPECT_EQ(find_server_files(folders, "m.gguf", {}, ".gguf"), b / "m.gguf");
  EXPECT_EQ(find_server_files(folders, "z.gguf", {"m.gguf"}, ".gguf"), a / "z.gguf");
  EXPECT_EQ(find_server_files(folders, "local", {"m.gguf"}, ".gguf"), b / "m.gguf");  // no ".gguf": defaults
  EXPECT_EQ(find_server_files(folders, std::nullopt, {"none.gguf"}, ".gguf"), a / "z.gguf");  // first full path
  // The model is a file name inside the folders, never a path of the caller's choosing.
  EXPECT_EQ(find_server_files(folders, (b / "m.gguf").string(), {}, ".gguf"), a / "z.gguf");
  EXPECT_EQ(find_server_files(folders, "../b/m.gguf", {}, ".gguf"), a / "z.gguf");
  EXPECT_EQ(find_server_files(folders, "sub/aa.gguf", {}, ".gguf"), a / "z.gguf");
  EXPECT_EQ(find_server_files({b}, std::nullopt, {}, ".gguf"), b / "Y.GGUF");
  EXPECT_EQ(find_server_files({a / "mmproj-only"}, std::nullopt, {}, ".gguf"), std::nullopt);
  for (const char* bad : {"", "a/b.gguf", "a\\b.gguf", "..", "x..gguf", "."}) EXPECT_FALSE(is_bare_file_name(bad)) << bad;
  EXPECT_TRUE(is_bare_file_name("ggml-base.en.bin"));
}

TEST(ServerStart, RefusalsChangeNothing) {
  Rig rig;
  auto fake = std::make_shared<platform::process::FakeProcesses>();
  auto hub = std::make_shared<Servers>(fake, quick());
  const std::tuple<std::string, std::string, std::optional<std::string>, std::string> cases[] = {
      {"llamacpp", "https://127.0.0.1:8081", std::nullopt, "That address is not a local server address."},
      {"ollama", "https://127.0.0.1:11434", std::nullopt, "That address is not a local server address."},
      {"whisper-cpp", "http://127.0.0.1:", std::nullopt, "That address is not a local server address."},
      {"whisper-cpp", "http://192.168.1.20:8082", std::nullopt, "Only servers on this computer can be started by Velquin."},
      {"llamacpp", "http://LOCALHOST:8081", std::nullopt, "Only servers on this computer can be started by Velquin."},
      {"llamacpp", "http://127.0.0.1:8080/v1", std::nullopt,
       "Velquin manages llama.cpp on port 8081; start servers on other ports yourself."},
      {"ollama", "http://127.0.0.1:11434", std::nullopt, "Velquin does not start ollama itself."},
      {"whisper-cpp", "http://127.0.0.1:8082", "/etc/passwd.bin",
       "That model is not a file name in Velquin's model folders."},
      {"llamacpp", "http://127.0.0.1:8081", "../../x.gguf", "That model is not a file name in Velquin's model folders."},
  };
  for (const auto& [runtime, url, model, error] : cases) {
    auto r = servers_start_runtime(hub, runtime, url, model, std::nullopt);
    ASSERT_FALSE(r.ok()) << runtime << " " << url;
    EXPECT_EQ(r.error(), error);
  }
  EXPECT_EQ(servers_status(*hub), ServersReport{});
  EXPECT_TRUE(fake->commands().empty());
  EXPECT_EQ(to_json(servers_status(*hub)).dump(),
            R"({"whisper":{"wanted":false,"state":"","detail":"","url":""},"llama":{"wanted":false,"state":"","detail":"","url":""},"auto_start":false,"job":""})");
}

TEST(ServerStart, LlamaLoadsThroughHealth503ToReadyAndStaysOursWhenStartedAgain) {
  Rig rig;
  rig.install_llama();
  rig.model("llama/models", "chat.gguf", "ready-after-ms=2000");
  rig.model("llama/models", "other.gguf", "");
  const int port = test_support::free_port();
  auto hub = std::make_shared<Servers>(platform::process::system_processes(), quick());
  hub->llama_port = static_cast<std::uint16_t>(port);
  const std::string url = url_for(port, "/v1");

  ASSERT_TRUE(servers_start_runtime(hub, "llamacpp", url, "chat.gguf", std::nullopt).ok());
  std::vector<ServerStatus> seen{status(*hub, Kind::Llama)};
  const auto final = wait_final(*hub, Kind::Llama, &seen);
  EXPECT_EQ(final, (ServerStatus{true, "ready", "started by Velquin", url}));
  // The start's thread may be past the short check by the first look; what is seen keeps the
  // order, and the model's load (2 s) is always seen.
  const std::vector<ServerStatus> order{{true, "starting", "checking", url},
                                        {true, "starting", "loading the AI model", url},
                                        {true, "ready", "started by Velquin", url}};
  auto next = order.begin();
  for (const auto& one : seen) {
    next = std::find(next, order.end(), one);
    ASSERT_NE(next, order.end()) << "out of order or unexpected: " << one.state << " / " << one.detail;
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), order[1]), seen.end());
  EXPECT_EQ(servers_status(*hub).job, "ok");

  auto rec = rig.record("chat.gguf");
  ASSERT_TRUE(rec);
  const std::vector<std::string> args{"-m", (rig.runtimes() / "llama/models/chat.gguf").string(), "--host", "127.0.0.1",
                                      "--port", std::to_string(port), "-ngl", "99", "--n-cpu-moe", "0", "-c", "8192",
                                      "--reasoning", "off", "--alias", "local", "--jinja", "--cache-ram", "1024"};
  EXPECT_EQ(rec->args, args);
  EXPECT_EQ(fs::path(rec->cwd), rig.runtimes() / "llama/bin");
  EXPECT_EQ(::getpgid(rec->pid), rec->pid) << "the server leads its own process group";

  // A second start finds our own server answering: still "ready", and no second process.
  ASSERT_TRUE(servers_start_runtime(hub, "llamacpp", url, "other.gguf", std::nullopt).ok());
  EXPECT_EQ(wait_final(*hub, Kind::Llama), (ServerStatus{true, "ready", "started by Velquin", url}));
  EXPECT_FALSE(rig.record("other.gguf"));

  // It is still one of ours and ends at shutdown.
  servers_shutdown(*hub);
  EXPECT_TRUE(wait_until([&] { return process_gone(rec->pid); }, 10s));
  servers_shutdown(*hub);  // the exit event repeats it
}

TEST(ServerStart, AModelNotFoundIsNamedWithTheOneLoadedInstead) {
  Rig rig;
  rig.install_whisper();
  rig.install_llama();
  rig.model("whisper/models", "ggml-base.en.bin", "listen-after-ms=300");
  rig.model("llama/models", "chat.gguf", "");
  const int wport = test_support::free_port(), lport = test_support::free_port();
  auto hub = std::make_shared<Servers>(platform::process::system_processes(), quick());
  hub->llama_port = static_cast<std::uint16_t>(lport);
  const std::string wurl = url_for(wport), lurl = url_for(lport, "/v1");

  ASSERT_TRUE(servers_start_runtime(hub, "whisper-cpp", wurl, "ggml-small.en.bin", "en").ok());
  std::vector<ServerStatus> seen;
  // It names the model loaded, that it knows English only, and how to get the one asked for.
  const std::string fallback = "ggml-base.en.bin (it understands English only), because ggml-small.en.bin was not "
                               "found: to use it, download \"Small (English)\" in Providers (open the whisper.cpp "
                               "provider), or put ggml-small.en.bin in " +
                               (rig.runtimes() / "whisper/models").string();
  EXPECT_EQ(wait_final(*hub, Kind::Whisper, &seen), (ServerStatus{true, "ready", "started by Velquin with " + fallback, wurl}));
  for (const auto& one : seen) {
    if (one.state == "starting" && one.detail != "checking") {
      EXPECT_EQ(one.detail, "loading the speech model " + fallback);
    }
  }
  ASSERT_TRUE(rig.record("ggml-base.en.bin"));
  EXPECT_EQ(rig.record("ggml-base.en.bin")->args.at(1), (rig.runtimes() / "whisper/models/ggml-base.en.bin").string());
  // Found answering again later, it still says so.
  ASSERT_TRUE(servers_start_runtime(hub, "whisper-cpp", wurl, "ggml-small.en.bin", "en").ok());
  EXPECT_EQ(wait_final(*hub, Kind::Whisper).detail, "started by Velquin with " + fallback);

  // The chat server alike; its alias "local" names no file, so nothing is said for it.
  ASSERT_TRUE(servers_start_runtime(hub, "llamacpp", lurl, "big.gguf", std::nullopt).ok());
  EXPECT_EQ(wait_final(*hub, Kind::Llama).detail, "started by Velquin with chat.gguf, because big.gguf was not found");
  const auto first = rig.record("chat.gguf");
  ASSERT_TRUE(first);
  servers_stop_all(*hub);
  ASSERT_TRUE(wait_until([&] { return process_gone(first->pid); }, 10s));
  ASSERT_TRUE(servers_start_runtime(hub, "llamacpp", lurl, "local", std::nullopt).ok());
  EXPECT_EQ(wait_final(*hub, Kind::Llama), (ServerStatus{true, "ready", "started by Velquin", lurl}));
  servers_shutdown(*hub);
}

TEST(ServerStart, AnotherLanguageNeverFallsBackToAnEnglishOnlyModel) {
  Rig rig;
  rig.install_whisper();
  rig.model("whisper/models", "ggml-base.en.bin", "");
  // English-only by its header alone: a vocabulary without the language tokens.
  auto with_header = [&](const std::string& name, std::uint32_t vocabulary, const std::string& config) {
    const fs::path p = rig.model("whisper/models", name, config);
    const std::string body = ps_read(p);
    std::string header = "lmgg";
    for (int i = 0; i < 4; ++i) header += static_cast<char>((vocabulary >> (8 * i)) & 0xFF);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << header << "\n" << body;
  };
  with_header("ggml-custom.bin", 51864, "");
  EXPECT_TRUE(speech_model_english_only(rig.runtimes() / "whisper/models/ggml-custom.bin"));
  EXPECT_TRUE(speech_model_english_only(rig.runtimes() / "whisper/models/ggml-base.en.bin"));
  const int port = test_support::free_port();
  auto hub = std::make_shared<Servers>(platform::process::system_processes(), quick());
  const std::string url = url_for(port);

  ASSERT_TRUE(servers_start_runtime(hub, "whisper-cpp", url, "ggml-small.bin", "fr").ok());
  EXPECT_EQ(wait_final(*hub, Kind::Whisper),
            (ServerStatus{true, "failed",
                          "The speech model ggml-small.bin is not in Velquin's speech model folders, and the ones there "
                          "(ggml-base.en.bin, ggml-custom.bin) understand only English, while this provider's language "
                          "is French (fr). To start, download \"Small (multilingual)\" in Providers (open the "
                          "whisper.cpp provider), or put ggml-small.bin in " +
                              (rig.runtimes() / "whisper/models").string() + ".",
                          url}));
  EXPECT_FALSE(rig.record("ggml-base.en.bin"));
  EXPECT_FALSE(rig.record("ggml-custom.bin"));
  // Asked of the hub, as a live session asks: the refusal.
  const auto loaded = own_speech_model(*hub, static_cast<std::uint16_t>(port));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->refusal.rfind("The speech model ggml-small.bin is not in", 0), 0u);

  // A multilingual model (by its header) is taken for French.
  with_header("ggml-multi.bin", 51865, "");
  ASSERT_TRUE(servers_start_runtime(hub, "whisper-cpp", url, "ggml-small.bin", "French").ok());
  const auto ready = wait_final(*hub, Kind::Whisper);
  EXPECT_EQ(ready.state, "ready") << ready.detail;
  EXPECT_EQ(ready.detail.rfind("started by Velquin with ggml-multi.bin, because ggml-small.bin was not found", 0), 0u)
      << ready.detail;
  const auto rec = rig.record("ggml-multi.bin");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->args.at(7), "fr");
  EXPECT_EQ(own_speech_model(*hub, static_cast<std::uint16_t>(port))->file, "ggml-multi.bin");
  servers_shutdown(*hub);
}

TEST(ServerStart, LanguagesAsWhisperServerKnowsThem) {
  struct Case {
    std::string typed;
    std::optional<std::string> code;
  };
  for (const auto& c : {Case{"", "en"}, Case{" EN ", "en"}, Case{"French", "fr"}, Case{"it", "it"},
                        Case{"Italian", "it"}, Case{"auto", "auto"}, Case{"Mandarin", "zh"}, Case{"haw", "haw"},
                        Case{"Haitian Creole", "ht"}, Case{"Italiano", std::nullopt}, Case{"english;", std::nullopt},
                        Case{"xx", std::nullopt}}) {
    EXPECT_EQ(whisper_language(c.typed), c.code) << c.typed;
  }
}

TEST(ServerStart, WhisperThatExitsAtOnceFails) {
  Rig rig;
  rig.install_whisper();
  rig.model("whisper/models", "ggml-tiny.bin", "exit-after-ms=0");
  rig.model("whisper/download", "ggml-silero-v5.1.2.bin", "");
  const int port = test_support::free_port();
  auto hub = std::make_shared<Servers>(platform::process::system_processes(), quick());
  const std::string url = url_for(port);

  ASSERT_TRUE(servers_start_runtime(hub, "whisper-cpp", url, "ggml-tiny.bin", "de").ok());
  // The detail names the server's own log, which holds what the server said.
  const fs::path log = rig.runtimes() / "whisper/whisper-server.log";
  EXPECT_EQ(wait_final(*hub, Kind::Whisper),
            (ServerStatus{true, "failed", "the server exited while starting (exit code 1); see its log: " + log.string(), url}));
  EXPECT_NE(ps_read(log).find("exiting with code 1"), std::string::npos) << ps_read(log);
  auto rec = rig.record("ggml-tiny.bin");
  ASSERT_TRUE(rec);
  const std::vector<std::string> args{"-m", (rig.runtimes() / "whisper/models/ggml-tiny.bin").string(), "--host",
                                      "127.0.0.1", "--port", std::to_string(port), "-l", "de", "-sns", "--vad", "-vm",
                                      (rig.runtimes() / "whisper/download/ggml-silero-v5.1.2.bin").string()};
  EXPECT_EQ(rec->args, args);
  servers_shutdown(*hub);
}

TEST(ServerStart, MissingFilesAndProcessFailuresAreReported) {
  Rig rig;
  auto hub = std::make_shared<Servers>(platform::process::system_processes(), quick());
  const std::string wurl = url_for(test_support::free_port());
  const int lport = test_support::free_port();
  hub->llama_port = static_cast<std::uint16_t>(lport);
  const std::string lurl = url_for(lport, "/v1");

  // Nothing installed.
  ASSERT_TRUE(servers_start_runtime(hub, "whisper-cpp", wurl, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(wait_final(*hub, Kind::Whisper).detail,
            "whisper-server or a speech model is not installed. Set it up in Providers.");
  // The program but only a projector and a voice-activity file: no model.
  rig.install_llama();
  rig.model("llama/models", "mmproj-x.gguf", "");
  rig.model("llama/models", "silero.gguf", "");
  ASSERT_TRUE(servers_start_runtime(hub, "llamacpp", lurl, "local", std::nullopt).ok());
  EXPECT_EQ(wait_final(*hub, Kind::Llama),
            (ServerStatus{true, "failed", "llama-server or a model file is not installed. Set it up in Providers.", lurl}));
  // A program that cannot be executed.
  fs::create_directories(rig.runtimes() / "whisper/bin");
  std::ofstream(rig.runtimes() / "whisper/bin/whisper-server") << "not a program";
  rig.model("whisper/models", "ggml-base.bin", "");
  ASSERT_TRUE(servers_start_runtime(hub, "whisper-cpp", wurl, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(wait_final(*hub, Kind::Whisper), (ServerStatus{true, "failed", "could not start: Permission denied", wurl}));
  servers_shutdown(*hub);
}

TEST(ServerStart, TimedOutServerIsEndedBeforeTheNextStart) {
  Rig rig;
  rig.install_llama();
  rig.model("llama/models", "slow.gguf", "ready-after-ms=-1");
  const int port = test_support::free_port();
  auto hub = std::make_shared<Servers>(platform::process::system_processes(), quick(1500ms));
  hub->llama_port = static_cast<std::uint16_t>(port);
  const std::string url = url_for(port, "/v1");

  ASSERT_TRUE(servers_start_runtime(hub, "llamacpp", url, "slow.gguf", std::nullopt).ok());
  EXPECT_EQ(wait_final(*hub, Kind::Llama), (ServerStatus{true, "failed", "timed out while loading the model", url}));
  // The server left loading writes its record once it runs (seconds on a busy machine).
  ASSERT_TRUE(wait_until([&] { return rig.record("slow.gguf").has_value(); }));
  const auto first = rig.record("slow.gguf");
  ASSERT_TRUE(first);
  EXPECT_FALSE(process_gone(first->pid)) << "a timed-out server keeps loading until another start";

  fs::remove(rig.record_path("slow.gguf"));
  ASSERT_TRUE(servers_start_runtime(hub, "llamacpp", url, "slow.gguf", std::nullopt).ok());
  ASSERT_TRUE(wait_until([&] { return rig.record("slow.gguf").has_value(); }));
  EXPECT_TRUE(process_gone(first->pid)) << "the old server still holds the port";
  const auto second = rig.record("slow.gguf");
  EXPECT_NE(second->pid, first->pid);

  // Shutdown ends the waiting start promptly and the server with it.
  const auto t0 = std::chrono::steady_clock::now();
  servers_shutdown(*hub);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(wait_until([&] { return process_gone(second->pid); }, 10s));
  // No start after shutdown.
  ASSERT_TRUE(servers_start_runtime(hub, "llamacpp", url, "slow.gguf", std::nullopt).ok());
  EXPECT_EQ(status(*hub, Kind::Llama).state, "off");
}

TEST(ServerStart, ConcurrentRequestsStartOneServerAndBindingFailuresShowInJob) {
  Rig rig;
  rig.install_whisper();
  rig.model("whisper/models", "ggml-base.bin", "");
  auto fake = std::make_shared<platform::process::FakeProcesses>();
  fake->set_binding("PR_SET_PDEATHSIG failed: Invalid argument");
  auto hub = std::make_shared<Servers>(fake, quick(1s));
  const std::string url = url_for(test_support::free_port());

  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      if (servers_start_runtime(hub, "whisper-cpp", url, std::nullopt, "").ok()) ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(wait_final(*hub, Kind::Whisper).detail, "timed out while loading the model");
  ASSERT_EQ(fake->commands().size(), 1u);
  EXPECT_EQ(fake->commands()[0].args[7], "en");  // an empty language means English
  EXPECT_EQ(servers_status(*hub).job, "PR_SET_PDEATHSIG failed: Invalid argument");

  fake->set_spawn_failure("could not start: Resource temporarily unavailable");
  ASSERT_TRUE(servers_start_runtime(hub, "whisper-cpp", url, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(wait_final(*hub, Kind::Whisper).detail, "could not start: Resource temporarily unavailable");
  // The timed-out child was ended before that attempt.
  EXPECT_EQ(fake->stopped().size(), 1u);
  servers_shutdown(*hub);
  EXPECT_TRUE(fake->running().empty());
}

TEST(ServerSupervisor, ActiveProfilesDecideWhatStarts) {
  Rig rig;
  rig.install_whisper();
  rig.install_llama();
  rig.model("whisper/models", "ggml-base.bin", "listen-after-ms=500");
  rig.model("llama/models", "chat.gguf", "ready-after-ms=500");
  const int wport = test_support::free_port(), lport = test_support::free_port();
  auto hub = std::make_shared<Servers>(platform::process::system_processes(), quick());
  hub->llama_port = static_cast<std::uint16_t>(lport);

  settings::Settings s;
  s.profiles = {profile("w", settings::Protocol::WhisperCppServer, url_for(wport), ""),
                profile("l", settings::Protocol::OpenAiChat, url_for(lport, "/v1"), "local"),
                profile("a", settings::Protocol::AnthropicMessages, "https://api.anthropic.com", "claude"),
                profile("far", settings::Protocol::OpenAiChat, "http://10.0.0.7:" + std::to_string(lport) + "/v1", "m")};
  s.active_transcription = "w";
  s.active_chat = "l";
  s.auto_start_local = true;
  rig.save(s);

  auto_start_servers(hub);
  auto report = servers_status(*hub);
  // Both are starting (their threads may be past the short check already).
  for (const auto& [one, url, loading] : {std::tuple{report.whisper, url_for(wport), "loading the speech model"},
                                          std::tuple{report.llama, url_for(lport, "/v1"), "loading the AI model"}}) {
    EXPECT_TRUE(one.wanted);
    EXPECT_EQ(one.state, "starting");
    EXPECT_EQ(one.url, url);
    EXPECT_TRUE(one.detail == "checking" || one.detail.rfind(loading, 0) == 0) << one.detail;
  }
  EXPECT_TRUE(report.auto_start);
  servers_ensure(hub);  // while starting: left alone
  EXPECT_EQ(wait_final(*hub, Kind::Whisper).state, "ready");
  EXPECT_EQ(wait_final(*hub, Kind::Llama).state, "ready");
  const auto wrec = rig.record("ggml-base.bin");
  const auto lrec = rig.record("chat.gguf");
  ASSERT_TRUE(wrec && lrec);

  // Automatic starts off: the servers we started stay ours and "ready"; no new process.
  s.auto_start_local = false;
  rig.save(s);
  servers_ensure(hub);
  EXPECT_EQ(wait_final(*hub, Kind::Whisper), (ServerStatus{true, "ready", "started by Velquin (ggml-base.bin)", url_for(wport)}));
  EXPECT_EQ(wait_final(*hub, Kind::Llama), (ServerStatus{true, "ready", "started by Velquin", url_for(lport, "/v1")}));
  EXPECT_FALSE(servers_status(*hub).auto_start);
  EXPECT_EQ(rig.record("ggml-base.bin")->pid, wrec->pid);

  // A chat profile of another protocol: not wanted, though ours stays "ready" (it still runs
  // and is stopped at quit). A remote one: left as it was.
  s.active_chat = "a";
  rig.save(s);
  servers_ensure(hub);
  EXPECT_EQ(status(*hub, Kind::Llama).state, "ready");
  EXPECT_EQ(wait_final(*hub, Kind::Whisper).state, "ready");
  s.active_chat = "far";
  rig.save(s);
  servers_ensure(hub);
  EXPECT_EQ(status(*hub, Kind::Llama).state, "ready");
  EXPECT_FALSE(status(*hub, Kind::Llama).wanted);  // a provider on another computer wants none here
  EXPECT_EQ(wait_final(*hub, Kind::Whisper).state, "ready");

  // Everything this hub started ends with stop_all, and what no longer runs is no longer
  // "ready" (the connect screen promised speech recognition after the runtimes were deleted).
  servers_stop_all(*hub);
  EXPECT_TRUE(wait_until([&] { return process_gone(wrec->pid) && process_gone(lrec->pid); }, 10s));
  EXPECT_EQ(status(*hub, Kind::Whisper), (ServerStatus{true, "off", "stopped by Velquin", url_for(wport)}));
  EXPECT_EQ(servers_status(*hub).llama.state, "off");

  // A server that answers on the port but is not ours is "external".
  ASSERT_TRUE(servers_start_runtime(hub, "whisper-cpp", url_for(wport), std::nullopt, std::nullopt).ok());
  EXPECT_EQ(wait_final(*hub, Kind::Whisper).state, "ready");  // started again, ours
  const auto again = rig.record("ggml-base.bin");
  ASSERT_TRUE(again);
  servers_stop_all(*hub);
  EXPECT_TRUE(wait_until([&] { return process_gone(again->pid); }, 10s));

  // Nothing answers and automatic starts are off.
  servers_ensure(hub);
  EXPECT_EQ(status(*hub, Kind::Whisper), (ServerStatus{true, "off", "auto-start is off", url_for(wport)}));
  servers_shutdown(*hub);
}

// A provider on another computer that speaks the local servers' protocol (an OpenAI-style chat
// service, a whisper.cpp server elsewhere) wants no local server: the screens must not keep saying
// "AI model: not started" beside a provider that works.
TEST(ServerSupervisor, ARemoteProviderOfTheSameProtocolWantsNoLocalServer) {
  Rig rig;
  const int wport = test_support::free_port(), lport = test_support::free_port();
  auto hub = std::make_shared<Servers>(platform::process::system_processes(), quick());
  hub->llama_port = static_cast<std::uint16_t>(lport);
  settings::Settings s;
  s.profiles = {profile("w", settings::Protocol::WhisperCppServer, url_for(wport), ""),
                profile("l", settings::Protocol::OpenAiChat, url_for(lport, "/v1"), "local"),
                profile("far", settings::Protocol::OpenAiChat, "https://api.example.test/v1", "m"),
                profile("far-w", settings::Protocol::WhisperCppServer, "http://10.0.0.7:8082", "")};
  s.active_transcription = "w";
  s.active_chat = "l";
  s.auto_start_local = false;
  rig.save(s);
  servers_ensure(hub);
  // The local ones, not running and not to be started: wanted, "off".
  EXPECT_EQ(status(*hub, Kind::Whisper), (ServerStatus{true, "off", "auto-start is off", url_for(wport)}));
  EXPECT_EQ(status(*hub, Kind::Llama), (ServerStatus{true, "off", "auto-start is off", url_for(lport, "/v1")}));
  s.active_chat = "far";
  s.active_transcription = "far-w";
  rig.save(s);
  servers_ensure(hub);
  EXPECT_EQ(status(*hub, Kind::Whisper), (ServerStatus{false, "off", "", ""}));
  EXPECT_EQ(status(*hub, Kind::Llama), (ServerStatus{false, "off", "", ""}));
  // Back to the local ones: wanted again.
  s.active_chat = "l";
  s.active_transcription = "w";
  rig.save(s);
  servers_ensure(hub);
  EXPECT_TRUE(status(*hub, Kind::Whisper).wanted);
  EXPECT_TRUE(status(*hub, Kind::Llama).wanted);
}

TEST(ServerSupervisor, SomeoneElsesServerIsExternal) {
  Rig rig;
  rig.install_whisper();
  rig.model("whisper/models", "ggml-base.bin", "");
  const int wport = test_support::free_port();
  // A whisper.cpp server this hub did not start, answering on the profile's port.
  platform::process::SystemProcesses others;
  auto other = others.spawn({rig.runtimes() / "whisper/bin/whisper-server",
                             {"-m", (rig.runtimes() / "whisper/models/ggml-base.bin").string(), "--port", std::to_string(wport)},
                             {}, std::nullopt});
  ASSERT_TRUE(other.ok()) << other.error();
  ASSERT_TRUE(wait_until([&] { return whisper_ready(static_cast<std::uint16_t>(wport)); }));
  auto hub = std::make_shared<Servers>(platform::process::system_processes(), quick());
  settings::Settings s;
  s.profiles = {profile("w", settings::Protocol::WhisperCppServer, url_for(wport), "")};
  s.active_transcription = "w";
  s.auto_start_local = true;
  rig.save(s);
  auto_start_servers(hub);
  EXPECT_EQ(wait_final(*hub, Kind::Whisper), (ServerStatus{true, "external", "already running", url_for(wport)}));
  ASSERT_TRUE(servers_start_runtime(hub, "whisper-cpp", url_for(wport), std::nullopt, std::nullopt).ok());
  EXPECT_EQ(wait_final(*hub, Kind::Whisper).state, "external");
  // Read while it runs, it stays what it is.
  EXPECT_EQ(servers_status(*hub).whisper, (ServerStatus{true, "external", "already running", url_for(wport)}));
  // It is not ours to stop.
  servers_shutdown(*hub);
  EXPECT_TRUE(others.alive(other->pid));
  others.stop(other->pid);
  // Once it no longer runs it is no longer shown as ready (the connect screen read "ready
  // (already running)" with nothing on the port).
  ASSERT_TRUE(wait_until([&] { return servers_status(*hub).whisper.state != "external"; }));
  EXPECT_EQ(servers_status(*hub).whisper, (ServerStatus{true, "off", "no longer running", url_for(wport)}));
}

// Another account's program listens on the profiles' ports first: nothing is adopted, asked,
// started or sent there, and both kinds say why with the remedy.
TEST(ServerSupervisor, AnotherAccountsListenerIsNeitherAdoptedNorAskedNorStartedOver) {
  namespace other = test_support::other_account;
  if (!other::available()) GTEST_SKIP() << other::skip_reason();
  Rig rig;
  rig.install_whisper();
  rig.install_llama();
  rig.model("whisper/models", "ggml-base.bin", "");
  rig.model("llama/models", "chat.gguf", "");
  int wport = 0, lport = 0;
  other::CountingServer speech(other::listen_as_other("127.0.0.1", wport));
  other::CountingServer chat(other::listen_as_other("0.0.0.0", lport));
  ASSERT_GT(wport, 0);
  ASSERT_GT(lport, 0);
  auto hub = std::make_shared<Servers>(platform::process::system_processes(), quick());
  hub->llama_port = static_cast<std::uint16_t>(lport);
  settings::Settings s;
  s.profiles = {profile("w", settings::Protocol::WhisperCppServer, url_for(wport), ""),
                profile("l", settings::Protocol::OpenAiChat, url_for(lport, "/v1"), "local")};
  s.active_transcription = "w";
  s.active_chat = "l";
  const auto text = other::refusal;
  for (const bool automatic : {false, true}) {
    SCOPED_TRACE(automatic ? "automatic starts on" : "automatic starts off");
    s.auto_start_local = automatic;
    rig.save(s);
    servers_ensure(hub);
    EXPECT_EQ(wait_final(*hub, Kind::Whisper), (ServerStatus{true, "failed", text(wport), url_for(wport)}));
    EXPECT_EQ(wait_final(*hub, Kind::Llama), (ServerStatus{true, "failed", text(lport), url_for(lport, "/v1")}));
  }
  EXPECT_EQ(servers_start_runtime(hub, "whisper-cpp", url_for(wport), std::nullopt, std::nullopt).error(), text(wport));
  EXPECT_EQ(servers_start_runtime(hub, "llamacpp", url_for(lport, "/v1"), std::nullopt, std::nullopt).error(),
            text(lport));
  EXPECT_EQ(probe_local_http(static_cast<std::uint16_t>(wport), "/"), std::nullopt);
  EXPECT_FALSE(llama_ready(static_cast<std::uint16_t>(lport)));
  EXPECT_FALSE(rig.record("ggml-base.bin") || rig.record("chat.gguf")) << "a server of ours was started";
  EXPECT_EQ(speech.connections(), 0);
  EXPECT_EQ(chat.connections(), 0);
  servers_shutdown(*hub);
}

// Another account takes the port while a server of ours is loading: the start fails with the
// text, and our server, which can no longer have the port, is ended.
TEST(ServerSupervisor, AnotherAccountTakingThePortWhileOursLoadsFailsTheStart) {
  namespace other = test_support::other_account;
  if (!other::available()) GTEST_SKIP() << other::skip_reason();
  Rig rig;
  rig.install_whisper();
  rig.model("whisper/models", "ggml-base.bin", "listen-after-ms=-1");
  // Their socket holds the port from the start; it begins to listen once ours is loading.
  int port = 0;
  const int theirs_fd = other::listen_as_other("127.0.0.1", port, false);
  ASSERT_GE(theirs_fd, 0);
  auto hub = std::make_shared<Servers>(platform::process::system_processes(), quick());
  ASSERT_TRUE(servers_start_runtime(hub, "whisper-cpp", url_for(port), std::nullopt, std::nullopt).ok());
  std::optional<fake_runtime::Record> ours;
  ASSERT_TRUE(wait_until([&] { return (ours = rig.record("ggml-base.bin")).has_value(); }));
  ASSERT_EQ(::listen(theirs_fd, 16), 0);
  EXPECT_EQ(wait_final(*hub, Kind::Whisper), (ServerStatus{true, "failed", other::refusal(port), url_for(port)}));
  EXPECT_TRUE(wait_until([&] { return process_gone(ours->pid); }, 10s));
  servers_shutdown(*hub);
  // A probe that checked the port a moment before they began to listen may still connect to them
  // (a socket that is bound but not listening is not listed to anyone): it asks them nothing.
  const auto reached = other::take_waiting(theirs_fd);
  ::close(theirs_fd);
  EXPECT_LE(reached.connections, 1);
  EXPECT_EQ(reached.bytes, 0u);
}

// The port is the other account's only from the moment after the check made before connecting:
// the readiness probe's connection reaches their program, which is asked nothing and not taken
// for the user's server; the start says why.
TEST(ServerSupervisor, APortTakenAfterTheFirstCheckIsNotAdopted) {
  namespace other = test_support::other_account;
  if (!other::available()) GTEST_SKIP() << other::skip_reason();
  Rig rig;
  int wport = 0, lport = 0;
  const int speech = other::listen_as_other("127.0.0.1", wport);
  const int chat = other::listen_as_other("127.0.0.1", lport);
  ASSERT_GE(speech, 0);
  ASSERT_GE(chat, 0);
  test_support::BlindCheckScope blind;
  auto hub = std::make_shared<Servers>(platform::process::system_processes(), quick());
  hub->llama_port = static_cast<std::uint16_t>(lport);
  ASSERT_TRUE(servers_start_runtime(hub, "whisper-cpp", url_for(wport), std::nullopt, std::nullopt).ok());
  EXPECT_EQ(wait_final(*hub, Kind::Whisper), (ServerStatus{true, "failed", other::refusal(wport), url_for(wport)}));
  ASSERT_TRUE(servers_start_runtime(hub, "llamacpp", url_for(lport, "/v1"), std::nullopt, std::nullopt).ok());
  EXPECT_EQ(wait_final(*hub, Kind::Llama), (ServerStatus{true, "failed", other::refusal(lport), url_for(lport, "/v1")}));
  servers_shutdown(*hub);
  const auto heard = other::take_waiting(speech), asked = other::take_waiting(chat);
  ::close(speech);
  ::close(chat);
  EXPECT_GE(heard.connections + asked.connections, 2) << "the probes' connections were made: their far ends refused them";
  EXPECT_EQ(heard.bytes + asked.bytes, 0u);
}

// Another account opens and closes the speech port every 50 microseconds while the user starts
// the speech server again and again: its program is never adopted as the user's and never asked
// anything.
TEST(ServerSupervisor, AnotherAccountRacingForThePortIsNeverAdopted) {
  namespace other = test_support::other_account;
  if (!other::available()) GTEST_SKIP() << other::skip_reason();
  Rig rig;
  const int port = test_support::free_port();
  other::RacingListener racer(port);
  ASSERT_TRUE(racer.started());
  auto hub = std::make_shared<Servers>(platform::process::system_processes(), quick());
  int told = 0;
  for (int i = 0; i < 150; ++i) {
    auto asked = servers_start_runtime(hub, "whisper-cpp", url_for(port), std::nullopt, std::nullopt);
    if (!asked.ok()) {
      // Their socket was listening at the check before the start.
      EXPECT_EQ(asked.error(), other::refusal(port));
      ++told;
      continue;
    }
    const ServerStatus st = wait_final(*hub, Kind::Whisper);
    EXPECT_EQ(st.state, "failed") << i << ": " << st.detail;
    if (platform::net::refused_port_in(st.detail)) ++told;
  }
  servers_shutdown(*hub);
  const auto tally = racer.stop();
  EXPECT_EQ(tally.bytes, 0u) << tally.connections << " connections taken";
  EXPECT_GT(tally.rounds, 1u);
  std::printf("racing speech port at server starts: %zu rounds, %zu connections taken, %d starts told\n", tally.rounds,
              tally.connections, told);
}

TEST(ServerSupervisor, AKilledChatServerIsReapedReportedAndStartedAgainByEnsure) {
  Rig rig;
  rig.install_llama();
  rig.model("llama/models", "chat.gguf", "");
  const int lport = test_support::free_port();
  auto hub = std::make_shared<Servers>(platform::process::system_processes(), quick());
  hub->llama_port = static_cast<std::uint16_t>(lport);
  settings::Settings s;
  s.profiles = {profile("l", settings::Protocol::OpenAiChat, url_for(lport, "/v1"), "local")};
  s.active_chat = "l";
  s.auto_start_local = true;
  rig.save(s);
  auto_start_servers(hub);
  ASSERT_EQ(wait_final(*hub, Kind::Llama).state, "ready");

  const auto first = rig.record("chat.gguf");
  ASSERT_TRUE(first);
  fs::remove(rig.record_path("chat.gguf"));
  ASSERT_EQ(::kill(first->pid, SIGKILL), 0);
  // Reaped at once, though nobody asked about it.
  EXPECT_TRUE(wait_until([&] { return reaped(first->pid); }, 20s));
  // The next status read says it failed, and how.
  const auto report = servers_status(*hub);
  EXPECT_EQ(report.llama.state, "failed");
  EXPECT_EQ(report.llama.detail,
            "the server stopped (killed by signal 9 (Killed)); see its log: " + (rig.runtimes() / "llama/llama-server.log").string());
  // The page's next ensure starts it again.
  servers_ensure(hub);
  EXPECT_EQ(wait_final(*hub, Kind::Llama).state, "ready");
  const auto second = rig.record("chat.gguf");
  ASSERT_TRUE(second);
  EXPECT_NE(second->pid, first->pid);
  servers_shutdown(*hub);
}

namespace {

// Short watch timings: looks every 100 ms, a server silent for 1 s hangs, pauses of 200 ms, 400
// ms, ... between tries.
Timings watchful() {
  Timings t = quick();
  t.watch_interval = 100ms;
  t.hang_limit = 1s;
  t.restart_pause_first = 200ms;
  t.restart_pause_max = 10s;
  t.restart_forget = 60s;
  t.trouble_grace = 0ms;
  return t;
}

using fake_runtime::read_starts;

// The speech stand-in "ggml-base.bin" of `rig`, noting each start in `starts`, plus `config`.
void speech_model(Rig& rig, const fs::path& starts, const std::string& config = "") {
  rig.model("whisper/models", "ggml-base.bin", config + "\nstarts=" + starts.string());
}

bool watching(Servers& hub) {
  std::lock_guard lock(hub.mutex);
  return hub.watching;
}

}  // namespace

// Velquin's own speech server that is killed, stopped (it keeps its port and takes connections
// but answers nothing), or hangs while it runs, is started again by the watch without anyone
// asking, with automatic starts off; nothing reads "ready" once the trouble is seen, until the new
// process answers. The trouble comes at several moments after the server turned ready.
TEST(ServerWatch, ASpeechServerThatEndsOrHangsIsStartedAgainWhateverTheAutoStartSays) {
  constexpr int kHangs = 0;  // no signal: it stops answering
  struct Case {
    int signal;
    std::chrono::milliseconds after;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {SIGKILL, 0ms, "stopped (killed by signal 9 (Killed)); starting it again"},
      {SIGKILL, 100ms, "stopped (killed by signal 9 (Killed)); starting it again"},
      {SIGKILL, 300ms, "stopped (killed by signal 9 (Killed)); starting it again"},
      {SIGSTOP, 0ms, "stopped answering; starting it again"},
      {SIGSTOP, 300ms, "stopped answering; starting it again"},
      {kHangs, 0ms, "stopped answering; starting it again"},
      {kHangs, 300ms, "stopped answering; starting it again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.signal == kHangs ? std::string("hangs") : std::string(strsignal(c.signal))) + " after " +
                 std::to_string(c.after.count()) + " ms");
    Rig rig;
    rig.install_whisper();
    const fs::path starts = rig.record_path("starts");
    const fs::path hang = rig.record_path("hang");
    speech_model(rig, starts, "hang-file=" + hang.string());
    const int port = test_support::free_port();
    const std::string url = url_for(port);
    settings::Settings s;
    s.profiles = {profile("w", settings::Protocol::WhisperCppServer, url, "ggml-base.bin")};
    s.active_transcription = "w";
    s.auto_start_local = false;
    rig.save(s);
    auto hub = std::make_shared<Servers>(platform::process::system_processes(), watchful());
    ASSERT_TRUE(servers_start_runtime(hub, "whisper-cpp", url, "ggml-base.bin", "en").ok());
    ASSERT_EQ(wait_final(*hub, Kind::Whisper).state, "ready");
    ASSERT_FALSE(servers_auto_start_flag(*hub));
    const auto first = rig.record("ggml-base.bin");
    ASSERT_TRUE(first);

    std::this_thread::sleep_for(c.after);
    if (c.signal == kHangs) {
      std::ofstream{hang};
    } else {
      ASSERT_EQ(::kill(first->pid, c.signal), 0);
    }
    const auto signalled = std::chrono::steady_clock::now();
    ServerStatus st;
    ASSERT_TRUE(wait_until([&] { return (st = servers_status(*hub).whisper).state != "ready"; }, 30s));
    // Told within seconds: at once for a server that ended or was stopped, within the hang limit
    // and a probe's own time for one that answers nothing.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 15s);
    // The new server must answer: the old one's hang ends with it.
    if (c.signal == kHangs) fs::remove(hang);
    if (st.state == "starting" && st.detail.rfind("stopped", 0) == 0) {
      EXPECT_EQ(st.detail, c.detail);
    }
    // From here on "ready" only ever means the new server, and the old one is gone.
    std::vector<ServerStatus> seen{st};
    ASSERT_TRUE(wait_until([&] {
      st = servers_status(*hub).whisper;
      if (!(seen.back() == st)) seen.push_back(st);
      if (st.state == "ready") {
        EXPECT_TRUE(reaped(first->pid)) << "\"ready\" while the old server was still there";
      }
      return st.state == "ready";
    }, 60s)) << to_json(st).dump();
    EXPECT_EQ(st, (ServerStatus{true, "ready", "started by Velquin (ggml-base.bin)", url}));
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const ServerStatus& x) { return x.state == "starting"; }));
    const auto all = read_starts(starts);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].pid, first->pid);
    const auto second = rig.record("ggml-base.bin");
    ASSERT_TRUE(second);
    EXPECT_EQ(all[1].pid, second->pid);
    EXPECT_TRUE(whisper_ready(static_cast<std::uint16_t>(port)));
    servers_shutdown(*hub);
    EXPECT_TRUE(wait_until([&] { return reaped(second->pid); }, 20s));
  }
}

// A server whose starts keep failing is tried again after pauses that double, and given up after
// the tries: the status then says why the last start failed. The user's own restart starts it
// again with the tries forgotten.
TEST(ServerWatch, TriesAgainAfterGrowingPausesGivesUpAndTheUsersRestartStartsAfresh) {
  Rig rig;
  rig.install_whisper();
  const fs::path starts = rig.record_path("starts");
  speech_model(rig, starts);
  const int port = test_support::free_port();
  const std::string url = url_for(port);
  auto hub = std::make_shared<Servers>(platform::process::system_processes(), watchful());
  ASSERT_TRUE(servers_start_runtime(hub, "whisper-cpp", url, "ggml-base.bin", "en").ok());
  ASSERT_EQ(wait_final(*hub, Kind::Whisper).state, "ready");
  const auto first = rig.record("ggml-base.bin");
  ASSERT_TRUE(first);

  // From now on the program ends at once.
  speech_model(rig, starts, "exit-after-ms=0");
  ASSERT_EQ(::kill(first->pid, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !watching(*hub); }, 60s));
  const std::string log = (rig.runtimes() / "whisper/whisper-server.log").string();
  EXPECT_EQ(servers_status(*hub).whisper,
            (ServerStatus{true, "failed", "the server exited while starting (exit code 1); see its log: " + log, url}));
  const auto all = read_starts(starts);
  ASSERT_EQ(all.size(), 4u) << "the first start and three tries";
  // The first try at once; the second after the first pause, the third after twice that.
  EXPECT_GE(all[2].at_ms - all[1].at_ms, 200);
  EXPECT_GE(all[3].at_ms - all[2].at_ms, 400);
  {
    std::lock_guard lock(hub->mutex);
    EXPECT_EQ(hub->restarts[static_cast<std::uint16_t>(port)].recent, 3);
  }

  // The program works again; the user's restart starts it at once and forgets the tries.
  speech_model(rig, starts);
  ASSERT_TRUE(servers_start_runtime(hub, "whisper-cpp", url, "ggml-base.bin", "en", true).ok());
  EXPECT_EQ(wait_final(*hub, Kind::Whisper).state, "ready");
  {
    std::lock_guard lock(hub->mutex);
    EXPECT_EQ(hub->restarts.count(static_cast<std::uint16_t>(port)), 0u);
  }
  EXPECT_TRUE(watching(*hub));
  servers_shutdown(*hub);
}

// A session's report of trouble restarts Velquin's own speech server in use, even one that still
// answers "/" (its transcription hangs); it never touches a server someone else runs, another
// port, a server still loading, or one that turned ready a moment ago (the report is about the
// one it replaced). The user's restart ends a server that answers too.
TEST(ServerWatch, TroubleReportsRestartOnlyVelquinsOwnServerInUse) {
  Rig rig;
  rig.install_whisper();
  const fs::path starts = rig.record_path("starts");
  speech_model(rig, starts);
  const int port = test_support::free_port();
  const std::string url = url_for(port);
  const auto p = static_cast<std::uint16_t>(port);

  {
    // Within the grace after it turned ready: the report is not taken.
    Timings t = watchful();
    t.trouble_grace = std::chrono::hours(1);
    auto hub = std::make_shared<Servers>(platform::process::system_processes(), t);
    ASSERT_TRUE(servers_start_runtime(hub, "whisper-cpp", url, "ggml-base.bin", "en").ok());
    ASSERT_EQ(wait_final(*hub, Kind::Whisper).state, "ready");
    EXPECT_FALSE(servers_speech_trouble_at(*hub, url, "did not answer a request for 60 s"));
    {
      std::lock_guard lock(hub->mutex);
      EXPECT_TRUE(hub->speech_troubles.empty());
      EXPECT_EQ(hub->whisper.state, "ready");
    }
    servers_shutdown(*hub);
  }
  // That hub is gone: so is its server.
  ASSERT_TRUE(wait_until([&] { return !whisper_ready(p); }, 20s));

  auto hub = std::make_shared<Servers>(platform::process::system_processes(), watchful());
  ASSERT_TRUE(servers_start_runtime(hub, "whisper-cpp", url, "ggml-base.bin", "en").ok());
  ASSERT_EQ(wait_final(*hub, Kind::Whisper).state, "ready");
  auto pid_now = [&] { return rig.record("ggml-base.bin").value_or(fake_runtime::Record{}).pid; };
  const pid_t first = pid_now();
  EXPECT_FALSE(servers_speech_trouble_at(*hub, url_for(test_support::free_port()), "refused"));
  EXPECT_FALSE(servers_speech_trouble_at(*hub, "https://127.0.0.1:" + std::to_string(port), "refused"));
  EXPECT_FALSE(servers_speech_trouble_at(*hub, "http://192.0.2.1:" + std::to_string(port), "refused"));
  EXPECT_EQ(read_starts(starts).size(), 2u);

  ASSERT_TRUE(servers_speech_trouble_at(*hub, url + "/inference", "did not answer a request for 60 s"));
  ServerStatus st;
  ASSERT_TRUE(wait_until([&] { return pid_now() != first && (st = status(*hub, Kind::Whisper)).state == "ready"; }, 60s));
  EXPECT_TRUE(reaped(first));
  EXPECT_EQ(read_starts(starts).size(), 3u);

  // The user's restart ends the one that answers and starts another.
  const pid_t second = pid_now();
  ASSERT_TRUE(servers_start_runtime(hub, "whisper-cpp", url, "ggml-base.bin", "en", true).ok());
  ASSERT_TRUE(wait_until([&] { return pid_now() != second && status(*hub, Kind::Whisper).state == "ready"; }, 60s));
  EXPECT_TRUE(reaped(second));
  servers_shutdown(*hub);

  // A server that is still loading, and one that someone else runs, are left alone.
  speech_model(rig, starts, "listen-after-ms=-1");
  auto loading = std::make_shared<Servers>(platform::process::system_processes(), watchful());
  ASSERT_TRUE(servers_start_runtime(loading, "whisper-cpp", url, "ggml-base.bin", "en").ok());
  ASSERT_TRUE(wait_until([&] { return status(*loading, Kind::Whisper).detail.rfind("loading the speech model", 0) == 0; }, 20s));
  EXPECT_FALSE(servers_speech_trouble_at(*loading, url, "refused"));
  servers_shutdown(*loading);

  speech_model(rig, starts);
  auto elsewhere = std::make_shared<Servers>(platform::process::system_processes(), watchful());
  ASSERT_TRUE(servers_start_runtime(elsewhere, "whisper-cpp", url, "ggml-base.bin", "en").ok());
  ASSERT_EQ(wait_final(*elsewhere, Kind::Whisper).state, "ready");
  auto adopting = std::make_shared<Servers>(platform::process::system_processes(), watchful());
  ASSERT_TRUE(servers_start_runtime(adopting, "whisper-cpp", url, "ggml-base.bin", "en").ok());
  ASSERT_EQ(wait_final(*adopting, Kind::Whisper).state, "external");
  EXPECT_FALSE(servers_speech_trouble_at(*adopting, url, "refused"));
  EXPECT_FALSE(watching(*adopting));
  servers_shutdown(*adopting);
  servers_shutdown(*elsewhere);
}

// Shutting down while the watch waits out a pause ends the wait at once: nothing is started
// after it and the watch's thread is joined.
TEST(ServerWatch, ShutdownEndsAPauseAtOnce) {
  Rig rig;
  rig.install_whisper();
  const fs::path starts = rig.record_path("starts");
  speech_model(rig, starts);
  const int port = test_support::free_port();
  const std::string url = url_for(port);
  Timings t = watchful();
  t.restart_pause_first = std::chrono::hours(1);
  t.restart_pause_max = std::chrono::hours(1);
  auto hub = std::make_shared<Servers>(platform::process::system_processes(), t);
  ASSERT_TRUE(servers_start_runtime(hub, "whisper-cpp", url, "ggml-base.bin", "en").ok());
  ASSERT_EQ(wait_final(*hub, Kind::Whisper).state, "ready");
  // The first end is started again at once, the second waits an hour.
  for (int i = 0; i < 2; ++i) {
    const auto before = rig.record("ggml-base.bin");
    ASSERT_TRUE(before);
    ASSERT_TRUE(wait_until([&] { return status(*hub, Kind::Whisper).state == "ready"; }, 60s));
    ASSERT_EQ(::kill(before->pid, SIGKILL), 0);
    if (i == 0) {
      ASSERT_TRUE(wait_until([&] { return rig.record("ggml-base.bin").value_or(*before).pid != before->pid; }, 60s));
    }
  }
  ASSERT_TRUE(wait_until([&] {
    return status(*hub, Kind::Whisper) ==
           ServerStatus{true, "starting", "stopped (killed by signal 9 (Killed)); starting it again in 3600 s", url};
  }, 20s)) << to_json(status(*hub, Kind::Whisper)).dump();
  const auto asked = std::chrono::steady_clock::now();
  servers_shutdown(*hub);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_FALSE(watching(*hub));
  EXPECT_EQ(status(*hub, Kind::Whisper), (ServerStatus{true, "off", "", url}));
  EXPECT_EQ(read_starts(starts).size(), 2u);
}

TEST(ServerSupervisor, EnsureRetriesAFailedServerAndUnreadableSettingsChangeNothing) {
  Rig rig;
  const int wport = test_support::free_port();
  auto hub = std::make_shared<Servers>(platform::process::system_processes(), quick());
  settings::Settings s;
  s.profiles = {profile("w", settings::Protocol::WhisperCppServer, url_for(wport), "ggml-base.bin")};
  s.active_transcription = "w";
  rig.save(s);

  auto_start_servers(hub);  // nothing installed yet
  EXPECT_EQ(wait_final(*hub, Kind::Whisper).state, "failed");
  EXPECT_EQ(status(*hub, Kind::Llama), (ServerStatus{false, "off", "", ""}));  // no chat profile

  rig.install_whisper();
  rig.model("whisper/models", "ggml-base.bin", "");
  servers_ensure(hub);
  EXPECT_EQ(wait_final(*hub, Kind::Whisper).state, "ready");

  // A settings file that cannot be parsed: only "failed" would turn "off".
  std::ofstream(std::getenv("CVL_SETTINGS")) << "this is [not toml";
  const auto before = servers_status(*hub);
  servers_ensure(hub);
  EXPECT_EQ(servers_status(*hub), before);
  servers_shutdown(*hub);
}

TEST(ServerStart, ASpeechServerIsReadyOnlyOnceItTranscribes) {
  // A whisper-server that answers "/" but fails the test recording, or never answers it, is not
  // ready: it is ended and the status says why. The time limit is the hub's (short here).
  struct Case {
    const char* what;
    std::string config;
    std::string state;
    std::string detail_start;
  };
  std::vector<Case> cases = {
      {"transcribes", "", "ready", "started by Velquin (ggml-tiny.bin)"},
      {"answers 500", "inference=500", "failed",
       "whisper-server started, but it answered HTTP 500 to a short test recording sent to /inference, so it cannot "
       "transcribe and was ended; see its log: "},
      {"never answers the recording", "inference=none", "failed",
       "whisper-server started, but it did not answer a short test recording sent to /inference within 2 seconds, so "
       "it cannot transcribe and was ended; see its log: "},
  };
  // Answering with no words is hearing nothing: the model is named, as what to check.
  const std::string heard_nothing =
      "whisper-server started and it answered, but heard nothing in the test recording: check the speech model "
      "ggml-tiny.bin (download it again in Providers, or choose another speech model). It was ended; see its log: ";
  for (const char* body : {R"({"text":""})", R"({"text":"  \n\t"})", R"({"text":" [BLANK_AUDIO]\n"})",
                           R"({"text":"\u00a0"})"}) {
    cases.push_back({body, std::string("inference-body=") + body, "failed", heard_nothing});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.install_whisper();
    rig.model("whisper/models", "ggml-tiny.bin", c.config);
    const int port = test_support::free_port();
    Timings t = quick();
    // The never-answering server runs into the limit; for the others it only guards a hang.
    t.trial_limit = c.config == "inference=none" ? 2s : 60s;
    auto hub = std::make_shared<Servers>(platform::process::system_processes(), t);
    ASSERT_TRUE(servers_start_runtime(hub, "whisper-cpp", url_for(port), "ggml-tiny.bin", "en").ok());
    const ServerStatus final = wait_final(*hub, Kind::Whisper);
    EXPECT_EQ(final.state, c.state) << final.detail;
    EXPECT_EQ(final.detail.rfind(c.detail_start, 0), 0u) << final.detail;
    if (c.state != "ready") {
      std::lock_guard lock(hub->mutex);
      EXPECT_TRUE(hub->children.empty());  // the server that cannot transcribe was ended
    }
    servers_shutdown(*hub);
  }
}

TEST(ProgramTrial, ReadyMeansItTranscribedAndATrialEndsByItsLimitOrCancel) {
  using Outcome = provider_setup::install::ProgramTrial::Outcome;
  struct Case {
    const char* what;
    std::string config;
    std::string language;
    Outcome outcome;
    std::string text_start;
  };
  const std::vector<Case> cases = {
      {"transcribes", "", "en", Outcome::Answered, ""},
      {"answers 500 to everything", "inference=500", "en", Outcome::Failed,
       "it answered HTTP 500 to a short test recording sent to /inference, so it is not a whisper-server that "
       "transcribes here."},
      // Within what the server's start left of the trial's 2 s: less on a busy machine.
      {"listens and never answers", "answer=none", "en", Outcome::Failed,
       "it did not answer a short test recording sent to /inference within "},
      {"a language whisper.cpp does not know, with models there", "", "Italiano", Outcome::NotTried,
       "whisper.cpp does not know the language \"Italiano\"."},
      // A server that answers with no words is no trial passed: its model is what to check.
      {"answers with empty text", R"(inference-body={"text":""})", "en", Outcome::HeardNothing,
       "it answered, but heard nothing in the test recording: check the speech model ggml-tiny.bin (download it "
       "again below, or choose another speech model). See its log: "},
      {"answers with blank text", R"(inference-body={"text":" \r\n "})", "en", Outcome::HeardNothing,
       "it answered, but heard nothing in the test recording"},
      {"answers with only a mark of no speech", R"(inference-body={"text":"[BLANK_AUDIO]"})", "en",
       Outcome::HeardNothing, "it answered, but heard nothing in the test recording"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.install_whisper();
    rig.model("whisper/models", "ggml-tiny.bin", c.config);
    Timings t = quick();
    // The trial's limit is what the never-answering server must run into; for the others it only
    // guards a hang (a busy machine takes seconds to start the server).
    t.trial_limit = c.config == "answer=none" ? 2s : 60s;
    Servers hub(platform::process::system_processes(), t);
    const auto trial = try_speech_program(hub, rig.runtimes() / "whisper/bin/whisper-server", std::nullopt,
                                          std::string("ggml-tiny.bin"), c.language);
    EXPECT_EQ(trial.outcome, c.outcome) << trial.text;
    EXPECT_EQ(trial.text.rfind(c.text_start, 0), 0u) << trial.text;
    servers_shutdown(hub);
  }

  // A trial that gets no answer is cancelled at the page's word, at several moments.
  for (const auto delay : {0ms, 100ms, 300ms}) {
    SCOPED_TRACE(delay.count());
    Rig rig;
    rig.install_whisper();
    rig.model("whisper/models", "ggml-tiny.bin", "answer=none");
    Timings t = quick();
    t.trial_limit = 600s;
    Servers hub(platform::process::system_processes(), t);
    provider_setup::install::ProgramTrial trial;
    std::thread running([&] {
      trial = try_speech_program(hub, rig.runtimes() / "whisper/bin/whisper-server", std::nullopt,
                                 std::string("ggml-tiny.bin"), std::string("en"));
    });
    wait_until([&] {
      std::lock_guard lock(hub.mutex);
      return !hub.trials.empty();
    });
    std::this_thread::sleep_for(delay);
    servers_cancel_trials(hub);
    running.join();
    EXPECT_EQ(trial.outcome, Outcome::Failed);
    EXPECT_EQ(trial.text, "the trial was cancelled before it transcribed anything.");
    servers_shutdown(hub);
  }
}

TEST(ServerStop, OnlyServersWhoseFilesGoAreStopped) {
  auto processes = std::make_shared<platform::process::FakeProcesses>();
  Servers hub(processes, quick());
  test_support::TempDir dir;
  const fs::path runtimes = dir.path() / "runtimes";
  for (const char* f : {"llama/bin/llama-server", "whisper/download/ggml-base.bin", "whisper/models/ggml-mine.bin"}) {
    fs::create_directories((runtimes / f).parent_path());
    std::ofstream(runtimes / f) << "x";
  }
  platform::process::Command command;
  command.program = "/bin/true";
  auto start = [&](Kind kind, const std::string& program, const std::string& model) {
    const auto pid = processes->spawn(command)->pid;
    std::lock_guard lock(hub.mutex);
    hub.children.push_back({pid, kind, 1, "", "", "", model, "", program});
    return pid;
  };
  const auto chat = start(Kind::Llama, (runtimes / "llama/bin/llama-server").string(), "/elsewhere/model.gguf");
  const auto own_model = start(Kind::Whisper, "/usr/local/bin/whisper-server", (runtimes / "whisper/download/ggml-base.bin").string());
  const auto users_model = start(Kind::Whisper, "/usr/local/bin/whisper-server", (runtimes / "whisper/models/ggml-mine.bin").string());
  servers_stop_using(hub, {runtimes / "llama/bin/llama-server", runtimes / "whisper/download/ggml-base.bin",
                           runtimes / ".staging-x"});
  EXPECT_FALSE(processes->alive(chat));
  EXPECT_FALSE(processes->alive(own_model));
  EXPECT_TRUE(processes->alive(users_model));
  std::lock_guard lock(hub.mutex);
  ASSERT_EQ(hub.children.size(), 1u);
  EXPECT_EQ(hub.children[0].pid, users_model);
}
