/*
 * Checks how a provider profile, a key store and an optional session language are turned into a
 * speech-to-text client. The cases climb from language codes and model names, through the choices
 * and refusals of build_transcriber, to factories whose clients talk to servers on the loopback
 * address. Clients come back through a base-class pointer, so the tests cast to the concrete type
 * to read the language, model or address it was given. Each test fills its own in-memory key
 * store, so no key carries over from one test to another.
 */
#include "transcription/factory.h"

#include <gtest/gtest.h>

#include <thread>

#include "loopback_http.h"
#include "loopback_ws.h"
#include "transcription/openai_transcribe.h"
#include "transcription/speechmatics.h"
#include "transcription/whisper_client.h"

using namespace transcription;
using settings::ProviderProfile;
using settings::Protocol;

namespace {

// A local profile that builds as it stands, even with an empty key store; tests copy it and alter
// one or two fields. The stored language "en" matters, because the session-language test expects
// it back when the session's own choice cannot be used.
ProviderProfile whisper_profile() {
  ProviderProfile p;
  p.id = "whisper-cpp-local";
  p.name = "whisper.cpp (local)";
  p.protocol = Protocol::WhisperCppServer;
  p.base_url = "http://127.0.0.1:8082";
  p.model = "";
  p.language = "en";
  return p;
}

// The id "p1" is also the name under which tests store keys and the name inside the expected error
// texts, so all three must change together. The key flag and the language are left at their
// defaults for the caller to set.
ProviderProfile profile_of(Protocol protocol) {
  ProviderProfile p;
  p.id = "p1";
  p.name = "Profile";
  p.protocol = protocol;
  p.model = "m";
  switch (protocol) {
    // This client speaks over a WebSocket, so its address needs a ws or wss scheme where the other
    // protocols take http or https.
    case Protocol::Speechmatics: p.base_url = "wss://eu2.rt.speechmatics.com/v2"; break;
    default: p.base_url = "https://api.example.com/v1"; break;
  }
  return p;
}

// The pointer form of dynamic_cast yields null for another client type or an empty pointer;
// throwing turns that into a failed test instead of a null dereference. The reference is good only
// while the caller's pointer keeps the client alive.
const WhisperServerClient& as_whisper(const TranscriberPtr& t) {
  auto* w = dynamic_cast<const WhisperServerClient*>(t.get());
  if (!w) throw std::runtime_error("not a whisper client");
  return *w;
}

// Surrounding blanks go, including Unicode ones such as the no-break space, and case is ignored.
// English names and known codes then map to one short code, so "cmn", "chinese" and "Mandarin" all
// give "zh". A native name, a region suffix or an inner space gives no code at all.
TEST(Languages, NormalizeTable) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  for (const Case& c : std::vector<Case>{{" German ", "de"}, {"EN", "en"}, {"english", "en"}, {"Mandarin", "zh"},
                                         {"cmn", "zh"}, {"chinese", "zh"}, {"Portuguese", "pt"}, {"hi", "hi"},
                                         {"JAPANESE", "ja"}, {"spanish", "es"}, {"fr", "fr"},
                                         {"\u00a0de\u2003", "de"},
                                         {"deutsch", std::nullopt}, {"EN-US", std::nullopt}, {"", std::nullopt},
                                         {"e n", std::nullopt}}) {
    EXPECT_EQ(normalize_language(c.in), c.out) << "'" << c.in << "'";
  }
}

// The same language can need a different code per service: "Mandarin" becomes "cmn" for
// Speechmatics and "zh" for the other two. Chat protocols get no code even for a valid language,
// and an unknown name gives none rather than being passed through.
TEST(Languages, CodePerProtocol) {
  EXPECT_EQ(transcription_language(Protocol::Speechmatics, "Mandarin"), "cmn");
  EXPECT_EQ(transcription_language(Protocol::Speechmatics, "french"), "fr");
  EXPECT_EQ(transcription_language(Protocol::OpenAiTranscription, "Mandarin"), "zh");
  EXPECT_EQ(transcription_language(Protocol::WhisperCppServer, "Mandarin"), "zh");
  EXPECT_EQ(transcription_language(Protocol::OpenAiChat, "English"), std::nullopt);
  EXPECT_EQ(transcription_language(Protocol::AnthropicMessages, "en"), std::nullopt);
  EXPECT_EQ(transcription_language(Protocol::WhisperCppServer, "Klingon"), std::nullopt);
}

// The mark is ".en" in any case, followed by the end of the name or a separator: "small.en-q5_1"
// counts because a hyphen follows. In "medium.english" and "base.eng" more letters follow, and a
// bare "en" lacks the dot.
TEST(Languages, EnglishOnlyModels) {
  for (const char* m : {"small.en-q5_1", "base.en", "ggml-base.en.bin", "GGML-TINY.EN.BIN"}) EXPECT_TRUE(is_english_only_model(m)) << m;
  for (const char* m : {"ggml-large-v3.bin", "medium.english", "en", ".e", "", "base.eng"}) EXPECT_FALSE(is_english_only_model(m)) << m;
}

TEST(BuildTranscriber, WhisperProfileWithSessionLanguages) {
  settings::MemoryKeys keys;
  ProviderProfile p = whisper_profile();
  p.model = "ggml-base.en.bin";
  // "French" resolves to "fr", which an English-only model cannot serve, so the build is refused
  // instead of falling back to the stored "en".
  auto french = build_transcriber(p, keys, std::string("French"));
  ASSERT_FALSE(french.ok());
  EXPECT_EQ(french.error().message(),
            "invalid settings: The speech model 'ggml-base.en.bin' only understands English. Choose a multilingual "
            "speech model in Providers, or set the session language to English.");
  struct Case {
    std::optional<std::string> session;
    std::optional<std::string> language;
  };
  // "Klingon" resolves to no code, so it acts like an absent session language: the stored "en" is
  // used and the English-only model is accepted.
  for (const Case& c : std::vector<Case>{{std::string("English"), "en"}, {std::nullopt, "en"},
                                         {std::string("Klingon"), "en"}}) {
    auto r = build_transcriber(p, keys, c.session);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(as_whisper(r.value()).language(), c.language);
    EXPECT_EQ(as_whisper(r.value()).inference_url(), "http://127.0.0.1:8082/inference");
  }
  // A multilingual model takes the session's code in place of the stored language.
  p.model = "ggml-large-v3.bin";
  auto de = build_transcriber(p, keys, std::string("german"));
  ASSERT_TRUE(de.ok());
  EXPECT_EQ(as_whisper(de.value()).language(), "de");
  // The session's choice goes to the client only; the caller's profile keeps its stored language.
  EXPECT_EQ(p.language, "en");
}

TEST(BuildTranscriber, StoredLanguageIsUsedVerbatimButMustBeAToken) {
  settings::MemoryKeys keys;
  ProviderProfile p = whisper_profile();
  // A stored language skips the name table that session languages go through: "English" reaches
  // the client as written, not as "en".
  p.language = "English";
  auto r = build_transcriber(p, keys);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(as_whisper(r.value()).language(), "English");
  // With neither a stored nor a session language the build still succeeds, and the client holds no
  // language rather than a default.
  p.language.reset();
  auto none = build_transcriber(p, keys);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(as_whisper(none.value()).language().has_value());
  // A language that would inject form fields is refused up front.
  p.language = "en\r\n------cvlBoundary7f3a9c\r\nContent-Disposition: form-data; name=\"x\"";
  auto bad = build_transcriber(p, keys);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, settings::SettingsError::Kind::Invalid);
  EXPECT_NE(bad.error().message().find("invalid language code"), std::string::npos);
}

// The key flag is set and the store is empty, yet the build succeeds. The same state is an error
// for the cloud protocols in the next test.
TEST(BuildTranscriber, WhisperNeverReadsAKey) {
  settings::MemoryKeys keys;  // empty
  ProviderProfile p = whisper_profile();
  p.uses_api_key = true;
  p.base_url = "https://whisper.example.com";
  EXPECT_TRUE(build_transcriber(p, keys).ok());
}

TEST(BuildTranscriber, RefusalsAndTheirOrder) {
  settings::MemoryKeys keys;
  struct Case {
    ProviderProfile profile;
    std::optional<std::string> session;
    std::string message;
  };
  ProviderProfile chat = profile_of(Protocol::OpenAiChat);
  ProviderProfile anthropic = profile_of(Protocol::AnthropicMessages);
  // The key flag is not set here, but the expected result is still a missing key: this protocol
  // needs one whatever the flag says.
  ProviderProfile sm_nokey = profile_of(Protocol::Speechmatics);
  ProviderProfile sm_key = sm_nokey;
  sm_key.uses_api_key = true;
  ProviderProfile oa_key = profile_of(Protocol::OpenAiTranscription);
  oa_key.uses_api_key = true;
  ProviderProfile invalid = whisper_profile();
  invalid.base_url = "ftp://x";
  // This profile has two faults, a bad address scheme and an English-only model paired with a
  // French session. The message that comes back therefore shows which check ran first.
  ProviderProfile invalid_en = invalid;
  invalid_en.model = "base.en";
  const std::vector<Case> cases = {
      {chat, std::nullopt, "invalid settings: profile 'p1' is a chat provider, not transcription"},
      {anthropic, std::nullopt, "invalid settings: profile 'p1' is a chat provider, not transcription"},
      {sm_nokey, std::nullopt, "no API key stored for provider 'p1'"},
      {sm_key, std::nullopt, "no API key stored for provider 'p1'"},
      {oa_key, std::nullopt, "no API key stored for provider 'p1'"},
      // The English-only test comes before validation.
      {invalid_en, std::string("fr"),
       "invalid settings: The speech model 'base.en' only understands English. Choose a multilingual speech model "
       "in Providers, or set the session language to English."},
  };
  for (const Case& c : cases) {
    auto r = build_transcriber(c.profile, keys, c.session);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Without a session language or an English-only model, the same bad address gets as far as
  // validation and is refused there.
  auto v = build_transcriber(invalid, keys);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind, settings::SettingsError::Kind::Invalid);
}

TEST(BuildTranscriber, EmptyStoredKeyCountsAsMissing) {
  settings::MemoryKeys keys;
  // Storing an empty key succeeds; it is the later build that treats it as no key, with the same
  // message as for an absent one.
  ASSERT_TRUE(settings::set_api_key(keys, "p1", "").ok());
  ProviderProfile p = profile_of(Protocol::OpenAiTranscription);
  p.uses_api_key = true;
  auto r = build_transcriber(p, keys);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no API key stored for provider 'p1'");
}

TEST(BuildTranscriber, CloudProfilesGetTheirLanguageAndKey) {
  settings::MemoryKeys keys;
  ASSERT_TRUE(settings::set_api_key(keys, "p1", "sk-test").ok());
  ProviderProfile oa = profile_of(Protocol::OpenAiTranscription);
  oa.uses_api_key = true;
  // The blanks around the model name are deliberate: the client must hold the name exactly as
  // stored, with no trimming.
  oa.model = " whisper-1 ";
  auto mandarin = build_transcriber(oa, keys, std::string("Mandarin"));
  ASSERT_TRUE(mandarin.ok()) << mandarin.error().message();
  auto* o = dynamic_cast<OpenAiTranscriptionClient*>(mandarin.value().get());
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->language(), "zh");
  EXPECT_EQ(o->model(), " whisper-1 ");
  EXPECT_TRUE(o->has_key());
  EXPECT_EQ(o->transcription_url(), "https://api.example.com/v1/audio/transcriptions");
  // The key is still in the store, so this shows that the flag decides whether the client receives
  // it.
  oa.uses_api_key = false;
  oa.language.reset();
  auto keyless = build_transcriber(oa, keys);
  ASSERT_TRUE(keyless.ok());
  EXPECT_FALSE(dynamic_cast<OpenAiTranscriptionClient*>(keyless.value().get())->has_key());
  EXPECT_FALSE(dynamic_cast<OpenAiTranscriptionClient*>(keyless.value().get())->language().has_value());

  ProviderProfile sm = profile_of(Protocol::Speechmatics);
  sm.uses_api_key = true;
  struct Case {
    std::optional<std::string> stored, session;
    std::string want;
  };
  // The order of choice is the session's language, then the stored one, then "en". With "fr"
  // stored, "Klingon" has no code and the result is "fr"; with nothing stored and no session, it
  // is "en".
  for (const Case& c : std::vector<Case>{{std::nullopt, std::string("Mandarin"), "cmn"},
                                         {std::nullopt, std::nullopt, "en"},
                                         {std::string("fr"), std::nullopt, "fr"},
                                         {std::string("fr"), std::string("Klingon"), "fr"}}) {
    sm.language = c.stored;
    auto r = build_transcriber(sm, keys, c.session);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto* s = dynamic_cast<SpeechmaticsClient*>(r.value().get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->language(), c.want);
    EXPECT_EQ(s->model(), "m");
  }
}

TEST(Factories, ProfileFactoryMakesFreshWorkingClientsFromAnyThread) {
  testing_http::LoopbackHttpServer server([](const testing_http::Request&) {
    return testing_http::Response{200, R"({"text":"made by the factory"})"};
  });
  ProviderProfile p = whisper_profile();
  p.base_url = server.url();
  auto keys = std::make_shared<settings::MemoryKeys>();
  SharedTranscriberFactory factory = make_profile_factory(p, keys, std::string("Spanish"));
  // The vector has its full size before any thread starts and is not resized afterwards. Each
  // thread writes only its own slot, so the slots need no lock.
  std::vector<TranscriberPtr> made(4);
  std::vector<std::thread> threads;
  for (auto& slot : made) {
    threads.emplace_back([&] {
      auto r = factory->make_transcriber();
      // A failed build leaves the slot empty, and the check after the joins reports it on the main
      // thread.
      if (r.ok()) slot = std::move(r).value();
    });
  }
  // All threads must finish before the slots are read; without the joins the reads below would
  // race with the writes.
  for (auto& t : threads) t.join();
  for (auto& t : made) {
    ASSERT_TRUE(t);
    EXPECT_EQ(as_whisper(t).language(), "es");
  }
  // Two calls on one factory must give separate clients, not one shared object.
  EXPECT_NE(made[0].get(), made[1].get());
  auto text = made[0]->transcribe(std::vector<float>(160, 0.0f));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value(), "made by the factory");
  // In a multipart form a blank line parts a field's headers from its value, so this match proves
  // that "Spanish" was sent as the value "es".
  EXPECT_NE(server.requests().at(0).body.find("name=\"language\"\r\n\r\nes\r\n"), std::string::npos);

  ProviderProfile chat = profile_of(Protocol::OpenAiChat);
  // Making a factory from an unusable profile does not fail; the refusal appears when a client is
  // asked for, here as plain text rather than a settings error.
  auto failing = make_profile_factory(chat, keys)->make_transcriber();
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error(), "invalid settings: profile 'p1' is a chat provider, not transcription");
}

TEST(Factories, WhisperFactory) {
  // The slash at the end of the address must not be doubled when the path is joined on, so the
  // result has a single one before "inference".
  auto ok = make_whisper_factory("http://127.0.0.1:8082/", std::string("en"))->make_transcriber();
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(as_whisper(ok.value()).inference_url(), "http://127.0.0.1:8082/inference");
  EXPECT_EQ(as_whisper(ok.value()).language(), "en");
  // A line break inside the language is refused when the client is made, and the message quotes
  // the value unchanged.
  auto bad = make_whisper_factory("http://127.0.0.1:8082", std::string("e\nn"))->make_transcriber();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid language code 'e\nn'");
}

}  // namespace

namespace {

TEST(Factories, LiveSessionFactoryServesBothCloudRecognisers) {
  // What a live session does: a factory from the active profile, a client per side, one
  // utterance each.
  testing_http::LoopbackHttpServer openai([](const testing_http::Request&) {
    return testing_http::Response{200, R"({"text":"from the endpoint"})"};
  });
  // The script follows the session's turns: one text message is read before RecognitionStarted is
  // sent, and another before the transcript and the closing message.
  testing_ws::LoopbackWsServer speechmatics([](const testing_ws::Upgrade& up, testing_ws::Peer& peer) {
    peer.accept(up);
    peer.read_text();
    peer.text(R"({"message":"RecognitionStarted"})");
    peer.read_text();
    peer.text(R"({"message":"AddTranscript","metadata":{"transcript":"from the socket"}})");
    peer.text(R"({"message":"EndOfTranscript"})");
    peer.read(std::chrono::milliseconds(5000));
  });
  auto keys = std::make_shared<settings::MemoryKeys>();
  ASSERT_TRUE(settings::set_api_key(*keys, "p1", "sk-live-key").ok());
  ProviderProfile oa = profile_of(Protocol::OpenAiTranscription);
  // The server's own address has no path, so the version prefix is added here to match the form of
  // a real endpoint address.
  oa.base_url = openai.url() + "/v1";
  oa.uses_api_key = true;
  ProviderProfile sm = profile_of(Protocol::Speechmatics);
  sm.base_url = speechmatics.url();
  sm.uses_api_key = true;
  struct Case {
    ProviderProfile profile;
    std::string text;
  };
  for (const Case& c : {Case{oa, "from the endpoint"}, Case{sm, "from the socket"}}) {
    auto made = make_profile_factory(c.profile, keys, std::string("English"))->make_transcriber();
    ASSERT_TRUE(made.ok()) << made.error();
    auto text = made.value()->transcribe(std::vector<float>(1600, 0.1f));
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(text.value(), c.text);
  }
  // Both profiles share the id "p1", so one stored key must reach both services as a bearer token.
  // The header name is given in lower case because recorded names are lower-cased and compared
  // exactly.
  EXPECT_EQ(openai.requests().at(0).header("authorization"), "Bearer sk-live-key");
  EXPECT_EQ(speechmatics.upgrades().at(0).header("authorization"), "Bearer sk-live-key");
}

}  // namespace
