/*
 * Keeps the latest test outcome of each provider profile in a JSON file beside the settings file,
 * and turns those outcomes into the health reported for a profile. Loading, saving, recording and
 * forgetting take one process-wide mutex, then go through load_locked and save_locked, which parse
 * and serialise a map from profile id to record. A record counts only while its fingerprint equals
 * the one computed from the profile now, so editing the address or model retires the old result.
 * The health functions work on records passed in and take no lock.
 */
#include "provider_setup/records.h"

#include <chrono>
#include <mutex>
#include <set>
#include <vector>

#include "platform/files.h"

namespace provider_setup::records {

namespace {

using json = nlohmann::json;

// Serialises every read-change-write of the file within this process.
std::mutex& file_mutex() {
  // The mutex is not recursive: code that already holds it must use load_locked and save_locked,
  // because load_test_records and save_test_records would lock it a second time.
  static std::mutex m;
  return m;
}

std::uint64_t (*g_clock)() = nullptr;

std::uint64_t now_secs() {
  if (g_clock) return g_clock();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A system clock set before 1970 gives a negative count, which the cast alone would turn into a
  // huge number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// All or nothing: one missing or mistyped required field drops the whole record. The time must be
// a whole number without a sign, so 1700000000 passes while -5 and 17.0 do not.
std::optional<TestRecord> record_from_json(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto it_ok = v.find("ok");
  auto it_at = v.find("at");
  auto it_fp = v.find("fingerprint");
  auto it_msg = v.find("message");
  if (it_ok == v.end() || !it_ok->is_boolean()) return std::nullopt;
  if (it_at == v.end() || !it_at->is_number_unsigned()) return std::nullopt;
  if (it_fp == v.end() || !it_fp->is_string()) return std::nullopt;
  if (it_msg == v.end() || !it_msg->is_string()) return std::nullopt;
  TestRecord r;
  r.ok = it_ok->get<bool>();
  r.at = it_at->get<std::uint64_t>();
  r.fingerprint = it_fp->get<std::string>();
  r.message = it_msg->get<std::string>();
  // Absent and null both mean no sample; to_json writes null for a missing one.
  if (auto s = v.find("sample"); s != v.end() && !s->is_null()) {
    if (!s->is_string()) return std::nullopt;
    r.sample = s->get<std::string>();
  }
  if (auto l = v.find("latency_ms"); l != v.end() && !l->is_null()) {
    if (!l->is_number_unsigned()) return std::nullopt;
    r.latency_ms = l->get<std::uint64_t>();
  }
  return r;
}

// The caller holds file_mutex(). An unresolved path or an unreadable file gives an empty map, not
// an error.
TestRecords load_locked() {
  auto path = tests_file_path();
  if (!path) return {};
  auto text = platform::files::read_file(*path);
  if (!text.ok()) return {};
  return parse_test_records(text.value());
}

// The caller holds file_mutex(). The map replaces the whole file, so whoever changes one record
// must load the others first.
void save_locked(const TestRecords& records) {
  auto path = tests_file_path();
  if (!path) return;
  (void)platform::files::write_file_atomic(*path, serialize_test_records(records));
}

bool record_matches(const settings::ProviderProfile& p, const TestRecord* r) {
  return r && r->fingerprint == profile_fingerprint(p);
}

}  // namespace

// Trailing slashes are dropped, so localhost:1234/v1 and localhost:1234/v1/ share a fingerprint
// and a test result survives that edit. Changing this format makes records stored earlier stop
// matching.
std::string profile_fingerprint(const settings::ProviderProfile& p) {
  std::string_view base = p.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(settings::variant_name(p.protocol)) + "|" + std::string(base) + "|" + p.model;
}

std::optional<std::filesystem::path> tests_file_path() {
  auto settings_file = settings::resolve_settings_path();
  if (!settings_file.ok()) return std::nullopt;
  return settings::sibling_of_settings(settings_file.value(), kTestsFileName);
}

TestRecords parse_test_records(std::string_view text) {
  // Keys repeated inside one record make that record unreadable; the parser itself would keep
  // the last value silently, so repeats are watched while parsing.
  std::vector<std::set<std::string>> seen;
  std::string current_id;
  std::set<std::string> damaged;
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: seen.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case json::parse_event_t::key: {
        const std::string key = parsed.get<std::string>();
        // Depth 1 holds the profile ids and depth 2 the fields of one record. If record a has the
        // fields ok, at, ok, the second ok fails to insert and a is marked damaged. Keys nested
        // deeper are not checked.
        if (depth == 1) {
          current_id = key;
          damaged.erase(key);  // a later record of the same id starts afresh
        } else if (depth == 2 && !seen.empty() && !seen.back().insert(key).second) {
          damaged.insert(current_id);
        }
        if (depth == 1 && !seen.empty()) seen.back().insert(key);
        break;
      }
      default: break;
    }
    return true;
  };
  json doc = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  TestRecords out;
  if (doc.is_discarded() || !doc.is_object()) return out;
  for (const auto& [id, value] : doc.items()) {
    if (damaged.count(id)) continue;
    if (auto r = record_from_json(value)) out[id] = std::move(*r);
  }
  return out;
}

// dump throws on a string that is not valid UTF-8, so the texts of a record must be UTF-8 by this
// point.
std::string serialize_test_records(const TestRecords& records) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [id, r] : records) doc[id] = to_json(r);
  return doc.dump(2) + "\n";
}

TestRecords load_test_records() {
  std::lock_guard lock(file_mutex());
  return load_locked();
}

void save_test_records(const TestRecords& records) {
  std::lock_guard lock(file_mutex());
  save_locked(records);
}

// One lock spans load, change and save; if it were released in between, two tests ending together
// could each write a map lacking the other's result. A failed test is stored too and replaces an
// earlier pass.
void record_test_result(const settings::ProviderProfile& tested, const check::TestResult& result) {
  std::lock_guard lock(file_mutex());
  TestRecords records = load_locked();
  TestRecord r;
  r.ok = result.ok;
  r.at = now_secs();
  r.fingerprint = profile_fingerprint(tested);
  r.message = result.message;
  r.sample = result.sample;
  r.latency_ms = result.latency_ms;
  records[tested.id] = std::move(r);
  save_locked(records);
}

void forget_provider_test(std::string_view id) {
  std::lock_guard lock(file_mutex());
  TestRecords records = load_locked();
  auto it = records.find(id);
  if (it == records.end()) return;
  records.erase(it);
  save_locked(records);
}

bool any_passing_test(const settings::Settings& s, const TestRecords& records) {
  if (s.profiles.empty() || records.empty()) return false;
  for (const auto& p : s.profiles) {
    auto it = records.find(p.id);
    if (it != records.end() && it->second.ok && it->second.fingerprint == profile_fingerprint(p)) return true;
  }
  return false;
}

// Checks neither ok nor the fingerprint; the caller must have done both.
ProviderHealth tested_health_entry(std::string id, const TestRecord* record, std::string detail) {
  ProviderHealth h;
  h.id = std::move(id);
  h.state = "tested";
  h.label = "Ready, tested";
  h.detail = std::move(detail);
  if (record) h.tested_at = record->at;
  return h;
}

// For a profile that uses a key, the key and the stored test decide. Otherwise a supplied runtime
// summary outranks the test: a server without a model reads no_model even if its last test passed.
ProviderHealth provider_health_entry(const settings::ProviderProfile& p, const settings::KeySource& keys,
                                     const TestRecord* record, const std::optional<RuntimeSummary>& runtime) {
  const TestRecord* valid = record_matches(p, record) ? record : nullptr;
  ProviderHealth h;
  h.id = p.id;
  if (valid) h.tested_at = valid->at;
  auto set = [&](std::string state, std::string label, std::string detail) {
    h.state = std::move(state);
    h.label = std::move(label);
    h.detail = std::move(detail);
    return h;
  };
  if (p.uses_api_key) {
    auto key = keys.get_api_key(p.id);
    // A failed lookup, no stored key and an empty key all count as missing.
    const bool present = key.ok() && key.value() && !key.value()->empty();
    if (!present) return set("key_missing", "Key missing", "No API key is saved for this provider.");
    if (!valid) return set("key_saved", "Key saved, not verified", "The key is stored but has not been tested.");
    return valid->ok ? set("tested", "Tested", valid->message) : set("failed", "Test failed", valid->message);
  }
  if (runtime) {
    switch (runtime->status) {
      case ProviderState::Installed: return set("installed", "Installed, not running", runtime->detail);
      case ProviderState::Running:
        if (valid && valid->ok && runtime->running) return tested_health_entry(p.id, valid, valid->message);
        return set("running", "Running, not tested", runtime->detail);
      case ProviderState::NoModel: return set("no_model", "No model loaded", runtime->detail);
      default: return set("unavailable", "Not available", runtime->detail);
    }
  }
  if (valid && valid->ok) return set("tested", "Tested", valid->message);
  return set("running", "Not tested", "Run the test to confirm it works.");
}

// Apart from the whisper protocol, the port alone decides. In localhost:11434/v1 the text after
// the last colon is 11434/v1, cut at the slash to 11434, so ollama. With a scheme but no port, the
// last colon is the scheme's, the cut leaves nothing, and the result is custom.
std::string runtime_for_profile(const settings::ProviderProfile& p) {
  if (p.protocol == settings::Protocol::WhisperCppServer) return "whisper-cpp";
  std::string_view s = p.base_url;
  if (auto colon = s.rfind(':'); colon != std::string_view::npos) s = s.substr(colon + 1);
  if (auto slash = s.find('/'); slash != std::string_view::npos) s = s.substr(0, slash);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // At most five digits remain, so the sum below stays under 100000 and cannot overflow.
  if (s.empty() || s.size() > 5) return "custom";
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return "custom";
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return "custom";
  switch (value) {
    case 1234: return "lmstudio";
    case 8081: return "llamacpp";
    case 11434: return "ollama";
    default: return "custom";
  }
}

// The fallback name custom does not count as known. A runtime name added to runtime_for_profile
// must be added here as well.
bool is_known_runtime(const std::string& runtime) {
  return runtime == "ollama" || runtime == "lmstudio" || runtime == "llamacpp" || runtime == "whisper-cpp";
}

// Names and types must match what record_from_json expects, or saved records are dropped at the
// next load.
nlohmann::ordered_json to_json(const TestRecord& r) {
  nlohmann::ordered_json j;
  j["ok"] = r.ok;
  j["at"] = r.at;
  j["fingerprint"] = r.fingerprint;
  j["message"] = r.message;
  j["sample"] = r.sample ? nlohmann::ordered_json(*r.sample) : nlohmann::ordered_json(nullptr);
  j["latency_ms"] = r.latency_ms ? nlohmann::ordered_json(*r.latency_ms) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const ProviderHealth& h) {
  nlohmann::ordered_json j;
  j["id"] = h.id;
  j["state"] = h.state;
  j["label"] = h.label;
  j["detail"] = h.detail;
  j["tested_at"] = h.tested_at ? nlohmann::ordered_json(*h.tested_at) : nlohmann::ordered_json(nullptr);
  return j;
}

void set_clock_for_tests(std::uint64_t (*now)()) { g_clock = now; }

}  // namespace provider_setup::records
