// Client of OpenAI-style transcription endpoints (OpenAI, Groq, local servers on that path):
// POSTs each utterance as a WAV file in a multipart form to "{base}/audio/transcriptions".
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "transcription/transcriber.h"

namespace transcription {

inline constexpr std::string_view kOpenAiBoundary = "----cvlBoundaryOpenAi5d1e";
inline constexpr std::string_view kTranscriptionsPath = "/audio/transcriptions";
inline constexpr std::size_t kMaxErrorMessageBytes = 500;

// The text a client returns when an API key cannot go into a request header.
inline constexpr std::string_view kUnsendableKey = "the API key has characters that cannot be sent";

// True when "Bearer {key}" holds a byte below 32 other than tab, or 127.
bool key_has_unsendable_bytes(std::string_view key);

// An error text fit to show and log: user information of any address in it replaced and
// every occurrence of the key replaced by "[redacted]".
std::string scrub_error_text(std::string_view text, const std::optional<std::string>& key);

class OpenAiTranscriptionClient final : public Transcriber {
 public:
  // An empty key counts as none. The address must pass the HTTP address rule (a key never
  // travels over plain http:// to another computer); its refusal text is the error.
  static vq::Result<std::unique_ptr<OpenAiTranscriptionClient>, std::string> create(
      std::string_view base_url, std::string model, std::optional<std::string> api_key);
  ~OpenAiTranscriptionClient() override;
  OpenAiTranscriptionClient(const OpenAiTranscriptionClient&) = delete;
  OpenAiTranscriptionClient& operator=(const OpenAiTranscriptionClient&) = delete;

  // Replaces the language code sent with each request. A code that is not a plain token
  // would go into the form verbatim and is refused: "invalid language code '{}'".
  vq::Result<void, std::string> with_language(std::string code);

  const std::string& transcription_url() const { return url_; }
  const std::string& model() const { return model_; }
  const std::optional<std::string>& language() const { return language_; }
  bool has_key() const { return key_.has_value(); }

  // Tests: trust the authorities in this PEM file besides the system's (for a loopback TLS
  // server with a certificate made at test time).
  void trust_extra_authorities_for_tests(std::string pem_file) { extra_ca_file_ = std::move(pem_file); }
  // Tests: the numeric addresses, in order, that the host name resolves to (no proxy is used).
  void resolve_for_tests(std::vector<std::string> addresses) { resolve_addresses_ = std::move(addresses); }
  // Time limits of one request: connecting (every resolved address within it) and the whole.
  void set_time_limits(std::chrono::milliseconds connect, std::chrono::milliseconds overall) {
    connect_timeout_ = connect;
    timeout_ = overall;
  }

  // Error texts (keys and user information redacted): "{address}: {description}" (no answer),
  // "{description}" (the answer could not be read), "HTTP {status}: {message}" (message cut to
  // 500 bytes), "bad response: {parser message}", "no text field in response: {body}".
  vq::Result<std::string, std::string> transcribe(std::span<const float> samples) override;
  // The request in flight ends within about a second ("{address}: cancelled").
  void cancel() override { cancelled_.store(true); }
  Failure last_failure() const override { return last_failure_; }

 private:
  std::atomic<bool> cancelled_{false};
  Failure last_failure_ = Failure::None;
  OpenAiTranscriptionClient() = default;
  struct Agent;
  std::string url_;
  std::string model_;
  std::optional<std::string> language_;
  std::optional<std::string> key_;
  std::optional<std::string> extra_ca_file_;
  std::optional<std::vector<std::string>> resolve_addresses_;
  std::chrono::milliseconds timeout_{60'000};
  std::chrono::milliseconds connect_timeout_{10'000};
  std::unique_ptr<Agent> agent_;
};

}  // namespace transcription
