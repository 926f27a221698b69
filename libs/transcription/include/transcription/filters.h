// Tests on recognised text that decide what the utterance streamer does with a decode.
// Pure functions over UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace transcription::streamer {

// At least one character with the Unicode Alphabetic property or a numeric category (Nd, Nl, No).
bool has_alphanumeric(std::string_view text);

// The normalised text (lower-cased; everything but alphanumerics and apostrophes turned into
// spaces; white space collapsed) is one of the stock phrases recognisers invent from near-silence
// ("thank you", "you", "bye", ...) or contains the pattern of a subtitle site's address.
bool is_stock_phrase(std::string_view text);

// The text ends a sentence: after trailing closing quotes/brackets it ends with . ! ? or their
// full-width forms (not an ellipsis), and its last word is not a function word ("the", "to", ...).
bool sentence_complete(std::string_view text);

// The normalisation used by is_stock_phrase (exposed for tests and diagnostics).
std::string normalize_phrase(std::string_view text);

}  // namespace transcription::streamer
