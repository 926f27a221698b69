// Diagnostic events: a target naming the module (`app_core::live`), a message and named
// fields. Written through spdlog; tests can capture them.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace diag {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string key;
  std::string value;

  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(v ? v : "") {}
  Field(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  template <class N, class = std::enable_if_t<std::is_arithmetic_v<N> && !std::is_same_v<N, bool>>>
  Field(std::string k, N v) : key(std::move(k)), value(format_number(v)) {}

 private:
  template <class N>
  static std::string format_number(N v) {
    if constexpr (std::is_floating_point_v<N>) {
      return format_double(static_cast<double>(v));
    } else {
      return std::to_string(v);
    }
  }
  static std::string format_double(double v);
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // "value of field key", or empty when absent.
  std::string field(std::string_view key) const;
};

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields);

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Error, t, m, f); }

// Collects every event emitted (from any thread) while it lives. Captures nest.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  std::vector<Event> with_target(std::string_view target) const;
  // Every event rendered as one line of text ("LEVEL target: message key=value ..."),
  // for checks that some text never appears anywhere.
  std::string all_text() const;

 private:
  struct Impl;
  Impl* impl_;
};

std::string render(const Event& e);

}  // namespace diag
