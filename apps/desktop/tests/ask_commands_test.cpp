// ask_start, ask_poll, ask_clear and discard_screenshot through the command table, answered by
// a loopback server speaking the OpenAI-compatible chat protocol.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/fake_ports.h"
#include "ask.h"
#include "capture.h"
#include "loopback_server.h"
#include "platform/secret_store.h"
#include "settings/keystore.h"
#include "test_support/temp_dir.h"

using namespace desktop;
using namespace std::chrono_literals;
using ipc::Json;
using testing_support::Connection;
using testing_support::HttpRequest;
using testing_support::LoopbackServer;
namespace fs = std::filesystem;

namespace {

std::string chunk(std::string_view text) {
  return "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() + "\n\n";
}

bool is_chat(const HttpRequest& r) { return r.target.find("chat/completions") != std::string::npos; }

class AskCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CVL_SETTINGS", (root / "settings.toml").c_str(), 1);
    settings::keystore::set_backend_for_tests(platform::make_memory_secret_store());
    app = std::make_unique<App>(std::make_shared<FakeWindow>(), std::make_shared<FakeAppPort>());
    hub = app->hubs().get<AskHub>();
    // Limits no answer of these tests comes near on a busy machine; the watchdog's own test
    // sets short ones.
    hub->timeouts = {30s, 30s};
  }
  void TearDown() override {
    app.reset();
    server.reset();
    ::unsetenv("CVL_SETTINGS");
  }

  // A chat server whose chat requests are answered by `chat`; every other request is a 404.
  void write_settings(const std::string& active, const std::string& url) {
    std::ofstream(root / "settings.toml") << "active_chat = \"" << active
                                          << "\"\n\n[[profiles]]\nid = \"chat\"\nname = \"Chat\"\n"
                                             "protocol = \"openai-chat\"\nbase_url = \""
                                          << url << "/v1\"\nmodel = \"m\"\nuses_api_key = false\n";
  }
  void serve(std::function<void(const HttpRequest&, Connection&)> chat) {
    server = std::make_unique<LoopbackServer>([chat](const HttpRequest& r, Connection& c) {
      if (is_chat(r)) return chat(r, c);
      c.head(404, "text/plain");
      c.write("not here");
    });
    write_settings("chat", server->url());
  }

  std::pair<bool, Json> call(const std::string& name, const Json& args = Json::object()) {
    std::promise<std::pair<bool, std::string>> done;
    EXPECT_TRUE(app->commands().invoke(name, args.dump(), [&](bool ok, std::string t) { done.set_value({ok, t}); }));
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    auto [ok, text] = f.get();
    return {ok, Json::parse(text)};
  }
  Json ask(Json args) {
    if (!args.contains("system")) args["system"] = "You help.";
    if (!args.contains("screenshot")) args["screenshot"] = false;
    auto [ok, v] = call("ask_start", args);
    EXPECT_TRUE(ok) << v.dump();
    return v;
  }
  std::string ask_error(Json args) {
    if (!args.contains("system")) args["system"] = "You help.";
    if (!args.contains("screenshot")) args["screenshot"] = false;
    auto [ok, v] = call("ask_start", args);
    EXPECT_FALSE(ok) << v.dump();
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  Json entry(std::uint64_t id) {
    auto [ok, list] = call("ask_poll");
    for (const auto& e : list)
      if (e["id"] == id) return e;
    return Json();
  }
  Json wait_done(std::uint64_t id, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      Json e = entry(id);
      if (e.is_object() && e["done"] == true) return e;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "entry " << id << " not done";
    return entry(id);
  }
  std::size_t chat_requests() {
    std::size_t n = 0;
    for (const auto& r : server->requests()) n += is_chat(r) ? 1 : 0;
    return n;
  }

  test_support::TempDir temp_{"vq-ask"};
  const fs::path root = temp_.path();
  std::unique_ptr<App> app;
  std::shared_ptr<AskHub> hub;
  std::unique_ptr<LoopbackServer> server;
};

TEST_F(AskCommands, AnswerStreamsIntoAnEntryOfTheExactShape) {
  std::promise<void> release;
  auto released = release.get_future().share();
  serve([released](const HttpRequest&, Connection& c) {
    c.head(200, "text/event-stream");
    c.write(chunk("First part, "));
    released.wait_for(5s);
    c.write(chunk("then the rest.") + "data: [DONE]\n\n");
  });
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  Json id = ask({{"question", "  What did they ask?  "}});
  ASSERT_EQ(id, 1);
  // Mid-stream the entry already shows the first piece.
  Json mid;
  for (int i = 0; i < 250; ++i) {
    mid = entry(1);
    if (mid["answer"] == "First part, ") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(mid["answer"], "First part, ");
  EXPECT_EQ(mid["done"], false);
  release.set_value();
  Json e = wait_done(1);
  ASSERT_TRUE(e.is_object());
  std::vector<std::string> ordered;
  // The page relies on the order of the keys as written.
  std::string text;
  app->commands().invoke("ask_poll", "{}", [&](bool, std::string t) { text = t; });
  ipc::OJson first = ipc::OJson::parse(text)[0];
  for (auto it = first.begin(); it != first.end(); ++it) ordered.push_back(it.key());
  EXPECT_EQ(ordered, (std::vector<std::string>{"id", "kind", "question", "answer", "has_image", "done", "error",
                                               "at_ms", "context_note", "interrupted"}));
  EXPECT_EQ(first["kind"], "chat");
  EXPECT_EQ(first["question"], "What did they ask?");
  EXPECT_EQ(first["answer"], "First part, then the rest.");
  EXPECT_EQ(first["has_image"], false);
  EXPECT_TRUE(first["error"].is_null());
  EXPECT_TRUE(first["context_note"].is_null());
  EXPECT_EQ(first["interrupted"], false);
  EXPECT_GE(first["at_ms"].get<std::int64_t>(), before);
  // The request carried the system text and the typed question.
  auto reqs = server->requests();
  auto chat = std::find_if(reqs.begin(), reqs.end(), is_chat);
  ASSERT_NE(chat, reqs.end());
  Json body = Json::parse(chat->body);
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("You help."), std::string::npos);
  EXPECT_NE(body["messages"][1]["content"].get<std::string>().find("What did they ask?"), std::string::npos);
}

TEST_F(AskCommands, WatchdogStopsSilentAndStalledAnswers) {
  hub->timeouts = {1500ms, 1000ms};
  struct Case {
    std::string name;
    bool send_text;
    std::string error;
    std::string answer;
  };
  const Case cases[] = {
      {"never starts", false,
       "The AI did not start answering for 1 seconds, so this answer was stopped. Try again, or check the provider.", ""},
      {"stalls after text", true,
       "The AI stopped sending text for 1 seconds, so this answer was stopped. Try again, or check the provider.",
       "Partial "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool send_text = c.send_text;
    serve([send_text](const HttpRequest&, Connection& conn) {
      conn.head(200, "text/event-stream");
      if (send_text) conn.write(chunk("Partial "));
      conn.wait_for_peer_close(10s);  // silent until the client gives up
    });
    Json id = ask({{"question", "Hello?"}});
    Json e = wait_done(id.get<std::uint64_t>());
    EXPECT_EQ(e["error"], c.error);
    EXPECT_EQ(e["answer"], c.answer);
    EXPECT_EQ(e["interrupted"], false);
  }
  // The texts with the fixed limits.
  EXPECT_EQ(stop_text(false, 90s),
            "The AI did not start answering for 90 seconds, so this answer was stopped. Try again, or check the provider.");
  EXPECT_EQ(stop_text(true, 20s),
            "The AI stopped sending text for 20 seconds, so this answer was stopped. Try again, or check the provider.");
}

TEST_F(AskCommands, AnAnswerTheServerCutsOffKeepsItsTextAndSaysSo) {
  // Never shown as complete: the entry ends with the text so far and an error that names the cut.
  struct Case {
    std::string name;
    std::function<void(Connection&)> answer;
    std::string error;
    std::size_t answer_bytes;
  };
  const Case cases[] = {
      {"closed before the end mark",
       [](Connection& c) { c.write(chunk("Half an ") + chunk("answer")); },
       "The answer was cut off: the server closed the connection before the answer was complete.", 14},
      {"closed inside an event",
       [](Connection& c) { c.write(chunk("Half an ") + chunk("answer") + "data: {\"choices\":[{\"del"); },
       "The answer was cut off: the server closed the connection before the answer was complete.", 14},
      {"endless",
       [](Connection& c) {
         const std::string batch = [] {
           std::string b;
           for (int i = 0; i < 64; ++i) b += chunk(std::string(1000, 'w'));
           return b;
         }();
         for (int i = 0; i < 16000 && c.write(batch); ++i) {
         }
       },
       "The answer was cut off: it passed 1 MiB, far more than an answer holds, so the rest was not read.",
       1024 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = c.answer;
    serve([answer](const HttpRequest&, Connection& conn) {
      conn.head(200, "text/event-stream");
      answer(conn);
    });
    Json id = ask({{"question", "Hello?"}});
    Json e = wait_done(id.get<std::uint64_t>());
    EXPECT_EQ(e["error"], c.error);
    ASSERT_TRUE(e["answer"].is_string());
    EXPECT_EQ(e["answer"].get<std::string>().size(), c.answer_bytes);
    if (c.answer_bytes == 14) {
      EXPECT_EQ(e["answer"], "Half an answer");
    }
    EXPECT_EQ(e["interrupted"], false);
  }
}

TEST_F(AskCommands, SecondAskInterruptsTheFirstAndClearKeepsTheCounter) {
  hub->timeouts = {10s, 10s};
  auto chats = std::make_shared<std::atomic<int>>(0);
  serve([chats](const HttpRequest&, Connection& c) {
    c.head(200, "text/event-stream");
    if ((*chats)++ == 0) {
      c.write(chunk("Half an answer"));
      c.wait_for_peer_close(10s);
      return;
    }
    c.write(chunk("Second answer.") + "data: [DONE]\n\n");
  });
  Json first = ask({{"question", "first question"}});
  for (int i = 0; i < 250 && entry(1)["answer"] != "Half an answer"; ++i) std::this_thread::sleep_for(20ms);
  Json second = ask({{"question", " "}, {"autoQuestion", " second question "}});
  EXPECT_EQ(second, 2);
  Json e1 = wait_done(1);
  EXPECT_EQ(e1["interrupted"], true);
  EXPECT_TRUE(e1["error"].is_null());
  EXPECT_EQ(e1["answer"], "Half an answer");
  Json e2 = wait_done(2);
  EXPECT_EQ(e2["kind"], "answer");
  EXPECT_EQ(e2["question"], "second question");
  EXPECT_EQ(e2["answer"], "Second answer.");
  // The interrupted answer enters the next conversation as an earlier answer, marked.
  Json third = ask({{"question", "third"}});
  wait_done(third.get<std::uint64_t>());
  auto reqs = server->requests();
  const std::string last_body = reqs.back().body;
  EXPECT_NE(last_body.find("Earlier suggested answer to \\\"first question\\\" (stopped before it finished): Half an answer"),
            std::string::npos);
  EXPECT_LT(last_body.find("first question"), last_body.find("Second answer."));

  ASSERT_TRUE(call("ask_clear").first);
  EXPECT_EQ(call("ask_poll").second, Json::array());
  EXPECT_EQ(ask({{"question", "after clear"}}), 4);
}

TEST_F(AskCommands, OverflowRetryTeachesTheLimitAndProbesAreCached) {
  std::atomic<int> chats{0};
  serve([&chats](const HttpRequest&, Connection& c) {
    if (chats++ == 0) {
      c.head(400);
      c.write(R"({"error":{"message":"This model's maximum context length is 2,048 tokens. However, you requested 9000 tokens."}})");
      return;
    }
    c.head(200, "text/event-stream");
    c.write(chunk("Fine.") + "data: [DONE]\n\n");
  });
  const std::string notes(30000, 'n');
  Json parts = {{"head", "Assist."}, {"notes", notes}, {"style", ""}, {"instructions", nullptr}};
  Json id1 = ask({{"question", "one"}, {"parts", parts}, {"system", "ignored system text"}});
  Json e1 = wait_done(id1.get<std::uint64_t>());
  EXPECT_EQ(e1["answer"], "Fine.");
  EXPECT_EQ(chats.load(), 2);
  const std::size_t probes_after_first = server->requests().size() - 2;
  EXPECT_GT(probes_after_first, 0u);  // the local server was probed once
  ASSERT_TRUE(e1["context_note"].is_string());
  EXPECT_NE(e1["context_note"].get<std::string>().find("2048"), std::string::npos);

  Json id2 = ask({{"question", "two"}, {"parts", parts}});
  Json e2 = wait_done(id2.get<std::uint64_t>());
  EXPECT_EQ(e2["answer"], "Fine.");
  EXPECT_EQ(chats.load(), 3);  // the learned limit fits at once: no second overflow
  EXPECT_EQ(server->requests().size() - 3, probes_after_first);  // no new probes
  ASSERT_TRUE(e2["context_note"].is_string());
  EXPECT_NE(e2["context_note"].get<std::string>().find("2048"), std::string::npos);
  for (const auto& r : server->requests()) {
    if (is_chat(r)) {
      EXPECT_EQ(r.body.find("ignored system text"), std::string::npos);
    }
  }
}

TEST_F(AskCommands, RefusalsLeaveNoEntryAndKeepTheScreenshot) {
  auto shots = app->hubs().get<ShotHub>();
  write_settings("another", "http://127.0.0.1:9");  // the settings error reaches the page as it is
  const std::string settings_error = "invalid settings: active chat profile 'another' does not exist";
  EXPECT_EQ(ask_error({{"question", "q"}}), settings_error);
  EXPECT_EQ(ask_error({{"screenshot", true}}), "No screenshot is attached.");
  EXPECT_EQ(ask_error(Json::object()), "Nothing has been heard yet. Wait for the other side to speak.");
  shots->store("data:image/jpeg;base64,AAAA");
  EXPECT_EQ(ask_error({{"screenshot", true}}), settings_error);
  EXPECT_TRUE(shots->holds());  // a refused ask keeps the screenshot
  EXPECT_EQ(call("ask_poll").second, Json::array());
  EXPECT_NE(ask_error({{"parts", {{"style", ""}}}}).find("missing field `head`"), std::string::npos);

  serve([](const HttpRequest&, Connection& c) {
    c.head(200, "text/event-stream");
    c.write(chunk("A screen.") + "data: [DONE]\n\n");
  });
  Json id = ask({{"screenshot", true}});
  Json e = wait_done(id.get<std::uint64_t>());
  EXPECT_EQ(e["kind"], "screenshot");
  EXPECT_EQ(e["question"], "What is on my screen?");
  EXPECT_EQ(e["has_image"], true);
  EXPECT_FALSE(shots->holds());
  Json body = Json::parse(server->requests().back().body);
  const Json& content = body["messages"][1]["content"];
  ASSERT_TRUE(content.is_array());
  EXPECT_NE(content[0]["text"].get<std::string>().find(kScreenshotPromptNote), std::string::npos);
  EXPECT_EQ(content[1]["image_url"]["url"], "data:image/jpeg;base64,AAAA");

  shots->store("data:image/jpeg;base64,BBBB");
  ASSERT_TRUE(call("discard_screenshot").first);
  EXPECT_FALSE(shots->holds());
}

TEST_F(AskCommands, AnAskWhoseThreadCannotStartIsFinishedWithTheError) {
  serve([](const HttpRequest&, Connection& c) { c.head(200, "text/event-stream"); });
  hub->spawn_ask_thread = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
  };
  std::string err = ask_error({{"question", "q"}});
  EXPECT_NE(err.find("thread"), std::string::npos);
  Json e = entry(1);
  EXPECT_EQ(e["done"], true);
  EXPECT_EQ(e["error"], err);
}

TEST(AskTurns, EarlierAnswersAreCutQuotedAndMarked) {
  auto make = [](std::uint64_t id, std::string q, std::string a, bool done, bool failed, bool interrupted) {
    AskEntry e;
    e.id = id;
    e.question = std::move(q);
    e.answer = std::move(a);
    e.done = done;
    if (failed) e.error = "x";
    e.interrupted = interrupted;
    return e;
  };
  std::string exactly700(700, 'a'), over(700, 'b');
  over += "\xC3\xA9";  // one more character, two bytes
  std::vector<AskEntry> entries = {
      make(1, "oldest", "kept out", true, false, false),
      make(2, "q\nline", exactly700, true, false, false),
      make(3, "long", "  " + over + "  ", true, false, true),
      make(4, "running", "partial", false, false, false),
      make(5, "failed", "text", true, true, false),
      make(6, "blank", "   ", true, false, false),
  };
  auto turns = recent_answers_as_turns(entries);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0], "Earlier suggested answer to \"long\" (stopped before it finished): " + std::string(700, 'b') +
                          "\u2026");
  EXPECT_EQ(turns[1], "Earlier suggested answer to \"q line\": " + exactly700);
}

TEST_F(AskCommands, APollAfterACursorCarriesOnlyWhatChanged) {
  const std::string mib(1 << 20, 'a');
  {
    std::lock_guard lock(hub->state->mutex);
    for (std::uint64_t id = 1; id <= 3; ++id) {
      AskEntry e;
      e.id = id;
      e.question = "q" + std::to_string(id);
      e.answer = mib;
      e.done = id != 2;  // the second still grows
      hub->state->entries.push_back(std::move(e));
    }
    hub->state->last_id = 3;
  }
  auto poll = [&](const Json& args) {
    std::string text;
    app->commands().invoke("ask_poll", args.dump(), [&](bool, std::string t) { text = std::move(t); });
    return std::make_pair(text.size(), Json::parse(text));
  };
  auto answers = [](const Json& reply) {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (const auto& e : reply["entries"]) out.emplace_back(e["id"].get<std::uint64_t>(), e["answer"].get<std::string>());
    return out;
  };
  const Json ids = Json::array({1, 2, 3});

  // A caller without a cursor (0, or one it never got) is told everything, each answer whole.
  auto [first_size, first] = poll({{"after", 0}});
  EXPECT_GT(first_size, 3u << 20);
  EXPECT_EQ(first["ids"], ids);
  ASSERT_EQ(first["entries"].size(), 3u);
  for (const auto& e : first["entries"]) {
    EXPECT_EQ(e["answer"], mib);
    EXPECT_EQ(e["answer_from"], 0);
  }
  EXPECT_EQ(first["entries"][1]["done"], false);

  // Nothing new: no answer text at all.
  auto [idle_size, idle] = poll({{"after", first["cursor"]}});
  EXPECT_EQ(idle["ids"], ids);
  EXPECT_EQ(idle["entries"], Json::array());
  EXPECT_LT(idle_size, 200u) << idle.dump();

  // A growing answer: only its new text, from where the caller's copy ends.
  update_ask_entry(*hub->state, 2, [](AskEntry& e) { e.answer += "b\xC3\xA9"; });
  auto [grew_size, grew] = poll({{"after", idle["cursor"]}});
  ASSERT_EQ(grew["entries"].size(), 1u);
  EXPECT_EQ(grew["entries"][0]["id"], 2);
  EXPECT_EQ(grew["entries"][0]["answer"], "b\xC3\xA9");
  EXPECT_EQ(grew["entries"][0]["answer_from"], 1 << 20);
  EXPECT_EQ(grew["entries"][0]["done"], false);
  EXPECT_LT(grew_size, 400u);

  // The end state with no new text: the entry again, with no answer text.
  update_ask_entry(*hub->state, 2, [](AskEntry& e) {
    e.done = true;
    e.error = "The answer was cut off: the server closed the connection before the answer was complete.";
  });
  auto [ended_size, ended] = poll({{"after", grew["cursor"]}});
  ASSERT_EQ(ended["entries"].size(), 1u);
  EXPECT_EQ(ended["entries"][0]["answer"], "");
  EXPECT_EQ(ended["entries"][0]["answer_from"], (1 << 20) + 3);
  EXPECT_EQ(ended["entries"][0]["done"], true);
  EXPECT_EQ(ended["entries"][0]["error"], "The answer was cut off: the server closed the connection before the answer was complete.");

  // An answer started again (a retried attempt empties it): whole.
  update_ask_entry(*hub->state, 3, [](AskEntry& e) { e.answer = std::string(1 << 20, 'c'); });
  auto [redo_size, redo] = poll({{"after", ended["cursor"]}});
  ASSERT_EQ(redo["entries"].size(), 1u);
  EXPECT_EQ(redo["entries"][0]["answer_from"], 0);
  EXPECT_EQ(redo["entries"][0]["answer"], std::string(1 << 20, 'c'));

  // A new ask and a cleared list show in the ids; a stale or unknown cursor gets everything.
  auto [stale_size, stale] = poll({{"after", first["cursor"]}});
  EXPECT_EQ(stale["entries"].size(), 2u);  // the first reply's view: entries 2 and 3 changed since
  auto [unknown_size, unknown] = poll({{"after", 987654}});
  EXPECT_EQ(unknown["entries"].size(), 3u);
  call("ask_clear");
  auto [cleared_size, cleared] = poll({{"after", unknown["cursor"]}});
  EXPECT_EQ(cleared["ids"], Json::array());
  EXPECT_EQ(cleared["entries"], Json::array());

  // Without `after` the reply is the whole list, as before; a mistyped cursor is refused.
  EXPECT_EQ(poll(Json::object()).second, Json::array());
  EXPECT_FALSE(call("ask_poll", {{"after", "1"}}).first);
}

}  // namespace

// The session ends, or the answers are cleared off the screen, while an answer streams: ask_stop,
// and ask_clear with "keep", stop it where it stands (done, interrupted, the text so far) and
// return its id with the entries (ask_clear empties the list in the same step and hands back what
// it held, for the page to keep); what the server sends afterwards is not added anywhere, and a
// finished answer is left as it was.
TEST_F(AskCommands, StopAndClearKeepTheAnswerInFlightAsItStands) {
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "ask_clear keep" : "ask_stop");
    std::promise<void> release;
    auto released = release.get_future().share();
    serve([released](const HttpRequest& r, Connection& c) {
      c.head(200, "text/event-stream");
      if (r.body.find("What is the budget?") == std::string::npos) {
        c.write(chunk("Done.") + "data: [DONE]\n\n");
        return;
      }
      c.write(chunk("The budget for "));
      released.wait_for(20s);
      c.write(chunk("next quarter is fixed.") + "data: [DONE]\n\n");
    });
    const std::uint64_t done = ask({{"question", "First?"}});
    EXPECT_EQ(wait_done(done)["answer"], "Done.");
    const std::uint64_t streaming = ask({{"question", "What is the budget?"}});
    for (int i = 0; i < 500 && entry(streaming)["answer"] != "The budget for "; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(entry(streaming)["answer"], "The budget for ");

    auto [ok, reply] = clear ? call("ask_clear", {{"keep", true}}) : call("ask_stop");
    ASSERT_TRUE(ok) << reply.dump();
    ASSERT_TRUE(reply.is_object()) << reply.dump();
    EXPECT_EQ(reply["stopped"], Json::array({streaming}));
    ASSERT_EQ(reply["entries"].size(), 2u);
    EXPECT_EQ(reply["entries"][0]["answer"], "Done.");
    EXPECT_EQ(reply["entries"][0]["interrupted"], false);
    const Json kept = reply["entries"][1];
    EXPECT_EQ(kept["question"], "What is the budget?");
    EXPECT_EQ(kept["answer"], "The budget for ");
    EXPECT_EQ(kept["done"], true);
    EXPECT_EQ(kept["interrupted"], true);
    EXPECT_EQ(kept["error"], nullptr);

    // The server sends the rest: nothing changes, and a second stop or clear finds nothing.
    release.set_value();
    EXPECT_EQ(chat_requests(), 2u);
    server.reset();  // the server has sent all it had and is gone
    if (clear) {
      EXPECT_EQ(call("ask_poll").second, Json::array());
      EXPECT_EQ(call("ask_clear", {{"keep", true}}).second, (Json{{"stopped", Json::array()}, {"entries", Json::array()}}));
      EXPECT_EQ(call("ask_clear").second, nullptr);  // without "keep", as before
    } else {
      EXPECT_EQ(entry(streaming), kept);
      EXPECT_EQ(call("ask_stop").second["stopped"], Json::array());
      ASSERT_TRUE(call("ask_clear").first);
    }
  }
}

// A reply that ends as the protocol ends an answer but is not a whole one: the model stopped at
// its length limit (the request's max_tokens), the provider's content filter stopped it, the model
// refused, or it sent no text at all. On both protocols, streamed or in one piece, the entry keeps
// the text and says what happened in its error, and the next ask hears of the text as an earlier
// answer marked so, never as an ordinary one.
TEST_F(AskCommands, AReplyThatIsNotAWholeAnswerSaysWhatHappened) {
  const std::string text = "The first step is to open the";
  auto oai_stream = [](const std::string& said, const std::string& reason) {
    std::string out;
    if (!said.empty()) out += chunk(said.substr(0, 15)) + chunk(said.substr(15));
    return out + "data: " + nlohmann::json{{"choices", {{{"delta", nlohmann::json::object()}, {"finish_reason", reason}}}}}.dump() +
           "\n\ndata: [DONE]\n\n";
  };
  auto oai_whole = [](const std::string& said, const std::string& reason) {
    return nlohmann::json{{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", said}}}, {"finish_reason", reason}}}}}
        .dump();
  };
  auto ant = [](std::string_view piece) {
    return "data: " + nlohmann::json{{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", piece}}}}.dump() + "\n\n";
  };
  auto ant_stream = [&](const std::string& said, const std::string& reason) {
    std::string out;
    if (!said.empty()) out += ant(said.substr(0, 15)) + ant(said.substr(15));
    return out + "data: " + nlohmann::json{{"type", "message_delta"}, {"delta", {{"stop_reason", reason}}}}.dump() +
           "\n\n" R"(data: {"type":"message_stop"})" "\n\n";
  };
  auto ant_whole = [](const std::string& said, const std::string& reason) {
    nlohmann::json content = nlohmann::json::array();
    if (!said.empty()) content.push_back({{"type", "text"}, {"text", said}});
    return nlohmann::json{{"type", "message"}, {"content", content}, {"stop_reason", reason}}.dump();
  };
  struct Shortfall {
    const char* name;
    const char* oai_reason;
    const char* ant_reason;
    std::string said;
    std::string error;
    std::string earlier;  // how the next ask hears of it (empty: not at all)
  } shortfalls[] = {
      {"length limit", "length", "max_tokens", text, "The answer was cut short: the model reached its answer length limit.",
       "Earlier suggested answer to \\\"How do I start?\\\" (cut short at the model's answer length limit): " + text},
      {"content filter", "content_filter", "refusal", text, "", ""},  // replaced per protocol below
      {"no text", "stop", "end_turn", "", "The model returned no text.", ""},
  };
  struct Case {
    std::string name;
    const char* protocol;
    const char* type;
    std::string body;
    std::string said, error, earlier;
  };
  std::vector<Case> cases;
  for (const auto& f : shortfalls) {
    std::string oai_error = f.error, ant_error = f.error, oai_earlier = f.earlier, ant_earlier = f.earlier;
    if (std::string(f.name) == "content filter") {
      // The filter is the chat-completions stop; the refusal the Messages API's.
      oai_error = "The answer was cut short: the provider's content filter stopped it.";
      oai_earlier = "Earlier suggested answer to \\\"How do I start?\\\" (cut short by the provider's content filter): " + text;
      ant_error = "The answer was cut short: the model refused to answer.";
      ant_earlier = "Earlier suggested answer to \\\"How do I start?\\\" (cut short: the model refused to answer): " + text;
    }
    cases.push_back({std::string(f.name) + ", chat-completions, streamed", "openai-chat", "text/event-stream",
                     oai_stream(f.said, f.oai_reason), f.said, oai_error, oai_earlier});
    cases.push_back({std::string(f.name) + ", chat-completions, whole", "openai-chat", "application/json",
                     oai_whole(f.said, f.oai_reason), f.said, oai_error, oai_earlier});
    cases.push_back({std::string(f.name) + ", Messages, streamed", "anthropic-messages", "text/event-stream",
                     ant_stream(f.said, f.ant_reason), f.said, ant_error, ant_earlier});
    cases.push_back({std::string(f.name) + ", Messages, whole", "anthropic-messages", "application/json",
                     ant_whole(f.said, f.ant_reason), f.said, ant_error, ant_earlier});
  }
  ASSERT_TRUE(settings::open_key_store().value().set_api_key("chat", "sk-ant-cut-short").ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string type = c.type, body = c.body;
    server = std::make_unique<LoopbackServer>([type, body](const HttpRequest& r, Connection& conn) {
      if (r.target.find("chat/completions") == std::string::npos && r.target.find("v1/messages") == std::string::npos) {
        conn.head(404, "text/plain");
        conn.write("not here");
        return;
      }
      conn.head(200, type);
      conn.write(body);
    });
    const bool anthropic = std::string(c.protocol) == "anthropic-messages";
    std::ofstream(root / "settings.toml") << "active_chat = \"chat\"\n\n[[profiles]]\nid = \"chat\"\nname = \"Chat\"\n"
                                          << "protocol = \"" << c.protocol << "\"\nbase_url = \"" << server->url()
                                          << (anthropic ? "" : "/v1") << "\"\nmodel = \"m\"\nuses_api_key = "
                                          << (anthropic ? "true" : "false") << "\n";
    Json id = ask({{"question", "How do I start?"}});
    Json e = wait_done(id.get<std::uint64_t>());
    EXPECT_EQ(e["answer"], c.said);
    EXPECT_EQ(e["error"], c.error);
    EXPECT_EQ(e["interrupted"], false);

    Json next = ask({{"question", "And then?"}});
    Json then = wait_done(next.get<std::uint64_t>());
    // The next ask's own request, wherever it stands among those the server took.
    std::string last_body;
    for (const auto& r : server->requests())
      if (r.body.find("And then?") != std::string::npos) last_body = r.body;
    ASSERT_FALSE(last_body.empty()) << "the next ask sent no request: " << then.dump();
    if (c.earlier.empty()) {
      EXPECT_EQ(last_body.find("Earlier suggested answer"), std::string::npos) << last_body;
    } else {
      EXPECT_NE(last_body.find(c.earlier), std::string::npos) << last_body;
      // Said once, with its mark: never also as an ordinary earlier answer.
      EXPECT_EQ(last_body.find("Earlier suggested answer to \\\"How do I start?\\\": "), std::string::npos) << last_body;
    }
    ASSERT_TRUE(call("ask_clear").first);
  }
}
