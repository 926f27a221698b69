// The ask runner: fits one prompt to the context window, streams the answer, and retries once
// with the limit a context-overflow error reports. Also the user's note on what was cut.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ai_providers/budget.h"
#include "ai_providers/chat.h"

namespace ai_providers {

struct AskRun {
  vq::Result<ChatReply, ProviderError> outcome = vq::fail(ProviderError::cancelled());
  bool retried = false;
  std::uint32_t learned_limit = 0;  // meaningful only when retried
  budget::BudgetReport report;
  std::uint32_t attempts = 0;
};

using BudgetCallback = std::function<void(const budget::BudgetReport&)>;

AskRun run_ask(ChatProvider& provider, const budget::AskPrompt& prompt, const std::optional<std::string>& image,
               std::uint32_t window, std::uint32_t reply_cap, const CancelFlag& cancel,
               const BudgetCallback& on_budget, const DeltaCallback& on_delta);

// The two-message request run_ask sends for a fitted prompt.
ChatRequest ask_request(const budget::PromptBudget& fitted, const std::optional<std::string>& image);

// The context limit an error text reports, when it is a context-overflow error with a number
// from 256 to 4,000,000 in the right place.
std::optional<std::uint32_t> overflow_limit_from_error(std::string_view text);

// "Context reduced to fit this model ({} token window): ...", or nothing when nothing was cut.
std::optional<std::string> budget_note(const budget::BudgetReport& report);

}  // namespace ai_providers
