#include "ai_providers/budget.h"
#include "ai_providers/ask.h"

#include <gtest/gtest.h>

#include <string>

using namespace ai_providers::budget;

namespace {

std::string ascii(size_t n, char c = 'a') { return std::string(n, c); }

// A text whose estimate is exactly `tokens` (ASCII only, 3 characters per token).
std::string text_of_tokens(std::uint64_t tokens) { return ascii(tokens * 3); }

}  // namespace

TEST(EstimateTokens, CountsCodePointsNotBytes) {
  struct Case {
    std::string text;
    std::uint64_t expected;
  } cases[] = {
      {"", 0},
      {"abc", 1},
      {"abcd", 2},
      {"\xC3\xA9", 2},                      // é: ceil(1.2)
      {"\xF0\x9F\x98\x80", 2},              // one emoji, four bytes
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 6},  // ceil(5 × 1.2) with 5 × 1.2 == 6.0 in double
      {"ab\xE2\x82\xAC", 3},                // ceil(1.2) + ceil(2/3)
      {ascii(3000), 1000},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_tokens(c.text), c.expected) << c.text;
}

TEST(ShortenToTokens, KeepsHeadAndTailAroundTheMarker) {
  EXPECT_EQ(shorten_to_tokens("short", 10), "short");
  std::string text;
  for (int i = 0; i < 200; ++i) text += "word" + std::to_string(i) + " ";
  std::string out = shorten_to_tokens(text, 50);
  EXPECT_LE(estimate_tokens(out), 50u);
  EXPECT_NE(out.find("\n[... shortened ...]\n"), std::string::npos);
  EXPECT_EQ(out.rfind("word0 ", 0), 0u);  // starts with the beginning
  EXPECT_TRUE(out.ends_with("word199 ") || out.ends_with("word199")) << out;
  // Nothing fits (every non-ASCII code point costs 2): only the marker between line feeds.
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(shorten_to_tokens(accents, 1), "\n[... shortened ...]\n");
  // One ASCII character still fits a budget of 1.
  EXPECT_EQ(shorten_to_tokens(ascii(600), 1), "\n[... shortened ...]\na");
  // White space at the cut is dropped on both sides.
  std::string spaced = ascii(300) + std::string(300, ' ') + ascii(300, 'z');
  std::string cut = shorten_to_tokens(spaced, 100);
  EXPECT_EQ(cut.find(" \n"), std::string::npos);
  EXPECT_EQ(cut.find("\n "), std::string::npos);
}

TEST(RelevanceScore, CountsDistinctKeywordsCaseInsensitively) {
  EXPECT_EQ(relevance_score("nothing here"), 0u);
  EXPECT_EQ(relevance_score("MUST must Must"), 1u);
  EXPECT_EQ(relevance_score("Required: 5 YEARS of EXPERIENCE leading a remote team"), 6u);
  // Keywords count as substrings ("own" inside "download").
  EXPECT_EQ(relevance_score("download"), 1u);
}

TEST(BuildSystemText, JoinsPresentPartsWithBlankLines) {
  AskPrompt p;
  p.head = "HEAD";
  p.style = "STYLE";
  EXPECT_EQ(build_system_text(p, std::nullopt, std::nullopt), "HEAD\n\nSTYLE");
  p.tail = "TAIL";
  EXPECT_EQ(build_system_text(p, std::string("n"), std::string("i")),
            "HEAD\n\nBackground notes:\nn\n\nSTYLE\n\nExtra instructions from the user:\ni\n\nTAIL");
  // A section of white space only is measured but produces no part.
  EXPECT_EQ(build_system_text(p, std::string(" \n\t\xE2\x80\x83"), std::nullopt), "HEAD\n\nSTYLE\n\nTAIL");
  AskPrompt empty;
  EXPECT_EQ(build_system_text(empty, std::nullopt, std::nullopt), "");
}

TEST(CondenseSection, SplitsParagraphsAndLongBlocks) {
  // Two paragraphs: plain shortening.
  std::string two = ascii(600) + "\n\n" + ascii(600, 'b');
  EXPECT_EQ(condense_section(two, 100), shorten_to_tokens(two, 100));

  // Three paragraphs, the last relevant: opening kept, then the relevant piece, the gap marked.
  std::string p1 = "Intro " + ascii(60);
  std::string p2 = "filler " + ascii(300, 'f');
  std::string p3 = "Must have five years experience";
  std::string three = p1 + "\n\n" + p2 + "\n\n" + p3;
  std::string out = condense_section(three, 80);
  EXPECT_EQ(out, p1 + "\n\n[... shortened ...]\n\n" + p3);

  // A cut that reaches the end ends with the marker and no blank line.
  std::string tail_cut = p1 + "\n\n" + p3 + "\n\n" + p2;
  EXPECT_EQ(condense_section(tail_cut, 80), p1 + "\n\n" + p3 + "\n\n[... shortened ...]");

  // A block of 13 lines is split into lines; a block of 12 stays whole (then fewer than 3
  // pieces means plain shortening).
  std::string thirteen, twelve;
  for (int i = 0; i < 13; ++i) thirteen += "line " + std::to_string(i) + " " + ascii(30) + "\n";
  for (int i = 0; i < 12; ++i) twelve += "line " + std::to_string(i) + " " + ascii(30) + "\n";
  EXPECT_NE(condense_section(thirteen, 60).find("line 0 "), std::string::npos);
  EXPECT_NE(condense_section(thirteen, 60).find("[... shortened ...]"), std::string::npos);
  EXPECT_EQ(condense_section(twelve, 60), shorten_to_tokens(twelve, 60));
  EXPECT_EQ(condense_section("fits", 10), "fits");
}

TEST(FitPrompt, ReplyReserveFollowsWindowAndCap) {
  struct Case {
    std::uint32_t window, cap, reserve, used_window;
  } cases[] = {
      {0, 2000, 256, 512},     {300, 2000, 256, 512},     {512, 2000, 256, 512},
      {4096, 2000, 1024, 4096}, {16000, 2000, 2000, 16000}, {4096, 100, 128, 4096},
  };
  AskPrompt p;
  p.question = "q?";
  for (const auto& c : cases) {
    PromptBudget b = fit_prompt(p, c.window, c.cap);
    EXPECT_EQ(b.report.reply_reserve, c.reserve) << c.window << "/" << c.cap;
    EXPECT_EQ(b.max_tokens, c.reserve);
    EXPECT_EQ(b.report.window, c.used_window);
  }
}

TEST(FitPrompt, WorkedExampleKeepsNewest47Lines) {
  AskPrompt p;
  p.head = text_of_tokens(176);  // base system text of 176
  p.question = text_of_tokens(16);
  p.notes = text_of_tokens(3000);
  for (int i = 0; i < 50; ++i) p.conversation.push_back((i < 10 ? "0" : "") + std::to_string(i) + ascii(88));  // 30 tokens each
  PromptBudget b = fit_prompt(p, 4096, 2000);
  EXPECT_EQ(b.report.reply_reserve, 1024u);
  EXPECT_EQ(b.report.notes_tokens, 3000u);
  EXPECT_LE(b.report.notes_kept_tokens, 1242u);
  EXPECT_EQ(b.report.lines_left_out, 3u);
  EXPECT_EQ(b.report.lines_shortened, 0u);
  EXPECT_TRUE(b.report.reduced);
  EXPECT_FALSE(b.report.question_shortened);
  EXPECT_EQ(b.conversation.rfind("(earlier conversation left out)\n", 0), 0u);
  EXPECT_EQ(b.conversation.find(p.conversation[2]), std::string::npos);
  EXPECT_NE(b.conversation.find(p.conversation[3]), std::string::npos);
  EXPECT_LE(std::uint64_t{b.report.prompt_tokens} + 1024 + 96, 4096u);
}

TEST(FitPrompt, ConversationMarkersAndEmptyConversation) {
  AskPrompt p;
  p.head = "You help.";
  p.question = "What now?";
  p.conversation = {"a: hello", "b: hi"};
  PromptBudget all = fit_prompt(p, 4096, 2000);
  EXPECT_EQ(all.conversation, "a: hello\nb: hi");
  EXPECT_FALSE(all.report.reduced);

  AskPrompt none = p;
  none.conversation.clear();
  PromptBudget b = fit_prompt(none, 4096, 2000);
  EXPECT_EQ(b.conversation, "");
  EXPECT_EQ(b.report.lines_left_out, 0u);

  // Only the newest line fits.
  AskPrompt tight;
  tight.question = "q";
  tight.conversation = {ascii(300), ascii(300, 'b'), "newest"};
  PromptBudget t = fit_prompt(tight, 512, 2000);
  // 512 window: R=256, I0=160, S=24, I=135, conversation share 135, B=123, cap 41.
  EXPECT_EQ(t.report.lines_shortened, 2u);
  EXPECT_EQ(t.report.lines_left_out, 0u);
}

TEST(FitPrompt, LongLinesAreCutOnlyWhenTheConversationDoesNotFit) {
  // A single 200-token utterance in a roomy window stays whole.
  AskPrompt roomy;
  roomy.question = "q";
  roomy.conversation = {"Other: " + ascii(593)};
  PromptBudget b = fit_prompt(roomy, 128000, 2000);
  EXPECT_EQ(b.conversation, roomy.conversation[0]);
  EXPECT_EQ(b.report.lines_shortened, 0u);
  EXPECT_FALSE(b.report.reduced);

  // With B = 300 the per-line cap is 100: a 5,000-token line is shortened and then kept.
  AskPrompt tight;
  tight.question = "q";
  tight.conversation = {ascii(15000)};
  PromptBudget t = fit_prompt(tight, 1600, 256);
  // W 1600: R 256, I0 1248, S 24, I 1223; conversation share min(1223, 5014) = 1223.
  EXPECT_EQ(t.report.lines_shortened, 1u);
  EXPECT_EQ(t.report.lines_left_out, 0u);
  EXPECT_LE(estimate_tokens(t.conversation), (1223u - 12) / 3);
  EXPECT_NE(t.conversation.find("[... shortened ...]"), std::string::npos);
}

TEST(FitPrompt, LongLineThatCrowdsTheRoomIsCutToTheShareCap) {
  // A 1000 window and one 524-token line: I = 1000 - 352 - 24 - 1 = 623, K = 538 fits the
  // share, but the line is more than a third of the room left, so the share's cap applies:
  // B = 526, cap 175.
  AskPrompt small;
  small.question = "q";
  small.conversation = {ascii(1572)};
  PromptBudget b = fit_prompt(small, 1000, 2000);
  EXPECT_EQ(b.report.lines_shortened, 1u);
  EXPECT_EQ(b.report.lines_left_out, 0u);
  EXPECT_EQ(b.conversation, shorten_to_tokens(small.conversation[0], 175));
  EXPECT_EQ(ai_providers::budget_note(b.report),
            "Context reduced to fit this model (1000 token window): some very long lines were shortened.");

  // With notes in a 4096 window: I = 2951, notes share 1327 grown by the leftover to 1837,
  // conversation share K = 1114 (room 1114, room cap 367 < 1100): the line is cut to 367 and
  // the notes keep their full share in the first, final pass.
  AskPrompt notes;
  notes.question = "q";
  notes.notes = text_of_tokens(3000);
  notes.conversation = {text_of_tokens(1100)};
  PromptBudget n = fit_prompt(notes, 4096, 2000);
  EXPECT_EQ(n.report.lines_shortened, 1u);
  EXPECT_EQ(n.conversation, shorten_to_tokens(notes.conversation[0], 367));
  EXPECT_EQ(n.report.notes_kept_tokens, estimate_tokens(condense_section(*notes.notes, 1837)));

  // The same notes in a roomy window leave a 200-token line whole.
  PromptBudget roomy = fit_prompt([&] {
    AskPrompt p = notes;
    p.conversation = {text_of_tokens(200)};
    return p;
  }(), 128000, 2000);
  EXPECT_EQ(roomy.report.lines_shortened, 0u);
  EXPECT_EQ(roomy.conversation, text_of_tokens(200));
}

TEST(FitPrompt, LongQuestionIsShortenedAndReported) {
  AskPrompt p;
  p.question = ascii(3000);  // 1000 tokens, above max(I0/4, 64)
  PromptBudget b = fit_prompt(p, 4096, 2000);
  EXPECT_TRUE(b.report.question_shortened);
  EXPECT_TRUE(b.report.reduced);
  EXPECT_NE(b.question.find("[... shortened ...]"), std::string::npos);
  EXPECT_LE(estimate_tokens(b.question), (4096u - 1024 - 96) / 4);
}

TEST(FitPrompt, OversizedFixedTextsStillReturn) {
  AskPrompt p;
  p.head = text_of_tokens(10000);
  p.style = text_of_tokens(5000);
  p.question = "q";
  PromptBudget b = fit_prompt(p, 4096, 2000);
  EXPECT_GT(b.report.prompt_tokens, 4096u);
  EXPECT_EQ(b.system.size(), p.head.size() + 2 + p.style.size());
}

TEST(FitPrompt, HugeImageCountsSaturateInsteadOfWrapping) {
  AskPrompt p;
  p.question = "q";
  p.image_count = std::numeric_limits<std::uint64_t>::max() / 100;
  PromptBudget b = fit_prompt(p, 128000, 2000);
  // 1500 × images would wrap a 64-bit sum and a 32-bit report; both saturate.
  EXPECT_EQ(b.report.prompt_tokens, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(b.conversation, "");
}

TEST(FitPrompt, SectionsGetTheirShares) {
  AskPrompt p;
  p.head = "head";
  p.question = "q";
  p.notes = text_of_tokens(5000);
  p.instructions = text_of_tokens(5000);
  PromptBudget b = fit_prompt(p, 8192, 2000);
  EXPECT_EQ(b.report.notes_tokens, 5000u);
  EXPECT_EQ(b.report.instructions_tokens, 5000u);
  EXPECT_LT(b.report.notes_kept_tokens, 5000u);
  EXPECT_LT(b.report.instructions_kept_tokens, 5000u);
  // Notes get 45 % against 30 % for the instructions (the conversation is empty, so the rest
  // is shared in the leftover order: instructions first).
  EXPECT_GT(b.report.instructions_kept_tokens, 0u);
  EXPECT_NE(b.system.find("Background notes:\n"), std::string::npos);
  EXPECT_NE(b.system.find("Extra instructions from the user:\n"), std::string::npos);
  EXPECT_LE(std::uint64_t{b.report.prompt_tokens} + b.report.reply_reserve + 96, 8192u);
}
