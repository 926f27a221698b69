/*
 * Drives the Jobs class and the model discovery functions against servers on this computer, so no
 * test depends on the network. The job tests share JobsFixture: a start call gives back an id or
 * refuses with an error, wait_done polls the status until the job leaves Running, and the checks
 * then compare the final state and message with the files under the temporary root. The discovery
 * tests need no fixture; those that talk to a server build their own LoopbackServer, whose handler
 * decides what the model lists contain.
 */
#include <gtest/gtest.h>

#include <thread>

#include "provider_setup/discovery.h"
#include "provider_setup/install/models.h"
#include "provider_setup/jobs.h"
#include "support.h"

using namespace provider_setup;
using namespace provider_setup::install;
using ps_test::ReleaseServer;
using ps_test::Served;
using ps_test::TempDir;

namespace {

// Sets the runtime and leaves the rest of the plan at its defaults, which is enough for tests
// where the install is refused or fails.
Plan runtime_plan(std::string runtime) {
  Plan p;
  p.runtime = std::move(runtime);
  return p;
}

// Polls 3000 times with a 10 ms pause, so it gives up after about 30 seconds. It then returns the
// status as it stands, possibly still Running, and the caller's check on the state or message
// fails instead of the test hanging. The id must come from a start that succeeded, because the
// last line dereferences the answer unchecked.
JobStatus wait_done(Jobs& jobs, const std::string& id) {
  for (int i = 0; i < 3000; ++i) {
    auto s = jobs.status(id);
    if (s && s->state != JobState::Running) return *s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return *jobs.status(id);
}

// The order of the members matters: config() hands out callbacks that read server, root and model,
// so jobs is declared last. It is then built after them and destroyed before them.
struct JobsFixture : ::testing::Test {
  ReleaseServer server;
  TempDir root;
  std::string model = std::string(300'000, 'm');
  Jobs jobs{config()};

  // Starts from the defaults and replaces what would reach outside the test. The callbacks capture
  // this and look values up when called, so a config made later in a test, as in StartRefusals,
  // works the same way.
  JobsConfig config() {
    JobsConfig c = default_jobs_config();
    c.runtimes_root = [this] { return std::optional<std::filesystem::path>(root.path()); };
    // Offers the three cases a start must tell apart: a file with a digest, a file whose digest is
    // empty, and a name that is not in the catalogue.
    c.speech_catalogue = [this](const std::string& file) -> std::optional<WhisperModel> {
      if (file == "ggml-test.bin") return WhisperModel{file, "Test", ps_test::sha256_hex(model), "", model.size()};
      if (file == "ggml-unknown-digest.bin") return WhisperModel{file, "Unknown", "", "", 10};
      return std::nullopt;
    };
    c.speech_models_base = [this] { return server.base() + "/dl/"; };
    // Reports the free space as unknown, so the outcome does not depend on the disk of the machine
    // running the tests. An unknown amount does not stop a download.
    c.download.free_space = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(); };
    return c;
  }
};

}  // namespace

TEST_F(JobsFixture, SpeechModelDownloadRunsAsAJob) {
  server.set_asset("ggml-test.bin", {model});
  auto id = jobs.model_download_start("whisper", "ggml-test.bin", std::nullopt);
  ASSERT_TRUE(id) << id.error();
  // Ids count up from job1 within one Jobs object, and gtest builds a new fixture for each test,
  // so the number is predictable here.
  EXPECT_EQ(*id, "job1");
  auto s = wait_done(jobs, *id);
  EXPECT_EQ(s.state, JobState::Done);
  EXPECT_EQ(s.message, "Model downloaded and verified.");
  EXPECT_EQ(s.phase, "Downloading model");
  EXPECT_EQ(s.total_bytes, model.size());
  EXPECT_EQ(s.done_bytes, model.size());
  EXPECT_EQ(ps_test::read_file(root.path() / "whisper" / "download" / "ggml-test.bin"), model);
  // Recorded as Velquin's download, so that deleting downloaded models removes it (and only it).
  EXPECT_EQ(ps_test::read_file(root.path() / "whisper" / "download" / ".velquin-installed"),
            "velquin-installed 2\n" + std::to_string(model.size()) + " " + ps_test::sha256_hex(model) + " ggml-test.bin\n");
  // Again: the intact copy is kept without a request.
  const auto requests = server.requests().size();
  // Whether the copy is intact is found out inside the job, not at the start, so this run takes an
  // id of its own and reports through its status.
  auto again = jobs.model_download_start("whisper", "ggml-test.bin", std::nullopt);
  EXPECT_EQ(*again, "job2");
  EXPECT_EQ(wait_done(jobs, *again).message, "The model was already downloaded and is intact.");
  EXPECT_EQ(server.requests().size(), requests);

  // Bytes that are not the published file are refused, and the file already there stays.
  server.set_asset("ggml-test.bin", {std::string(model.size(), 'x')});
  // The file on disk has to be spoiled first, or the job would find the intact copy and send no
  // request. The served bytes have the right length, 300,000, so only the checksum can tell them
  // apart.
  ps_test::write_file(root.path() / "whisper" / "download" / "ggml-test.bin", "damaged");
  auto wrong = jobs.model_download_start("whisper", "ggml-test.bin", std::nullopt);
  auto f = wait_done(jobs, *wrong);
  EXPECT_EQ(f.state, JobState::Failed);
  EXPECT_EQ(f.message, "The downloaded file does not match its published checksum, so it was discarded.");
  EXPECT_EQ(ps_test::read_file(root.path() / "whisper" / "download" / "ggml-test.bin"), "damaged");
}

TEST_F(JobsFixture, StartRefusals) {
  // Source names are matched with their letter case, and catalogue files by their full name:
  // "ggml-test" without its ".bin" is not found.
  EXPECT_EQ(jobs.model_download_start("Whisper", "ggml-test.bin", std::nullopt).error(), "unknown model source Whisper");
  EXPECT_EQ(jobs.model_download_start("whisper", "ggml-test", std::nullopt).error(),
            "That speech model is not in the catalogue.");
  // With no digest in the catalogue there would be nothing to verify the download against, so the
  // start is refused before a job exists.
  EXPECT_NE(jobs.model_download_start("whisper", "ggml-unknown-digest.bin", std::nullopt).error().find("checksum"),
            std::string::npos);
  // One example each of an empty name, a space, a letter outside ASCII and a semicolon. Dots and
  // colons are accepted, as "qwen3.5:4b" shows in the pull test.
  for (const char* bad : {"", "llama 3", "mödel", "a;b"}) {
    EXPECT_EQ(jobs.model_download_start("ollama", bad, std::nullopt).error(), "That is not a valid model name.") << bad;
  }
  EXPECT_EQ(jobs.status("job7").error(), "unknown job");
  EXPECT_EQ(jobs.cancel("job7").error(), "unknown job");
  JobsConfig no_root = config();
  no_root.runtimes_root = [] { return std::optional<std::filesystem::path>(); };
  jobs.set_config(no_root);
  EXPECT_EQ(jobs.install_start(runtime_plan("llamacpp")).error(), "no per-user folder to install into");
  EXPECT_EQ(jobs.model_download_start("whisper", "ggml-test.bin", std::nullopt).error(),
            "no per-user folder to download into");
  // set_config lasts until the next call, so the working root has to come back before the
  // following starts.
  jobs.set_config(config());
  // No id was used up by the refusals.
  auto id = jobs.install_start(runtime_plan("lmstudio"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "job1");
  // A runtime that cannot be installed passes the start and fails in the job, so its message is
  // read from the status and not from error().
  auto s = wait_done(jobs, *id);
  EXPECT_EQ(s.state, JobState::Failed);
  EXPECT_EQ(s.message, "cannot install lmstudio");
  // A plan this process did not build is not installed.
  Plan forged = make_plan("llamacpp", "llama.cpp server", "b1", {{"x.zip", server.dl("x.zip"), 1, std::string(64, 'a')}},
                          Backend::Cpu, "x");
  // The plan is well formed, with an address on the test server, a size and a 64-character digest,
  // so the refusal comes from where the plan was made and not from its shape.
  EXPECT_NE(jobs.install_start(forged).error().find("not prepared by Velquin"), std::string::npos);
}

TEST_F(JobsFixture, SameTargetIsOneJobAndCancelEndsIt) {
  // The job must still be running when the second start and the cancel arrive, so the asset is not
  // served in the plain mode the first test uses.
  server.set_asset("ggml-test.bin", {model, Served::Mode::Trickle});
  auto first = jobs.model_download_start("whisper", "ggml-test.bin", std::nullopt);
  auto second = jobs.model_download_start("whisper", "ggml-test.bin", std::nullopt);
  ASSERT_TRUE(first);
  // While a job for the same source and file runs, a start returns its id, which keeps two
  // downloads from writing to one target.
  EXPECT_EQ(*second, *first);
  // Put in place while the job runs: the check after the cancel then shows that an unfinished
  // download leaves the file under the final name alone.
  ps_test::write_file(root.path() / "whisper" / "download" / "ggml-test.bin", "old");
  // Waits for the first bytes so that the cancel meets a transfer in progress. The state is
  // checked too, so a job that ends early stops the wait at once.
  for (int i = 0; i < 3000 && jobs.status(*first)->done_bytes == 0 && jobs.status(*first)->state == JobState::Running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(jobs.cancel(*first));
  ASSERT_TRUE(jobs.cancel(*first));  // twice is fine
  auto s = wait_done(jobs, *first);
  EXPECT_EQ(s.state, JobState::Cancelled);
  EXPECT_EQ(s.message, "Cancelled. Nothing was installed.");
  EXPECT_EQ(s.phase, "Downloading model");
  EXPECT_EQ(ps_test::read_file(root.path() / "whisper" / "download" / "ggml-test.bin"), "old");
  // Finished: the status stays, cancelling again changes nothing, a new start is a new job.
  ASSERT_TRUE(jobs.cancel(*first));
  EXPECT_EQ(jobs.status(*first)->state, JobState::Cancelled);
  // This job may still be running when the test ends, which is where the fixture's member order
  // counts: jobs goes away while the server and the folder still exist.
  EXPECT_NE(*jobs.model_download_start("whisper", "ggml-test.bin", std::nullopt), *first);
}

TEST_F(JobsFixture, OllamaPullFollowsTheProgressStream) {
  // The lines "garbage" and "" are skipped without failing the job. Progress goes from 40 to 100,
  // and the later lines, which carry no counts, leave it at 100.
  server.set_pull(200, {R"({"status":"pulling manifest"})",
                        R"({"status":"pulling abc","total":100,"completed":40})", "garbage", "",
                        R"({"status":"pulling abc","total":100,"completed":100})",
                        R"({"status":"verifying sha256 digest"})", R"({"status":"success"})"});
  // The address is given with "/v1/" as a chat profile would hold it; the request checked below
  // goes to /api/pull, so the suffix was taken off.
  auto id = jobs.model_download_start("ollama", "qwen3.5:4b", server.base() + "/v1/");
  ASSERT_TRUE(id);
  auto s = wait_done(jobs, *id);
  EXPECT_EQ(s.state, JobState::Done) << s.message;
  EXPECT_EQ(s.message, "qwen3.5:4b is downloaded.");
  EXPECT_EQ(s.phase, "success");
  EXPECT_EQ(s.done_bytes, 100u);
  auto req = server.requests().back();
  EXPECT_EQ(req.target, "/api/pull");
  EXPECT_EQ(nlohmann::json::parse(req.body), (nlohmann::json{{"model", "qwen3.5:4b"}, {"stream", true}}));

  // Pairs the lines sent with the message expected. An error line decides the outcome even when
  // success follows it, and a stream that just stops counts as a failure. The long line is 2 << 20
  // = 2,097,152 bytes, twice the limit of 1 MiB. The deeply nested error is skipped like garbage,
  // so its job ends for want of a success line.
  const std::pair<std::vector<std::string>, std::string> failures[] = {
      {{R"({"status":"pulling abc"})", R"({"error":"disk full"})", R"({"status":"success"})"},
       "Ollama could not download the model: disk full"},
      {{R"({"status":"verifying sha256 digest"})"}, "The download ended before Ollama reported success."},
      // A line without end is refused rather than held; one nested too deep is not read.
      {{std::string(2 << 20, 'x')}, "Ollama sent a status line longer than 1 MiB"},
      {{"{\"error\":" + std::string(5000, '[') + std::string(5000, ']') + "}"},
       "The download ended before Ollama reported success."},
  };
  for (const auto& [lines, message] : failures) {
    server.set_pull(200, lines);
    // The same model name can be used in each round because wait_done lets the previous job end
    // first; a start during a running job would only return that job's id.
    auto f = jobs.model_download_start("ollama", "m:1", server.base());
    EXPECT_EQ(wait_done(jobs, *f).message, message);
  }
  server.set_pull(500, {});
  EXPECT_EQ(wait_done(jobs, *jobs.model_download_start("ollama", "m:2", server.base())).message,
            "Ollama answered HTTP 500 to the download request.");
  // A stalled stream is cancelled at once.
  server.set_pull(200, {R"({"status":"pulling abc","total":100,"completed":1})", "<stall>"});
  auto slow = jobs.model_download_start("ollama", "m:3", server.base());
  // Once the count has reached 1 the job has read the only progress line and is waiting on a
  // silent stream, so the cancel has to break into that wait.
  for (int i = 0; i < 3000 && jobs.status(*slow)->done_bytes == 0 && jobs.status(*slow)->state == JobState::Running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(jobs.cancel(*slow));
  EXPECT_EQ(wait_done(jobs, *slow).state, JobState::Cancelled);
}

TEST(Discovery, StripV1Suffix) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:11434/v1/", "http://127.0.0.1:11434"}, {"http://127.0.0.1:11434///", "http://127.0.0.1:11434"},
      {"http://h/v1/v1", "http://h/v1"}, {"http://h/V1", "http://h/V1"}, {"http://h//v1", "http://h/"}, {"/v1", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(strip_v1_suffix(in), out) << in;
}

TEST(Discovery, TaskFilter) {
  using V = std::vector<std::string>;
  V ids = {"text-embedding-3-small", "tts-1", "dall-e-3", "omni-moderation-latest", "gpt-4o-audio-preview",
           "Whisper-1", "gpt-4o-mini", "gpt-4o-transcribe", "gpt-4o-realtime-preview", "live-transcribe"};
  // Of the ten ids only one is left for chat. For transcription, "Whisper-1" shows that letter
  // case is ignored, while the realtime and live models are dropped.
  EXPECT_EQ(keep_for_task(ids, Task::Chat), (V{"gpt-4o-mini"}));
  EXPECT_EQ(keep_for_task(ids, Task::Transcription), (V{"Whisper-1", "gpt-4o-transcribe"}));
  // When the filter would leave nothing, the whole list is returned, so the user still has
  // something to choose from. The same id was dropped above, where other ids matched.
  EXPECT_EQ(keep_for_task({"gpt-4o-mini"}, Task::Transcription), (V{"gpt-4o-mini"}));
}

TEST(Discovery, OllamaTagsAndLoadedModels) {
  testing_support::LoopbackServer ollama([](const testing_support::HttpRequest& r, testing_support::Connection& c) {
    std::string body;
    if (r.target == "/api/tags") {
      // Four entries give three models: "model" stands in for a missing "name", the entry with
      // neither is dropped, and the repeated a:1 is kept. The sizes 1.5 and -1 are not usable byte
      // counts and become nullopt.
      body = R"({"models":[{"name":"a:1","size":5},{"model":"b:2","size":1.5},{"size":3},{"name":"a:1","size":-1}]})";
    } else {
      // The request for the loaded models ends here as well. Its failure does not spoil the list;
      // the models just come back with loaded set to false.
      c.head(404, "text/plain", {{"Content-Length", "0"}});
      return;
    }
    c.head(200, "application/json", {{"Content-Length", std::to_string(body.size())}});
    c.write(body);
  });
  DiscoveryTarget preset{"Ollama", Task::Chat, Discovery::OllamaTags};
  auto list = discover_models(preset, ollama.url() + "/v1", std::nullopt);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0], (ModelInfo{"a:1", "a:1", 5, false}));
  EXPECT_EQ((*list)[1], (ModelInfo{"b:2", "b:2", std::nullopt, false}));
  EXPECT_EQ((*list)[2].size_bytes, std::nullopt);
  EXPECT_EQ(to_json((*list)[1]).dump(), R"({"id":"b:2","label":"b:2","size_bytes":null,"loaded":false})");
  // Expects no listener on port 1. Finding the text at position 0 tests the start of the message
  // only, as the rest depends on the connection error.
  EXPECT_EQ(ollama_models("http://127.0.0.1:1").error().rfind("Ollama is not answering: ", 0), 0u);
  EXPECT_EQ(discover_models({"x", Task::Transcription, Discovery::Fixed}, "", std::nullopt)->size(), 2u);
  EXPECT_EQ(discover_models({"x", Task::Transcription, Discovery::WhisperFiles}, "", std::nullopt).error(),
            "This provider does not list models; type the model name.");
}

// A server without a model list answers its models address with "not found" (or "not allowed",
// "not implemented"): that is said plainly, not as a bare status with an empty body.
TEST(Discovery, AServerWithoutAModelListSaysSo) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
    std::string expected_ollama;  // the Ollama preset asks the tags address, and says it alike
  };
  const std::string none404 = "This server does not list models: it answered HTTP 404 when asked for its model list.";
  // The statuses 404, 405 and 501 get the plain sentence whatever the body says. For 500 and 401
  // the general form quotes the body, while the Ollama form gives the status alone.
  const std::vector<Case> cases = {
      {404, "", none404, none404},
      {404, R"({"error":{"message":"Not Found"}})", none404, none404},
      {405, "", "This server does not list models: it answered HTTP 405 when asked for its model list.",
       "This server does not list models: it answered HTTP 405 when asked for its model list."},
      {501, "", "This server does not list models: it answered HTTP 501 when asked for its model list.",
       "This server does not list models: it answered HTTP 501 when asked for its model list."},
      {500, "boom", "HTTP 500: boom", "Ollama answered HTTP 500"},
      {401, "bad key", "HTTP 401: bad key", "Ollama answered HTTP 401"},
  };
  for (const Case& c : cases) {
    testing_support::LoopbackServer server([&](const testing_support::HttpRequest&, testing_support::Connection& conn) {
      conn.head(c.status, "application/json", {{"Content-Length", std::to_string(c.body.size())}});
      conn.write(c.body);
    });
    for (Discovery kind : {Discovery::OpenAiModels, Discovery::AnthropicModels, Discovery::OllamaTags}) {
      auto list = discover_models({"Another local server", Task::Chat, kind}, server.url() + "/v1", std::string("k"));
      ASSERT_FALSE(list) << c.status;
      EXPECT_EQ(list.error(), kind == Discovery::OllamaTags ? c.expected_ollama : c.expected) << c.status;
    }
  }
}

TEST(Discovery, LoadedModelsComeFromThePsListing) {
  testing_support::LoopbackServer ollama([](const testing_support::HttpRequest& r, testing_support::Connection& c) {
    // In the second listing a:1 appears only under "model" and is expected not to be loaded, so
    // "name" alone counts there, unlike in the tags listing.
    std::string body = r.target == "/api/tags" ? R"({"models":[{"name":"a:1"},{"name":"b:2"}]})"
                                               : R"({"models":[{"name":"b:2"},{"model":"a:1"}]})";
    c.head(200, "application/json", {{"Content-Length", std::to_string(body.size())}});
    c.write(body);
  });
  auto list = ollama_models(ollama.url());
  ASSERT_TRUE(list) << list.error();
  EXPECT_FALSE((*list)[0].loaded);
  EXPECT_TRUE((*list)[1].loaded);
}

TEST(Discovery, OpenRouterCatalogue) {
  testing_support::LoopbackServer router([](const testing_support::HttpRequest&, testing_support::Connection& c) {
    // The entry without an id and the bare number 7 are skipped. x/y comes first though it was
    // sent second, which fits an order by id and not by label, since "B" would sort before "x".
    std::string body = R"({"data":[{"id":"z/b","name":"B"},{"id":"x/y"},{"name":"no id"},7]})";
    c.head(200, "application/json", {{"Content-Length", std::to_string(body.size())}});
    c.write(body);
  });
  auto list = discover_models({"OpenRouter", Task::Chat, Discovery::OpenRouterModels}, router.url() + "/", std::nullopt);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].label, "x/y");
  EXPECT_EQ((*list)[1].label, "B (z/b)");
}
