// Token estimate and prompt fitting: an ask prompt is fitted into the model's context window
// with a character-based estimate (no tokenizer). Pure computation; every budget is an
// unsigned 64-bit count of estimated tokens and every subtraction saturates at 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ai_providers::budget {

inline constexpr std::string_view kShortenedMarker = "[... shortened ...]";
inline constexpr std::string_view kDroppedLinesMarker = "(earlier conversation left out)\n";

struct AskPrompt {
  std::string head;
  std::optional<std::string> notes;
  std::string style;
  std::optional<std::string> instructions;
  std::optional<std::string> tail;
  std::vector<std::string> conversation;  // oldest first
  std::string question;
  std::uint64_t image_count = 0;
};

struct BudgetReport {
  std::uint64_t notes_tokens = 0;
  std::uint64_t notes_kept_tokens = 0;
  std::uint64_t instructions_tokens = 0;
  std::uint64_t instructions_kept_tokens = 0;
  std::uint64_t lines_left_out = 0;
  std::uint64_t lines_shortened = 0;
  std::uint32_t window = 0;
  std::uint32_t reply_reserve = 0;
  // Saturates at the largest 32-bit value instead of wrapping.
  std::uint32_t prompt_tokens = 0;
  bool reduced = false;
  bool question_shortened = false;

  bool operator==(const BudgetReport&) const = default;
};

struct PromptBudget {
  std::string system;
  std::string conversation;
  std::string question;
  BudgetReport report;
  std::uint32_t max_tokens = 0;
};

// ceil(1.2 × non-ASCII code points) + ceil(ASCII code points ÷ 3).
std::uint64_t estimate_tokens(std::string_view text);

// Keeps the beginning (7/10) and the end of a text around "\n[... shortened ...]\n".
std::string shorten_to_tokens(std::string_view text, std::uint64_t budget);

// How many of the 18 relevance keywords the piece contains (0..18).
unsigned relevance_score(std::string_view piece);

// Keeps the opening and the most relevant paragraphs or lines of a notes text.
std::string condense_section(std::string_view text, std::uint64_t budget);

std::string build_system_text(const AskPrompt& prompt, const std::optional<std::string>& notes,
                              const std::optional<std::string>& instructions);

PromptBudget fit_prompt(const AskPrompt& prompt, std::uint32_t window, std::uint32_t reply_cap);

// Unicode helpers shared with the ask runner.
std::string to_lower(std::string_view text);
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);

}  // namespace ai_providers::budget
