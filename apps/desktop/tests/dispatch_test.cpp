// The command table and the argument kinds: names, rejection texts, threads and answers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/overlay.h"
#include "ipc/command_table.h"
#include "ipc/events.h"
#include "app/fake_ports.h"

using namespace desktop;
using namespace desktop::ipc;

namespace {

// What a test learns from one invocation. calls is 1 for a normal answer, 0 when the name was
// unknown, and -1 when no answer came in time.
struct Answer {
  bool ok = false;
  std::string text;
  int calls = 0;
};

// Invokes and waits for the single answer.
Answer call(CommandTable& table, const std::string& name, const std::string& args) {
  std::promise<Answer> done;
  // Shared with the callback, so that an answer arriving after the first still has a counter to
  // add to.
  auto counter = std::make_shared<std::atomic<int>>(0);
  bool known = table.invoke(name, args, [&done, counter](bool ok, std::string text) {
    // Only the first answer fulfils the promise. Later ones are merely counted, so a command that
    // answers twice shows up as calls == 2 and not as an exception from set_value.
    if (counter->fetch_add(1) == 0) done.set_value(Answer{ok, std::move(text), 1});
  });
  // invoke returns false for an unknown name and does not use the callback, so waiting would be
  // pointless. The text is built here in the form that invoke_or_reject delivers.
  if (!known) return Answer{false, CommandTable::json_string(CommandTable::not_found_text(name)), 0};
  auto f = done.get_future();
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return Answer{false, "timeout", -1};
  Answer a = f.get();
  // The counter is read only after the table has gone idle; a second answer from a task still
  // running would otherwise be missed.
  table.wait_idle();
  a.calls = counter->load();
  return a;
}

// Expected rejections are written as plain text in the tables below and encoded here, since the
// table hands them out as JSON strings with quotes and escapes.
std::string rejection(const std::string& text) { return CommandTable::json_string(text); }

// A table that echoes the arguments it took, as the command table's rows declare them.
void add_echo_commands(CommandTable& t) {
  // The order of the reads decides which error is reported: language is read first, so empty
  // arguments complain about it and not about another key.
  t.add_sync("live_start", [](const Args& a) -> Reply {
    OJson j;
    j["language"] = a.text("language");
    // An optional argument that is absent and one that is null both come back empty, and both are
    // echoed as null.
    auto out = a.optional_text("outputId");
    auto in = a.optional_text("inputId");
    auto mic = a.optional_flag("useMic");
    j["outputId"] = out ? OJson(*out) : OJson(nullptr);
    j["inputId"] = in ? OJson(*in) : OJson(nullptr);
    j["useMic"] = mic ? OJson(*mic) : OJson(nullptr);
    return j;
  });
  t.add_sync("open_external", [](const Args& a) -> Reply { return OJson(a.text("url")); });
  t.add_sync("hotkeys_enable", [](const Args& a) -> Reply { return OJson(a.flag("on")); });
  // The values are dropped on purpose; reading them is what checks them. With "{}" the first read
  // fails, and the rejection names kind.
  t.add_sync("wizard_download_model", [](const Args& a) -> Reply {
    a.text("kind");
    a.text("model");
    a.optional_text("ollamaUrl");
    return null_reply();
  });
  t.add_sync("store_export", [](const Args& a) -> Reply {
    // Unlike texts() in data_delete below, this accepts a missing or null list. Elements are still
    // checked one by one, so ["a",2] is rejected for the integer 2.
    auto ids = a.optional_texts("ids");
    a.text("stamp");
    return ids ? OJson(*ids) : OJson(nullptr);
  });
  t.add_sync("data_delete", [](const Args& a) -> Reply {
    auto kinds = a.texts("kinds");
    a.text("confirm");
    return OJson(kinds);
  });
  // any() takes every JSON value, null included, but the key itself must be present.
  t.add_sync("store_apply", [](const Args& a) -> Reply { return OJson(a.any("delta")); });
  t.add_sync("set_regions", [](const Args& a) -> Reply {
    OJson out = OJson::array();
    // Writing the records back out shows what was really understood: numbers as doubles, unknown
    // fields gone, and backdrop present only when it is true.
    for (const Rect& r : a.records("rects", rect_kind())) out.push_back(rect_json(r));
    return out;
  });
  // A failure returned by the body is passed on word for word, whereas the exception thrown in the
  // next command is wrapped with the command's name.
  t.add_sync("failing", [](const Args&) -> Reply { return vq::fail(std::string("the body's own text")); });
  t.add_sync("throwing", [](const Args&) -> Reply { throw std::runtime_error("boom"); });
  t.add_sync("no_value", [](const Args&) -> Reply { return null_reply(); });
}

}  // namespace

// The rejection texts are compared in full, so any change of wording in the argument readers shows
// here. Each row is one invocation against the echo commands.
TEST(Dispatch, ArgumentTextsAndValues) {
  CommandTable t;
  add_echo_commands(t);
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    std::string answer;  // resolved JSON, or the rejection text
  };
  // Some rows fix less obvious rules. Arguments that are an array, null or empty text count as
  // having no keys, a repeated key takes its last value, unknown keys are ignored, and 2.0 is
  // reported as floating point although its value is whole.
  const std::vector<Case> cases = {
      {"live_start", "{}", false,
       "invalid args `language` for command `live_start`: command live_start missing required key language"},
      {"live_start", R"({"language":"English"})", true,
       R"({"language":"English","outputId":null,"inputId":null,"useMic":null})"},
      {"live_start", R"({"language":"de","outputId":null,"useMic":false,"extra":[1]})", true,
       R"({"language":"de","outputId":null,"inputId":null,"useMic":false})"},
      {"live_start", R"({"language":"de","useMic":1})", false,
       "invalid args `useMic` for command `live_start`: invalid type: integer `1`, expected a boolean"},
      {"live_start", "[]", false,
       "invalid args `language` for command `live_start`: command live_start missing required key language"},
      {"live_start", "null", false,
       "invalid args `language` for command `live_start`: command live_start missing required key language"},
      {"open_external", R"({"url":5})", false,
       "invalid args `url` for command `open_external`: invalid type: integer `5`, expected a string"},
      {"open_external", R"({"url":null})", false,
       "invalid args `url` for command `open_external`: invalid type: null, expected a string"},
      {"open_external", R"({"url":-3})", false,
       "invalid args `url` for command `open_external`: invalid type: integer `-3`, expected a string"},
      {"open_external", R"({"url":1.5})", false,
       "invalid args `url` for command `open_external`: invalid type: floating point `1.5`, expected a string"},
      {"open_external", R"({"url":2.0})", false,
       "invalid args `url` for command `open_external`: invalid type: floating point `2.0`, expected a string"},
      {"open_external", R"({"url":[]})", false,
       "invalid args `url` for command `open_external`: invalid type: sequence, expected a string"},
      {"open_external", R"({"url":{}})", false,
       "invalid args `url` for command `open_external`: invalid type: map, expected a string"},
      {"open_external", R"({"url":"a","url":"b"})", true, R"("b")"},
      {"hotkeys_enable", R"({"on":"true"})", false,
       "invalid args `on` for command `hotkeys_enable`: invalid type: string \"true\", expected a boolean"},
      {"hotkeys_enable", R"({"on":"say \"hi\"\n"})", false,
       "invalid args `on` for command `hotkeys_enable`: invalid type: string \"say \\\"hi\\\"\\n\", expected a boolean"},
      {"hotkeys_enable", R"({"on":true,"x":1})", true, "true"},
      {"wizard_download_model", "{}", false,
       "invalid args `kind` for command `wizard_download_model`: command wizard_download_model missing required key kind"},
      {"store_export", R"({"stamp":"s"})", true, "null"},
      {"store_export", R"({"ids":null,"stamp":"s"})", true, "null"},
      {"store_export", R"({"ids":["a","b"],"stamp":"s"})", true, R"(["a","b"])"},
      {"store_export", R"({"ids":["a",2],"stamp":"s"})", false,
       "invalid args `ids` for command `store_export`: invalid type: integer `2`, expected a string"},
      {"data_delete", R"({"kinds":"all","confirm":"x"})", false,
       "invalid args `kinds` for command `data_delete`: invalid type: string \"all\", expected a sequence"},
      {"data_delete", R"({"kinds":null,"confirm":"x"})", false,
       "invalid args `kinds` for command `data_delete`: invalid type: null, expected a sequence"},
      {"store_apply", R"({"delta":null})", true, "null"},
      {"store_apply", R"({"delta":{"a":[1,true]}})", true, R"({"a":[1,true]})"},
      {"store_apply", "{}", false,
       "invalid args `delta` for command `store_apply`: command store_apply missing required key delta"},
      {"failing", "{}", false, "the body's own text"},
      {"throwing", "{}", false, "command throwing failed: boom"},
      {"no_value", "{}", true, "null"},
      {"no_value", "", true, "null"},
  };
  for (const Case& c : cases) {
    Answer a = call(t, c.command, c.args);
    // Holds for rejections too: bad arguments, failing bodies and exceptions must each lead to
    // exactly one answer.
    EXPECT_EQ(a.calls, 1) << c.command << " " << c.args;
    EXPECT_EQ(a.ok, c.ok) << c.command << " " << c.args;
    EXPECT_EQ(a.text, c.ok ? c.answer : rejection(c.answer)) << c.command << " " << c.args;
  }
}

// A record may come as an object or as an array of its fields in order. Five fields are required
// and backdrop is an optional extra that only the object form takes.
TEST(Dispatch, RecordListsTakeObjectsAndArrays) {
  CommandTable t;
  add_echo_commands(t);
  const std::string prefix = "invalid args `rects` for command `set_regions`: ";
  struct Case {
    const char* args;
    bool ok;
    std::string answer;
  };
  // Lengths fail differently on each side: three elements are too few for the 5 required, six are
  // answered with "expected fewer elements". Missing fields are reported in declared order, so
  // {"r":1} names x. In the last row the first record is fine, but the second rejects the whole
  // list.
  const std::vector<Case> cases = {
      {R"({"rects":[]})", true, "[]"},
      {R"({"rects":[{"x":10,"y":20,"w":100,"h":40,"r":8,"extra":"ignored"}]})", true,
       R"([{"x":10.0,"y":20.0,"w":100.0,"h":40.0,"r":8.0}])"},
      {R"({"rects":[[10,20,100,40,8]]})", true, R"([{"x":10.0,"y":20.0,"w":100.0,"h":40.0,"r":8.0}])"},
      {R"({"rects":[{"x":0,"y":0,"w":800,"h":600,"r":0,"backdrop":true},{"x":1,"y":2,"w":3,"h":4,"r":5,"backdrop":false}]})",
       true, R"([{"x":0.0,"y":0.0,"w":800.0,"h":600.0,"r":0.0,"backdrop":true},{"x":1.0,"y":2.0,"w":3.0,"h":4.0,"r":5.0}])"},
      {R"({"rects":[{"x":1,"y":2,"w":3,"h":4,"r":5,"backdrop":null}]})", true, R"([{"x":1.0,"y":2.0,"w":3.0,"h":4.0,"r":5.0}])"},
      {R"({"rects":[{"x":1,"y":2,"w":3,"h":4,"r":5,"backdrop":1}]})", false,
       prefix + "invalid type: integer `1`, expected a boolean"},
      {R"({"rects":[{"x":1,"y":2,"w":3,"h":4}]})", false, prefix + "missing field `r`"},
      {R"({"rects":[{"r":1}]})", false, prefix + "missing field `x`"},
      {R"({"rects":[{"x":"1","y":2,"w":3,"h":4,"r":5}]})", false,
       prefix + "invalid type: string \"1\", expected f64"},
      {R"({"rects":[5]})", false, prefix + "invalid type: integer `5`, expected struct Rect"},
      {R"({"rects":[[1,2,3]]})", false, prefix + "invalid length 3, expected struct Rect with 5 elements"},
      {R"({"rects":[[1,2,3,4,5,6]]})", false, prefix + "invalid length 6, expected fewer elements in array"},
      {R"({"rects":{"x":1}})", false, prefix + "invalid type: map, expected a sequence"},
      {R"({"rects":[[1,2,3,4,5],{"x":1}]})", false, prefix + "missing field `y`"},
  };
  for (const Case& c : cases) {
    Answer a = call(t, "set_regions", c.args);
    EXPECT_EQ(a.ok, c.ok) << c.args;
    EXPECT_EQ(a.text, c.ok ? c.answer : rejection(c.answer)) << c.args;
  }
}

// Covers case, spaces on either side, a shortened name and the empty name. None of them may reach
// the body, which would set ran.
TEST(Dispatch, NamesAreMatchedExactly) {
  CommandTable t;
  bool ran = false;
  t.add_sync("live_poll", [&](const Args&) -> Reply {
    ran = true;
    return null_reply();
  });
  for (const char* name : {"Live_poll", "live_poll ", " live_poll", "live_pol", "LIVE_POLL", ""}) {
    bool answered = false;
    // For an unknown name invoke reports false and leaves the callback alone, so the caller has to
    // produce the answer itself.
    EXPECT_FALSE(t.invoke(name, "{}", [&](bool, std::string) { answered = true; })) << name;
    EXPECT_FALSE(answered);
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(CommandTable::not_found_text("Live_poll"), "Command Live_poll not found");
  Answer a;
  // The same lookup failure through invoke_or_reject does use the callback, with the not-found
  // text as a JSON string.
  t.invoke_or_reject("Live_poll", "{}", [&](bool ok, std::string text) { a = {ok, text, 1}; });
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, R"("Command Live_poll not found")");
  // Registering a name twice is a programming error and throws, so a later row cannot silently
  // replace an earlier one.
  EXPECT_THROW(t.add_sync("live_poll", [](const Args&) -> Reply { return null_reply(); }), std::logic_error);
}

// Each body notes the thread it ran on. The notes of the pool commands are read only after call()
// has received their answer, which orders the write before the read.
TEST(Dispatch, SyncRunsOnTheCallerAsyncOnPools) {
  CommandTable t;
  const auto caller = std::this_thread::get_id();
  std::thread::id sync_thread, async_thread, blocking_thread;
  t.add_sync("s", [&](const Args&) -> Reply {
    sync_thread = std::this_thread::get_id();
    return null_reply();
  });
  t.add_async("a", [&](const Args& a) -> Reply {
    async_thread = std::this_thread::get_id();
    return OJson(a.text("q"));
  });
  t.add_async_blocking("b", [&](const Args& a) -> Reply {
    blocking_thread = std::this_thread::get_id();
    return OJson(a.flag("on"));
  });
  EXPECT_EQ(t.mode("a"), Mode::Async);
  EXPECT_EQ(t.mode("b"), Mode::AsyncBlocking);

  // The flag is checked right after invoke returns, with no waiting, so a synchronous command must
  // have answered by then.
  bool answered_inside = false;
  t.invoke("s", "{}", [&](bool, std::string) { answered_inside = true; });
  EXPECT_TRUE(answered_inside);
  EXPECT_EQ(sync_thread, caller);

  Answer a = call(t, "a", R"({"q":"x"})");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, R"("x")");
  EXPECT_NE(async_thread, caller);

  Answer b = call(t, "b", R"({"on":false})");
  EXPECT_EQ(b.text, "false");
  EXPECT_NE(blocking_thread, caller);

  // A bad argument of an async command is rejected from its task with the same text.
  Answer bad = call(t, "b", R"({"on":"yes"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text, rejection("invalid args `on` for command `b`: invalid type: string \"yes\", expected a boolean"));
}

// Both commands use the blocking mode, so they can only overlap if that mode has more than one
// worker. The slow one is held back by a flag until the fast one has answered.
TEST(Dispatch, AsyncCommandsRunAtTheSameTimeAndAnswerInAnyOrder) {
  CommandTable t(PoolSizes{2, 4});
  std::mutex m;
  std::condition_variable cv;
  bool release_slow = false;
  t.add_async_blocking("slow", [&](const Args&) -> Reply {
    std::unique_lock l(m);
    // The wait ends after ten seconds at the latest, so the test fails and does not hang if the
    // release never comes.
    cv.wait_for(l, std::chrono::seconds(10), [&] { return release_slow; });
    return OJson("slow");
  });
  t.add_async_blocking("fast", [](const Args&) -> Reply { return OJson("fast"); });

  std::vector<std::string> order;
  std::mutex order_mutex;
  // Called from a pool thread while the test thread may be looking at the list, hence the lock.
  auto record = [&](bool, std::string text) {
    std::lock_guard l(order_mutex);
    order.push_back(text);
  };
  t.invoke("slow", "{}", record);
  std::promise<std::string> fast;
  t.invoke("fast", "{}", [&](bool, std::string text) { fast.set_value(text); });
  auto fast_answer = fast.get_future();
  ASSERT_EQ(fast_answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fast_answer.get(), R"("fast")");  // answered while slow still waits
  {
    std::lock_guard l(order_mutex);
    // Still empty, although slow was invoked first: answers follow completion and not the order of
    // the requests.
    EXPECT_TRUE(order.empty());
  }
  {
    // The flag is changed under the mutex the waiting body uses, so the change cannot fall between
    // its check and its sleep and be missed.
    std::lock_guard l(m);
    release_slow = true;
  }
  cv.notify_all();
  // Waiting here makes sure slow has delivered its answer, so order can be read without its lock
  // afterwards.
  t.wait_idle();
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0], R"("slow")");
}

// The body succeeds, but its value cannot be turned into an answer.
TEST(Dispatch, ResultsThatCannotBeEncodedAreRejected) {
  CommandTable t;
  // These two bytes are not valid UTF-8, and nlohmann's dump throws on such strings by default.
  // That has to become one ordinary rejection whose own text is valid JSON.
  t.add_sync("bad_text", [](const Args&) -> Reply { return OJson(std::string("\xff\xfe")); });
  Answer a = call(t, "bad_text", "{}");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.calls, 1);
  EXPECT_TRUE(nlohmann::json::parse(a.text).is_string());
}

// The name is known, so the parse failure must come through the callback like any other rejection.
// Only the shape is checked, a JSON string, as the wording may depend on the parser.
TEST(Dispatch, UnreadableArgumentTextIsAnsweredOnce) {
  CommandTable t;
  t.add_sync("x", [](const Args&) -> Reply { return null_reply(); });
  Answer a = call(t, "x", "{not json");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.calls, 1);
  EXPECT_TRUE(nlohmann::json::parse(a.text).is_string());
}

// An event is recorded as a pair of name and payload, and the payload is JSON text: the action
// answer arrives with its quotes.
TEST(PageEvents, HotkeyCarriesTheActionAsAJsonString) {
  FakeAppPort app;
  ASSERT_TRUE(emit_hotkey_event(app, "answer").ok());
  ASSERT_TRUE(emit_hotkey_event(app, "show").ok());
  auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"hotkey", R"("answer")"}));
  EXPECT_EQ(events[1].second, R"("show")");
  // The accepted names cover letters, digits and the characters - / : and _. A dot, a space, a
  // letter outside ASCII and the empty name are refused.
  for (const char* name : {"hotkey", "a-b/c:d_e", "X9"}) EXPECT_TRUE(is_valid_event_name(name)) << name;
  for (const char* name : {"", "hot key", "a.b", "ä"}) EXPECT_FALSE(is_valid_event_name(name)) << name;
  EXPECT_FALSE(emit_event(app, "bad name", "1").ok());
  // Still the two events from above: the bad name was refused before anything reached the port.
  EXPECT_EQ(app.events().size(), 2u);
}

namespace {
// A record with an optional trailing field, like the wizard's records.
struct Named {
  std::string name;
  // Left empty when the field is missing or null, so both look the same to the command.
  std::optional<std::uint32_t> size;
};
// The label is what type errors quote, as in "expected struct Named". The field list sets the
// order for the array form, and the 1 after it lets a record end after name, so ["a"] is accepted.
const RecordKind<Named> kNamed{"struct Named", [](const Json& v) {
                                 Fields f(v, "Named", {"name", "size"}, 1);
                                 return Named{f.string("name"), f.optional_u32("size")};
                               }};
}  // namespace

// Uses the record kind above for a required and an optional argument. The reply tells only whether
// extra was there, as its contents go through the same reader as item.
TEST(Dispatch, SingleAndOptionalRecords) {
  CommandTable t;
  t.add_sync("one", [](const Args& a) -> Reply {
    Named n = a.record("item", kNamed);
    auto extra = a.optional_record("extra", kNamed);
    return OJson{{"name", n.name}, {"size", n.size ? OJson(*n.size) : OJson(nullptr)}, {"extra", extra.has_value()}};
  });
  const std::string prefix = "invalid args `item` for command `one`: ";
  struct Case {
    const char* args;
    bool ok;
    std::string answer;
  };
  // An empty array is measured against both fields, "expected struct Named with 2 elements",
  // although one would do. For size, a number outside the range is an invalid value, while a
  // string is an invalid type; 4294967296 is 2^32, one more than a u32 can hold.
  const std::vector<Case> cases = {
      {R"({"item":{"name":"a"}})", true, R"({"name":"a","size":null,"extra":false})"},
      {R"({"item":["a"],"extra":null})", true, R"({"name":"a","size":null,"extra":false})"},
      {R"({"item":["a",7],"extra":{"name":"b"}})", true, R"({"name":"a","size":7,"extra":true})"},
      {R"({"item":{"name":"a","size":null}})", true, R"({"name":"a","size":null,"extra":false})"},
      {R"({"item":[]})", false, prefix + "invalid length 0, expected struct Named with 2 elements"},
      {R"({"item":["a",1,2]})", false, prefix + "invalid length 3, expected fewer elements in array"},
      {R"({"item":{"size":1}})", false, prefix + "missing field `name`"},
      {R"({"item":{"name":"a","size":-1}})", false, prefix + "invalid value: integer `-1`, expected u32"},
      {R"({"item":{"name":"a","size":4294967296}})", false, prefix + "invalid value: integer `4294967296`, expected u32"},
      {R"({"item":{"name":"a","size":"1"}})", false, prefix + "invalid type: string \"1\", expected u32"},
      {R"({"item":"a"})", false, prefix + "invalid type: string \"a\", expected struct Named"},
      {R"({"item":null})", false, prefix + "invalid type: null, expected struct Named"},
      {R"({})", false, "invalid args `item` for command `one`: command one missing required key item"},
      {R"({"item":{"name":"a"},"extra":5})", false,
       "invalid args `extra` for command `one`: invalid type: integer `5`, expected struct Named"},
  };
  for (const Case& c : cases) {
    Answer a = call(t, "one", c.args);
    EXPECT_EQ(a.ok, c.ok) << c.args;
    // A null item is a type error, but a missing one is a missing key, so the last rows spell out
    // their full text without the shared prefix.
    EXPECT_EQ(a.text, c.ok ? c.answer : rejection(c.answer)) << c.args;
  }
}
