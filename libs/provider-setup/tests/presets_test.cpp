// The provider presets catalogue and the wizard's reply built from it.
#include <gtest/gtest.h>

#include <set>

#include "provider_setup/presets.h"

using namespace provider_setup::presets;

TEST(ProviderPresets, LookupIsExact) {
  // Compares addresses, not contents: the lookup must return a pointer into the table itself. It
  // also pins the positions 0 and 11.
  EXPECT_EQ(preset_by_id("openai"), &provider_presets()[0]);
  EXPECT_EQ(preset_by_id("openai-transcription"), &provider_presets()[11]);
  // Lookup neither trims, folds case nor accepts a prefix. A miss is a null pointer, so callers
  // have to check before they dereference.
  for (const char* id : {"OpenAI", " openai", "openai ", "", "open"}) EXPECT_EQ(preset_by_id(id), nullptr) << id;
}

TEST(ProviderPresets, TableInvariants) {
  // insert().second is false for a value already present, so the first repeated id or profile id
  // fails the test.
  std::set<std::string_view> ids, profile_ids;
  for (const auto& p : provider_presets()) {
    EXPECT_TRUE(ids.insert(p.id).second);
    EXPECT_TRUE(profile_ids.insert(p.profile_id).second);
    // These checks are equalities, so they hold in both directions: a cloud preset must need a
    // key, and a local one must not. A new preset has to satisfy all of them.
    EXPECT_EQ(p.needs_key, p.hosting == Hosting::Cloud) << p.id;
    EXPECT_EQ(p.needs_language, p.task == Task::Transcription) << p.id;
    EXPECT_EQ(p.task == Task::Chat, settings::is_chat(p.protocol)) << p.id;
    EXPECT_EQ(p.runtime.has_value(), p.hosting == Hosting::Local) << p.id;
    EXPECT_TRUE(is_provider_page(p.docs_url));
    // The key page is optional, as for custom-transcription, and is checked only where there is
    // one.
    if (p.key_url) EXPECT_TRUE(is_provider_page(*p.key_url));
  }
  EXPECT_EQ(preset_by_id("custom-transcription")->base_url, "https://");
  EXPECT_EQ(preset_by_id("whispercpp")->base_url, "http://127.0.0.1:8082");
  EXPECT_EQ(preset_by_id("groq-transcription")->key_url, preset_by_id("groq")->key_url);
  EXPECT_EQ(preset_by_id("openai-transcription")->base_url, preset_by_id("openai")->base_url);
  EXPECT_EQ(preset_by_id("speechmatics")->base_url, speechmatics_regions()[0][1]);
}

TEST(ProviderPresets, ReplyShape) {
  auto reply = presets_reply();
  // An ASSERT, because the test goes on to index entry 13, the last of the 14.
  ASSERT_EQ(reply["presets"].size(), 14u);
  EXPECT_EQ(reply["speechmatics_regions"].size(), 2u);
  EXPECT_EQ(reply["speechmatics_regions"][0][0], "Europe");
  EXPECT_EQ(reply["speechmatics_regions"][1][0], "Nearest (global)");
  // The raw string needs the delimiter j because the text itself contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(reply["speechmatics_models"].dump(), R"j([["standard","Standard"],["enhanced","Enhanced (more accurate)"]])j");
  // Comparing the dumped text fixes the order of the keys as well as their values, and shows that
  // absent values are written as null instead of being left out.
  EXPECT_EQ(reply["presets"][13].dump(),
            R"({"id":"custom-transcription","name":"Another transcription service","task":"transcription","hosting":"cloud","protocol":"openai-transcription","base_url":"https://","description":"Any service that copies OpenAI's /audio/transcriptions endpoint.","needs_key":true,"key_url":null,"docs_url":"https://platform.openai.com/docs/api-reference/audio","discovery":"none","runtime":null,"recommended":false,"profile_id":"custom-transcription","needs_language":true})");
  std::vector<std::string> order;
  for (const auto& p : reply["presets"]) order.push_back(p["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"openai", "gemini", "anthropic", "openrouter", "groq", "ollama",
                                             "lmstudio", "llamacpp", "custom-local-chat", "whispercpp", "speechmatics",
                                             "openai-transcription", "groq-transcription", "custom-transcription"}));
}

TEST(ProviderPresets, OnlyExactProviderPagesOpen) {
  const std::string docs(preset_by_id("ollama")->docs_url);
  EXPECT_TRUE(is_provider_page(docs));
  // The whole address is compared as text, so one added slash or a scheme in capitals is enough
  // for a refusal.
  EXPECT_FALSE(is_provider_page(docs + "/"));
  EXPECT_FALSE(is_provider_page("HTTPS://docs.ollama.com"));
  EXPECT_FALSE(is_provider_page(""));
  for (const char* runtime : {"ollama", "lmstudio", "llamacpp", "whisper-cpp"}) {
    EXPECT_TRUE(is_provider_page(download_page(runtime))) << runtime;
  }
  // A runtime without a page gives an empty string, which is_provider_page refuses, as checked
  // above.
  EXPECT_EQ(download_page("custom"), "");
  EXPECT_EQ(download_page("llamacpp"), "https://github.com/ggml-org/llama.cpp/releases");
  // The runtimes this build installs are Linux programs: Ollama's page is its Linux one.
  EXPECT_EQ(download_page("ollama"), "https://ollama.com/download/linux");
  EXPECT_FALSE(is_provider_page("https://ollama.com/download/windows"));
}
