// A chat server address on this computer where another account's program listens: the question,
// the transcript and the context probe never reach it, and the user reads why.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ai_providers/chat.h"
#include "ai_providers/context.h"
#include "platform/listeners.h"
#include "test_support/blind_check.h"
#include "test_support/other_account.h"

using namespace ai_providers;
namespace other = test_support::other_account;

TEST(ChatOnASharedComputer, AnotherAccountsPortGetsNoQuestionProbeOrModelListing) {
  if (!other::available()) GTEST_SKIP() << other::skip_reason();
  int port = 0;
  other::CountingServer theirs(other::listen_as_other("127.0.0.1", port));
  ASSERT_GT(port, 0);
  const std::string refusal = other::refusal(port);
  // The address as written, and as a name the connection has to look up.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const std::string base = "http://" + host + ":" + std::to_string(port) + "/v1";
    for (const auto kind : {ClientKind::OpenAi, ClientKind::Anthropic}) {
      ChatClientConfig cfg = chat_client_config("Test", base, "m1");
      cfg.api_key = "sk-test";
      auto made = new_chat_client(std::move(cfg), kind);
      ASSERT_TRUE(made.ok());
      ChatRequest request;
      request.messages.push_back({"Transcript: the launch date is secret", {}, ChatRole::System});
      request.messages.push_back({"Question: when do we launch?", {}, ChatRole::User});
      auto answer = made.value()->stream_chat(request, std::make_shared<std::atomic<bool>>(false), [](std::string) {});
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error().message(), "transport: " + refusal);
      auto models = made.value()->list_models();
      ASSERT_FALSE(models.ok());
      EXPECT_EQ(models.error().message(), "transport: " + refusal);
      EXPECT_EQ(context::probe_context_window(kind == ClientKind::Anthropic, base, "m1", "sk-test"), std::nullopt);
    }
  }
  EXPECT_EQ(theirs.connections(), 0);
}

namespace {

ChatRequest secret_question() {
  ChatRequest request;
  request.messages.push_back({"Transcript: the launch date is secret", {}, ChatRole::System});
  request.messages.push_back({"Question: when do we launch?", {}, ChatRole::User});
  return request;
}

std::unique_ptr<ChatProvider> client_for(int port) {
  ChatClientConfig cfg = chat_client_config("Test", "http://127.0.0.1:" + std::to_string(port) + "/v1", "m1");
  cfg.api_key = "sk-test";
  auto made = new_chat_client(std::move(cfg), ClientKind::OpenAi);
  return made.ok() ? std::move(made.value()) : nullptr;
}

}  // namespace

// The port is the other account's only from the moment after the check made before connecting:
// the connection reaches it, and the check of the connection's far end sends nothing on it.
TEST(ChatOnASharedComputer, APortTakenAfterTheFirstCheckIsAskedNothing) {
  if (!other::available()) GTEST_SKIP() << other::skip_reason();
  int port = 0;
  const int theirs = other::listen_as_other("127.0.0.1", port);
  ASSERT_GE(theirs, 0);
  test_support::BlindCheckScope blind;
  auto client = client_for(port);
  ASSERT_TRUE(client);
  auto answer = client->stream_chat(secret_question(), std::make_shared<std::atomic<bool>>(false), [](std::string) {});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), "transport: " + other::refusal(port));
  EXPECT_EQ(client->list_models().error().message(), "transport: " + other::refusal(port));
  const auto reached = other::take_waiting(theirs);
  ::close(theirs);
  EXPECT_EQ(reached.connections, 2) << "the connections were made: their far ends refused them";
  EXPECT_EQ(reached.bytes, 0u);
}

// Another account opens and closes the port every 50 microseconds, taking what comes in while
// open: in a thousand questions it receives not one byte, and every question that reached it
// tells the user so.
TEST(ChatOnASharedComputer, AnotherAccountRacingForThePortReceivesNothing) {
  if (!other::available()) GTEST_SKIP() << other::skip_reason();
  int port = 0;
  const int probe = other::listen_at("127.0.0.1", port);
  ASSERT_GE(probe, 0);
  ::close(probe);
  other::RacingListener racer(port);
  ASSERT_TRUE(racer.started());
  auto client = client_for(port);
  ASSERT_TRUE(client);
  const std::string refusal = "transport: " + other::refusal(port);
  const std::string unknown = "transport: " + platform::net::unknown_far_end_text(static_cast<std::uint16_t>(port));
  int told = 0, not_reached = 0;
  for (int i = 0; i < 1000; ++i) {
    auto answer = client->stream_chat(secret_question(), std::make_shared<std::atomic<bool>>(false), [](std::string) {});
    ASSERT_FALSE(answer.ok()) << i;
    const std::string& why = answer.error().message();
    if (why == refusal || why == unknown) {
      ++told;
    } else {
      ++not_reached;
      EXPECT_NE(why.find("onnect"), std::string::npos) << why;  // the port was closed: nothing there
    }
  }
  const auto tally = racer.stop();
  EXPECT_EQ(tally.bytes, 0u) << tally.connections << " connections taken";
  EXPECT_GE(static_cast<std::size_t>(told), tally.connections);
  EXPECT_GT(tally.rounds, 1u);
  std::printf("racing port: %zu rounds, %zu connections taken, %d questions told, %d found it closed\n", tally.rounds,
              tally.connections, told, not_reached);
}

// The user's chat server listens on every IPv4 address; another account's socket on "::" of the
// same port takes IPv6 connections only (IPV6_V6ONLY). The question and the model listing reach
// the user's server at 127.0.0.1, as a plain connection there would; the other account's socket
// gets nothing.
TEST(ChatOnASharedComputer, AnotherAccountsIPv6OnlySocketLeavesTheUsersServerReachable) {
  if (!other::available()) GTEST_SKIP() << other::skip_reason();
  int port = 0;
  other::CountingServer theirs(other::listen_as_other("::", port, true, true), R"({"data":[{"id":"theirs"}]})");
  ASSERT_GT(port, 0);
  other::CountingServer mine(other::listen_at("0.0.0.0", port), R"({"data":[{"id":"m1"}]})");
  auto client = client_for(port);
  ASSERT_TRUE(client);
  auto models = client->list_models();
  ASSERT_TRUE(models.ok()) << models.error().message();
  EXPECT_EQ(models.value(), std::vector<std::string>{"m1"});
  // The plain answer is no stream, but it came from the user's server: nothing was refused.
  auto answer = client->stream_chat(secret_question(), std::make_shared<std::atomic<bool>>(false), [](std::string) {});
  if (!answer.ok()) {
    EXPECT_FALSE(platform::net::refused_port_in(answer.error().message())) << answer.error().message();
  }
  EXPECT_EQ(mine.connections(), 2);
  EXPECT_EQ(theirs.connections(), 0);
}
