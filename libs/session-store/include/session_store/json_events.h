// Reads JSON text as a stream of events while holding no more than the token being read and the
// nesting: what an export file of any shape costs to read is its own size and next to nothing
// more. (The JSON library's event reader keeps every bracket, comma and blank between two
// scalars, which in a long list of empty objects is the whole list.) It accepts exactly the
// texts the JSON library accepts, and its errors read "parse error at line L, column C: ..." as
// that library's do.
#pragma once

#include <clocale>
#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>
#include <string_view>
#include <vector>

namespace session_store::json_events {

// What a handler wants of a string value about to be read (see string_use below).
enum class StringUse {
  keep,      // handed over as text: string(std::string&)
  check,     // only checked: string() gets an empty text
  in_place,  // decoded over its own text where it stands: string_in_place(std::string_view)
};

// The handler's operations, each called once the token it reports has been read:
//   null(), boolean(bool), number_integer(int64_t), number_unsigned(uint64_t),
//   number_float(double, std::string_view lexeme), string(std::string&), key(std::string&),
//   start_object(), end_object(), start_array(), end_array().
// During start_object and start_array position() is the bracket's offset; during every other
// call it is the offset just after the token.
// A handler may also have `StringUse string_use(size_t raw_length)`, asked before each string
// value (not a key) with the length of its text between the quotes: a value it only needs to
// know is a string is then not built, and one it takes `in_place` (only where the reader was
// given the text as writable) is decoded over its own bytes, never longer than they are, and
// handed over as `string_in_place(std::string_view)`. What a later reading of those bytes would
// find is no longer JSON.
template <class Handler>
class Reader {
 public:
  Reader(std::string_view text, Handler& handler) : begin_(text.data()), end_(text.data() + text.size()), h_(handler) {}
  // `writable` is the text itself, which values taken in place overwrite.
  Reader(char* writable, size_t size, Handler& handler)
      : begin_(writable), end_(writable + size), h_(handler), writable_(writable) {}

  // Reads the whole text; false on the first error, which error() then describes. From `from`
  // on, and with `one_value` only the value there (what follows it is not read).
  bool read(size_t from = 0, bool one_value = false);
  const std::string& error() const { return error_; }
  size_t position() const { return pos_; }

 private:
  bool value();
  // Decodes the string token at p_ into `out`, or, without `out`, only checks it; with `over`,
  // writes it over its own bytes from there on and sets `over_end` past what it wrote.
  bool string_token(std::string* out, char* over = nullptr, char** over_end = nullptr);
  bool string_token(std::string& out) { return string_token(&out); }
  size_t raw_length() const;
  bool number();
  bool literal(std::string_view word);
  bool fail(const char* at, const std::string& what);
  void skip_blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  void at(const char* q) { pos_ = size_t(q - begin_); }

  const char* begin_;
  const char* end_;
  const char* p_ = nullptr;
  Handler& h_;
  size_t pos_ = 0;
  std::string error_;
  std::string buffer_;  // the string or key being read
  char* writable_ = nullptr;
};

namespace detail {

inline int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// The length of the UTF-8 sequence at `p` (RFC 3629's well-formed ranges); 0 when ill-formed.
inline size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  auto in = [&](size_t i, unsigned lo, unsigned hi) { return p + i < end && p[i] >= lo && p[i] <= hi; };
  const unsigned c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (c == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (c == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// Numbers are read in the C locale whatever the process's own is.
inline locale_t c_numeric_locale() {
  static const locale_t l = ::newlocale(LC_NUMERIC_MASK, "C", locale_t(0));
  return l;
}

}  // namespace detail

template <class Handler>
bool Reader<Handler>::fail(const char* at_char, const std::string& what) {
  size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < at_char && q < end_; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  error_ = "parse error at line " + std::to_string(line) + ", column " + std::to_string(at_char - line_start + 1) +
           ": " + what;
  return false;
}

template <class Handler>
bool Reader<Handler>::literal(std::string_view word) {
  if (size_t(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
    return fail(p_, "syntax error while parsing value - invalid literal");
  p_ += word.size();
  return true;
}

template <class Handler>
size_t Reader<Handler>::raw_length() const {
  const char* q = p_ + 1;
  while (q < end_ && *q != '"') q += *q == '\\' ? 2 : 1;
  return size_t(std::min(q, end_) - (p_ + 1));
}

template <class Handler>
bool Reader<Handler>::string_token(std::string* out, char* over, char** over_end) {
  if (out) out->clear();
  // Writing over the text stays behind reading it: no escape decodes to more bytes than it takes.
  char* w = over;
  auto put = [&](const char* from, size_t n) {
    if (out) {
      out->append(from, n);
    } else if (w) {
      if (w != from) std::memmove(w, from, n);
      w += n;
    }
  };
  auto put_char = [&](char c) { put(&c, 1); };
  const char* start = p_;
  ++p_;  // the opening quote
  for (;;) {
    const char* run = p_;
    while (p_ != end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++p_;
    }
    put(run, size_t(p_ - run));
    if (p_ == end_) return fail(start, "invalid string: missing closing quote");
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      if (over_end) *over_end = w;
      return true;
    }
    if (c < 0x20) return fail(p_, "invalid string: control character must be escaped");
    if (c >= 0x80) {
      const size_t n = detail::utf8_length(reinterpret_cast<const unsigned char*>(p_),
                                           reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return fail(p_, "invalid string: ill-formed UTF-8 byte");
      put(p_, n);
      p_ += n;
      continue;
    }
    // An escape.
    if (end_ - p_ < 2) return fail(start, "invalid string: missing closing quote");
    const char e = p_[1];
    p_ += 2;
    switch (e) {
      case '"': put_char('"'); break;
      case '\\': put_char('\\'); break;
      case '/': put_char('/'); break;
      case 'b': put_char('\b'); break;
      case 'f': put_char('\f'); break;
      case 'n': put_char('\n'); break;
      case 'r': put_char('\r'); break;
      case 't': put_char('\t'); break;
      case 'u': {
        auto code = [&](uint32_t& cp) {
          if (end_ - p_ < 4) return false;
          cp = 0;
          for (int i = 0; i < 4; i++) {
            const int d = detail::hex(p_[i]);
            if (d < 0) return false;
            cp = cp * 16 + uint32_t(d);
          }
          p_ += 4;
          return true;
        };
        uint32_t cp;
        if (!code(cp)) return fail(p_, "invalid string: '\\u' must be followed by 4 hex digits");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
            return fail(p_, "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
          p_ += 2;
          if (!code(low)) return fail(p_, "invalid string: '\\u' must be followed by 4 hex digits");
          if (low < 0xDC00 || low > 0xDFFF)
            return fail(p_, "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return fail(p_, "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
        }
        std::string bytes;
        detail::put_utf8(bytes, cp);
        put(bytes.data(), bytes.size());
        break;
      }
      default: return fail(p_ - 1, "invalid string: forbidden character after backslash");
    }
  }
}

template <class Handler>
bool Reader<Handler>::number() {
  const char* start = p_;
  auto digits = [&] {
    const char* q = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != q;
  };
  const bool minus = *p_ == '-';
  if (minus) ++p_;
  if (p_ == end_) return fail(p_, "invalid number; expected digit after '-'");
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    digits();
  } else {
    return fail(p_, "invalid number; expected digit after '-'");
  }
  bool integer = true;
  if (p_ != end_ && *p_ == '.') {
    integer = false;
    ++p_;
    if (!digits()) return fail(p_, "invalid number; expected digit after '.'");
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    integer = false;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digits()) return fail(p_, "invalid number; expected digit after exponent sign");
  }
  const std::string_view lexeme(start, size_t(p_ - start));
  if (integer) {
    // Whole numbers that do not fit 64 bits are read as floating point, as the library does.
    if (minus) {
      int64_t v;
      if (std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), v).ec == std::errc()) {
        at(p_);
        h_.number_integer(v);
        return true;
      }
    } else {
      uint64_t v;
      if (std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), v).ec == std::errc()) {
        at(p_);
        h_.number_unsigned(v);
        return true;
      }
    }
  }
  // Terminated, for the C library: on the stack unless the number is very long.
  char small[64];
  std::string large;
  const char* text = small;
  if (lexeme.size() < sizeof small) {
    lexeme.copy(small, lexeme.size());
    small[lexeme.size()] = '\0';
  } else {
    large.assign(lexeme);
    text = large.c_str();
  }
  char* stop = nullptr;
  const double d = ::strtod_l(text, &stop, detail::c_numeric_locale());
  if (!std::isfinite(d)) return fail(p_, "number overflow parsing '" + std::string(lexeme.substr(0, 40)) + "'");
  at(p_);
  h_.number_float(d, lexeme);
  return true;
}

template <class Handler>
bool Reader<Handler>::value() {
  if (p_ == end_) return fail(p_, "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal");
  switch (*p_) {
    case '"': {
      StringUse use = StringUse::keep;
      if constexpr (requires(Handler& h) { h.string_use(size_t(0)); }) use = h_.string_use(raw_length());
      if (use == StringUse::in_place && writable_) {
        char* first = writable_ + (p_ + 1 - begin_);
        char* last = nullptr;
        if (!string_token(nullptr, first, &last)) return false;
        at(p_);
        if constexpr (requires(Handler& h) { h.string_in_place(std::string_view()); })
          h_.string_in_place(std::string_view(first, size_t(last - first)));
        return true;
      }
      if (!string_token(use == StringUse::check ? nullptr : &buffer_)) return false;
      if (use == StringUse::check) buffer_.clear();
      at(p_);
      h_.string(buffer_);
      return true;
    }
    case 't':
      if (!literal("true")) return false;
      at(p_);
      h_.boolean(true);
      return true;
    case 'f':
      if (!literal("false")) return false;
      at(p_);
      h_.boolean(false);
      return true;
    case 'n':
      if (!literal("null")) return false;
      at(p_);
      h_.null();
      return true;
    default:
      if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number();
      return fail(p_, "syntax error while parsing value - invalid literal");
  }
}

template <class Handler>
bool Reader<Handler>::read(size_t from, bool one_value) {
  p_ = begin_ + std::min(from, size_t(end_ - begin_));
  // A byte order mark may lead, as the library allows.
  if (from == 0 && end_ - p_ >= 3 && static_cast<unsigned char>(p_[0]) == 0xEF &&
      static_cast<unsigned char>(p_[1]) == 0xBB && static_cast<unsigned char>(p_[2]) == 0xBF)
    p_ += 3;
  std::vector<char> open;  // '{' or '[' for every container being read
  bool want_value = true;
  for (;;) {
    skip_blanks();
    if (want_value) {
      if (p_ != end_ && (*p_ == '{' || *p_ == '[')) {
        const bool object = *p_ == '{';
        at(p_);
        if (object) h_.start_object();
        else h_.start_array();
        ++p_;
        skip_blanks();
        if (p_ != end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          at(p_);
          if (object) h_.end_object();
          else h_.end_array();
        } else {
          open.push_back(object ? '{' : '[');
          if (object) {
            if (p_ == end_ || *p_ != '"')
              return fail(p_, "syntax error while parsing object key - expected string literal");
            if (!string_token(buffer_)) return false;
            at(p_);
            h_.key(buffer_);
            skip_blanks();
            if (p_ == end_ || *p_ != ':')
              return fail(p_, "syntax error while parsing object separator - expected ':'");
            ++p_;
          }
          continue;  // the first member's or element's value
        }
      } else if (!value()) {
        return false;
      }
      want_value = false;
      continue;
    }
    // After a value: the end of the text, or what its container allows next.
    if (open.empty() && one_value) return true;
    if (open.empty()) {
      // A zero byte ends the text, as it does for the library (what follows is not read).
      if (p_ != end_ && *p_ != '\0')
        return fail(p_, "syntax error while parsing value - unexpected token; expected end of input");
      return true;
    }
    if (p_ == end_) return fail(p_, "syntax error - unexpected end of input");
    const char container = open.back();
    if (*p_ == ',') {
      ++p_;
      if (container == '{') {
        skip_blanks();
        if (p_ == end_ || *p_ != '"') return fail(p_, "syntax error while parsing object key - expected string literal");
        if (!string_token(buffer_)) return false;
        at(p_);
        h_.key(buffer_);
        skip_blanks();
        if (p_ == end_ || *p_ != ':') return fail(p_, "syntax error while parsing object separator - expected ':'");
        ++p_;
      }
      want_value = true;
      continue;
    }
    if (*p_ == (container == '{' ? '}' : ']')) {
      ++p_;
      open.pop_back();
      at(p_);
      if (container == '{') h_.end_object();
      else h_.end_array();
      continue;
    }
    return fail(p_, container == '{' ? "syntax error while parsing object - expected '}' or ','"
                                     : "syntax error while parsing array - expected ']' or ','");
  }
}

}  // namespace session_store::json_events
