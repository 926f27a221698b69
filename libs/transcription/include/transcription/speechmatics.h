// Client of the Speechmatics real-time service: one WebSocket session per utterance
// (StartRecognition, the audio as 32-bit float chunks, EndOfStream, then the final transcript
// segments until EndOfTranscript).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "transcription/transcriber.h"

namespace transcription {

inline constexpr std::size_t kSpeechmaticsChunkSamples = 4096;

// The StartRecognition message for a language and model (the model only when not empty);
// keys sorted by name.
std::string speechmatics_start_message(std::string_view language, std::string_view model);

// The user's text for an "Error" message of the service.
std::string speechmatics_error_text(std::string_view type, std::string_view reason);

class SpeechmaticsClient final : public Transcriber {
 public:
  // An empty key is refused ("a Speechmatics API key is required"); the address must be
  // wss:// (or ws:// for this computer).
  static vq::Result<std::unique_ptr<SpeechmaticsClient>, std::string> create(std::string_view base_url,
                                                                             std::string api_key,
                                                                             std::string_view language,
                                                                             std::string_view model);

  const std::string& address() const { return address_; }
  const std::string& language() const { return language_; }
  const std::string& model() const { return model_; }

  // Time limits: connecting (all resolved addresses together), each read or write, and the
  // whole session, after which the call fails whatever the service still sends.
  void set_time_limits(std::chrono::milliseconds connect, std::chrono::milliseconds io,
                       std::chrono::milliseconds session) {
    connect_timeout_ = connect;
    io_timeout_ = io;
    session_limit_ = session;
  }

  // Tests: trust the authorities in this PEM file besides the system's.
  void trust_extra_authorities_for_tests(std::string pem_file) { extra_ca_file_ = std::move(pem_file); }

  // One complete session. An empty utterance is an empty text without any connection. A
  // session that ends before "EndOfTranscript" fails; so does one that outlasts its limit.
  vq::Result<std::string, std::string> transcribe(std::span<const float> samples) override;
  // The session in flight ends within about 50 ms ("Speechmatics request cancelled").
  void cancel() override { cancelled_->store(true); }
  Failure last_failure() const override { return last_failure_; }

 private:
  SpeechmaticsClient() = default;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  Failure last_failure_ = Failure::None;
  std::string address_;
  std::string key_;
  std::string language_;
  std::string model_;
  std::optional<std::string> extra_ca_file_;
  std::chrono::milliseconds connect_timeout_{10'000};
  std::chrono::milliseconds io_timeout_{30'000};
  std::chrono::milliseconds session_limit_{60'000};
};

}  // namespace transcription
