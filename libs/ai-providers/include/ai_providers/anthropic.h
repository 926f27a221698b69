// The chat client for the Anthropic Messages API (version "2023-06-01").
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai_providers/chat.h"

namespace ai_providers::http {
class Agent;
}

namespace ai_providers::anthropic {

inline constexpr const char* kApiVersion = "2023-06-01";

class AnthropicClient final : public ChatProvider {
 public:
  // Built through new_chat_client, which applies the endpoint policy first.
  explicit AnthropicClient(ChatClientConfig config);
  ~AnthropicClient() override;

  vq::Result<ChatReply, ProviderError> stream_chat(const ChatRequest& request, const CancelFlag& cancel,
                                                   const DeltaCallback& on_delta) override;
  vq::Result<std::vector<std::string>, ProviderError> list_models() override;
  const ChatClientConfig& config() const override { return config_; }

 private:
  ChatClientConfig config_;
  std::unique_ptr<http::Agent> agent_;
};

// The request body of stream_chat: system messages joined into "system", 2048 tokens when
// the request sets no cap, no temperature.
nlohmann::json messages_request_json(const ChatRequest& request, const std::string& model);

// Media type and data of a base64 data URL, or nothing when it is not one.
struct ImageSource {
  std::string media_type;
  std::string data;
};
std::optional<ImageSource> parse_data_url(std::string_view url);

}  // namespace ai_providers::anthropic
