// A chat server address on this computer where another account's program listens: the question,
// the transcript and the context probe never reach it, and the user reads why.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "ai_providers/chat.h"
#include "ai_providers/context.h"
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
