/*
 * Converts sessions and their transcript entries between JSON and records, and checks a session
 * from parser events without building its tree. The readers take each known key out of a working
 * copy, and what remains becomes the record's extra, which the writers merge back in. SessionCheck
 * follows the same rules from events: a stack of places tells where each value belongs, only the
 * kind of most values is kept, and the verdict is formed when the element closes. The field tables
 * tie the two together, so a change to a reader's keys, order, limits or messages must be made in
 * SessionCheck as well.
 */
#include "session_store/model.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <unordered_set>

#include "platform/utf8.h"

namespace session_store::model {

namespace {

// Decodes UTF-8; false on malformed input. Calls f for each scalar value.
template <class F>
bool for_each_scalar(std::string_view s, F f) {
  // False also comes back when f refuses a value, which ends the walk early. Empty text gives true
  // without calling f.
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const size_t len = platform::utf8::decode(s, i, cp);
    if (len == 0) return false;
    if (!f(static_cast<uint32_t>(cp))) return false;
    i += len;
  }
  return true;
}

using Msg = std::string;

// Each reader removes its key from the working copy; absent and null both give none.
vq::Result<std::optional<std::string>, Msg> take_text(json& obj, const char* key) {
  // The key is erased before the type is checked, so whatever is still in obj at the end is
  // unknown to the reader and can become extra. An explicit null is therefore dropped, not carried
  // into extra.
  auto it = obj.find(key);
  if (it == obj.end()) return std::optional<std::string>();
  json v = std::move(*it);
  obj.erase(it);
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return vq::fail(Msg("'") + key + "' is not text");
  return std::optional<std::string>(std::move(v.get_ref<std::string&>()));
}

vq::Result<std::optional<bool>, Msg> take_flag(json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::optional<bool>();
  json v = std::move(*it);
  obj.erase(it);
  if (v.is_null()) return std::optional<bool>();
  if (!v.is_boolean()) return vq::fail(Msg("'") + key + "' is not true/false");
  return std::optional<bool>(v.get<bool>());
}

vq::Result<std::optional<int64_t>, Msg> take_whole_number(json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::optional<int64_t>();
  json v = std::move(*it);
  obj.erase(it);
  if (v.is_null()) return std::optional<int64_t>();
  Msg bad = Msg("'") + key + "' is not a whole number";
  // is_number_integer is true for unsigned numbers too, so they are excluded here and get their
  // own range check below. Without it, a value above the int64 maximum would turn negative.
  if (v.is_number_integer() && !v.is_number_unsigned()) return std::optional<int64_t>(v.get<int64_t>());
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return vq::fail(bad);
    return std::optional<int64_t>(int64_t(u));
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Accepts 1e3 as 1000 but refuses 1.5. Below 9e15, which is under 2^53, a double holds every
    // whole number exactly, so the conversion neither rounds nor overflows.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 9e15) return vq::fail(bad);
    return std::optional<int64_t>(int64_t(d));
  }
  return vq::fail(bad);
}

// An absent or null id gives the text in missing, and one that breaks is_valid_id gives the text
// in broken. An id of another type keeps take_text's own message.
vq::Result<std::string, Msg> take_id(json& obj, const char* missing, const char* broken) {
  auto id = take_text(obj, "id");
  if (!id) return vq::fail(id.error());
  if (!*id) return vq::fail(Msg(missing));
  if (!is_valid_id(**id)) return vq::fail(Msg(broken));
  return std::move(**id);
}

}  // namespace

// Accepts 1 to 200 Unicode scalar values, counted after decoding, not in bytes: 200 two-byte
// letters pass at 400 bytes, and a 201st stops the walk. Control characters (below 0x20, and 0x7F
// to 0x9F) and malformed UTF-8 are refused. The final count test is what refuses empty text.
bool is_valid_id(std::string_view id) {
  size_t count = 0;
  bool ok = for_each_scalar(id, [&](uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    return ++count <= 200;
  });
  return ok && count >= 1;
}

// Stops at the first bad member, so the order of the reads decides which message the caller sees.
// kEntryFields repeats that order for SessionCheck. An absent "at" becomes 0 and an absent "kind"
// becomes empty, while the other members stay unset.
vq::Result<EntryRecord, std::string> entry_from_json(json value) {
  if (!value.is_object()) return vq::fail(Msg("a transcript entry is not an object"));
  json obj = std::move(value);
  EntryRecord e;
  auto id = take_id(obj, "a transcript entry has no id", "a transcript entry id is empty, too long or has control characters");
  if (!id) return vq::fail(id.error());
  e.id = std::move(*id);
  auto at = take_whole_number(obj, "at");
  if (!at) return vq::fail(at.error());
  e.at = at->value_or(0);
  auto kind = take_text(obj, "kind");
  if (!kind) return vq::fail(kind.error());
  e.kind = kind->value_or("");
  for (auto [key, field] : {std::pair{"text", &e.text}, {"question", &e.question}, {"answer", &e.answer},
                            {"source", &e.source}}) {
    auto t = take_text(obj, key);
    if (!t) return vq::fail(t.error());
    *field = std::move(*t);
  }
  auto rep = take_flag(obj, "reported");
  if (!rep) return vq::fail(rep.error());
  e.reported = *rep;
  // Must come last: only now have all known keys been taken out.
  e.extra = std::move(obj);
  return e;
}

// Reads the id, then the timeline, then the other members, and fails on the first bad one.
// SessionCheck::session_failure reports in this same order.
vq::Result<SessionRecord, std::string> session_from_json(json value) {
  if (!value.is_object()) return vq::fail(Msg("a session is not an object"));
  json obj = std::move(value);
  SessionRecord s;
  auto id = take_id(obj, "a session has no id", "a session id is empty, too long or has control characters");
  if (!id) return vq::fail(id.error());
  s.id = std::move(*id);

  if (auto it = obj.find("timeline"); it != obj.end()) {
    json tl = std::move(*it);
    obj.erase(it);
    if (tl.is_array()) {
      std::vector<EntryRecord> entries;
      entries.reserve(tl.size());  // never moved: `seen` looks at their ids
      std::unordered_set<std::string_view> seen;
      seen.reserve(tl.size());
      for (size_t i = 0; i < tl.size(); i++) {
        // Each entry's tree goes as its record is made: a long timeline is not held twice.
        auto e = entry_from_json(std::move(tl[i]));
        // One bad entry fails the whole session. An entry is parsed before its id is looked up, so
        // a malformed repeat fails too.
        if (!e) return vq::fail("timeline entry " + std::to_string(i) + ": " + e.error());
        // A repeated id keeps the first occurrence.
        if (seen.count(e->id)) continue;
        entries.push_back(std::move(*e));
        // The view must refer to the stored entry, not to e, whose id has just been moved away.
        seen.insert(entries.back().id);
      }
      // An empty list gives a set but empty timeline, while an absent or null one stays unset.
      // session_to_json keeps them apart, writing [] for the first and no key for the second.
      s.timeline = std::move(entries);
    } else if (!tl.is_null()) {
      return vq::fail(Msg("'timeline' is not a list"));
    }
  }

  // Puts def in the field when the key is absent or null. Empty text in the JSON is kept as it is
  // and does not turn into def.
  auto text_field = [&](const char* key, std::string& field, const char* def) -> vq::Result<void, Msg> {
    auto t = take_text(obj, key);
    if (!t) return vq::fail(t.error());
    field = t->value_or(def);
    return {};
  };
  vq::Result<void, Msg> r;
  if (!(r = text_field("type", s.kind, "regular"))) return vq::fail(r.error());
  if (!(r = text_field("title", s.title, ""))) return vq::fail(r.error());
  if (!(r = text_field("description", s.description, ""))) return vq::fail(r.error());
  if (!(r = text_field("status", s.status, "ready"))) return vq::fail(r.error());
  {
    auto n = take_whole_number(obj, "createdAt");
    if (!n) return vq::fail(n.error());
    s.created_at = n->value_or(0);
  }
  if (!(r = text_field("language", s.language, ""))) return vq::fail(r.error());
  if (!(r = text_field("model", s.model, ""))) return vq::fail(r.error());
  {
    auto f = take_flag(obj, "autoGenerate");
    if (!f) return vq::fail(f.error());
    s.auto_generate = f->value_or(false);
    f = take_flag(obj, "saveTranscript");
    if (!f) return vq::fail(f.error());
    // Defaults to true when absent or null, unlike autoGenerate above.
    s.save_transcript = f->value_or(true);
  }
  // Taken as it stands, with any type allowed and null kept. The matching table entry is
  // FieldKind::any, which cannot fail.
  if (auto it = obj.find("answerPrefs"); it != obj.end()) {
    s.answer_prefs = std::move(*it);
    obj.erase(it);
  }
  if (!(r = text_field("instructions", s.instructions, ""))) return vq::fail(r.error());
  for (auto [key, field] : {std::pair{"startedAt", &s.started_at}, {"endedAt", &s.ended_at}}) {
    auto n = take_whole_number(obj, key);
    if (!n) return vq::fail(n.error());
    *field = *n;
  }
  {
    auto t = take_text(obj, "meetingApp");
    if (!t) return vq::fail(t.error());
    s.meeting_app = std::move(*t);
    auto n = take_whole_number(obj, "meetingId");
    if (!n) return vq::fail(n.error());
    s.meeting_id = *n;
  }
  s.extra = std::move(obj);
  return s;
}

// ---- checking an element from the reader's events ----

namespace {

// What a member must hold to pass: whole covers numbers that take_whole_number accepts, and any
// accepts every kind.
enum class FieldKind { text, whole, flag, any };
struct Field {
  const char* key;
  FieldKind kind;
};
// The members after "id" (and, for a session, "timeline"), in the order the readers above take
// them: the first one that fails names the element's failure.
constexpr Field kSessionFields[] = {
    {"type", FieldKind::text},         {"title", FieldKind::text},       {"description", FieldKind::text},
    {"status", FieldKind::text},       {"createdAt", FieldKind::whole},  {"language", FieldKind::text},
    {"model", FieldKind::text},        {"autoGenerate", FieldKind::flag}, {"saveTranscript", FieldKind::flag},
    {"answerPrefs", FieldKind::any},   {"instructions", FieldKind::text}, {"startedAt", FieldKind::whole},
    {"endedAt", FieldKind::whole},     {"meetingApp", FieldKind::text},  {"meetingId", FieldKind::whole},
};
constexpr Field kEntryFields[] = {
    {"at", FieldKind::whole},     {"kind", FieldKind::text},   {"text", FieldKind::text}, {"question", FieldKind::text},
    {"answer", FieldKind::text},  {"source", FieldKind::text}, {"reported", FieldKind::flag},
};

using Kind = SessionCheck::Kind;

// The reader's message for a field whose last value is of kind `k`; none when it passes.
std::optional<std::string> field_failure(const Field& f, Kind k) {
  // Absent and null pass for every field, as in the take_ functions, which give none for both.
  if (k == Kind::absent || k == Kind::null || f.kind == FieldKind::any) return std::nullopt;
  switch (f.kind) {
    case FieldKind::text:
      if (k != Kind::text) return "'" + std::string(f.key) + "' is not text";
      break;
    case FieldKind::whole:
      if (k != Kind::whole) return "'" + std::string(f.key) + "' is not a whole number";
      break;
    case FieldKind::flag:
      if (k != Kind::flag) return "'" + std::string(f.key) + "' is not true/false";
      break;
    case FieldKind::any: break;
  }
  return std::nullopt;
}

// Maps a key to its index in the table, with -2 for "id" and -1 for a key that needs no check.
// top_slot adds -3 for "timeline". In kEntryFields, "at" gives 0 and "reported" gives 6.
template <size_t N>
int slot_of(const Field (&fields)[N], const std::string& k) {
  if (k == "id") return -2;
  for (size_t i = 0; i < N; i++)
    if (k == fields[i].key) return int(i);
  return -1;
}

}  // namespace

// Table indexes are used directly as indexes into fields_ and entry_fields_, so a member added to
// a table must also raise the matching count in the class.
static_assert(std::size(kSessionFields) == SessionCheck::kSessionFieldCount);
static_assert(std::size(kEntryFields) == SessionCheck::kEntryFieldCount);

// Needed before each further element: once closed_ is set, later events are ignored and the old
// verdict stays.
void SessionCheck::reset() {
  places_.clear();
  element_is_object_ = closed_ = false;
  failure_.reset();
  top_key_ = -1;
  id_kind_ = Kind::absent;
  id_valid_ = false;
  id_text_.reset();
  fields_.fill(Kind::absent);
  timeline_kind_ = Kind::absent;
  entries_ = 0;
  bad_entry_.reset();
  entry_key_ = -1;
  entry_id_kind_ = Kind::absent;
  entry_id_valid_ = false;
  entry_fields_.fill(Kind::absent);
}

int SessionCheck::top_slot(const std::string& k) { return k == "timeline" ? -3 : slot_of(kSessionFields, k); }
int SessionCheck::entry_slot(const std::string& k) { return slot_of(kEntryFields, k); }

void SessionCheck::null() { value(Kind::null, nullptr); }
void SessionCheck::boolean() { value(Kind::flag, nullptr); }
void SessionCheck::number_integer(int64_t) { value(Kind::whole, nullptr); }
// Above the int64 maximum the kind is number, which no whole field accepts. The limit is the one
// in take_whole_number.
void SessionCheck::number_unsigned(uint64_t v) {
  value(v <= uint64_t(std::numeric_limits<int64_t>::max()) ? Kind::whole : Kind::number, nullptr);
}
void SessionCheck::number_float(double d) {
  // The same test as in take_whole_number, so 2.0 counts as whole and 2.5 does not.
  value(std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9e15 ? Kind::whole : Kind::number, nullptr);
}
void SessionCheck::string(const std::string& v) { value(Kind::text, &v); }

// True only while the next value belongs to the "id" of the session or of an entry. For other
// strings value() uses just the kind, so their content does not matter.
bool SessionCheck::wants_text() const {
  if (closed_ || places_.empty()) return false;
  if (places_.back() == Place::element) return element_is_object_ && places_.size() == 1 && top_key_ == -2;
  return places_.back() == Place::entry && entry_key_ == -2;
}
void SessionCheck::start_object() { open(Kind::object); }
void SessionCheck::start_array() { open(Kind::list); }
void SessionCheck::end_object() { close(); }
void SessionCheck::end_array() { close(); }

// Keys inside nested values are ignored, because the innermost place is then Place::other. An "id"
// within answerPrefs cannot be taken for the session's.
void SessionCheck::key(const std::string& k) {
  if (places_.empty()) return;
  if (places_.back() == Place::element && places_.size() == 1) top_key_ = top_slot(k);
  else if (places_.back() == Place::entry) entry_key_ = entry_slot(k);
}

void SessionCheck::entry_starts() { ++entries_; }

// Judges an entry once it is complete, since its keys may come in any order and may repeat. The id
// goes first and the fields follow in table order, as in entry_from_json.
void SessionCheck::entry_ends() {
  if (bad_entry_) return;  // only the first bad entry is told
  std::optional<std::string> why;
  if (entry_id_kind_ == Kind::absent || entry_id_kind_ == Kind::null) why = "a transcript entry has no id";
  else if (entry_id_kind_ != Kind::text) why = "'id' is not text";
  else if (!entry_id_valid_) why = "a transcript entry id is empty, too long or has control characters";
  for (size_t i = 0; !why && i < std::size(kEntryFields); i++) why = field_failure(kEntryFields[i], entry_fields_[i]);
  // entry_starts has already counted this entry, so the third one has entries_ at 3 and is
  // reported as index 2.
  if (why) bad_entry_ = "timeline entry " + std::to_string(entries_ - 1) + ": " + *why;
}

// Records the kind under the current key and overwrites what was there, so the last of several
// equal keys counts. text is given only for strings; for other kinds it is null, which also makes
// an id invalid.
void SessionCheck::value(Kind k, const std::string* text) {
  if (closed_) return;
  if (places_.empty()) {  // the element itself is a scalar
    closed_ = true;
    failure_ = "a session is not an object";
    return;
  }
  const Place at = places_.back();
  if (at == Place::element && element_is_object_ && places_.size() == 1) {
    if (top_key_ == -2) {
      id_kind_ = k;
      id_valid_ = text && is_valid_id(*text);
      if (text) id_text_ = *text;
      else id_text_.reset();
    } else if (top_key_ == -3) {
      // A later "timeline" replaces an earlier one, so the entry count and any failure found in
      // the earlier one are dropped.
      timeline_kind_ = k;
      entries_ = 0;
      bad_entry_.reset();
    } else if (top_key_ >= 0) {
      fields_[size_t(top_key_)] = k;
    }
  } else if (at == Place::timeline) {
    entry_starts();  // an entry that is not an object
    if (!bad_entry_) bad_entry_ = "timeline entry " + std::to_string(entries_ - 1) + ": a transcript entry is not an object";
  } else if (at == Place::entry) {
    if (entry_key_ == -2) {
      entry_id_kind_ = k;
      entry_id_valid_ = text && is_valid_id(*text);
    } else if (entry_key_ >= 0) {
      entry_fields_[size_t(entry_key_)] = k;
    }
  }
}

// Pushes exactly one place for each container, even one whose content is ignored, because close()
// pops one each time. Skipping a push would make the closing events end the wrong level.
void SessionCheck::open(Kind k) {
  if (closed_) return;
  if (places_.empty()) {
    element_is_object_ = k == Kind::object;
    places_.push_back(Place::element);
    return;
  }
  const Place at = places_.back();
  // Anything not recognised below stays other, and the events inside it change no field.
  Place next = Place::other;
  if (at == Place::element && element_is_object_ && places_.size() == 1) {
    if (top_key_ == -3) {
      timeline_kind_ = k;
      entries_ = 0;
      bad_entry_.reset();
      if (k == Kind::list) next = Place::timeline;
    } else {
      // Must run before the push at the end: value() looks at the innermost place, which still has
      // to be the object holding the key.
      value(k, nullptr);
    }
  } else if (at == Place::timeline) {
    entry_starts();
    if (k == Kind::object) {
      next = Place::entry;
      // Clears what the previous entry left, or its id and kinds would count for this one.
      entry_key_ = -1;
      entry_id_kind_ = Kind::absent;
      entry_id_valid_ = false;
      std::fill(entry_fields_.begin(), entry_fields_.end(), Kind::absent);
    } else if (!bad_entry_) {
      bad_entry_ = "timeline entry " + std::to_string(entries_ - 1) + ": a transcript entry is not an object";
    }
  } else if (at == Place::entry) {
    value(k, nullptr);
  }
  places_.push_back(next);
}

void SessionCheck::close() {
  if (closed_ || places_.empty()) return;
  const Place was = places_.back();
  places_.pop_back();
  if (was == Place::entry) entry_ends();
  // The outermost container has ended, so the verdict is final. Waiting until now lets the id or a
  // repeated key come after the timeline.
  if (places_.empty()) {
    closed_ = true;
    failure_ = element_is_object_ ? session_failure() : std::optional<std::string>("a session is not an object");
  }
}

// Gives the first failure in the order of session_from_json, not in the order of the text. With a
// bad entry and a numeric title, the entry is named even if the title came first.
std::optional<std::string> SessionCheck::session_failure() const {
  if (id_kind_ == Kind::absent || id_kind_ == Kind::null) return "a session has no id";
  if (id_kind_ != Kind::text) return "'id' is not text";
  if (!id_valid_) return "a session id is empty, too long or has control characters";
  if (timeline_kind_ == Kind::list) {
    if (bad_entry_) return bad_entry_;
  } else if (timeline_kind_ != Kind::absent && timeline_kind_ != Kind::null) {
    return "'timeline' is not a list";
  }
  for (size_t i = 0; i < std::size(kSessionFields); i++)
    if (auto why = field_failure(kSessionFields[i], fields_[i])) return why;
  return std::nullopt;
}

namespace {
void merge_extra(json& out, const json& extra) {
  // An extra that is not an object, such as null, adds nothing. The writers call this after
  // setting the known keys, which is what lets those win.
  if (!extra.is_object()) return;
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    if (!out.contains(it.key())) out[it.key()] = it.value();  // a known key is never replaced
  }
}
}  // namespace

// Writes id, at and kind every time and the optional members only when set. Reading {"id":"e1"}
// and writing it again thus gives {"at":0,"id":"e1","kind":""}.
json entry_to_json(const EntryRecord& e) {
  json o = json::object();
  o["id"] = e.id;
  o["at"] = e.at;
  o["kind"] = e.kind;
  if (e.text) o["text"] = *e.text;
  if (e.question) o["question"] = *e.question;
  if (e.answer) o["answer"] = *e.answer;
  if (e.source) o["source"] = *e.source;
  if (e.reported) o["reported"] = *e.reported;
  merge_extra(o, e.extra);
  return o;
}

// Defaults are written out, so the result can hold more keys than the JSON that was read. For a
// comparison, both sides should therefore come from records, as in migrate_legacy.
json session_to_json(const SessionRecord& s) {
  json o = json::object();
  o["id"] = s.id;
  o["type"] = s.kind;
  o["title"] = s.title;
  o["description"] = s.description;
  o["status"] = s.status;
  o["createdAt"] = s.created_at;
  o["language"] = s.language;
  o["model"] = s.model;
  o["autoGenerate"] = s.auto_generate;
  o["saveTranscript"] = s.save_transcript;
  o["answerPrefs"] = s.answer_prefs;
  o["instructions"] = s.instructions;
  if (s.started_at) o["startedAt"] = *s.started_at;
  if (s.ended_at) o["endedAt"] = *s.ended_at;
  if (s.meeting_app) o["meetingApp"] = *s.meeting_app;
  if (s.meeting_id) o["meetingId"] = *s.meeting_id;
  if (s.timeline) {
    json tl = json::array();
    for (const auto& e : *s.timeline) tl.push_back(entry_to_json(e));
    o["timeline"] = std::move(tl);
  }
  merge_extra(o, s.extra);
  return o;
}

// The text that migrate_legacy compares and hashes, so a change in its format changes those
// hashes. Malformed UTF-8 is written as U+FFFD instead of throwing.
std::string canonical_json(const json& value) {
  // nlohmann's objects are std::map with byte-wise key order, and its compact writer uses
  // exactly the escapes of the canonical form.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Makes the same call as canonical_json, so the two give identical bytes for the same value.
std::string compact_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace session_store::model
