// The provider commands end to end: velquin-dev cmd as a real process, the desktop keyring
// (Secret Service), loopback chat servers and the PocketSphinx-backed speech recogniser.
// Needs the private test services (tools/dev/with-services.sh); skipped without a session bus.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "loopback_server.h"
#include "test_support/loopback_ports.h"
#include "test_support/shell.h"
#include "test_support/speech_stand_in.h"
#include "test_support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::Connection;
using testing_support::HttpRequest;
using testing_support::LoopbackServer;
using test_support::shell_quote;

namespace {

std::string run_capture(const std::string& command) {
  std::string all;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return all;
  char buf[8192];
  while (std::fgets(buf, sizeof buf, p)) all += buf;
  ::pclose(p);
  return all;
}

class ProvidersCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the private test services (keyring)";
    dir = temp_.emplace("vq-providers-e2e").path();
    service = "velquin-e2e-" + std::to_string(::getpid());
  }
  // One velquin-dev cmd run over the request lines; one answer per request.
  std::vector<json> run(const std::vector<json>& requests) {
    std::ofstream in(dir / "in.jsonl", std::ios::trunc);
    for (const auto& r : requests) in << r.dump() << "\n";
    in.close();
    const std::string command = "CVL_SETTINGS=" + shell_quote((dir / "settings.toml").string()) +
                                " CVL_KEYSTORE_SERVICE=" + shell_quote(service) + " " + shell_quote(VELQUIN_DEV) +
                                " cmd < " + shell_quote((dir / "in.jsonl").string()) + " 2>/dev/null";
    std::vector<json> out;
    std::istringstream lines(run_capture(command));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    EXPECT_EQ(out.size(), requests.size());
    out.resize(requests.size());
    return out;
  }

  std::string keyring(const std::string& id) {
    std::string v = run_capture("secret-tool lookup service " + shell_quote(service) + " target " +
                                shell_quote("provider:" + id) + " 2>/dev/null");
    return v;
  }

  std::optional<test_support::TempDir> temp_;  // made once the test is not skipped
  fs::path dir;
  std::string service;
};

json req(const std::string& cmd, json args = json::object()) { return {{"cmd", cmd}, {"args", std::move(args)}}; }

json chat_profile(const std::string& id, const std::string& base, bool key, json extra = json::object()) {
  json p = {{"id", id}, {"name", "Test " + id}, {"protocol", "openai-chat"}, {"base_url", base},
            {"model", "m1"}, {"uses_api_key", key}};
  p.update(extra);
  return p;
}

std::string sse(const std::string& text) {
  return "data: " + json{{"choices", {{{"delta", {{"content", text}}}, {"finish_reason", nullptr}}}}}.dump() +
         "\n\ndata: " + json{{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}}.dump() +
         "\n\ndata: [DONE]\n\n";
}

// The chat server: the model named in the request decides the answer.
void chat_server(const HttpRequest& r, Connection& c) {
  const json body = json::parse(r.body, nullptr, false);
  const std::string model = body.is_object() ? body.value("model", "") : "";
  auto error = [&](int status, const std::string& message) {
    c.head(status, "application/json");
    c.write(json{{"error", {{"message", message}}}}.dump());
  };
  if (r.header("Authorization") == "Bearer sk-wrong") return error(401, "invalid key " + r.header("Authorization"));
  if (model == "missing") return error(404, "model 'missing' not found for " + r.header("Authorization"));
  if (model == "busy") return error(429, "rate limit reached");
  if (model == "slow") {
    // Keep-alives, but no text: the profile's own limit is how long the first text may take.
    c.head(200, "text/event-stream");
    for (int i = 0; i < 3000 && c.write(": keep-alive\n\n"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return;
  }
  c.head(200, "text/event-stream");
  c.write(sse(" Ready "));
}

}  // namespace

TEST_F(ProvidersCmd, ProvidersViewTestsAndHealthThroughTheTool) {
  LoopbackServer chat(&chat_server);
  const std::string local = chat.url() + "/v1";
  const std::string closed = "127.0.0.1:" + std::to_string(test_support::free_port());

  // A recogniser that knows the clip's sentence.
  const std::string stt_dir = VQ_STT_DIR;
  std::optional<test_support::SpeechStandIn> stt;
  stt.emplace(stt_dir + "/sphinx_whisper_server.py", std::vector<std::string>{"--jsgf", stt_dir + "/meeting.gram"});
  const int stt_port = stt->port();

  auto out = run({
      req("providers_upsert", {{"profile", chat_profile("good", local, true)}}),               // 0
      req("providers_set_key", {{"id", "good"}, {"key", " sk-good "}}),                        // 1
      req("providers_test", {{"id", "good"}}),                                                 // 2
      req("providers_upsert", {{"profile", chat_profile("wrong", local, true)}}),              // 3
      req("providers_set_key", {{"id", "wrong"}, {"key", "sk-wrong"}}),                        // 4
      req("providers_test", {{"id", "wrong"}}),                                                // 5
      req("providers_upsert", {{"profile", chat_profile("missing", local, false, {{"model", "missing"}})}}),  // 6
      req("providers_test", {{"id", "missing"}}),                                              // 7
      req("providers_upsert", {{"profile", chat_profile("busy", local, false, {{"model", "busy"}})}}),  // 8
      req("providers_test", {{"id", "busy"}}),                                                 // 9
      req("providers_upsert", {{"profile", chat_profile("down", "http://" + closed + "/v1", false)}}),  // 10
      req("providers_test", {{"id", "down"}}),                                                 // 11
      req("providers_upsert", {{"profile", chat_profile("far", "https://" + closed + "/v1", false)}}),  // 12
      req("providers_test", {{"id", "far"}}),                                                  // 13
      req("providers_upsert",
          {{"profile", chat_profile("slow", local, false, {{"model", "slow"}, {"timeout_secs", 1}})}}),  // 14
      req("providers_test", {{"id", "slow"}}),                                                 // 15
      req("providers_upsert", {{"profile", {{"id", "ears"}, {"name", "Ears"}, {"protocol", "whisper-cpp"},
                                            {"base_url", "http://127.0.0.1:" + std::to_string(stt_port)},
                                            {"language", "en"}}}}),                            // 16
      req("providers_set_active", {{"id", "ears"}}),                                           // 17
      req("providers_test", {{"id", "ears"}}),                                                 // 18
      req("providers_health"),                                                                 // 19
      req("providers_upsert", {{"profile", chat_profile("echo", local, true, {{"model", "missing"}})}}),  // 20
      req("providers_set_key", {{"id", "echo"}, {"key", "sk-echo-0123456789"}}),               // 21
      req("providers_test", {{"id", "echo"}}),                                                 // 22
  });
  stt.reset();

  for (std::size_t i : {0, 1, 3, 4, 6, 8, 10, 12, 14, 16, 17, 20, 21}) ASSERT_TRUE(out[i].contains("ok")) << i << out[i];
  EXPECT_EQ(keyring("good"), "sk-good");

  const json& pass = out[2]["ok"];
  EXPECT_EQ(pass["ok"], true);
  EXPECT_EQ(pass["status"], "tested");
  EXPECT_EQ(pass["sample"], "Ready");
  EXPECT_TRUE(pass["latency_ms"].is_number_unsigned());

  EXPECT_EQ(out[5]["ok"]["message"], "The provider rejected the API key.");
  EXPECT_EQ(out[7]["ok"]["status"], "no_model");
  EXPECT_EQ(out[7]["ok"]["hint"], "Pull or load the model first, or choose one that is installed.");
  EXPECT_EQ(out[9]["ok"]["message"], "The provider is rate-limiting this key, or the account is out of credit.");
  EXPECT_EQ(out[11]["ok"]["status"], "installed");
  EXPECT_EQ(out[11]["ok"]["hint"], "Check the server is running and that the port is the one it listens on.");
  EXPECT_EQ(out[13]["ok"]["status"], "failed");
  EXPECT_EQ(out[13]["ok"]["hint"], "Check your internet connection and the endpoint address.");
  EXPECT_EQ(out[15]["ok"]["ok"], false);
  EXPECT_NE(out[15]["ok"]["message"].get<std::string>().find("did not start answering for 1 second"), std::string::npos)
      << out[15];
  EXPECT_EQ(out[18]["ok"]["ok"], true) << out[18];
  EXPECT_EQ(out[18]["ok"]["message"], "The service transcribed a real speech clip.");
  EXPECT_EQ(out[17]["ok"]["active_transcription"], "ears");

  // Health: the key profiles by their records; nothing of a key anywhere.
  std::map<std::string, json> health;
  for (const auto& h : out[19]["ok"]) health[h["id"]] = h;
  EXPECT_EQ(health["good"]["state"], "tested");
  EXPECT_EQ(health["wrong"]["state"], "failed");
  EXPECT_TRUE(health["good"]["tested_at"].is_number_unsigned());
  const std::string records = run_capture("cat " + shell_quote((dir / "provider-tests.json").string()));
  EXPECT_NE(records.find("\"good\""), std::string::npos);
  EXPECT_EQ(out[5].dump().find("sk-wrong"), std::string::npos);
  // A server that repeats the key in its error: the answer and the record hold no key text.
  EXPECT_EQ(out[22]["ok"]["status"], "no_model") << out[22];
  EXPECT_NE(records.find("\"echo\""), std::string::npos);
  EXPECT_EQ(records.find("sk-echo-0123456789"), std::string::npos) << records;
  EXPECT_EQ(out[22].dump().find("sk-echo-0123456789"), std::string::npos) << out[22];

  // Removing drops the key and the record (a second run: async answers of the first may still
  // be under way while its later sync commands run).
  EXPECT_EQ(keyring("wrong"), "sk-wrong");
  EXPECT_NE(records.find("\"wrong\""), std::string::npos);
  auto removed = run({req("providers_remove", {{"id", "wrong"}}), req("providers_list")});
  ASSERT_TRUE(removed[0].contains("ok")) << removed[0];
  EXPECT_EQ(keyring("wrong"), "");
  const std::string after = run_capture("cat " + shell_quote((dir / "provider-tests.json").string()));
  EXPECT_EQ(after.find("\"wrong\""), std::string::npos);
  EXPECT_NE(after.find("\"good\""), std::string::npos);
  for (const auto& p : removed[1]["ok"]["profiles"]) EXPECT_NE(p["id"], "wrong");
}

TEST_F(ProvidersCmd, AskThroughTheToolFailsOnAnAnswerThatIsNotWhole) {
  // What a chat server sends after the head, per case, on both protocols; the tool prints what
  // arrives either way, and succeeds only for a whole answer.
  const std::string chunk = "data: " + json{{"choices", {{{"delta", {{"content", "Half an answer"}}}}}}}.dump() + "\n\n";
  auto finish = [](const char* reason) {
    return "data: " + json{{"choices", {{{"delta", json::object()}, {"finish_reason", reason}}}}}.dump() + "\n\ndata: [DONE]\n\n";
  };
  const std::string ant_chunk =
      "data: " + json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "Half an answer"}}}}.dump() +
      "\n\n";
  auto stop = [](const char* reason) {
    return "data: " + json{{"type", "message_delta"}, {"delta", {{"stop_reason", reason}}}}.dump() +
           "\n\ndata: {\"type\":\"message_stop\"}\n\n";
  };
  const std::string closed = "The answer was cut off: the server closed the connection before the answer was complete.";
  const std::string broken = "The server's answer was broken: one of its events could not be read as JSON.";
  const std::string length = "The answer was cut short: the model reached its answer length limit.";
  const std::string no_text = "The model returned no text.";
  struct Case {
    std::string name;
    bool anthropic;
    std::string body;
    bool text;  // "Half an answer" was sent
    int exit_code;
    std::string said;  // on standard error
  } cases[] = {
      {"whole", false, chunk + "data: [DONE]\n\n", true, 0, ""},
      {"closed before the end mark", false, chunk, true, 1, closed},
      {"closed inside an event", false, chunk + "data: {\"choi", true, 1, closed},
      {"a broken event", false, chunk + "data: {broken}\n\n", true, 1, broken},
      {"the provider's error event", false, chunk + "data: {\"error\":{\"message\":\"The server is overloaded\"}}\n\n", true, 1,
       "provider error: The server is overloaded"},
      {"stopped at the model's length limit", false, chunk + finish("length"), true, 1, length},
      {"stopped by the content filter", false, chunk + finish("content_filter"), true, 1,
       "The answer was cut short: the provider's content filter stopped it."},
      {"finished with no text", false, finish("stop"), false, 1, no_text},
      {"Messages: whole", true, ant_chunk + stop("end_turn"), true, 0, ""},
      {"Messages: closed before the end mark", true, ant_chunk, true, 1, closed},
      {"Messages: a broken event", true, ant_chunk + "data: {broken}\n\n", true, 1, broken},
      {"Messages: the provider's error event", true,
       ant_chunk + "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n",
       true, 1, "provider error: Overloaded"},
      {"Messages: stopped at the model's length limit", true, ant_chunk + stop("max_tokens"), true, 1, length},
      {"Messages: a refusal", true, ant_chunk + stop("refusal"), true, 1, "The answer was cut short: the model refused to answer."},
      {"Messages: finished with no text", true, stop("end_turn"), false, 1, no_text},
  };
  // The Messages API asks for a key.
  run({req("providers_upsert", {{"profile", chat_profile("keyed", "http://127.0.0.1:1", true)}}),
       req("providers_set_key", {{"id", "keyed"}, {"key", "sk-ant-tool"}})});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = c.body;
    LoopbackServer chat([body](const HttpRequest&, Connection& conn) {
      conn.head(200, "text/event-stream");
      conn.write(body);
    });
    std::ofstream(dir / "settings.toml", std::ios::trunc)
        << "active_chat = \"keyed\"\n\n[[profiles]]\nid = \"keyed\"\nname = \"Cut\"\nprotocol = \""
        << (c.anthropic ? "anthropic-messages" : "openai-chat") << "\"\nbase_url = \"" << chat.url()
        << (c.anthropic ? "" : "/v1") << "\"\nmodel = \"m\"\nuses_api_key = " << (c.anthropic ? "true" : "false") << "\n";
    const fs::path err = dir / "ask.err";
    const std::string out = run_capture(
        "CVL_SETTINGS=" + shell_quote((dir / "settings.toml").string()) + " CVL_KEYSTORE_SERVICE=" + shell_quote(service) +
        " " + shell_quote(VELQUIN_DEV) + " ask 'What was asked?' 2>" + shell_quote(err.string()) + "; echo \"exit=$?\"");
    if (c.text) {
      EXPECT_NE(out.find("Half an answer\n"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, "exit=" + std::to_string(c.exit_code) + "\n") << "no empty line for no text";
    }
    EXPECT_NE(out.find("exit=" + std::to_string(c.exit_code)), std::string::npos) << out;
    const std::string said = "\n" + run_capture("cat " + shell_quote(err.string()));
    if (c.said.empty()) {
      EXPECT_EQ(said.find("cut off"), std::string::npos) << said;
      EXPECT_EQ(said.find("cut short"), std::string::npos) << said;
    } else {
      // The message is a line of its own, in plain words (the diagnostic log above it may quote
      // the reader, for developers).
      EXPECT_NE(said.find("\n" + c.said + "\n"), std::string::npos) << said;
    }
  }
}

TEST_F(ProvidersCmd, AskThroughTheToolReadsWholeAnswersNamesPagesAndShowsControlsHarmlessly) {
  // An answer that would retitle and clear the terminal, sent whole by a server that does not stream.
  // Also text turned round by a right-to-left override and a word split by a zero-width space; the
  // joiner inside an emoji sequence stays.
  const std::string hostile = "Title\x1B]0;pwned\x07 then \x1B[2J\x1B[H cleared\r\xC2\x9B" "31m red\tend "
                              "\u202Etxt.exe\u202C pass\u200Bword \U0001F469\u200D\U0001F4BB";
  struct Case {
    std::string name;
    std::string type;
    std::string body;
    int exit_code;
    std::string printed;  // on standard output
    std::string said;     // on standard error
  } cases[] = {
      {"whole JSON", "application/json",
       json{{"choices", {{{"message", {{"content", hostile}}}, {"finish_reason", "stop"}}}}}.dump(), 0,
       "Title\\x1B]0;pwned\\x07 then \\x1B[2J\\x1B[H cleared\\x0D\\u009B31m red\tend \\u202Etxt.exe\\u202C "
       "pass\\u200Bword \U0001F469\u200D\U0001F4BB\n",
       ""},
      {"a login page", "text/html", "<!DOCTYPE html><html><body>Sign in</body></html>", 1, "",
       "The server answered with a web page (text/html), not with an answer stream: check the address."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer chat([&](const HttpRequest&, Connection& conn) {
      conn.head(200, c.type);
      conn.write(c.body);
    });
    std::ofstream(dir / "settings.toml", std::ios::trunc)
        << "active_chat = \"whole\"\n\n[[profiles]]\nid = \"whole\"\nname = \"Whole\"\nprotocol = \"openai-chat\"\n"
           "base_url = \""
        << chat.url() << "/v1\"\nmodel = \"m\"\nuses_api_key = false\n";
    const fs::path out_file = dir / "ask.out";
    const fs::path err = dir / "ask.err";
    const std::string status = run_capture(
        "CVL_SETTINGS=" + shell_quote((dir / "settings.toml").string()) + " CVL_KEYSTORE_SERVICE=" + shell_quote(service) +
        " " + shell_quote(VELQUIN_DEV) + " ask 'What was asked?' >" + shell_quote(out_file.string()) + " 2>" +
        shell_quote(err.string()) + "; echo \"exit=$?\"");
    EXPECT_NE(status.find("exit=" + std::to_string(c.exit_code)), std::string::npos) << status;
    const std::string out = run_capture("cat " + shell_quote(out_file.string()));
    if (!c.printed.empty()) EXPECT_EQ(out, c.printed);
    EXPECT_EQ(out.find('\x1B'), std::string::npos);
    EXPECT_EQ(out.find("\xC2\x9B"), std::string::npos);
    EXPECT_EQ(out.find("\u202E"), std::string::npos);
    if (!c.said.empty()) {
      const std::string said = "\n" + run_capture("cat " + shell_quote(err.string()));
      EXPECT_NE(said.find("\n" + c.said + "\n"), std::string::npos) << said;
    }
  }
}

TEST_F(ProvidersCmd, WizardRunFromPresetToSavedProfile) {
  LoopbackServer chat(&chat_server);
  auto presets = run({req("wizard_presets"), req("wizard_setup_state")});
  ASSERT_TRUE(presets[0].contains("ok"));
  json preset;
  for (const auto& p : presets[0]["ok"]["presets"]) {
    if (p["id"] == "openai") preset = p;
  }
  ASSERT_TRUE(preset.is_object());
  EXPECT_EQ(presets[1]["ok"], (json{{"any_tested", false}, {"dismissed", false}}));

  // The page builds the draft from the preset; the address points at the loopback server.
  json draft = {{"preset_id", preset["id"]},   {"id", preset["profile_id"]},
                {"name", preset["name"]},      {"protocol", preset["protocol"]},
                {"base_url", "http://localhost:" + std::to_string(chat.port()) + "/v1"},
                {"model", "m1"},               {"language", nullptr},
                {"uses_api_key", preset["needs_key"]}, {"runtime", preset["runtime"]},
                {"timeout_secs", nullptr},     {"key", " sk-wizard-0001 "},
                {"reuse_key_from", nullptr}};
  auto tested = run({req("wizard_test", {{"draft", draft}})});
  ASSERT_TRUE(tested[0].contains("ok")) << tested[0];
  EXPECT_EQ(tested[0]["ok"]["ok"], true);
  EXPECT_EQ(keyring("openai-chat"), "");  // a test never stores the key

  auto saved = run({req("wizard_save", {{"draft", draft}, {"activate", true}})});
  ASSERT_TRUE(saved[0].contains("ok")) << saved[0];
  EXPECT_EQ(saved[0]["ok"]["active_chat"], "openai-chat");
  auto after = run({req("wizard_setup_state"), req("wizard_dismiss_setup"), req("wizard_setup_state"),
                    req("providers_health")});
  EXPECT_EQ(after[0]["ok"], (json{{"any_tested", true}, {"dismissed", false}}));
  EXPECT_EQ(after[1], (json{{"ok", nullptr}}));
  EXPECT_EQ(after[2]["ok"]["dismissed"], true);
  bool tested_health = false;
  for (const auto& h : after[3]["ok"]) tested_health |= h["id"] == "openai-chat" && h["state"] == "tested";
  EXPECT_TRUE(tested_health) << after[3];

  // settings.toml holds the profile, the keyring its key.
  const std::string toml = run_capture("cat " + shell_quote((dir / "settings.toml").string()));
  EXPECT_NE(toml.find("http://localhost:" + std::to_string(chat.port()) + "/v1"), std::string::npos) << toml;
  EXPECT_NE(toml.find("preset = \"openai\""), std::string::npos) << toml;
  EXPECT_EQ(toml.find("sk-wizard"), std::string::npos);
  EXPECT_EQ(keyring("openai-chat"), "sk-wizard-0001");

  // Reuse of that key for a provider elsewhere is refused; at the same address it is copied.
  json elsewhere = draft;
  elsewhere["id"] = "elsewhere";
  elsewhere["base_url"] = "https://127.0.0.1:1/v1";
  elsewhere["key"] = nullptr;
  elsewhere["reuse_key_from"] = "openai-chat";
  json same = draft;
  same["id"] = "same-host";
  same["key"] = nullptr;
  same["reuse_key_from"] = "openai-chat";
  auto reuse = run({req("wizard_save", {{"draft", elsewhere}, {"activate", false}}),
                    req("wizard_save", {{"draft", same}, {"activate", false}})});
  ASSERT_TRUE(reuse[1].contains("ok")) << reuse[1];
  EXPECT_EQ(keyring("elsewhere"), "");
  EXPECT_EQ(keyring("same-host"), "sk-wizard-0001");
}

// The cloud speech path of the wizard: the Speechmatics preset pointed at the loopback stand-in
// (a real recogniser behind the service's real-time messages), tested with the typed key, saved,
// and then the settings file holds the profile and the keyring its key.
TEST_F(ProvidersCmd, WizardRunOfACloudSpeechPresetToSavedProfile) {
  const std::string stt_dir = VQ_STT_DIR;
  test_support::SpeechStandIn sm(stt_dir + "/sphinx_speechmatics_server.py",
                                 {"--key", "sm-wizard-key-0042", "--jsgf", stt_dir + "/meeting.gram"});
  const int port = sm.port();
  ASSERT_TRUE(sm.listening()) << "the Speechmatics stand-in did not start";

  auto presets = run({req("wizard_presets")});
  json preset;
  for (const auto& p : presets[0]["ok"]["presets"]) {
    if (p["id"] == "speechmatics") preset = p;
  }
  ASSERT_TRUE(preset.is_object());
  const json models = presets[0]["ok"]["speechmatics_models"];
  ASSERT_EQ(models.size(), 2u);

  json draft = {{"preset_id", preset["id"]},   {"id", preset["profile_id"]},
                {"name", preset["name"]},      {"protocol", preset["protocol"]},
                {"base_url", " ws://127.0.0.1:" + std::to_string(port) + "/v2 "},
                {"model", models[1][0]},       {"language", "en"},
                {"uses_api_key", preset["needs_key"]}, {"runtime", preset["runtime"]},
                {"timeout_secs", nullptr},     {"key", nullptr},
                {"reuse_key_from", nullptr}};
  json wrong = draft;
  wrong["key"] = "sm-not-this-one-7";
  json typed = draft;
  typed["key"] = "  sm-wizard-key-0042 ";
  // (Tests run on the blocking pool side by side: each in a run of its own, so that the passing
  // one is the last record.)
  auto out = run({req("wizard_discover", {{"draft", draft}}),  // 0: the preset needs a key
                  req("wizard_discover", {{"draft", typed}}),  // 1
                  req("wizard_test", {{"draft", wrong}})});    // 2
  out.push_back(run({req("wizard_test", {{"draft", typed}})})[0]);  // 3
  EXPECT_EQ(out[0], (json{{"err", "Enter your API key first."}}));
  ASSERT_TRUE(out[1].contains("ok")) << out[1];
  ASSERT_EQ(out[1]["ok"].size(), 2u);
  EXPECT_EQ(out[1]["ok"][1]["id"], "enhanced");
  ASSERT_TRUE(out[2].contains("ok")) << out[2];
  EXPECT_EQ(out[2]["ok"]["ok"], false);
  EXPECT_EQ(out[2].dump().find("sm-not-this-one"), std::string::npos) << out[2];
  ASSERT_TRUE(out[3].contains("ok")) << out[3];
  EXPECT_EQ(out[3]["ok"]["ok"], true) << out[3];
  EXPECT_EQ(out[3]["ok"]["message"], "The service transcribed a real speech clip.");
  EXPECT_NE(out[3]["ok"]["sample"].get<std::string>().find("connection test"), std::string::npos) << out[3];
  EXPECT_EQ(keyring("speechmatics"), "");  // a test never stores the key

  auto saved = run({req("wizard_save", {{"draft", typed}, {"activate", false}})});
  ASSERT_TRUE(saved[0].contains("ok")) << saved[0];
  EXPECT_EQ(run({req("wizard_setup_state")})[0]["ok"]["any_tested"], true);
  const std::string toml = run_capture("cat " + shell_quote((dir / "settings.toml").string()));
  EXPECT_NE(toml.find("base_url = \"ws://127.0.0.1:" + std::to_string(port) + "/v2\""), std::string::npos) << toml;
  EXPECT_NE(toml.find("protocol = \"speechmatics\""), std::string::npos) << toml;
  EXPECT_NE(toml.find("model = \"enhanced\""), std::string::npos) << toml;
  EXPECT_EQ(toml.find("sm-wizard-key"), std::string::npos);
  EXPECT_EQ(keyring("speechmatics"), "sm-wizard-key-0042");

  // The saved profile tests as it did in the wizard, from the keyring.
  auto again = run({req("providers_test", {{"id", "speechmatics"}})});
  EXPECT_EQ(again[0]["ok"]["ok"], true) << again[0];
}

// The wizard's refusals through the tool, as the page receives them.
TEST_F(ProvidersCmd, WizardRefusalsThroughTheTool) {
  service += "-refusals";  // a keyring of its own: no key of the other cases
  const json chat_draft = {{"preset_id", "groq"}, {"id", "groq-chat"}, {"name", "Groq"}, {"protocol", "openai-chat"},
                           {"base_url", "https://127.0.0.1:1/v1"}, {"model", "m"}, {"language", nullptr},
                           {"uses_api_key", true}, {"runtime", nullptr}, {"timeout_secs", nullptr}, {"key", nullptr},
                           {"reuse_key_from", nullptr}};
  json no_preset = chat_draft;
  no_preset["preset_id"] = nullptr;
  json bad_id = chat_draft;
  bad_id["id"] = "Bad Id";
  json eleven = json::array({nullptr, "a", "A", "whisper-cpp", "http://127.0.0.1:1", "", nullptr, false, nullptr,
                             nullptr, nullptr});
  auto out = run({
      req("wizard_copy_key", {{"from", "nobody"}, {"to", "openai-chat"}}),                  // 0
      req("wizard_copy_key", {{"from", "openai-chat"}, {"to", "nobody"}}),                  // 1
      req("wizard_copy_key", {{"from", "openai-chat"}, {"to", "openai-transcription"}}),    // 2
      req("wizard_copy_key", {{"from", "openai-chat"}, {"to", "llama-cpp-local"}}),         // 3
      req("wizard_open_link", {{"url", "https://docs.ollama.com/"}}),                       // 4
      req("wizard_open_link", {{"url", ""}}),                                               // 5
      req("wizard_open_models_folder", {{"runtime", "ollama"}}),                            // 6
      req("wizard_plan", {{"runtime", "lmstudio"}}),                                        // 7
      req("wizard_discover", {{"draft", no_preset}}),                                       // 8
      req("wizard_discover", {{"draft", chat_draft}}),                                      // 9
      req("wizard_save", {{"draft", bad_id}, {"activate", true}}),                          // 10
      req("wizard_save", {{"draft", eleven}, {"activate", true}}),                          // 11
      req("wizard_job_status", {{"id", "job1"}}),                                           // 12
      req("wizard_job_cancel", {{"id", "job7"}}),                                           // 13
      req("wizard_download_model", {{"kind", "ollama"}, {"model", "bad name"}, {"ollamaUrl", nullptr}}),  // 14
      req("wizard_download_model", {{"kind", "tape"}, {"model", "x"}, {"ollamaUrl", nullptr}}),          // 15
      req("providers_test", {{"id", "OpenAI-Chat"}}),                                       // 16
  });
  const std::vector<std::string> expected = {
      "unknown source provider",
      "unknown target provider",
      "The source provider has no saved key.",
      "A key can only be copied between providers at the same address.",
      "that address is not one of the provider pages",
      "that address is not one of the provider pages",
      "no models folder for that runtime",
      "There is no one-click install for lmstudio.",
      "unknown provider preset",
      "Enter your API key first.",
      "invalid settings: profile 'Bad Id': id must be 1-40 characters of a-z, 0-9, '-' or '_'",
      "invalid args `draft` for command `wizard_save`: invalid length 11, expected struct Draft with 12 elements",
      "unknown job",
      "unknown job",
      "That is not a valid model name.",
      "unknown model source tape",
      "no provider 'OpenAI-Chat'",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(out[i], (json{{"err", expected[i]}})) << i;
  // Nothing of the refused saves reached the settings or the keyring.
  EXPECT_EQ(keyring("Bad Id"), "");
  EXPECT_FALSE(fs::exists(dir / "settings.toml"));
}

// "Find models" says plainly why no list came: a server that has no model list, and a preset
// that lists none (which needs no key to say so).
TEST_F(ProvidersCmd, FindModelsSaysWhyNoListCame) {
  service += "-find";
  LoopbackServer nothing_listed([](const HttpRequest&, Connection& c) {
    c.head(404, "text/plain", {{"Content-Length", "9"}});
    c.write("not found");
  });
  auto draft = [](const char* preset, const char* protocol, const std::string& base, bool key) {
    return json{{"preset_id", preset}, {"id", std::string(preset) + "-x"}, {"name", preset}, {"protocol", protocol},
                {"base_url", base},    {"model", ""},                      {"language", nullptr},
                {"uses_api_key", key}, {"runtime", nullptr},                {"timeout_secs", nullptr},
                {"key", nullptr},      {"reuse_key_from", nullptr}};
  };
  const std::string none = "This server does not list models: it answered HTTP 404 when asked for its model list.";
  auto out = run({
      req("wizard_discover", {{"draft", draft("ollama", "openai-chat", nothing_listed.url() + "/v1", false)}}),
      req("wizard_discover", {{"draft", draft("lmstudio", "openai-chat", nothing_listed.url() + "/v1", false)}}),
      req("wizard_discover",
          {{"draft", draft("custom-transcription", "openai-transcription", nothing_listed.url() + "/v1", true)}}),
  });
  EXPECT_EQ(out[0], (json{{"err", none}}));
  EXPECT_EQ(out[1], (json{{"err", none}}));
  EXPECT_EQ(out[2], (json{{"err", "This provider does not list models; type the model name."}}));
}
