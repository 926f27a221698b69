// The settings document: reading over the TOML parser's tree with the model's own messages,
// and a hand-written writer whose layout is fixed byte for byte.
// The document format is TOML 1.1; the packaged toml++ library parses TOML 1.0. Its
// header-only build with the newer language features switched on also reads 1.1 documents
// (newlines and trailing commas in inline tables, \e and \xHH escapes, times without seconds).
#undef TOML_HEADER_ONLY
#undef TOML_SHARED_LIB
// Both macros steer the preprocessing of the toml++ header, so they must stay above its include;
// defined later they would change nothing.
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_UNRELEASED_FEATURES 1
#include <toml++/toml.h>

#include <charconv>
#include <optional>
#include <cmath>
#include <sstream>

#include "platform/utf8.h"
#include "settings/endpoint.h"
#include "settings/settings.h"

namespace settings {

namespace {

// ---------------------------------------------------------------- decode errors

struct DecodeError {
  std::string message;
  toml::source_region where;  // begin.line == 0 when unknown
};

// The parser's line numbers start at 1, so a default-constructed region, whose line is 0, counts
// as having no position.
bool known(const toml::source_region& r) { return r.begin.line > 0; }

// Lines are counted from 1. A text with fewer lines gives an empty string rather than an error, so
// render can still print its frame.
std::string nth_line(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::size_t end = text.find('\n', start);
  std::string_view s = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // The split is on '\n' alone, so a CRLF file would otherwise leave a '\r' at the end of the
  // quoted source line.
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return std::string(s);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). A two-byte letter such as é
// adds 1, which keeps columns and markers in characters instead of bytes.
std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Line and column (in characters) of a byte of the text, as a one-character region.
toml::source_region region_at(std::string_view text, std::size_t offset) {
  // Clamping keeps both the loop and the later substr inside the text.
  if (offset > text.size()) offset = text.size();
  std::size_t line_start = 0, line = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  toml::source_region r;
  r.begin.line = static_cast<toml::source_index>(line);
  r.begin.column = static_cast<toml::source_index>(count_code_points(text.substr(line_start, offset - line_start)) + 1);
  // The region is empty, and render draws a single marker for a region without width.
  r.end = r.begin;
  return r;
}

// Byte offset of the `col`-th character (1-based) of the line, or its size past the end.
std::size_t byte_of_column(std::string_view s, std::size_t col) {
  std::size_t byte = 0;
  for (std::size_t chars = 1; chars < col && byte < s.size(); ++chars) {
    ++byte;
    while (byte < s.size() && (static_cast<unsigned char>(s[byte]) & 0xC0) == 0x80) ++byte;
  }
  return byte;
}

// Byte offset `n` characters before (negative) or after `from`, stopping at either end.
std::size_t step_chars(std::string_view s, std::size_t from, long n) {
  // The sign of n picks the loop. When the first one stops early at the start of the text, n is
  // still negative, so the second does not run. Each step moves over a whole UTF-8 character, so a
  // cut made at the result does not split one.
  std::size_t i = from;
  for (; n < 0 && i > 0; ++n) {
    --i;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  }
  for (; n > 0 && i < s.size(); --n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// How many characters of the offending line an error quotes on either side of the fault.
constexpr long kExcerptContext = 100;

// "TOML parse error at line L, column C", the source line, a marker under the span, the message.
std::string render(std::string_view text, const DecodeError& e) {
  // Without a position there is no source line to quote, so the message stands alone, still
  // redacted.
  if (!known(e.where)) return platform::utf8::excerpt(redact_userinfo_in_text(e.message));
  auto line = static_cast<std::size_t>(e.where.begin.line);
  auto col = static_cast<std::size_t>(e.where.begin.column);
  std::string src = nth_line(text, line);
  // The excerpt and the message must not repeat a password written into an address.
  std::string redacted = redact_userinfo_in_text(src);
  if (redacted != src) {
    // Keep the marker under the same text: shift it by what the redaction removed before it.
    std::size_t byte = 0;
    for (std::size_t chars = 1; chars < col && byte < src.size(); ++chars) {
      ++byte;
      while (byte < src.size() && (static_cast<unsigned char>(src[byte]) & 0xC0) == 0x80) ++byte;
    }
    // Both counts cover the text before the marker, first as written and then as redacted; their
    // difference is the shift. If column 30 has 29 characters before it and redaction leaves 22 of
    // them, the column becomes 30 - 29 + 22 = 23.
    std::size_t before_old = count_code_points(std::string_view(src).substr(0, byte));
    std::size_t before_new = count_code_points(redact_userinfo_in_text(std::string_view(src).substr(0, byte)));
    col = col - before_old + before_new;
    // The subtraction cannot wrap, because the loop above steps over at most col - 1 characters.
    // Only an incoming column of 0 can end up below 1 here.
    if (col < 1) col = 1;
    src = std::move(redacted);
  }
  // A span that covers several lines, or has no width, gets one caret. A span from column 5 to
  // column 9 on one line gets four.
  std::size_t width = 1;
  if (e.where.end.line == e.where.begin.line && e.where.end.column > e.where.begin.column) {
    width = static_cast<std::size_t>(e.where.end.column - e.where.begin.column);
  }
  // A long line is quoted around the fault only, so the error stays readable and small; the
  // heading keeps the real column.
  std::optional<std::size_t> real_col;
  {
    const std::size_t at = byte_of_column(src, col);
    const std::size_t from = step_chars(src, at, -kExcerptContext);
    const std::size_t to = step_chars(src, at, kExcerptContext);
    // True only if something was cut off on either side; a line that fits keeps its text and
    // column as they are.
    if (from > 0 || to < src.size()) {
      // The ellipsis is three bytes but one character, which is why the new column is counted in
      // characters.
      const std::string_view ellipsis = "\xE2\x80\xA6";
      std::string window = from > 0 ? std::string(ellipsis) : std::string();
      window.append(src, from, to - from);
      real_col = col;
      // Dropping the last to - at bytes leaves exactly what precedes the fault. For an ASCII line
      // of 500 characters with the fault at column 301, the window holds bytes 200 to 400 after an
      // ellipsis; 101 characters come before the fault, so the marker goes to column 102. This
      // must happen before the closing ellipsis is added, since the count runs back from the
      // window's end.
      col = count_code_points(window.substr(0, window.size() - (to - at))) + 1;
      if (to < src.size()) window += ellipsis;
      src = std::move(window);
      if (width > static_cast<std::size_t>(kExcerptContext)) width = static_cast<std::size_t>(kExcerptContext);
    }
  }
  std::size_t line_chars = count_code_points(src);
  // One place past the last character is allowed, so a fault at the end of a line is marked just
  // after its text.
  if (col > line_chars + 1) col = line_chars + 1;
  // Trims carets that would run beyond the text: with 10 characters, column 8 and width 5, the
  // width becomes 3. The second condition skips a marker already past the end, where the
  // subtraction would leave no caret at all.
  if (col - 1 + width > line_chars && line_chars >= col) width = line_chars - col + 1;
  std::string num = std::to_string(line);
  std::string gutter(num.size(), ' ');
  std::ostringstream out;
  out << "TOML parse error at line " << line << ", column " << real_col.value_or(col) << "\n";
  out << gutter << " |\n";
  out << num << " | " << src << "\n";
  out << gutter << " | " << std::string(col - 1, ' ') << std::string(width, '^') << "\n";
  out << platform::utf8::excerpt(redact_userinfo_in_text(e.message)) << "\n";
  return out.str();
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// Uses the shortest digits that read back as the same double. NaN and the infinities return early,
// or they would fall through to the ".0" rule and come out as "inf.0".
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, res.ptr);
  // Marks a whole number as a float: 3.0 is printed by to_chars as "3" and becomes "3.0", while
  // "1e+20" already shows what it is.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// What was found, as the "invalid type" messages name it.
std::string unexpected(const toml::node& n) {
  if (auto s = n.as_string()) return "string " + debug_quoted(s->get());
  if (auto i = n.as_integer()) return "integer `" + std::to_string(i->get()) + "`";
  if (auto f = n.as_floating_point()) return "floating point `" + float_text(f->get()) + "`";
  if (auto b = n.as_boolean()) return std::string("boolean `") + (b->get() ? "true" : "false") + "`";
  if (n.is_array()) return "sequence";
  return "map";  // tables and date-times
}

// Carries the node's own source region, so render can mark the offending value rather than its
// key.
DecodeError invalid_type(const toml::node& n, std::string_view expected) {
  return {"invalid type: " + unexpected(n) + ", expected " + std::string(expected), n.source()};
}

// ---------------------------------------------------------------- field decoders

using Fail = std::optional<DecodeError>;

// This reader and the scalar ones below return nullopt on success and an error otherwise, and they
// write to out only on success.
Fail read_text(const toml::node& n, std::string& out) {
  if (auto s = n.as_string()) {
    out = s->get();
    return std::nullopt;
  }
  return invalid_type(n, "a string");
}

// A key that is present always sets the optional, even when its string is empty; only an absent
// key leaves it unset, because the reader is then not called.
Fail read_opt_text(const toml::node& n, std::optional<std::string>& out) {
  std::string v;
  if (auto f = read_text(n, v)) return f;
  out = std::move(v);
  return std::nullopt;
}

Fail read_bool(const toml::node& n, bool& out) {
  if (auto b = n.as_boolean()) {
    out = b->get();
    return std::nullopt;
  }
  return invalid_type(n, "a boolean");
}

Fail read_u32(const toml::node& n, std::optional<std::uint32_t>& out) {
  if (auto i = n.as_integer()) {
    std::int64_t v = i->get();
    // The range is checked on the 64-bit value, before the cast; 4294967296 would otherwise turn
    // into 0 without notice.
    if (v < 0 || v > 4294967295LL) {
      return DecodeError{"invalid value: integer `" + std::to_string(v) + "`, expected u32", n.source()};
    }
    out = static_cast<std::uint32_t>(v);
    return std::nullopt;
  }
  return invalid_type(n, "u32");
}

// The choices come from kAllProtocols in its order, so the message follows any change to that
// list.
std::string unknown_variant(std::string_view given) {
  std::string m = "unknown variant `" + std::string(given) + "`, expected one of ";
  bool first = true;
  for (Protocol p : kAllProtocols) {
    if (!first) m += ", ";
    first = false;
    m += "`" + std::string(to_text(p)) + "`";
  }
  return m;
}

// Type names for the messages about an enumeration's table form. They differ from those of
// unexpected, which calls a table "map" and an array "sequence".
std::string_view kind_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::array: return "array";
    default: return "table";
  }
}

// Accepts a plain string or a table with exactly one key, where the key is the protocol's text.
// The key is checked before its value, so an unknown name is reported even if the value is wrong
// too.
Fail read_protocol(const toml::node& n, Protocol& out) {
  if (auto s = n.as_string()) {
    auto p = protocol_from_text(s->get());
    if (!p) return DecodeError{unknown_variant(s->get()), n.source()};
    out = *p;
    return std::nullopt;
  }
  if (auto t = n.as_table()) {
    // The table form of an enumeration value: { openai-chat = {} }.
    if (t->empty()) return DecodeError{"wanted exactly 1 element, found 0 elements", n.source()};
    if (t->size() > 1) return DecodeError{"wanted exactly 1 element, more than 1 element", n.source()};
    auto it = t->begin();  // the iterator owns the pair its dereference refers to
    const auto& [key, value] = *it;
    auto p = protocol_from_text(key.str());
    if (!p) return DecodeError{unknown_variant(key.str()), n.source()};
    // The value beside the protocol name may only be an empty table or an empty array. {
    // openai-chat = 1 } fails with "expected table, found integer".
    if (auto vt = value.as_table()) {
      if (!vt->empty()) return DecodeError{"expected empty table", value.source()};
    } else if (auto va = value.as_array()) {
      if (!va->empty()) return DecodeError{"expected empty array", value.source()};
    } else {
      return DecodeError{"expected table, found " + std::string(kind_name(value)), value.source()};
    }
    out = *p;
    return std::nullopt;
  }
  return DecodeError{"wanted string or table", n.source()};
}

// Field number in declaration order (0-9), or -1.
int profile_field(std::string_view key) {
  // This order is shared by the switch in read_profile_field, by kRequired and the seen flags in
  // read_profile, and by the positions of the array form. The four required fields must stay
  // first, and the 10 in the loops must match the number of names.
  static constexpr std::string_view kFields[] = {"id",           "name",   "protocol", "base_url", "model",
                                                 "language",     "uses_api_key", "preset", "runtime", "timeout_secs"};
  for (int i = 0; i < 10; ++i) {
    if (kFields[i] == key) return i;
  }
  return -1;
}

// Expects a number from profile_field or an array position below 10; any other number reports
// success and leaves the profile unchanged.
Fail read_profile_field(int field, const toml::node& n, ProviderProfile& p) {
  switch (field) {
    case 0: return read_text(n, p.id);
    case 1: return read_text(n, p.name);
    case 2: return read_protocol(n, p.protocol);
    case 3: return read_text(n, p.base_url);
    case 4: return read_text(n, p.model);
    case 5: return read_opt_text(n, p.language);
    case 6: return read_bool(n, p.uses_api_key);
    case 7: return read_opt_text(n, p.preset);
    case 8: return read_opt_text(n, p.runtime);
    case 9: return read_u32(n, p.timeout_secs);
  }
  return std::nullopt;
}

// A profile is either a table read by key or an array read by position. On failure p may be partly
// filled, so callers must drop it.
Fail read_profile(const toml::node& n, ProviderProfile& p) {
  static constexpr std::string_view kRequired[] = {"id", "name", "protocol", "base_url"};
  if (auto t = n.as_table()) {
    bool seen[4] = {false, false, false, false};
    for (const auto& [key, value] : *t) {  // keys iterate in ascending byte order
      int f = profile_field(key.str());
      // An unknown key is skipped without an error, and its value is not looked at.
      if (f < 0) continue;
      if (f < 4) seen[f] = true;
      if (auto e = read_profile_field(f, value, p)) return e;
    }
    // Runs after the values have been read, so a wrong type is reported ahead of a missing field.
    // If several are missing, the first in declaration order is named.
    for (int i = 0; i < 4; ++i) {
      if (!seen[i]) return DecodeError{"missing field `" + std::string(kRequired[i]) + "`", n.source()};
    }
    return std::nullopt;
  }
  if (auto a = n.as_array()) {
    for (std::size_t i = 0; i < 10; ++i) {
      // A short array is fine once the four required fields are there, and the rest keep their
      // defaults. With two elements the loop fails at i = 2, so the message gives the array's real
      // length. Elements after the tenth are ignored.
      if (i >= a->size()) {
        if (i < 4) {
          return DecodeError{"invalid length " + std::to_string(i) + ", expected struct ProviderProfile with 10 elements",
                             n.source()};
        }
        break;
      }
      if (auto e = read_profile_field(static_cast<int>(i), *a->get(i), p)) return e;
    }
    return std::nullopt;
  }
  // A date or time is answered as if it were a table that holds none of the required keys, instead
  // of with an "invalid type" message.
  if (n.is_date() || n.is_time() || n.is_date_time()) return DecodeError{"missing field `id`", n.source()};
  return invalid_type(n, "struct ProviderProfile");
}

// Keys that are absent keep the values s came with, and unknown keys are ignored. The table
// iterates by key, so with several faults the one reported is the first in key order, not the
// first in the document.
Fail read_settings(const toml::table& root, Settings& s) {
  // A document without the "profiles" key therefore yields an empty list, whatever the default
  // Settings holds.
  s.profiles.clear();
  for (const auto& [key, value] : root) {
    std::string_view k = key.str();
    Fail e;
    if (k == "profiles") {
      auto a = value.as_array();
      if (!a) return invalid_type(value, "a sequence");
      for (const auto& element : *a) {
        ProviderProfile p;
        if ((e = read_profile(element, p))) return e;
        s.profiles.push_back(std::move(p));
      }
    } else if (k == "active_chat") {
      e = read_opt_text(value, s.active_chat);
    } else if (k == "active_transcription") {
      e = read_opt_text(value, s.active_transcription);
    } else if (k == "auto_start_local") {
      e = read_bool(value, s.auto_start_local);
    } else if (k == "meeting_detect") {
      e = read_bool(value, s.meeting_detect);
    } else if (k == "setup_dismissed") {
      e = read_bool(value, s.setup_dismissed);
    }
    if (e) return e;
  }
  return std::nullopt;
}

// Turns the parser's description into the wording the model uses, keeping only the part that
// states the fault.
std::string parser_message(const toml::parse_error& err) {
  std::string d(err.description());
  // toml++ words a repeated key as a redefinition; the document format calls it a duplicate key.
  if (d.find("key-value pair") != std::string::npos && d.find("cannot redefine existing") != std::string::npos) {
    return "duplicate key";
  }
  constexpr std::string_view kPrefix = "Error while parsing ";
  if (d.rfind(kPrefix, 0) == 0) {
    auto colon = d.find(": ");
    // Cuts through the first ": ", so "Error while parsing string: bad escape" becomes "bad
    // escape". A description with the prefix but no colon is kept whole.
    if (colon != std::string::npos) d = d.substr(colon + 2);
  }
  return d;
}

// ---------------------------------------------------------------- writer

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool valid_utf8(std::string_view s) { return platform::utf8::valid(s); }

// A tab never counts, since TOML strings may hold it raw, and a line feed is forgiven only for the
// multi-line forms. A carriage return does count, which forces the escaped form.
bool has_control_except(std::string_view s, bool allow_lf) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || (allow_lf && c == '\n')) continue;
    if (is_control(c)) return true;
  }
  return false;
}

// With raw_lf the line feeds stay real line breaks, as a multi-line basic string allows. Every
// double quote is escaped in either mode, so the text cannot close its own string.
void escape_into(std::string& out, std::string_view s, bool raw_lf) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += raw_lf ? "\n" : "\\n"; break;
      default:
        if (is_control(c)) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
}

// Tries the forms in a fixed order and takes the first that can hold the text: basic, literal,
// multi-line basic, multi-line literal, then full escaping. A Windows path such as C:\x becomes
// 'C:\x', while text with both kinds of quote goes to the triple-quoted form. Reordering the tests
// would change the bytes written. The text must already be valid UTF-8, which encode_settings
// checks.
std::string toml_string(std::string_view s) {
  auto has = [&](std::string_view what) { return s.find(what) != std::string_view::npos; };
  bool lf = has("\n");
  if (!has("\"") && !has("\\") && !lf && !has_control_except(s, false)) {
    std::string out = "\"";
    escape_into(out, s, false);  // only tabs can need it here
    return out + "\"";
  }
  if (!has("'") && !lf && !has_control_except(s, false)) return "'" + std::string(s) + "'";
  // TOML drops a line break directly after an opening triple quote. Adding one here keeps a line
  // feed that begins the text from being lost on reading.
  std::string lead = lf ? "\n" : "";
  // Text with no run of three quotes can end in at most two, and TOML allows those right before
  // the closing three.
  if (!has("\\") && !has_control_except(s, true) && !has("\"\"\"")) {
    return "\"\"\"" + lead + std::string(s) + "\"\"\"";
  }
  // Reached, for example, by text with both a backslash and an apostrophe; a literal string needs
  // no escapes for either.
  if (!has_control_except(s, true) && !has("'''")) {
    return "'''" + lead + std::string(s) + "'''";
  }
  // The last resort takes any text, as a carriage return or another control character can only be
  // written as an escape.
  std::string out = lf ? "\"\"\"\n" : "\"";
  escape_into(out, s, lf);
  return out + (lf ? "\"\"\"" : "\"");
}

// The value is copied as it is, so it must already be TOML syntax: strings have to go through
// toml_string first.
void line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  out += value;
  out += '\n';
}

const char* boolean(bool b) { return b ? "true" : "false"; }

}  // namespace

// Checks syntax and types only; rules such as the form of an id or the range of a timeout belong
// to validate_settings. Errors come back as text already rendered and redacted.
vq::Result<Settings, std::string> decode_settings(std::string_view text) {
  // The byte order mark is removed first, so offsets, columns and quoted lines in the errors all
  // refer to the same text.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // Must run before toml::parse, which recurses into nested values and could exhaust the stack on
  // a very deep document.
  if (auto deep = toml_nesting_error(text)) {
    return vq::fail(render(text, DecodeError{deep->message, region_at(text, deep->offset)}));
  }
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& err) {
    return vq::fail(render(text, DecodeError{parser_message(err), err.source()}));
  }
  Settings s;
  if (auto e = read_settings(root, s)) return vq::fail(render(text, *e));
  return s;
}

// Returns the whole document or an error, never a partial text. Unset optional fields are left
// out, while booleans are written even when false.
vq::Result<std::string, std::string> encode_settings(const Settings& s) {
  const std::string kWriteFailed = "an error occurred when writing a value";
  // Text that is not UTF-8 cannot be written as TOML, and a file holding it would never load again.
  auto check = [](std::string_view t) { return valid_utf8(t); };
  if ((s.active_chat && !check(*s.active_chat)) || (s.active_transcription && !check(*s.active_transcription))) {
    return vq::fail(kWriteFailed);
  }
  std::string out;
  // An empty list needs its own line here, because the [[profiles]] blocks below appear only when
  // there are profiles.
  if (s.profiles.empty()) line(out, "profiles", "[]");
  if (s.active_chat) line(out, "active_chat", toml_string(*s.active_chat));
  if (s.active_transcription) line(out, "active_transcription", toml_string(*s.active_transcription));
  // All top-level keys must come before the first [[profiles]] header; after it, TOML would read
  // them as fields of that profile.
  line(out, "auto_start_local", boolean(s.auto_start_local));
  line(out, "meeting_detect", boolean(s.meeting_detect));
  line(out, "setup_dismissed", boolean(s.setup_dismissed));
  for (const auto& p : s.profiles) {
    // Each profile's text is checked before its block is added. The protocol is left out because
    // its text comes from to_text, not from the profile's own strings.
    for (const std::string* t : {&p.id, &p.name, &p.base_url, &p.model}) {
      if (!check(*t)) return vq::fail(kWriteFailed);
    }
    for (const auto* o : {&p.language, &p.preset, &p.runtime}) {
      if (*o && !check(**o)) return vq::fail(kWriteFailed);
    }
    out += "\n[[profiles]]\n";
    line(out, "id", toml_string(p.id));
    line(out, "name", toml_string(p.name));
    line(out, "protocol", toml_string(to_text(p.protocol)));
    line(out, "base_url", toml_string(p.base_url));
    line(out, "model", toml_string(p.model));
    if (p.language) line(out, "language", toml_string(*p.language));
    line(out, "uses_api_key", boolean(p.uses_api_key));
    if (p.preset) line(out, "preset", toml_string(*p.preset));
    if (p.runtime) line(out, "runtime", toml_string(*p.runtime));
    if (p.timeout_secs) line(out, "timeout_secs", std::to_string(*p.timeout_secs));
  }
  return out;
}

}  // namespace settings
