/*
 * Checks the UTF-8 helpers by feeding them literal byte strings and comparing the results with
 * values worked out by hand. Strict decoding and validation refuse overlong forms, surrogates and
 * truncated sequences, while the loose reading goes by the shape of the bytes alone. The later
 * tests build on that difference: the same bytes split into scalars and trim differently under
 * each reading. The tests share no state and can run in any order.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::utf8::contains_control;
using platform::utf8::decode;
using platform::utf8::decode_loose;
using platform::utf8::is_control;
using platform::utf8::is_white_space;
using platform::utf8::Reading;
using platform::utf8::scalars;
using platform::utf8::trim_white_space;
using platform::utf8::valid;

TEST(Utf8, ValidityOfWellAndIllFormedTexts) {
  struct Case {
    // A std::string rather than a char pointer, so that the case with an embedded NUL keeps all
    // three of its bytes.
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},                // 2-byte
      {"\xE2\x82\xAC", true},               // U+20AC, 3-byte
      {"\xF0\x9F\x98\x80", true},           // U+1F600, 4-byte
      {"\xF4\x8F\xBF\xBF", true},           // U+10FFFF, the last scalar
      {"\x80", false},                      // lone continuation byte
      {"\xC3", false},                      // truncated
      {"\xE2\x82", false},                  // truncated
      {"\xC3\x28", false},                  // bad continuation
      {"\xC0\xAF", false},                  // overlong '/'
      {"\xE0\x80\xAF", false},              // overlong
      {"\xF0\x80\x80\xAF", false},          // overlong
      {"\xED\xA0\x80", false},              // surrogate U+D800
      {"\xF4\x90\x80\x80", false},          // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},      // 5-byte form
      {"\xFF", false},
      {std::string("a\0b", 3), true},       // NUL is valid UTF-8 (callers refuse controls separately)
  };
  // PrintToString escapes the raw bytes, so a failing case can be told from the message even when
  // it is not printable.
  for (const Case& c : cases) EXPECT_EQ(valid(c.text), c.ok) << testing::PrintToString(c.text);
}

TEST(Utf8, DecodeReturnsScalarAndLength) {
  char32_t cp = 0;
  EXPECT_EQ(decode("A", 0, cp), 1u);
  EXPECT_EQ(cp, U'A');
  // Decoding starts at the given offset, past the x, and the returned length counts only the bytes
  // of that one scalar.
  EXPECT_EQ(decode("x\xE2\x82\xAC", 1, cp), 3u);
  EXPECT_EQ(cp, U'\u20AC');
  EXPECT_EQ(decode("\xF0\x9F\x98\x80", 0, cp), 4u);
  EXPECT_EQ(cp, U'\U0001F600');
  // Length 0 means malformed. A loop that advances by the returned length must handle it, or it
  // would stay in place.
  EXPECT_EQ(decode("\xC3", 0, cp), 0u);
  // By shape these bytes spell U+DFFF, the last surrogate, which strict decoding refuses.
  EXPECT_EQ(decode("\xED\xBF\xBF", 0, cp), 0u);
}

TEST(Utf8, LooseDecodeKeepsShapeAndReplacesMalformedBytes) {
  struct Case {
    std::string text;
    char32_t cp;
    std::size_t len;
  };
  // Shape means the lead byte's payload bits joined with six bits from each continuation byte. C0
  // A0 gives 0 shifted left by 6, plus 0x20, which is a space. A sequence of broken shape yields
  // U+FFFD with length 1, not the length its lead byte promises, so the bytes after it are read
  // afresh.
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", U'\u00E9', 2},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xC0\xA0", U' ', 2},           // overlong form passes by shape
      {"\xED\xA0\x80", 0xD800, 3},     // surrogate passes by shape
      {"\x80", 0xFFFD, 1},              // stray continuation byte
      {"\xFF", 0xFFFD, 1},
      {"\xE2\x82", 0xFFFD, 1},          // truncated
      {"\xC3\x28", 0xFFFD, 1},          // bad continuation
  };
  for (const Case& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(decode_loose(c.text, 0, cp), c.len) << testing::PrintToString(c.text);
    EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, ContainsControlScansBytes) {
  EXPECT_FALSE(contains_control(""));
  // C2 A0 is U+00A0, the first code point after the C1 controls, so a lead byte of C2 alone must
  // not count as a control.
  EXPECT_FALSE(contains_control("sk-abc \xC3\xA9 \xC2\xA0"));
  EXPECT_TRUE(contains_control("line\nbreak"));
  EXPECT_TRUE(contains_control("tab\t"));
  EXPECT_TRUE(contains_control("del\x7F"));
  EXPECT_TRUE(contains_control("c1 \xC2\x85"));
  EXPECT_TRUE(contains_control("\xC2\x9F"));
  EXPECT_FALSE(contains_control("\xC2"));       // truncated lead alone is no control
  EXPECT_FALSE(contains_control("\xFF\xC2\xA0"));
}

TEST(Utf8, CharacterClasses) {
  // Includes both ends of the run U+2000 to U+200A. U+200B, right after it, belongs to the list
  // that must be refused.
  for (char32_t c : {U'\t', U'\n', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A', U'\u2028',
                     U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u0008', U'\u180E'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  // Tab and U+0085 are in the white space list as well: the two classes overlap, so neither test
  // can stand in for the other.
  for (char32_t c : {U'\0', U'\t', U'\x1F', U'\x7F', U'\u0080', U'\u0085', U'\u009F'}) {
    EXPECT_TRUE(is_control(c)) << static_cast<unsigned>(c);
  }
  // Neighbours of the control ranges: space follows U+001F, the tilde precedes U+007F and U+00A0
  // follows U+009F.
  for (char32_t c : {U' ', U'~', U'\u00A0', U'\u200B', U'\uFFFD'}) {
    EXPECT_FALSE(is_control(c)) << static_cast<unsigned>(c);
  }
}

// Both readings cover every byte; they differ on an overlong form, which only the loose reading
// takes as the character it spells.
TEST(Utf8, ScalarsAndTrimming) {
  // The literal is in pieces because a hex escape takes every hex digit after it: without the
  // break, the letter a would become part of the escape before it.
  const std::string_view text = "\xC0\xA0" "a" "\xE2\x80\x83\xFF";  // overlong space, a, em space, bad byte
  const auto strict = scalars(text, Reading::Strict);
  const auto loose = scalars(text, Reading::Loose);
  // C0 and A0 each become a U+FFFD of length 1, then come a at 2, the em space at 3 and the bad
  // byte at 6. The loose reading joins the first two into one space and so has four entries.
  ASSERT_EQ(strict.size(), 5u);
  EXPECT_EQ(strict[0].cp, U'\uFFFD');
  EXPECT_EQ(strict[1].len, 1u);
  EXPECT_EQ(strict[3].cp, U'\u2003');
  EXPECT_EQ(strict[3].pos, 3u);
  EXPECT_EQ(strict[4].cp, U'\uFFFD');
  ASSERT_EQ(loose.size(), 4u);
  EXPECT_EQ(loose[0].cp, U' ');
  EXPECT_EQ(loose[0].len, 2u);

  struct Case {
    std::string_view in;
    Reading reading;
    std::string_view out;
  };
  // Only the ends are trimmed, so the space between x and y stays. The last two cases have the
  // same bytes: the loose reading trims them as spaces, the strict one leaves them alone.
  for (const Case& c : {Case{"  \u00A0" "x y\u3000\n", Reading::Strict, "x y"}, Case{" \t ", Reading::Strict, ""},
                        Case{"", Reading::Loose, ""}, Case{"\xC0\xA0" "a" "\xC0\xA0", Reading::Loose, "a"},
                        Case{"\xC0\xA0" "a" "\xC0\xA0", Reading::Strict, "\xC0\xA0" "a" "\xC0\xA0"}}) {
    EXPECT_EQ(trim_white_space(c.in, c.reading), c.out);
  }
}

}  // namespace
