/*
 * Runs tables of texts against three yes-or-no filters: whether a text holds a letter or digit,
 * whether it is a stock phrase, and whether it ends a sentence. The suites share one case type,
 * and a separate test pins down the normalised form of phrases.
 */
#include "transcription/filters.h"

#include <gtest/gtest.h>

#include <string>

using namespace transcription::streamer;

namespace {

struct Case {
  std::string text;
  bool expected;
};

// GoogleTest finds this printer through the namespace of its argument, so it must stay beside the
// case type. The quotes make empty and blank texts visible in a failure.
void PrintTo(const Case& c, std::ostream* os) { *os << "'" << c.text << "'"; }

// One letter or number of any script is enough, so "-- (x) --" passes on its "x", while
// punctuation and blanks alone do not.
class HasAlphanumeric : public ::testing::TestWithParam<Case> {};
TEST_P(HasAlphanumeric, Table) { EXPECT_EQ(has_alphanumeric(GetParam().text), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(Texts, HasAlphanumeric,
                         ::testing::Values(Case{"...", false}, Case{"?!", false}, Case{"", false},
                                           Case{" \t\n", false}, Case{"5", true}, Case{"\u4f60\u597d", true},
                                           Case{"\u00bd", true},      // No: vulgar fraction one half
                                           Case{"\u2167", true},      // Nl: Roman numeral eight
                                           Case{"\u0661", true},      // Nd: Arabic-Indic digit one
                                           Case{"-- (x) --", true}, Case{"\u2026", false}));

// The whole normalised text has to match, so "you" counts but "you know" does not, and "Goodbye."
// counts but "Good bye" does not. The exception is "amara.org", which counts anywhere in a text
// and in any case.
class StockPhrase : public ::testing::TestWithParam<Case> {};
TEST_P(StockPhrase, Table) { EXPECT_EQ(is_stock_phrase(GetParam().text), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(
    Texts, StockPhrase,
    ::testing::Values(Case{"you", true}, Case{"You?", true}, Case{"Um...", true}, Case{"Thanks for watching!", true},
                      Case{"Thank you.", true}, Case{"THANK YOU!!!", true}, Case{"Bye-bye", true},
                      Case{"  so  ", true}, Case{"Goodbye.", true}, Case{"Thank you for watching this video.", true},
                      Case{"Thank you very much", true}, Case{"thank you so much", true},
                      Case{"Good bye", false}, Case{"Thank you so much for watching", false},
                      Case{"Thank you, bye.", false}, Case{"thank's", false}, Case{"", false},
                      Case{"Hello there", false}, Case{"you know", false},
                      Case{"This is a long text and somewhere in the middle it says Subtitles by the Amara.org "
                           "community and then it goes on",
                           true},
                      Case{"amara.org", true}, Case{"AMARA.ORG", true}));

// Hyphens become spaces, runs of spaces shrink to one and outer punctuation goes. The apostrophe
// stays, so "thank's" remains distinct from "thanks", and lower-casing covers accented letters
// too.
TEST(StockPhrase, NormalisationLowerCasesAndKeepsApostrophes) {
  EXPECT_EQ(normalize_phrase("  Thank   you. "), "thank you");
  EXPECT_EQ(normalize_phrase("Bye-bye"), "bye bye");
  EXPECT_EQ(normalize_phrase("thank's"), "thank's");
  EXPECT_EQ(normalize_phrase("STRASSE \u00C9T\u00C9"), "strasse \u00e9t\u00e9");
  EXPECT_EQ(normalize_phrase("?!"), "");
}

// Blanks, closing quotes and closing brackets at the end are passed over first, then the end mark
// and the last word both count. In "He said "to.”" the quote is skipped and the full stop found,
// but "to" leaves the sentence open. An ellipsis also leaves it open, as does a trailing opening
// bracket. A text with nothing before its closers, or no text at all, counts as complete.
class SentenceComplete : public ::testing::TestWithParam<Case> {};
TEST_P(SentenceComplete, Table) { EXPECT_EQ(sentence_complete(GetParam().text), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(
    Texts, SentenceComplete,
    ::testing::Values(Case{"Okay.", true}, Case{"Hello!", true}, Case{"I think that.", false}, Case{"What?", false},
                      Case{"Wait...", false}, Case{"Wait\u2026", false}, Case{"Really", false},
                      Case{"He said \"stop.\u201D", true}, Case{"He said \"to.\u201D", false},
                      Case{"don't.", true}, Case{"TO.", false}, Case{"\u4f60\u597d\u3002", true},
                      Case{"", true}, Case{"   ", true}, Case{"\")]\u2019", true}, Case{".", true},
                      Case{"Is it ready\uFF1F", true}, Case{"Go to the\uFF01", false},
                      Case{"I went there.  ", true}, Case{"I went there. (", false},
                      Case{"Ask them why?", false}, Case{"It is 42.", true}, Case{"Because.", false},
                      Case{"What about that...!", false}, Case{"Done (really).", true},
                      Case{"Into the woods and.'", false}));

}  // namespace
