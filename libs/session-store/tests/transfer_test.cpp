// Export and import: the export text, the round trip, identical sessions skipped, changed ones
// kept as numbered copies, the format checks and the bounded search for a copy id.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>

#include "session_store/transfer.h"
#include "test_support.h"

using namespace session_store;
using namespace session_store::testing;

namespace {

class Transfer : public OpenStoreTest {
 protected:
  std::string export_all() {
    auto e = export_sessions(s, std::nullopt, "0.1.0");
    EXPECT_TRUE(e.ok()) << e.error().message();
    return e->text;
  }
  ImportReport import_ok(const std::string& text) {
    auto r = import_sessions(s, text);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : ImportReport{};
  }
  std::string import_error(const std::string& text) {
    auto r = import_sessions(s, text);
    EXPECT_FALSE(r.ok());
    return r.ok() ? "" : store_error_text(r.error());
  }
  json list() { return *list_sessions_json(s); }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (auto& x : list()) out.push_back(x["id"]);
    return out;
  }
};

std::string export_of(const json& sessions, const json& version = 1) {
  return json{{"format", "velquin-export"}, {"version", version}, {"sessions", sessions}}.dump();
}

}  // namespace

TEST_F(Transfer, ExportIsPrettySortedAndCountsWhatItHolds) {
  const std::string empty = export_all();
  EXPECT_TRUE(empty == json::parse(empty).dump(2)) << empty;
  EXPECT_EQ(json::parse(empty)["sessions"], json::array());
  apply_ok(s, sessions_batch(3, 2));
  // Text that looks like the file's own punctuation, escapes and a trailing backslash.
  apply_ok(s, json{{"sessions", {{{"meta", {{"id", "odd"}, {"title", "a \"b\" {[,:]} \\"}, {"n", {1.5, nullptr, json::object()}}}},
                                 {"entriesUpsert", {{{"id", "e"}, {"text", "\\\"\n\t\u0001 ünï"}}}}}}}}.dump());
  auto e = export_sessions(s, std::nullopt, "0.1.0");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->sessions, 4u);
  EXPECT_TRUE(e->text == json::parse(e->text).dump(2)) << e->text;  // exactly the tree writer's form
  EXPECT_EQ(e->text.rfind("{\n  \"appVersion\": \"0.1.0\",\n  \"documents\": [],\n  \"exportedAt\": ", 0), 0u) << e->text;
  const json file = json::parse(e->text);
  std::vector<std::string> keys;
  for (auto it = file.begin(); it != file.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "documents", "exportedAt", "format", "sessions", "version"}));
  EXPECT_EQ(file["format"], "velquin-export");
  EXPECT_EQ(file["version"], 1);
  EXPECT_EQ(file["sessions"], list());  // newest first, with timelines

  // With ids: in the given order, unknown ones passed over; an empty list exports nothing.
  auto some = export_sessions(s, std::vector<std::string>{"s0", "nope", "s2"}, "0.1.0");
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->sessions, 2u);
  EXPECT_TRUE(some->text == json::parse(some->text).dump(2)) << some->text;
  const json picked = json::parse(some->text)["sessions"];
  EXPECT_EQ(picked[0]["id"], "s0");
  EXPECT_EQ(picked[1]["id"], "s2");
  auto none = export_sessions(s, std::vector<std::string>{}, "0.1.0");
  EXPECT_EQ(json::parse(none->text)["sessions"], json::array());
}

TEST_F(Transfer, RoundTripIntoAFreshStoreIsExactAndASecondImportSkipsAll) {
  apply_ok(s, sessions_batch(4, 3));
  apply_ok(s, R"({"sessions":[{"meta":{"id":"plain","answerPrefs":{"b":1,"a":[true,null]},"custom":"x"}}]})");
  const std::string text = export_all();

  TempDir other;
  auto fresh = open_ok(other.path());
  auto r = import_sessions(fresh.store, text);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->imported, 5u);
  EXPECT_EQ(r->entries, 12u);
  EXPECT_EQ(r->identical_skipped, 0u);
  EXPECT_TRUE(r->skipped.empty());
  EXPECT_EQ(model::canonical_json(*list_sessions_json(fresh.store)), model::canonical_json(list()));

  auto again = import_sessions(fresh.store, text);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->imported, 0u);
  EXPECT_EQ(again->identical_skipped, 5u);
}

TEST_F(Transfer, ChangedSessionsComeBackAsNumberedCopies) {
  apply_ok(s, sessions_batch(2, 1));
  const std::string text = export_all();
  apply_ok(s, R"({"sessions":[{"meta":{"id":"s1","title":"edited"}}]})");
  auto r = import_ok(text);
  EXPECT_EQ(r.imported, 1u);
  EXPECT_EQ(r.identical_skipped, 1u);
  EXPECT_EQ(r.imported_as_copies, 1u);
  EXPECT_EQ(r.entries, 1u);
  // The copy goes on top of the list with the file's title and " (imported)".
  EXPECT_EQ(ids(), (std::vector<std::string>{"s1-imported-1", "s1", "s0"}));
  EXPECT_EQ(list()[0]["title"], "T1 (imported)");

  apply_ok(s, R"({"sessions":[{"meta":{"id":"s1","title":"edited twice"}}]})");
  EXPECT_EQ(import_ok(text).imported_as_copies, 1u);
  EXPECT_EQ(ids()[0], "s1-imported-2");
}

TEST_F(Transfer, InvalidElementsAreListedAndRepeatedIdsMerge) {
  const json sessions = json::parse(R"([
    5, {"title":"no id"}, {"id":7}, {"id":"a","createdAt":"soon"},
    {"id":"d","title":"first"}, {"id":"d","title":"first"}, {"id":"d","title":"second"}])");
  auto r = import_ok(export_of(sessions));
  ASSERT_EQ(r.skipped.size(), 4u);
  EXPECT_EQ(r.skipped[0].index, 0u);
  EXPECT_FALSE(r.skipped[0].id);
  EXPECT_EQ(r.skipped[0].reason, "a session is not an object");
  EXPECT_EQ(r.skipped[1].reason, "a session has no id");
  EXPECT_FALSE(r.skipped[2].id);  // "id" is not text
  EXPECT_EQ(r.skipped[3].id, std::optional<std::string>("a"));
  EXPECT_EQ(r.skipped[3].reason, "'createdAt' is not a whole number");
  EXPECT_EQ(r.imported, 2u);  // "d", then "second" as a copy
  EXPECT_EQ(r.identical_skipped, 1u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"d", "d-imported-1"}));  // the file's order, on top
}

TEST_F(Transfer, FilesThatAreNotExportsAreRefusedBeforeAnythingIsWritten) {
  const std::string prefix = "invalid data: ";
  EXPECT_EQ(import_error("").rfind(prefix + "not a Velquin export file (invalid JSON: parse error at line 1, column 1", 0), 0u);
  EXPECT_EQ(import_error("[]"), prefix + "this file is not a Velquin export");
  EXPECT_EQ(import_error(R"({"format":"velquin-export ","version":1,"sessions":[]})"), prefix + "this file is not a Velquin export");
  EXPECT_EQ(import_error(export_of(json::array(), 2)), prefix + "this export is version 2; this Velquin reads version 1 and older");
  EXPECT_EQ(import_error(export_of(json::array(), 1.5)), prefix + "this export is version 0; this Velquin reads version 1 and older");
  EXPECT_EQ(import_error(R"({"format":"velquin-export","sessions":[]})"),
            prefix + "this export is version 0; this Velquin reads version 1 and older");
  EXPECT_EQ(import_error(R"({"format":"velquin-export","version":1,"sessions":{}})"), prefix + "the export has no list of sessions");
  // A hostile nesting depth is refused without recursing into it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(import_error(export_of(json::array()).substr(0, 1) + "\"x\":" + deep + "}"),
            prefix + "not a Velquin export file (invalid JSON: JSON nested deeper than 128 levels)");
  EXPECT_TRUE(list().empty());
}

TEST_F(Transfer, AnIdTooLongForACopyIsSkippedWithAReason) {
  const std::string long_id(195, 'x');
  apply_ok(s, json{{"sessions", {{{"meta", {{"id", long_id}, {"title", "mine"}}}}}}}.dump());
  auto r = import_ok(export_of(json::array({json{{"id", long_id}, {"title", "theirs"}}, json{{"id", "ok"}}})));
  EXPECT_EQ(r.imported, 1u);
  ASSERT_EQ(r.skipped.size(), 1u);
  EXPECT_EQ(r.skipped[0].index, 0u);
  EXPECT_EQ(r.skipped[0].id, std::optional<std::string>(long_id));
  EXPECT_NE(r.skipped[0].reason.find("no free id for a copy"), std::string::npos);
}

TEST_F(Transfer, ElementsThatAreNotSessionsAreCountedNotListedOneByOne) {
  // Millions of these would make a list larger than the file: the first hundred are listed and
  // the rest counted in one last entry.
  std::string text = R"({"format":"velquin-export","version":1,"sessions":[)";
  const int n = 200'000;
  for (int i = 0; i < n; i++) text += i == 7 ? R"({"id":"good"},)" : "0,";
  text += R"({"id":"bad","createdAt":"soon"}]})";
  auto r = import_ok(text);
  EXPECT_EQ(r.imported, 1u);
  EXPECT_EQ(r.skipped_total, uint64_t(n));  // n - 1 zeros and the last element
  ASSERT_EQ(r.skipped.size(), kSkippedListed + 1);
  EXPECT_EQ(r.skipped[0].index, 0u);
  EXPECT_EQ(r.skipped[0].reason, "a session is not an object");
  EXPECT_EQ(r.skipped[7].index, 8u);  // the session at 7 is not among them
  const SkippedSession& rest = r.skipped.back();
  EXPECT_EQ(rest.index, uint64_t(kSkippedListed + 1));  // the first one not listed
  EXPECT_FALSE(rest.id);
  EXPECT_EQ(rest.reason, "and " + std::to_string(n - kSkippedListed) + " more elements were skipped; only the first " +
                             std::to_string(kSkippedListed) + " are listed");
}

TEST_F(Transfer, ManySessionsOnOneIdCostWhatTheFileHoldsAndStopAtTheCopyLimit) {
  apply_ok(s, R"({"sessions":[{"meta":{"id":"x","title":"mine"}},{"meta":{"id":"x-imported-2","title":"mine too"}}]})");
  json sessions = json::array();
  const int n = kMaxCopyNumber + 200;
  for (int i = 0; i < n; i++) sessions.push_back({{"id", "x"}, {"title", "theirs " + std::to_string(i)}});
  sessions.push_back({{"id", "x"}, {"title", "theirs 0"}});  // a repeat of the first: compared with the stored one

  // The work is counted in statements the engine runs, not in time.
  uint64_t statements = 0;
  sqlite3_trace_v2(
      s.conn.handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* counter, void*, void*) {
        ++*static_cast<uint64_t*>(counter);
        return 0;
      },
      &statements);
  auto r = import_ok(export_of(sessions));
  sqlite3_trace_v2(s.conn.handle(), 0, nullptr, nullptr);

  // "-imported-2" was taken already, so the copies are 1, 3, 4, ... up to the limit.
  EXPECT_EQ(r.imported_as_copies, uint64_t(kMaxCopyNumber - 1));
  EXPECT_EQ(r.imported, r.imported_as_copies);
  EXPECT_EQ(r.skipped_total, uint64_t(n + 1 - (kMaxCopyNumber - 1)));
  ASSERT_FALSE(r.skipped.empty());
  EXPECT_EQ(r.skipped[0].index, uint64_t(kMaxCopyNumber - 1));
  EXPECT_EQ(r.skipped[0].id, std::optional<std::string>("x"));
  EXPECT_EQ(r.skipped[0].reason, "a different session with this id is already stored, and every copy id up to "
                                 "\"x-imported-" + std::to_string(kMaxCopyNumber) + "\" is taken");
  EXPECT_EQ(*db::query_int(s.conn, "SELECT COUNT(*) FROM sessions WHERE id = 'x-imported-1000'"), 1);
  EXPECT_EQ(*db::query_int(s.conn, "SELECT COUNT(*) FROM sessions WHERE id = 'x-imported-1001'"), 0);
  EXPECT_LT(statements, uint64_t(10 * n)) << "statements grow with the file times the copies";
}

TEST_F(Transfer, AnUnreadableFileIsDescribedWithAShortExcerpt) {
  const std::string text = R"({"format":"velquin-export","sessions":[{"id":")" + std::string(1 << 20, 'a');
  const std::string e = import_error(text);
  EXPECT_EQ(e.rfind("invalid data: not a Velquin export file (invalid JSON: parse error at line 1, column ", 0), 0u)
      << e.substr(0, 300);
  EXPECT_LT(e.size(), 400u) << e.substr(0, 300);
  EXPECT_EQ(e.back(), ')');
}

TEST_F(Transfer, AFileOfMoreSessionsThanOneImportTakesIsRefusedWhole) {
  // Each session is held in memory until the writing: a file of millions of tiny ones would
  // need many times its size.
  std::string text = R"({"format":"velquin-export","version":1,"sessions":[)";
  for (size_t i = 0; i <= kMaxImportSessions; i++) text += (i ? R"(,{"id":"s)" : R"({"id":"s)") + std::to_string(i) + "\"}";
  text += "]}";
  EXPECT_EQ(import_error(text), "invalid data: the export holds more than " + std::to_string(kMaxImportSessions) +
                                    " sessions, more than one import takes; nothing was imported");
  EXPECT_TRUE(list().empty());
}

TEST_F(Transfer, LargeMembersThisVersionDoesNotKnowAreLeftOutAndSmallOnesKept) {
  // A list of a million empty objects would be a tree of some forty times its text.
  std::string objects = "[";
  for (int i = 0; i < 1'000'000; i++) objects += i ? ",{}" : "{}";
  objects += "]";
  const std::string text =
      R"({"format":"velquin-export","version":1,"sessions":[{"id":"v1","title":"t","createdAt":1,"aliveAt":5,)"
      R"("note":)" + objects + R"(,"small":{"a":[1,2]},"timeline":[{"id":"e1","at":1,"kind":"line","tag":"x","blob":)" +
      objects + R"(},{"id":"e2","at":2,"kind":"line","long":")" + std::string(100'000, 'y') + R"("}]}]})";
  auto r = import_ok(text);
  EXPECT_EQ(r.imported, 1u);
  EXPECT_EQ(r.entries, 2u);
  EXPECT_EQ(r.left_out, 3u);
  const json l = list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["aliveAt"], 5);
  EXPECT_EQ(l[0]["small"], json::parse(R"({"a":[1,2]})"));
  EXPECT_FALSE(l[0].contains("note"));
  ASSERT_EQ(l[0]["timeline"].size(), 2u);
  EXPECT_EQ(l[0]["timeline"][0]["tag"], "x");
  EXPECT_FALSE(l[0]["timeline"][0].contains("blob"));
  EXPECT_FALSE(l[0]["timeline"][1].contains("long"));
  // What was stored is what an identical import finds: a second import changes nothing.
  auto again = import_ok(text);
  EXPECT_EQ(again.identical_skipped, 1u);
  EXPECT_EQ(again.imported, 0u);
}

TEST_F(Transfer, AnswerPrefsAreBoundedWithAClearRefusal) {
  struct Case {
    const char* what;
    std::string prefs;
    bool taken;
  };
  std::string numbers = "[";
  for (int i = 0; i < 40'000; i++) numbers += i ? ",0" : "0";
  numbers += "]";
  const std::vector<Case> cases = {
      {"a small object", R"({"style":"short","len":3})", true},
      {"a list of 80 KB", numbers, false},
      {"a text of 80 KB", "\"" + std::string(80'000, 'p') + "\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = import_ok(R"({"format":"velquin-export","version":1,"sessions":[{"id":"p","answerPrefs":)" + c.prefs +
                       "}]}");
    if (c.taken) {
      EXPECT_EQ(r.imported, 1u);
      EXPECT_EQ(list()[0]["answerPrefs"], json::parse(c.prefs));
    } else {
      EXPECT_EQ(r.imported, 0u);
      ASSERT_EQ(r.skipped.size(), 1u);
      EXPECT_EQ(r.skipped[0].id, std::optional<std::string>("p"));
      EXPECT_EQ(r.skipped[0].reason, "'answerPrefs' is larger than 64 KiB, more than a session keeps");
    }
  }
}

TEST_F(Transfer, ATimelineIsWrittenAsItIsReadAndARepeatedEntryKeepsItsFirstOccurrence) {
  std::string entries;
  for (int i = 0; i < 5000; i++)
    entries += (i ? "," : "") + std::string(R"({"id":"e)") + std::to_string(i % 4000) + R"(","at":)" +
               std::to_string(i) + R"(,"kind":"line","text":"t)" + std::to_string(i) + "\"}";
  // Two "timeline" members: the last one counts.
  const std::string text = R"({"format":"velquin-export","version":1,"sessions":[{"id":"s","timeline":[{"id":"x"}],)"
                           R"("timeline":[)" + entries + "]}]}";
  auto r = import_ok(text);
  EXPECT_EQ(r.entries, 4000u);
  const json l = list();
  ASSERT_EQ(l[0]["timeline"].size(), 4000u);
  EXPECT_EQ(l[0]["timeline"][3999]["text"], "t3999");  // not the later "e3999" of i = 7999
  EXPECT_EQ(l[0]["timeline"][0]["at"], 0);
  // The same session once more is identical; one changed entry makes a copy.
  EXPECT_EQ(import_ok(text).identical_skipped, 1u);
  std::string changed = text;
  changed.replace(changed.find("\"t17\""), 5, "\"T17\"");
  auto copy = import_ok(changed);
  EXPECT_EQ(copy.imported_as_copies, 1u);
  EXPECT_EQ(copy.entries, 4000u);
}

TEST_F(Transfer, LongTextsComeBackExactlyWhateverTheirEscapes) {
  // Texts long enough to be decoded where they stand in the file, with every kind of escape at
  // their start, their end and on the way (multibyte characters, surrogate pairs, quotes).
  auto long_text = [](char fill, size_t n) {
    std::string t = "\"quoted\" \\ / \b\f\n\r\t \u0001 é 中 \U0001F600";
    while (t.size() < n) t += std::string(1000, fill) + "\n\"é\U0001F600\\";
    return t + "end \"\\";
  };
  const json session = {{"id", "long"},
                        {"title", long_text('t', 200'000)},
                        {"description", long_text('d', 70'000)},
                        {"instructions", "short"},
                        {"timeline",
                         {{{"id", "e1"}, {"at", 1}, {"kind", "ai"}, {"question", long_text('q', 80'000)},
                           {"answer", long_text('a', 300'000)}},
                          {{"id", "e2"}, {"at", 2}, {"kind", "you"}, {"text", "short"}},
                          {{"id", "e3"}, {"at", 3}, {"kind", "callee"}, {"text", long_text('x', 100'000)}}}}};
  // The JSON library writes non-ASCII as it is; the same text with \u escapes for every such
  // character must read the same.
  for (bool ascii : {false, true}) {
    SCOPED_TRACE(ascii ? "escaped to ASCII" : "as the library writes it");
    const std::string file = ascii ? json{{"format", "velquin-export"}, {"version", 1}, {"sessions", {session}}}.dump(
                                         -1, ' ', true)
                                   : export_of(json::array({session}));
    (void)s.conn.exec("DELETE FROM sessions");
    EXPECT_EQ(import_ok(file).imported, 1u);
    const json stored = list()[0];
    EXPECT_EQ(stored["title"], session["title"]);
    EXPECT_EQ(stored["description"], session["description"]);
    EXPECT_EQ(stored["instructions"], "short");
    ASSERT_EQ(stored["timeline"].size(), 3u);
    for (size_t i = 0; i < 3; i++)
      for (const char* k : {"question", "answer", "text", "kind"})
        EXPECT_EQ(stored["timeline"][i].value(k, json()), session["timeline"][i].value(k, json())) << i << " " << k;
    // Once more: identical, so skipped; changed, so a copy whose long title carries the mark.
    EXPECT_EQ(import_ok(file).identical_skipped, 1u);
    json changed = session;
    changed["timeline"][1]["text"] = "changed";
    EXPECT_EQ(import_ok(export_of(json::array({changed}))).imported_as_copies, 1u);
    json copy;
    for (const auto& x : list())
      if (x["id"] == "long-imported-1") copy = x;
    EXPECT_EQ(copy["title"], session["title"].get<std::string>() + " (imported)");
    EXPECT_EQ(copy["timeline"][1]["text"], "changed");
    EXPECT_EQ(copy["timeline"][0]["answer"], session["timeline"][0]["answer"]);
  }
}

// A session the file holds as still live (exported during a call, or left so by a kill) comes in
// ended, as a start ends such a session of its own: at its end when it has one, else at the last
// moment known of it, and each answer saved while still coming keeps its text, marked cut off.
// Made so before it is compared, the same file imported again adds nothing.
TEST_F(Transfer, ASessionStillLiveInTheFileComesInEndedAndTheSameFileAgainAddsNothing) {
  const std::string mark = "(Cut off when Velquin closed.)";
  const std::string long_answer(100'000, 'a');  // decoded where it stands in the file
  auto ai = [](const char* id, std::int64_t at, const std::string& answer, bool open) {
    json e = {{"id", id}, {"at", at}, {"kind", "ai"}, {"question", "What is the budget?"}, {"answer", answer}};
    if (open) e["inProgress"] = true;
    return e;
  };
  auto line = [](const char* id, std::int64_t at) { return json{{"id", id}, {"at", at}, {"kind", "callee"}, {"text", "Hi"}}; };
  struct Case {
    const char* name;
    json session;
    std::int64_t ended_at;
    std::vector<std::string> answers;  // the stored answers, in order
  };
  const std::vector<Case> cases = {
      {"with its own end", {{"id", "own-end"}, {"status", "live"}, {"startedAt", 100}, {"endedAt", 500}, {"timeline", {line("l", 900)}}}, 500, {}},
      {"ended at its last entry",
       {{"id", "last-entry"}, {"status", "live"}, {"startedAt", 100}, {"aliveAt", 900},
        {"timeline", {line("l1", 300), ai("ai-1", 1200, "The budget", true), line("l2", 1100)}}},
       1200,
       {"The budget\n\n" + mark}},
      {"ended at its last heartbeat",
       {{"id", "heartbeat"}, {"status", "live"}, {"startedAt", 100}, {"aliveAt", 2500}, {"rejoinedAt", 2000.7},
        {"timeline", {line("l", 1500), ai("ai-1", 1600, "", true), ai("ai-2", 1700, "Done.", false)}}},
       2500,
       {mark, "Done."}},
      {"ended at its rejoin", {{"id", "rejoined"}, {"status", "live"}, {"startedAt", 100}, {"rejoinedAt", 3000}}, 3000, {}},
      {"with nothing but its creation", {{"id", "bare"}, {"status", "live"}, {"createdAt", 50}}, 50, {}},
      {"with a long answer still coming",
       {{"id", "long"}, {"status", "live"}, {"startedAt", 100}, {"timeline", {ai("ai-1", 400, long_answer, true)}}},
       400,
       {long_answer + "\n\n" + mark}},
  };
  json sessions = json::array();
  for (const auto& c : cases) sessions.push_back(c.session);
  // An ended session with an answer saved while still coming: the answer is closed all the same.
  sessions.push_back({{"id", "ended"}, {"status", "ended"}, {"endedAt", 77}, {"timeline", {ai("ai-1", 70, "Half", true)}}});
  const std::string file = export_of(sessions);

  auto first = import_ok(file);
  EXPECT_EQ(first.imported, cases.size() + 1);
  std::map<std::string, json> stored;
  for (const auto& x : list()) stored[x["id"]] = x;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json& x = stored[c.session["id"]];
    EXPECT_EQ(x["status"], "ended");
    EXPECT_EQ(x["endedAt"], c.ended_at);
    std::vector<std::string> answers;
    for (const auto& e : x.value("timeline", json::array())) {
      EXPECT_FALSE(e.contains("inProgress")) << e.dump().substr(0, 200);
      if (e["kind"] == "ai") answers.push_back(e["answer"]);
    }
    EXPECT_EQ(answers, c.answers);
  }
  EXPECT_EQ(stored["ended"]["endedAt"], 77);
  EXPECT_EQ(stored["ended"]["timeline"][0]["answer"], "Half\n\n" + mark);

  // Again, into this store and into a fresh one from the same file: nothing new, the same list.
  auto again = import_ok(file);
  EXPECT_EQ(again.imported, 0u);
  EXPECT_EQ(again.imported_as_copies, 0u);
  EXPECT_EQ(again.identical_skipped, cases.size() + 1);
  TempDir other;
  auto fresh = open_ok(other.path());
  ASSERT_TRUE(import_sessions(fresh.store, file).ok());
  EXPECT_EQ(model::canonical_json(*list_sessions_json(fresh.store)), model::canonical_json(list()));
}
