// A linear pass over a TOML document that measures how deep its keys, tables, arrays and
// inline tables nest, so that a document the recursive parser cannot take is refused first.
// It only has to be right for documents that parse; on malformed text it keeps going and the
// parser reports the fault.
#include <vector>

#include "settings/settings.h"

namespace settings {

namespace {

class Scanner {
 public:
  Scanner(std::string_view text, std::size_t max) : t_(text), max_(max) {}

  std::optional<TomlNestingError> run();

 private:
  struct Frame {
    bool array;
    std::size_t depth;  // the depth of the array or inline table itself
  };
  enum class Mode { LineStart, Key, Value, AfterValue };

  bool eof() const { return i_ >= t_.size(); }
  char c() const { return t_[i_]; }
  bool at(std::string_view s) const { return t_.substr(i_, s.size()) == s; }

  void skip_blanks() {
    while (!eof() && (c() == ' ' || c() == '\t')) ++i_;
  }
  void skip_comment() {
    if (!eof() && c() == '#') {
      while (!eof() && c() != '\n') ++i_;
    }
  }
  // Blanks, line ends and comments (inside arrays and inline tables).
  void skip_space() {
    for (;;) {
      skip_blanks();
      if (eof()) return;
      if (c() == '\n' || c() == '\r') {
        ++i_;
      } else if (c() == '#') {
        skip_comment();
      } else {
        return;
      }
    }
  }
  void skip_line() {
    while (!eof() && c() != '\n') {
      if (c() == '"' || c() == '\'') {
        skip_string();
      } else {
        ++i_;
      }
    }
  }
  // At a quote: the whole string, of any of the four kinds.
  void skip_string() {
    const char q = c();
    if (at(q == '"' ? "\"\"\"" : "'''")) {
      i_ += 3;
      while (!eof()) {
        if (q == '"' && c() == '\\') {
          i_ += 2;
        } else if (at(q == '"' ? "\"\"\"" : "'''")) {
          i_ += 3;
          // Up to two quotes right before the closing three belong to the string.
          for (int k = 0; k < 2 && !eof() && c() == q; ++k) ++i_;
          return;
        } else {
          ++i_;
        }
      }
      return;
    }
    ++i_;
    while (!eof() && c() != '\n') {
      if (q == '"' && c() == '\\') {
        i_ += 2;
        continue;
      }
      if (c() == q) {
        ++i_;
        return;
      }
      ++i_;
    }
  }
  // A (dotted) key up to one of `stops`; returns its number of parts, or max_ + 1 as soon as
  // it has more than max_ (with `error_at_` set there).
  std::size_t key_parts(std::string_view stops, std::size_t base) {
    std::size_t parts = 1;
    const std::size_t start = i_;
    while (!eof() && stops.find(c()) == std::string_view::npos) {
      if (c() == '"' || c() == '\'') {
        skip_string();
      } else {
        if (c() == '.' && base + ++parts > max_) {
          error_at_ = i_;
          return parts;
        }
        ++i_;
      }
    }
    if (i_ == start && !eof() && stops.find(c()) == std::string_view::npos) ++i_;
    return parts;
  }

  std::optional<TomlNestingError> fail(std::size_t at) const {
    return TomlNestingError{at, "keys and tables nest deeper than " + std::to_string(max_) + " levels"};
  }

  std::string_view t_;
  std::size_t max_;
  std::size_t i_ = 0;
  std::size_t error_at_ = 0;
};

std::optional<TomlNestingError> Scanner::run() {
  std::vector<Frame> stack;
  std::size_t table_depth = 0, value_depth = 0;
  Mode mode = Mode::LineStart;
  while (!eof()) {
    switch (mode) {
      case Mode::LineStart: {
        skip_space();
        if (eof()) break;
        if (c() == '[') {
          ++i_;
          if (!eof() && c() == '[') ++i_;
          skip_blanks();
          std::size_t parts = key_parts("]\n", 0);
          if (parts > max_) return fail(error_at_);
          table_depth = parts;
          skip_line();
          break;
        }
        mode = Mode::Key;
        break;
      }
      case Mode::Key: {
        const std::size_t base = stack.empty() ? table_depth : stack.back().depth;
        if (stack.empty()) {
          skip_blanks();
        } else {
          skip_space();
          if (!eof() && c() == '}') {
            ++i_;
            stack.pop_back();
            mode = Mode::AfterValue;
            break;
          }
        }
        std::size_t parts = key_parts(stack.empty() ? "=\n#" : "=\n#,}", base);
        if (base + parts > max_) return fail(error_at_);
        skip_blanks();
        if (!eof() && c() == '=') {
          ++i_;
          value_depth = base + parts;
          mode = Mode::Value;
        } else {
          mode = Mode::AfterValue;
        }
        break;
      }
      case Mode::Value: {
        if (!stack.empty() && stack.back().array) {
          skip_space();
        } else {
          skip_blanks();
        }
        if (eof()) break;
        const char ch = c();
        if (ch == '[') {
          if (value_depth + 1 > max_) return fail(i_);
          ++i_;
          stack.push_back({true, value_depth});
          value_depth += 1;
        } else if (ch == '{') {
          ++i_;
          stack.push_back({false, value_depth});
          mode = Mode::Key;
        } else if (ch == ']' && !stack.empty() && stack.back().array) {
          ++i_;
          stack.pop_back();
          mode = Mode::AfterValue;
        } else if (ch == '"' || ch == '\'') {
          skip_string();
          mode = Mode::AfterValue;
        } else {
          const std::size_t start = i_;
          while (!eof() && std::string_view(" \t\r\n,[]{}#").find(c()) == std::string_view::npos) ++i_;
          if (i_ == start && ch != '\n' && ch != '#') ++i_;
          mode = Mode::AfterValue;
        }
        break;
      }
      case Mode::AfterValue: {
        if (stack.empty()) {
          skip_line();
          mode = Mode::LineStart;
          break;
        }
        skip_space();
        if (eof()) break;
        const Frame top = stack.back();
        if (c() == ',') {
          ++i_;
          if (top.array) {
            value_depth = top.depth + 1;
            mode = Mode::Value;
          } else {
            mode = Mode::Key;
          }
        } else if (c() == (top.array ? ']' : '}')) {
          ++i_;
          stack.pop_back();
        } else if (top.array) {
          // A missing comma: read on as the next element.
          value_depth = top.depth + 1;
          mode = Mode::Value;
        } else {
          mode = Mode::Key;
        }
        break;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<TomlNestingError> toml_nesting_error(std::string_view text, std::size_t max_depth) {
  return Scanner(text, max_depth).run();
}

}  // namespace settings
