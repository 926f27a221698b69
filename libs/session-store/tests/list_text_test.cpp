// The list written straight from the rows must be byte for byte the compact text of the tree
// listing, and leave out and report the same unreadable sessions with the same reasons.
#include <gtest/gtest.h>

#include <limits>

#include "session_store/sessions.h"
#include "test_support.h"

using namespace session_store;
using namespace session_store::testing;

namespace {

// Compares two ways of listing the sessions of one store: list_sessions_text, and
// list_sessions_json followed by dump(). The fixture fills the database by two routes: add and
// apply go through apply_delta, while exec runs raw SQL to put values straight into the columns.
// expect_same then takes both listings from the same database and compares the text and the
// reported sessions. The main test keeps one growing table and repeats that comparison after each
// group of changes, so the order of its steps matters: later updates address rows that earlier
// steps added.
class ListText : public OpenStoreTest {
 protected:
  // ASSERT_TRUE returns only from this helper, so the calling test runs on after a failed
  // statement; the SQL in the message tells which one it was.
  void exec(const std::string& sql) { ASSERT_TRUE(s.conn.exec(sql).ok()) << sql; }
  void apply(const json& delta) {
    auto d = delta_from_json(delta);
    ASSERT_TRUE(d.ok()) << d.error();
    auto r = apply_delta(s, *d);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  // Leaving has unset keeps hasTimeline out of the change altogether, which is not the same delta
  // as one that says false.
  void add(const json& meta, const json& entries = json::array(), std::optional<bool> has = std::nullopt) {
    json change = {{"meta", meta}, {"entriesUpsert", entries}};
    if (has) change["hasTimeline"] = *has;
    // {change} becomes an array of one session, because change is an object and not a key and
    // value pair.
    apply({{"sessions", {change}}});
  }

  // Both listings of the current database; the tree one written compactly as the page's
  // reply always was.
  void expect_same(const std::string& what) {
    std::vector<UnreadableSession> tree_bad, text_bad;
    auto tree = list_sessions_json(s, &tree_bad);
    auto text = list_sessions_text(s, &text_bad);
    ASSERT_TRUE(tree.ok()) << tree.error().message();
    ASSERT_TRUE(text.ok()) << text.error().message();
    // dump() without arguments adds no spaces and leaves non-ASCII characters unescaped, so this
    // one comparison covers key order, number spelling and escapes as well as the values.
    EXPECT_EQ(*text, tree->dump()) << what;
    // The sizes must agree before the loop, which indexes tree_bad by the length of text_bad.
    ASSERT_EQ(text_bad.size(), tree_bad.size()) << what;
    for (size_t i = 0; i < text_bad.size(); i++) {
      EXPECT_EQ(text_bad[i].id, tree_bad[i].id) << what;
      EXPECT_EQ(text_bad[i].reason, tree_bad[i].reason) << what;
    }
  }
};

// Gives 40 bytes: 0x00 to 0x1f, then DEL, a quote, a backslash, a slash and a short ending. The
// NUL comes first, so code that took the text for a C string would see it as empty.
std::string every_control_character() {
  std::string t;
  for (int c = 0; c < 0x20; c++) t.push_back(char(c));
  return t + "\x7f\"\\/ end";
}

}  // namespace

TEST_F(ListText, EmptyStore) {
  auto text = list_sessions_text(s);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "[]");
}

TEST_F(ListText, SameTextAsTheTreeOnATableOfSessions) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  const std::string controls = every_control_character();
  // U+2028, U+2029 and the noncharacter U+FFFF (bytes ef bf bf) are valid UTF-8 that dump() writes
  // unchanged, so the text listing must not escape them either.
  const std::string unicode = "Réunion — 会議 📅 \u00a0\u2028\u2029 \xef\xbf\xbf";

  // Plain sessions of every shape.
  add({{"id", "plain"}, {"title", "Weekly"}, {"createdAt", 1765000000000LL}},
      {{{"id", "e1"}, {"at", 1}, {"kind", "line"}, {"text", "hello"}, {"source", "mic"}},
       {{"id", "e2"}, {"at", 2}, {"kind", "qa"}, {"question", "q?"}, {"answer", "a!"}, {"reported", true}},
       {{"id", "e3"}, {"at", 3}, {"kind", "qa"}, {"reported", false}}});
  add({{"id", "no-timeline"}, {"title", "Never recorded"}});
  add({{"id", "empty-timeline"}}, json::array(), true);
  // The explicit length 10 carries the instructions past their NUL; without it the string would
  // end after "nul".
  add({{"id", unicode}, {"title", unicode}, {"description", controls}, {"instructions", std::string("nul\0inside", 10)},
       {"language", "日本語"}, {"model", "m/\"x\""}, {"meetingApp", unicode}, {"type", "interview"}, {"status", "done"}},
      {{{"id", unicode}, {"at", 0}, {"kind", controls}, {"text", controls}, {"question", unicode},
        {"answer", std::string("\0", 1)}, {"source", ""}}});
  // Both ends of int64_t are here because the smallest value has no positive counterpart, so
  // printing it by negating first would overflow.
  add({{"id", "numbers"}, {"createdAt", kMax}, {"startedAt", kMin}, {"endedAt", 0}, {"meetingId", -1},
       {"autoGenerate", true}, {"saveTranscript", false}},
      {{{"id", "max"}, {"at", kMax}}, {{"id", "min"}, {"at", kMin}}, {{"id", "negative"}, {"at", -5}}});
  // Answer preferences and unknown members of every JSON type, with keys that sort between
  // the known ones and keys that need escapes.
  const json values = {{"null", nullptr},
                       {"big", std::numeric_limits<uint64_t>::max()},
                       {"small", kMin},
                       {"float", 2.5},
                       {"tiny", 1.5e-300},
                       {"huge", 1.7976931348623157e308},
                       {"negzero", -0.0},
                       {"third", 1.0 / 3},
                       {"list", {1, "two", nullptr, false, json::array(), json::object()}},
                       {"nested", {{"z", {{"y", controls}}}, {"a", unicode}}}};
  // The unknown keys fall into the gaps between known ones: "b" after autoGenerate, "mid" between
  // meetingId and model, "ti" just before timeline and "timelinez" just after it. The empty key
  // sorts first, and "é" last because its first byte is 0xC3.
  add({{"id", "extras"}, {"answerPrefs", values}, {"b", 1}, {"mid", values}, {"zz", unicode}, {"a\"b\\c\n", controls},
       {"é", "key outside ASCII"}, {"", "empty key"}, {"timelinez", true}, {"ti", false}},
      {{{"id", "x"}, {"at", 1}, {"kind", "line"}, {"aa", 1}, {"b", values}, {"ka", "between"}, {"zzz", unicode}}});
  add({{"id", "prefs-text"}, {"answerPrefs", "just text"}});
  add({{"id", "prefs-list"}, {"answerPrefs", {1, 2, 3}}});
  add({{"id", "prefs-null"}, {"answerPrefs", nullptr}});
  expect_same("sessions written by the store");

  // Rows the store never writes but may find: stored members that collide with known ones
  // (the known one wins; an absent known one lets the stored one through), unreadable or
  // non-object extras, broken preferences, whitespace around stored objects, odd flags.
  exec(R"(UPDATE sessions SET extra = '{"id":"not me","startedAt":5,"timeline":[1],"title":"x","zeta":1}' WHERE id = 'no-timeline')");
  // Pasting the stored extra into the reply would keep its spaces and differ from dump(), which
  // writes "k":"v".
  exec(R"(UPDATE sessions SET extra = ' { "k" : "v" } ', answer_prefs = '{broken' WHERE id = 'plain')");
  // Dropping the whitespace is not enough here: 2.50 has to come out as 2.5, the way dump() writes
  // the number.
  exec(R"(UPDATE sessions SET extra = '[1,2]', answer_prefs = '  [1, 2.50, "a"] ' WHERE id = 'prefs-text')");
  // 1e400 is well-formed JSON but larger than a double can hold (about 1.8e308), so the parser
  // refuses it and the tree cannot carry it.
  exec(R"(UPDATE sessions SET extra = 'null', answer_prefs = '1e400' WHERE id = 'prefs-list')");
  exec(R"(UPDATE sessions SET auto_generate = 7, save_transcript = -1 WHERE id = 'prefs-null')");
  exec(R"(UPDATE entries SET extra = '{"id":"no","text":"extra text","reported":1}', reported = 2 WHERE id = 'e3')");
  exec(R"(UPDATE entries SET extra = '{"a":1} trailing' WHERE id = 'e1')");
  // The 600 brackets never close, so a reader goes 600 levels deep before it meets the error at
  // the end of the text.
  exec(R"(UPDATE entries SET extra = '{"deep":)" + std::string(600, '[') + R"('  WHERE id = 'e2')");
  expect_same("rows repaired on reading");

  // Unreadable sessions among readable ones, each for another reason.
  add({{"id", "bad-title"}}, json::array(), true);
  exec("UPDATE sessions SET title = CAST(X'FF41' AS TEXT) WHERE id = 'bad-title'");
  add({{"id", "bad-id\xC3\xA9"}});
  // The row goes in under a well-formed id, then loses the last byte of its é, which leaves a lead
  // byte with nothing after it.
  exec("UPDATE sessions SET id = 'bad-id' || CAST(X'C3' AS TEXT) WHERE id = 'bad-id\xC3\xA9'");
  add({{"id", "blob-title"}});
  exec("UPDATE sessions SET title = X'41' WHERE id = 'blob-title'");
  add({{"id", "real-created"}});
  // SQLite column types only steer conversion: 1.5 has no exact integer form, so the column keeps
  // it as a REAL.
  exec("UPDATE sessions SET created_at = 1.5 WHERE id = 'real-created'");
  add({{"id", "bad-prefs"}, {"answerPrefs", "x"}});
  exec("UPDATE sessions SET answer_prefs = CAST(X'22FE22' AS TEXT) WHERE id = 'bad-prefs'");
  add({{"id", "bad-extra"}});
  exec("UPDATE sessions SET extra = CAST(X'7B22FE223A317D' AS TEXT) WHERE id = 'bad-extra'");
  add({{"id", "bad-app"}, {"meetingApp", "Zoom"}});
  exec("UPDATE sessions SET meeting_app = 5 WHERE id = 'bad-app'");  // stored as text "5": readable
  add({{"id", "text-started"}});
  exec("UPDATE sessions SET started_at = 'soon' WHERE id = 'text-started'");
  add({{"id", "bad-entry-text"}}, {{{"id", "ok"}, {"text", "fine"}}, {{"id", "bad"}, {"text", "x"}}});
  // One bad entry is enough to make the whole session unreadable, although its other entry is
  // fine.
  exec("UPDATE entries SET text = CAST(X'E282' AS TEXT) WHERE session_id = 'bad-entry-text' AND id = 'bad'");
  add({{"id", "real-at"}}, {{{"id", "e"}, {"at", 1}}});
  exec("UPDATE entries SET at = 2.5 WHERE session_id = 'real-at'");
  add({{"id", "bad-entry-extra"}}, {{{"id", "e"}}});
  exec("UPDATE entries SET extra = CAST(X'7B7D80' AS TEXT) WHERE session_id = 'bad-entry-extra'");
  add({{"id", "blob-kind"}}, {{{"id", "e"}, {"kind", "line"}}});
  exec("UPDATE entries SET kind = X'00' WHERE session_id = 'blob-kind'");
  add({{"id", "flag-off-entries-kept"}}, {{{"id", "e"}}});
  // Flag and rows now disagree, yet the session stays readable and is not among those counted
  // below.
  exec("UPDATE sessions SET has_timeline = 0 WHERE id = 'flag-off-entries-kept'");
  add({{"id", "text-flag"}});
  exec("UPDATE sessions SET has_timeline = 'yes' WHERE id = 'text-flag'");
  std::vector<UnreadableSession> bad;
  ASSERT_TRUE(list_sessions_text(s, &bad).ok());
  // Of the 14 sessions added in this group, bad-app and flag-off-entries-kept remain readable. The
  // fixed number is needed because expect_same would also pass if both listings overlooked the
  // same session.
  EXPECT_EQ(bad.size(), 12u);
  expect_same("unreadable sessions left out");

  // The same after the stored order changes.
  exec("UPDATE sessions SET ord = 0 WHERE id = 'numbers'");
  // Both rows get the same ord and the same created_at, so neither column can separate them and
  // the two listings must still agree on their order.
  exec("UPDATE sessions SET ord = 5, created_at = 9 WHERE id IN ('plain', 'extras')");
  expect_same("list order");
}

TEST_F(ListText, ALargeHistory) {
  apply_ok(s, sessions_batch(40, 50));
  auto text = list_sessions_text(s);
  auto tree = list_sessions_json(s);
  ASSERT_TRUE(text.ok() && tree.ok());
  EXPECT_EQ(*text, tree->dump());
  EXPECT_EQ(*list_sessions_text(s), *text);  // a second listing with the room of the first
}
