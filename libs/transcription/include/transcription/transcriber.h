// The speech-to-text interface every recogniser client implements, and the factory the live
// pipeline asks for one client per side.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/result.h"

namespace transcription {

// How a transcribe() call failed, as far as the caller's next step goes. A service that cannot be
// reached, does not answer in time or answers with a server error (5xx, 429) may transcribe the
// same audio a moment later; one that refused the request itself (a 4xx, an answer it cannot
// read) will refuse it again; a cancelled call was given up by its caller.
enum class Failure : std::uint8_t { None, Unreachable, TimedOut, ServerError, Refused, Cancelled, Other };

// Whether a failure of this kind is worth the same request again later.
inline bool failure_is_transient(Failure f) {
  return f == Failure::Unreachable || f == Failure::TimedOut || f == Failure::ServerError;
}

// One speech-to-text client. Owned by one holder and called by one thread at a time; a failed
// call leaves it usable for the next one. Nothing is retried inside a client.
class Transcriber {
 public:
  virtual ~Transcriber() = default;
  // Transcribes one utterance of 16 kHz mono samples (full scale 1.0) into text, possibly
  // empty, or an error text naming the service. Blocks until the service answers or fails.
  virtual vq::Result<std::string, std::string> transcribe(std::span<const float> samples) = 0;
  // Gives up: a call in flight ends soon with an error, and so does every later call. The one
  // operation that may be called from another thread while transcribe runs (the live pipeline
  // cancels a worker it replaces, so that nothing keeps a connection open behind its back).
  virtual void cancel() {}
  // The kind of the last call's failure (None after a success). A client that cannot tell says
  // Other: its failures are not tried again.
  virtual Failure last_failure() const { return Failure::Other; }
  // Whether the service answers at all, asked with a request that needs no recognition and
  // given `limit`: true when it answers anything, false when it does not answer in time or
  // cannot be reached, nothing when this client cannot tell. A service that is slow to
  // recognise (loading its model, a busy machine) still answers; a stopped or cut-off one does
  // not. May be called from any thread, on a client no one else uses.
  virtual std::optional<bool> service_answers(std::chrono::milliseconds limit) {
    (void)limit;
    return std::nullopt;
  }
};

using TranscriberPtr = std::unique_ptr<Transcriber>;
using MakeResult = vq::Result<TranscriberPtr, std::string>;

// Makes a fresh client on every call. Callable from any thread, any number of times; a call
// does not change the factory. Shared by reference counting.
class TranscriberFactory {
 public:
  virtual ~TranscriberFactory() = default;
  virtual MakeResult make_transcriber() const = 0;
};

using SharedTranscriberFactory = std::shared_ptr<const TranscriberFactory>;

// A factory over a callable (which must itself be safe to call from several threads).
class FunctionTranscriberFactory final : public TranscriberFactory {
 public:
  explicit FunctionTranscriberFactory(std::function<MakeResult()> make) : make_(std::move(make)) {}
  MakeResult make_transcriber() const override { return make_(); }

 private:
  std::function<MakeResult()> make_;
};

inline SharedTranscriberFactory make_factory(std::function<MakeResult()> make) {
  return std::make_shared<FunctionTranscriberFactory>(std::move(make));
}

}  // namespace transcription
