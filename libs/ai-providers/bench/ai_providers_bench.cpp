// Prompt fitting on a two-hour transcript, the token estimate, and the streaming client's
// overhead against a loopback server (first SSE byte to first chunk, and per chunk).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ai_providers/ask.h"
#include "ai_providers/budget.h"
#include "ai_providers/chat.h"
#include "loopback_server.h"

using namespace ai_providers;
using testing_support::Connection;
using testing_support::HttpRequest;
using testing_support::LoopbackServer;

namespace {

// About two hours of meeting: 20,000 utterances of varying length, some with accents.
budget::AskPrompt two_hour_meeting() {
  budget::AskPrompt p;
  p.head = "You are Velquin, a meeting assistant. Use the conversation to answer.";
  p.style = "Answer in three short sentences.";
  // The notes are optional, so they need a value before the loop can append through *p.notes.
  p.notes = std::string();
  for (int i = 0; i < 40; ++i) {
    *p.notes += "Paragraph " + std::to_string(i) + ": the role requires five years of experience with the stack; "
                "the team is remote and the salary depends on location.\n\n";
  }
  p.question = "What did they say about the release date?";
  const char* words[] = {"we",      "should", "ship",    "the",  "release", "next", "week", "café",
                         "numbers", "look",   "good",    "but",  "QA",      "needs", "time", "déjà vu"};
  for (int i = 0; i < 20000; ++i) {
    std::string line = (i % 2 ? "Other: " : "You: ");
    // Gives 4 to 26 words a line: i = 0 gives 4, i = 1 gives 11, i = 4 gives 4 + 28 % 23 = 9. The
    // text depends on nothing but i, so every run measures the same prompt.
    const int n = 4 + (i * 7) % 23;
    for (int w = 0; w < n; ++w) {
      line += words[(i + w * 3) % 16];
      line += ' ';
    }
    p.conversation.push_back(std::move(line));
  }
  return p;
}

void BM_FitPromptTwoHours(benchmark::State& state) {
  // Static because the library calls this function several times, for each window and while it
  // settles the iteration count; the prompt is built once, outside the timed loop.
  static const budget::AskPrompt prompt = two_hour_meeting();
  const auto window = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    auto fitted = budget::fit_prompt(prompt, window, 2048);
    benchmark::DoNotOptimize(fitted);
  }
  state.SetLabel(std::to_string(prompt.conversation.size()) + " lines");
}
// The conversation is about 1.7 million characters, over 500,000 tokens at three ASCII characters
// each, so even the larger window forces a cut.
BENCHMARK(BM_FitPromptTwoHours)->Arg(8192)->Arg(128000)->Unit(benchmark::kMillisecond);

// Worst case for the relevance cut: about 1 MB of notes in 10,000 short lines.
void BM_FitPromptLargeNotes(benchmark::State& state) {
  budget::AskPrompt p;
  p.head = "You are Velquin.";
  p.question = "Summarise the requirements.";
  p.notes = std::string();
  for (int i = 0; i < 10000; ++i) {
    *p.notes += "Line " + std::to_string(i) + (i % 7 == 0 ? " must have team lead experience" : " general remark") +
                std::string(60, '.') + "\n";
  }
  const auto window = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    auto fitted = budget::fit_prompt(p, window, 2048);
    benchmark::DoNotOptimize(fitted);
  }
}
BENCHMARK(BM_FitPromptLargeNotes)->Arg(8192)->Arg(128000)->Unit(benchmark::kMillisecond);

void BM_EstimateTokens(benchmark::State& state) {
  std::string text;
  while (text.size() < 1'000'000) text += "Mixed text with café, naïve déjà vu and plain words. ";
  for (auto _ : state) benchmark::DoNotOptimize(budget::estimate_tokens(text));
  // Counts bytes, not characters, so each accented letter adds two to the reported throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_EstimateTokens);

std::string chunk(std::string_view content) {
  // The brace depth matters: nlohmann reads a list of key and value pairs as an object and other
  // lists as arrays, so this yields {"choices":[{"delta":{"content":"..."}}]}. The blank line
  // after it ends the SSE event.
  return "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", content}}}}}}}.dump() + "\n\n";
}

ChatRequest one_question() {
  ChatRequest r;
  r.messages.push_back({"Question: q", {}, ChatRole::User});
  return r;
}

// Time from the server writing the first SSE byte to the caller receiving the first chunk.
void BM_FirstChunkLatency(benchmark::State& state) {
  // Guards sent, which the server's handler writes and the benchmark loop reads.
  std::mutex mu;
  std::chrono::steady_clock::time_point sent;
  LoopbackServer server([&](const HttpRequest&, Connection& c) {
    c.head(200, "text/event-stream");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let the client settle into waiting
    {
      std::lock_guard lock(mu);
      // Taken after the head and the pause and just before the write, so connecting, sending the
      // request and the 2 ms sleep stay out of the figure.
      sent = std::chrono::steady_clock::now();
    }
    c.write(chunk("first"));
    c.write("data: [DONE]\n\n");
  });
  auto client = std::move(new_chat_client(chat_client_config("b", server.url(), "m"), ClientKind::OpenAi).value());
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  for (auto _ : state) {
    std::chrono::steady_clock::time_point got;
    bool first = true;
    auto r = client->stream_chat(one_question(), cancel, [&](std::string) {
      // Only the first fragment sets the time; later ones must not move it.
      if (first) got = std::chrono::steady_clock::now();
      first = false;
    });
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    std::lock_guard lock(mu);
    // Reports the span from write to callback in seconds, in place of the loop's own time. It
    // works together with UseManualTime() in the registration below, and each finished iteration
    // has to set it.
    state.SetIterationTime(std::chrono::duration<double>(got - sent).count());
  }
}
BENCHMARK(BM_FirstChunkLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A 2,000-chunk answer written at once: the client's cost per chunk.
void BM_StreamTwoThousandChunks(benchmark::State& state) {
  std::string body;
  // The whole answer is assembled before the server starts, so the handler makes a single write
  // and building the JSON is not timed.
  for (int i = 0; i < 2000; ++i) body += chunk("tok" + std::to_string(i) + " ");
  body += "data: [DONE]\n\n";
  LoopbackServer server([&](const HttpRequest&, Connection& c) {
    c.head(200, "text/event-stream");
    c.write(body);
  });
  auto client = std::move(new_chat_client(chat_client_config("b", server.url(), "m"), ClientKind::OpenAi).value());
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  for (auto _ : state) {
    size_t n = 0;
    auto r = client->stream_chat(one_question(), cancel, [&](std::string) { ++n; });
    // Each event must give exactly one callback. Merged or lost fragments stop the benchmark, as
    // the count per iteration below would no longer be true.
    if (!r.ok() || n != 2000) {
      state.SkipWithError("stream failed");
      break;
    }
  }
  // Makes the rate read as chunks per second. The timed call covers the request as well, so its
  // cost is spread over the 2000 chunks.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2000);
}
BENCHMARK(BM_StreamTwoThousandChunks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
