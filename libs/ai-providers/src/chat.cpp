/*
 * Builds the chat client a configuration asks for and words its failures for the user.
 * new_chat_client checks the address, then the key, and only then moves the config into an
 * Anthropic or OpenAI client. For a finished reply, reply_shortfall finds why it falls short of an
 * answer and shortfall_text gives the sentence for that reason. Nothing here keeps state between
 * calls, and failures travel as ProviderError values whose kind picks the wording in message().
 */
#include "ai_providers/chat.h"

#include "ai_providers/anthropic.h"
#include "ai_providers/openai.h"
#include "client_common.h"
#include "platform/redact.h"
#include "platform/utf8.h"
#include "settings/endpoint.h"

namespace ai_providers {

std::string ProviderError::message() const {
  switch (kind_) {
    case Kind::Configuration:
      return "configuration: " + text_;
    case Kind::Http:
      return "HTTP " + std::to_string(status_) + ": " + text_;
    case Kind::Transport:
      return "transport: " + text_;
    case Kind::Provider:
      return "provider error: " + text_;
    case Kind::Parse:
      return "The server's answer was broken: " + text_;
    case Kind::Cancelled:
      return "cancelled";
    case Kind::Message:
      return text_;
    case Kind::CutOff:
      return "The answer was cut off: " + text_;
  }
  return text_;
}

std::string fmt_provider_error(const ProviderError& e) { return e.message(); }

// Whole seconds are shown as seconds and anything else in milliseconds: 30000 gives "30 seconds",
// 1500 gives "1500 ms".
std::string stall_text(bool text_started, std::chrono::milliseconds limit) {
  const std::string span = limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " seconds"
                                                     : std::to_string(limit.count()) + " ms";
  return std::string("The AI ") + (text_started ? "stopped sending text" : "did not start answering") + " for " + span +
         ", so this answer was stopped. Try again, or check the provider.";
}

// The stop reason outranks the text, so a reply that stopped with "length" and holds no text is a
// LengthLimit, not NoText. A reason not listed here decides nothing, and the text check below has
// the last word.
ReplyShortfall reply_shortfall(const ChatReply& reply) {
  if (reply.stop_reason) {
    const std::string& r = *reply.stop_reason;
    if (r == "length" || r == "max_tokens") return ReplyShortfall::LengthLimit;
    if (r == "content_filter") return ReplyShortfall::ContentFilter;
    if (r == "refusal") return ReplyShortfall::Refusal;
  }
  // A reply of nothing but white space counts as one without text.
  if (platform::utf8::trim_white_space(reply.text, platform::utf8::Reading::Loose).empty()) return ReplyShortfall::NoText;
  return ReplyShortfall::None;
}

std::string_view shortfall_text(ReplyShortfall s) {
  switch (s) {
    case ReplyShortfall::None:
      return {};
    case ReplyShortfall::LengthLimit:
      return kCutShortText;
    case ReplyShortfall::ContentFilter:
      return kFilteredText;
    case ReplyShortfall::Refusal:
      return kRefusedText;
    case ReplyShortfall::NoText:
      return kNoTextText;
  }
  return {};
}

bool reached_length_limit(const ChatReply& reply) { return reply_shortfall(reply) == ReplyShortfall::LengthLimit; }

ChatClientConfig chat_client_config(std::string name, std::string base_url, std::string model) {
  ChatClientConfig c;
  c.name = std::move(name);
  c.base_url = std::move(base_url);
  c.model = std::move(model);
  return c;
}

namespace detail {

// C0 controls, DEL and the C1 controls (U+0080..U+009F, encoded as C2 80..C2 9F).
bool has_control_characters(std::string_view s) { return platform::utf8::contains_control(s); }

std::optional<ProviderError> refuse_unsafe_key(const std::optional<std::string>& key) {
  if (!key || !has_control_characters(*key)) return std::nullopt;
  return ProviderError::configuration(
      "the API key contains control characters (such as a line break); enter it again in Providers.");
}

}  // namespace detail

vq::Result<std::unique_ptr<ChatProvider>, ProviderError> new_chat_client(ChatClientConfig config, ClientKind kind) {
  // The check is told only whether a key is set, not the key itself. Both checks read config, so
  // they must stay ahead of the std::move calls that empty it.
  auto policy = settings::check_http_url(config.base_url, config.api_key.has_value());
  if (!policy.ok()) return vq::fail(ProviderError::configuration(policy.error()));
  // A key with a line break or other control character would corrupt the request headers;
  // refuse it before anything is sent (the key itself is never quoted).
  if (auto refusal = detail::refuse_unsafe_key(config.api_key)) return vq::fail(std::move(*refusal));
  std::unique_ptr<ChatProvider> client;
  if (kind == ClientKind::Anthropic) {
    client = std::make_unique<anthropic::AnthropicClient>(std::move(config));
  } else {
    client = std::make_unique<openai::OpenAiChatClient>(std::move(config));
  }
  return client;
}

// Without a key there is nothing to hide and the text is copied unchanged.
std::string redact_key(std::string_view text, const std::optional<std::string>& key) {
  return key ? platform::redact_secret(text, *key) : std::string(text);
}

// Exactly one slash joins the parts: "host/v1//" and "models" give "host/v1/models". The path must
// come without a leading slash, because only the base's slashes are removed.
std::string join_endpoint(std::string_view base_url, std::string_view path) {
  std::string_view base = settings::trim_white_space(base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += '/';
  out += path;
  return out;
}

}  // namespace ai_providers
