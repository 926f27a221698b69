// The chat client factory: profile and key to a ChatProvider.
#include <gtest/gtest.h>

#include "ai_providers/anthropic.h"
#include "ai_providers/factory.h"
#include "ai_providers/openai.h"

using namespace ai_providers;

namespace {

settings::ProviderProfile profile(settings::Protocol protocol, bool uses_key, std::string base = "https://api.example.com/v1") {
  settings::ProviderProfile p;
  p.id = "chat-1";
  p.name = "Chat";
  p.protocol = protocol;
  p.base_url = std::move(base);
  p.model = "gpt-x";
  p.uses_api_key = uses_key;
  return p;
}

}  // namespace

TEST(ChatFactory, BuildsTheClientOfTheProfilesProtocol) {
  settings::MemoryKeys keys;
  ASSERT_TRUE(keys.set_api_key("chat-1", "sk-live-123").ok());

  auto oai = build_chat_provider(profile(settings::Protocol::OpenAiChat, true), keys);
  ASSERT_TRUE(oai.ok()) << oai.error().message();
  EXPECT_NE(dynamic_cast<openai::OpenAiChatClient*>(oai.value().get()), nullptr);
  EXPECT_EQ(oai.value()->config().api_key, "sk-live-123");
  EXPECT_EQ(oai.value()->config().timeout, std::chrono::seconds(300));
  EXPECT_EQ(oai.value()->config().name, "Chat");
  EXPECT_EQ(oai.value()->config().model, "gpt-x");
  // Stall limits: 90 s to the first text, 20 s between texts.
  EXPECT_EQ(oai.value()->config().first_text_limit, std::chrono::seconds(90));
  EXPECT_EQ(oai.value()->config().between_text_limit, std::chrono::seconds(20));

  auto p = profile(settings::Protocol::AnthropicMessages, true);
  p.timeout_secs = 30;
  auto ant = build_chat_provider(p, keys);
  ASSERT_TRUE(ant.ok()) << ant.error().message();
  EXPECT_NE(dynamic_cast<anthropic::AnthropicClient*>(ant.value().get()), nullptr);
  EXPECT_EQ(ant.value()->config().timeout, std::chrono::seconds(30));
  // The profile's own limit is also the first text's (a local server loading its model).
  EXPECT_EQ(ant.value()->config().first_text_limit, std::chrono::seconds(30));

  // Without uses_api_key the key store is not asked and no key is held.
  auto local = build_chat_provider(profile(settings::Protocol::OpenAiChat, false, "http://127.0.0.1:8080/v1"), keys);
  ASSERT_TRUE(local.ok());
  EXPECT_FALSE(local.value()->config().api_key.has_value());
}

TEST(ChatFactory, RefusalsCarryTheSettingsTexts) {
  settings::MemoryKeys empty_keys;
  settings::MemoryKeys blank_key;
  ASSERT_TRUE(blank_key.set_api_key("chat-1", "").ok());
  settings::MemoryKeys bad_key;
  ASSERT_TRUE(bad_key.set_api_key("chat-1", "sk-\nX").ok());

  struct Case {
    std::string name;
    settings::ProviderProfile profile;
    const settings::KeySource* keys;
    std::string expected_prefix;
  } cases[] = {
      {"transcription profile", profile(settings::Protocol::WhisperCppServer, false, "http://127.0.0.1:8081"), &empty_keys,
       "invalid settings: profile 'chat-1' is not a chat provider"},
      {"missing key", profile(settings::Protocol::OpenAiChat, true), &empty_keys,
       "no API key stored for provider 'chat-1'"},
      {"plain http with key", profile(settings::Protocol::OpenAiChat, true, "http://192.0.2.7/v1"), &empty_keys,
       "invalid settings: profile 'chat-1': refusing to send an API key"},
  };
  for (const auto& c : cases) {
    auto r = build_chat_provider(c.profile, *c.keys);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message().rfind(c.expected_prefix, 0), 0u) << c.name << ": " << r.error().message();
  }
  // An empty stored key counts as missing.
  auto blank = build_chat_provider(profile(settings::Protocol::OpenAiChat, true), blank_key);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message(), "no API key stored for provider 'chat-1'");
  // A key with a line break is refused as a setup error that never quotes it.
  auto bad = build_chat_provider(profile(settings::Protocol::OpenAiChat, true), bad_key);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("provider setup: configuration: the API key contains control characters", 0), 0u)
      << bad.error().message();
  EXPECT_EQ(bad.error().message().find("sk-\nX"), std::string::npos);
}
