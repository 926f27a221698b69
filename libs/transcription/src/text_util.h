// Unicode helpers shared by the filters, the text cleaner and the language rules (ICU-backed).
#pragma once

#include <string>
#include <string_view>

namespace transcription::text {

std::u32string to_u32(std::string_view utf8);  // invalid sequences become U+FFFD
std::string to_utf8(std::u32string_view s);
bool is_white(char32_t c);                     // Unicode White_Space
bool is_alnum(char32_t c);                     // Alphabetic, or general category Nd/Nl/No
std::string to_lower(std::string_view utf8);   // full Unicode case mapping, root locale
std::u32string trim(std::u32string_view s);
std::string trim(std::string_view utf8);
// Splits at runs of white space, drops empty pieces and joins with single spaces.
std::u32string collapse_white(std::u32string_view s);
bool is_valid_utf8(std::string_view bytes);

}  // namespace transcription::text
