// The wizard's job commands over an App, against a loopback release server: installs and model
// downloads go through their phases to their outcomes, and the plan argument is read strictly.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/app.h"
#include "app/fake_ports.h"
#include "provider_setup/install/plan.h"
#include "support.h"
#include "test_support/scoped_env.h"
#include "wizard_jobs.h"

using namespace desktop;
using ipc::Json;
using ps_test::ReleaseServer;
using ps_test::Served;

namespace {

// Gives each test its own temporary directory, loopback server and App. A start command sent
// through call() replies with a job id as JSON text; the test parses it and hands it to wait(),
// which polls until the job is no longer running. Member order matters: runtimes takes its value
// from root, so root comes first, and since members are destroyed in reverse, the App goes before
// the server, the variable and the directory it may use.
class WizardJobs : public ::testing::Test {
 protected:
  ps_test::TempDir root;
  test_support::EnvVar runtimes{"CVL_RUNTIMES_DIR", root.path().c_str()};
  ReleaseServer server;
  std::unique_ptr<App> app;

  void SetUp() override {
    // Built here and not as a member initialiser, so CVL_RUNTIMES_DIR is already set when the App
    // is constructed.
    app = std::make_unique<App>(std::make_shared<FakeWindow>(), std::make_shared<FakeAppPort>());
    app->opener = std::make_shared<platform::FakeOpener>();
  }

  std::pair<bool, std::string> call(const std::string& name, const Json& args) {
    // Turns the callback into a blocking call, whichever thread it runs on. The callback must run
    // exactly once: with no call get() would wait forever, and a second set_value would throw.
    // Capturing done by reference works because the function waits here for the value.
    std::promise<std::pair<bool, std::string>> done;
    EXPECT_TRUE(app->commands().invoke(name, args.dump(), [&](bool ok, std::string t) { done.set_value({ok, t}); }));
    return done.get_future().get();
  }

  // Polls wizard_job_status as the page does, keeping every phase seen.
  Json wait(const std::string& id, std::vector<std::string>* phases = nullptr) {
    // 2000 polls with 10 ms between them allow a job at least 20 seconds; after that the caller
    // gets null instead of a test that hangs.
    for (int i = 0; i < 2000; ++i) {
      auto [ok, text] = call("wizard_job_status", {{"id", id}});
      EXPECT_TRUE(ok) << text;
      Json s = Json::parse(text);
      // Adds a phase only when it differs from the last one kept, so polls that see A, A, B store
      // A, B. This comes before the state check so that the final status's phase is kept too. A
      // phase shorter than the gap between polls can be missed.
      if (phases && (phases->empty() || phases->back() != s["phase"])) phases->push_back(s["phase"]);
      if (s["state"] != "running") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }

  // A llama.cpp plan built by the native side from the loopback listing, as the page sees it.
  Json llama_plan(const std::string& zip) {
    const std::string name = "llama-b9999-bin-ubuntu-x64.zip";
    server.set_asset(name, {zip});
    server.set_listing("ggml-org/llama.cpp", 200,
                       Json::array({{{"tag_name", "b9999"}, {"assets", {server.asset_json(name, zip)}}}}).dump());
    // A default Hardware, not a probe of the machine running the test, goes into the plan.
    provider_setup::Hardware hw;
    auto plan = provider_setup::install::plan_llama_cpp(hw, server.base());
    EXPECT_TRUE(plan) << plan.error().message();
    auto j = Json::parse(provider_setup::install::to_json(*plan).dump());
    j["free_disk_bytes"] = 123;  // filled in by the planning command
    return j;
  }
};

}  // namespace

TEST_F(WizardJobs, InstallGoesThroughItsPhasesAndAnUpdateThatFailsKeepsTheOldBuild) {
  // The mode 0100755 is octal for a regular file with rwxr-xr-x permissions.
  const std::string zip = ps_test::make_zip({{"build/bin/llama-server", "#!/bin/sh\n", 0100755}});
  auto [ok, id] = call("wizard_install", {{"plan", llama_plan(zip)}});
  ASSERT_TRUE(ok) << id;
  // Replies are JSON text, so the id still has its quotes here; Json::parse removes them before
  // wait() sends it back.
  EXPECT_EQ(id, R"("job1")");
  std::vector<std::string> phases;
  Json s = wait(Json::parse(id), &phases);
  // Comparing the whole dump makes an added or missing field fail as well as a wrong value. The
  // b9999 in the message is the listing's tag_name.
  EXPECT_EQ(s.dump(), Json({{"done_bytes", zip.size()}, {"message", "llama.cpp server b9999 is ready."},
                            {"phase", "Checking that llama-server runs"}, {"state", "done"}, {"total_bytes", zip.size()}})
                          .dump()) << s.dump();
  EXPECT_EQ(phases.back(), "Checking that llama-server runs");
  // The archive's leading build/ is dropped: build/bin/llama-server is installed as
  // llama/bin/llama-server.
  EXPECT_TRUE(std::filesystem::exists(root.path() / "llama" / "bin" / "llama-server"));

  // An update whose archive has an escaping entry: failed, the installed build stays.
  const std::string bad = ps_test::make_zip({{"bin/llama-server", "evil", 0100755}, {"../../x", "y"}});
  // The plan itself is valid, so the command succeeds and the bad archive shows only in the job's
  // status.
  auto [ok2, id2] = call("wizard_install", {{"plan", llama_plan(bad)}});
  ASSERT_TRUE(ok2);
  Json f = wait(Json::parse(id2));
  EXPECT_EQ(f["state"], "failed");
  EXPECT_EQ(f["message"], "Unsafe path in archive: \"../../x\"");
  // The refused archive also held a well-formed bin/llama-server containing "evil", listed before
  // the escaping entry; the old contents show that it did not replace the installed file.
  EXPECT_EQ(ps_test::read_file(root.path() / "llama" / "bin" / "llama-server"), "#!/bin/sh\n");

  // A plan whose address the page changed is not installed.
  Json forged = llama_plan(zip);
  forged["assets"][0]["url"] = "https://github.com/someone/else/releases/download/v1/llama-b9999-bin-ubuntu-x64.zip";
  auto [ok3, text3] = call("wizard_install", {{"plan", forged}});
  // Refused by the command itself, so there is no job to wait for, unlike the bad archive above.
  EXPECT_FALSE(ok3);
  EXPECT_NE(text3.find("not prepared by Velquin"), std::string::npos);
}

TEST_F(WizardJobs, OllamaInstallFromItsTarball) {
  // Points the user data directory into the temporary root until the end of this test.
  test_support::EnvVar data("XDG_DATA_HOME", root.path().c_str());
  const std::string tgz = ps_test::make_tgz({{"bin/ollama", "#!/bin/sh\n", 0100755}, {"lib/ollama/libx.so", "x"}});
  const std::string name = "ollama-linux-amd64.tgz";
  server.set_asset(name, {tgz});
  server.set_listing("ollama/ollama", 200,
                     Json::array({{{"tag_name", "v0.9.0"}, {"assets", {server.asset_json(name, tgz)}}}}).dump());
  auto plan = provider_setup::install::plan_ollama(server.base());
  ASSERT_TRUE(plan) << plan.error().message();
  auto [ok, id] = call("wizard_install", {{"plan", Json::parse(provider_setup::install::to_json(*plan).dump())}});
  ASSERT_TRUE(ok) << id;
  // (Its phases pass too quickly for a poll to be sure of seeing each; the install's own tests
  // read them from the job.)
  Json s = wait(Json::parse(id));
  EXPECT_EQ(s["state"], "done") << s.dump();
  EXPECT_EQ(s["message"], "Ollama is installed.");
  EXPECT_TRUE(std::filesystem::exists(root.path() / "Programs" / "Ollama" / "bin" / "ollama"));
}

TEST_F(WizardJobs, PlanArgumentIsReadStrictly) {
  const Json plan = llama_plan(ps_test::make_zip({{"bin/llama-server", "x", 0100755}}));
  struct Case {
    Json plan;
    std::string detail;
  };
  // Each bad plan is a copy of a valid one with a single change, so a refusal can be put down to
  // that change.
  Json no_explanation = plan;
  no_explanation.erase("explanation");
  Json bad_backend = plan;
  bad_backend["backend"] = "metal";
  Json negative = plan;
  negative["total_bytes"] = -1;
  // A plan may also come as an array of values by position; three are too few.
  Json short_array = Json::array({"llamacpp", "t", "v"});
  const Case cases[] = {
      {no_explanation, "missing field `explanation`"},
      {bad_backend, "unknown variant `metal`, expected one of `cuda`, `vulkan`, `cpu`"},
      {short_array, "invalid length 3, expected struct Plan with 10 elements"},
  };
  for (const auto& c : cases) {
    auto [ok, text] = call("wizard_install", {{"plan", c.plan}});
    EXPECT_FALSE(ok);
    EXPECT_NE(text.find(c.detail), std::string::npos) << text;
  }
  // Only the refusal is checked here, not its wording.
  EXPECT_FALSE(call("wizard_install", {{"plan", negative}}).first);
  // Without licences, with an extra key, and as an array of nine values: accepted.
  Json lenient = plan;
  lenient.erase("licenses");
  lenient["extra"] = true;
  // Checks that the plan is accepted; the job's outcome is not awaited.
  EXPECT_TRUE(call("wizard_install", {{"plan", lenient}}).first);
  Json array = Json::array();
  // The order counts, as array values carry no names. These nine leave out licenses, the one field
  // of the ten that may be absent, as in the object above.
  for (const char* k : {"runtime", "title", "version", "backend", "assets", "total_bytes", "source", "explanation",
                        "free_disk_bytes"}) {
    array.push_back(plan[k]);
  }
  auto [ok, id] = call("wizard_install", {{"plan", array}});
  EXPECT_TRUE(ok) << id;
}

TEST_F(WizardJobs, SpeechModelDownloadAndJobErrors) {
  const std::string model(200'000, 'w');
  server.set_asset("ggml-test.bin", {model});
  auto jobs = app->hubs().get<Jobs>();
  auto config = provider_setup::default_jobs_config();
  // Both callbacks hold locals or members by reference, model among them, so a job that uses them
  // must finish before the test body ends; the wait() below sees to that.
  config.speech_catalogue = [&](const std::string& f) -> std::optional<provider_setup::WhisperModel> {
    if (f != "ggml-test.bin") return std::nullopt;
    // The digest and size are computed from the very bytes served, so verification passes.
    return provider_setup::WhisperModel{f, "Test", ps_test::sha256_hex(model), "", model.size()};
  };
  config.speech_models_base = [&] { return server.base() + "/dl/"; };
  jobs->set_config(config);

  auto [ok, id] = call("wizard_download_model", {{"kind", "whisper"}, {"model", "ggml-test.bin"}, {"ollamaUrl", nullptr}});
  ASSERT_TRUE(ok) << id;
  Json s = wait(Json::parse(id));
  EXPECT_EQ(s["state"], "done");
  EXPECT_EQ(s["message"], "Model downloaded and verified.");
  EXPECT_EQ(s["total_bytes"], model.size());
  EXPECT_EQ(ps_test::read_file(root.path() / "whisper" / "download" / "ggml-test.bin"), model);

  EXPECT_EQ(call("wizard_download_model", {{"kind", "OLLAMA"}, {"model", "x"}, {"ollamaUrl", nullptr}}).second,
            R"("unknown model source OLLAMA")");
  // Only one job has been started in this App, so job7 was never issued.
  EXPECT_EQ(call("wizard_job_status", {{"id", "job7"}}).second, R"("unknown job")");
  EXPECT_EQ(call("wizard_job_cancel", {{"id", "job7"}}).second, R"("unknown job")");
  // Cancelling a finished job is accepted with a null reply and leaves its state at done.
  EXPECT_EQ(call("wizard_job_cancel", {{"id", Json::parse(id)}}).second, "null");
  EXPECT_EQ(wait(Json::parse(id))["state"], "done");
}

TEST_F(WizardJobs, CatalogueSpeechModelsAreDownloadedAndHeldToTheirPublishedDigests) {
  // The real catalogue, from a loopback model host: the file is fetched and checked against the
  // catalogue's digest, so bytes that are not the published model are refused and leave nothing.
  test_support::EnvVar host("CVL_SPEECH_MODELS_URL", (server.base() + "/dl").c_str());
  const std::string impostor(100'000, 'x');
  server.set_asset("ggml-base.en.bin", {impostor});
  auto [ok, id] = call("wizard_download_model", {{"kind", "whisper"}, {"model", "ggml-base.en.bin"}, {"ollamaUrl", nullptr}});
  ASSERT_TRUE(ok) << id;
  Json s = wait(Json::parse(id));
  EXPECT_EQ(s["state"], "failed") << s.dump();
  EXPECT_EQ(s["message"], "The downloaded file does not match its published checksum, so it was discarded.");
  EXPECT_EQ(s["total_bytes"], impostor.size());  // the length the host announced
  // All 100,000 bytes arrived, so the failure comes from the digest and not from a transfer cut
  // short.
  EXPECT_EQ(s["done_bytes"], impostor.size());
  // The variable's value ends in /dl without a slash, and the request still has one before the
  // file name.
  EXPECT_EQ(server.requests().back().target, "/dl/ggml-base.en.bin");
  EXPECT_FALSE(std::filesystem::exists(root.path() / "whisper" / "download" / "ggml-base.en.bin"));
  // Searches the whole root, so the check does not depend on where a partial file would be kept.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root.path())) {
    EXPECT_FALSE(e.path().extension() == ".part") << e.path();
  }
}

TEST_F(WizardJobs, LicencePagesMayBeOpened) {
  EXPECT_TRUE(app->is_license_link("https://github.com/ggml-org/llama.cpp/blob/master/LICENSE"));
  // One trailing slash is enough for a refusal: an address that merely begins with a known link
  // does not count.
  EXPECT_FALSE(app->is_license_link("https://github.com/ggml-org/llama.cpp/blob/master/LICENSE/"));
  auto [ok, text] = call("open_external", {{"url", "https://docs.nvidia.com/cuda/eula/index.html"}});
  EXPECT_TRUE(ok) << text;
}
