// The session JSON form: reading with its exact messages, writing in key order, the id rule,
// whole numbers and the canonical text.
#include <gtest/gtest.h>

#include "session_store/model.h"

using namespace session_store::model;

namespace {
// Checks the conversion between JSON and session records in both directions, along with the id
// rule and the canonical text. J parses a literal, session_from_json turns the value into a record
// or an error text, and session_to_json followed by canonical_json brings a record back to text
// that can be compared exactly. Refusals are compared by their whole message, so a change in
// wording, or in which member is checked first, shows up here. The tests share no state.
json J(const char* text) { return json::parse(text); }
}  // namespace

TEST(SessionJson, OnlyIdReadsDefaultsAndWritesTheTwelveKeys) {
  auto r = session_from_json(J(R"({"id":"s1"})"));
  ASSERT_TRUE(r.ok()) << r.error();
  // The record's kind is the member written as "type".
  EXPECT_EQ(r->kind, "regular");
  EXPECT_EQ(r->status, "ready");
  EXPECT_FALSE(r->auto_generate);
  EXPECT_TRUE(r->save_transcript);
  EXPECT_TRUE(r->answer_prefs.is_null());
  EXPECT_FALSE(r->timeline.has_value());
  // answerPrefs is written as null even when it was never given, whereas meetingApp, meetingId,
  // startedAt, endedAt and timeline are left out when absent.
  EXPECT_EQ(canonical_json(session_to_json(*r)),
            R"({"answerPrefs":null,"autoGenerate":false,"createdAt":0,"description":"","id":"s1","instructions":"",)"
            R"("language":"","model":"","saveTranscript":true,"status":"ready","title":"","type":"regular"})");
}

TEST(SessionJson, RoundTripNormalisesAndKeepsUnknownMembers) {
  auto in = J(R"({"id":"s","Title":"upper","title":"t","nested":{"z":1,"a":[1,2]},"list":[3],
                  "createdAt":17.0,"meetingApp":null,"answerPrefs":{"b":1,"a":2},"startedAt":5,
                  "timeline":[{"id":"e1","text":"hi","zz":true},{"id":"e2"},{"id":"e1","text":"dup"}]})");
  auto r = session_from_json(in);
  ASSERT_TRUE(r.ok()) << r.error();
  auto out = session_to_json(*r);
  // Comparing the dumped text matters: as json values 17 and 17.0 are equal, so a plain comparison
  // would not notice a number kept as floating point.
  EXPECT_EQ(out["createdAt"].dump(), "17");
  // contains is used because operator[] on a non-const object would insert the missing key as null
  // and change what the later checks see.
  EXPECT_FALSE(out.contains("meetingApp"));
  EXPECT_EQ(out["Title"], "upper");
  EXPECT_EQ(out["nested"], in["nested"]);
  EXPECT_EQ(out["list"], in["list"]);
  ASSERT_EQ(out["timeline"].size(), 2u);  // the repeated id keeps the first occurrence
  EXPECT_EQ(out["timeline"][0]["text"], "hi");
  EXPECT_EQ(out["timeline"][0]["zz"], true);
  // An entry always gets at, id and kind, here with their defaults; its absent text is left out
  // instead of being written as empty.
  EXPECT_EQ(canonical_json(out["timeline"][1]), R"({"at":0,"id":"e2","kind":""})");
  // Keys come out in ascending byte order: upper-case before lower-case.
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.front(), "Title");
  // Reading the written form again gives the same text.
  EXPECT_EQ(canonical_json(session_to_json(*session_from_json(out))), canonical_json(out));
}

TEST(SessionJson, TimelinePresenceIsKept) {
  EXPECT_EQ(session_to_json(*session_from_json(J(R"({"id":"a","timeline":[]})")))["timeline"], json::array());
  // A null timeline counts as none at all, while the empty list above is kept as a list.
  EXPECT_FALSE(session_to_json(*session_from_json(J(R"({"id":"a","timeline":null})"))).contains("timeline"));
}

TEST(SessionJson, ExtraNeverReplacesAKnownKey) {
  // The record is filled in by hand so that title is set in the field and in extra at the same
  // time.
  SessionRecord r;
  r.id = "x";
  r.title = "real";
  r.extra = J(R"({"title":"shadow","other":1})");
  auto out = session_to_json(r);
  EXPECT_EQ(out["title"], "real");
  EXPECT_EQ(out["other"], 1);
}

TEST(SessionJson, RefusalsCarryTheExactMessages) {
  struct Case { const char* input; const char* message; };
  // Entry positions in the messages count from 0, so the 7 in third place is "timeline entry 2".
  // The value 9223372036854775808 is one more than int64_t can hold and must be refused, not
  // wrapped to a negative number.
  const Case cases[] = {
      {R"([1])", "a session is not an object"},
      {R"({"title":"x"})", "a session has no id"},
      {R"({"id":""})", "a session id is empty, too long or has control characters"},
      {R"({"id":"a\tb"})", "a session id is empty, too long or has control characters"},
      {R"({"id":5})", "'id' is not text"},
      {R"({"id":"a","timeline":{}})", "'timeline' is not a list"},
      {R"({"id":"a","timeline":[{"id":"x"},{"id":"y"},7]})", "timeline entry 2: a transcript entry is not an object"},
      {R"({"id":"a","timeline":[{"id":"x","reported":"yes"}]})", "timeline entry 0: 'reported' is not true/false"},
      {R"({"id":"a","timeline":[{"text":"x"}]})", "timeline entry 0: a transcript entry has no id"},
      {R"({"id":"a","title":3})", "'title' is not text"},
      {R"({"id":"a","autoGenerate":1})", "'autoGenerate' is not true/false"},
      {R"({"id":"a","createdAt":1.5})", "'createdAt' is not a whole number"},
      {R"({"id":"a","createdAt":"5"})", "'createdAt' is not a whole number"},
      {R"({"id":"a","createdAt":9000000000000000.0})", "'createdAt' is not a whole number"},
      {R"({"id":"a","createdAt":9223372036854775808})", "'createdAt' is not a whole number"},
      {R"({"id":"a","meetingId":true})", "'meetingId' is not a whole number"},
      // The timeline is read before the other keys.
      {R"({"id":"a","title":3,"timeline":[7]})", "timeline entry 0: a transcript entry is not an object"},
  };
  for (const auto& c : cases) {
    auto r = session_from_json(J(c.input));
    // This has to stop the test, since the next line reads an error that exists only on refusal.
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error(), c.message) << c.input;
  }
}

TEST(SessionJson, WholeNumbersAtTheirLimits) {
  struct Case { const char* input; bool ok; int64_t value; };
  // Spelling decides the limit. Plain integers are accepted over the whole of int64_t, but a
  // number with a point or exponent must stay below 9e15: 8999999999999999.0 passes and 9e15 does
  // not, although the integer 9000000000000001 does. That limit lies under 2^53
  // (9007199254740992), up to which a double holds each whole number exactly.
  const Case cases[] = {
      {"9000000000000001", true, 9000000000000001LL},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"8999999999999999.0", true, 8999999999999999LL},
      {"-17e0", true, -17},
      {"9e15", false, 0},
      {"0.5", false, 0},
  };
  for (const auto& c : cases) {
    // The number is spliced in as text so that its spelling reaches the parser; a C++ value would
    // lose the difference between 9e15 and its integer form.
    auto r = session_from_json(J((std::string(R"({"id":"a","createdAt":)") + c.input + "}").c_str()));
    EXPECT_EQ(r.ok(), c.ok) << c.input;
    if (r.ok() && c.ok) {
      EXPECT_EQ(r->created_at, c.value) << c.input;
    }
  }
}

TEST(SessionJson, EntryMessages) {
  // Called directly, entry_from_json gives the bare message; the "timeline entry N: " prefix
  // appears only when a whole session is read.
  EXPECT_EQ(entry_from_json(J("7")).error(), "a transcript entry is not an object");
  EXPECT_EQ(entry_from_json(J(R"({"at":1})")).error(), "a transcript entry has no id");
  // U+0085 is a control character above ASCII, so testing for bytes below 0x20 would let it
  // through.
  EXPECT_EQ(entry_from_json(J(R"({"id":"\u0085"})")).error(),
            "a transcript entry id is empty, too long or has control characters");
  EXPECT_EQ(entry_from_json(J(R"({"id":"e","at":"1"})")).error(), "'at' is not a whole number");
  EXPECT_EQ(entry_from_json(J(R"({"id":"e","source":1})")).error(), "'source' is not text");
}

TEST(IdRule, CountsCharactersNotBytes) {
  const std::string three_byte = "\xe2\x82\xac";  // U+20AC
  std::string long_id;
  // 200 characters make 600 bytes here, which is still valid; one more "a" makes 201 characters
  // and is refused.
  for (int i = 0; i < 200; i++) long_id += three_byte;
  struct Case { std::string id; bool valid; };
  // U+0085 and U+00A0 both start with the byte C2, so the rule has to decode the character before
  // it can tell the control one from the other.
  const Case cases[] = {
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {long_id, true},
      {long_id + "a", false},
      {"", false},
      {"a b-c.d!", true},
      {"tab\there", false},
      {"line\nfeed", false},
      {"del\x7f", false},
      {"nel\xc2\x85", false},
      {"ok\xc2\xa0", true},       // U+00A0 is not a control character
      {"bad\xff", false},         // not UTF-8
  };
  // A failure is named by its length in bytes, so long_id shows up as 600 and not as 200.
  for (const auto& c : cases) EXPECT_EQ(is_valid_id(c.id), c.valid) << c.id.size();
}

TEST(CanonicalJson, SortedCompactAndEscaped) {
  auto v = J(R"({"b":1,"a":[true,null],"s":"q\"\\\b\t\n\f\r\u0001é"})");
  EXPECT_EQ(canonical_json(v), "{\"a\":[true,null],\"b\":1,\"s\":\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\xc3\xa9\"}");
}
