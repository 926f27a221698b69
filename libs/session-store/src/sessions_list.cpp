// The session list as JSON text written straight from the rows, compact for the page and
// pretty for the export file.
#include "session_store/sessions.h"

#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <new>

#include "platform/utf8.h"
#include "session_store/json_events.h"
#include "session_store/files.h"
#include "sessions_shared.h"

namespace session_store {

// ---- the list as text ----

namespace {

// A growing text written through a pointer: room for the worst case is made once per value,
// so the escaping loop needs no bounds checks of its own. Its room is reserved at once for what
// the text is expected to grow to, and only the part about to be written is made part of the
// string (and so touched): room reserved beyond it costs nothing, and the text is never copied
// into a larger block while it grows within that room. A text that outgrows it is moved as any
// string is.
class TextOut {
 public:
  explicit TextOut(size_t expected) {
    try {
      s_.reserve(std::max<size_t>(expected, 4096));
    } catch (const std::bad_alloc&) {
      s_.reserve(4096);  // the estimate was too much to ask for at once: grow as needed
    }
    advise();
  }
  size_t size() const { return n_; }
  void truncate(size_t n) { n_ = n; }
  char* room(size_t k) {
    if (s_.size() - n_ < k) expose(n_ + k);
    return s_.data() + n_;
  }
  void commit(char* end) { n_ = size_t(end - s_.data()); }
  void put(std::string_view v) {
    std::memcpy(room(v.size()), v.data(), v.size());
    n_ += v.size();
  }
  void put(char c) {
    *room(1) = c;
    n_++;
  }
  const char* data() const { return s_.data(); }
  std::string take() {
    s_.resize(n_);
    return std::move(s_);
  }

 private:
  void expose(size_t need) {
    if (need > s_.capacity()) {
      s_.reserve(std::max(need, s_.capacity() * 2));
      advise();
    }
    s_.resize(std::min(s_.capacity(), std::max(need, s_.size() + kStep)));
  }
  // A text of many megabytes in huge pages costs a few hundred page faults instead of some
  // ten thousand (where the system allows it).
  void advise() {
    if (s_.capacity() < kHugeBuffer) return;
    const uintptr_t page = uintptr_t(1) << 21;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(s_.data()) + page - 1) & ~(page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(s_.data()) + s_.capacity()) & ~(page - 1);
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
  static constexpr size_t kHugeBuffer = size_t(8) << 20;
  static constexpr size_t kStep = size_t(64) << 10;

  std::string s_;
  size_t n_ = 0;
};

// Bytes a JSON string holds as they are: printable ASCII other than the quote and the backslash.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; c++) t[size_t(c)] = c != '"' && c != '\\';
  return t;
}();

// True when none of the eight bytes needs attention (control, quote, backslash or non-ASCII).
inline bool plain_word(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const uint64_t control = (w - ones * 0x20) & ~w;
  const uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
  const uint64_t quote = (q - ones) & ~q, backslash = (b - ones) & ~b;
  return ((control | quote | backslash | w) & highs) == 0;
}

// Writes the text with the tree writer's escapes for a JSON string (UTF-8 kept, the short
// escapes, other control characters as \u00xx) at `o`, which has room for 6 bytes per byte;
// returns the end, or null when the text is not valid UTF-8.
char* escaped_at(char* o, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (!plain_word(w)) break;
      std::memcpy(o, p + i, 8);
      o += 8;
      i += 8;
    }
    while (i < n && kPlainByte[p[i]]) *o++ = char(p[i++]);
    if (i == n) break;
    const unsigned char c = p[i];
    if (c >= 0x80) {
      char32_t cp;
      const size_t len = platform::utf8::decode(s, i, cp);
      if (len == 0) return nullptr;
      std::memcpy(o, p + i, len);
      o += len;
      i += len;
      continue;
    }
    *o++ = '\\';
    switch (c) {
      case '"': *o++ = '"'; break;
      case '\\': *o++ = '\\'; break;
      case '\b': *o++ = 'b'; break;
      case '\f': *o++ = 'f'; break;
      case '\n': *o++ = 'n'; break;
      case '\r': *o++ = 'r'; break;
      case '\t': *o++ = 't'; break;
      default:
        *o++ = 'u';
        *o++ = '0';
        *o++ = '0';
        *o++ = kHex[c >> 4];
        *o++ = kHex[c & 15];
    }
    i++;
  }
  return o;
}

// The same as a JSON string, with its quotes.
char* string_at(char* o, std::string_view s) {
  *o++ = '"';
  if (!(o = escaped_at(o, s))) return nullptr;
  *o++ = '"';
  return o;
}

// The room `string_at` may need.
constexpr size_t string_room(std::string_view s) { return s.size() * 6 + 2; }

// A text longer than this is written piece by piece: the room made for it (six times its
// length, for the worst case) would otherwise be touched all at once.
constexpr size_t kLongText = 64 * 1024;

template <size_t N>
char* literal_at(char* o, const char (&text)[N]) {
  std::memcpy(o, text, N - 1);
  return o + N - 1;
}

char* int_at(char* o, int64_t v) { return std::to_chars(o, o + 20, v).ptr; }

bool put_string(TextOut& out, std::string_view s) {
  if (s.size() <= kLongText) {
    char* end = string_at(out.room(string_room(s)), s);
    if (!end) return false;
    out.commit(end);
    return true;
  }
  out.put('"');
  while (!s.empty()) {
    // A piece ends where a character does.
    size_t n = std::min(kLongText, s.size());
    while (n < s.size() && n > kLongText - 4 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
    char* end = escaped_at(out.room(n * 6), s.substr(0, n));
    if (!end) return false;
    out.commit(end);
    s.remove_prefix(n);
  }
  out.put('"');
  return true;
}

void put_int(TextOut& out, int64_t v) {
  char* o = out.room(24);
  out.commit(std::to_chars(o, o + 24, v).ptr);
}

// A column's text when it is stored as text. Nothing is converted, so a reader that comes
// after still sees the stored type.
bool text_column(sqlite3_stmt* st, int c, std::string_view& out) {
  if (sqlite3_column_type(st, c) != SQLITE_TEXT) return false;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
  out = p ? std::string_view(p, size_t(sqlite3_column_bytes(st, c))) : std::string_view();
  return true;
}

// NULL or text.
bool opt_text_column(sqlite3_stmt* st, int c, std::optional<std::string_view>& out) {
  if (sqlite3_column_type(st, c) == SQLITE_NULL) {
    out.reset();
    return true;
  }
  std::string_view v;
  if (!text_column(st, c, v)) return false;
  out = v;
  return true;
}

bool int_column(sqlite3_stmt* st, int c, int64_t& out) {
  if (sqlite3_column_type(st, c) != SQLITE_INTEGER) return false;
  out = sqlite3_column_int64(st, c);
  return true;
}

bool opt_int_column(sqlite3_stmt* st, int c, std::optional<int64_t>& out) {
  if (sqlite3_column_type(st, c) == SQLITE_NULL) {
    out.reset();
    return true;
  }
  int64_t v;
  if (!int_column(st, c, v)) return false;
  out = v;
  return true;
}

const json& empty_object() {
  static const json e = json::object();
  return e;
}

// A column holding a JSON object (extra): "{}" needs no parser; other text must be UTF-8 as
// every text column must. `parsed` holds what `out` points to when it is not the empty object.
bool extra_column(sqlite3_stmt* st, int c, json& parsed, const json*& out) {
  std::string_view v;
  if (!text_column(st, c, v)) return false;
  if (v == "{}") {
    out = &empty_object();
    return true;
  }
  if (!platform::utf8::valid(v)) return false;
  parsed = object_or_empty(v);
  out = &parsed;
  return true;
}

// Tells whether a stored JSON text is exactly what the tree writer writes for it (compact, the
// members of every object in ascending key order without repeats, the writer's escapes and
// number forms), so that it can be copied as it stands instead of built into a tree and
// written again: a stored value costs no more than its text.
class WriterForm {
 public:
  explicit WriterForm(std::string_view text) : text_(text) {}
  static bool check(std::string_view text, bool object) {
    if (text.empty() || (object && text.front() != '{')) return false;
    WriterForm f(text);
    json_events::Reader<WriterForm> reader(text, f);
    return reader.read() && f.ok_ && f.pos_ == text.size();
  }

  void null() { scalar("null"); }
  void boolean(bool b) { scalar(b ? "true" : "false"); }
  void number_integer(int64_t v) {
    char b[24];
    scalar(std::string_view(b, size_t(std::to_chars(b, b + sizeof b, v).ptr - b)));
  }
  void number_unsigned(uint64_t v) {
    char b[24];
    scalar(std::string_view(b, size_t(std::to_chars(b, b + sizeof b, v).ptr - b)));
  }
  void number_float(double v, std::string_view) { scalar(json(v).dump()); }
  void string(std::string& v) { scalar(quoted(v)); }
  void key(std::string& k) {
    Level& l = levels_.back();
    if (!l.first) expect(",");
    if (!l.first && !(l.last_key < k)) ok_ = false;
    l.first = false;
    expect(quoted(k));
    expect(":");
    l.last_key = k;
  }
  void start_object() { open('{', true); }
  void start_array() { open('[', false); }
  void end_object() { close("}"); }
  void end_array() { close("]"); }

 private:
  struct Level {
    bool object, first = true;
    std::string last_key;
  };
  static std::string quoted(const std::string& v) { return json(v).dump(-1, ' ', false, json::error_handler_t::replace); }
  void expect(std::string_view s) {
    if (!ok_ || text_.substr(pos_, s.size()) != s) {
      ok_ = false;
      return;
    }
    pos_ += s.size();
  }
  // An element of a list is preceded by a comma after the first.
  void element() {
    if (levels_.empty() || levels_.back().object) return;
    if (!levels_.back().first) expect(",");
    levels_.back().first = false;
  }
  void scalar(std::string_view s) {
    element();
    expect(s);
  }
  void open(char c, bool object) {
    element();
    expect(std::string_view(&c, 1));
    levels_.push_back(Level{object, true, std::string()});
  }
  void close(std::string_view s) {
    expect(s);
    levels_.pop_back();
  }

  std::string_view text_;
  size_t pos_ = 0;
  bool ok_ = true;
  std::vector<Level> levels_;
};

// Calls `each(key, member)` for every member of an object's text in the writer's form, with the
// member's whole text ("\"key\":value").
template <class Each>
void for_each_member(std::string_view text, Each each) {
  struct Walk {
    std::string_view text;
    Each& each;
    json_events::Reader<Walk>* reader = nullptr;
    int depth = 0;
    size_t start = 1;
    std::string name;
    void done() {
      const size_t end = reader->position();
      each(std::string_view(name), text.substr(start, end - start));
      start = end + 1;  // past the comma
    }
    void null() { if (depth == 1) done(); }
    void boolean(bool) { if (depth == 1) done(); }
    void number_integer(int64_t) { if (depth == 1) done(); }
    void number_unsigned(uint64_t) { if (depth == 1) done(); }
    void number_float(double, std::string_view) { if (depth == 1) done(); }
    void string(std::string&) { if (depth == 1) done(); }
    void key(std::string& k) {
      if (depth == 1) name = k;
    }
    void start_object() { depth++; }
    void start_array() { depth++; }
    void end_object() {
      if (--depth == 1) done();
    }
    void end_array() {
      if (--depth == 1) done();
    }
  } walk{text, each, nullptr, 0, 1, std::string()};
  json_events::Reader<Walk> reader(text, walk);
  walk.reader = &reader;
  (void)reader.read();
}

// One member of an object as a row gives it; `key` is written as it stands ("\"at\":").
struct Member {
  enum Kind { kText, kInt, kBool, kValue, kTimeline, kRaw };
  std::string_view key;
  Kind kind = kText;
  std::string_view text = {};
  int64_t number = 0;
  const json* value = nullptr;
  std::string_view name() const { return key.substr(1, key.size() - 3); }
};

// What writing one session came to.
enum class Written { ok, slow, failed };

template <class Timeline>
Written put_member(TextOut& out, const Member& m, Timeline& timeline) {
  out.put(m.key);
  switch (m.kind) {
    case Member::kText:
      if (!put_string(out, m.text)) return Written::slow;
      break;
    case Member::kInt: put_int(out, m.number); break;
    case Member::kBool: out.put(m.number ? std::string_view("true") : std::string_view("false")); break;
    case Member::kValue: out.put(m.value->dump()); break;
    case Member::kRaw: out.put(m.text); break;
    case Member::kTimeline: return timeline();
  }
  return Written::ok;
}

// Writes an object of members given in ascending key order, merged with the stored extra
// members (already in key order); a known member is never replaced, as in the tree writer.
template <class Timeline>
Written put_object(TextOut& out, const Member* members, size_t n, const json& extra, Timeline&& timeline) {
  out.put('{');
  if (extra.empty()) {
    for (size_t k = 0; k < n; k++) {
      if (k) out.put(',');
      if (Written w = put_member(out, members[k], timeline); w != Written::ok) return w;
    }
    out.put('}');
    return Written::ok;
  }
  bool first = true;
  auto ex = extra.begin();
  const auto ex_end = extra.end();
  size_t k = 0;
  while (k < n || ex != ex_end) {
    if (ex != ex_end && k < n && ex.key() == members[k].name()) {
      ++ex;
      continue;
    }
    if (!first) out.put(',');
    first = false;
    if (ex != ex_end && (k == n || std::string_view(ex.key()) < members[k].name())) {
      put_string(out, ex.key());
      out.put(':');
      out.put(ex.value().dump());
      ++ex;
      continue;
    }
    if (Written w = put_member(out, members[k++], timeline); w != Written::ok) return w;
  }
  out.put('}');
  return Written::ok;
}

// The same, with the stored extra members given as their text in the writer's form: each is
// copied as it stands.
template <class Timeline>
Written put_object_text(TextOut& out, const Member* members, size_t n, std::string_view extra, Timeline&& timeline) {
  out.put('{');
  bool first = true;
  size_t k = 0;
  Written result = Written::ok;
  auto known_before = [&](const std::string_view* key) {
    while (result == Written::ok && k < n && (!key || members[k].name() < *key)) {
      if (!first) out.put(',');
      first = false;
      result = put_member(out, members[k++], timeline);
    }
  };
  for_each_member(extra, [&](std::string_view key, std::string_view member) {
    known_before(&key);
    if (result != Written::ok || (k < n && members[k].name() == key)) return;  // a known member wins
    if (!first) out.put(',');
    first = false;
    out.put(member);
  });
  known_before(nullptr);
  if (result != Written::ok) return result;
  out.put('}');
  return Written::ok;
}

// A stored JSON object (extra): none when it is "{}", the text when it can be copied as it
// stands, otherwise the tree it parses to in `parsed`.
struct StoredObject {
  bool empty = true;
  std::string_view text;  // in the writer's form
  const json* tree = nullptr;
};
bool stored_object(sqlite3_stmt* st, int c, json& parsed, StoredObject& out) {
  std::string_view v;
  if (!text_column(st, c, v)) return false;
  out = StoredObject{};
  if (v == "{}") return true;
  if (WriterForm::check(v, true)) {
    out.empty = false;
    out.text = v;
    return true;
  }
  const json* tree = nullptr;
  if (!extra_column(st, c, parsed, tree)) return false;
  out.empty = tree->empty();
  out.tree = tree;
  return true;
}

template <class Timeline>
Written put_stored_object(TextOut& out, const Member* members, size_t n, const StoredObject& extra,
                          Timeline&& timeline) {
  if (!extra.empty && !extra.tree) return put_object_text(out, members, n, extra.text, timeline);
  return put_object(out, members, n, extra.tree ? *extra.tree : empty_object(), timeline);
}

// The columns of the sessions statement by name; -1 where one is missing.
struct SessionColumns {
  int id, has, extra, prefs, kind, title, desc, status, created, lang, model, autogen, save, instr, started, ended,
      app, mid;
  bool complete() const {
    for (int c : {id, has, extra, prefs, kind, title, desc, status, created, lang, model, autogen, save, instr, started,
                  ended, app, mid})
      if (c < 0) return false;
    return true;
  }
};

class ListWriter {
 public:
  ListWriter(db::Statement& sessions, db::Statement& entries) : sessions_(sessions), entries_(entries) {
    auto c = [&](const char* name) { return sessions.column_index(name); };
    cols_ = {c("id"),         c("has_timeline"), c("extra"),        c("answer_prefs"), c("kind"),
             c("title"),      c("description"),  c("status"),       c("created_at"),   c("language"),
             c("model"),      c("auto_generate"), c("save_transcript"), c("instructions"), c("started_at"),
             c("ended_at"),   c("meeting_app"),  c("meeting_id")};
  }

  // Writes the session the sessions statement stands on. `slow` asks for the tree reader,
  // which gives the same text or tells why the row cannot be read.
  Written session(TextOut& out) {
    if (!cols_.complete()) return Written::slow;
    sqlite3_stmt* st = sessions_.handle();
    const SessionColumns& c = cols_;
    std::string_view id, kind, title, desc, status, lang, model, instr, prefs_text;
    std::optional<std::string_view> app;
    int64_t has, created, autogen, save;
    std::optional<int64_t> started, ended, mid;
    json extra_value;
    StoredObject extra;
    if (!text_column(st, c.id, id) || !int_column(st, c.has, has) || !stored_object(st, c.extra, extra_value, extra) ||
        !text_column(st, c.prefs, prefs_text) || !text_column(st, c.kind, kind) || !text_column(st, c.title, title) ||
        !text_column(st, c.desc, desc) || !text_column(st, c.status, status) || !int_column(st, c.created, created) ||
        !text_column(st, c.lang, lang) || !text_column(st, c.model, model) || !int_column(st, c.autogen, autogen) ||
        !int_column(st, c.save, save) || !text_column(st, c.instr, instr) || !opt_int_column(st, c.started, started) ||
        !opt_int_column(st, c.ended, ended) || !opt_int_column(st, c.mid, mid) || !opt_text_column(st, c.app, app))
      return Written::slow;
    if (!platform::utf8::valid(prefs_text)) return Written::slow;
    // Copied as it stands when it is in the writer's form; otherwise read as the tree reader does.
    const bool prefs_raw = WriterForm::check(prefs_text, false);
    const json prefs = prefs_raw ? json() : value_or_null(prefs_text);

    std::array<Member, 17> m;
    size_t n = 0;
    auto text = [&](std::string_view key, std::string_view v) { m[n++] = Member{key, Member::kText, v}; };
    auto number = [&](std::string_view key, int64_t v) { m[n++] = Member{key, Member::kInt, {}, v}; };
    auto flag = [&](std::string_view key, int64_t v) { m[n++] = Member{key, Member::kBool, {}, v != 0}; };
    if (prefs_raw) m[n++] = Member{"\"answerPrefs\":", Member::kRaw, prefs_text};
    else m[n++] = Member{"\"answerPrefs\":", Member::kValue, {}, 0, &prefs};
    flag("\"autoGenerate\":", autogen);
    number("\"createdAt\":", created);
    text("\"description\":", desc);
    if (ended) number("\"endedAt\":", *ended);
    text("\"id\":", id);
    text("\"instructions\":", instr);
    text("\"language\":", lang);
    if (app) text("\"meetingApp\":", *app);
    if (mid) number("\"meetingId\":", *mid);
    text("\"model\":", model);
    flag("\"saveTranscript\":", save);
    if (started) number("\"startedAt\":", *started);
    text("\"status\":", status);
    if (has != 0) m[n++] = Member{"\"timeline\":", Member::kTimeline};
    text("\"title\":", title);
    text("\"type\":", kind);
    return put_stored_object(out, m.data(), n, extra, [&] { return timeline(out, id); });
  }

  StoreError error;  // set when writing failed

 private:
  Written timeline(TextOut& out, std::string_view session_id) {
    sqlite3_stmt* st = entries_.handle();
    sqlite3_reset(st);
    sqlite3_bind_text64(st, 1, session_id.empty() ? "" : session_id.data(), session_id.size(), SQLITE_STATIC,
                        SQLITE_UTF8);
    struct Done {
      sqlite3_stmt* st;
      ~Done() { sqlite3_reset(st); }
    } done{st};
    out.put('[');
    bool first = true;
    json extra_value;
    auto no_timeline = [] { return Written::ok; };
    for (;;) {
      auto row = entries_.step();
      if (!row) {
        error = database_error(row.error());
        return Written::failed;
      }
      if (!*row) break;
      std::string_view id, kind;
      std::optional<std::string_view> text, question, answer, source;
      int64_t at;
      std::optional<int64_t> reported;
      StoredObject extra;
      if (!text_column(st, 0, id) || !int_column(st, 1, at) || !text_column(st, 2, kind) ||
          !opt_text_column(st, 3, text) || !opt_text_column(st, 4, question) || !opt_text_column(st, 5, answer) ||
          !opt_text_column(st, 6, source) || !opt_int_column(st, 7, reported) ||
          !stored_object(st, 8, extra_value, extra))
        return Written::slow;
      if (!first) out.put(',');
      first = false;
      auto is_long = [](const std::optional<std::string_view>& v) { return v && v->size() > kLongText; };
      if (extra.empty && !is_long(text) && !is_long(question) && !is_long(answer) && !is_long(source) &&
          kind.size() <= kLongText) {
        // The common entry, in key order without a merge, with room made once.
        auto room = [](const std::optional<std::string_view>& v) { return v ? string_room(*v) + 12 : 0; };
        char* o = out.room(string_room(id) + string_room(kind) + room(answer) + room(question) + room(source) +
                           room(text) + 64);
        *o++ = '{';
        if (answer) {
          o = literal_at(o, "\"answer\":");
          if (!(o = string_at(o, *answer))) return Written::slow;
          *o++ = ',';
        }
        o = int_at(literal_at(o, "\"at\":"), at);
        if (!(o = string_at(literal_at(o, ",\"id\":"), id))) return Written::slow;
        if (!(o = string_at(literal_at(o, ",\"kind\":"), kind))) return Written::slow;
        if (question && !(o = string_at(literal_at(o, ",\"question\":"), *question))) return Written::slow;
        if (reported) o = *reported != 0 ? literal_at(o, ",\"reported\":true") : literal_at(o, ",\"reported\":false");
        if (source && !(o = string_at(literal_at(o, ",\"source\":"), *source))) return Written::slow;
        if (text && !(o = string_at(literal_at(o, ",\"text\":"), *text))) return Written::slow;
        *o++ = '}';
        out.commit(o);
        continue;
      }
      std::array<Member, 8> m;
      size_t n = 0;
      if (answer) m[n++] = Member{"\"answer\":", Member::kText, *answer};
      m[n++] = Member{"\"at\":", Member::kInt, {}, at};
      m[n++] = Member{"\"id\":", Member::kText, id};
      m[n++] = Member{"\"kind\":", Member::kText, kind};
      if (question) m[n++] = Member{"\"question\":", Member::kText, *question};
      if (reported) m[n++] = Member{"\"reported\":", Member::kBool, {}, *reported != 0};
      if (source) m[n++] = Member{"\"source\":", Member::kText, *source};
      if (text) m[n++] = Member{"\"text\":", Member::kText, *text};
      if (Written w = put_stored_object(out, m.data(), n, extra, no_timeline); w != Written::ok) return w;
    }
    out.put(']');
    return Written::ok;
  }

  db::Statement& sessions_;
  db::Statement& entries_;
  SessionColumns cols_;
};

// The last listing's size: the next one makes about that much room at once.
std::atomic<size_t> last_list_bytes{0};
std::atomic<size_t> last_pretty_bytes{0};

// What a listing is expected to grow to: the last one's size, or else a generous multiple of the
// database with its log (the text of a session is about the size of its rows; room reserved
// and not written costs nothing), at most 1 GiB at once.
size_t expected_bytes(const Store& store, const std::atomic<size_t>& last, size_t times) {
  const size_t known = last.load(std::memory_order_relaxed);
  if (known) return known + known / 16;
  size_t bytes = 0;
  for (const char* suffix : {"", "-wal"}) {
    struct stat st;
    if (::stat((store.data_dir / (std::string(kDatabaseName) + suffix)).c_str(), &st) == 0) bytes += size_t(st.st_size);
  }
  return std::min(bytes * times + (size_t(64) << 10), size_t(1) << 30);
}

// Writes every readable session in list order at the end of `out` as its compact text (a comma
// before each but the first when `separate`), calling `each(start)` once each is written, with
// its offset in `out`.
template <class Each>
vq::Result<void, StoreError> write_sessions(Store& store, std::vector<UnreadableSession>* unreadable, TextOut& out,
                                            bool separate, Each each) {
  // The order first, each row then by itself: sorting whole rows would copy the longest of
  // them (a title of many megabytes) into the sorter.
  auto order = store.conn.prepare("SELECT rowid FROM sessions ORDER BY ord DESC, created_at DESC");
  if (!order) return vq::fail(database_error(order.error()));
  auto sessions = store.conn.prepare("SELECT * FROM sessions WHERE rowid = ?1");
  if (!sessions) return vq::fail(database_error(sessions.error()));
  auto entries = store.conn.prepare(kSelectEntries);
  if (!entries) return vq::fail(database_error(entries.error()));
  ListWriter writer(*sessions, *entries);
  bool first = true;
  for (;;) {
    auto next = order->step();
    if (!next) return vq::fail(database_error(next.error()));
    if (!*next) break;
    if (auto b = sessions->bind_all({int64_t(sqlite3_column_int64(order->handle(), 0))}); !b)
      return vq::fail(database_error(b.error()));
    auto row = sessions->step();
    if (!row) return vq::fail(database_error(row.error()));
    if (!*row) continue;
    const size_t start = out.size();
    if (!first && separate) out.put(',');
    const size_t body = out.size();
    Written w = writer.session(out);
    if (w == Written::failed) return vq::fail(writer.error);
    if (w == Written::slow) {
      // Something out of the ordinary: the tree reader writes it or says why it cannot.
      out.truncate(start);
      auto r = session_from_row(store.conn, *sessions);
      if (!r) {
        if (r.error().code != 0 && !db::is_no_rows(r.error())) return vq::fail(database_error(r.error()));
        if (unreadable) unreadable->push_back({lossy_id(*sessions), r.error().message});
        continue;
      }
      if (!first && separate) out.put(',');
      out.put(model::session_to_json(*r).dump());
    }
    first = false;
    each(body);
  }
  return {};
}

// Compact JSON text (as the tree writer writes it) in the tree writer's pretty form: an indent
// of two spaces per level, starting at `level`. First measured, then written with no further
// checks: the text is one session, still in the cache.
class Indenter {
 public:
  explicit Indenter(int level) : base_(level) {}

  size_t measure(std::string_view compact) const {
    size_t n = 0;
    walk(compact, [&](const char*, size_t len) { n += len; }, [&](char) { n++; }, [&](int level) { n += 1 + 2 * size_t(level); });
    return n;
  }

  char* write(char* o, std::string_view compact) const {
    walk(
        compact,
        [&](const char* p, size_t len) {
          std::memcpy(o, p, len);
          o += len;
        },
        [&](char c) { *o++ = c; },
        [&](int level) {
          *o++ = '\n';
          std::memset(o, ' ', 2 * size_t(level));
          o += 2 * size_t(level);
        });
    return o;
  }

 private:
  template <class Copy, class Put, class Newline>
  void walk(std::string_view compact, Copy copy, Put put, Newline newline) const {
    const char* p = compact.data();
    const char* const end = p + compact.size();
    int level = base_;
    while (p < end) {
      const char* run = p;
      // Numbers, literals and strings go as they are; only the punctuation between them changes.
      while (p < end && *p != '"' && *p != '{' && *p != '[' && *p != '}' && *p != ']' && *p != ',' && *p != ':') p++;
      if (p > run) copy(run, size_t(p - run));
      if (p == end) break;
      switch (*p) {
        case '"': {
          const char* q = p + 1;
          for (;;) {  // the closing quote: one not escaped by an odd run of backslashes
            q = static_cast<const char*>(std::memchr(q, '"', size_t(end - q)));
            if (!q) {
              q = end - 1;
              break;
            }
            const char* b = q;
            while (b > p + 1 && b[-1] == '\\') b--;
            if ((q - b) % 2 == 0) break;
            q++;
          }
          copy(p, size_t(q - p) + 1);
          p = q + 1;
          continue;
        }
        case '{':
        case '[':
          if (p + 1 < end && (p[1] == '}' || p[1] == ']')) {
            copy(p, 2);
            p += 2;
            continue;
          }
          put(*p);
          newline(++level);
          break;
        case '}':
        case ']':
          newline(--level);
          put(*p);
          break;
        case ',':
          put(',');
          newline(level);
          break;
        default:  // ':'
          put(':');
          put(' ');
      }
      p++;
    }
  }

  int base_;
};

}  // namespace

vq::Result<std::string, StoreError> list_sessions_text(Store& store, std::vector<UnreadableSession>* unreadable) {
  TextOut out(expected_bytes(store, last_list_bytes, 2));
  out.put('[');
  if (auto r = write_sessions(store, unreadable, out, true, [](size_t) {}); !r) return vq::fail(r.error());
  out.put(']');
  last_list_bytes.store(out.size(), std::memory_order_relaxed);
  return out.take();
}

std::string indent_json_text(std::string_view compact, int level) {
  const Indenter indent(level);
  std::string out(indent.measure(compact), '\0');
  indent.write(out.data(), compact);
  return out;
}

vq::Result<std::string, StoreError> list_sessions_pretty_text(Store& store, std::string_view before,
                                                              std::string_view after, int level, uint64_t* count,
                                                              std::vector<UnreadableSession>* unreadable) {
  TextOut out(expected_bytes(store, last_pretty_bytes, 3));
  out.put(before);
  TextOut one(1 << 16);  // each session's compact text, in turn
  const Indenter indent(level + 1);
  uint64_t n = 0;
  out.put('[');
  auto r = write_sessions(store, unreadable, one, false, [&](size_t start) {
    const std::string_view compact(one.data() + start, one.size() - start);
    const size_t room = indent.measure(compact);
    char* o = out.room(room + 2 + 2 * size_t(level + 1));
    if (n++) *o++ = ',';
    *o++ = '\n';
    std::memset(o, ' ', 2 * size_t(level + 1));
    o += 2 * size_t(level + 1);
    out.commit(indent.write(o, compact));
    one.truncate(0);
  });
  if (!r) return vq::fail(r.error());
  if (n) {
    out.put('\n');
    out.put(std::string(2 * size_t(level), ' '));
  }
  out.put(']');
  out.put(after);
  if (count) *count = n;
  last_pretty_bytes.store(out.size(), std::memory_order_relaxed);
  return out.take();
}

}  // namespace session_store
