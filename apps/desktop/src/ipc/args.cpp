/*
 * Turns JSON into typed values and words the refusal when the kind does not fit. Args reads the
 * top-level payload of one command and throws ArgumentError, whose text names both argument and
 * command. Fields reads inside one record and throws RecordError with the bare detail, which
 * Args::parse_record catches and wraps, so both failures reach the page in one form.
 * describe_found supplies the "what was sent" half of the messages. A value of the wrong kind is
 * refused, not converted; only f64 is lenient and takes integers too.
 */
#include "ipc/args.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/utf8.h"

namespace desktop::ipc {
namespace {

// A text written the way the page's error texts quote it: in double quotes, with quotes,
// backslashes and control characters escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  // Read as unsigned: where char is signed, the bytes of a multi-byte UTF-8 character would be
  // negative, pass the c < 0x20 test and be escaped instead of copied.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, ec == std::errc() ? end : buf);
  // to_chars writes the shortest text that reads back as the same double, so 5.0 arrives as "5"
  // and gets ".0" to tell it from an integer. "1.5" and "1e+30" already show what they are.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe_found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    // The parser stores non-negative integers as unsigned. Read through int64_t,
    // 18446744073709551615 would print as -1.
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + format_float(v.get<double>()) + "`";
    // A short excerpt only: the text may be megabytes long.
    case Json::value_t::string: return "string " + quoted(platform::utf8::excerpt(v.get_ref<const std::string&>()));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unexpected value";
  }
}

RecordError invalid_type(const Json& found, std::string_view expected) {
  return RecordError("invalid type: " + describe_found(found) + ", expected " + std::string(expected));
}

// ---- Fields ----

Fields::Fields(const Json& value, std::string struct_name, std::vector<std::string> names,
               std::optional<std::size_t> min_array_len) {
  if (value.is_object()) {
    // The object form is taken as it is. A missing key shows only when a getter asks for it, and
    // names and min_array_len play no part.
    object_ = value;
    return;
  }
  if (!value.is_array()) throw invalid_type(value, "struct " + struct_name);
  const std::size_t n = value.size();
  // With four names and a minimum of three, an array of three or four values passes, while two or
  // five throw.
  const std::size_t min = min_array_len.value_or(names.size());
  if (n < min) {
    throw RecordError("invalid length " + std::to_string(n) + ", expected struct " + struct_name + " with " +
                      std::to_string(names.size()) + " elements");
  }
  if (n > names.size()) {
    throw RecordError("invalid length " + std::to_string(n) + ", expected fewer elements in array");
  }
  object_ = Json::object();
  // Rewritten as an object so that the getters need one kind of lookup. Names from n on get no
  // key, so they count as absent rather than null.
  for (std::size_t i = 0; i < n; ++i) object_[names[i]] = value[i];
}

// The pointer leads into object_, so it must not outlive this Fields.
const Json* Fields::get(std::string_view name) const {
  auto it = object_.find(std::string(name));
  return it == object_.end() ? nullptr : &*it;
}

bool Fields::present(std::string_view name) const {
  const Json* v = get(name);
  return v && !v->is_null();
}

// An explicit null passes here; the typed getters then refuse it as "invalid type: null" rather
// than as a missing field.
const Json& Fields::required(std::string_view name) const {
  const Json* v = get(name);
  if (!v) throw RecordError("missing field `" + std::string(name) + "`");
  return *v;
}

double Fields::f64(std::string_view name) const {
  const Json& v = required(name);
  if (!v.is_number()) throw invalid_type(v, "f64");
  // Integer kinds are converted, and beyond 2^53 they may be rounded to the nearest double.
  return v.get<double>();
}

namespace {
// Goes by the stored kind. A parsed -1 is an integer of the wrong range, hence "invalid value",
// while 5.0 is a float and gives "invalid type" although it is whole.
std::uint64_t to_u64(const Json& v, std::string_view expected) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    throw RecordError("invalid value: " + describe_found(v) + ", expected " + std::string(expected));
  }
  throw invalid_type(v, expected);
}
std::uint32_t to_u32(const Json& v) {
  std::uint64_t n = to_u64(v, "u32");
  // Checked before the cast, which would turn 4294967296 into 0.
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    throw RecordError("invalid value: " + describe_found(v) + ", expected u32");
  }
  return static_cast<std::uint32_t>(n);
}
}  // namespace

std::uint64_t Fields::u64(std::string_view name) const { return to_u64(required(name), "u64"); }
std::uint32_t Fields::u32(std::string_view name) const { return to_u32(required(name)); }

bool Fields::boolean(std::string_view name) const {
  const Json& v = required(name);
  if (!v.is_boolean()) throw invalid_type(v, "a boolean");
  return v.get<bool>();
}

std::string Fields::string(std::string_view name) const {
  const Json& v = required(name);
  if (!v.is_string()) throw invalid_type(v, "a string");
  return v.get<std::string>();
}

// Only absence and null are forgiven: a value of another kind still throws through string(). The
// other optional getters work alike.
std::optional<std::string> Fields::optional_string(std::string_view name) const {
  if (!present(name)) return std::nullopt;
  return string(name);
}
std::optional<bool> Fields::optional_boolean(std::string_view name) const {
  if (!present(name)) return std::nullopt;
  return boolean(name);
}
std::optional<std::uint64_t> Fields::optional_u64(std::string_view name) const {
  if (!present(name)) return std::nullopt;
  return u64(name);
}
std::optional<std::uint32_t> Fields::optional_u32(std::string_view name) const {
  if (!present(name)) return std::nullopt;
  return u32(name);
}
std::optional<double> Fields::optional_f64(std::string_view name) const {
  if (!present(name)) return std::nullopt;
  return f64(name);
}

// ---- Args ----

Args::Args(std::string command, Json payload) : command_(std::move(command)), payload_(std::move(payload)) {}

// For key `id` of command `open` the text ends in "command open missing required key id".
std::string Args::missing_text(std::string_view key) const {
  std::string k(key);
  return "invalid args `" + k + "` for command `" + command_ + "`: command " + command_ + " missing required key " + k;
}

std::string Args::type_text(std::string_view key, const Json& found, std::string_view expected) const {
  return detail_text(key, "invalid type: " + describe_found(found) + ", expected " + std::string(expected));
}

std::string Args::detail_text(std::string_view key, std::string_view detail) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(detail);
}

const Json* Args::find(std::string_view key) const {
  // In a payload that is not an object every key counts as absent, so required getters report a
  // missing key and optional ones give none.
  if (!payload_.is_object()) return nullptr;
  auto it = payload_.find(std::string(key));
  return it == payload_.end() ? nullptr : &*it;
}

const Json& Args::required(std::string_view key) const {
  const Json* v = find(key);
  if (!v) throw ArgumentError(missing_text(key));
  return *v;
}

void Args::wrong_type(std::string_view key, const Json& found, std::string_view expected) const {
  throw ArgumentError(type_text(key, found, expected));
}

void Args::bad_record(std::string_view key, std::string_view detail) const {
  throw ArgumentError(detail_text(key, detail));
}

std::string Args::text(std::string_view key) const {
  const Json& v = required(key);
  // wrong_type does not return, so the get below is reached with a string only. The other getters
  // rely on this as well.
  if (!v.is_string()) wrong_type(key, v, "a string");
  return v.get<std::string>();
}

std::optional<std::string> Args::optional_text(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) wrong_type(key, *v, "a string");
  return v->get<std::string>();
}

bool Args::flag(std::string_view key) const {
  const Json& v = required(key);
  if (!v.is_boolean()) wrong_type(key, v, "a boolean");
  return v.get<bool>();
}

std::optional<bool> Args::optional_flag(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) wrong_type(key, *v, "a boolean");
  return v->get<bool>();
}

namespace {
// Stops at the first element that is not a string, null included. For ["a", 5] the text says
// integer `5`, expected a string; it names the key but not the position.
std::vector<std::string> string_list(const Args& args, std::string_view key, const Json& v) {
  if (!v.is_array()) throw ArgumentError(args.type_text(key, v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    if (!e.is_string()) throw ArgumentError(args.type_text(key, e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}
}  // namespace

std::vector<std::string> Args::texts(std::string_view key) const { return string_list(*this, key, required(key)); }

std::optional<std::vector<std::string>> Args::optional_texts(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return string_list(*this, key, *v);
}

// Returns a copy, so the result may outlive this Args.
Json Args::any(std::string_view key) const { return required(key); }

}  // namespace desktop::ipc
