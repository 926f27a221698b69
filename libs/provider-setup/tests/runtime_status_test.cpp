// The status of one local runtime against the stand-in server program on loopback ports and a
// temporary runtimes folder.
#include "provider_setup/install/plan.h"
#include "provider_setup/runtime_status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "test_support/loopback_ports.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace fs = std::filesystem;
using namespace provider_setup;
using namespace provider_setup::runtimes;
using namespace std::chrono_literals;
using test_support::EnvVar;

namespace {

// A temporary folder that plays the runtimes folder, the vendor folder or the home folder, filled
// by the tests with small files.
class Folder {
 public:
  const fs::path& path() const { return path_; }
  // Creates the parent folders first, as a stream does not. The stream is a temporary that closes
  // at the end of the statement, so the text is in the file before the caller goes on.
  void file(const fs::path& rel, const std::string& text) {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel) << text;
  }

 private:
  test_support::TempDir dir_{"vq-runtime-status"};
  // Must stay below dir_: members are initialised in the order of declaration, and this one reads
  // dir_.
  fs::path path_ = dir_.path();
};

// The stand-in server on a free port, configured by a model file.
class Server {
 public:
  // Returns once the port accepts connections, so a test never meets a server that is still
  // starting. The port is part of the config file's name, which lets several servers share one
  // folder without overwriting each other's settings.
  Server(Folder& dir, const std::string& config) : port_(test_support::free_port()) {
    dir.file("server-" + std::to_string(port_) + ".cfg", config);
    // The config file is passed with -m, the way a model file would be.
    auto r = procs_.spawn({VQ_FAKE_RUNTIME_SERVER,
                           {"-m", (dir.path() / ("server-" + std::to_string(port_) + ".cfg")).string(), "--port",
                            std::to_string(port_)},
                           {},
                           std::nullopt});
    if (!r.ok()) throw std::runtime_error(r.error());
    // A busy machine takes seconds to start it; the minute only guards a hang.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!test_support::port_open(port_)) {
      if (std::chrono::steady_clock::now() >= end) throw std::runtime_error("the stand-in server did not listen");
      std::this_thread::sleep_for(10ms);
    }
  }
  // The path is appended as it stands, so tests can hand over untidy addresses such as "/v1///".
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int port_;
  platform::process::SystemProcesses procs_;
};

// An address for the case that nothing answers: the port was free when asked for, and no server is
// started on it.
std::string nobody() { return "http://127.0.0.1:" + std::to_string(test_support::free_port()); }

// The status of a stand-in that runs: asked again while the server's answer misses the probe's
// short limit, as on a starved machine (the minute only guards a hang).
RuntimeStatus status_of_running(const std::string& id, const std::string& url, const std::optional<fs::path>& vendor) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  // Each round probes afresh. The loop waits for running alone, so a server that is up but still
  // loading its model ends it at once.
  RuntimeStatus st = runtime_status(id, url, vendor);
  while (!st.running && std::chrono::steady_clock::now() < end) st = runtime_status(id, url, vendor);
  // When the minute runs out, the last status is returned as it is, and the caller's expectations
  // report it.
  return st;
}

}  // namespace

// Takes one runtime through its four states: no program, program without a server, server without
// a model, server with a model.
TEST(RuntimeStatus, LlamaCppFromAbsentToLoadingToLoaded) {
  Folder runtimes;
  // Makes the temporary folder the place where runtimes are looked for, so the first status finds
  // no program.
  EnvVar dir("CVL_RUNTIMES_DIR", runtimes.path().c_str());

  auto st = runtime_status("llamacpp", nobody() + "/v1", std::nullopt);
  EXPECT_EQ(st.name, "llama.cpp");
  EXPECT_EQ(st.status, ProviderState::Unavailable);
  EXPECT_EQ(st.detail, "llama.cpp is not installed.");
  EXPECT_EQ(st.install_path, std::nullopt);
  EXPECT_EQ(st.download_page, "https://github.com/ggml-org/llama.cpp/releases");

  // An empty file is enough to count as installed: the check goes by the path and does not start
  // the program.
  runtimes.file("llama/bin/llama-server", "");
  st = runtime_status("llamacpp", nobody() + "/v1", std::nullopt);
  EXPECT_EQ(st.status, ProviderState::Installed);
  EXPECT_EQ(st.detail, "llama.cpp is installed but not running.");
  EXPECT_EQ(st.install_path, (runtimes.path() / "llama/bin/llama-server").string());

  // With this setting the server listens but answers its health check with 503, as the last test
  // shows. That still proves it is running, but not that a model is loaded.
  Server loading(runtimes, "ready-after-ms=-1");
  // The extra slashes must be trimmed before the health path is added.
  st = status_of_running("llamacpp", loading.url("/v1///"), std::nullopt);
  EXPECT_TRUE(st.running);
  EXPECT_FALSE(st.model_loaded);
  EXPECT_TRUE(st.models.empty());
  EXPECT_EQ(st.status, ProviderState::NoModel);
  EXPECT_EQ(st.detail, "llama.cpp is running but still loading its model.");

  // An empty config gives a server that is ready at once. The earlier one is still up on its own
  // port.
  Server ready(runtimes, "");
  st = status_of_running("llamacpp", ready.url("/v1"), std::nullopt);
  EXPECT_EQ(st.status, ProviderState::Running);
  EXPECT_EQ(st.detail, "llama.cpp is running with a model loaded. Run the test to confirm it works.");
  EXPECT_EQ(st.models, (std::vector<ModelInfo>{{"local", "local", std::nullopt, true}}));
  // Fixes the whole JSON text, including the order of the keys. The base address comes back as it
  // was passed in, "/v1" included, and missing optional values are written as null.
  EXPECT_EQ(to_json(st).dump(),
            R"({"id":"llamacpp","name":"llama.cpp","installed":true,"install_path":")" +
                (runtimes.path() / "llama/bin/llama-server").string() + R"(","running":true,"base_url":")" +
                ready.url("/v1") +
                R"(","models":[{"id":"local","label":"local","size_bytes":null,"loaded":true}],"model_loaded":true,)"
                R"("status":"running","detail":"llama.cpp is running with a model loaded. Run the test to confirm it works.",)"
                R"("download_page":"https://github.com/ggml-org/llama.cpp/releases","install_note":null})");
  // whisper.cpp publishes no Linux program: the status says so, and the wizard offers no install.
  EXPECT_EQ(runtime_status("whisper-cpp", "http://127.0.0.1:1", std::nullopt).install_note,
            std::optional<std::string>(install::kWhisperNoLinuxBuild));
}

// whisper.cpp differs from llama.cpp in two ways: its models are read from files on disk, and an
// answer of the server is taken as proof that a model is loaded.
TEST(RuntimeStatus, WhisperCppListsSpeechFilesAndCountsAnyAnswer) {
  Folder runtimes, vendor;
  EnvVar dir("CVL_RUNTIMES_DIR", runtimes.path().c_str());
  runtimes.file("whisper/models/ggml-base.bin", "12345");
  vendor.file("whisper/download/ggml-tiny.bin", "12");
  vendor.file("whisper/bin/Release/whisper-server", "");

  // The model files are listed although no program is installed and nothing runs. The size is that
  // of the file, 5 bytes for "12345", and none is marked as loaded.
  auto st = runtime_status("whisper-cpp", nobody(), std::nullopt);
  EXPECT_EQ(st.status, ProviderState::Unavailable);
  EXPECT_EQ(st.models, (std::vector<ModelInfo>{{"ggml-base.bin", "ggml-base.bin", 5, false}}));

  // The vendor folder adds its program and its download folder to the search, so the two models
  // are ggml-base.bin from the runtimes folder and ggml-tiny.bin from the vendor folder.
  st = runtime_status("whisper-cpp", nobody(), vendor.path());
  EXPECT_EQ(st.status, ProviderState::Installed);
  EXPECT_EQ(st.install_path, (vendor.path() / "whisper/bin/Release/whisper-server").string());
  EXPECT_EQ(st.models.size(), 2u);

  Server server(runtimes, "ready-after-ms=-1");  // "/" answers at once
  // No vendor folder is passed this time, so no program is found: the server is running while
  // installed stays false. For Ollama below, the answer counts as proof of an install.
  st = status_of_running("whisper-cpp", server.url(), std::nullopt);
  EXPECT_TRUE(st.running && st.model_loaded && !st.installed);
  EXPECT_EQ(st.detail, "whisper.cpp is running with a model loaded. Run the test to confirm it works.");
}

// These runtimes are judged by the list of models their server returns: one or more means running,
// none means no model.
TEST(RuntimeStatus, OtherServersAreJudgedByTheirModelCount) {
  Folder dir;
  EnvVar runtimes("CVL_RUNTIMES_DIR", dir.path().c_str());
  EnvVar data("XDG_DATA_HOME", dir.path().c_str());
  EnvVar home("HOME", dir.path().c_str());
  // With the three folder variables pointing at the temporary folder and PATH leading nowhere, a
  // copy of Ollama on the machine that runs the tests cannot change the result.
  EnvVar path("PATH", "/nonexistent");

  Server ollama(dir, "");
  auto st = status_of_running("ollama", ollama.url("/v1"), std::nullopt);
  EXPECT_EQ(st.name, "Ollama");
  EXPECT_TRUE(st.installed);  // proven by the answer
  // An answer proves that Ollama is there, but not where, so the path stays empty.
  EXPECT_EQ(st.install_path, std::nullopt);
  EXPECT_EQ(st.status, ProviderState::Running);
  EXPECT_EQ(st.detail, "Ollama is running with 1 model. Run the test to confirm one works.");
  EXPECT_TRUE(st.model_loaded);

  // The earlier answer is not remembered: with no server and no program on disk, the same id is
  // not installed again.
  st = runtime_status("ollama", nobody(), std::nullopt);
  EXPECT_EQ(st.detail, "Ollama is not installed.");
  EXPECT_EQ(st.download_page, "https://ollama.com/download/linux");
  // The program is now found below the folder that the variables above name, which is enough
  // without a running server.
  dir.file("Programs/Ollama/bin/ollama", "");
  st = runtime_status("ollama", nobody(), std::nullopt);
  EXPECT_EQ(st.detail, "Ollama is installed but not running.");

  Server lm(dir, "");
  st = status_of_running("lmstudio", lm.url("/v1"), std::nullopt);
  EXPECT_EQ(st.detail, "LM Studio is running with 1 model. Run the test to confirm one works.");
  // A list of models says what the server offers, not that one is loaded: none is marked so
  // (the wizard would show "· loaded" for a server that never said it).
  ASSERT_EQ(st.models.size(), 1u);
  EXPECT_FALSE(st.models[0].loaded);
  // The same server asked under another id: "custom" has no display name of its own, so the id
  // appears in the text.
  st = status_of_running("custom", lm.url("/v1"), std::nullopt);
  EXPECT_EQ(st.detail, "custom is running with 1 model. Run the test to confirm one works.");
  ASSERT_EQ(st.models.size(), 1u);
  EXPECT_FALSE(st.models[0].loaded);

  Server loading(dir, "ready-after-ms=-1");  // "/models" answers 503
  // A 503 for the list is still an answer: the server counts as installed and running, with an
  // empty list and therefore NoModel.
  st = status_of_running("custom", loading.url(), std::nullopt);
  EXPECT_TRUE(st.installed && st.running);
  EXPECT_TRUE(st.models.empty());
  EXPECT_EQ(st.status, ProviderState::NoModel);
  EXPECT_EQ(st.detail, "custom is running but has no models yet.");
  EXPECT_EQ(st.download_page, "");
  // An empty id is accepted and gives an empty name, which is why the text starts with a space.
  st = runtime_status("", nobody(), std::nullopt);
  EXPECT_EQ(st.detail, " is not installed.");
}

// A status code is passed on whatever it says, 503 and 404 included; nullopt is kept for a server
// that gives no answer. Callers must therefore look at the code before they take a server as
// ready.
TEST(RuntimeStatus, ProbeGivesAnyStatusOrNothing) {
  Folder dir;
  Server s(dir, "ready-after-ms=-1");
  // Limits a starved machine's stand-in answers within.
  EXPECT_EQ(probe_status_code(s.url("//"), "/health", 30s), std::optional<std::uint16_t>(503));
  // An unknown path still shows that something is listening.
  EXPECT_EQ(probe_status_code(s.url(), "/nothing", 30s), std::optional<std::uint16_t>(404));
  // Nothing listens here, so the short limit keeps the test quick even if the connection is not
  // refused at once.
  EXPECT_EQ(probe_status_code(nobody(), "/", 900ms), std::nullopt);
}
