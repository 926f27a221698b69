// What Velquin keeps of the page's live session by itself when the page cannot save it, on real
// database files: through the hubs as the window shell leaves them, and through the quit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/fake_ports.h"
#include "ask.h"
#include "keep.h"
#include "live.h"
#include "store.h"
#include "test_support/temp_dir.h"

using namespace desktop;
using ipc::Json;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kStart = 1'700'000'000'000;  // the live start (Unix ms)

class Keep : public ::testing::Test {
 protected:
  void SetUp() override {
    data = root / "data";
    fs::create_directories(data);
    std::ofstream(data / ".cvl-data-test-root") << "";
    ::setenv("CVL_DATA_DIR", data.c_str(), 1);
    app = std::make_unique<App>(std::make_shared<FakeWindow>(), std::make_shared<FakeAppPort>());
  }
  void TearDown() override {
    app.reset();
    ::unsetenv("CVL_DATA_DIR");
  }

  std::pair<bool, Json> call(const std::string& name, const Json& args = Json::object()) {
    std::promise<std::pair<bool, std::string>> done;
    EXPECT_TRUE(app->commands().invoke(name, args.dump(), [&](bool ok, std::string text) { done.set_value({ok, text}); }));
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto [ok, text] = f.get();
    return {ok, Json::parse(text)};
  }

  // The page's save of session `id` as it holds it.
  void page_saves(const std::string& id, const std::string& status, const Json& entries, bool save_transcript = true) {
    Json meta = {{"id", id},          {"type", "regular"},  {"title", "Call"},     {"description", ""},
                 {"status", status},  {"createdAt", 1},     {"language", "English"}, {"model", ""},
                 {"autoGenerate", false}, {"saveTranscript", save_transcript}, {"answerPrefs", nullptr},
                 {"instructions", ""}, {"startedAt", kStart}};
    Json delta = {{"sessions", Json::array({{{"meta", meta}, {"entriesUpsert", entries}, {"entriesRemove", Json::array()},
                                             {"hasTimeline", true}}})},
                  {"deleteSessions", Json::array()}};
    auto [ok, reply] = call("store_apply", {{"delta", delta}});
    ASSERT_TRUE(ok) << reply.dump();
  }

  Json stored(const std::string& id) {
    auto [ok, list] = call("store_list");
    EXPECT_TRUE(ok) << list.dump();
    for (const auto& s : list)
      if (s["id"] == id) return s;
    return nullptr;
  }

  // The live hub as a session of the page's leaves it: its id and the lines of generation 0.
  void live_lines(const std::string& id, const std::vector<TranscriptLine>& lines) {
    auto live = app->hubs().get<LiveHub>();
    auto store = std::make_shared<LineStore>();
    store->lines = lines;
    store->started_at[0] = kStart;
    std::lock_guard lock(live->mutex);
    live->page_session_id = id;
    live->ended_lines = store;
  }

  void asks(std::vector<AskEntry> entries) {
    auto state = app->hubs().get<AskHub>()->state;
    std::lock_guard lock(state->mutex);
    state->entries = std::move(entries);
  }

  KeepReport keep(KeepMode mode, std::int64_t at = kStart + 60'000) {
    auto r = keep_page_session(*app->hubs().get<StoreHub>(), *app->hubs().get<LiveHub>(),
                               *app->hubs().get<AskHub>()->state, mode, at);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : KeepReport{};
  }

  test_support::TempDir temp_{"vq-keep"};
  const fs::path root = temp_.path();
  fs::path data;
  std::unique_ptr<App> app;
};

TranscriptLine line(std::uint64_t id, const std::string& text, bool final, std::uint64_t start_ms,
                    const std::string& source = "system") {
  return TranscriptLine{text, source, id, start_ms, final, false, id};
}

AskEntry ask(std::uint64_t id, const std::string& question, const std::string& answer, bool done,
             std::optional<std::string> error = std::nullopt) {
  AskEntry e;
  e.id = id;
  e.kind = "answer";
  e.question = question;
  e.answer = answer;
  e.done = done;
  e.error = std::move(error);
  e.at_ms = kStart + 1000 * id;
  return e;
}

Json entry(const std::string& id, std::int64_t at, const std::string& kind, const std::string& text) {
  return {{"id", id}, {"at", at}, {"kind", kind}, {"text", text}};
}
Json answer_entry(const std::string& id, std::int64_t at, const std::string& question, const std::string& answer,
                  bool in_progress = false) {
  Json e = {{"id", id}, {"at", at}, {"kind", "ai"}, {"question", question}, {"answer", answer}, {"source", "answer"}};
  if (in_progress) e["inProgress"] = true;
  return e;
}

// The timeline as [id, text or answer, in progress].
std::vector<std::tuple<std::string, std::string, bool>> timeline(const Json& s) {
  std::vector<std::tuple<std::string, std::string, bool>> out;
  for (const auto& e : s.value("timeline", Json::array())) {
    out.emplace_back(e["id"].get<std::string>(), e.contains("text") ? e["text"].get<std::string>() : e["answer"].get<std::string>(),
                     e.value("inProgress", false));
  }
  return out;
}

using Row = std::tuple<std::string, std::string, bool>;

}  // namespace

// The quit found the page gone: what the page had saved stays as it was, everything else the
// store lacks is written under the ids the page uses, the answer in flight is stopped and marked,
// and the session ends at the quit's time.
TEST_F(Keep, AtAQuitWritesWhatThePageDidNotWithItsIds) {
  page_saves("s1", "live",
             Json::array({entry("system:1", kStart + 500, "callee", "Hello."),
                          answer_entry("ai-1", kStart + 1000, "Why?", "Because."),
                          answer_entry("ai-2", kStart + 2000, "And how?", "Like th", true)}));
  live_lines("s1", {line(1, " Hello. ", true, 500), line(2, "What is the budget?", true, 3000),
                    line(3, "And the hiring", false, 5000), line(4, "me too", true, 4000, "mic"),
                    line(5, "   ", true, 6000)});
  asks({ask(1, "Why?", "Because.", true), ask(2, "And how?", "Like this and", false),
        ask(3, "When?", "", false), ask(4, "Who?", "x", true, "provider error: overloaded")});
  const auto report = keep(KeepMode::Ending, kStart + 60'000);
  EXPECT_TRUE(report.ended);
  const Json s = stored("s1");
  EXPECT_EQ(s["status"], "ended");
  EXPECT_EQ(s["endedAt"], kStart + 60'000);
  EXPECT_EQ(timeline(s), (std::vector<Row>{
                             {"system:1", "Hello.", false},
                             {"ai-1", "Because.", false},
                             // The page's entry saved as it grew, now whole as it stood, marked.
                             {"ai-2", "Like this and\n\n(Cut off when the session ended.)", false},
                             // Asked but no text yet: the question, with the mark.
                             {"ai-3", "(Cut off when the session ended.)", false},
                             // One that failed: what came, and what happened.
                             {"ai-4", "x\n\n(The answer failed: provider error: overloaded)", false},
                             {"system:2", "What is the budget?", false},
                             // At a quit also the line still being said: what was on screen.
                             {"system:3", "And the hiring", false},
                             {"mic:4", "me too", false},
                         }));

  for (const auto& e : s["timeline"]) {
    if (e["id"] == "system:2") EXPECT_EQ(e["at"], kStart + 3000);
    if (e["id"] == "ai-3") EXPECT_EQ(e["question"], "When?");
  }
  // Later saves of the page's were made before this end and must not take it back.
  auto [ok, reply] = call("store_apply", {{"delta", {{"sessions", Json::array()}, {"deleteSessions", Json::array()}}}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(reply, kClosingText);
  // Nothing doubles when it runs again.
  keep(KeepMode::Ending, kStart + 90'000);
  EXPECT_EQ(stored("s1")["timeline"].size(), 8u);
  EXPECT_EQ(stored("s1")["endedAt"], kStart + 60'000);
}

// The page's web process ended during the session: the session stays live, the answer in flight
// is kept as it stands, flagged in progress; the quit later marks that same entry.
TEST_F(Keep, APageLostMidSessionKeepsTheAnswerInProgressThenTheQuitMarksIt) {
  page_saves("s1", "live", Json::array({entry("system:1", kStart + 500, "callee", "Hello.")}));
  live_lines("s1", {line(1, "Hello.", true, 500), line(2, "Budget?", true, 3000), line(3, "And", false, 5000)});
  asks({ask(1, "Budget?", "It is", false)});
  const auto kept = keep(KeepMode::StillLive);
  EXPECT_FALSE(kept.ended);
  Json s = stored("s1");
  EXPECT_EQ(s["status"], "live");
  EXPECT_EQ(timeline(s), (std::vector<Row>{{"system:1", "Hello.", false}, {"ai-1", "It is", true}, {"system:2", "Budget?", false}}));

  asks({ask(1, "Budget?", "It is four hundred", false)});
  keep(KeepMode::Ending);
  s = stored("s1");
  EXPECT_EQ(s["status"], "ended");
  EXPECT_EQ(timeline(s), (std::vector<Row>{{"system:1", "Hello.", false},
                                           {"ai-1", "It is four hundred\n\n(Cut off when the session ended.)", false},
                                           {"system:2", "Budget?", false},
                                           {"system:3", "And", false}}));
}

// A session taken up again keeps its earlier run's entries; ids this run repeats get the page's
// suffix, as the page gives them.
TEST_F(Keep, ARejoinedSessionKeepsItsEarlierEntries) {
  page_saves("s1", "live",
             Json::array({entry("system:1", kStart - 600'000, "callee", "Earlier call."),
                          answer_entry("ai-1", kStart - 590'000, "Old?", "Old.")}));
  live_lines("s1", {line(1, "This call.", true, 500)});
  asks({ask(1, "New?", "New.", true)});
  keep(KeepMode::Ending);
  EXPECT_EQ(timeline(stored("s1")), (std::vector<Row>{{"system:1", "Earlier call.", false},
                                                      {"ai-1", "Old.", false},
                                                      {"ai-1~2", "New.", false},
                                                      {"system:1~2", "This call.", false}}));
}

// A session that saves no transcript gets only its end; one the page deleted is not made again.
TEST_F(Keep, KeepsNoTranscriptWhereThePageWouldNotAndMakesNoSessionAgain) {
  page_saves("s1", "live", Json::array(), false);
  live_lines("s1", {line(1, "Hello.", true, 500)});
  asks({ask(1, "Why?", "Because.", true)});
  keep(KeepMode::Ending);
  Json s = stored("s1");
  EXPECT_EQ(s["status"], "ended");
  EXPECT_EQ(s.value("timeline", Json::array()).size(), 0u);

  live_lines("gone", {line(1, "Hello.", true, 500)});
  const auto r = keep(KeepMode::Ending);
  EXPECT_EQ(r.lines + r.answers, 0u);
  EXPECT_TRUE(stored("gone").is_null());
}

// The quit itself: a page that never answers gets its limit, then Velquin keeps the session; a
// page whose web process ended meanwhile does not hold the quit up.
TEST_F(Keep, TheQuitKeepsTheSessionWhenThePageCannot) {
  struct Case {
    const char* name;
    bool page_lost;
  };
  for (const Case c : {Case{"the page does not answer", false}, Case{"the page's web process ends", true}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove_all(data);
    SetUp();
    page_saves("s1", "live", Json::array());
    live_lines("s1", {line(1, "Hello.", true, 500)});
    asks({ask(1, "Why?", "Beca", false)});
    app->live_session_running = [] { return true; };
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::function<void()>> later;
    app->run_later = [&](std::chrono::milliseconds, std::function<void()> fn) {
      std::lock_guard lock(m);
      later.push_back(std::move(fn));
      cv.notify_all();
    };
    app->request_quit(App::QuitFrom::Outside);
    EXPECT_TRUE(app->quit_pending());
    EXPECT_EQ(stored("s1")["status"], "live");  // the page is given its chance first
    if (c.page_lost) {
      EXPECT_FALSE(app->page_lost());  // not loaded again: the quit goes on
    } else {
      std::function<void()> fn;
      {
        std::lock_guard lock(m);
        ASSERT_EQ(later.size(), 1u);
        fn = later[0];
      }
      fn();  // the limit passes
    }
    EXPECT_FALSE(app->quit_pending());
    const Json s = stored("s1");
    EXPECT_EQ(s["status"], "ended");
    EXPECT_EQ(timeline(s), (std::vector<Row>{{"ai-1", "Beca\n\n(Cut off when the session ended.)", false},
                                             {"system:1", "Hello.", false}}));
  }
}

// A page that saved and quit by itself is not second-guessed: a timeline it cleared stays clear.
TEST_F(Keep, ThePagesOwnQuitAfterItsSaveKeepsNothing) {
  page_saves("s1", "ended", Json::array());
  live_lines("s1", {line(1, "Hello.", true, 500)});
  app->request_quit(App::QuitFrom::Page);
  EXPECT_EQ(stored("s1").value("timeline", Json::array()).size(), 0u);
}

// The page can see an answer stopped by the quit's own keeping (its poll comes between the stop
// and the write) and save it as any stopped answer: the keeping's mark, the session end's, wins.
// One the page kept whole before is left as it is.
TEST_F(Keep, AnAnswerTheQuitStopsIsMarkedAsTheSessionsEndWhateverThePageSavedOfIt) {
  page_saves("s1", "live",
             Json::array({answer_entry("ai-1", kStart + 1000, "Why?", "Beca\n\n(Stopped before it finished.)"),
                          answer_entry("ai-2", kStart + 2000, "How?", "Thus.")}));
  live_lines("s1", {});
  asks({ask(1, "Why?", "Becau", false), ask(2, "How?", "Thus.", true)});
  keep(KeepMode::Ending);
  EXPECT_EQ(timeline(stored("s1")), (std::vector<Row>{{"ai-1", "Becau\n\n(Cut off when the session ended.)", false},
                                                      {"ai-2", "Thus.", false}}));
}

// The page's End stopped the answer (ask_stop) but its save of the stopped answer never landed
// (the quit's limit passed, or the page was slow): the quit's keeping still marks it as the
// session's end, not as an answer a newer question replaced. One a newer question did replace
// keeps that mark.
TEST_F(Keep, AnAnswerThePagesEndStoppedIsMarkedAsTheSessionsEndWhenThePagesSaveDidNotLand) {
  page_saves("s1", "live", Json::array({answer_entry("ai-1", kStart + 1000, "Why?", "Beca", true)}));
  live_lines("s1", {});
  AskEntry replaced = ask(2, "How?", "Th", true);
  replaced.interrupted = true;
  asks({ask(1, "Why?", "Becau", false), replaced});
  const auto stopped = stop_and_keep_asks(*app->hubs().get<AskHub>()->state);
  EXPECT_EQ(stopped, (std::vector<std::uint64_t>{1}));
  keep(KeepMode::Ending);
  EXPECT_EQ(timeline(stored("s1")), (std::vector<Row>{{"ai-1", "Becau\n\n(Cut off when the session ended.)", false},
                                                      {"ai-2", "Th\n\n(Stopped before it finished.)", false}}));
}

namespace {
// The import dialog as the quit sees it: how often it was told to close.
class ClosingPicker : public ImportPicker {
 public:
  vq::Result<std::optional<std::string>, std::string> pick_import_file() override { return std::optional<std::string>(); }
  void close_for_quit() override { ++closed; }
  std::atomic<int> closed{0};
};
}  // namespace

// The connection to the display is gone: no page can end the session any more. It is kept as at
// a quit the page misses: ended at that moment (or when a quit was asked for, while it waited for
// the page), every line, the answer in flight marked. A quit that already left keeps nothing more.
TEST_F(Keep, LosingTheDisplayKeepsTheSessionAsAQuitDoes) {
  enum class Before { Nothing, AQuitWaitingForThePage, AQuitThatLeft };
  struct Case {
    const char* name;
    Before before;
  };
  for (const Case c : {Case{"during the session", Before::Nothing}, Case{"while a quit waits for the page", Before::AQuitWaitingForThePage},
                       Case{"after the page's own quit", Before::AQuitThatLeft}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove_all(data);
    SetUp();
    auto picker = std::make_shared<ClosingPicker>();
    app->import_picker = picker;
    std::vector<std::function<void()>> later;
    app->run_later = [&](std::chrono::milliseconds, std::function<void()> fn) { later.push_back(std::move(fn)); };
    page_saves("s1", c.before == Before::AQuitThatLeft ? "ended" : "live", Json::array());
    live_lines("s1", {line(1, "Hello.", true, 500), line(2, "And the", false, 900)});
    asks({ask(1, "Why?", "Beca", false)});
    bool running = c.before != Before::AQuitThatLeft;
    app->live_session_running = [&] { return running; };
    const auto unix_now = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    const std::int64_t asked = unix_now();
    if (c.before != Before::Nothing) {
      app->request_quit(c.before == Before::AQuitThatLeft ? App::QuitFrom::Page : App::QuitFrom::Outside);
      EXPECT_GE(picker->closed.load(), 1);  // a quit closes the file dialog first
      EXPECT_EQ(app->quit_pending(), c.before == Before::AQuitWaitingForThePage);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::int64_t lost = unix_now();
    app->display_lost();
    const std::int64_t after = unix_now();
    EXPECT_FALSE(app->quit_pending());
    for (auto& fn : later) fn();  // a limit that passes later finds the quit over
    const Json s = stored("s1");
    EXPECT_EQ(s["status"], "ended");
    if (c.before == Before::AQuitThatLeft) {
      EXPECT_EQ(s.value("timeline", Json::array()).size(), 0u);  // the page had saved: nothing is second-guessed
      continue;
    }
    const std::int64_t ended = s["endedAt"].get<std::int64_t>();
    if (c.before == Before::Nothing) {
      EXPECT_GE(ended, lost);
    } else {
      EXPECT_GE(ended, asked);
      EXPECT_LT(ended, lost);  // when the quit was asked for
    }
    EXPECT_LE(ended, after);
    EXPECT_EQ(timeline(s), (std::vector<Row>{{"ai-1", "Beca\n\n(Cut off when the session ended.)", false},
                                             {"system:1", "Hello.", false},
                                             {"system:2", "And the", false}}));
  }
}
