// The page's JSON form of a session and of its timeline entries: readers with validation,
// writers in ascending key order, the identifier rule and the canonical text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace session_store::model {

using json = nlohmann::json;  // objects keep their members ordered by key (byte order)

struct EntryRecord {
  std::string id;
  int64_t at = 0;
  std::string kind;
  std::optional<std::string> text, question, answer, source;
  std::optional<bool> reported;
  json extra = json::object();
};

struct SessionRecord {
  std::string id;
  std::string kind = "regular";
  std::string title;
  std::string description;
  std::string status = "ready";
  int64_t created_at = 0;
  std::string language;
  std::string model;
  bool auto_generate = false;
  bool save_transcript = true;
  json answer_prefs;  // any value, null by default
  std::string instructions;
  std::optional<int64_t> started_at, ended_at, meeting_id;
  std::optional<std::string> meeting_app;
  std::optional<std::vector<EntryRecord>> timeline;  // none differs from an empty list
  json extra = json::object();
};

// Non-empty, at most 200 Unicode scalar values, no character below U+0020 and none from
// U+007F to U+009F. Text that is not valid UTF-8 fails.
bool is_valid_id(std::string_view id);

vq::Result<SessionRecord, std::string> session_from_json(const json& value);
vq::Result<EntryRecord, std::string> entry_from_json(const json& value);
json session_to_json(const SessionRecord& record);
json entry_to_json(const EntryRecord& record);

// Compact text with object keys in ascending byte order; equal objects give equal texts.
std::string canonical_json(const json& value);
// Compact text of a value for the database columns (answer_prefs, extra).
std::string compact_json(const json& value);

}  // namespace session_store::model
