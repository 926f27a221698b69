/*
 * Judges pieces of transcript text: whether they hold a letter or digit, whether they match a
 * fixed list of phrases, and whether they end a sentence. Each check decodes its UTF-8 input to
 * char32_t first, so that a mark such as U+3002 is one element to compare. The phrase check goes
 * through normalize_phrase, while the sentence check reads the text with its punctuation, which it
 * needs. No state is kept between calls.
 */
#include "transcription/filters.h"

#include <algorithm>
#include <array>

#include "text_util.h"

namespace transcription::streamer {

namespace {

// Compared with the whole output of normalize_phrase, so entries must be lower case, single-spaced
// and free of punctuation other than apostrophes.
constexpr std::array<std::u32string_view, 15> kStockPhrases = {
    U"so",        U"oh",        U"uh",          U"um",
    U"bye",       U"you",       U"thanks",      U"bye bye",
    U"goodbye",   U"thank you", U"thank you so much", U"thank you very much",
    U"thanks for watching", U"thank you for watching", U"thank you for watching this video",
};

// Recognisers trained on subtitles credit a subtitle site ("amara.org") when fed near-silence;
// after normalisation its address reads "amara org".
constexpr std::u32string_view kSitePattern = U"amara org";

constexpr std::array<std::string_view, 37> kFunctionWords = {
    "a",    "an",   "the",  "and",     "or",      "but",  "to",    "of",    "for",    "with",
    "about", "through", "in", "on",    "at",      "by",   "from",  "into",  "your",   "my",
    "our",  "their", "that", "which",  "how",     "what", "why",   "whether", "because", "if",
    "than", "as",   "can",  "could",   "would",   "should", "will",
};

bool is_terminal(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}

bool is_closing(char32_t c) {
  return c == U'"' || c == U'\'' || c == U')' || c == U']' || c == U'\u2019' || c == U'\u201D';
}

}  // namespace

bool has_alphanumeric(std::string_view text) {
  std::u32string s = text::to_u32(text);
  return std::any_of(s.begin(), s.end(), text::is_alnum);
}

std::string normalize_phrase(std::string_view input) {
  std::u32string s = text::to_u32(text::to_lower(input));
  for (char32_t& c : s) {
    // A mark becomes a space instead of vanishing, so "bye-bye" gives two words, not "byebye".
    if (!text::is_alnum(c) && c != U'\'') c = U' ';
  }
  return text::to_utf8(text::collapse_white(s));
}

bool is_stock_phrase(std::string_view input) {
  std::u32string norm = text::to_u32(normalize_phrase(input));
  if (std::find(kStockPhrases.begin(), kStockPhrases.end(), std::u32string_view(norm)) != kStockPhrases.end()) {
    return true;
  }
  // A substring test, unlike the whole-phrase test above.
  return norm.find(kSitePattern) != std::u32string::npos;
}

// For example, `Look at the."` loses its quote, passes on the full stop, then fails because its
// last word, "the", is in kFunctionWords; "Stop!" passes.
bool sentence_complete(std::string_view input) {
  std::u32string s = text::trim(text::to_u32(input));
  if (s.empty()) return true;
  std::size_t end = s.size();
  while (end > 0 && is_closing(s[end - 1])) --end;
  if (end == 0) return true;
  std::u32string_view rest(s.data(), end);
  char32_t c = rest.back();
  // Tested before is_terminal, which would accept the last dot of "...".
  if (c == U'\u2026' || (rest.size() >= 3 && rest.substr(rest.size() - 3) == U"...")) return false;
  if (!is_terminal(c)) return false;
  // The last word: the run of alphanumerics and apostrophes ending at the last alphanumeric
  // character before the terminal one.
  std::size_t i = rest.size() - 1;
  while (i > 0 && !text::is_alnum(rest[i - 1])) --i;
  if (i == 0) return true;  // no alphanumeric character: empty last word
  std::size_t word_end = i;
  std::size_t word_begin = word_end;
  while (word_begin > 0 && (text::is_alnum(rest[word_begin - 1]) || rest[word_begin - 1] == U'\'')) --word_begin;
  std::string word = text::to_lower(text::to_utf8(rest.substr(word_begin, word_end - word_begin)));
  return std::find(kFunctionWords.begin(), kFunctionWords.end(), word) == kFunctionWords.end();
}

}  // namespace transcription::streamer
