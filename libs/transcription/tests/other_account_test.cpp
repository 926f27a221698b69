// A recogniser address on this computer where another account's program listens: no audio of
// the meeting reaches it, a session is refused at its start, and the user reads why.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/listeners.h"
#include "settings/keystore.h"
#include "test_support/blind_check.h"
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
  EXPECT_EQ(built.error().message(), refusal);  // the refusal as it stands: the settings are not at fault

  EXPECT_EQ(theirs.connections(), 0);
}

// The port is the other account's only from the moment after the check made before connecting:
// each protocol's connection reaches it, and the check of the connection's far end sends nothing
// on it, not even a request line or a WebSocket upgrade.
TEST(SpeechOnASharedComputer, APortTakenAfterTheFirstCheckGetsNoAudio) {
  if (!other::available()) GTEST_SKIP() << other::skip_reason();
  int port = 0;
  const int theirs = other::listen_as_other("127.0.0.1", port);
  ASSERT_GE(theirs, 0);
  test_support::BlindCheckScope blind;
  const std::string refusal = other::refusal(port);
  const std::vector<float> speech(16000, 0.25f);
  const std::string at = "127.0.0.1:" + std::to_string(port);

  WhisperServerClient whisper("http://" + at);
  auto heard = whisper.transcribe(speech);
  ASSERT_FALSE(heard.ok());
  EXPECT_EQ(heard.error(), refusal);

  auto openai = OpenAiTranscriptionClient::create("http://" + at + "/v1", "m", std::nullopt);
  ASSERT_TRUE(openai.ok()) << openai.error();
  heard = openai.value()->transcribe(speech);
  ASSERT_FALSE(heard.ok());
  EXPECT_EQ(heard.error(), refusal);

  auto realtime = SpeechmaticsClient::create("ws://" + at + "/v2", "key", "en", "");
  ASSERT_TRUE(realtime.ok()) << realtime.error();
  heard = realtime.value()->transcribe(speech);
  ASSERT_FALSE(heard.ok());
  EXPECT_EQ(heard.error(), refusal);

  const auto reached = other::take_waiting(theirs);
  ::close(theirs);
  EXPECT_EQ(reached.connections, 3) << "the connections were made: their far ends refused them";
  EXPECT_EQ(reached.bytes, 0u);
}

// The user's speech server is down and another account opens and closes its port every 50
// microseconds: the recogniser's uploads, which a session keeps making, never reach it.
TEST(SpeechOnASharedComputer, AnotherAccountRacingForTheSpeechPortReceivesNoAudio) {
  if (!other::available()) GTEST_SKIP() << other::skip_reason();
  int port = 0;
  const int probe = other::listen_at("127.0.0.1", port);
  ASSERT_GE(probe, 0);
  ::close(probe);
  other::RacingListener racer(port);
  ASSERT_TRUE(racer.started());
  const std::vector<float> speech(16000, 0.25f);
  WhisperServerClient whisper("http://127.0.0.1:" + std::to_string(port));
  int told = 0;
  for (int i = 0; i < 300; ++i) {
    auto heard = whisper.transcribe(speech);
    ASSERT_FALSE(heard.ok()) << i;
    if (platform::net::refused_port_in(heard.error())) ++told;
  }
  const auto tally = racer.stop();
  EXPECT_EQ(tally.bytes, 0u) << tally.connections << " connections taken";
  EXPECT_GE(static_cast<std::size_t>(told), tally.connections);
  EXPECT_GT(tally.rounds, 1u);
  std::printf("racing speech port: %zu rounds, %zu connections taken, %d uploads told\n", tally.rounds,
              tally.connections, told);
}
