// The whisper.cpp server client and the routines the HTTP recogniser clients share: the WAV
// encoder, the multipart form builder and the transcript text cleaner.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "transcription/transcriber.h"

namespace transcription {

inline constexpr std::string_view kWhisperBoundary = "----cvlBoundary7f3a9c";
inline constexpr std::string_view kInferencePath = "/inference";
inline constexpr std::size_t kMaxResponseBytes = 10 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kWhisperRequestTimeout{60'000};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// A complete WAV file: 16-bit PCM, mono, 16 kHz, 44 + 2n bytes. Samples are clamped to -1..1,
// scaled by 32767 and truncated toward zero; NaN becomes 0.
std::string encode_wav_pcm16(std::span<const float> samples);

// A multipart/form-data body: the text fields in order, then the file part ("file",
// "audio.wav", "audio/wav") holding `wav`, then the close. Names and values are written as
// they are; a name or value that holds CR, LF or the boundary (which would forge or break
// parts) is refused with an error naming the field.
vq::Result<std::string, std::string> build_multipart_body(const FormFields& fields, std::string_view wav,
                                                          std::string_view boundary);

// Drops spans between (), [] and ** (first closer, no nesting; an opener without a closer
// stays) and collapses white space to single spaces, trimmed.
std::string clean_transcript_text(std::string_view text);

// Whether a language code may be sent to a speech service: 1..32 ASCII letters, digits,
// '-' or '_' (covers "en", "zh-CN", "auto" and names such as "English").
bool is_valid_language_code(std::string_view code);

// `address` with any "user:password@" part of its authority removed, for error texts.
std::string redact_url_userinfo(std::string_view address);

// Reads a recogniser's JSON answer ({"text": ...} or {"error": ...}, as whisper.cpp and
// OpenAI-style servers send): the cleaned text, or "{shown}: {JSON error}",
// "server error: {json}" or "no text field in response: {body}" (quoting a short excerpt).
vq::Result<std::string, std::string> read_transcription_answer(const std::string& shown, std::string_view body);

// Client of a whisper.cpp server: POSTs each utterance to "{base}/inference".
class WhisperServerClient final : public Transcriber {
 public:
  // Removes every trailing "/" of `base_url` (nothing else) and appends "/inference".
  explicit WhisperServerClient(std::string_view base_url);
  ~WhisperServerClient() override;
  WhisperServerClient(const WhisperServerClient&) = delete;
  WhisperServerClient& operator=(const WhisperServerClient&) = delete;

  const std::string& inference_url() const { return inference_url_; }
  const std::optional<std::string>& language() const { return language_; }

  // Sets the language code sent with each request. A code that is not a plain token
  // (see is_valid_language_code) is refused: "invalid language code '{}'".
  vq::Result<void, std::string> set_language(std::string code);

  // Overall time limit of each request (connect, send, wait, read); 60 s unless changed.
  void set_request_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

  // Error texts: "{address}: {description}" (transport, status >= 400, read, JSON),
  // "server error: {json}" and "no text field in response: {body}".
  vq::Result<std::string, std::string> transcribe(std::span<const float> samples) override;
  // The request in flight ends within about a second ("{address}: cancelled").
  void cancel() override { cancelled_.store(true); }
  Failure last_failure() const override { return last_failure_; }
  // Asks "{base}/health", which the server answers (ready or still loading its model) without
  // waiting for a recognition in progress.
  std::optional<bool> service_answers(std::chrono::milliseconds limit) override;

 private:
  std::atomic<bool> cancelled_{false};
  Failure last_failure_ = Failure::None;
  struct Agent;
  std::string inference_url_;
  std::string health_url_;
  std::optional<std::string> language_;
  std::chrono::milliseconds timeout_ = kWhisperRequestTimeout;
  std::unique_ptr<Agent> agent_;
};

}  // namespace transcription
