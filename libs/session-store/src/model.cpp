#include "session_store/model.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include "platform/utf8.h"

namespace session_store::model {

namespace {

// Decodes UTF-8; false on malformed input. Calls f for each scalar value.
template <class F>
bool for_each_scalar(std::string_view s, F f) {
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
  auto it = obj.find(key);
  if (it == obj.end()) return std::optional<std::string>();
  json v = std::move(*it);
  obj.erase(it);
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return vq::fail(Msg("'") + key + "' is not text");
  return std::optional<std::string>(v.get<std::string>());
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
  if (v.is_number_integer() && !v.is_number_unsigned()) return std::optional<int64_t>(v.get<int64_t>());
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return vq::fail(bad);
    return std::optional<int64_t>(int64_t(u));
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 9e15) return vq::fail(bad);
    return std::optional<int64_t>(int64_t(d));
  }
  return vq::fail(bad);
}

vq::Result<std::string, Msg> take_id(json& obj, const char* missing, const char* broken) {
  auto id = take_text(obj, "id");
  if (!id) return vq::fail(id.error());
  if (!*id) return vq::fail(Msg(missing));
  if (!is_valid_id(**id)) return vq::fail(Msg(broken));
  return std::move(**id);
}

}  // namespace

bool is_valid_id(std::string_view id) {
  size_t count = 0;
  bool ok = for_each_scalar(id, [&](uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    return ++count <= 200;
  });
  return ok && count >= 1;
}

vq::Result<EntryRecord, std::string> entry_from_json(const json& value) {
  if (!value.is_object()) return vq::fail(Msg("a transcript entry is not an object"));
  json obj = value;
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
  e.extra = std::move(obj);
  return e;
}

vq::Result<SessionRecord, std::string> session_from_json(const json& value) {
  if (!value.is_object()) return vq::fail(Msg("a session is not an object"));
  json obj = value;
  SessionRecord s;
  auto id = take_id(obj, "a session has no id", "a session id is empty, too long or has control characters");
  if (!id) return vq::fail(id.error());
  s.id = std::move(*id);

  if (auto it = obj.find("timeline"); it != obj.end()) {
    json tl = std::move(*it);
    obj.erase(it);
    if (tl.is_array()) {
      std::vector<EntryRecord> entries;
      std::unordered_set<std::string> seen;
      for (size_t i = 0; i < tl.size(); i++) {
        auto e = entry_from_json(tl[i]);
        if (!e) return vq::fail("timeline entry " + std::to_string(i) + ": " + e.error());
        // A repeated id keeps the first occurrence.
        if (!seen.insert(e->id).second) continue;
        entries.push_back(std::move(*e));
      }
      s.timeline = std::move(entries);
    } else if (!tl.is_null()) {
      return vq::fail(Msg("'timeline' is not a list"));
    }
  }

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
    s.save_transcript = f->value_or(true);
  }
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

namespace {
void merge_extra(json& out, const json& extra) {
  if (!extra.is_object()) return;
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    if (!out.contains(it.key())) out[it.key()] = it.value();  // a known key is never replaced
  }
}
}  // namespace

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

std::string canonical_json(const json& value) {
  // nlohmann's objects are std::map with byte-wise key order, and its compact writer uses
  // exactly the escapes of the canonical form.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string compact_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace session_store::model
