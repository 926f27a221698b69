// provider-tests.json and the health of saved providers.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/files.h"
#include "provider_fixtures.h"
#include "provider_setup/records.h"

using namespace provider_setup;
using namespace provider_setup::records;
using namespace provider_tests;

namespace {

// Builds a profile whose name equals its id. The name is copied from p.id and not from the
// parameter, because id has already been moved from by then. Profiles are keyless unless the last
// argument says otherwise, and that flag decides which branch of provider_health_entry the tests
// below reach.
settings::ProviderProfile profile(std::string id, settings::Protocol protocol, std::string base, std::string model,
                                  bool uses_key = false) {
  settings::ProviderProfile p;
  p.id = std::move(id);
  p.name = p.id;
  p.protocol = protocol;
  p.base_url = std::move(base);
  p.model = std::move(model);
  p.uses_api_key = uses_key;
  return p;
}

// A passed result with every field set that a record keeps: sample "ready" and latency 12 come
// back in the stored record of RecordAndForgetBesideTheSettingsFile, so changing them here changes
// what that test must expect.
check::TestResult passed(std::string message = "The model answered a real test question.") {
  check::TestResult r;
  r.ok = true;
  r.kind = check::TestKind::Inference;
  r.status = ProviderState::Tested;
  r.message = std::move(message);
  r.latency_ms = 12;
  r.sample = "ready";
  return r;
}

// Sets the message and the kind; ok, status, latency and sample stay at the defaults of
// TestResult.
check::TestResult failed(std::string message) {
  check::TestResult r;
  r.message = std::move(message);
  r.kind = check::TestKind::Inference;
  return r;
}

// A plain function, since its address is handed to set_clock_for_tests. The constant lets a
// record's time be compared exactly.
std::uint64_t fixed_clock() { return 1'700'000'000; }

}  // namespace

// The fingerprint is protocol, base address and model joined by bars. A stored result counts for a
// profile while the two fingerprints are equal, so a change in this format would turn existing
// records stale.
TEST(TestRecords, FingerprintIgnoresTrailingSlashesOnly) {
  using settings::Protocol;
  // Both slashes at the end go, so "/v1//" and "/v1" give the same fingerprint.
  EXPECT_EQ(profile_fingerprint(profile("a", Protocol::OpenAiChat, "http://127.0.0.1:8081/v1//", "local")),
            "OpenAiChat|http://127.0.0.1:8081/v1|local");
  // An empty model still leaves its bar, which keeps the three parts in place.
  EXPECT_EQ(profile_fingerprint(profile("a", Protocol::OpenAiChat, "http://127.0.0.1:8081/v1", "")),
            "OpenAiChat|http://127.0.0.1:8081/v1|");
  EXPECT_EQ(profile_fingerprint(profile("a", Protocol::WhisperCppServer, "http://127.0.0.1:8082", "")),
            "WhisperCppServer|http://127.0.0.1:8082|");
  // The capital in the host and the space at the end survive: nothing but slashes is normalised,
  // and here the space stands after the path, so there is no slash at the end to drop.
  EXPECT_EQ(profile_fingerprint(profile("a", Protocol::Speechmatics, "wss://Host/v2 ", "enhanced")),
            "Speechmatics|wss://Host/v2 |enhanced");
}

// Parsing judges each entry by itself. Of the five ids below, three are dropped: one lacks its
// message, one has a negative time and one names "ok" twice. The unknown field "extra" does no
// harm.
TEST(TestRecords, DamagedRecordsAreSkippedOneByOne) {
  const std::string text = R"({
    "good": {"ok": true, "at": 5, "fingerprint": "f", "message": "m", "extra": 1},
    "no-message": {"ok": true, "at": 5, "fingerprint": "f"},
    "negative-time": {"ok": true, "at": -5, "fingerprint": "f", "message": "m"},
    "repeated": {"ok": true, "at": 5, "fingerprint": "f", "message": "m", "ok": false},
    "twice": {"ok": false, "at": 1, "fingerprint": "f", "message": "first"},
    "twice": {"ok": true, "at": 2, "fingerprint": "f", "message": "second", "sample": null, "latency_ms": 7}
  })";
  TestRecords r = parse_test_records(text);
  // "good" and "twice" are left. An id that appears twice is not damage: the later entry wins, so
  // "twice" holds time 2 and "second".
  ASSERT_EQ(r.size(), 2u);
  // An absent sample or latency reads as nullopt, and so does the null sample of "twice" below.
  EXPECT_EQ(r.at("good"), (TestRecord{true, 5, "f", "m", std::nullopt, std::nullopt}));
  EXPECT_EQ(r.at("twice"), (TestRecord{true, 2, "f", "second", std::nullopt, 7}));
  // Valid JSON that is no object, and text that is no JSON, both give an empty set of records
  // instead of an error.
  EXPECT_TRUE(parse_test_records("[1, 2]").empty());
  EXPECT_TRUE(parse_test_records("{not json").empty());
  // Written back with both optional values as null, two spaces per level.
  EXPECT_EQ(serialize_test_records({{"good", r.at("good")}}),
            "{\n  \"good\": {\n    \"ok\": true,\n    \"at\": 5,\n    \"fingerprint\": \"f\",\n    \"message\": \"m\",\n"
            "    \"sample\": null,\n    \"latency_ms\": null\n  }\n}\n");
}

// Follows one record through the file: no file reads as no records, a second result for the same
// id replaces the first, and forgetting removes it.
TEST(TestRecords, RecordAndForgetBesideTheSettingsFile) {
  PrivateSettings env;
  // Pins the time that record_test_result stamps, so "at" below is exactly 1'700'000'000.
  set_clock_for_tests(&fixed_clock);
  auto p = profile("llama", settings::Protocol::OpenAiChat, "http://127.0.0.1:8081/v1", "local");
  EXPECT_TRUE(load_test_records().empty());
  record_test_result(p, failed("first"));
  record_test_result(p, passed());
  TestRecords r = load_test_records();
  // Two results were recorded under one id, so one record is left, and it is the later, passed
  // one.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r.at("llama"),
            (TestRecord{true, 1'700'000'000, "OpenAiChat|http://127.0.0.1:8081/v1|local",
                        "The model answered a real test question.", "ready", 12}));
  EXPECT_TRUE(std::filesystem::exists(env.tests_file()));

  // Forgetting an id without a record does not rewrite the file.
  const auto before = std::filesystem::last_write_time(env.tests_file());
  // Moves the file's time back an hour, so that a rewrite would show even if it came within the
  // clock step of the file system.
  std::filesystem::last_write_time(env.tests_file(), before - std::chrono::hours(1));
  forget_provider_test("never-tested");
  EXPECT_EQ(std::filesystem::last_write_time(env.tests_file()), before - std::chrono::hours(1));
  forget_provider_test("llama");
  EXPECT_TRUE(load_test_records().empty());
  // Takes the fixed clock away again, as the override outlives this test's local objects.
  set_clock_for_tests(nullptr);
}

// Recording reads the file, adds the new entry and writes the whole set back. "bad" lacks its
// time, fingerprint and message and is dropped on reading; "old" must survive the rewrite, which
// leaves two records.
TEST(TestRecords, ADamagedNeighbourDoesNotCostTheNewRecord) {
  PrivateSettings env;
  std::ofstream(env.tests_file()) << R"({"old": {"ok": true, "at": 1, "fingerprint": "f", "message": "m"},
                                         "bad": {"ok": true}})";
  record_test_result(profile("new", settings::Protocol::OpenAiChat, "http://127.0.0.1:1/v1", "m"), passed());
  TestRecords r = load_test_records();
  EXPECT_EQ(r.size(), 2u);
  EXPECT_TRUE(r.count("old"));
  EXPECT_TRUE(r.count("new"));
}

// Eight threads record ten ids each, all different, so 80 records must remain. If two threads
// could read the same file contents before either wrote, the later write would lose the other's
// record and the count would fall short.
TEST(TestRecords, ConcurrentTestsKeepEveryRecord) {
  PrivateSettings env;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        record_test_result(profile("p" + std::to_string(t) + "-" + std::to_string(i), settings::Protocol::OpenAiChat,
                                   "http://127.0.0.1:1/v1", "m"),
                           passed());
      }
    });
  }
  // The count is taken after all threads have ended; before that, records could still be on their
  // way.
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_test_records().size(), 80u);
}

// The records path is a link to another file here. Whatever becomes of the link itself, the file
// it points to must keep its "{}".
TEST(TestRecords, AFileThatIsALinkIsNeverWrittenThrough) {
  PrivateSettings env;
  const auto elsewhere = env.dir() / "elsewhere.json";
  std::ofstream(elsewhere) << "{}";
  std::filesystem::create_symlink(elsewhere, env.tests_file());
  record_test_result(profile("x", settings::Protocol::OpenAiChat, "http://127.0.0.1:1/v1", "m"), passed());
  EXPECT_EQ(platform::files::read_file(elsewhere).value(), "{}");
}

// A record counts when it is stored under the id of an existing profile, is marked ok and carries
// that profile's current fingerprint. The cases below break one condition at a time: no record, a
// failed one, a fingerprint with an "x" added, and a record whose profile is gone.
TEST(TestRecords, AnyPassingTestNeedsAMatchingPassedRecord) {
  settings::Settings s;
  s.profiles = {profile("a", settings::Protocol::OpenAiChat, "http://127.0.0.1:1/v1", "m")};
  const std::string fp = profile_fingerprint(s.profiles[0]);
  EXPECT_FALSE(any_passing_test(s, {}));
  EXPECT_TRUE(any_passing_test(s, {{"a", {true, 1, fp, "m", {}, {}}}}));
  EXPECT_FALSE(any_passing_test(s, {{"a", {false, 1, fp, "m", {}, {}}}}));
  EXPECT_FALSE(any_passing_test(s, {{"a", {true, 1, fp + "x", "m", {}, {}}}}));
  EXPECT_FALSE(any_passing_test(settings::Settings{}, {{"a", {true, 1, fp, "m", {}, {}}}}));
}

// For a profile that uses a key, the key is judged before the test record. The store is opened
// before any key exists, and the same object must see the keys set later on.
TEST(ProviderHealthEntry, KeyProfiles) {
  PrivateSettings env;
  auto store = settings::open_key_store().value();
  auto p = profile("cloud", settings::Protocol::OpenAiChat, "https://api.example.com/v1", "m", true);
  const std::string fp = profile_fingerprint(p);
  const TestRecord pass{true, 9, fp, "worked", {}, {}};
  const TestRecord fail{false, 9, fp, "rejected", {}, {}};
  const TestRecord stale{true, 9, fp + "-old", "worked", {}, {}};

  // A passed record does not hide a missing key, yet its time, 9, is still reported.
  auto missing = provider_health_entry(p, store, &pass, std::nullopt);
  EXPECT_EQ(missing, (ProviderHealth{"cloud", "key_missing", "Key missing", "No API key is saved for this provider.", 9}));
  // An empty key counts as no key.
  env.set_key("cloud", "");
  EXPECT_EQ(provider_health_entry(p, store, nullptr, std::nullopt).state, "key_missing");
  env.set_key("cloud", "k");
  EXPECT_EQ(provider_health_entry(p, store, &pass, std::nullopt),
            (ProviderHealth{"cloud", "tested", "Tested", "worked", 9}));
  EXPECT_EQ(provider_health_entry(p, store, &fail, std::nullopt),
            (ProviderHealth{"cloud", "failed", "Test failed", "rejected", 9}));
  // The fingerprint ends in "-old" and no longer matches, so the result is ignored along with its
  // time: the key is reported as saved but unverified, with no test time.
  EXPECT_EQ(provider_health_entry(p, store, &stale, std::nullopt),
            (ProviderHealth{"cloud", "key_saved", "Key saved, not verified", "The key is stored but has not been tested.",
                            std::nullopt}));
}

// Without a key, the state of the runtime outranks the record. A pass shows as tested if the
// runtime's state is Running and its running flag is set as well, or if no runtime is given; a
// failed record reads as not tested, though its time is kept.
TEST(ProviderHealthEntry, KeylessProfilesFollowTheirRuntime) {
  PrivateSettings env;
  auto store = settings::open_key_store().value();
  auto p = profile("local", settings::Protocol::OpenAiChat, "http://127.0.0.1:8081/v1", "local");
  const std::string fp = profile_fingerprint(p);
  const TestRecord pass{true, 3, fp, "worked", {}, {}};
  const TestRecord fail{false, 3, fp, "broke", {}, {}};
  auto rt = [](ProviderState s, bool running) { return RuntimeSummary{s, running, "runtime says"}; };
  // The record is a plain pointer to pass or fail above, and null means the profile was never
  // tested.
  struct Case {
    std::optional<RuntimeSummary> runtime;
    const TestRecord* record;
    ProviderHealth want;
  } cases[] = {
      {rt(ProviderState::Installed, false), &pass, {"local", "installed", "Installed, not running", "runtime says", 3}},
      {rt(ProviderState::Running, true), &pass, {"local", "tested", "Ready, tested", "worked", 3}},
      {rt(ProviderState::Running, true), &fail, {"local", "running", "Running, not tested", "runtime says", 3}},
      {rt(ProviderState::Running, false), &pass, {"local", "running", "Running, not tested", "runtime says", 3}},
      {rt(ProviderState::NoModel, true), &pass, {"local", "no_model", "No model loaded", "runtime says", 3}},
      {rt(ProviderState::Unavailable, false), nullptr, {"local", "unavailable", "Not available", "runtime says", {}}},
      {std::nullopt, &pass, {"local", "tested", "Tested", "worked", 3}},
      {std::nullopt, &fail, {"local", "running", "Not tested", "Run the test to confirm it works.", 3}},
      {std::nullopt, nullptr, {"local", "running", "Not tested", "Run the test to confirm it works.", {}}},
  };
  // The wanted label is printed on failure to tell which row it was.
  for (const auto& c : cases) EXPECT_EQ(provider_health_entry(p, store, c.record, c.runtime), c.want) << c.want.label;
  // Compares the text, so the order of the JSON keys is fixed too.
  EXPECT_EQ(to_json(cases[0].want).dump(),
            R"({"id":"local","state":"installed","label":"Installed, not running","detail":"runtime says","tested_at":3})");
}

TEST(ProviderHealthEntry, RuntimeForProfile) {
  using settings::Protocol;
  EXPECT_EQ(runtime_for_profile(profile("a", Protocol::OpenAiChat, "http://127.0.0.1:1234/v1", "m")), "lmstudio");
  EXPECT_EQ(runtime_for_profile(profile("a", Protocol::OpenAiChat, "http://localhost:11434", "m")), "ollama");
  EXPECT_EQ(runtime_for_profile(profile("a", Protocol::OpenAiChat, "http://127.0.0.1:8081/v1", "m")), "llamacpp");
  // A plus sign before the port is accepted, so "+8081" is read as 8081.
  EXPECT_EQ(runtime_for_profile(profile("a", Protocol::OpenAiChat, "http://127.0.0.1:+8081/v1", "m")), "llamacpp");
  EXPECT_EQ(runtime_for_profile(profile("a", Protocol::OpenAiChat, "http://127.0.0.1:8080/v1", "m")), "custom");
  // No port, or one above 65535 as in the next case, falls back to "custom" and is no error.
  EXPECT_EQ(runtime_for_profile(profile("a", Protocol::OpenAiChat, "http://127.0.0.1/v1", "m")), "custom");
  EXPECT_EQ(runtime_for_profile(profile("a", Protocol::OpenAiChat, "http://127.0.0.1:99999/v1", "m")), "custom");
  // The protocol is decided before the port: 1234 would otherwise give "lmstudio".
  EXPECT_EQ(runtime_for_profile(profile("a", Protocol::WhisperCppServer, "http://127.0.0.1:1234", "")), "whisper-cpp");
}
