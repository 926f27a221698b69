/*
 * Decodes UTF-8 by hand and builds text checks, trimming and shortening around it. The strict
 * decoder reports a malformed sequence as length 0, while the loose one always advances; scalars
 * runs either over a text and keeps byte positions, which trimming uses to cut the original. A
 * returned string_view refers to the caller's text, which must outlive it.
 */
#include "platform/utf8.h"

namespace platform::utf8 {

// Needs i < s.size(). Each continuation byte adds six bits: E2 82 AC gives 0x02, then 0x82, then
// 0x20AC, length 3. When 0 is returned, cp holds nothing usable.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms (C0 AF would give 0x2F), surrogates and values above 0x10FFFF.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

// Checks only the bit patterns, so ED A0 80 yields 0xD800 with length 3, where decode returns 0.
// Broken input yields 0xFFFD and length 1, so a loop still advances.
std::size_t decode_loose(std::string_view s, std::size_t i, char32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  const std::size_t len =
      c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 1) {
    cp = c;
    return 1;
  }
  cp = 0xFFFD;
  if (len == 0 || i + len > s.size()) return 1;
  char32_t v = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 1;
    v = (v << 6) | (cc & 0x3F);
  }
  cp = v;
  return len;
}

bool valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t len = decode(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 9 && c <= 13) || c == 32 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool contains_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are encoded as C2 followed by a byte of the same value.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

std::vector<Scalar> scalars(std::string_view s, Reading reading) {
  std::vector<Scalar> out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = 0;
    if (reading == Reading::Loose) {
      len = decode_loose(s, i, cp);
    } else if ((len = decode(s, i, cp)) == 0) {
      // One bad byte becomes one 0xFFFD, and decoding resumes at the next byte.
      cp = 0xFFFD;
      len = 1;
    }
    out.push_back({cp, i, len});
    i += len;
  }
  return out;
}

std::string_view trim_white_space(std::string_view s, Reading reading) {
  const auto sc = scalars(s, reading);
  std::size_t b = 0, e = sc.size();
  while (b < e && is_white_space(sc[b].cp)) ++b;
  while (e > b && is_white_space(sc[e - 1].cp)) --e;
  if (b == e) return {};
  return s.substr(sc[b].pos, sc[e - 1].pos + sc[e - 1].len - sc[b].pos);
}

std::string_view cut_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] exists because the text is longer than max_bytes. With 61 E2 82 AC and a limit of 3,
  // end backs off from 3 to 1 and only 61 is kept.
  std::size_t end = max_bytes;
  // Back off over continuation bytes to the lead byte of the character that does not fit.
  std::size_t steps = 0;
  while (end > 0 && steps < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
    ++steps;
  }
  if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end = max_bytes;  // not UTF-8 here: cut anywhere
  return text.substr(0, end);
}

std::string excerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The suffix adds three bytes beyond max_bytes.
  return std::string(cut_bytes(text, max_bytes)) + "\xE2\x80\xA6";
}

// Bytes from 0x80 up are untouched, so UTF-8 sequences stay intact.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace platform::utf8
