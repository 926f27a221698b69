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

// What a reply that came in one JSON piece (a server that does not stream) holds: the answer
// text and its stop reason, the server's error, or nothing a client reads as an answer.
struct WholeReply {
  std::optional<std::string> text;
  std::optional<std::string> stop_reason;
  std::optional<ProviderError> error;
};
using WholeReplyReader = std::function<WholeReply(const nlohmann::json& doc)>;

// How one protocol's answers are read: as an event stream, or whole.
struct AnswerReading {
  PayloadInterpreter payload;
  WholeReplyReader whole;
};

// The time limits on answer text (ChatClientConfig's); zero turns one off.
struct TextLimits {
  std::chrono::milliseconds first{0};
  std::chrono::milliseconds between{0};
};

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

// How an error answer (status outside 200..299) is read to the user: the body's message; for a
// body that says nothing, the status's own name ("Not Found"); for a web page (a proxy's or a
// login page), the status's name and what it means rather than the page's markup; for a body
// over 10 MiB, the status's name and that it was not read. `content_type` as the server sent it.
std::string http_error_text(long status, std::string_view content_type, std::string_view body, bool too_large,
                            const std::optional<std::string>& key);

// The media type of a Content-Type value in lower case without its parameters; "" when there is
// none or it holds characters no media type has (it is quoted to the user).
std::string media_type_of(std::string_view content_type);

// "The server answered with a web page (text/html), not with an answer stream: check the
// address." and the like, for a 2xx reply that is neither an event stream nor a whole answer.
ProviderError not_an_answer_stream(const std::string& media, bool web_page);

// "The server's reply was empty (HTTP 204 No Content): ..." for a 2xx reply with nothing in it.
ProviderError empty_reply(long status);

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

// The payload interpreters of the two chat protocols, and their readers of a whole reply.
PayloadOutcome openai_chat_payload(std::string_view payload);
PayloadOutcome anthropic_event_payload(std::string_view payload);
WholeReply openai_whole_reply(const nlohmann::json& doc);
WholeReply anthropic_whole_reply(const nlohmann::json& doc);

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

// Sends the request and reads a 2xx answer by what it is: server-sent events line by line
// (each data payload to reading.payload), or one JSON document read whole (reading.whole) from a
// server that does not stream; a web page or anything else is named as what it is. An answer
// that sends no text within the limits is stopped as stalled: `request.body_timeout` (the
// client's own limit) counts as a limit on the first text, never on an answer streaming its text.
// An empty 2xx reply is named as such. Any other status becomes an Http error.
vq::Result<ChatReply, ProviderError> stream_events(http::Agent& agent, http::Request request,
                                                   const std::optional<std::string>& key, const CancelFlag& cancel,
                                                   const DeltaCallback& on_delta, const AnswerReading& reading,
                                                   TextLimits limits);

// A JSON parse error's text (redacted: readers quote the bad input).
std::string parse_error_text(const nlohmann::json::parse_error& e, const std::optional<std::string>& key);

// GET of a model list: the ids of "data"[*]."id" in order.
vq::Result<std::vector<std::string>, ProviderError> fetch_model_ids(http::Agent& agent, http::Request request,
                                                                    const std::optional<std::string>& key);

}  // namespace ai_providers::detail
