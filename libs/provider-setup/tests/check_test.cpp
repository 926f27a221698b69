// Connection tests against loopback chat servers, a loopback whisper.cpp server and the
// PocketSphinx-backed recogniser, and the two error classifiers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/listeners.h"
#include "provider_fixtures.h"
#include "provider_setup/check.h"
#include "settings/endpoint.h"
#include "test_support/loopback_ports.h"
#include "test_support/speech_stand_in.h"

using namespace provider_setup;
using namespace provider_setup::check;
using namespace provider_tests;
using ai_providers::ProviderError;

namespace {

// The model name "m1" is fixed because the failure messages quote it. A test that sets uses_key
// must also pass a key, or the check ends before any request.
settings::ProviderProfile chat_profile(const std::string& base, bool uses_key = false) {
  settings::ProviderProfile p;
  p.id = "chat-test";
  p.name = "Chat test";
  p.protocol = settings::Protocol::OpenAiChat;
  p.base_url = base;
  p.model = "m1";
  p.uses_api_key = uses_key;
  return p;
}

// The model is left empty and no key is asked for; the language is set to English to match the
// spoken clip.
settings::ProviderProfile whisper_profile(const std::string& base) {
  settings::ProviderProfile p;
  p.id = "speech-test";
  p.name = "Speech test";
  p.protocol = settings::Protocol::WhisperCppServer;
  p.base_url = base;
  p.language = "en";
  return p;
}

}  // namespace

TEST(ConnectionTest, ChatAnswerIsTrimmedAndTimed) {
  // The blanks and the line end around the word are there to be trimmed from the sample.
  LoopbackServer server(chat_answer("  ready \n"));
  TestResult r = test_chat(chat_profile(server.url() + "/v1"), std::nullopt, true);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.kind, TestKind::Inference);
  EXPECT_EQ(r.status, ProviderState::Tested);
  EXPECT_EQ(r.message, "The model answered a real test question.");
  EXPECT_EQ(r.sample, "ready");
  EXPECT_TRUE(r.latency_ms.has_value());
  EXPECT_EQ(r.hint, std::nullopt);
  // The request is the tiny question, at temperature 0 with at most 64 tokens.
  auto body = nlohmann::json::parse(server.requests().at(0).body);
  EXPECT_EQ(body["messages"][0]["content"], "Reply with exactly one word: ready");
  EXPECT_EQ(body["messages"][0]["role"], "user");
  EXPECT_EQ(body["temperature"], 0.0);
  EXPECT_EQ(body["max_tokens"], 64);
  // Only the start is compared, which fixes the order of the first keys; the latency further on
  // differs from run to run.
  EXPECT_EQ(to_json(r).dump().substr(0, 71), R"({"ok":true,"kind":"inference","status":"tested","message":"The model an)");
}

TEST(ConnectionTest, LongAnswerSampleKeepsWholeCharacters) {
  std::string answer;
  for (int i = 0; i < 79; ++i) answer += 'a';
  answer += "\xC3\xA9\xC3\xA9";  // characters 80 and 81 are two bytes each
  LoopbackServer server(chat_answer(answer));
  TestResult r = test_chat(chat_profile(server.url()), std::nullopt, false);
  // The answer has 81 characters in 83 bytes. The first 81 bytes are the 79 letters and one whole
  // two-byte character, which makes 80 characters; counting bytes instead would have cut too
  // early.
  ASSERT_TRUE(r.ok);
  // One word longer than the sample: cut between whole characters, with an ellipsis.
  EXPECT_EQ(*r.sample, answer.substr(0, 81) + "\u2026");
}

// A sample is cut after a whole word, never inside one ("...streams for a w"), and says that more
// came; one that fits is given whole.
TEST(ConnectionTest, ASampleEndsWithAWholeWord) {
  struct Case {
    std::string answer;
    std::string sample;
  } cases[] = {
      {"Ready.", "Ready."},
      {std::string(80, 'x'), std::string(80, 'x')},
      // The limit falls inside "while": the sample ends before it.
      {"Velquin answered the test question quickly, and then it streams more text for a while",
       "Velquin answered the test question quickly, and then it streams more text for a\u2026"},
      {"The model streams its answers for a while before it stops, one token at a time, then more",
       "The model streams its answers for a while before it stops, one token at a time\u2026"},
      {"Words, then a comma right at the limit, which is dropped with the blank:   xxxx, yyyyyyyy",
       "Words, then a comma right at the limit, which is dropped with the blank:   xxxx\u2026"},
  };
  // Each answer gets its own server, so the cases cannot affect each other. The answer of exactly
  // 80 letters comes back whole, without an ellipsis.
  for (const auto& c : cases) {
    LoopbackServer server(chat_answer(c.answer));
    TestResult r = test_chat(chat_profile(server.url()), std::nullopt, false);
    // The sample is compared only when the test passed; a failure here stops the whole test with
    // the answer shown.
    ASSERT_TRUE(r.ok) << c.answer;
    EXPECT_EQ(r.sample, c.sample) << c.answer;
  }
}

TEST(ConnectionTest, EmptyAnswerNamesTheFinishReason) {
  // The second argument is the finish reason that the server reports, which the message must
  // repeat.
  LoopbackServer server(chat_answer("", "length"));
  TestResult r = test_chat(chat_profile(server.url()), std::nullopt, true);
  EXPECT_FALSE(r.ok);
  // Running rather than Failed, because the server did answer; what is missing is text.
  EXPECT_EQ(r.status, ProviderState::Running);
  EXPECT_EQ(r.message, "The server answered but produced no text (finish reason: length).");
  EXPECT_EQ(r.hint, "This can happen with models that spend their whole budget thinking. Try a non-reasoning model, "
                    "or load one in the server.");
  EXPECT_EQ(r.sample, std::nullopt);
  // A failed test gives no latency, even though an answer came back.
  EXPECT_EQ(r.latency_ms, std::nullopt);
}

TEST(ConnectionTest, NoKeyStopsBeforeAnyRequest) {
  // The server would answer well, so the failure can only come from the missing key.
  LoopbackServer server(chat_answer("ready"));
  TestResult r = test_chat(chat_profile(server.url(), true), std::nullopt, true);
  // The whole result is compared, including that there is no sample and no latency.
  EXPECT_EQ(r, (TestResult{false, TestKind::Authenticated, ProviderState::Failed, "No API key has been entered.",
                           "Paste your API key to continue.", std::nullopt, std::nullopt}));
  // Not even a connection was opened, so the check on the key comes before any network work.
  EXPECT_EQ(server.connections(), 0u);
  // A profile that uses no key makes the real request without one.
  EXPECT_TRUE(test_chat(chat_profile(server.url(), false), std::nullopt, true).ok);
}

TEST(ConnectionTest, UnbuildableClientIsReachableFailure) {
  auto p = chat_profile("ftp://127.0.0.1:1");
  TestResult r = test_chat(p, std::nullopt, false);
  EXPECT_FALSE(r.ok);
  // Reachable rather than Inference: the address is refused while the client is built, so no
  // question was ever sent.
  EXPECT_EQ(r.kind, TestKind::Reachable);
  EXPECT_EQ(r.status, ProviderState::Failed);
  EXPECT_NE(r.message.find("URL must start with http:// or https://"), std::string::npos) << r.message;
  EXPECT_EQ(r.hint, std::nullopt);
}

TEST(ConnectionTest, ServerFailuresGetPlainSentences) {
  struct Case {
    // `local` says whether the server is taken to run on this computer, and `message_start` is
    // only the beginning of the expected message, since the server's own words may follow.
    int status;
    std::string body;
    bool local;
    ProviderState state;
    std::string message_start;
    std::optional<std::string> hint;
  };
  // The three 404 answers differ only in their text. An unknown model gives NoModel, with a hint
  // that depends on `local`, while words about access make it an account problem and Failed. The
  // 402 and 500 cases have no sentence of their own and show the status and the server's text.
  const std::vector<Case> cases = {
      {401, R"({"error":{"message":"bad key"}})", false, ProviderState::Failed, "The provider rejected the API key.",
       "Check the key was copied completely and that it belongs to this provider, then replace it."},
      {404, R"({"error":{"message":"model 'm1' not found, try pulling it first"}})", true, ProviderState::NoModel,
       "The server answered, but does not know the model \"m1\". model 'm1' not found",
       "Pull or load the model first, or choose one that is installed."},
      {404, R"({"error":{"message":"no such model"}})", false, ProviderState::NoModel,
       "The server answered, but does not know the model \"m1\". no such model",
       "Pick a model from the list your account can use."},
      {404, R"({"error":{"message":"The model does not exist or you do not have ACCESS to it."}})", false,
       ProviderState::Failed, "This account cannot use the model \"m1\": The model does not exist",
       "Choose a different model, or fix the access problem the provider describes."},
      {429, R"({"error":{"message":"slow down"}})", false, ProviderState::Failed,
       "The provider is rate-limiting this key, or the account is out of credit.",
       "Wait a minute, or check the usage and billing page of your provider account."},
      {402, R"({"error":{"message":"pay up"}})", false, ProviderState::Failed, "The server answered HTTP 402: pay up",
       std::nullopt},
      {500, "boom", true, ProviderState::Failed, "The server answered HTTP 500: boom", std::nullopt},
  };
  for (const auto& c : cases) {
    LoopbackServer server(http_error(c.status, c.body));
    TestResult r = test_chat(chat_profile(server.url()), std::nullopt, c.local);
    EXPECT_FALSE(r.ok);
    // Inference, even though the test failed: the question was sent and the server answered it.
    EXPECT_EQ(r.kind, TestKind::Inference);
    EXPECT_EQ(r.status, c.state) << c.status;
    // Cut to the length of the expected start, so the comparison ignores whatever follows it.
    EXPECT_EQ(r.message.substr(0, c.message_start.size()), c.message_start) << r.message;
    EXPECT_EQ(r.hint, c.hint) << c.status;
    EXPECT_EQ(r.sample, std::nullopt);
    EXPECT_EQ(r.latency_ms, std::nullopt);
  }
}

TEST(ConnectionTest, UnreachableServerHintDependsOnWhereItRuns) {
  // Nothing listens on this port, so the connection is refused at once instead of timing out.
  const int port = test_support::free_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  TestResult local = test_chat(chat_profile(base), std::nullopt, true);
  // The same failure reads as Installed for a local server, which may only need starting, and as
  // Failed for a remote one.
  EXPECT_EQ(local.status, ProviderState::Installed);
  // rfind with position 0 finds the text only at the very start, so this asks whether the message
  // begins with it.
  EXPECT_EQ(local.message.rfind("Could not reach the server: ", 0), 0u) << local.message;
  EXPECT_EQ(local.hint, "Check the server is running and that the port is the one it listens on.");
  TestResult remote = test_chat(chat_profile(base), std::nullopt, false);
  EXPECT_EQ(remote.status, ProviderState::Failed);
  EXPECT_EQ(remote.hint, "Check your internet connection and the endpoint address.");
}

TEST(ConnectionTest, SilentServerTimesOutAtTheProfilesLimit) {
  // The answer starts, then nothing more comes.
  LoopbackServer server([](const HttpRequest&, Connection& c) {
    c.head(200, "text/event-stream");
    c.write(chunk("re"));
    // The connection stays open without further data until the client gives up. The 30 seconds
    // only keep the handler from waiting for ever.
    c.wait_for_peer_close(std::chrono::seconds(30));
  });
  auto p = chat_profile(server.url());
  // One second keeps the test short; the message checked below names this limit.
  p.timeout_secs = 1;
  const auto start = std::chrono::steady_clock::now();
  TestResult r = test_chat(p, std::nullopt, false);
  // Less than the 30 seconds the server waits, so a pass shows that the client ended the request
  // itself. The wide margin over one second allows for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.kind, TestKind::Inference);
  EXPECT_EQ(r.status, ProviderState::Failed);
  // The server was reached and began: the answer was cut off, not unreachable.
  EXPECT_EQ(r.message.rfind("The answer was cut off: ", 0), 0u) << r.message;
  EXPECT_NE(r.message.find("took longer than 1 s"), std::string::npos) << r.message;
}

TEST(ConnectionTest, KeyTextNeverLeavesATest) {
  // Made up for this test, but long and distinct enough that finding it in the result could not be
  // chance.
  const std::string key = "sk-test-0123456789abcdef";
  // A server that repeats the Authorization header in its error and in its answer.
  for (int status : {401, 500, 200}) {
    // The status is captured by value, so the handler keeps its own copy on whatever thread it
    // runs.
    LoopbackServer server([status](const HttpRequest& req, Connection& c) {
      const std::string echoed = req.header("Authorization");
      if (status == 200) {
        // chat_answer and http_error return handlers, so the one built here is called at once with
        // the same request and connection.
        chat_answer("you sent " + echoed)(req, c);
      } else {
        http_error(status, "{\"error\":{\"message\":\"got " + echoed + "\"}}")(req, c);
      }
    });
    TestResult r = test_chat(chat_profile(server.url(), true), key, false);
    // Shows that the key really was sent. Without this, the server would have had nothing to
    // repeat and the search below would pass for the wrong reason.
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer " + key);
    // The whole JSON is searched, so the message, the hint and the sample are covered at once.
    const std::string all = to_json(r).dump();
    EXPECT_EQ(all.find(key), std::string::npos) << all;
  }
}

TEST(ConnectionTest, ChatClassifierRules) {
  // A configuration error is already a sentence for the user and is passed on without a prefix,
  // unlike the broken answer below.
  EXPECT_EQ(classify_chat_error(ProviderError::configuration("bad address"), true, "m").message, "bad address");
  auto other = classify_chat_error(ProviderError::parse("junk"), true, "m");
  EXPECT_EQ(other.message, "The server's answer was broken: junk");
  EXPECT_EQ(other.hint, std::nullopt);
  EXPECT_EQ(classify_chat_error(ProviderError::cancelled(), false, "m").message, "cancelled");
  // 400 without the access words is a plain HTTP failure; with "verif" it is an account problem.
  EXPECT_EQ(classify_chat_error(ProviderError::http(400, "bad request"), false, "m").message,
            "The server answered HTTP 400: bad request");
  // The word is in capitals, which shows that the search for it ignores case.
  EXPECT_EQ(classify_chat_error(ProviderError::http(400, "Please VERIFY your org"), false, "m").message,
            "This account cannot use the model \"m\": Please VERIFY your org");
  // A 403 whose text says nothing of access is read as a rejected key, the same as a 401.
  EXPECT_EQ(classify_chat_error(ProviderError::http(403, "x"), false, "m").message,
            "The provider rejected the API key.");
}

TEST(ConnectionTest, SpeechClassifierRules) {
  // A null `hint` stands for no hint at all, which is turned into an empty optional when compared.
  struct Case {
    const char* text;
    bool local;
    const char* message;
    ProviderState state;
    const char* hint;
  } cases[] = {
      {"HTTP 401 from server: connection refused", true, "The provider rejected the API key.", ProviderState::Failed,
       "Check the key and replace it."},
      {"request Timed Out", false, "The transcription request timed out.", ProviderState::Failed,
       "The service may be busy; try again, or check your connection."},
      {"Connection refused", true,
       "Nothing answers at http://127.0.0.1:8082 yet: the speech server there is not running, or is still loading its "
       "model.",
       ProviderState::Installed,
       "Start the whisper.cpp server (or wait until it has loaded its model), check that the address has the port it "
       "listens on, then run the test again."},
      {"could not resolve host (dns)", false, "Could not reach the transcription service: could not resolve host (dns)",
       ProviderState::Failed, "Check your internet connection and the endpoint."},
      {"bad audio", false, "decoder error: bad audio", ProviderState::Failed, nullptr},
      // A server that answered part way is there: not "nothing answers".
      {"the connection to 127.0.0.1:8082 closed before the whole answer arrived", true,
       "decoder error: the connection to 127.0.0.1:8082 closed before the whole answer arrived", ProviderState::Failed,
       nullptr},
      {"could not find the server api.example.test: the name is unknown, or there is no network connection", false,
       "Could not reach the transcription service: could not find the server api.example.test: the name is unknown, or "
       "there is no network connection",
       ProviderState::Failed, "Check your internet connection and the endpoint."},
  };
  // The order of the rules shows in the first case: its text holds both "401" and "connection
  // refused", and the rejected key wins. "Timed Out" is found whatever its case.
  for (const auto& c : cases) {
    // The address is passed separately because the message for a local server that does not answer
    // names it, although the error text "Connection refused" does not.
    Classified got = classify_speech_error(c.text, c.local, "http://127.0.0.1:8082");
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(got.status, c.state) << c.text;
    EXPECT_EQ(got.hint, c.hint ? std::optional<std::string>(c.hint) : std::nullopt) << c.text;
  }
  // A connection refused because another account's program has the port (or its account could
  // not be told): the refusal as it stands, never a decoder's error, a server still loading or
  // one that could not be reached.
  for (const std::string refusal : {platform::net::foreign_port_text(8082), platform::net::unknown_far_end_text(8082)}) {
    // The local flag usually changes the state or the hint; here it must change neither.
    for (const bool local : {true, false}) {
      // Both classifiers get the same refusal. With two refusals and two values of `local`, that
      // makes eight results to check.
      for (const Classified& got : {classify_speech_error(refusal, local, "http://127.0.0.1:8082"),
                                    classify_chat_error(ProviderError::transport(refusal), local, "m")}) {
        EXPECT_EQ(got.message, refusal);
        EXPECT_EQ(got.status, ProviderState::Failed);
        EXPECT_EQ(got.hint, std::nullopt);
      }
    }
  }
}

TEST(ConnectionTest, BuiltInClipIsTheSpokenRecording) {
  auto wav = test_clip_wav();
  // The exact sizes of the file and of its samples would show a clip that was replaced or cut
  // short.
  EXPECT_EQ(wav.size(), 113'966u);
  auto samples = test_clip_samples();
  ASSERT_EQ(samples.size(), 56'960u);
  float peak = 0;
  for (float s : samples) peak = std::max(peak, std::abs(s));
  // A peak above 0.1 rules out silence, and the limit of 1.0 shows that the samples are scaled to
  // the range from -1 to 1.
  EXPECT_GT(peak, 0.1f);
  EXPECT_LE(peak, 1.0f);
}

TEST(ConnectionTest, SpeechAnswersAreJudgedByTheClipsWords) {
  // `heard` is the text the server claims to have understood. The clip itself is not transcribed
  // here, so the cases test only how an answer is judged.
  struct Case {
    std::string heard;
    bool ok;
    ProviderState state;
    std::string message;
  } cases[] = {
      {"  Is this CONNECTION working?  ", true, ProviderState::Tested, "The service transcribed a real speech clip."},
      {"bonjour tout le monde", true, ProviderState::Tested,
       "The service returned text, but not what the test clip says. It works, though the language or model may not "
       "suit."},
      {"   ", false, ProviderState::Running, "The service answered but heard nothing in the test clip."},
  };
  for (const auto& c : cases) {
    // The case is captured by reference, which works because the server is destroyed at the end of
    // each round, before the case goes away.
    LoopbackServer server([&](const HttpRequest&, Connection& conn) {
      conn.head(200, "application/json");
      conn.write(nlohmann::json{{"text", c.heard}}.dump());
    });
    TestResult r = test_transcription(whisper_profile(server.url()), std::nullopt, true);
    // Wrong words still pass, with a message that says so, because the service did transcribe
    // something. Only a text of nothing but blanks fails.
    EXPECT_EQ(r.ok, c.ok) << c.heard;
    EXPECT_EQ(r.status, c.state);
    EXPECT_EQ(r.message, c.message);
    if (c.ok) {
      // The sample keeps the case of the answer and loses only the blanks around it, though the
      // words are matched without regard to case.
      EXPECT_EQ(r.sample, std::string(settings::trim_white_space(c.heard)));
      EXPECT_TRUE(r.latency_ms.has_value());
    } else {
      EXPECT_EQ(r.hint, "Check the model is a speech model and that the language setting matches.");
    }
  }
}

TEST(ConnectionTest, UnreachableSpeechServer) {
  // The error text names the address, and "401" or "403" anywhere in it reads as a rejected key.
  std::string port;
  // A port such as 44013 contains "401" and would turn the expected message into one about the
  // key, so ports are drawn until neither number appears.
  do {
    port = std::to_string(test_support::free_port());
  } while (port.find("401") != std::string::npos || port.find("403") != std::string::npos);
  const std::string base = "http://127.0.0.1:" + port;
  TestResult r = test_transcription(whisper_profile(base), std::nullopt, true);
  EXPECT_FALSE(r.ok);
  // Installed, as for a local chat server that does not answer: it may only need starting.
  EXPECT_EQ(r.status, ProviderState::Installed);
  // Said in the user's words, not the HTTP library's ("decoder error: ... Failed to connect").
  EXPECT_EQ(r.message, "Nothing answers at " + base + " yet: the speech server there is not running, or is still "
                       "loading its model.");
  EXPECT_EQ(r.hint, "Start the whisper.cpp server (or wait until it has loaded its model), check that the address has "
                    "the port it listens on, then run the test again.");
}

// The real recogniser hears the built-in clip.
TEST(ConnectionTest, PocketSphinxTranscribesTheClip) {
  // The folder comes from a macro set by the build, and must hold both the recogniser's script and
  // its grammar file.
  const std::string dir = VQ_STT_DIR;
  // Held in an optional so that the recogniser can be ended before the end of the test.
  std::optional<test_support::SpeechStandIn> recogniser;
  recogniser.emplace(dir + "/sphinx_whisper_server.py", std::vector<std::string>{"--jsgf", dir + "/meeting.gram"});
  TestResult r = test_transcription(whisper_profile(recogniser->url()), std::nullopt, true);
  // Ended as soon as the result is in, before the checks, one of which can leave the test early.
  // The result is a value of its own and does not need the server any more.
  recogniser.reset();
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "The service transcribed a real speech clip.");
  // The next line reads the sample, so the test must stop here if there is none.
  ASSERT_TRUE(r.sample.has_value());
  // Only these two words are looked for, so small differences in the rest of what was heard do not
  // fail the test.
  EXPECT_NE(r.sample->find("connection test"), std::string::npos) << *r.sample;
}
