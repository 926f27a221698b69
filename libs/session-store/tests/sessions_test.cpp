// Change batches and the session list: check-all-then-write, timelines kept or not, entry
// order, deletions, the list order and rows repaired on reading.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "session_store/sessions.h"
#include "test_support.h"

using namespace session_store;
using namespace session_store::testing;

namespace {

// Sends batches written as JSON text through delta_from_json and apply_delta into a store of the
// test's own, then checks the result both in the list that list_sessions_json builds and with SQL
// on the same connection. The SQL shows what the list hides, such as entries of a session whose
// timeline is off. Steps within a test build on the rows left by the earlier ones, so their order
// matters. The reader of batch shapes is also tested alone, without a store.
class Batches : public OpenStoreTest {
 protected:
  // A text the reader refuses already fails the test here. A refusal that a test expects must
  // therefore come from apply_delta, and the text must have a batch's shape even when its content
  // is wrong.
  vq::Result<void, StoreError> apply(const std::string& text) {
    auto d = delta_from_json(json::parse(text));
    EXPECT_TRUE(d.ok()) << d.error();
    return apply_delta(s, *d);
  }
  json list() {
    auto l = list_sessions_json(s);
    EXPECT_TRUE(l.ok()) << l.error().message();
    return *l;
  }
  // An id that is not listed gives JSON null. Reading "title" from that gives null again, so a
  // comparison with the expected text fails.
  json session(const std::string& id) {
    const json all = list();
    for (auto& x : all)
      if (x["id"] == id) return x;
    return nullptr;
  }
  std::vector<std::string> entry_ids(const std::string& id) {
    std::vector<std::string> out;
    // Held in a named value because a loop straight over session(id)["timeline"] would walk a
    // temporary already destroyed. The session must be listed with a timeline: looking up a
    // missing key in a const object is undefined.
    const json x = session(id);
    for (auto& e : x["timeline"]) out.push_back(e["id"]);
    return out;
  }
  // The SQL must succeed and give a whole number, as the result is unwrapped without a check.
  int64_t count(const std::string& sql) { return *db::query_int(s.conn, sql); }
};

}  // namespace

TEST_F(Batches, RoundTripGivesBackTheSessionJsonExactly) {
  const json a = json::parse(R"({"id":"a","type":"interview","title":"T","description":"D","status":"done",
    "createdAt":1700000000000,"language":"en","model":"m","autoGenerate":true,"saveTranscript":false,
    "answerPrefs":{"style":"short","n":[1,2.5]},"instructions":"be brief","startedAt":1,"endedAt":2,
    "meetingApp":"Zoom","meetingId":42,"custom":{"deep":[null,true]},"timeline":[
      {"id":"e1","at":5,"kind":"line","text":"hello","source":"mic","reported":false,"conf":0.5},
      {"id":"e2","at":6,"kind":"qa","question":"q?","answer":"a!"}]})");
  // The innermost braces make one object and the pair around it a list of one session. The entries
  // are sent again as entriesUpsert because the "timeline" still inside meta is not stored.
  json delta = {{"sessions", {{{"meta", a}, {"entriesUpsert", a["timeline"]}}}}};
  ASSERT_TRUE(apply(delta.dump()).ok());
  auto l = list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(model::canonical_json(l[0]), model::canonical_json(a));
}

TEST_F(Batches, EmptyBatchChangesNothing) {
  ASSERT_TRUE(apply("{}").ok());
  // Empty lists and absent ones both count as success with nothing to do.
  ASSERT_TRUE(apply(R"({"sessions":[],"deleteSessions":[]})").ok());
  EXPECT_EQ(list(), json::array());
}

TEST_F(Batches, NewEntriesGoAfterExistingOnesAndUpdatesKeepTheirPlace) {
  ASSERT_TRUE(apply(R"({"sessions":[{"meta":{"id":"s"},"entriesUpsert":[{"id":"c","at":9},{"id":"a","at":1},{"id":"b","at":5}]}]})").ok());
  // The batch did not send hasTimeline; its entries alone switched the flag on.
  EXPECT_EQ(count("SELECT has_timeline FROM sessions"), 1);
  // The order is that of arrival, not of time: by "at" it would be a, b, c.
  EXPECT_EQ(entry_ids("s"), (std::vector<std::string>{"c", "a", "b"}));
  // "unknown" is not stored, and removing it is no error.
  ASSERT_TRUE(apply(R"({"sessions":[{"meta":{"id":"s"},"entriesUpsert":[{"id":"a","at":1,"text":"edited"},{"id":"d"}],
                         "entriesRemove":["b","unknown"]}]})").ok());
  EXPECT_EQ(entry_ids("s"), (std::vector<std::string>{"c", "a", "d"}));
  EXPECT_EQ(session("s")["timeline"][1]["text"], "edited");
  // Removals run before the upserts, so the new entry follows the last one still stored.
  EXPECT_EQ(*db::query_int(s.conn, "SELECT seq FROM entries WHERE id = 'd'"), 3);
}

TEST_F(Batches, TimelineFlagDecidesWhetherEntriesAreKept) {
  // Stored flag wins when the batch does not say; no entries and no flag means no timeline.
  ASSERT_TRUE(apply(R"({"sessions":[{"meta":{"id":"plain"}}]})").ok());
  EXPECT_FALSE(session("plain").contains("timeline"));
  ASSERT_TRUE(apply(R"({"sessions":[{"meta":{"id":"empty"},"hasTimeline":true}]})").ok());
  // An empty list and a missing "timeline" key mean different things: this session has a timeline
  // with nothing in it, "plain" has none.
  EXPECT_EQ(session("empty")["timeline"], json::array());
  // null reads as not said, so the stored flag stays on. Taken as false, it would make the key
  // disappear from the list.
  ASSERT_TRUE(apply(R"({"sessions":[{"meta":{"id":"empty"},"hasTimeline":null}]})").ok());
  EXPECT_EQ(session("empty")["timeline"], json::array());

  ASSERT_TRUE(apply(R"({"sessions":[{"meta":{"id":"t"},"entriesUpsert":[{"id":"1"},{"id":"2"}]}]})").ok());
  // Switching the timeline off deletes the stored entries; the batch's own entries are then
  // stored afresh, though the list shows no timeline for the session.
  ASSERT_TRUE(apply(R"({"sessions":[{"meta":{"id":"t"},"hasTimeline":false,"entriesUpsert":[{"id":"3"}]}]})").ok());
  EXPECT_FALSE(session("t").contains("timeline"));
  // Asked of the table, since the list cannot show entry "3" while the flag is off.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entries WHERE session_id = 't'"), 1);
  EXPECT_EQ(count("SELECT has_timeline FROM sessions WHERE id = 't'"), 0);
  // Entries sent later without the flag start a timeline again: none of them is dropped.
  ASSERT_TRUE(apply(R"({"sessions":[{"meta":{"id":"t"},"entriesUpsert":[{"id":"4"},{"id":"5"}]}]})").ok());
  // Entry "3", stored while the flag was off, shows up again ahead of the new ones once the flag
  // is back on.
  EXPECT_EQ(entry_ids("t"), (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_EQ(count("SELECT has_timeline FROM sessions WHERE id = 't'"), 1);

  // A session stored without a timeline, then sent with entries and no flag, keeps them all.
  ASSERT_TRUE(apply(R"({"sessions":[{"meta":{"id":"late"}}]})").ok());
  ASSERT_TRUE(apply(R"({"sessions":[{"meta":{"id":"late"},"entriesUpsert":[{"id":"a"},{"id":"b"}]}]})").ok());
  EXPECT_EQ(entry_ids("late"), (std::vector<std::string>{"a", "b"}));

  // Five stored entries, then "hasTimeline" false with two entries: the two are what remains.
  ASSERT_TRUE(apply(R"({"sessions":[{"meta":{"id":"five"},"entriesUpsert":[{"id":"1"},{"id":"2"},{"id":"3"},{"id":"4"},{"id":"5"}]}]})").ok());
  // The stored five go first, so removing "1" finds nothing and "4" is stored as a new entry: 5 -
  // 5 + 2 = 2 remain.
  ASSERT_TRUE(apply(R"({"sessions":[{"meta":{"id":"five"},"hasTimeline":false,"entriesUpsert":[{"id":"4"},{"id":"6"}],"entriesRemove":["1"]}]})").ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM entries WHERE session_id = 'five'"), 2);
  // The inner SELECT puts the rows in seq order before they are joined into one text.
  EXPECT_EQ(*db::query_text(s.conn, "SELECT group_concat(id, ',') FROM (SELECT id FROM entries WHERE session_id = 'five' ORDER BY seq)"),
            "4,6");
}

TEST_F(Batches, TimelineInsideMetaIsIgnored) {
  // hasTimeline is needed for the check below: without it the list would have no "timeline" key,
  // whether or not "x" had been taken from meta.
  ASSERT_TRUE(apply(R"({"sessions":[{"meta":{"id":"m","timeline":[{"id":"x"}]},"hasTimeline":true}]})").ok());
  EXPECT_EQ(session("m")["timeline"], json::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM entries"), 0);
}

// Nearly every batch opens with a valid change of the title of "keep" and has its fault further
// on. A writer that checked as it went would leave "new" behind.
TEST_F(Batches, AnyInvalidPartRefusesTheWholeBatch) {
  ASSERT_TRUE(apply(R"({"sessions":[{"meta":{"id":"keep","title":"old"}}]})").ok());
  const std::string long_id(201, 'x');
  struct Case { std::string batch; std::string text; };
  const Case cases[] = {
      {R"({"sessions":[{"meta":{"id":"keep","title":"new"},"entriesRemove":[""]}]})",
       "invalid data: an entry id to remove is not valid"},
      {R"({"sessions":[{"meta":{"id":"keep","title":"new"},"entriesRemove":[")" + long_id + R"("]}]})",
       "invalid data: an entry id to remove is not valid"},
      {R"({"sessions":[{"meta":{"id":"keep","title":"new"},"entriesRemove":["a\tb"]}]})",
       "invalid data: an entry id to remove is not valid"},
      {R"({"sessions":[{"meta":{"id":"keep","title":"new"},"entriesRemove":["a\u0085"]}]})",
       "invalid data: an entry id to remove is not valid"},
      {R"({"sessions":[{"meta":{"id":"keep","title":"new"}}],"deleteSessions":["ok",""]})",
       "invalid data: a session id to delete is not valid"},
      {R"({"sessions":[{"meta":{"id":"keep","title":"new"}},{"meta":{"title":"x"}}]})",
       "invalid data: a session has no id"},
      {R"({"sessions":[{"meta":{"id":"keep","title":"new"}},{"meta":7}]})", "invalid data: a session is not an object"},
      {R"({"sessions":[{"meta":{"id":"keep","title":"new"},"entriesUpsert":[{"id":"e"},{"id":"f","at":"x"}]}]})",
       "invalid data: 'at' is not a whole number"},
      {R"({"sessions":[{"meta":{"id":"keep","createdAt":1.5}}]})", "invalid data: 'createdAt' is not a whole number"},
  };
  for (const auto& c : cases) {
    auto r = apply(c.batch);
    ASSERT_FALSE(r.ok()) << c.batch;
    EXPECT_EQ(store_error_text(r.error()), c.text) << c.batch;
    EXPECT_EQ(session("keep")["title"], "old") << c.batch;
    // Catches a session stored beside "keep", which the title alone would not show.
    EXPECT_EQ(list().size(), 1u);
  }
}

TEST_F(Batches, DatabaseFailureMidwayRollsBackTheWholeBatch) {
  ASSERT_TRUE(apply(R"({"sessions":[{"meta":{"id":"keep","title":"old"}}]})").ok());
  // RAISE(ABORT) undoes the failing INSERT but leaves the transaction and its earlier writes in
  // place. Undoing the new title, session "n" and entry "fine" is thus left to apply_delta.
  ASSERT_TRUE(s.conn.exec("CREATE TRIGGER boom BEFORE INSERT ON entries WHEN NEW.id = 'boom' "
                          "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END").ok());
  auto r = apply(R"({"sessions":[{"meta":{"id":"keep","title":"new"}},
                                  {"meta":{"id":"n"},"entriesUpsert":[{"id":"fine"},{"id":"boom"}]}],
                     "deleteSessions":["keep"]})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(store_error_text(r.error()), "database error: refused by trigger");
  // One session means both that "n" was taken back and that "keep" was not deleted.
  EXPECT_EQ(list().size(), 1u);
  EXPECT_EQ(session("keep")["title"], "old");
  EXPECT_EQ(count("SELECT COUNT(*) FROM entries"), 0);
  // The connection is usable afterwards: no transaction was left open.
  ASSERT_TRUE(apply(R"({"sessions":[{"meta":{"id":"after"}}]})").ok());
}

TEST_F(Batches, DeletionsComeLastAndTakeTheEntriesWithThem) {
  ASSERT_TRUE(apply(R"({"sessions":[{"meta":{"id":"a"},"entriesUpsert":[{"id":"1"}]},{"meta":{"id":"b"}}]})").ok());
  // "c" is stored and deleted by the same batch. Deletions run last, so it ends up absent; run
  // first, they would have left it in the list. An id that was never stored is passed over.
  ASSERT_TRUE(apply(R"({"sessions":[{"meta":{"id":"c"}}],"deleteSessions":["a","c","never-stored"]})").ok());
  auto l = list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["id"], "b");
  EXPECT_EQ(count("SELECT COUNT(*) FROM entries"), 0);
}

TEST_F(Batches, ListIsNewestFirstAndResentSessionsKeepTheirPlace) {
  ASSERT_TRUE(apply(R"({"sessions":[{"meta":{"id":"first","createdAt":300}},{"meta":{"id":"second","createdAt":100}}]})").ok());
  ASSERT_TRUE(apply(R"({"sessions":[{"meta":{"id":"third","createdAt":200}}]})").ok());
  // Sent again with the highest createdAt of the three, "first" still stays at the bottom: its ord
  // is kept, and ord decides before created_at does.
  ASSERT_TRUE(apply(R"({"sessions":[{"meta":{"id":"first","createdAt":999,"title":"again"}}]})").ok());
  std::vector<std::string> ids;
  const json first_list = list();
  for (auto& x : first_list) ids.push_back(x["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"third", "second", "first"}));
  // Among equal ords the newer created_at comes first.
  auto rec = model::session_from_json(json::parse(R"({"id":"twin","createdAt":5000})"));
  // The 3 is the ord "third" already has. With the ords equal, 5000 against 200 puts "twin" ahead.
  ASSERT_TRUE(replace_session(s.conn, *rec, 3).ok());
  ids.clear();
  const json second_list = list();
  for (auto& x : second_list) ids.push_back(x["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"twin", "third", "second", "first"}));
}

TEST_F(Batches, StoredTextsThatAreNotObjectsAreRepairedOnReading) {
  ASSERT_TRUE(apply(R"({"sessions":[{"meta":{"id":"s","answerPrefs":{"a":1}},"entriesUpsert":[{"id":"1"},{"id":"2"},{"id":"3"},{"id":"4"},{"id":"5"}]}]})").ok());
  ASSERT_TRUE(s.conn.exec("UPDATE sessions SET answer_prefs = '{broken', extra = '[1,2]'").ok());
  // A stored 2 reads as true and the 0 below as false, while entry 5, left without a value, gets
  // no "reported" key at all.
  ASSERT_TRUE(s.conn.exec("UPDATE entries SET extra = '[1]', reported = 2 WHERE id = '1'").ok());
  ASSERT_TRUE(s.conn.exec("UPDATE entries SET extra = 'null', reported = 0 WHERE id = '2'").ok());
  // An object followed by more text is dropped whole, so "a" is lost too. Blanks and line ends
  // around an object, as in the next statement, do no harm.
  ASSERT_TRUE(s.conn.exec("UPDATE entries SET extra = '{\"a\":1} trailing' WHERE id = '3'").ok());
  ASSERT_TRUE(s.conn.exec("UPDATE entries SET extra = '  {\"k\":\"v\"}\n' WHERE id = '4'").ok());
  auto x = session("s");
  EXPECT_TRUE(x["answerPrefs"].is_null());
  // Comparing the full text also shows that nothing of the list '[1]' got into the entry, and that
  // "at" and "kind", which were not sent, read as 0 and empty.
  EXPECT_EQ(model::canonical_json(x["timeline"][0]), R"({"at":0,"id":"1","kind":"","reported":true})");
  EXPECT_EQ(x["timeline"][1]["reported"], false);
  EXPECT_FALSE(x["timeline"][2].contains("a"));
  EXPECT_EQ(x["timeline"][3]["k"], "v");
  EXPECT_FALSE(x["timeline"][4].contains("reported"));

  // A wrongly typed column leaves that session out of the list, naming the column; the
  // others are still listed.
  ASSERT_TRUE(apply(R"({"sessions":[{"meta":{"id":"other"}}]})").ok());
  // SQLite does not round 1.5, so the column now holds a real. This one entry is enough to leave
  // out the whole session.
  ASSERT_TRUE(s.conn.exec("UPDATE entries SET at = 1.5 WHERE id = '5'").ok());
  std::vector<UnreadableSession> bad;
  auto l = list_sessions_json(s, &bad);
  ASSERT_TRUE(l.ok()) << l.error().message();
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0]["id"], "other");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].id, "s");
  EXPECT_EQ(bad[0].reason, "Invalid column type Real at index: 1, name: at");
}

TEST_F(Batches, ATitleThatIsNotUtf8HidesOnlyItsOwnSession) {
  ASSERT_TRUE(apply(R"({"sessions":[{"meta":{"id":"a"}},{"meta":{"id":"b"}}]})").ok());
  // CAST turns the bytes into text without checking them, which puts invalid UTF-8 into both
  // columns. The WHERE still matches because it sees the id from before the change.
  ASSERT_TRUE(s.conn.exec("UPDATE sessions SET title = CAST(X'FF41' AS TEXT), id = 'b' || CAST(X'FE' AS TEXT) WHERE id = 'b'").ok());
  std::vector<UnreadableSession> bad;
  auto l = list_sessions_json(s, &bad);
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->size(), 1u);
  ASSERT_EQ(bad.size(), 1u);
  // The byte FE is reported as U+FFFD, which is EF BF BD in UTF-8. The reported id therefore
  // differs from the stored one and does not find the row.
  EXPECT_EQ(bad[0].id, "b\xEF\xBF\xBD");
}

TEST_F(Batches, ReadEntriesFollowsSeqAndBindsEmptyIdsAsText) {
  ASSERT_TRUE(apply(R"({"sessions":[{"meta":{"id":"s"},"hasTimeline":true}]})").ok());
  // seq and "at" run in opposite directions: by seq the order is y, z, x, by "at" it would be x,
  // z, y.
  for (auto [id, seq, at] : {std::tuple{"x", 3, 1}, {"y", 1, 9}, {"z", 2, 5}}) {
    auto e = model::entry_from_json(json{{"id", id}, {"at", at}});
    ASSERT_TRUE(upsert_entry(s.conn, "s", *e, seq).ok());
  }
  auto entries = read_entries(s.conn, "s");
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].id, "y");
  EXPECT_EQ((*entries)[2].id, "x");
  EXPECT_TRUE(read_entries(s.conn, "")->empty());
  // A session that is not stored is a success holding nothing, not an error: the star unwraps the
  // result, and the optional inside is what gets tested.
  EXPECT_FALSE(*get_session(s.conn, ""));
  EXPECT_TRUE(*get_session(s.conn, "s"));
}

TEST(DeltaReader, ShapesAcceptedAndRefused) {
  struct Case { const char* input; bool ok; size_t sessions; size_t deletes; };
  // A batch is an object or a list of sessions and deletions, and a session an object or a list of
  // meta, upserts, removals and the timeline flag. Missing places at the end are accepted, extra
  // ones are not: a third in the batch or a fifth in a session is refused. A session without meta
  // is refused as well, while an unknown key such as "extra" is passed over.
  const Case cases[] = {
      {"{}", true, 0, 0},
      {R"({"sessions":[{"meta":{"id":"a"},"hasTimeline":null}],"extra":5})", true, 1, 0},
      {R"([[{"meta":{"id":"a"}}],["x"]])", true, 1, 1},
      {R"([[[{"id":"a"},[],["e"],true]]])", true, 1, 0},
      {"[]", true, 0, 0},
      {"null", false, 0, 0},
      {"5", false, 0, 0},
      {R"("text")", false, 0, 0},
      {R"({"sessions":[{"entriesUpsert":[]}]})", false, 0, 0},
      {R"({"sessions":[[]]})", false, 0, 0},
      {R"({"sessions":[[{"id":"a"},[],[],true,1]]})", false, 0, 0},
      {R"([[],[],[]])", false, 0, 0},
      {R"({"deleteSessions":[1]})", false, 0, 0},
      {R"({"sessions":[{"meta":{},"hasTimeline":"yes"}]})", false, 0, 0},
      {R"({"sessions":[{"meta":{},"entriesRemove":"a"}]})", false, 0, 0},
      {R"({"sessions":{}})", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto d = delta_from_json(json::parse(c.input));
    EXPECT_EQ(d.ok(), c.ok) << c.input;
    // The counts exist only for a batch that was read. A wrong verdict has already been reported
    // above.
    if (d.ok() && c.ok) {
      EXPECT_EQ(d->sessions.size(), c.sessions) << c.input;
      EXPECT_EQ(d->delete_sessions.size(), c.deletes) << c.input;
    } else if (!d.ok()) {
      EXPECT_FALSE(d.error().empty());
    }
  }
  // A key written twice counts once, with its last value (the JSON reader keeps the last).
  auto twice = delta_from_json(json::parse(R"({"sessions":[{"meta":{"id":"a"}}],"sessions":[]})"));
  ASSERT_TRUE(twice.ok());
  EXPECT_TRUE(twice->sessions.empty());
}

TEST_F(Batches, ABatchWaitsForAnotherWriterInsteadOfFailingAtOnce) {
  ASSERT_TRUE(apply(R"({"sessions":[{"meta":{"id":"a"}}]})").ok());
  auto other = open_connection(s.data_dir / kDatabaseName);
  ASSERT_TRUE(other.ok());
  // Takes the write lock at once, so it is surely held before the batch starts.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").ok());
  ASSERT_TRUE(other->exec("UPDATE sessions SET title = 'other' WHERE id = 'a'").ok());
  // From here to the join, "other" belongs to the thread; the batch runs on the store's own
  // connection.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)other->exec("COMMIT");
  });
  // The batch reads before it writes; it must still wait for the lock (up to 5 s).
  auto r = apply(R"({"sessions":[{"meta":{"id":"a","title":"mine"},"entriesUpsert":[{"id":"e"}]}]})");
  // Joined before any ASSERT can leave the test, because destroying a thread that is still
  // joinable ends the process.
  release.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  // "mine" over "other" shows that the batch wrote after the other commit.
  EXPECT_EQ(*db::query_text(s.conn, "SELECT title FROM sessions WHERE id = 'a'"), "mine");
}
