// Taking IPC command arguments out of the page's JSON payload, by key and JSON kind.
// Every failure carries the exact text the page receives as the rejection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace desktop::ipc {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Names what was sent, as in "invalid type: {found}, expected ...": "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"abc\"", "sequence" or "map".
std::string describe_found(const Json& value);

// Thrown while taking an argument: what() is the whole rejection text.
struct ArgumentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Thrown by a record reader: what() is the record's own detail ("missing field `x`").
struct RecordError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "invalid type: {found}, expected {expected}" as a RecordError.
RecordError invalid_type(const Json& found, std::string_view expected);

// A record argument kind: its description (the {expected} of a type error, e.g. "struct Rect")
// and a parse function that receives an object or an array and throws RecordError.
template <class T>
struct RecordKind {
  std::string description;
  std::function<T(const Json&)> parse;
};

// Reads the fields of a record given as an object (by key) or as an array (values in declared
// order). Unknown keys are ignored. Used inside RecordKind::parse functions.
class Fields {
 public:
  // `names` in declared order; the array form needs at least `min_array_len` values
  // (defaults to all of them) and at most names.size().
  Fields(const Json& value, std::string struct_name, std::vector<std::string> names,
         std::optional<std::size_t> min_array_len = std::nullopt);

  // The field's value, or nullptr when it is absent (an explicit null is returned as a null value).
  const Json* get(std::string_view name) const;
  bool present(std::string_view name) const;          // present and not null
  const Json& required(std::string_view name) const;  // "missing field `{name}`"

  double f64(std::string_view name) const;            // any number
  std::uint64_t u64(std::string_view name) const;
  std::uint32_t u32(std::string_view name) const;
  bool boolean(std::string_view name) const;
  std::string string(std::string_view name) const;
  // Absent or null give none.
  std::optional<std::string> optional_string(std::string_view name) const;
  std::optional<bool> optional_boolean(std::string_view name) const;
  std::optional<std::uint64_t> optional_u64(std::string_view name) const;
  std::optional<std::uint32_t> optional_u32(std::string_view name) const;
  std::optional<double> optional_f64(std::string_view name) const;

 private:
  Json object_;
};

// The arguments of one invocation. Every getter either returns the value or throws
// ArgumentError with the rejection text; take them in the order of the command's table row.
class Args {
 public:
  Args(std::string command, Json payload);

  const std::string& command() const { return command_; }
  const Json& payload() const { return payload_; }

  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> optional_flag(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  std::optional<std::vector<std::string>> optional_texts(std::string_view key) const;
  // Any JSON value, null included; only an absent key fails.
  Json any(std::string_view key) const;

  template <class T>
  T record(std::string_view key, const RecordKind<T>& kind) const {
    const Json& v = required(key);
    return parse_record(key, v, kind);
  }
  template <class T>
  std::optional<T> optional_record(std::string_view key, const RecordKind<T>& kind) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return parse_record(key, *v, kind);
  }
  template <class T>
  std::vector<T> records(std::string_view key, const RecordKind<T>& kind) const {
    const Json& v = required(key);
    if (!v.is_array()) wrong_type(key, v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const Json& element : v) out.push_back(parse_record(key, element, kind));
    return out;
  }

  // The rejection texts, for commands that check more than the kind.
  std::string missing_text(std::string_view key) const;
  std::string type_text(std::string_view key, const Json& found, std::string_view expected) const;
  std::string detail_text(std::string_view key, std::string_view detail) const;

 private:
  const Json* find(std::string_view key) const;
  const Json& required(std::string_view key) const;
  [[noreturn]] void wrong_type(std::string_view key, const Json& found, std::string_view expected) const;
  [[noreturn]] void bad_record(std::string_view key, std::string_view detail) const;

  template <class T>
  T parse_record(std::string_view key, const Json& v, const RecordKind<T>& kind) const {
    if (!v.is_object() && !v.is_array()) wrong_type(key, v, kind.description);
    try {
      return kind.parse(v);
    } catch (const RecordError& e) {
      bad_record(key, e.what());
    }
  }

  std::string command_;
  Json payload_;
};

}  // namespace desktop::ipc
