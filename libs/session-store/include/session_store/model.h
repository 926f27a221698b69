// The page's JSON form of a session and of its timeline entries: readers with validation,
// writers in ascending key order, the identifier rule and the canonical text.
#pragma once

#include <cstdint>
#include <array>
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

// The readers take the value (move a tree in to have it used up rather than copied).
vq::Result<SessionRecord, std::string> session_from_json(json value);
vq::Result<EntryRecord, std::string> entry_from_json(json value);
json session_to_json(const SessionRecord& record);
json entry_to_json(const EntryRecord& record);

// Follows one element of an export's "sessions" list through the JSON reader's events (from
// its first to its last) and tells, once it has closed, what session_from_json would say of
// the element as a whole: nothing when it is a session, else the same message. It keeps only
// what decides (the ids' texts, the kind of every other field's last value, the first bad
// timeline entry), so an element of any size costs a few bytes to check.
class SessionCheck {
 public:
  SessionCheck() = default;
  // Ready for the next element (cheaper than a new check: nothing is allocated again).
  void reset();
  void null();
  void boolean();
  void number_integer(int64_t v);
  void number_unsigned(uint64_t v);
  void number_float(double v);
  void string(const std::string& v);
  void start_object();
  void end_object();
  void start_array();
  void end_array();
  void key(const std::string& k);

  // Whether the string value about to come must be given as text: only an id is read for its
  // text; of every other value only its kind counts.
  bool wants_text() const;

  // The element's last event has come.
  bool closed() const { return closed_; }
  // Once closed: none when the element is a session, else session_from_json's message.
  const std::optional<std::string>& failure() const { return failure_; }
  // The element's "id" when it is an object whose "id" is text (the last one given).
  const std::optional<std::string>& id() const { return id_text_; }

  // How many members of a session and of an entry, besides "id" and "timeline", it follows.
  static constexpr size_t kSessionFieldCount = 15, kEntryFieldCount = 7;

  // The kind of a value, as far as the readers care.
  enum class Kind : uint8_t { absent, null, text, flag, whole, number, object, list };

 private:
  enum class Place : uint8_t { element, timeline, entry, other };
  // Which member the next value belongs to: -1 another, -2 "id", -3 "timeline", else a field.
  static int top_slot(const std::string& k);
  static int entry_slot(const std::string& k);
  void value(Kind k, const std::string* text);
  void open(Kind k);
  void close();
  void entry_starts();
  void entry_ends();
  std::optional<std::string> session_failure() const;

  std::vector<Place> places_;
  bool element_is_object_ = false, closed_ = false;
  std::optional<std::string> failure_;
  // The session's members.
  int top_key_ = -1;
  Kind id_kind_ = Kind::absent;
  bool id_valid_ = false;
  std::optional<std::string> id_text_;
  std::array<Kind, kSessionFieldCount> fields_{};
  Kind timeline_kind_ = Kind::absent;
  uint64_t entries_ = 0;                     // of the last "timeline" list
  std::optional<std::string> bad_entry_;     // its first entry that is not one, with why
  // The timeline entry being read.
  int entry_key_ = -1;
  Kind entry_id_kind_ = Kind::absent;
  bool entry_id_valid_ = false;
  std::array<Kind, kEntryFieldCount> entry_fields_{};
};

// Compact text with object keys in ascending byte order; equal objects give equal texts.
std::string canonical_json(const json& value);
// Compact text of a value for the database columns (answer_prefs, extra).
std::string compact_json(const json& value);

}  // namespace session_store::model
