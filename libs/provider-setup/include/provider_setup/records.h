// The kept outcome of every provider test ("provider-tests.json" beside the settings file, one
// record per provider id) and the health entry of a saved provider derived from it.
//
// A record counts only while the provider still has the protocol, address and model that were
// tested (its fingerprint). The file is read anew by every operation; writes go through a
// temporary sibling that replaces it, and one process-wide lock serialises read-change-write,
// so two tests finishing together both keep their records. A damaged record is skipped on its
// own; the others still count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "provider_setup/check.h"
#include "provider_setup/state.h"
#include "settings/keystore.h"
#include "settings/settings.h"

namespace provider_setup::records {

inline constexpr std::string_view kTestsFileName = "provider-tests.json";

struct TestRecord {
  bool ok = false;
  std::uint64_t at = 0;  // seconds since 1970-01-01 UTC
  std::string fingerprint;
  std::string message;
  std::optional<std::string> sample;
  std::optional<std::uint64_t> latency_ms;

  bool operator==(const TestRecord&) const = default;
};

using TestRecords = std::map<std::string, TestRecord, std::less<>>;

// "{variant}|{base_url without trailing '/'}|{model}", e.g. "OpenAiChat|http://127.0.0.1:8081/v1|local".
std::string profile_fingerprint(const settings::ProviderProfile& p);

// The file beside the resolved settings file; none when the settings path cannot be formed.
std::optional<std::filesystem::path> tests_file_path();

// Missing, unreadable or not a JSON object: empty. A record that lacks a required key, has a
// value of the wrong type or repeats a key is skipped; when an id occurs twice the later wins.
TestRecords load_test_records();
TestRecords parse_test_records(std::string_view text);
// Never reports a failure.
void save_test_records(const TestRecords& records);
std::string serialize_test_records(const TestRecords& records);

// Keeps the outcome of a test under the profile's id, replacing an earlier one.
void record_test_result(const settings::ProviderProfile& tested, const check::TestResult& result);
// Removes the id's record; the file is rewritten only when there was one.
void forget_provider_test(std::string_view id);

// Some profile, in settings order, has a passed record matching its fingerprint.
bool any_passing_test(const settings::Settings& s, const TestRecords& records);

// What the health of a local profile uses of its runtime's status.
struct RuntimeSummary {
  ProviderState status = ProviderState::Unavailable;
  bool running = false;
  std::string detail;
};

struct ProviderHealth {
  std::string id;
  std::string state;
  std::string label;
  std::string detail;
  std::optional<std::uint64_t> tested_at;

  bool operator==(const ProviderHealth&) const = default;
};

// "Ready, tested" with the given detail and the record's time.
ProviderHealth tested_health_entry(std::string id, const TestRecord* record, std::string detail);

ProviderHealth provider_health_entry(const settings::ProviderProfile& p, const settings::KeySource& keys,
                                     const TestRecord* record, const std::optional<RuntimeSummary>& runtime);

// The runtime a profile without one relies on: "whisper-cpp" for the whisper-cpp protocol, else
// by port: 1234 "lmstudio", 8081 "llamacpp", 11434 "ollama", anything else "custom".
std::string runtime_for_profile(const settings::ProviderProfile& p);
// Whether the runtime's status says something about a profile: "ollama", "lmstudio", "llamacpp"
// and "whisper-cpp". Any other server on this computer ("custom") is judged like a remote one,
// by its matching test alone.
bool is_known_runtime(const std::string& runtime);

nlohmann::ordered_json to_json(const TestRecord& r);
nlohmann::ordered_json to_json(const ProviderHealth& h);

// Tests only: the clock records are stamped with (nullptr restores the system clock).
void set_clock_for_tests(std::uint64_t (*now_secs)());

}  // namespace provider_setup::records
