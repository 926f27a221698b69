// Strict UTF-8 decoding and the character classes the whole product agrees on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::utf8 {

// Decodes the scalar starting at s[i] into `cp` and returns its length in bytes; returns 0 for an
// invalid sequence (bad lead or continuation byte, truncated, overlong, surrogate, above U+10FFFF).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp);

// Decodes by the shape of the lead and continuation bytes only (overlong forms, surrogates and values
// above U+10FFFF pass). A malformed or truncated sequence yields U+FFFD of length 1, so every byte
// of any text belongs to exactly one scalar. Returns the length in bytes (at least 1).
std::size_t decode_loose(std::string_view s, std::size_t i, char32_t& cp);

// True when the whole text is well-formed UTF-8.
bool valid(std::string_view s);

// Unicode White_Space.
bool is_white_space(char32_t c);

// C0 controls, DEL and the C1 controls U+0080..U+009F.
bool is_control(char32_t c);

// True when the bytes hold a C0 control, DEL or a C1 control encoded as C2 80..C2 9F; works on any
// bytes, valid UTF-8 or not.
bool contains_control(std::string_view s);

// How a text of unknown quality is read into scalars: Strict takes only well-formed sequences (any
// other byte is U+FFFD of length 1); Loose reads as decode_loose does.
enum class Reading { Strict, Loose };

struct Scalar {
  char32_t cp;
  std::size_t pos, len;  // bytes
};

// Every scalar of the text with its byte position and length; together they cover every byte.
std::vector<Scalar> scalars(std::string_view s, Reading reading);

// The text without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view s, Reading reading);

// How much of an outside input an error text may quote.
inline constexpr std::size_t kExcerptBytes = 300;

// The text when it holds at most `max_bytes` bytes; otherwise its first bytes, cut before a
// character that would not fit whole, followed by "…".
std::string excerpt(std::string_view text, std::size_t max_bytes = kExcerptBytes);

// The longest start of the text of at most `max_bytes` bytes that does not split a character.
std::string_view cut_bytes(std::string_view text, std::size_t max_bytes);

// The text with ASCII letters in lower case; every other byte as it is (file names, host names).
std::string lower_ascii(std::string_view s);

}  // namespace platform::utf8
