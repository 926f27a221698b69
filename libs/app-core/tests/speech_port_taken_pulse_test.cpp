// The user's speech server is down and another account opens and closes its port every 50
// microseconds while a session runs: no audio of the meeting reaches it, and the session's
// health says why (not only "decode failed" in the log).
#include <gtest/gtest.h>
#include <unistd.h>

#include "live_pulse_support.h"
#include "test_support/other_account.h"

using namespace app_core::live;
using namespace std::chrono_literals;
using live_pulse::LivePulse;

TEST_F(LivePulse, AnotherAccountRacingForTheSpeechPortGetsNoAudioAndTheSessionSaysSo) {
  namespace other = test_support::other_account;
  if (!other::available()) GTEST_SKIP() << other::skip_reason();
  int port = 0;
  const int probe = other::listen_at("127.0.0.1", port);
  ASSERT_GE(probe, 0);
  ::close(probe);
  other::RacingListener racer(port);
  ASSERT_TRUE(racer.started());
  stt_url_ = "http://127.0.0.1:" + std::to_string(port);

  const std::string talk = turn("other", "what is the budget for next quarter", 0.8);
  live_pulse::PlayLoop speaking("virt_speaker", talk);
  auto lines = std::make_shared<LineChannel>();
  auto started = start_live_pipeline(live_config(), lines, audio_capture::make_system_backend());
  ASSERT_TRUE(started.ok()) << started.error().message();
  LivePipeline p = std::move(started).value();
  const std::string taken = speech_port_taken_text(static_cast<std::uint16_t>(port));
  // Uploads that find the port closed fail plainly; the first one that reaches their socket is
  // refused on its connection, and the session says so.
  const bool told = test_support::wait_until(
      [&] {
        const auto s = live_notice_summary(p);
        return s.worst == 2 && s.text.find(taken) != std::string::npos;
      },
      180s);
  speaking.stop();
  const std::string events = live_pulse::describe_events(p);
  auto stats = stop_live_pipeline(std::move(p));
  const auto tally = racer.stop();
  EXPECT_TRUE(told) << events;
  EXPECT_EQ(tally.bytes, 0u) << tally.connections << " connections taken";
  EXPECT_GT(stats.stt_errors, 0u);
  std::printf("racing speech port in a session: %zu rounds, %zu connections taken, %llu decode errors\n", tally.rounds,
              tally.connections, static_cast<unsigned long long>(stats.stt_errors));
}
