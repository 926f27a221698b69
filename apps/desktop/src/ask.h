// The asks: the hub with its entries, ask_start (prompt assembly, provider, entry, "ask"
// thread), and the ask thread that watches the "ask-stream" worker with two time limits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai_providers/ask.h"
#include "ai_providers/budget.h"
#include "ai_providers/chat.h"
#include "ai_providers/context.h"
#include "ipc/command_table.h"
#include "platform/result.h"

namespace desktop {

class App;
class LiveHub;
class ShotHub;

struct AskEntry {
  std::uint64_t id = 0;
  const char* kind = "chat";  // "chat", "answer" or "screenshot"
  std::string question;
  std::string answer;
  bool has_image = false;
  bool done = false;
  std::optional<std::string> error;
  std::uint64_t at_ms = 0;
  std::optional<std::string> context_note;
  bool interrupted = false;
  // Stopped by a session's end (the page's End or quit, or Velquin keeping the session itself),
  // not replaced by a newer question: kept with the end's mark whoever keeps it (not part of the
  // record).
  bool stopped_by_end = false;
  // The reply ended as the protocol ends an answer, but is not a whole one (the model's length
  // limit, a content filter, a refusal, no text); `error` says so (not part of the record: the
  // text is the page's mark).
  ai_providers::ReplyShortfall shortfall = ai_providers::ReplyShortfall::None;
};
ipc::OJson to_json(const AskEntry& e);

// What one `ask_poll` with `after` told its caller of each entry, so that the next one can send
// only what changed since: the entry without its answer, and the answer's length with samples of
// its bytes (an answer only grows by appending; a changed sample means it was replaced).
struct AskPollMark {
  std::uint64_t id = 0;
  ipc::OJson shown;  // the entry as sent, with an empty `answer`
  std::size_t answer_bytes = 0;
  std::string answer_head;  // its first bytes
  std::string answer_tail;  // its last bytes
};
struct AskPollRecord {
  std::uint64_t cursor = 0;
  std::vector<AskPollMark> marks;
};

struct AskState {
  std::mutex mutex;
  std::vector<AskEntry> entries;
  std::uint64_t last_id = 0;
  ai_providers::CancelFlag running;
  // The latest cursors `ask_poll` handed out, oldest first, with what each one told.
  std::vector<AskPollRecord> poll_records;
  std::uint64_t last_cursor = 0;
  // The answer threads still running (each counted from before it starts until its end), so
  // that their owner can wait for them: none may outlive the application it reads.
  std::mutex threads_mutex;
  std::condition_variable threads_ended;
  int threads = 0;
};

struct AnswerTimeouts {
  std::chrono::milliseconds first_text{90000};
  std::chrono::milliseconds between_text{20000};
};

struct AskHub {
  std::shared_ptr<AskState> state = std::make_shared<AskState>();
  std::shared_ptr<ai_providers::context::ContextCache> context_cache = std::make_shared<ai_providers::context::ContextCache>();
  // Fixed limits of the answer watchdog (tests shorten them).
  AnswerTimeouts timeouts;
  // Starts the "ask" thread detached; throws std::system_error when it cannot.
  std::function<void(std::function<void()>)> spawn_ask_thread;

  AskHub() = default;
  AskHub(const AskHub&) = delete;
  AskHub& operator=(const AskHub&) = delete;
  // Stops the answer in progress and waits for every answer thread to end.
  ~AskHub();
};

// Stops the answer in progress and waits up to `limit` for every answer thread to end; false when
// some are still running then.
bool finish_ask_threads(AskState& state, std::chrono::milliseconds limit);

struct PromptParts {
  std::string head;
  std::optional<std::string> notes;
  std::string style;
  std::optional<std::string> instructions;
  std::optional<std::string> tail;
};

struct AskStartArgs {
  std::string system;
  std::optional<std::string> question;
  bool screenshot = false;
  std::optional<PromptParts> parts;
  std::optional<std::string> auto_question;
};

// Returns the new entry's id or the user's message.
vq::Result<std::uint64_t, std::string> start_ask(AskHub& hub, LiveHub& live, ShotHub& shots, const AskStartArgs& args);

void update_ask_entry(AskState& state, std::uint64_t id, const std::function<void(AskEntry&)>& change);
std::vector<AskEntry> snapshot_ask_entries(AskState& state);
// The `ask_poll` reply. Without `after`: every entry whole, as an array. With it (a cursor an
// earlier reply gave): {"cursor", "ids": every entry's id in order, "entries": those changed since
// that reply, each with "answer_from", the byte offset its "answer" text starts at (0: whole;
// otherwise the text to append)}. An unknown cursor (0, too old) gets every entry whole.
ipc::OJson poll_ask_entries(AskState& state, std::optional<std::uint64_t> after);
void clear_ask_entries(AskState& state);
// Cancels the running answer and marks every entry not yet done as done and interrupted, with the
// text it had; text that still arrives is not added. Returns the ids it stopped.
std::vector<std::uint64_t> stop_and_keep_asks(AskState& state);
// The answers are cleared off the screen: as stop_and_keep_asks, then the list is emptied and
// what it held handed back (for the page to keep), in one step so no new ask falls between.
struct ClearedAsks {
  std::vector<std::uint64_t> stopped;
  std::vector<AskEntry> entries;
};
ClearedAsks clear_and_keep_asks(AskState& state);
void finish_ask_entry(AskEntry& entry, const ai_providers::CancelFlag& cancel,
                      const vq::Result<ai_providers::ChatReply, ai_providers::ProviderError>& outcome);

// Up to two earlier answers as conversation lines, newest first.
std::vector<std::string> recent_answers_as_turns(const std::vector<AskEntry>& entries);
// "The AI did not start answering for 90 seconds, so ..." and the like.
std::string stop_text(bool text_started, std::chrono::milliseconds limit);

ai_providers::AskRun run_answer_with_watchdog(std::shared_ptr<ai_providers::ChatProvider> provider,
                                              ai_providers::budget::AskPrompt prompt,
                                              std::optional<std::string> screenshot, std::uint32_t window,
                                              std::uint32_t reply_cap, ai_providers::CancelFlag cancel,
                                              AnswerTimeouts timeouts, std::shared_ptr<AskState> state,
                                              std::uint64_t entry_id);

extern const char* const kScreenshotPromptNote;

// Registers ask_start, ask_poll, ask_stop and ask_clear.
void register_ask_commands(ipc::CommandTable& table, App& app);

}  // namespace desktop
