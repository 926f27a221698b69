/*
 * Answers the user's questions through a chat provider and lets the page follow the text as it
 * arrives. start_ask gathers the transcript, earlier answers, settings and screenshot, appends an
 * entry to the shared AskState and returns its id at once. A detached thread then runs the answer
 * under a watchdog, which starts a second thread that streams text into the entry by its id. The
 * page learns of progress by polling with a cursor, and gets back only what changed. Entries, poll
 * records and the running ask's cancel flag are guarded by the state's mutex, and the thread count
 * by a mutex of its own, so that shutdown can wait for the threads.
 */
#include "platform/utf8.h"
#include "ask.h"

#include <pthread.h>

#include <thread>

#include "ai_providers/factory.h"
#include "app/app.h"
#include "capture.h"
#include "live.h"
#include "platform/events.h"
#include "settings/keystore.h"
#include "settings/settings.h"
#include "transcription/channel.h"

namespace desktop {

namespace ai = ai_providers;

// Sent to the model as the question when a screenshot comes without one; the entry shows the
// shorter "What is on my screen?" instead.
const char* const kScreenshotPromptNote =
    "The attached screenshot shows the user's screen. Read the text on it exactly as written, character by "
    "character, before you judge it. Answer any question or task it shows. If it shows code, quote the exact line "
    "you believe is wrong and check operators and typos (for example `=+` is not `+=`). If something is hard to "
    "read, say so instead of guessing. If there is no question or task, briefly say what matters on screen.";

namespace {

constexpr const char* kTarget = "desktop::ask";

// Decodes one UTF-8 code point at i (a malformed sequence counts as one unit).
char32_t decode_at(const std::string& s, std::size_t i, std::size_t& len) {
  char32_t cp = 0;
  len = platform::utf8::decode_loose(s, i, cp);
  return cp;
}


// Trims Unicode white space at both ends.
std::string trim_unicode(const std::string& s) {
  return std::string(platform::utf8::trim_white_space(s, platform::utf8::Reading::Loose));
}

// The first n code points, and whether the text had more.
std::pair<std::string, bool> first_chars(const std::string& s, std::size_t n) {
  // Advances by whole code points, so the cut never falls inside a character. A text of exactly n
  // code points comes back whole with false, since nothing is left after i.
  std::size_t i = 0, count = 0, len = 0;
  while (i < s.size() && count < n) {
    decode_at(s, i, len);
    i += len;
    ++count;
  }
  return {s.substr(0, i), i < s.size()};
}

// Keeps an earlier question or answer on one line of the conversation. Replacing bytes is enough,
// as no multi-byte UTF-8 sequence contains the newline byte.
std::string newlines_to_spaces(std::string s) {
  for (char& c : s)
    if (c == '\n') c = ' ';
  return s;
}

// Returns the trimmed text. A missing value and one of white space alone both give none, which
// lets start_ask fall through to its next source of a question.
std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = trim_unicode(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// Wall-clock time for the entry's at_ms. A clock set before 1970 gives 0, because a negative count
// would wrap to a huge unsigned value.
std::uint64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Counts an answer thread in `state` from before it starts until its body has ended (or it could
// not be started).
std::function<void()> counted(const std::shared_ptr<AskState>& state, std::function<void()> body) {
  // The constructor runs on the thread that calls counted, so the count is already up when the new
  // thread is being started and finish_ask_threads cannot miss it.
  struct Held {
    std::shared_ptr<AskState> s;
    explicit Held(std::shared_ptr<AskState> st) : s(std::move(st)) {
      std::lock_guard lock(s->threads_mutex);
      ++s->threads;
    }
    // The lock is released at the end of this body and the member `s` goes after that, so the
    // mutex still exists when it is unlocked even if this was the last holder of the state.
    ~Held() {
      std::lock_guard lock(s->threads_mutex);
      --s->threads;
      s->threads_ended.notify_all();
    }
  };
  // Shared because std::function needs a copyable callable: copies of the returned function share
  // one Held and so count as one thread.
  auto held = std::make_shared<Held>(state);
  return [held = std::move(held), body = std::move(body)]() mutable {
    body();
    body = nullptr;  // what the body holds goes before the count does
  };
}

// The thread is detached, so nobody can join it; the count kept by counted is what shutdown waits
// on. When no thread can be started std::thread throws std::system_error, which both callers turn
// into a failed answer. Linux limits thread names to 15 characters.
void spawn_named(const char* name, std::function<void()> body) {
  std::thread t(std::move(body));
  pthread_setname_np(t.native_handle(), name);
  t.detach();
}

// Shared by the watchdog and the streaming thread through a shared_ptr, because the stream may
// still be inside a provider call after the watchdog has given up and returned.
struct WorkerSignals {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // Milliseconds since `start` on the steady clock, so a change of the system time cannot cause or
  // hide a timeout.
  std::atomic<std::uint64_t> last_activity_ms{0};
  std::atomic<bool> text_started{false};
  // Set when the watchdog gives up; a callback that begins after that returns before it touches
  // the entry.
  std::atomic<bool> abandoned{false};
  // Separate from the ask's own cancel flag: a timeout stops the stream through this one, and
  // finish_ask_entry then still sees an uncancelled ask and records the timeout's text as an
  // error, not as an interruption.
  ai::CancelFlag stream_cancel = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::uint32_t> attempts{0};
  std::mutex report_mutex;
  ai::budget::BudgetReport last_report;

  std::uint64_t since_start_ms() const {
    auto d = std::chrono::steady_clock::now() - start;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
};

// Everything the answer thread needs, owned or shared, so that it depends on neither the AskHub
// nor the loaded settings once it runs.
struct AskJob {
  std::string base_url, model;
  ai::budget::AskPrompt prompt;
  std::optional<std::string> api_key;
  std::optional<std::string> screenshot;
  std::shared_ptr<ai::context::ContextCache> context_cache;
  std::shared_ptr<AskState> state;
  std::shared_ptr<ai::ChatProvider> provider;
  ai::CancelFlag cancel;
  std::uint64_t entry_id = 0;
  bool anthropic = false;
  AnswerTimeouts timeouts;
};

void ask_thread(AskJob job) {
  // Done before the watchdog starts its clock, so the time this lookup takes does not count
  // towards the first-text limit.
  const std::uint32_t window =
      ai::context::context_window_cached(*job.context_cache, job.anthropic, job.base_url, job.model, job.api_key).tokens;
  ai::AskRun run = run_answer_with_watchdog(job.provider, job.prompt, job.screenshot, window, 2000, job.cancel,
                                            job.timeouts, job.state, job.entry_id);
  // A run the watchdog gave up on has `retried` false, so a limit is remembered only from a run
  // that really finished.
  if (run.retried) ai::context::remember_context_limit(*job.context_cache, job.base_url, job.model, run.learned_limit);
  // When the entry was cleared meanwhile its id is not found and the result is dropped.
  update_ask_entry(*job.state, job.entry_id,
                   [&](AskEntry& e) { finish_ask_entry(e, job.cancel, run.outcome); });
}

}  // namespace

// The record the page gets, also compared by poll_ask_entries to detect changes. The absent error
// and context note are sent as null, not left out. A shortfall reaches the page only through its
// error text.
ipc::OJson to_json(const AskEntry& e) {
  ipc::OJson j = ipc::OJson::object();
  j["id"] = e.id;
  j["kind"] = e.kind;
  j["question"] = e.question;
  j["answer"] = e.answer;
  j["has_image"] = e.has_image;
  j["done"] = e.done;
  j["error"] = e.error ? ipc::OJson(*e.error) : ipc::OJson(nullptr);
  j["at_ms"] = e.at_ms;
  j["context_note"] = e.context_note ? ipc::OJson(*e.context_note) : ipc::OJson(nullptr);
  j["interrupted"] = e.interrupted;
  return j;
}

// `change` runs with the state's mutex held, so it must be short and must not call anything that
// locks the state again. An id that is gone is no error: late updates from a cleared ask simply
// end here.
void update_ask_entry(AskState& state, std::uint64_t id, const std::function<void(AskEntry&)>& change) {
  std::lock_guard lock(state.mutex);
  for (auto& e : state.entries) {
    if (e.id == id) {
      change(e);
      return;
    }
  }
}

std::vector<AskEntry> snapshot_ask_entries(AskState& state) {
  std::lock_guard lock(state.mutex);
  return state.entries;
}

namespace {

// How many handed-out cursors are remembered; a page polls with the latest, so a few suffice.
constexpr std::size_t kPollRecords = 8;
// Bytes kept of an answer's start and end to tell an answer that grew from one replaced.
constexpr std::size_t kAnswerSample = 64;

// The entry's record with an empty answer, without copying the answer.
ipc::OJson without_answer(AskEntry& e) {
  // The answer is swapped out and back instead of copied, so the entry is briefly without it. The
  // caller must hold the state's mutex.
  std::string answer;
  std::swap(answer, e.answer);
  ipc::OJson j = to_json(e);
  std::swap(answer, e.answer);
  return j;
}

// Samples up to 64 bytes at each end instead of keeping the answer. One of 200 bytes keeps bytes 0
// to 63 and 136 to 199; one of 10 bytes is kept whole in both samples.
AskPollMark mark_of(AskEntry& e, ipc::OJson shown) {
  AskPollMark m;
  m.id = e.id;
  m.shown = std::move(shown);
  m.answer_bytes = e.answer.size();
  const std::size_t n = std::min(kAnswerSample, e.answer.size());
  m.answer_head = e.answer.substr(0, n);
  m.answer_tail = e.answer.substr(e.answer.size() - n);
  return m;
}

// The byte offset from which `e` must be sent to a caller that was told `m`: its answer's old
// length when the answer only grew, 0 when it was replaced.
std::size_t answer_from(const AskEntry& e, const AskPollMark& m) {
  const std::string& a = e.answer;
  // Must come first: it also guarantees that the offsets compared below lie inside the answer.
  if (a.size() < m.answer_bytes) return 0;
  if (a.compare(0, m.answer_head.size(), m.answer_head) != 0) return 0;
  // The old tail is looked for where it stood, not at the new end. For a mark of 200 bytes and an
  // answer now of 260, bytes 136 to 199 are compared and 200 is returned, so only the last 60
  // bytes are sent.
  if (a.compare(m.answer_bytes - m.answer_tail.size(), m.answer_tail.size(), m.answer_tail) != 0) return 0;
  return m.answer_bytes;
}

}  // namespace

ipc::OJson poll_ask_entries(AskState& state, std::optional<std::uint64_t> after) {
  std::lock_guard lock(state.mutex);
  // Without a cursor the reply is a plain array of whole entries, and no poll record is made.
  if (!after) {
    ipc::OJson out = ipc::OJson::array();
    for (const auto& e : state.entries) out.push_back(to_json(e));
    return out;
  }
  // Stays null for cursor 0 and for one no longer remembered; the caller then gets every entry
  // whole, with answer_from 0.
  const AskPollRecord* told = nullptr;
  for (const auto& r : state.poll_records)
    if (r.cursor == *after && *after != 0) told = &r;
  AskPollRecord now;
  now.cursor = ++state.last_cursor;
  ipc::OJson ids = ipc::OJson::array();
  ipc::OJson changed = ipc::OJson::array();
  for (auto& e : state.entries) {
    // Ids of unchanged entries are listed too, so the caller can tell an entry that did not change
    // from one that was removed.
    ids.push_back(e.id);
    const AskPollMark* m = nullptr;
    if (told) {
      for (const auto& candidate : told->marks)
        if (candidate.id == e.id) m = &candidate;
    }
    ipc::OJson shown = without_answer(e);
    const std::size_t from = m ? answer_from(e, *m) : 0;
    // Comparing the old length as well catches an answer that was emptied: told 50 bytes and now
    // 0, `from` is 0 and equals the size, which alone would look like nothing new.
    const bool unchanged = m && m->shown == shown && from == e.answer.size() && m->answer_bytes == e.answer.size();
    if (!unchanged) {
      ipc::OJson j = shown;
      j["answer"] = e.answer.substr(from);
      // A byte offset into the UTF-8 text, not a count of characters: the caller keeps that much
      // of its copy and puts the new part after it.
      j["answer_from"] = from;
      changed.push_back(std::move(j));
    }
    // Unchanged entries are marked as well, since the next poll is compared with this record
    // alone.
    now.marks.push_back(mark_of(e, std::move(shown)));
  }
  state.poll_records.push_back(std::move(now));
  // The oldest record goes first; a caller that still uses its cursor is answered in full.
  if (state.poll_records.size() > kPollRecords) state.poll_records.erase(state.poll_records.begin());
  ipc::OJson out = ipc::OJson::object();
  out["cursor"] = state.last_cursor;
  out["ids"] = std::move(ids);
  out["entries"] = std::move(changed);
  return out;
}

bool finish_ask_threads(AskState& state, std::chrono::milliseconds limit) {
  {
    // The lock is held only to raise the cancel flag. Ending threads need this mutex for their
    // last update, so waiting with it held would block them until the limit.
    std::lock_guard lock(state.mutex);
    if (auto flag = std::move(state.running)) flag->store(true);
    state.running.reset();
  }
  std::unique_lock lock(state.threads_mutex);
  // Returns at once when no thread is counted, and false when the limit passes with some still
  // running.
  return state.threads_ended.wait_for(lock, limit, [&] { return state.threads == 0; });
}

AskHub::~AskHub() {
  // A cancelled answer ends within moments; one stuck past this in a call that does not look at
  // its cancel is told, and left.
  if (!finish_ask_threads(*state, std::chrono::seconds(10))) {
    diag::error(kTarget, "answer threads still running at the end", {});
  }
}

// The threads are told to stop but not waited for. last_id is left alone, so ids are not reused
// and a late update from an old thread cannot hit a newer entry.
void clear_ask_entries(AskState& state) {
  std::lock_guard lock(state.mutex);
  if (auto flag = std::move(state.running)) flag->store(true);
  state.running.reset();
  state.entries.clear();
}

namespace {

// The caller holds the state's mutex. Setting `done` is what freezes the answer, as the streaming
// callbacks skip such entries. All entries are looked at, because an ask replaced by a newer one
// stays unfinished until its watchdog notices the cancel.
std::vector<std::uint64_t> stop_and_keep_locked(AskState& state) {
  if (auto flag = std::move(state.running)) flag->store(true);
  state.running.reset();
  std::vector<std::uint64_t> stopped;
  for (auto& e : state.entries) {
    if (e.done) continue;
    e.done = true;
    e.interrupted = true;
    e.stopped_by_end = true;
    stopped.push_back(e.id);
  }
  return stopped;
}

// The common reply of ask_stop and ask_clear with "keep": the ids that were cut off by this call,
// and the records of all the entries.
ipc::OJson kept_reply(const std::vector<std::uint64_t>& stopped, const std::vector<AskEntry>& entries) {
  ipc::OJson out = ipc::OJson::object();
  ipc::OJson ids = ipc::OJson::array();
  for (auto id : stopped) ids.push_back(id);
  ipc::OJson list = ipc::OJson::array();
  for (const auto& e : entries) list.push_back(to_json(e));
  out["stopped"] = std::move(ids);
  out["entries"] = std::move(list);
  return out;
}

}  // namespace

std::vector<std::uint64_t> stop_and_keep_asks(AskState& state) {
  std::lock_guard lock(state.mutex);
  return stop_and_keep_locked(state);
}

// Stops and removes under one lock, so no text or new ask can slip in between and be lost from
// what the caller gets.
ClearedAsks clear_and_keep_asks(AskState& state) {
  std::lock_guard lock(state.mutex);
  ClearedAsks out;
  out.stopped = stop_and_keep_locked(state);
  out.entries = std::move(state.entries);
  // A moved-from vector has an unspecified content, so it is emptied explicitly.
  state.entries.clear();
  return out;
}

// Runs under the state's mutex through update_ask_entry. An error after a cancel marks the entry
// interrupted without error text, and any other error is shown. A reply that completed is not
// marked interrupted here, even if a cancel came late.
void finish_ask_entry(AskEntry& entry, const ai::CancelFlag& cancel,
                      const vq::Result<ai::ChatReply, ai::ProviderError>& outcome) {
  entry.done = true;
  const bool cancelled = cancel && cancel->load();
  if (outcome.ok()) {
    // The model's own stop at the length limit, a filter's or a refusal: all it sent, but not the
    // whole answer; a reply with no text at all says so rather than showing nothing.
    const ai::ReplyShortfall shortfall = ai::reply_shortfall(outcome.value());
    if (!cancelled && shortfall != ai::ReplyShortfall::None) {
      // Kept beside the error text so that recent_answers_as_turns can tell a shortened answer,
      // still worth quoting, from a failed one.
      entry.shortfall = shortfall;
      entry.error = std::string(ai::shortfall_text(shortfall));
    }
    return;
  }
  if (cancelled) {
    entry.interrupted = true;
    return;
  }
  const ai::ProviderError& err = outcome.error();
  entry.error = err.kind() == ai::ProviderError::Kind::Message ? err.text() : err.message();
}

// Gives at most two answers, the newest first; start_ask turns them round.
std::vector<std::string> recent_answers_as_turns(const std::vector<AskEntry>& entries) {
  std::vector<std::string> out;
  for (auto it = entries.rbegin(); it != entries.rend() && out.size() < 2; ++it) {
    // Skips answers still running and those that failed. An error that comes from a shortfall does
    // not exclude the answer, since the text it has is real.
    if (!it->done || (it->error && it->shortfall == ai::ReplyShortfall::None)) continue;
    std::string answer = trim_unicode(it->answer);
    if (answer.empty()) continue;
    // Limits what an old answer takes of the prompt: 700 characters stay whole, while 701 become
    // 700 and an ellipsis.
    auto [head, more] = first_chars(answer, 700);
    if (more) head += "\u2026";
    // The model is told how an earlier answer ended when it is not whole.
    const char* mark = it->interrupted ? " (stopped before it finished)" : "";
    switch (it->shortfall) {
      case ai::ReplyShortfall::LengthLimit:
        mark = " (cut short at the model's answer length limit)";
        break;
      case ai::ReplyShortfall::ContentFilter:
        mark = " (cut short by the provider's content filter)";
        break;
      case ai::ReplyShortfall::Refusal:
        mark = " (cut short: the model refused to answer)";
        break;
      case ai::ReplyShortfall::None:
      // These two keep the mark chosen above, so an answer that was only interrupted still says
      // so.
      case ai::ReplyShortfall::NoText:
        break;
    }
    out.push_back("Earlier suggested answer to \"" + newlines_to_spaces(trim_unicode(it->question)) + "\"" + mark +
                  ": " + newlines_to_spaces(head));
  }
  return out;
}

// The limit is shown in whole seconds, rounded down: 20000 ms gives "20 seconds" and 1500 ms gives
// "1 seconds".
std::string stop_text(bool text_started, std::chrono::milliseconds limit) {
  return std::string("The AI ") + (text_started ? "stopped sending text" : "did not start answering") + " for " +
         std::to_string(limit.count() / 1000) + " seconds, so this answer was stopped. Try again, or check the provider.";
}

// Blocks the calling thread until the answer ends, is cancelled or times out. The provider is
// called on a thread of its own, so a call that hangs cannot hold up this one; the two meet only
// in the signals, the channel and the entry.
ai::AskRun run_answer_with_watchdog(std::shared_ptr<ai::ChatProvider> provider, ai::budget::AskPrompt prompt,
                                    std::optional<std::string> screenshot, std::uint32_t window,
                                    std::uint32_t reply_cap, ai::CancelFlag cancel, AnswerTimeouts timeouts,
                                    std::shared_ptr<AskState> state, std::uint64_t entry_id) {
  auto signals = std::make_shared<WorkerSignals>();
  auto channel = std::make_shared<transcription::Channel<ai::AskRun>>();

  // Builds the result for a run the worker did not deliver, with the last budget report it
  // announced.
  auto failure = [&](ai::ProviderError err) {
    ai::AskRun run;
    run.outcome = vq::fail(std::move(err));
    run.retried = false;
    {
      std::lock_guard lock(signals->report_mutex);
      run.report = signals->last_report;
    }
    // At least 1, even when the worker never got as far as a budget report.
    run.attempts = std::max<std::uint32_t>(1, signals->attempts.load());
    channel->close_receiver();  // a result the worker sends later is dropped
    return run;
  };

  try {
    // Counted separately from the thread that waits here, as it may outlive it. What it captures
    // is held by value or shared pointer for the same reason.
    spawn_named("ask-stream", counted(state, [provider, prompt = std::move(prompt), screenshot = std::move(screenshot), window,
                               reply_cap, signals, state, entry_id, channel]() {
      // Closes the channel when the body ends, after the run was sent. A channel closed without a
      // run is how the loop below learns that none will come.
      struct CloseAtEnd {
        std::shared_ptr<transcription::Channel<ai::AskRun>> c;
        ~CloseAtEnd() { c->close(); }
      } close_at_end{channel};
      // Each call counts as one attempt and empties the answer, so the text of a retry does not
      // follow that of the attempt before. The next poll then finds the answer replaced and sends
      // it from offset 0.
      auto on_budget = [&](const ai::budget::BudgetReport& report) {
        if (signals->abandoned.load()) return;
        signals->attempts.fetch_add(1);
        {
          std::lock_guard lock(signals->report_mutex);
          signals->last_report = report;
        }
        signals->last_activity_ms.store(signals->since_start_ms());
        auto note = ai::budget_note(report);
        update_ask_entry(*state, entry_id, [&](AskEntry& e) {
          if (e.done) return;  // stopped and kept as it stood
          e.context_note = note;
          e.answer.clear();
        });
      };
      // Each piece restarts the idle time, and the first one also switches the watchdog to the
      // between-text limit.
      auto on_delta = [&](std::string piece) {
        if (signals->abandoned.load()) return;
        signals->text_started.store(true);
        signals->last_activity_ms.store(signals->since_start_ms());
        // An answer stopped and kept (the session ended) stays as it was when it was kept.
        update_ask_entry(*state, entry_id, [&](AskEntry& e) {
          if (!e.done) e.answer += piece;
        });
      };
      ai::AskRun run =
          ai::run_ask(*provider, prompt, screenshot, window, reply_cap, signals->stream_cancel, on_budget, on_delta);
      channel->send(std::move(run));
    }));
  } catch (const std::system_error&) {
    return failure(ai::ProviderError::transport("could not start the answer"));
  }

  // Wakes at least about every 100 ms to look at the cancel flag and the idle time, so a cancel is
  // noticed within moments even if the provider sends nothing.
  for (;;) {
    if (auto run = channel->recv_for(std::chrono::milliseconds(100))) {
      channel->close_receiver();
      return std::move(*run);
    }
    if (channel->closed()) return failure(ai::ProviderError::transport("the answer stopped unexpectedly"));
    auto give_up = [&] {
      // Set before the cancel, so pieces that still arrive while the stream is stopping are
      // dropped.
      signals->abandoned.store(true);
      signals->stream_cancel->store(true);
    };
    if (cancel && cancel->load()) {
      give_up();
      return failure(ai::ProviderError::cancelled());
    }
    const std::uint64_t now = signals->since_start_ms();
    const std::uint64_t last = signals->last_activity_ms.load();
    // `now` is read before `last`, so the worker may store a later time in between. The unsigned
    // difference would then wrap and look like a huge idle time; 0 is used instead.
    const std::uint64_t idle = now > last ? now - last : 0;
    const bool started = signals->text_started.load();
    // With 4000 ms as the last activity and 9500 ms now, the idle time is 5500 ms; it is held
    // against the limit for the first text until a piece has arrived.
    const auto limit = started ? timeouts.between_text : timeouts.first_text;
    if (idle > static_cast<std::uint64_t>(limit.count())) {
      give_up();
      return failure(ai::ProviderError::plain(stop_text(started, limit)));
    }
  }
}

// Returns the new entry's id without waiting for the answer, which is read by polling. Checks that
// fail before the entry is added leave the entries and the running answer as they were.
vq::Result<std::uint64_t, std::string> start_ask(AskHub& hub, LiveHub& live, ShotHub& shots, const AskStartArgs& args) {
  // 1. Conversation: transcript lines, then up to two earlier answers, oldest first.
  std::vector<std::string> conversation = transcript_tail(live, 80);
  std::vector<std::string> earlier;
  {
    std::lock_guard lock(hub.state->mutex);
    earlier = recent_answers_as_turns(hub.state->entries);
  }
  // Reversed, because the earlier answers come newest first while the conversation runs from
  // oldest to newest.
  conversation.insert(conversation.end(), earlier.rbegin(), earlier.rend());

  // 2. The screenshot is checked here but taken only once every check has passed, so a
  // refused ask leaves it for the next one.
  if (args.screenshot && !shots.holds()) return vq::fail(std::string("No screenshot is attached."));

  // 3-4. Question and kind.
  auto question = non_blank(args.question);
  auto auto_question = non_blank(args.auto_question);
  std::string chosen;
  const char* kind = "answer";
  // A typed question wins over an automatic one, then the bare screenshot, then the last thing
  // heard. A blank question with an automatic one gives kind "answer"; a typed question with a
  // screenshot stays "chat" and still carries the image.
  if (question) {
    chosen = *question;
    kind = "chat";
  } else if (auto_question) {
    chosen = *auto_question;
  } else if (args.screenshot) {
    chosen = "What is on my screen?";
    kind = "screenshot";
  } else {
    auto heard = last_heard_text(live, std::chrono::seconds(3));
    if (!heard) return vq::fail(std::string("Nothing has been heard yet. Wait for the other side to speak."));
    chosen = *heard;
  }

  // 5-9. Settings, active chat profile, key store, client, key for the context query.
  auto path = settings::resolve_settings_path();
  if (!path) return vq::fail(path.error());
  auto loaded = settings::load_settings(path.value());
  if (!loaded) return vq::fail(loaded.error().message());
  const settings::Settings& s = loaded.value();
  // Points into `loaded`, which lives to the end of this function; the job takes copies of what it
  // needs.
  const settings::ProviderProfile* profile = nullptr;
  if (s.active_chat) {
    for (const auto& p : s.profiles) {
      if (p.id == *s.active_chat) {
        profile = &p;
        break;
      }
    }
  }
  // Also reached when the active id names a profile that is not in the list.
  if (!profile) return vq::fail(std::string("No chat provider is active. Add one in Providers."));
  auto store = settings::open_key_store();
  if (!store) return vq::fail(store.error().message());
  auto provider = ai::build_chat_provider(*profile, store.value());
  if (!provider) return vq::fail(provider.error().message());
  std::optional<std::string> api_key;
  if (profile->uses_api_key) {
    auto k = settings::get_api_key(store.value(), profile->id);
    // A key that cannot be read is not an error here: this copy serves only the context window
    // query, and the provider was given the key store itself.
    if (k.ok()) api_key = k.value();
  }

  // 10-11. The prompt.
  ai::budget::AskPrompt prompt;
  // With parts given, args.system is not used; without them it becomes the head and the other
  // parts stay unset.
  if (args.parts) {
    prompt.head = args.parts->head;
    prompt.style = args.parts->style;
    prompt.notes = args.parts->notes;
    prompt.instructions = args.parts->instructions;
    prompt.tail = args.parts->tail;
  } else {
    prompt.head = args.system;
  }
  prompt.conversation = std::move(conversation);
  prompt.question = std::string(kind) == "screenshot" ? std::string(kScreenshotPromptNote) : chosen;

  std::optional<std::string> screenshot;
  if (args.screenshot) {
    screenshot = take_screenshot(shots);
    if (!screenshot) return vq::fail(std::string("No screenshot is attached."));  // discarded meanwhile
  }
  prompt.image_count = screenshot ? 1 : 0;

  // 12. The entry; the answer still running is cancelled.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(hub.state->mutex);
    // Swapping the flag and adding the entry under one lock keeps `running` matched to the newest
    // ask, even when two start at once.
    if (auto previous = std::exchange(hub.state->running, cancel)) previous->store(true);
    id = ++hub.state->last_id;
    AskEntry e;
    e.id = id;
    e.kind = kind;
    e.question = chosen;
    e.has_image = screenshot.has_value();
    e.at_ms = now_unix_ms();
    hub.state->entries.push_back(std::move(e));
  }

  // 13. The "ask" thread.
  AskJob job{profile->base_url, profile->model, std::move(prompt), std::move(api_key), std::move(screenshot),
             hub.context_cache, hub.state, std::shared_ptr<ai::ChatProvider>(std::move(provider).value()), cancel, id,
             profile->protocol == settings::Protocol::AnthropicMessages, hub.timeouts};
  // A profile's own time limit is how long its first text may take, here as in its client.
  if (profile->timeout_secs) job.timeouts.first_text = std::chrono::seconds(*profile->timeout_secs);
  try {
    // hub.spawn_ask_thread, when set, takes the place of the detached thread. If starting fails,
    // the body is destroyed with its job and the count goes down again.
    auto body = counted(hub.state, [job = std::move(job)]() mutable { ask_thread(std::move(job)); });
    if (hub.spawn_ask_thread) {
      hub.spawn_ask_thread(std::move(body));
    } else {
      spawn_named("ask", std::move(body));
    }
  } catch (const std::system_error& e) {
    // No thread will finish this entry: end it here so it never shows as running.
    const std::string text = e.what();
    update_ask_entry(*hub.state, id, [&](AskEntry& entry) {
      entry.done = true;
      entry.error = text;
    });
    diag::error(kTarget, "ask thread not started", {{"error", text}});
    return vq::fail(text);
  }
  return id;
}

namespace {

// "head" and "style" are read as required strings, the other three as optional. The static is
// built on first use, which C++ makes thread-safe.
const ipc::RecordKind<PromptParts>& prompt_parts_kind() {
  static const ipc::RecordKind<PromptParts> kind{
      "struct PromptParts", [](const ipc::Json& v) {
        ipc::Fields f(v, "PromptParts", {"head", "notes", "style", "instructions", "tail"}, 5);
        PromptParts p;
        p.head = f.string("head");
        p.notes = f.optional_string("notes");
        p.style = f.string("style");
        p.instructions = f.optional_string("instructions");
        p.tail = f.optional_string("tail");
        return p;
      }};
  return kind;
}

}  // namespace

// The commands hold the hubs weakly, so the table does not keep them alive; each call locks them
// anew and throws if one is gone.
void register_ask_commands(ipc::CommandTable& table, App& app) {
  std::weak_ptr<AskHub> weak_ask = app.hubs().get<AskHub>();
  std::weak_ptr<LiveHub> weak_live = app.hubs().get<LiveHub>();
  std::weak_ptr<ShotHub> weak_shots = app.hubs().get<ShotHub>();
  // Returns a shared pointer, so the hub stays alive for the whole expression that uses it.
  auto ask_of = [weak_ask]() {
    auto hub = weak_ask.lock();
    if (!hub) throw std::logic_error("state hub not registered: AskHub");
    return hub;
  };
  table.add_async("ask_start", [ask_of, weak_live, weak_shots](const ipc::Args& args) -> ipc::Reply {
    AskStartArgs a;
    a.system = args.text("system");
    a.question = args.optional_text("question");
    a.screenshot = args.flag("screenshot");
    a.parts = args.optional_record("parts", prompt_parts_kind());
    a.auto_question = args.optional_text("autoQuestion");
    auto live = weak_live.lock();
    auto shots = weak_shots.lock();
    if (!live || !shots) throw std::logic_error("state hub not registered: LiveHub/ShotHub");
    auto r = start_ask(*ask_of(), *live, *shots, a);
    if (!r) return vq::fail(r.error());
    return ipc::OJson(r.value());
  });
  table.add_sync("ask_poll", [ask_of](const ipc::Args& args) -> ipc::Reply {
    // `after`: the cursor of the caller's last reply; only what changed since comes back.
    std::optional<std::uint64_t> after;
    const ipc::Json& p = args.payload();
    // A missing or null "after" asks for the plain full list, as opposed to 0, which starts
    // polling by cursor.
    if (p.is_object() && p.contains("after") && !p["after"].is_null()) {
      // Refuses negative numbers, fractions and strings, such as -1 or 2.5, before the conversion
      // could turn them into some other cursor.
      if (!p["after"].is_number_unsigned()) throw ipc::ArgumentError(args.type_text("after", p["after"], "u64"));
      after = p["after"].get<std::uint64_t>();
    }
    return poll_ask_entries(*ask_of()->state, after);
  });
  // The session ends: the answer in flight stops where it stands and stays, for the page to keep.
  table.add_sync("ask_stop", [ask_of](const ipc::Args&) -> ipc::Reply {
    auto hub = ask_of();
    auto stopped = stop_and_keep_asks(*hub->state);
    // The entries stay in the state, unlike after ask_clear, so later polls still show them.
    return kept_reply(stopped, snapshot_ask_entries(*hub->state));
  });
  // With "keep": the page clears its panel but keeps every question asked: the answer in flight
  // stops where it stands and the removed entries come back, as ask_stop gives them.
  table.add_sync("ask_clear", [ask_of](const ipc::Args& args) -> ipc::Reply {
    // Without "keep", or with it false, the entries are dropped and the reply is null.
    if (args.optional_flag("keep").value_or(false)) {
      auto cleared = clear_and_keep_asks(*ask_of()->state);
      return kept_reply(cleared.stopped, cleared.entries);
    }
    clear_ask_entries(*ask_of()->state);
    return ipc::null_reply();
  });
}

}  // namespace desktop
