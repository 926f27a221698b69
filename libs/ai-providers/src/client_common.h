// What the two chat clients share: the HTTP agent, the streamed-reply reader, error answers
// and body writing.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai_providers/chat.h"
#include "http.h"

namespace ai_providers::detail {

inline constexpr std::size_t kMaxBodyBytes = 10 * 1024 * 1024;
inline constexpr std::size_t kMaxErrorMessageBytes = 500;
// The longest line of an event stream; a server that sends more without a line break is refused.
inline constexpr std::size_t kMaxEventLineBytes = 4 * 1024 * 1024;
// The longest answer text: far above any real answer (the asks cap replies at a few thousand
// tokens), so a server that streams without end is stopped with bounded memory.
inline constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

// What one data payload of a stream means to a client.
struct PayloadOutcome {
  std::optional<std::string> fragment;
  std::optional<std::string> stop_reason;
  // The end mark: the answer is whole and nothing after it is read.
  bool end = false;
  // The answer is whole (an OpenAI-style finish reason) though the stream may go on to its end mark.
  bool complete = false;
  std::optional<ProviderError> error;
};
using PayloadInterpreter = std::function<PayloadOutcome(std::string_view payload)>;

// True when the text holds a C0 or C1 control character or DEL.
bool has_control_characters(std::string_view s);

// The Configuration error for a key with control characters (which would corrupt the request
// headers), or nothing for a usable key.
std::optional<ProviderError> refuse_unsafe_key(const std::optional<std::string>& key);

// Compact JSON with keys in ascending byte order; invalid UTF-8 is replaced, never thrown on.
std::string body_text(const nlohmann::json& body);

// The message of an error answer: "error"."message" of a JSON body or the trimmed body,
// redacted, cut at 500 bytes (on a character boundary) plus "...".
std::string error_message_from_body(std::string_view body, const std::optional<std::string>& key);

// Reads a 2xx event-stream body as it arrives: splits it into lines (each at most
// kMaxEventLineBytes) and hands every data payload to `interpret`, collecting the reply (at most
// kMaxAnswerBytes of text). A stream that ends before the protocol says the answer is whole is a
// cut-off answer, wherever its bytes stop: between events or inside one.
class EventReader {
 public:
  EventReader(const std::optional<std::string>& key, const CancelFlag& cancel, const DeltaCallback& on_delta,
              const PayloadInterpreter& interpret)
      : key_(key), cancel_(cancel), on_delta_(on_delta), interpret_(interpret) {}

  // A piece of the body; false once the stream is over (end mark or failure).
  bool feed(std::string_view bytes);
  // The body is complete: a last line without its line break still counts (one that does not
  // parse was cut inside). Unless the answer is whole, failure becomes a cut-off.
  void finish();
  // The body broke off (a transport failure after the head): a cut-off unless the answer is
  // whole. `detail` is the transport's own text, already redacted.
  void broke_off(const std::string& detail);

  ChatReply reply;
  std::optional<ProviderError> failure;
  bool ended = false;
  // An end mark or a finish reason was seen: the answer is whole.
  bool complete = false;

 private:
  // `last`: the line the body ended in, without its line break.
  bool handle_line(std::string_view raw, bool last);

  const std::optional<std::string>& key_;
  const CancelFlag& cancel_;
  const DeltaCallback& on_delta_;
  const PayloadInterpreter& interpret_;
  std::string line_;
};

// The payload interpreters of the two chat protocols.
PayloadOutcome openai_chat_payload(std::string_view payload);
PayloadOutcome anthropic_event_payload(std::string_view payload);

// Parses JSON a server sent: deeper than platform::json::kMaxDepth is refused before parsing.
// The parser's error can quote much of the input: callers redact it, then cut it to an excerpt.
vq::Result<nlohmann::json, std::string> parse_server_json(std::string_view text);

// The user's Parse error for a broken answer: `what` in plain words ("one of its events is not
// valid JSON."); the parser's own text goes to the diagnostic events only, redacted and cut.
ProviderError broken_answer(std::string what, std::string_view parser_text, const std::optional<std::string>& key);

// Cut-off texts: the server closed the stream early; the transport broke off; the size cap.
ProviderError cut_off_closed();
ProviderError cut_off_broken(const std::string& detail);
ProviderError cut_off_too_long();

// Sends the request and, for a 2xx answer, reads the body as server-sent events line by line,
// handing each data payload to interpret. Any other status becomes an Http error.
vq::Result<ChatReply, ProviderError> stream_events(http::Agent& agent, http::Request request,
                                                   const std::optional<std::string>& key, const CancelFlag& cancel,
                                                   const DeltaCallback& on_delta,
                                                   const PayloadInterpreter& interpret);

// A JSON parse error's text (redacted: readers quote the bad input).
std::string parse_error_text(const nlohmann::json::parse_error& e, const std::optional<std::string>& key);

// GET of a model list: the ids of "data"[*]."id" in order.
vq::Result<std::vector<std::string>, ProviderError> fetch_model_ids(http::Agent& agent, http::Request request,
                                                                    const std::optional<std::string>& key);

}  // namespace ai_providers::detail
