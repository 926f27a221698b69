// A client whose worker is replaced is cancelled from another thread: the request in flight
// ends at once with an error instead of holding its connection until the service answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "transcription/openai_transcribe.h"
#include "transcription/speechmatics.h"
#include "test_support/loopback_ports.h"
#include "transcription/whisper_client.h"

using namespace transcription;
using namespace std::chrono_literals;

namespace {

// A loopback port that takes connections (the kernel completes them) and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = test_support::listen_loopback(port_, 8);
    EXPECT_GE(fd_, 0);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Runs transcribe on another thread, cancels it after `after`, and returns the result with
// how long the call lasted after the cancel.
std::pair<vq::Result<std::string, std::string>, std::chrono::milliseconds> cancel_in_flight(
    Transcriber& client, std::chrono::milliseconds after, bool expect_pending = true) {
  std::vector<float> samples(16000, 0.1f);
  auto call = std::async(std::launch::async, [&] { return client.transcribe(samples); });
  const auto status = call.wait_for(after);
  if (expect_pending) EXPECT_EQ(status, std::future_status::timeout);  // the service is silent
  auto t0 = std::chrono::steady_clock::now();
  client.cancel();
  auto result = call.get();
  return {std::move(result), std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)};
}

}  // namespace

TEST(Cancel, AWhisperRequestEndsSoonAfterTheCancelAndLaterCallsFailAtOnce) {
  SilentListener server;
  WhisperServerClient client("http://127.0.0.1:" + std::to_string(server.port()));
  auto [result, took] = cancel_in_flight(client, 300ms);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), client.inference_url() + ": cancelled");
  EXPECT_LT(took, 10000ms);  // the client's own limits are 30 s and more
  auto again = client.transcribe(std::vector<float>(160, 0.0f));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), client.inference_url() + ": cancelled");
}

TEST(Cancel, AnOpenAiStyleRequestEndsSoonAfterTheCancel) {
  SilentListener server;
  auto client = OpenAiTranscriptionClient::create("http://127.0.0.1:" + std::to_string(server.port()) + "/v1",
                                                  "whisper-1", std::string("sk-test-key-123456"));
  ASSERT_TRUE(client.ok()) << client.error();
  auto [result, took] = cancel_in_flight(*client.value(), 300ms);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), client.value()->transcription_url() + ": cancelled");
  EXPECT_LT(took, 10000ms);  // the client's own limits are 30 s and more
}

TEST(Cancel, ASpeechmaticsSessionEndsWithinMilliseconds) {
  SilentListener server;
  // At several moments of the opening (connect, the handshake's write and its read): a cancel
  // between two steps of the handshake must not be lost until the 30 s read limit. The bound is
  // far below the client's own limits (10 s to connect, 30 s for each read).
  for (auto after : {0ms, 1ms, 2ms, 5ms, 10ms, 20ms, 50ms, 300ms}) {
    auto client = SpeechmaticsClient::create("ws://127.0.0.1:" + std::to_string(server.port()) + "/v2", "key-123456",
                                             "en", "");
    ASSERT_TRUE(client.ok()) << client.error();
    auto [result, took] = cancel_in_flight(*client.value(), after, /*expect_pending=*/after > 0ms);
    ASSERT_FALSE(result.ok()) << after.count() << " ms";
    EXPECT_EQ(result.error(), "Speechmatics request cancelled") << after.count() << " ms";
    EXPECT_LT(took, 8000ms) << after.count() << " ms";
  }
}
