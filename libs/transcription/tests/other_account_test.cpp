// A recogniser address on this computer where another account's program listens: no audio of
// the meeting reaches it, a session is refused at its start, and the user reads why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/keystore.h"
#include "test_support/other_account.h"
#include "transcription/factory.h"
#include "transcription/openai_transcribe.h"
#include "transcription/speechmatics.h"
#include "transcription/whisper_client.h"

using namespace transcription;
namespace other = test_support::other_account;

TEST(SpeechOnASharedComputer, AnotherAccountsPortGetsNoAudio) {
  if (!other::available()) GTEST_SKIP() << other::skip_reason();
  int port = 0;
  other::CountingServer theirs(other::listen_as_other("127.0.0.1", port));
  ASSERT_GT(port, 0);
  const std::string refusal = other::refusal(port);
  const std::vector<float> speech(16000, 0.25f);
  const std::string at = "127.0.0.1:" + std::to_string(port);

  WhisperServerClient whisper("http://" + at);
  auto heard = whisper.transcribe(speech);
  ASSERT_FALSE(heard.ok());
  EXPECT_EQ(heard.error(), refusal);

  auto openai = OpenAiTranscriptionClient::create("http://localhost:" + std::to_string(port) + "/v1", "m", std::nullopt);
  ASSERT_TRUE(openai.ok()) << openai.error();
  heard = openai.value()->transcribe(speech);
  ASSERT_FALSE(heard.ok());
  EXPECT_EQ(heard.error(), refusal);

  auto realtime = SpeechmaticsClient::create("ws://" + at + "/v2", "key", "en", "");
  ASSERT_TRUE(realtime.ok()) << realtime.error();
  heard = realtime.value()->transcribe(speech);
  ASSERT_FALSE(heard.ok());
  EXPECT_EQ(heard.error(), refusal);

  // A session's recogniser is refused before it starts, whichever protocol the profile speaks.
  settings::MemoryKeys keys;
  settings::ProviderProfile p;
  p.id = "local";
  p.name = "Local";
  p.protocol = settings::Protocol::WhisperCppServer;
  p.base_url = "http://" + at;
  auto built = build_transcriber(p, keys, std::string("en"));
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message(), "invalid settings: " + refusal);

  EXPECT_EQ(theirs.connections(), 0);
}
