// Profile and settings rules, and the profile edits of the provider commands.
#include <gtest/gtest.h>

#include "settings/settings.h"

namespace settings {
namespace {

// Checks the rules that decide whether a provider profile and a whole settings value are
// acceptable, and the three edits that change the stored profiles. The table tests start each case
// from a value that passes, apply one small change and compare the full error text, so both the
// wording and which fault is reported first are fixed here. The edit tests call upsert, set-active
// and remove on the default settings, and compare against a copy taken beforehand to show that a
// refused edit leaves nothing changed. They rely on the ids, order and active choices that
// default_settings() returns, so changing those defaults means changing the expectations too.
ProviderProfile good(std::string id = "p1", Protocol proto = Protocol::OpenAiChat) {
  ProviderProfile p;
  p.id = std::move(id);
  p.name = "Profile";
  p.protocol = proto;
  // Speechmatics is held to a WebSocket address, so an https one here would make the base profile
  // itself invalid for that protocol.
  p.base_url = proto == Protocol::Speechmatics ? "wss://speech-host/v2" : "https://host/v1";
  p.model = "m";
  return p;
}

// One row of the table: `change` spoils or adjusts a profile that is valid beforehand, and `error`
// is the complete message, prefix and profile id included.
struct ProfileCase {
  const char* what;
  std::function<void(ProviderProfile&)> change;
  std::string error;  // display text; empty: valid
};

// Rows with two faults pin the precedence: a bad id is reported before a blank name, and a missing
// model before a bad timeout. The limits are tested on both sides, for example 40 and 41
// characters for the id, and 0, 1, 3600 and 3601 seconds for the timeout.
TEST(ValidateProfile, RulesInOrder) {
  const ProfileCase cases[] = {
      {"valid", [](ProviderProfile&) {}, ""},
      {"41-char id", [](ProviderProfile& p) { p.id = std::string(41, 'a'); },
       "invalid settings: profile '" + std::string(41, 'a') + "': id must be 1-40 characters of a-z, 0-9, '-' or '_'"},
      {"40-char id", [](ProviderProfile& p) { p.id = std::string(40, 'a'); }, ""},
      {"empty id", [](ProviderProfile& p) { p.id = ""; },
       "invalid settings: profile '': id must be 1-40 characters of a-z, 0-9, '-' or '_'"},
      {"upper case", [](ProviderProfile& p) { p.id = "Abc"; },
       "invalid settings: profile 'Abc': id must be 1-40 characters of a-z, 0-9, '-' or '_'"},
      {"blank in id", [](ProviderProfile& p) { p.id = "a b"; },
       "invalid settings: profile 'a b': id must be 1-40 characters of a-z, 0-9, '-' or '_'"},
      {"dot in id", [](ProviderProfile& p) { p.id = "a.b"; },
       "invalid settings: profile 'a.b': id must be 1-40 characters of a-z, 0-9, '-' or '_'"},
      {"id symbols", [](ProviderProfile& p) { p.id = "a-b_9"; }, ""},
      {"blank name", [](ProviderProfile& p) { p.name = " \t\xC2\xA0"; }, "invalid settings: profile 'p1': name is empty"},
      {"bad id wins over blank name",
       [](ProviderProfile& p) {
         // Both fields are wrong on purpose; only the id may be reported.
         p.id = "X";
         p.name = "";
       },
       "invalid settings: profile 'X': id must be 1-40 characters of a-z, 0-9, '-' or '_'"},
      {"key over plain http",
       [](ProviderProfile& p) {
         // The message quotes the profile's id, so a changed id shows that it comes from the
         // profile at hand.
         p.id = "cloud";
         p.base_url = "http://speech-host/v1";
         p.uses_api_key = true;
       },
       "invalid settings: profile 'cloud': refusing to send an API key over plain http:// to a non-local host; use https://"},
      {"no scheme", [](ProviderProfile& p) { p.base_url = "host/v1"; },
       "invalid settings: profile 'p1': URL must start with http:// or https://: host/v1"},
      {"credentials are not echoed", [](ProviderProfile& p) { p.base_url = "ftp://me:pw@host"; },
       "invalid settings: profile 'p1': URL must start with http:// or https://: ftp://***@host"},
      {"speechmatics needs ws",
       [](ProviderProfile& p) {
         // The protocol is switched after good() has run, so the address does not follow it and
         // has to be set by hand.
         p.protocol = Protocol::Speechmatics;
         p.base_url = "https://speech-host";
       },
       "invalid settings: profile 'p1': URL must start with wss:// (or ws:// for this computer): https://speech-host"},
      {"blank model", [](ProviderProfile& p) { p.model = "  "; },
       "invalid settings: profile 'p1': model is required for this protocol"},
      {"anthropic needs a model",
       [](ProviderProfile& p) {
         p.protocol = Protocol::AnthropicMessages;
         p.model = "";
       },
       "invalid settings: profile 'p1': model is required for this protocol"},
      {"transcription needs a model",
       [](ProviderProfile& p) {
         p.protocol = Protocol::OpenAiTranscription;
         p.model = "";
       },
       "invalid settings: profile 'p1': model is required for this protocol"},
      {"whisper needs none",
       [](ProviderProfile& p) {
         p.protocol = Protocol::WhisperCppServer;
         p.model = "";
       },
       ""},
      {"speechmatics needs none",
       [](ProviderProfile& p) {
         p.protocol = Protocol::Speechmatics;
         // Without this the https address left by good() would fail the WebSocket rule, and the
         // row would say nothing about the empty model.
         p.base_url = "wss://h";
         p.model = "";
       },
       ""},
      {"timeout 0", [](ProviderProfile& p) { p.timeout_secs = 0; },
       "invalid settings: profile 'p1': timeout must be between 1 and 3600 seconds"},
      {"timeout 3601", [](ProviderProfile& p) { p.timeout_secs = 3601; },
       "invalid settings: profile 'p1': timeout must be between 1 and 3600 seconds"},
      {"timeout 1", [](ProviderProfile& p) { p.timeout_secs = 1; }, ""},
      {"timeout 3600", [](ProviderProfile& p) { p.timeout_secs = 3600; }, ""},
      {"model before timeout",
       [](ProviderProfile& p) {
         // Two faults again: the timeout of 0 is out of range too, but the model message has to
         // win.
         p.model = "";
         p.timeout_secs = 0;
       },
       "invalid settings: profile 'p1': model is required for this protocol"},
  };
  for (const auto& c : cases) {
    // A new profile for each row, so that no change leaks into the next one.
    ProviderProfile p = good();
    c.change(p);
    auto r = validate_profile(p);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << (r.ok() ? "" : r.error().message());
    } else {
      // ASSERT leaves the test here, which keeps the lines below from reading an error out of a
      // successful result.
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().kind, SettingsError::Kind::Invalid);
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
  }
}

// Covers the rules that need the whole settings value: unique ids, and active choices that exist
// and fit their role. Settings with no profiles at all are valid, and so are unset active choices.
TEST(ValidateSettings, IdsAndActiveChoices) {
  struct Case {
    const char* what;
    std::function<void(Settings&)> change;
    std::string error;
  } cases[] = {
      {"defaults", [](Settings&) {}, ""},
      {"empty", [](Settings& s) { s = Settings{}; }, ""},
      {"duplicate id", [](Settings& s) { s.profiles.push_back(s.profiles[2]); },
       "invalid settings: duplicate profile id 'openai-chat'"},
      {"invalid duplicate reports its own fault",
       [](Settings& s) {
         // The copy keeps its id, so it is both a duplicate and nameless. The profile's own fault
         // must be reported, not the duplicate.
         auto p = s.profiles[2];
         p.name = "";
         s.profiles.push_back(p);
       },
       "invalid settings: profile 'openai-chat': name is empty"},
      {"active chat missing", [](Settings& s) { s.active_chat = "nope"; },
       "invalid settings: active chat profile 'nope' does not exist"},
      {"active chat is a transcriber", [](Settings& s) { s.active_chat = "whisper-cpp-local"; },
       "invalid settings: profile 'whisper-cpp-local' cannot be used for chat"},
      {"active transcription missing", [](Settings& s) { s.active_transcription = "gone"; },
       "invalid settings: active transcription profile 'gone' does not exist"},
      {"active transcription is chat", [](Settings& s) { s.active_transcription = "openai-chat"; },
       "invalid settings: profile 'openai-chat' cannot be used for transcription"},
      {"chat checked before transcription",
       [](Settings& s) {
         // Neither id exists, so the message shows which of the two choices is looked at first.
         s.active_chat = "a";
         s.active_transcription = "b";
       },
       "invalid settings: active chat profile 'a' does not exist"},
      {"unset actives",
       [](Settings& s) {
         // An unset choice is different from one naming a missing profile: it passes, while "nope"
         // above is refused.
         s.active_chat.reset();
         s.active_transcription.reset();
       },
       ""},
  };
  for (const auto& c : cases) {
    Settings s = default_settings();
    c.change(s);
    auto r = validate_settings(s);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << (r.ok() ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
  }
}

// The id decides what happens: a known one replaces that profile where it stands, a new one is
// appended at the end.
TEST(ProfileEdits, Upsert) {
  Settings s = default_settings();
  // A copy with the same id, so the upsert has to find the existing entry.
  ProviderProfile changed = s.profiles[1];
  changed.name = "Renamed";
  ASSERT_TRUE(upsert_profile(s, changed).ok());
  // Still the four default profiles; a fifth would mean the change was appended.
  EXPECT_EQ(s.profiles.size(), 4u);
  EXPECT_EQ(s.profiles[1].name, "Renamed");  // kept its place

  ASSERT_TRUE(upsert_profile(s, good("new-one")).ok());
  EXPECT_EQ(s.profiles.back().id, "new-one");

  // Taken after the two successful edits. The bad profile reuses the id "new-one", so replacing
  // the entry before validating it would show up in the comparison.
  Settings before = s;
  ProviderProfile bad = good("new-one");
  bad.name = "";
  auto r = upsert_profile(s, bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid settings: profile 'new-one': name is empty");
  EXPECT_EQ(s, before);
}

// upsert_profile is stricter about addresses than validate_settings: each address below is refused
// when typed in, yet accepted in settings that already hold it.
TEST(ProfileEdits, AnAddressThatCannotWorkIsRefusedAtTheEditButAStoredOneStaysReadable) {
  Settings s = default_settings();
  // One snapshot serves the whole loop, because every refused row must leave `s` as it was.
  const Settings before = s;
  struct Case {
    std::string url;
    Protocol protocol;
    std::string detail;  // empty: accepted
  } cases[] = {
      {"http:///v1", Protocol::OpenAiChat, "the address names no server after its scheme: http:///v1"},
      {"http://user:pw@127.0.0.1:8081/v1", Protocol::OpenAiChat,
       "the address holds a user name or password, which would be saved in plain text; leave them out (a key goes in "
       "the API key field)"},
      {"http://127.0.0.1:8081/v1?x=1", Protocol::OpenAiChat,
       "the address holds a query or a fragment (\"?\" or \"#\"); give the server's base address: "
       "http://127.0.0.1:8081/v1?x=1"},
      {"http://127.0.0.1:8081/v1/chat/completions", Protocol::OpenAiChat,
       "the address is the endpoint itself; give the base address without /chat/completions (it is added to each "
       "request): http://127.0.0.1:8081/v1/chat/completions"},
      {"http://127.0.0.1:8082/inference", Protocol::WhisperCppServer,
       "the address is the endpoint itself; give the base address without /inference (it is added to each request): "
       "http://127.0.0.1:8082/inference"},
  };
  for (const auto& c : cases) {
    ProviderProfile p = good("typed", c.protocol);
    p.base_url = c.url;
    auto r = upsert_profile(s, p);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().message(), "invalid settings: profile 'typed': " + c.detail);
    EXPECT_EQ(s, before);
    // The same address in a file already written is still read (and fails only when used).
    Settings stored = default_settings();
    // Pushed directly to get past the edit's checks, the way an already stored profile would
    // arrive.
    stored.profiles.push_back(p);
    EXPECT_TRUE(validate_settings(stored).ok()) << c.url;
  }
  // The scheme in capitals is taken, and kept in lower case.
  ProviderProfile caps = good("caps");
  caps.base_url = "HTTP://127.0.0.1:8081/v1";
  ASSERT_TRUE(upsert_profile(s, caps).ok());
  EXPECT_EQ(s.profiles.back().base_url, "http://127.0.0.1:8081/v1");
}

// The profile's protocol selects which of the two active choices is set; the other one keeps its
// value.
TEST(ProfileEdits, SetActive) {
  Settings s = default_settings();
  ASSERT_TRUE(upsert_profile(s, good("sm", Protocol::Speechmatics)).ok());
  ASSERT_TRUE(set_active_profile(s, "sm").ok());
  EXPECT_EQ(s.active_transcription, "sm");
  EXPECT_EQ(s.active_chat, "llama-cpp-local");
  ASSERT_TRUE(set_active_profile(s, "openai-chat").ok());
  EXPECT_EQ(s.active_chat, "openai-chat");
  EXPECT_EQ(s.active_transcription, "sm");

  Settings before = s;
  // An unknown id is refused and neither choice is cleared.
  auto r = set_active_profile(s, "ghost");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid settings: no profile 'ghost'");
  EXPECT_EQ(s, before);
}

// The result says whether a profile was removed. An active choice naming the id is cleared either
// way, and no other profile takes its place.
TEST(ProfileEdits, Remove) {
  Settings s = default_settings();
  EXPECT_TRUE(remove_profile(s, "llama-cpp-local"));
  EXPECT_FALSE(s.active_chat);
  EXPECT_EQ(s.active_transcription, "whisper-cpp-local");
  ASSERT_EQ(s.profiles.size(), 3u);
  EXPECT_EQ(s.profiles[0].id, "whisper-cpp-local");  // order of the others kept

  Settings before = s;
  EXPECT_FALSE(remove_profile(s, "unknown"));
  EXPECT_EQ(s, before);

  // A dangling active id is cleared even when no profile carries it.
  s.active_transcription = "dangling";
  EXPECT_FALSE(remove_profile(s, "dangling"));
  EXPECT_FALSE(s.active_transcription);

  // Every profile with the id goes.
  Settings dup;
  // Built by hand, as validate_settings rejects duplicate ids. Removing "x" drops the first and
  // third entries and leaves one.
  dup.profiles = {good("x"), good("y"), good("x")};
  EXPECT_TRUE(remove_profile(dup, "x"));
  ASSERT_EQ(dup.profiles.size(), 1u);
  EXPECT_EQ(dup.profiles[0].id, "y");
}

}  // namespace
}  // namespace settings
