// The chat client for OpenAI-compatible chat-completions servers (OpenAI, Gemini, Groq,
// OpenRouter, Ollama, LM Studio, llama.cpp).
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

namespace ai_providers::openai {

class OpenAiChatClient final : public ChatProvider {
 public:
  // Built through new_chat_client, which applies the endpoint policy first.
  explicit OpenAiChatClient(ChatClientConfig config);
  ~OpenAiChatClient() override;

  vq::Result<ChatReply, ProviderError> stream_chat(const ChatRequest& request, const CancelFlag& cancel,
                                                   const DeltaCallback& on_delta) override;
  vq::Result<std::vector<std::string>, ProviderError> list_models() override;
  const ChatClientConfig& config() const override { return config_; }

 private:
  ChatClientConfig config_;
  std::unique_ptr<http::Agent> agent_;
};

// One message as the chat-completions API takes it.
nlohmann::json chat_message_json(const ChatMessage& message);

// The request body of stream_chat (as a JSON value; written compactly with sorted keys).
nlohmann::json chat_request_json(const ChatRequest& request, const std::string& model);

struct ChunkResult {
  std::optional<std::string> fragment;
  std::optional<std::string> finish_reason;
  // The model refused: its explanation (the delta's "refusal") is the fragment.
  bool refusal = false;
};
// One data payload: its text fragment and finish reason, or a Parse / Provider error.
vq::Result<ChunkResult, ProviderError> parse_chat_chunk(std::string_view payload);

}  // namespace ai_providers::openai
