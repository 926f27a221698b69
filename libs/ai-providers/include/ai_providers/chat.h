// One chat call's input and result, a chat client's settings, the client interface shared by
// the OpenAI-compatible and Anthropic clients, and their error type.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace ai_providers {

enum class ChatRole : std::uint8_t { System = 0, User = 1, Assistant = 2 };

struct ChatMessage {
  std::string content;
  // Each image is a data URL ("data:image/jpeg;base64,...").
  std::vector<std::string> images;
  ChatRole role = ChatRole::User;
};

struct ChatRequest {
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
};

struct ChatReply {
  std::string text;
  std::optional<std::string> stop_reason;
};

struct ChatClientConfig {
  std::string name;
  std::string base_url;
  std::string model;
  std::optional<std::string> api_key;
  std::chrono::milliseconds timeout{std::chrono::seconds(300)};
  // An answer that sends no text for this long is stopped as stalled, however many bytes come
  // meanwhile (empty deltas, keep-alive comments): before its first text, and between two texts.
  // Zero turns a limit off.
  std::chrono::milliseconds first_text_limit{std::chrono::seconds(90)};
  std::chrono::milliseconds between_text_limit{std::chrono::seconds(20)};
};

// The error of every chat client operation; message() is the text the user reads.
class ProviderError {
 public:
  // CutOff: the stream ended (closed, broke or reached the answer size cap) before the protocol's
  // own end of the answer; the text delivered so far is all there is.
  enum class Kind { Configuration, Http, Transport, Provider, Parse, Cancelled, Message, CutOff };

  static ProviderError configuration(std::string text) { return {Kind::Configuration, 0, std::move(text)}; }
  static ProviderError http(std::uint16_t status, std::string text) { return {Kind::Http, status, std::move(text)}; }
  static ProviderError transport(std::string text) { return {Kind::Transport, 0, std::move(text)}; }
  static ProviderError provider(std::string text) { return {Kind::Provider, 0, std::move(text)}; }
  static ProviderError parse(std::string text) { return {Kind::Parse, 0, std::move(text)}; }
  static ProviderError cancelled() { return {Kind::Cancelled, 0, {}}; }
  static ProviderError plain(std::string text) { return {Kind::Message, 0, std::move(text)}; }
  static ProviderError cut_off(std::string reason) { return {Kind::CutOff, 0, std::move(reason)}; }

  Kind kind() const { return kind_; }
  // The HTTP status of an Http error (0 otherwise).
  std::uint16_t status() const { return status_; }
  // The payload text (empty for Cancelled).
  const std::string& text() const { return text_; }
  // The display text: "configuration: {}", "HTTP {}: {}", "transport: {}", ...; a broken answer
  // and a cut-off one say so in plain words ("The server's answer was broken: {}").
  std::string message() const;

  bool operator==(const ProviderError&) const = default;

  ProviderError() = default;

 private:
  ProviderError(Kind k, std::uint16_t s, std::string t) : kind_(k), status_(s), text_(std::move(t)) {}
  Kind kind_ = Kind::Message;
  std::uint16_t status_ = 0;
  std::string text_;
};

std::string fmt_provider_error(const ProviderError& e);

// "The AI did not start answering for 90 seconds, so this answer was stopped. ..." (or "stopped
// sending text"): the text of an answer stopped for sending no text.
std::string stall_text(bool text_started, std::chrono::milliseconds limit);

// How a reply that ended by the protocol's own end but is not a whole answer is said. The texts
// are the error of the answer's entry, the page's mark of the saved answer ("The answer was cut
// short: " becomes "(Cut short: ...)") and the message of `velquin-dev ask`.
// The model stopped at its answer length limit (the request's max_tokens).
inline constexpr std::string_view kCutShortText = "The answer was cut short: the model reached its answer length limit.";
// The provider's content filter stopped the answer (chat completions' finish reason "content_filter").
inline constexpr std::string_view kFilteredText = "The answer was cut short: the provider's content filter stopped it.";
// The model declined to go on (the Messages API's stop reason "refusal").
inline constexpr std::string_view kRefusedText = "The answer was cut short: the model refused to answer.";
// The reply ended as a whole answer does, with no text in it.
inline constexpr std::string_view kNoTextText = "The model returned no text.";

// Why a reply that ended normally is still not a whole answer.
enum class ReplyShortfall { None, LengthLimit, ContentFilter, Refusal, NoText };

// The chat-completions finish reason "length" or the Messages API's stop reason "max_tokens" gives
// LengthLimit, "content_filter" ContentFilter, "refusal" Refusal; otherwise a reply whose text is
// only white space gives NoText. Such a reply is all the model sent, but not the whole answer.
ReplyShortfall reply_shortfall(const ChatReply& reply);
// The text of a shortfall (empty for None).
std::string_view shortfall_text(ReplyShortfall s);

// Whether a whole reply was stopped by the model at its length limit.
bool reached_length_limit(const ChatReply& reply);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using DeltaCallback = std::function<void(std::string)>;

// A chat backend. Both operations block the calling thread; a client is used by one thread
// at a time but may be handed to another.
class ChatProvider {
 public:
  virtual ~ChatProvider() = default;
  // Streams one answer; on_delta receives every non-empty fragment as it arrives. Setting
  // *cancel stops the answer promptly (the transfer is aborted) with Cancelled.
  virtual vq::Result<ChatReply, ProviderError> stream_chat(const ChatRequest& request, const CancelFlag& cancel,
                                                           const DeltaCallback& on_delta) = 0;
  virtual vq::Result<std::vector<std::string>, ProviderError> list_models() = 0;
  virtual const ChatClientConfig& config() const = 0;
};

enum class ClientKind { OpenAi, Anthropic };

// name, base_url and model copied; no key; 300 s timeout.
ChatClientConfig chat_client_config(std::string name, std::string base_url, std::string model);

// Checks the address against the endpoint policy (told whether a key is held) and refuses a key
// with control characters; then builds the client of the given kind.
vq::Result<std::unique_ptr<ChatProvider>, ProviderError> new_chat_client(ChatClientConfig config,
                                                                         ClientKind kind = ClientKind::OpenAi);

// Replaces every occurrence of a key of 4 bytes or more by "[redacted]".
std::string redact_key(std::string_view text, const std::optional<std::string>& key);

// Trims base_url, drops every trailing "/", then appends "/" and path.
std::string join_endpoint(std::string_view base_url, std::string_view path);

}  // namespace ai_providers
