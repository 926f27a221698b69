/*
 * Runs one question against a chat provider and adapts when the model's window proves smaller than
 * assumed. run_ask fits the prompt to the window, builds a two-message request from the result and
 * streams the reply. If the server rejects the prompt as too long, overflow_limit_from_error reads
 * the real limit from the error text and the prompt is fitted once more. budget_note turns the
 * resulting report into a sentence for the user.
 */
#include "ai_providers/ask.h"

#include <array>
#include <limits>
#include <vector>

namespace ai_providers {

ChatRequest ask_request(const budget::PromptBudget& fitted, const std::optional<std::string>& image) {
  ChatRequest req;
  ChatMessage system;
  system.role = ChatRole::System;
  system.content = fitted.system;
  ChatMessage user;
  user.role = ChatRole::User;
  if (!fitted.conversation.empty()) {
    user.content = "Conversation so far:\n" + fitted.conversation + "\n\nQuestion to answer: " + fitted.question;
  } else {
    user.content = "Question: " + fitted.question;
  }
  // The string is passed on unchanged. The Anthropic client accepts only base64 data URLs here and
  // leaves out any other form.
  if (image) user.images.push_back(*image);
  req.messages.push_back(std::move(system));
  req.messages.push_back(std::move(user));
  req.temperature = 0.4f;
  // The reply limit must equal the reserve that fit_prompt set aside; a larger one could push
  // prompt and reply past the window together.
  req.max_tokens = fitted.max_tokens;
  return req;
}

// Makes at most two attempts. With a window of 16000 and an error naming 8192, the second attempt
// is fitted to 8192, and learned_limit hands that number to the caller. on_budget is called before
// each attempt, so it can fire twice; the returned report belongs to the last one.
AskRun run_ask(ChatProvider& provider, const budget::AskPrompt& prompt, const std::optional<std::string>& image,
               std::uint32_t window, std::uint32_t reply_cap, const CancelFlag& cancel,
               const BudgetCallback& on_budget, const DeltaCallback& on_delta) {
  AskRun run;
  std::uint32_t current = window;
  while (true) {
    budget::PromptBudget fitted = budget::fit_prompt(prompt, current, reply_cap);
    run.report = fitted.report;
    if (on_budget) on_budget(fitted.report);
    ChatRequest req = ask_request(fitted, image);
    bool streamed = false;
    DeltaCallback relay = [&](std::string piece) {
      // Set even without an on_delta callback, since it decides whether a retry is still allowed.
      streamed = true;
      if (on_delta) on_delta(std::move(piece));
    };
    run.outcome = provider.stream_chat(req, cancel, relay);
    run.attempts += 1;
    // Once text has been delivered, a retry would repeat it to the user. The ok() test must also
    // come before error() is read below.
    if (run.retried || run.outcome.ok() || streamed || (cancel && cancel->load())) break;
    std::optional<std::uint32_t> limit = overflow_limit_from_error(run.outcome.error().message());
    // A limit at or above the current window would not shrink the prompt, so trying again is
    // pointless.
    if (!limit || *limit >= current) break;
    run.retried = true;
    run.learned_limit = *limit;
    current = *limit;
  }
  return run;
}

std::optional<std::uint32_t> overflow_limit_from_error(std::string_view text) {
  const std::string lower = budget::to_lower(text);
  auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
  // Numbers are only read from messages about context length. Otherwise the figure in a rate-limit
  // error, say 500 requests per minute, could be taken for a window.
  const bool overflow = (has("context") && (has("exceed") || has("maximum") || has("too long") || has("length"))) ||
                        has("prompt is too long") || has("n_ctx");
  if (!overflow) return std::nullopt;

  struct Number {
    size_t offset;
    std::uint32_t value;
  };
  std::vector<Number> numbers;
  for (size_t i = 0; i < lower.size();) {
    if (lower[i] < '0' || lower[i] > '9') {
      ++i;
      continue;
    }
    const size_t start = i;
    constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();
    std::uint64_t value = 0;
    bool fits = true;
    // Commas are treated as thousands separators, so "8,192" is read as 8192.
    while (i < lower.size() && ((lower[i] >= '0' && lower[i] <= '9') || lower[i] == ',')) {
      if (lower[i] != ',' && fits) {
        value = value * 10 + static_cast<unsigned>(lower[i] - '0');
        if (value > kLimit) fits = false;  // the run is skipped; keep scanning to its end
      }
      ++i;
    }
    if (fits) numbers.push_back({start, static_cast<std::uint32_t>(value)});
  }
  auto in_range = [](std::uint32_t v) -> std::optional<std::uint32_t> {
    if (v >= 256 && v <= 4'000'000) return v;
    return std::nullopt;
  };
  static constexpr std::array<std::string_view, 6> kAnchors = {
      "n_ctx\":", "n_ctx\": ", "available context size (", "maximum context length is ", "context window of ",
      "context length of "};
  for (auto anchor : kAnchors) {
    size_t s = lower.find(anchor);
    if (s == std::string::npos) continue;
    const size_t e = s + anchor.size();
    for (const auto& num : numbers) {
      // The number must start between one byte before and two bytes after the anchor's end, which
      // allows for a space or quote. The first number found there decides: if it is out of range,
      // no other anchor is tried.
      if (num.offset + 1 >= e && num.offset <= e + 2) return in_range(num.value);
    }
  }
  size_t m = lower.find(" maximum");
  if (m != std::string::npos) {
    const Number* last = nullptr;
    for (const auto& num : numbers) {
      // Numbers are stored in text order, so the last match is the one nearest to the word.
      // "prompt is too long: 210000 tokens > 200000 maximum" gives 200000.
      if (num.offset < m) last = &num;
    }
    if (last) return in_range(last->value);
  }
  return std::nullopt;
}

std::optional<std::string> budget_note(const budget::BudgetReport& r) {
  if (!r.reduced) return std::nullopt;
  std::vector<std::string> parts;
  if (r.notes_kept_tokens < r.notes_tokens) {
    parts.push_back("the job description / notes were shortened (" + std::to_string(r.notes_tokens) + " to " +
                    std::to_string(r.notes_kept_tokens) + " tokens)");
  }
  if (r.instructions_kept_tokens < r.instructions_tokens) {
    parts.push_back("your instructions were shortened (" + std::to_string(r.instructions_tokens) + " to " +
                    std::to_string(r.instructions_kept_tokens) + " tokens)");
  }
  if (r.lines_left_out > 0) {
    const bool one = r.lines_left_out == 1;
    parts.push_back(std::to_string(r.lines_left_out) + " earlier line" + (one ? "" : "s") + " of the conversation " +
                    (one ? "was" : "were") + " left out");
  }
  if (r.lines_shortened > 0) parts.push_back("some very long lines were shortened");
  if (r.question_shortened) parts.push_back("the question itself was very long and was shortened");
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += "; ";
    joined += parts[i];
  }
  return "Context reduced to fit this model (" + std::to_string(r.window) + " token window): " + joined + ".";
}

}  // namespace ai_providers
