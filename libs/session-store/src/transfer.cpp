#include "session_store/transfer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "platform/events.h"
#include "platform/json_limits.h"
#include "platform/utf8.h"
#include "session_store/db.h"
#include "session_store/files.h"
#include "session_store/json_events.h"
#include "session_store/model.h"
#include "session_store/sessions.h"

namespace session_store {

namespace {

constexpr const char* kTarget = "session_store::transfer";
constexpr const char* kNotAnExport = "this file is not a Velquin export";
// Skipped elements kept while reading or writing: one more than is listed shows where the
// unlisted ones begin.
constexpr size_t kSkippedKept = kSkippedListed + 1;

auto db_fail(const db::SqlError& e) { return vq::fail(database_error(e)); }

// ---- import: reading the file ----

class ExportReader {
 public:
  ExportReader(ParsedExport& out, std::string_view text) : out_(out), text_(text), events_(text, *this) {}

  // Reads the text; false on a syntax error (`error` says which).
  bool read() {
    if (events_.read()) return true;
    error = describe(events_.error());
    return false;
  }

  bool format_ok = false;
  int64_t version = 0;
  bool root_object = false;
  bool have_sessions = false;  // the last "sessions" was a list
  bool too_many = false;       // it holds more sessions than one import takes
  std::string error;           // the reader's description of the failure

  // The events of the text, in order.
  void null() {
    if (element_scalar(Scalar::other)) check_.null();
    after_scalar();
  }
  void boolean(bool) {
    if (element_scalar(Scalar::other)) check_.boolean();
    after_scalar();
  }
  void number_integer(int64_t v) {
    if (element_scalar(Scalar::number, v)) check_.number_integer(v);
    after_scalar();
  }
  void number_unsigned(uint64_t v) {
    if (element_scalar(Scalar::number, 0, v, true)) check_.number_unsigned(v);
    after_scalar();
  }
  void number_float(double v, std::string_view) {
    if (element_scalar(Scalar::other)) check_.number_float(v);
    after_scalar();
  }
  void string(std::string& v) {
    if (depth_ == 1 && key_ == Key::format) {
      format_ok = v == kExportFormat;
      return;
    }
    if (element_scalar(Scalar::other)) check_.string(v);
    after_scalar();
  }
  // Of a session only its ids are read as text: a long answer or title is checked, never built.
  json_events::StringUse string_use(size_t) const {
    if (depth_ == 1) return key_ == Key::format ? json_events::StringUse::keep : json_events::StringUse::check;
    return in_element() && check_.wants_text() ? json_events::StringUse::keep : json_events::StringUse::check;
  }
  void start_object() { open(true); }
  void end_object() { close(true); }
  void start_array() { open(false); }
  void end_array() { close(false); }
  void key(std::string& k) {
    if (depth_ == 1) {
      key_ = k == "format" ? Key::format : k == "version" ? Key::version : k == "sessions" ? Key::sessions : Key::other;
    } else if (in_element()) {
      check_.key(k);
    }
  }

 private:
  enum class Key { other, format, version, sessions };
  enum class Scalar { other, number };

  // Inside the top-level "sessions" list; inside one of its elements.
  bool in_sessions() const { return root_object && depth_ >= 2 && key_ == Key::sessions && sessions_list_; }
  bool in_element() const { return in_sessions() && depth_ >= 3; }

  // A scalar at its place in the document; true when an element's check takes it (a scalar
  // element included).
  bool element_scalar(Scalar kind, int64_t i = 0, uint64_t u = 0, bool is_unsigned = false) {
    if (depth_ == 1) {
      // A top-level member: only "format" (text, handled above) and "version" count.
      if (key_ == Key::format) format_ok = false;
      if (key_ == Key::version) version = kind == Scalar::number ? version_of(i, u, is_unsigned) : 0;
      if (key_ == Key::sessions) start_sessions(false);
      return false;
    }
    if (in_sessions() && depth_ == 2) check_.reset();  // a scalar element
    return in_sessions();
  }

  // A scalar that was a whole element ends it.
  void after_scalar() {
    if (in_sessions() && depth_ == 2) finish_element();
  }

  void open(bool object) {
    if (depth_ == 0) {
      root_object = object;
    } else if (depth_ == 1) {
      if (key_ == Key::format) format_ok = false;
      if (key_ == Key::version) version = 0;
      if (key_ == Key::sessions) start_sessions(!object);
    } else if (in_sessions()) {
      if (depth_ == 2) {
        check_.reset();
        element_start_ = events_.position();  // its bracket
      }
      if (object) check_.start_object();
      else check_.start_array();
    }
    depth_++;
  }

  void close(bool object) {
    depth_--;
    if (!in_sessions() || depth_ < 2) return;
    if (object) check_.end_object();
    else check_.end_array();
    if (depth_ == 2) finish_element();
  }

  void start_sessions(bool list) {
    // A repeated "sessions" replaces what an earlier one gave.
    out_.sessions.clear();
    out_.skipped.clear();
    out_.skipped_total = 0;
    next_index_ = 0;
    too_many = false;
    sessions_list_ = list;
    have_sessions = list;
  }

  void finish_element() {
    const uint64_t index = next_index_++;
    if (!check_.failure()) {
      if (out_.sessions.size() < kMaxImportSessions) {
        out_.sessions.push_back({index, *check_.id(), text_.substr(element_start_, events_.position() - element_start_)});
      } else {
        too_many = true;  // the file is refused; what comes after is only read
      }
    } else {
      out_.skipped_total++;
      if (out_.skipped.size() < kSkippedKept) out_.skipped.push_back({index, check_.id(), *check_.failure()});
    }
  }

  static int64_t version_of(int64_t i, uint64_t u, bool is_unsigned) {
    if (is_unsigned) return u <= uint64_t(INT64_MAX) ? int64_t(u) : 0;
    return i;
  }

  // The reader's description, cut short where it quotes a long token.
  static std::string describe(const std::string& what) { return platform::utf8::excerpt(lossy_text(what)); }

  ParsedExport& out_;
  std::string_view text_;
  json_events::Reader<ExportReader> events_;
  size_t element_start_ = 0;
  int depth_ = 0;
  Key key_ = Key::other;
  bool sessions_list_ = false;
  uint64_t next_index_ = 0;
  model::SessionCheck check_;
};

// ---- import: writing ----

// What one session of an import may hold besides its own fields: members this version does not
// know are kept while each value and all of them together stay small, and are otherwise left
// out as they stream past (read, never built); "answerPrefs" is bounded by its own limit.
constexpr size_t kKeptValueLimit = 64 * 1024;
constexpr size_t kKeptMembersLimit = 64 * 1024;
constexpr size_t kAnswerPrefsLimit = 64 * 1024;

const char* const kEntryKeys[] = {"answer", "at", "id", "kind", "question", "reported", "source", "text"};
const char* const kSessionKeys[] = {"answerPrefs", "autoGenerate", "createdAt", "description", "endedAt",
                                    "id",          "instructions", "language",  "meetingApp",  "meetingId",
                                    "model",       "saveTranscript", "startedAt", "status",    "title",
                                    "type"};
template <size_t N>
bool known(const char* const (&keys)[N], const std::string& k) {
  return std::find_if(std::begin(keys), std::end(keys), [&](const char* x) { return k == x; }) != std::end(keys);
}

// Text members of a session and of an entry, by their JSON names.
const char* const kSessionTexts[] = {"description", "instructions", "language", "meetingApp", "model", "status",
                                     "title", "type"};
const char* const kEntryTexts[] = {"answer", "kind", "question", "source", "text"};
// A text member at least this long is decoded where it stands when the import may overwrite its
// file: the longest texts are then held once, in the file, and bound to the statement from there.
constexpr size_t kInPlaceLength = 64 * 1024;

// Makes one session from its element's text as the session reader would from the element's
// tree, but without building the tree of anything large: the timeline's entries go one at a
// time to a sink (or nowhere) as they are read, and a member whose value is a list or an
// object is read past and, when it is kept, parsed from its own small text afterwards.
class SessionMaker {
 public:
  // Receives each valid entry of the session's (last) timeline list, in order, with its long
  // texts decoded in place; false stops.
  using Sink = std::function<bool(EntryRecord&&, const TextsInPlace&)>;

  struct Made {
    SessionRecord head;          // its timeline, when it has one, is an empty list
    uint64_t left_out = 0;       // members left out for their size
    size_t timeline_at = SIZE_MAX;  // where its (last) timeline list begins in the text
    TextsInPlace texts;          // long text members decoded in place (empty in `head`)
  };

  // The session's own members. With `writable` (the text itself, which may then be
  // overwritten), long text members are decoded where they stand; nothing reads those bytes
  // again but feed(), which reads only the timeline.
  static vq::Result<Made, std::string> make(std::string_view text, char* writable = nullptr) {
    SessionMaker m(text, nullptr, SIZE_MAX, writable);
    auto reader = m.reader_for(text);
    m.reader_ = &reader;
    if (!reader.read()) return vq::fail(std::string("a session is not an object"));
    if (!m.members_.is_object()) return vq::fail(std::string("a session is not an object"));
    auto id_first = [&]() -> vq::Result<void, std::string> {
      json id_only = json::object();
      if (auto it = m.members_.find("id"); it != m.members_.end()) id_only["id"] = *it;
      if (auto r = model::session_from_json(std::move(id_only)); !r) return vq::fail(r.error());
      return {};
    };
    if (m.bad_entry_ || m.prefs_too_large_) {
      // The reader tells the id's fault first, then the timeline's.
      if (auto r = id_first(); !r) return vq::fail(r.error());
      if (m.bad_entry_) return vq::fail(*m.bad_entry_);
      return vq::fail("'answerPrefs' is larger than " + std::to_string(kAnswerPrefsLimit / 1024) +
                      " KiB, more than a session keeps");
    }
    if (m.timeline_is_list_) m.members_.erase("timeline");
    auto record = model::session_from_json(std::move(m.members_));
    if (!record) return vq::fail(record.error());
    Made out{std::move(*record), m.left_out_, m.last_timeline_at_, std::move(m.texts_)};
    if (m.timeline_is_list_) out.head.timeline.emplace();
    return out;
  }

  // Each entry of the timeline list at `timeline_at` (as make() found it) to the sink; only that
  // list is read. With `writable`, long texts of entries are decoded where they stand.
  static void feed(std::string_view text, size_t timeline_at, const Sink& sink, char* writable = nullptr) {
    SessionMaker m(text, &sink, timeline_at, writable);
    // Within the session object, at its member "timeline".
    m.members_ = json::object();
    m.depth_ = 1;
    m.top_key_ = "timeline";
    auto reader = m.reader_for(text);
    m.reader_ = &reader;
    (void)reader.read(timeline_at, true);
  }

  // What to build of a string about to be read: ids and members kept as they are; an entry's
  // texts only checked while its session's members are made (feed() makes the entries); long
  // texts decoded in place where that is allowed.
  json_events::StringUse string_use(size_t raw_length) const {
    using json_events::StringUse;
    if (skipping()) return StringUse::check;
    const bool long_text = writable_ && raw_length >= kInPlaceLength;
    if (depth_ == 1 && members_.is_object()) {
      if (long_text && known(kSessionTexts, top_key_)) return StringUse::in_place;
      return StringUse::keep;
    }
    if (depth_ == 3 && in_entry_ && known(kEntryTexts, entry_key_)) {
      if (!sink_) return StringUse::check;
      if (long_text) return StringUse::in_place;
    }
    return StringUse::keep;
  }
  void string_in_place(std::string_view text) {
    if (depth_ == 1) {
      member(json(""), 0);
      texts_.set(top_key_, text);
    } else if (depth_ == 3 && in_entry_) {
      entry_member(json(""), 0);
      entry_texts_.set(entry_key_, text);
    }
  }

  void null() { scalar(nullptr); }
  void boolean(bool b) { scalar(b); }
  void number_integer(int64_t v) { scalar(v); }
  void number_unsigned(uint64_t v) { scalar(v); }
  void number_float(double v, std::string_view) { scalar(v); }
  void string(std::string& v) {
    if (skipping()) return;
    if (depth_ == 1 && top_key_ == "answerPrefs" && members_.is_object() && v.size() > kAnswerPrefsLimit) {
      prefs_too_large_ = true;
      members_.erase("answerPrefs");
      return;
    }
    if (v.size() > kKeptValueLimit && depth_ >= 1 && unknown_here()) {
      if (depth_ == 1) members_.erase(top_key_);
      else entry_.erase(entry_key_);
      left_out_++;
      return;
    }
    scalar(std::move(v));
  }
  void key(std::string& k) {
    if (skipping()) return;
    if (depth_ == 1) top_key_ = k;
    else if (depth_ == 3 && in_entry_) entry_key_ = k;
  }
  void start_object() { open(true); }
  void start_array() { open(false); }
  void end_object() { close(); }
  void end_array() { close(); }

 private:
  SessionMaker(std::string_view text, const Sink* sink, size_t timeline_at, char* writable)
      : text_(text), sink_(sink), timeline_at_(timeline_at), writable_(writable) {}

  json_events::Reader<SessionMaker> reader_for(std::string_view text) {
    if (writable_) return json_events::Reader<SessionMaker>(writable_, text.size(), *this);
    return json_events::Reader<SessionMaker>(text, *this);
  }

  bool skipping() const { return skip_from_ >= 0; }
  bool in_timeline() const { return timeline_open_ && depth_ == 2; }
  // The value about to come belongs to a member this version does not know.
  bool unknown_here() const {
    if (depth_ == 1) return members_.is_object() && top_key_ != "timeline" && !known(kSessionKeys, top_key_);
    if (depth_ == 3 && in_entry_) return !known(kEntryKeys, entry_key_);
    return false;
  }

  void scalar(json v) {
    if (skipping()) return;
    if (depth_ == 1) {
      if (members_.is_object()) member(std::move(v), 0);
    } else if (in_timeline()) {  // a scalar entry
      entry_done(std::move(v));
    } else if (depth_ == 3 && in_entry_) {
      entry_member(std::move(v), 0);
    }
  }

  void open(bool object) {
    if (skipping()) {
      depth_++;
      return;
    }
    if (depth_ == 0) {
      members_ = object ? json::object() : json::array();
    } else if (depth_ == 1 && members_.is_object()) {
      if (top_key_ == "timeline" && !object) {
        start_timeline();
      } else {
        skip(object);
      }
    } else if (in_timeline()) {
      if (object) {
        in_entry_ = true;
        entry_ = json::object();
        entry_kept_ = 0;
        entry_texts_ = TextsInPlace();
      } else {
        skip(false);
      }
    } else if (depth_ == 3 && in_entry_) {
      skip(object);
    } else if (depth_ >= 1) {
      skip(object);  // inside an element that is not an object: nothing to keep
    }
    depth_++;
  }

  void close() {
    depth_--;
    if (skipping()) {
      if (depth_ == skip_from_) finish_skip();
      return;
    }
    if (depth_ == 2 && in_entry_) {
      in_entry_ = false;
      entry_done(std::move(entry_));
    } else if (depth_ == 1 && timeline_open_) {
      timeline_open_ = false;  // the timeline's list ended
    }
  }

  // A list or an object read past without building it; judged once it has closed.
  void skip(bool object) {
    skip_from_ = depth_;
    skip_object_ = object;
    skip_start_ = reader_->position();
  }

  void finish_skip() {
    skip_from_ = -1;
    const std::string_view span = text_.substr(skip_start_, reader_->position() - skip_start_);
    // What a reader of the field needs to judge it: an empty container of the same kind.
    json shape = skip_object_ ? json::object() : json::array();
    if (depth_ == 1) {
      if (!members_.is_object()) return;
      if (top_key_ == "answerPrefs") {
        if (span.size() > kAnswerPrefsLimit) {
          prefs_too_large_ = true;
          members_.erase("answerPrefs");
          return;
        }
        prefs_too_large_ = false;
        member(json::parse(span, nullptr, false), 0);
      } else if (known(kSessionKeys, top_key_) || top_key_ == "timeline") {
        member(std::move(shape), 0);
      } else {
        member(json(), span.size(), span);
      }
    } else if (in_timeline()) {
      entry_done(std::move(shape));  // a list as an entry: not one
    } else if (depth_ == 3 && in_entry_) {
      if (known(kEntryKeys, entry_key_)) entry_member(std::move(shape), 0);
      else entry_member(json(), span.size(), span);
    }
  }

  // A member of the session other than a timeline list: the last one given counts. A member of
  // another name is kept only while it is small (`size` of its text, with `span` when it is a
  // list or an object still to be parsed).
  void member(json v, size_t size, std::string_view span = {}) {
    if (top_key_ == "timeline") {  // not a list: the reader judges it, and it ends an earlier list
      timeline_is_list_ = false;
      bad_entry_.reset();
    }
    if (top_key_ == "answerPrefs") prefs_too_large_ = false;
    if (!known(kSessionKeys, top_key_) && top_key_ != "timeline") {
      if (!keep(kept_, size == 0 && span.empty() ? v.dump().size() : size)) {
        members_.erase(top_key_);
        left_out_++;
        return;
      }
      if (!span.empty()) v = json::parse(span, nullptr, false);
    }
    texts_.erase(top_key_);  // the last one given counts
    members_[top_key_] = std::move(v);
  }

  void entry_member(json v, size_t size, std::string_view span = {}) {
    if (!known(kEntryKeys, entry_key_)) {
      if (!keep(entry_kept_, size == 0 && span.empty() ? v.dump().size() : size)) {
        entry_.erase(entry_key_);
        left_out_++;
        return;
      }
      if (!span.empty()) v = json::parse(span, nullptr, false);
    }
    entry_texts_.erase(entry_key_);  // the last one given counts
    entry_[entry_key_] = std::move(v);
  }

  static bool keep(size_t& total, size_t size) {
    if (size > kKeptValueLimit || total + size > kKeptMembersLimit) return false;
    total += size;
    return true;
  }

  void start_timeline() {
    timeline_is_list_ = true;
    timeline_open_ = true;
    bad_entry_.reset();
    index_ = 0;
    last_timeline_at_ = reader_->position();
    feeding_ = sink_ && last_timeline_at_ == timeline_at_;
  }

  void entry_done(json tree) {
    const uint64_t index = index_++;
    if (bad_entry_) return;
    auto e = model::entry_from_json(std::move(tree));
    if (!e) {
      bad_entry_ = "timeline entry " + std::to_string(index) + ": " + e.error();
      return;
    }
    if (feeding_ && !stopped_ && !(*sink_)(std::move(*e), entry_texts_)) stopped_ = true;
  }

  std::string_view text_;
  const Sink* sink_;
  size_t timeline_at_;
  char* writable_;
  json_events::Reader<SessionMaker>* reader_ = nullptr;
  TextsInPlace texts_, entry_texts_;
  int depth_ = 0;
  int skip_from_ = -1;
  bool skip_object_ = false;
  size_t skip_start_ = 0;
  std::string top_key_, entry_key_;
  json members_;
  json entry_;
  bool in_entry_ = false;
  size_t kept_ = 0, entry_kept_ = 0;
  uint64_t left_out_ = 0;
  bool timeline_is_list_ = false, timeline_open_ = false, feeding_ = false, stopped_ = false;
  bool prefs_too_large_ = false;
  size_t last_timeline_at_ = SIZE_MAX;
  std::optional<std::string> bad_entry_;
  uint64_t index_ = 0;
};

// SHA-256 over pieces of text.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 is not available");
  }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void add(std::string_view s) { EVP_DigestUpdate(ctx_, s.data(), s.size()); }
  std::string done() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    return std::string(reinterpret_cast<char*>(d), n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The digest of a session's canonical text (what model::canonical_json gives for its whole
// tree), made from its head and its entries fed one at a time, in order.
class SessionDigest {
 public:
  // `in_place`: long text members decoded where they stood, in place of the head's own.
  explicit SessionDigest(const SessionRecord& head, const TextsInPlace* in_place = nullptr) {
    SessionRecord h = head;
    const bool has_timeline = h.timeline.has_value();
    h.timeline.reset();
    json o = model::session_to_json(h);
    if (in_place)
      for (const auto& [name, text] : in_place->members) o[name] = std::string(text);
    d_.add("{");
    bool first = true;
    auto item = [&](const std::string& k, const json& v) {
      if (!first) d_.add(",");
      first = false;
      d_.add(model::canonical_json(json(k)));
      d_.add(":");
      d_.add(model::canonical_json(v));
    };
    for (auto it = o.begin(); it != o.end(); ++it) {
      if (it.key() < "timeline") item(it.key(), it.value());
      else after_.push_back({it.key(), it.value()});
    }
    if (has_timeline) {
      if (!first) d_.add(",");
      first = false;
      d_.add("\"timeline\":[");
      timeline_ = true;
    }
    first_item_ = first;
  }
  void entry(const EntryRecord& e) {
    if (entries_++) d_.add(",");
    d_.add(model::canonical_json(model::entry_to_json(e)));
  }
  std::string done() {
    if (timeline_) d_.add("]");
    bool first = first_item_;
    for (const auto& [k, v] : after_) {
      if (!first) d_.add(",");
      first = false;
      d_.add(model::canonical_json(json(k)));
      d_.add(":");
      d_.add(model::canonical_json(v));
    }
    d_.add("}");
    return d_.done();
  }

 private:
  Digest d_;
  std::vector<std::pair<std::string, json>> after_;
  bool timeline_ = false, first_item_ = true;
  uint64_t entries_ = 0;
};

// The digest of what is stored under an id, read row by row; none when nothing is.
vq::Result<std::optional<std::string>, StoreError> stored_digest(db::Connection& conn, const std::string& id) {
  auto st = conn.prepare("SELECT * FROM sessions WHERE id = ?1");
  if (!st) return vq::fail(database_error(st.error()));
  if (auto b = st->bind_all({id}); !b) return vq::fail(database_error(b.error()));
  auto row = st->step();
  if (!row) return vq::fail(database_error(row.error()));
  if (!*row) return std::optional<std::string>();
  auto head = session_from_row(conn, *st, false);
  if (!head) return vq::fail(database_error(head.error()));
  SessionDigest digest(*head);
  if (head->timeline) {
    auto each = for_each_entry(conn, id, [&](EntryRecord&& e) { digest.entry(e); });
    if (!each) return vq::fail(database_error(each.error()));
  }
  return std::optional<std::string>(digest.done());
}

// What an import makes of a session the file holds as still going on (exported during a call, or
// left so by a kill), as a start makes of such a session of its own: it is over. It ends at the
// last moment known of it, and each answer saved while still coming keeps its text, marked cut
// off. Made so before it is compared, the same file imported again finds it identical.
constexpr const char* kClosedMark = "(Cut off when Velquin closed.)";
constexpr const char* kInProgressMember = "inProgress";

// An answer saved while still coming ("inProgress"), closed; `texts`: the entry's long texts
// decoded in place, of which the answer's is then taken into the entry.
void close_open_answer(EntryRecord& e, TextsInPlace* texts = nullptr) {
  auto flag = e.extra.find(kInProgressMember);
  if (flag == e.extra.end() || !flag->is_boolean() || !flag->get<bool>()) return;
  e.extra.erase(flag);
  std::string answer = e.answer.value_or("");
  if (auto long_answer = texts ? texts->find("answer") : std::nullopt) {
    answer = std::string(*long_answer);
    texts->erase("answer");
  }
  const bool blank = platform::utf8::trim_white_space(answer, platform::utf8::Reading::Loose).empty();
  e.answer = blank ? std::string(kClosedMark) : answer + "\n\n" + kClosedMark;
}

// Ends a session still marked live: at its end if it has one, else at the latest of its start,
// rejoin, last heartbeat and entries (`text` is the session's, for the entries), else at its
// creation.
void close_live_session(SessionRecord& head, std::string_view text, size_t timeline_at) {
  if (head.status != "live") return;
  head.status = "ended";
  if (head.ended_at) return;
  std::optional<int64_t> end;
  auto known = [&](std::optional<int64_t> t) {
    if (t && (!end || *t > *end)) end = t;
  };
  auto member = [&](const char* name) -> std::optional<int64_t> {
    auto it = head.extra.find(name);
    if (it == head.extra.end() || !it->is_number()) return std::nullopt;
    return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
  };
  known(head.started_at);
  known(member("rejoinedAt"));
  known(member("aliveAt"));
  if (head.timeline) {
    SessionMaker::Sink sink = [&](EntryRecord&& e, const TextsInPlace&) {
      known(e.at);
      return true;
    };
    SessionMaker::feed(text, timeline_at, sink);
  }
  head.ended_at = end.value_or(head.created_at);
}

// The digest of an incoming session: its head and its timeline's entries as the session reader
// keeps them (a repeated entry id keeps its first occurrence).
std::string incoming_digest(std::string_view text, const SessionMaker::Made& made) {
  SessionDigest digest(made.head, &made.texts);
  if (made.head.timeline) {
    std::unordered_set<std::string> seen;
    SessionMaker::Sink sink = [&](EntryRecord&& e, const TextsInPlace&) {
      if (!seen.insert(e.id).second) return true;
      close_open_answer(e);  // as it is written
      digest.entry(e);
      return true;
    };
    SessionMaker::feed(text, made.timeline_at, sink);
  }
  return digest.done();
}

// The stored state of an id that the file names more than once, so each later element compares
// against it without reading the stored session again, and the copy search goes on from where
// it stopped.
struct Repeated {
  bool known = false;          // `present` and `digest` say what is stored under the id
  bool present = false;
  std::string digest;          // of the stored session's canonical text
  int64_t next_copy = 1;       // copy numbers below this one are taken
};

}  // namespace

vq::Result<SessionRecord, std::string> session_from_text(std::string_view text) {
  auto made = SessionMaker::make(text);
  if (!made) return vq::fail(made.error());
  SessionRecord record = std::move(made->head);
  if (record.timeline) {
    std::unordered_set<std::string> seen;
    SessionMaker::Sink sink = [&](EntryRecord&& e, const TextsInPlace&) {
      // A repeated id keeps the first occurrence.
      if (seen.insert(e.id).second) record.timeline->push_back(std::move(e));
      return true;
    };
    SessionMaker::feed(text, made->timeline_at, sink);
  }
  return record;
}

vq::Result<ExportText, StoreError> export_sessions(Store& store, const std::optional<std::vector<std::string>>& ids,
                                                   const std::string& app_version) {
  // The file as the tree writer would write it, keys in ascending order.
  const std::string before = "{\n  \"appVersion\": " +
                             json(app_version).dump(-1, ' ', false, json::error_handler_t::replace) +
                             ",\n  \"documents\": [],\n  \"exportedAt\": " + std::to_string(now_ms()) +
                             ",\n  \"format\": \"" + kExportFormat + "\",\n  \"sessions\": ";
  const std::string after = ",\n  \"version\": " + std::to_string(kExportVersion) + "\n}";
  ExportText out;
  if (ids) {
    std::string list = "[";
    for (const auto& id : *ids) {
      auto s = get_session(store.conn, id);
      if (!s) return vq::fail(s.error());
      if (!*s) continue;
      if (out.sessions++) list += ',';
      list += model::session_to_json(**s).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    list += ']';
    out.text = before + indent_json_text(list, 1) + after;
    return out;
  }
  // Everything: written straight from the rows, as the page's list is.
  std::vector<UnreadableSession> unreadable;
  auto text = list_sessions_pretty_text(store, before, after, 1, &out.sessions, &unreadable);
  if (!text) return vq::fail(text.error());
  for (const auto& u : unreadable)
    diag::warn(kTarget, "a session that cannot be read is not exported", {{"id", u.id}, {"error", u.reason}});
  out.text = std::move(*text);
  return out;
}

vq::Result<ParsedExport, StoreError> parse_export(std::string_view text) {
  // A hostile nesting depth is refused before anything recurses on it.
  if (auto deep = platform::json::depth_error(text))
    return vq::fail(StoreError::invalid("not a Velquin export file (invalid JSON: " + *deep + ")"));
  ParsedExport parsed;
  ExportReader reader(parsed, text);
  if (!reader.read()) {
    return vq::fail(StoreError::invalid("not a Velquin export file (invalid JSON: " + reader.error + ")"));
  }
  if (!reader.root_object || !reader.format_ok) return vq::fail(StoreError::invalid(kNotAnExport));
  if (reader.version != kExportVersion)
    return vq::fail(StoreError::invalid("this export is version " + std::to_string(reader.version) +
                                        "; this Velquin reads version " + std::to_string(kExportVersion) + " and older"));
  if (!reader.have_sessions) return vq::fail(StoreError::invalid("the export has no list of sessions"));
  if (reader.too_many)
    return vq::fail(StoreError::invalid("the export holds more than " + std::to_string(kMaxImportSessions) +
                                        " sessions, more than one import takes; nothing was imported"));
  return parsed;
}

vq::Result<ImportReport, StoreError> import_parsed(Store& store, ParsedExport&& parsed, std::string* writable) {
  ImportReport report;
  // Where an element's text lies in the writable text (the same bytes parse_export read).
  auto writable_at = [&](std::string_view text) -> char* {
    if (!writable || text.data() < writable->data() || text.data() + text.size() > writable->data() + writable->size())
      return nullptr;
    return writable->data() + (text.data() - writable->data());
  };
  std::vector<SkippedSession> late;  // skipped while writing: the first ones in file order
  uint64_t late_total = 0;
  auto skip = [&](uint64_t index, const std::string& id, std::string reason) {
    late_total++;
    if (late.size() < kSkippedKept) late.push_back({index, id, std::move(reason)});
  };

  // Which elements carry an id the file gives more than once.
  const size_t k = parsed.sessions.size();
  std::vector<bool> repeated_id(k);
  {
    std::unordered_map<std::string_view, uint32_t> occurrences;
    occurrences.reserve(k);
    for (const auto& in : parsed.sessions) occurrences[in.id]++;
    for (size_t i = 0; i < k; i++) repeated_id[i] = occurrences[parsed.sessions[i].id] > 1;
  }
  std::unordered_map<std::string, Repeated> repeated;

  db::Connection& conn = store.conn;
  auto tx = db::Transaction::begin(conn);
  if (!tx) return vq::fail(database_error(tx.error()));
  auto max = db::query_int(conn, "SELECT COALESCE(MAX(ord), 0) FROM sessions");
  if (!max) return vq::fail(database_error(max.error()));
  auto taken = conn.prepare("SELECT COUNT(*) FROM sessions WHERE id = ?1");
  if (!taken) return vq::fail(database_error(taken.error()));
  SessionWriter writer(conn);
  auto is_taken = [&](const std::string& candidate) -> db::SqlResult<bool> {
    if (auto b = taken->bind_all({candidate}); !b) return vq::fail(b.error());
    auto row = taken->step();
    if (!row) return vq::fail(row.error());
    auto count = *row ? taken->get_int(0) : db::SqlResult<int64_t>(int64_t(0));
    taken->reset();
    if (!count) return vq::fail(count.error());
    return *count != 0;
  };

  for (size_t i = 0; i < k; i++, parsed.sessions.pop_front()) {  // each let go once written
    const ParsedExport::Incoming& in = parsed.sessions.front();
    // Made into a session only now, one at a time, and without its timeline: the entries are
    // read from the text again as they are compared and written.
    char* in_place = writable_at(in.text);
    auto made = SessionMaker::make(in.text, in_place);
    if (!made) {  // the check while reading took it for one; the reader decides
      skip(in.index, in.id, made.error());
      continue;
    }
    SessionRecord& record = made->head;
    close_live_session(record, in.text, made->timeline_at);
    const int64_t ord = *max + int64_t(k) - int64_t(i);  // the file's order, on top of the list
    Repeated* rep = repeated_id[i] ? &repeated[record.id] : nullptr;

    // What is stored under the id now, compared by the digest of the canonical text; the
    // incoming digest is made only when something is stored there.
    bool present, identical;
    if (rep && rep->known) {
      present = rep->present;
      identical = present && rep->digest == incoming_digest(in.text, *made);
    } else {
      auto stored = stored_digest(conn, record.id);
      if (!stored) return vq::fail(stored.error());
      present = stored->has_value();
      identical = present && **stored == incoming_digest(in.text, *made);
      if (rep) {
        rep->known = true;
        rep->present = present;
        if (present) rep->digest = **stored;
      }
    }
    if (identical) {
      report.identical_skipped++;
      continue;
    }
    if (present) {
      // A different session holds the id: keep this one as a copy under the first free
      // "-imported-{n}" id. Longer numbers only make longer ids, so an id that breaks the
      // length limit ends the search; so does the last number an import gives.
      std::optional<std::string> copy_id;
      bool too_long = false;
      int64_t n = rep ? rep->next_copy : 1;
      for (; n <= kMaxCopyNumber && !copy_id; n++) {
        std::string candidate = record.id + "-imported-" + std::to_string(n);
        if (!model::is_valid_id(candidate)) {
          too_long = true;
          break;
        }
        auto used = is_taken(candidate);
        if (!used) return db_fail(used.error());
        if (!*used) copy_id = std::move(candidate);
      }
      if (rep) rep->next_copy = n;
      if (!copy_id) {
        skip(in.index, record.id,
             too_long ? std::string("a different session with this id is already stored, and no free id for a copy "
                                    "could be made from it")
                      : "a different session with this id is already stored, and every copy id up to \"" + record.id +
                            "-imported-" + std::to_string(kMaxCopyNumber) + "\" is taken");
        continue;
      }
      record.id = std::move(*copy_id);
      if (auto long_title = made->texts.find("title")) {
        record.title = std::string(*long_title);
        made->texts.erase("title");
      }
      record.title += " (imported)";
      report.imported_as_copies++;
    } else if (rep) {
      rep->known = false;  // read back once: what is stored now is this session as written
    }
    if (auto w = writer.write_head(record, ord, &made->texts); !w) return vq::fail(w.error());
    if (record.timeline) {
      // Entries straight from the text to their rows; a repeated id keeps its first occurrence.
      // This is the last reading of the timeline's text: long texts are decoded over it.
      int64_t seq = 1;
      std::optional<StoreError> failed;
      SessionMaker::Sink sink = [&](EntryRecord&& e, const TextsInPlace& texts) {
        TextsInPlace closed;
        const TextsInPlace* in_place = &texts;
        if (e.extra.contains(kInProgressMember)) {
          closed = texts;
          close_open_answer(e, &closed);
          in_place = &closed;
        }
        auto added = writer.add_entry(record.id, e, seq++, in_place);
        if (!added) {
          failed = added.error();
          return false;
        }
        report.entries += *added ? 1 : 0;
        return true;
      };
      SessionMaker::feed(in.text, made->timeline_at, sink, in_place);
      if (failed) return vq::fail(*failed);
    }
    report.left_out += made->left_out;
    report.imported++;
  }
  taken = db::Statement();
  if (auto c = tx->commit(); !c) return vq::fail(database_error(c.error()));

  // Both lists hold the first ones of their kind in file order: merged, they hold the first
  // ones overall, and one more than is listed tells where the unlisted ones begin.
  report.skipped_total = parsed.skipped_total + late_total;
  report.skipped = std::move(parsed.skipped);
  report.skipped.insert(report.skipped.end(), std::make_move_iterator(late.begin()), std::make_move_iterator(late.end()));
  std::stable_sort(report.skipped.begin(), report.skipped.end(),
                   [](const SkippedSession& a, const SkippedSession& b) { return a.index < b.index; });
  if (report.skipped_total > kSkippedListed) {
    const uint64_t first_unlisted = report.skipped[kSkippedListed].index;
    report.skipped.resize(kSkippedListed);
    report.skipped.push_back({first_unlisted, std::nullopt,
                              "and " + std::to_string(report.skipped_total - kSkippedListed) +
                                  " more elements were skipped; only the first " + std::to_string(kSkippedListed) +
                                  " are listed"});
  }
  return report;
}

vq::Result<ImportReport, StoreError> import_sessions(Store& store, std::string text) {
  auto parsed = parse_export(text);
  if (!parsed) return vq::fail(parsed.error());
  return import_parsed(store, std::move(*parsed), &text);
}

}  // namespace session_store
