// The ask runner over a real client and loopback server, the overflow-limit reader and the note.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai_providers/ask.h"
#include "loopback_server.h"

using namespace ai_providers;
using testing_support::Connection;
using testing_support::HttpRequest;
using testing_support::LoopbackServer;
using testing_support::sse_data;

namespace {

// The brace depth matters: the JSON library reads a list of string-keyed pairs as an object and
// other lists as arrays, so one pair of braces less would turn choices into an object.
std::string oai_chunk(std::string_view content) {
  return sse_data(nlohmann::json{{"choices", {{{"delta", {{"content", content}}}}}}}.dump());
}

std::unique_ptr<ChatProvider> openai_client(const std::string& base) {
  auto c = new_chat_client(chat_client_config("T", base, "m"), ClientKind::OpenAi);
  EXPECT_TRUE(c.ok());
  return std::move(c.value());
}

// Each line is about 140 characters, or 47 to 48 tokens at the budget's 3 ASCII characters per
// token. Ten lines fit a 32000 window easily; 3000 come to roughly 144,000 tokens and must be cut.
budget::AskPrompt prompt_with_history(size_t lines) {
  budget::AskPrompt p;
  p.head = "You are a meeting assistant.";
  p.style = "Answer briefly.";
  p.question = "What did they ask?";
  for (size_t i = 0; i < lines; ++i) p.conversation.push_back("Other: line number " + std::to_string(i) + std::string(120, '.'));
  return p;
}

// Collects what run_ask hands to its callbacks, so tests can compare it with the returned AskRun:
// a report per attempt and the text pieces joined in order of arrival.
struct Recorded {
  std::vector<budget::BudgetReport> budgets;
  std::string text;
};

// The reply cap is fixed at 2000. The default flag is created anew on each call, so no cancel
// state carries over between runs.
AskRun ask(ChatProvider& provider, const budget::AskPrompt& prompt, std::uint32_t window, Recorded& rec,
           std::optional<std::string> image = {}, CancelFlag cancel = std::make_shared<std::atomic<bool>>(false)) {
  return run_ask(provider, prompt, image, window, 2000, cancel,
                 [&](const budget::BudgetReport& r) { rec.budgets.push_back(r); },
                 [&](std::string d) { rec.text += d; });
}

}  // namespace

TEST(AskRunner, AnswersInOneAttemptWithTheFittedRequest) {
  LoopbackServer server([](const HttpRequest&, Connection& c) {
    c.head(200, "text/event-stream");
    c.write(oai_chunk("They asked ") + oai_chunk("about pricing.") + "data: [DONE]\n\n");
  });
  auto client = openai_client(server.url());
  budget::AskPrompt p = prompt_with_history(2);
  // The budget counts images from this field, while the image itself travels as a separate
  // argument, so both have to be set.
  p.image_count = 1;
  Recorded rec;
  AskRun run = ask(*client, p, 16000, rec, std::string("data:image/jpeg;base64,QUJD"));
  ASSERT_TRUE(run.outcome.ok()) << run.outcome.error().message();
  EXPECT_EQ(run.outcome->text, "They asked about pricing.");
  EXPECT_EQ(rec.text, "They asked about pricing.");
  EXPECT_EQ(run.attempts, 1u);
  EXPECT_FALSE(run.retried);
  ASSERT_EQ(rec.budgets.size(), 1u);
  EXPECT_EQ(rec.budgets[0], run.report);

  auto body = nlohmann::json::parse(server.requests().at(0).body);
  // A quarter of the 16000 window is 4000, so the cap of 2000 is smaller and becomes the reply
  // limit.
  EXPECT_EQ(body["max_tokens"], 2000);
  // This is a 32-bit 0.4 widened to double, hence the long digits.
  EXPECT_EQ(body["temperature"].dump(), "0.4000000059604645");
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], "You are a meeting assistant.\n\nAnswer briefly.");
  EXPECT_EQ(body["messages"][1]["content"][0]["text"],
            "Conversation so far:\n" + p.conversation[0] + "\n" + p.conversation[1] +
                "\n\nQuestion to answer: What did they ask?");
  EXPECT_EQ(body["messages"][1]["content"][1]["image_url"]["url"], "data:image/jpeg;base64,QUJD");
}

// An empty conversation drops the history block and changes the label to "Question:". The system
// message is kept even when empty, so the user message stays at index 1.
TEST(AskRunner, RequestWithoutConversationAsksTheQuestionAlone) {
  budget::PromptBudget fitted;
  fitted.question = "Why?";
  fitted.max_tokens = 300;
  ChatRequest r = ask_request(fitted, std::nullopt);
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0].role, ChatRole::System);
  EXPECT_EQ(r.messages[0].content, "");
  EXPECT_EQ(r.messages[1].content, "Question: Why?");
  EXPECT_TRUE(r.messages[1].images.empty());
  EXPECT_EQ(r.max_tokens, 300u);
}

// A retry needs a reported limit smaller than the window just used: 8192 against 32000 leads to a
// second attempt, 8192 against 8192 does not, since the same budget would overflow again. A second
// overflow ends the run.
TEST(AskRunner, RetriesOnceWithTheLimitTheServerReported) {
  struct Case {
    std::string name;
    std::uint32_t window;
    std::vector<int> statuses;  // per attempt; 200 answers
    std::uint32_t attempts;
    bool retried;
    bool ok;
  } cases[] = {
      {"limit below window", 32000, {400, 200}, 2, true, true},
      {"limit not below window", 8192, {400}, 1, false, false},
      {"second overflow is final", 32000, {400, 400}, 2, true, false},
  };
  for (const auto& c : cases) {
    // Picks the status by attempt within one case. Declared before the server, so it outlives the
    // handler that refers to it.
    std::atomic<size_t> n{0};
    LoopbackServer server([&](const HttpRequest&, Connection& conn) {
      size_t i = n++;
      if (c.statuses.at(i) == 200) {
        conn.head(200, "text/event-stream");
        conn.write(oai_chunk("ok") + "data: [DONE]\n\n");
      } else {
        conn.head(400, "application/json");
        // The text carries two numbers; the limit is 8,192 with its comma, not the 30000
        // requested.
        conn.write(R"({"error":{"message":"This model's maximum context length is 8,192 tokens. However, you requested 30000 tokens."}})");
      }
    });
    auto client = openai_client(server.url());
    Recorded rec;
    AskRun run = ask(*client, prompt_with_history(3000), c.window, rec);
    EXPECT_EQ(run.attempts, c.attempts) << c.name;
    EXPECT_EQ(rec.budgets.size(), c.attempts) << c.name;
    EXPECT_EQ(run.retried, c.retried) << c.name;
    EXPECT_EQ(run.outcome.ok(), c.ok) << c.name;
    EXPECT_EQ(server.requests().size(), c.attempts) << c.name;
    if (c.retried) {
      EXPECT_EQ(run.learned_limit, 8192u);
      EXPECT_EQ(rec.budgets.back().window, 8192u);
      EXPECT_EQ(run.report.window, 8192u);
      auto second = nlohmann::json::parse(server.requests().at(1).body);
      // A quarter of 8192 is 2048, still above 2000, so the smaller window leaves the reply limit
      // unchanged and only the prompt shrinks.
      EXPECT_EQ(second["max_tokens"], 2000);
      EXPECT_LT(server.requests().at(1).body.size(), server.requests().at(0).body.size());
    }
    if (!c.ok) {
      EXPECT_EQ(run.outcome.error().kind(), ProviderError::Kind::Http) << c.name;
    }
  }
}

TEST(AskRunner, NoRetryAfterStreamedTextOrCancel) {
  // An overflow error after text has reached the caller is not retried.
  LoopbackServer mid([](const HttpRequest&, Connection& c) {
    c.head(200, "text/event-stream");
    // The status is already 200, so the error arrives inside the stream and has kind Provider
    // instead of Http. Its limit of 4096 is below 32000, so only the delivered text rules out a
    // retry, which would send the caller a second answer after "partial".
    c.write(oai_chunk("partial") + sse_data(R"({"error":{"message":"context length exceeded, maximum context length is 4096"}})"));
  });
  auto client = openai_client(mid.url());
  Recorded rec;
  AskRun run = ask(*client, prompt_with_history(10), 32000, rec);
  EXPECT_EQ(run.attempts, 1u);
  EXPECT_FALSE(run.retried);
  EXPECT_EQ(rec.text, "partial");
  ASSERT_FALSE(run.outcome.ok());
  EXPECT_EQ(run.outcome.error().kind(), ProviderError::Kind::Provider);

  // A set cancel flag prevents the retry whatever the error.
  LoopbackServer overflow([](const HttpRequest&, Connection& c) {
    c.head(400, "text/plain");
    c.write("maximum context length is 4096");
  });
  auto client2 = openai_client(overflow.url());
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  Recorded rec2;
  // The flag is set from the budget callback, after run_ask has begun, so the first attempt still
  // counts. The reported 4096 is below 32000 and would otherwise allow a retry.
  AskRun run2 = run_ask(*client2, prompt_with_history(10), std::nullopt, 32000, 2000, cancel,
                        [&](const budget::BudgetReport&) { cancel->store(true); }, {});
  EXPECT_EQ(run2.attempts, 1u);
  EXPECT_FALSE(run2.retried);
}

// The reader must pick the limit and not the request size, as with 200000 against 210000, accept
// thousands separators and ignore case. The row with 100 and 4096 yields nothing: the later number
// does not stand in for the first.
TEST(OverflowLimit, ReadsTheServersLimit) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> limit;
  } cases[] = {
      {"HTTP 400: This model's maximum context length is 8,192 tokens", 8192},
      {"provider error: prompt is too long: 210000 tokens > 200000 maximum", 200000},
      {"provider error: prompt is too long", std::nullopt},
      {"HTTP 400: {\"n_ctx\": 4096, \"error\":\"exceeds\"}", 4096},
      {"HTTP 400: {\"n_ctx\":4096}", 4096},
      {"request (5000 tokens) exceeds the available context size (4096 tokens)", 4096},
      {"HTTP 400: context length of 100 tokens; 4096 maximum", std::nullopt},
      {"HTTP 401: invalid api key", std::nullopt},
      {"HTTP 400: The input exceeds the CONTEXT WINDOW OF 131,072 tokens", 131072},
      {"context length exceeded: 99999999999 maximum", std::nullopt},  // does not fit 32 bits: skipped
      {"context length exceeded: 5000000 maximum", std::nullopt},      // out of range
      // The status is a recorded number too, but only the last number before " maximum" decides.
      {"HTTP 413: context too long, 300 maximum", 300},
      {"HTTP 413: context too long; maximum", 413},
  };
  for (const auto& c : cases) EXPECT_EQ(overflow_limit_from_error(c.text), c.limit) << c.text;
}

TEST(BudgetNote, DescribesWhatWasCut) {
  budget::BudgetReport r;
  r.window = 4096;
  r.lines_left_out = 5;
  EXPECT_EQ(budget_note(r), std::nullopt);  // not reduced: no note even with counts

  // Clears the 5 lines left out above, which would otherwise appear in the note once reduced is
  // set.
  r = {};
  r.reduced = true;
  r.window = 4096;
  r.notes_tokens = 1800;
  r.notes_kept_tokens = 950;
  r.question_shortened = true;
  // Only what was cut is listed; the instructions have zero counts here and go unmentioned.
  EXPECT_EQ(budget_note(r),
            "Context reduced to fit this model (4096 token window): the job description / notes were shortened "
            "(1800 to 950 tokens); the question itself was very long and was shortened.");

  struct Case {
    std::uint64_t left_out;
    std::string part;
  } cases[] = {{1, "1 earlier line of the conversation was left out"},
               {3, "3 earlier lines of the conversation were left out"}};
  for (const auto& c : cases) {
    budget::BudgetReport l;
    l.reduced = true;
    l.window = 8192;
    l.lines_left_out = c.left_out;
    l.lines_shortened = 2;
    l.instructions_tokens = 700;
    l.instructions_kept_tokens = 300;
    // The order is fixed: instructions, lines left out, then lines shortened, whose count of 2 is
    // not shown.
    EXPECT_EQ(budget_note(l), "Context reduced to fit this model (8192 token window): your instructions were shortened "
                              "(700 to 300 tokens); " + c.part + "; some very long lines were shortened.");
  }
}
