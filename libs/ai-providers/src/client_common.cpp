/*
 * Sends a client's requests over the HTTP agent and turns whatever comes back into a reply, a
 * model list or an error worded for the user. In stream_events the body callbacks run during
 * agent.perform: they hold the first bytes until classify_body can name the kind of body, then
 * pass them to an EventReader or gather them as one JSON document. When perform returns, the
 * outcome, the kind and the reader's state together decide the result. Text from a server or
 * parser has the key redacted before it is shortened, since a key cut in two would no longer
 * match.
 */
#include "client_common.h"

#include "platform/events.h"
#include "platform/json_limits.h"
#include "platform/utf8.h"
#include "settings/endpoint.h"

namespace ai_providers::detail {

using nlohmann::json;

// The false argument keeps non-ASCII characters as UTF-8 instead of writing them as escapes.
std::string body_text(const json& body) {
  // nlohmann's objects are ordered by std::less<std::string>: ascending byte order.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

constexpr const char* kTarget = "ai_providers::chat";

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// A text of exactly 500 bytes is returned whole; a longer one becomes at most 503 bytes with the
// dots. text[cut] is the first byte dropped, so the loop stops once that byte starts a character:
// if bytes 499 to 501 form one character, the cut moves from 500 back to 499.
std::string cut_message(std::string text) {
  if (text.size() <= kMaxErrorMessageBytes) return text;
  size_t cut = kMaxErrorMessageBytes;
  // Never split a UTF-8 sequence: back up to the start of the character at the cut.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "...";
  return text;
}

std::string_view trim_leading_ascii_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\f' || s.front() == '\v' ||
                        s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  return s;
}

}  // namespace

// A body that yields no service error message falls back to its own trimmed text, so an empty body
// gives an empty string. http_error_text relies on that to put the status name in its place.
std::string error_message_from_body(std::string_view body, const std::optional<std::string>& key) {
  std::string message =
      platform::json::service_error_message(body).value_or(std::string(settings::trim_white_space(body)));
  return cut_message(redact_key(message, key));
}

std::string parse_error_text(const json::parse_error& e, const std::optional<std::string>& key) {
  return redact_key(e.what(), key);
}

// The parser's text is optional: callers that found the fault themselves pass {} and nothing is
// logged. The user sees only `what`.
ProviderError broken_answer(std::string what, std::string_view parser_text, const std::optional<std::string>& key) {
  if (!parser_text.empty()) {
    diag::warn(kTarget, "the server's answer could not be read",
               {{"what", what}, {"parser", platform::utf8::excerpt(redact_key(parser_text, key))}});
  }
  return ProviderError::parse(std::move(what));
}

ProviderError cut_off_closed() {
  return ProviderError::cut_off("the server closed the connection before the answer was complete.");
}

ProviderError cut_off_broken(const std::string& detail) {
  return ProviderError::cut_off("the transfer stopped part way (" + detail + ").");
}

ProviderError cut_off_too_long() {
  // The shift by 20 turns bytes into MiB: 1048576 becomes 1.
  return ProviderError::cut_off("it passed " + std::to_string(kMaxAnswerBytes >> 20) +
                                " MiB, far more than an answer holds, so the rest was not read.");
}

// Returns false when reading must stop, either with failure set or, at the end mark, with ended
// set. Every other line returns true, including those that carry nothing for the reply.
bool EventReader::handle_line(std::string_view raw, bool last) {
  // The flag is polled once per line, and a null flag means the request cannot be cancelled this
  // way.
  if (cancel_ && cancel_->load()) {
    failure = ProviderError::cancelled();
    return false;
  }
  if (!http::valid_utf8(raw)) {
    // A line the body's end cut inside a character was cut off, not broken.
    failure = last ? cut_off_closed() : broken_answer("part of it is not valid UTF-8 text.", {}, key_);
    return false;
  }
  while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
  if (raw.empty()) return true;
  // Blank lines and fields other than data are skipped. Each data line is interpreted by itself,
  // so an event spread over several data lines is not joined together.
  if (raw.size() < 5 || raw.substr(0, 5) != "data:") return true;
  std::string_view payload = trim_leading_ascii_space(raw.substr(5));
  if (payload.empty()) return true;
  PayloadOutcome out = interpret_(payload);
  if (out.error) {
    // The error is reworked by kind: a Parse error gets plain words while its own text goes to the
    // log, and a Provider error is redacted and shortened. Other kinds pass through as the
    // interpreter made them.
    ProviderError e = *out.error;
    if (e.kind() == ProviderError::Kind::Parse) {
      // An event the body's end cut in two is the cut, not a broken event.
      e = last ? cut_off_closed() : broken_answer("one of its events could not be read as JSON.", e.text(), key_);
    } else if (e.kind() == ProviderError::Kind::Provider) {
      // A server's text is quoted in part only: an event line may hold megabytes.
      e = ProviderError::provider(platform::utf8::excerpt(redact_key(e.text(), key_)));
    }
    failure = std::move(e);
    return false;
  }
  if (out.fragment && !out.fragment->empty()) {
    std::string& piece = *out.fragment;
    // Cutting each piece to the room left keeps the subtraction from wrapping below zero. With
    // 1048570 bytes collected and a piece of 10, the total of 1048580 passes the limit of 1048576,
    // so the piece is cut to 6 bytes.
    const bool too_long = reply.text.size() + piece.size() > kMaxAnswerBytes;
    if (too_long) piece = std::string(platform::utf8::cut_bytes(piece, kMaxAnswerBytes - reply.text.size()));
    if (!piece.empty()) {
      // The piece is appended before it is handed on, because the callback takes it by move. Text
      // that fits is delivered even when the limit then ends the answer.
      reply.text += piece;
      if (on_delta_) on_delta_(std::move(piece));
    }
    if (too_long) {
      failure = cut_off_too_long();
      return false;
    }
  }
  // A refusal stays the reason whatever finish reason follows it.
  if (out.stop_reason && reply.stop_reason != "refusal") reply.stop_reason = std::move(out.stop_reason);
  // Unlike the end mark, this does not stop the reading: later lines still add text or a stop
  // reason. It only means that a stream closing from here on is no longer a cut-off.
  if (out.complete) complete = true;
  if (out.end) {
    complete = true;
    ended = true;
    return false;
  }
  return true;
}

// Pieces arrive cut at arbitrary places, and line_ carries the unfinished line from one call to
// the next. After "data: a\nda" the first line is handled and "da" waits; a following "ta: b\n"
// completes the second.
bool EventReader::feed(std::string_view bytes) {
  if (failure || ended) return false;
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    size_t take = nl == std::string_view::npos ? bytes.size() : nl + 1;
    // Counted without the line break: a line of exactly the limit is still read.
    if (line_.size() + take - (nl == std::string_view::npos ? 0 : 1) > kMaxEventLineBytes) {
      failure = broken_answer("one of its event lines is longer than " + std::to_string(kMaxEventLineBytes >> 20) +
                                  " MiB.",
                              {}, key_);
      // clear() alone would keep the buffer's capacity, which can be close to the 4 MiB limit by
      // now.
      line_.clear();
      line_.shrink_to_fit();
      return false;
    }
    line_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    // The rest of a line stays in line_ until a later feed brings its line break or finish() takes
    // it as the last line.
    if (nl == std::string_view::npos) return true;
    // handle_line gets a view into line_, so the line may be cleared only after it returns.
    bool go_on = handle_line(line_, false);
    line_.clear();
    if (!go_on) return false;
  }
  return true;
}

// Called once the whole body has arrived. A failure that feed already recorded is kept, and after
// the end mark leftover bytes are not read.
void EventReader::finish() {
  if (!line_.empty() && !ended && !failure) {
    handle_line(line_, true);
    // A whole answer whose end mark was cut in two is still whole.
    if (complete && failure && failure->kind() == ProviderError::Kind::CutOff) failure.reset();
  }
  line_.clear();
  if (!failure && !complete) failure = cut_off_closed();
}

// The held line is dropped unread, since the transfer broke inside it. If a finish reason had
// already come, no failure is set and the caller returns the reply as whole.
void EventReader::broke_off(const std::string& detail) {
  line_.clear();
  if (!failure && !complete) failure = cut_off_broken(detail);
}

vq::Result<nlohmann::json, std::string> parse_server_json(std::string_view text) {
  if (auto deep = platform::json::depth_error(text)) return vq::fail(std::move(*deep));
  // Catching the base class matters: a number too large for a double throws out_of_range, not
  // parse_error.
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    // Whole: the caller redacts the key first and then cuts the text to an excerpt.
    return vq::fail(std::string(e.what()));
  }
}

namespace {

bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && is_ascii_blank(s.front())) s.remove_prefix(1);
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_web_page_type(std::string_view media) { return media == "text/html" || media == "application/xhtml+xml"; }

// The standard name of a status, or "" for one without.
std::string_view status_name(long status) {
  switch (status) {
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string named_status(long status) {
  std::string_view name = status_name(status);
  return name.empty() ? std::string("the server gave no reason") : std::string(name);
}

// How the body of a 2xx answer is read, decided from its Content-Type and first bytes.
enum class BodyKind { Undecided, Events, WholeJson, WebPage, Other };

// Blank bytes a body may start with before its kind is taken as an event stream anyway.
constexpr std::size_t kMaxSniffBlanks = 64 * 1024;

// Returns Undecided only while more bytes may come; with `complete` true each path names a kind,
// so the caller's last call settles the matter. The order of the tests is the rule: the first
// character counts before the stated type, and the stated type before a guess.
BodyKind classify_body(const std::string& media, std::string_view start, bool complete) {
  std::string_view rest = skip_blanks(start);
  if (rest.empty()) {
    // Blanks alone say nothing, so up to 64 KiB of them are held. After that, or at the end of the
    // body, they count as events unless the type says web page.
    if (!complete && start.size() <= kMaxSniffBlanks) return BodyKind::Undecided;
    return is_web_page_type(media) ? BodyKind::WebPage : BodyKind::Events;
  }
  // An opening brace wins over the type, so a JSON document labelled text/event-stream is still
  // read whole.
  if (rest.front() == '{') return BodyKind::WholeJson;
  if (rest.front() == '<' || is_web_page_type(media)) return BodyKind::WebPage;
  if (media == "text/event-stream") return BodyKind::Events;
  // Whatever the stated type (servers label their streams application/json too), an event stream
  // shows itself by its first line's field.
  for (std::string_view field : {"data:", "event:", "id:", "retry:", ":"}) {
    if (rest.substr(0, field.size()) == field) return BodyKind::Events;
  }
  // This has to come before the JSON type test: "da" sent as application/json may be the start of
  // "data:" and must wait, or the stream would be gathered as one document. Six bytes are enough
  // to decide, as the longest fields, "event:" and "retry:", are that long.
  if (!complete && rest.size() < 6 && rest.find('\n') == std::string_view::npos) {
    for (std::string_view field : {"data:", "event:", "id:", "retry:"}) {
      if (field.substr(0, rest.size()) == rest) return BodyKind::Undecided;
    }
  }
  if (media == "application/json" || ends_with(media, "+json")) return BodyKind::WholeJson;
  // A short start of no known type waits as well, until it has six bytes, a line break or the
  // body's end.
  if (!complete && rest.size() < 6 && rest.find('\n') == std::string_view::npos) return BodyKind::Undecided;
  return BodyKind::Other;
}

}  // namespace

// For example, " Text/HTML; charset=utf-8" gives "text/html". A value over 100 bytes, one without
// a slash or one with a character outside the set gives "", which callers treat as no stated type.
std::string media_type_of(std::string_view content_type) {
  std::string_view m = content_type.substr(0, content_type.find(';'));
  while (!m.empty() && is_ascii_blank(m.front())) m.remove_prefix(1);
  while (!m.empty() && is_ascii_blank(m.back())) m.remove_suffix(1);
  if (m.empty() || m.size() > 100 || m.find('/') == std::string_view::npos) return {};
  std::string out;
  for (char c : m) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$&^_.+-/").find(c) != std::string_view::npos;
    if (!ok) return {};
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

// A status missing from the table is shown by number alone: 204 reads "HTTP 204 No Content", while
// 200 reads "HTTP 200".
ProviderError empty_reply(long status) {
  const std::string_view name = status_name(status);
  return ProviderError::plain("The server's reply was empty (HTTP " + std::to_string(status) +
                              (name.empty() ? std::string() : " " + std::string(name)) +
                              "): it sent no answer at all. Check the address and the model in Providers.");
}

ProviderError not_an_answer_stream(const std::string& media, bool web_page) {
  std::string what;
  if (web_page) {
    // The type is quoted only if it names a web page itself. Markup sent as application/json was
    // recognised by its first character, and quoting that type would contradict the sentence.
    what = is_web_page_type(media) ? "a web page (" + media + ")" : "a web page";
  } else if (media == "text/plain") {
    what = "plain text (text/plain)";
  } else if (!media.empty()) {
    what = "content of the type " + media;
  } else {
    what = "content of no stated type";
  }
  return ProviderError::plain("The server answered with " + what + ", not with an answer stream: check the address.");
}

std::string http_error_text(long status, std::string_view content_type, std::string_view body, bool too_large,
                            const std::optional<std::string>& key) {
  const std::string name = named_status(status);
  if (too_large) return name + " (the server's explanation is over 10 MiB long and was not read)";
  const std::string media = media_type_of(content_type);
  std::string_view start = skip_blanks(body);
  // A body that opens with a brace is read for its message even when it is labelled text/html, so
  // a mislabelled error still reaches the user.
  const bool json_body = !start.empty() && start.front() == '{';
  if (!json_body && (is_web_page_type(media) || (!start.empty() && start.front() == '<'))) {
    if (status >= 500) return name + ": the server, or a proxy between Velquin and it, failed (it answered with a web page).";
    if (status >= 300 && status < 400) {
      return name + ": the server sends Velquin to another address, which it does not follow: check the address.";
    }
    return name + ": the server answered with a web page, not with an error message: check the address.";
  }
  std::string message = error_message_from_body(body, key);
  if (message.empty()) {
    if (status >= 300 && status < 400) {
      return name + ": the server sends Velquin to another address, which it does not follow: check the address.";
    }
    return name;
  }
  return message;
}

// The work has three stages: the limits are set up, the callbacks sort the bytes while perform
// runs, and the outcome is then turned into a result. on_delta may already have delivered text
// when an error is returned, so a caller must not take an error to mean that nothing was shown.
vq::Result<ChatReply, ProviderError> stream_events(http::Agent& agent, http::Request request,
                                                   const std::optional<std::string>& key, const CancelFlag& cancel,
                                                   const DeltaCallback& on_delta, const AnswerReading& reading,
                                                   TextLimits limits) {
  using Clock = std::chrono::steady_clock;
  request.cancel = cancel.get();
  // The client's own time limit (a profile's) is how long the first text may take, the head
  // included; it never cuts an answer that is streaming its text. Once text flows, only a silence
  // longer than the limit between texts (and the answer size cap) ends it.
  if (request.body_timeout.count() > 0 && (limits.first.count() <= 0 || request.body_timeout < limits.first)) {
    // The shorter limit wins: a body_timeout of 20 s against a first limit of 60 s makes it 20 s,
    // and a first limit of zero is replaced by any body_timeout that is set.
    limits.first = request.body_timeout;
  }
  request.body_timeout = std::chrono::milliseconds(0);
  // Otherwise a head timeout of 30 s would end a request that may wait 60 s for its first text.
  if (limits.first > request.head_timeout) request.head_timeout = limits.first;
  // The stall is timed from the last answer text, not the last byte: a stream of empty events or
  // keep-alive comments is still a stream that says nothing.
  const Clock::time_point started = Clock::now();
  std::optional<Clock::time_point> last_text;
  // Each piece of text passes through here, which is what restarts the stall clock. on_delta may
  // be empty; the time is still recorded.
  const DeltaCallback relay = [&](std::string piece) {
    last_text = Clock::now();
    if (on_delta) on_delta(std::move(piece));
  };
  auto stall_limit = [&] { return last_text ? limits.between : limits.first; };
  request.stalled = [&] {
    const auto limit = stall_limit();
    if (limit.count() <= 0) return false;
    return Clock::now() - (last_text ? *last_text : started) > limit;
  };

  // The reader stores references, so relay must be a named DeltaCallback rather than a bare
  // lambda, whose converted temporary would be gone after this line.
  EventReader reader(key, cancel, relay, reading.payload);
  long status = 0;
  std::string media;
  std::string error_body;
  bool error_body_too_large = false;
  BodyKind kind = BodyKind::Undecided;
  std::string held;  // the first bytes, until the body's kind is known; then a whole reply
  bool whole_too_large = false;
  bool said_something = false;  // a byte of the 2xx body that is not blank

  // Hands bytes to the reading the body's kind calls for; false stops the transfer.
  auto take = [&](std::string_view bytes) -> bool {
    switch (kind) {
      case BodyKind::Events:
        return reader.feed(bytes);
      case BodyKind::WholeJson:
        if (held.size() + bytes.size() > kMaxBodyBytes) {
          whole_too_large = true;
          return false;
        }
        held.append(bytes);
        return true;
      default:
        // A web page or unknown content has no reader, so refusing its bytes ends the transfer
        // early; the kind alone is enough for the error below.
        return false;
    }
  };
  auto decide = [&](bool complete) -> bool {
    kind = classify_body(media, held, complete);
    if (kind == BodyKind::Undecided) return true;
    if (kind == BodyKind::WholeJson) return true;  // `held` goes on growing
    // The held bytes opened the stream, so the reader must get them before any later piece. For a
    // JSON document they stay in `held` as its beginning.
    std::string first = std::move(held);
    held.clear();
    return take(first);
  };

  auto on_head = [&](long s, const std::string& content_type) {
    status = s;
    media = media_type_of(content_type);
  };
  auto on_body = [&](std::string_view bytes) -> bool {
    // An error answer is never streamed: it is gathered up to the 10 MiB limit so that its message
    // can be quoted. on_head must have set the status by now, as its starting value of 0 would
    // count as an error.
    if (!is_2xx(status)) {
      if (error_body.size() + bytes.size() > kMaxBodyBytes) {
        error_body_too_large = true;
        return false;
      }
      error_body.append(bytes);
      return true;
    }
    if (!said_something) said_something = !skip_blanks(bytes).empty();
    if (kind != BodyKind::Undecided) return take(bytes);
    held.append(bytes);
    return decide(false);
  };

  http::Result r = agent.perform(request, on_head, on_body);
  // Without a head there is no status to report, so the outcome alone picks the error, and no text
  // can have started.
  if (!r.head_done) {
    if (r.outcome == http::Outcome::Cancelled) return vq::fail(ProviderError::cancelled());
    if (r.outcome == http::Outcome::Stalled) return vq::fail(ProviderError::plain(stall_text(false, limits.first)));
    return vq::fail(ProviderError::transport(redact_key(r.error.empty() ? "no response" : r.error, key)));
  }
  if (!is_2xx(r.status)) {
    // A body that broke off or is not UTF-8 is emptied, which leaves the user the status name or
    // what the content type tells. One that was too large is flagged instead and its bytes are not
    // looked at.
    const bool readable = error_body_too_large || (r.outcome == http::Outcome::Complete && http::valid_utf8(error_body));
    if (!readable) error_body.clear();
    return vq::fail(ProviderError::http(static_cast<std::uint16_t>(r.status),
                                        http_error_text(r.status, r.content_type, error_body, error_body_too_large, key)));
  }
  // A very short body can end while still undecided: "da" with no stated type becomes Other here,
  // and blanks alone become Events and are reported as an empty reply.
  if (r.outcome == http::Outcome::Complete && kind == BodyKind::Undecided) decide(true);
  if (r.outcome == http::Outcome::Failed && kind == BodyKind::Undecided) kind = BodyKind::Events;
  switch (r.outcome) {
    case http::Outcome::Cancelled:
      return vq::fail(ProviderError::cancelled());
    case http::Outcome::Stalled:
      return vq::fail(ProviderError::plain(stall_text(last_text.has_value(), stall_limit())));
    case http::Outcome::Failed:
      // The head arrived, so the server was reached: the body broke off part way.
      if (kind == BodyKind::WholeJson) return vq::fail(cut_off_broken(redact_key(r.error, key)));
      reader.broke_off(redact_key(r.error, key));
      // No failure after broke_off means the answer was already whole, so the late break is
      // ignored and the reply returned.
      if (reader.failure) return vq::fail(std::move(*reader.failure));
      return std::move(reader.reply);
    // Stopped goes on to the checks below, because the reason a callback refused more bytes is in
    // the kind, whole_too_large or the reader.
    case http::Outcome::Stopped:
    case http::Outcome::Complete:
      break;
  }
  if (kind == BodyKind::Events && r.outcome == http::Outcome::Complete && !said_something) {
    return vq::fail(empty_reply(r.status));
  }
  if (kind == BodyKind::WebPage || kind == BodyKind::Other) {
    return vq::fail(not_an_answer_stream(media, kind == BodyKind::WebPage));
  }
  if (kind == BodyKind::WholeJson) {
    if (whole_too_large) {
      return vq::fail(broken_answer("it came in one piece larger than " + std::to_string(kMaxBodyBytes >> 20) + " MiB.",
                                    {}, key));
    }
    if (r.outcome != http::Outcome::Complete) return vq::fail(cut_off_closed());
    auto parsed = parse_server_json(held);
    if (!parsed.ok()) {
      // A document the end of the body cut short was cut off, not broken.
      bool ends_early = false;
      // The document is parsed again because parse_server_json returns only text and the position
      // is needed here. An error at or past the last byte means the input ran out: {"a":1 is 6
      // bytes long and fails at byte 7.
      try {
        (void)json::parse(held);
      } catch (const json::parse_error& e) {
        ends_early = e.byte >= held.size();
      } catch (const json::exception&) {
      }
      if (ends_early) return vq::fail(cut_off_closed());
      // Tested only after the early end, since a body cut inside a character is also invalid UTF-8
      // and would be called broken instead of cut off.
      if (!http::valid_utf8(held)) return vq::fail(broken_answer("part of it is not valid UTF-8 text.", {}, key));
      return vq::fail(broken_answer("it came in one piece that could not be read as JSON.", parsed.error(), key));
    }
    held.clear();
    WholeReply whole = reading.whole(parsed.value());
    if (whole.error) {
      ProviderError e = std::move(*whole.error);
      if (e.kind() == ProviderError::Kind::Provider) {
        e = ProviderError::provider(platform::utf8::excerpt(redact_key(e.text(), key)));
      }
      return vq::fail(std::move(e));
    }
    // Missing text differs from empty text: an empty string is still returned as a reply, which
    // reply_shortfall can then name.
    if (!whole.text) {
      return vq::fail(ProviderError::plain(
          "The server answered with JSON that holds no answer, not with an answer stream: check the address."));
    }
    ChatReply reply;
    std::string text = std::move(*whole.text);
    const bool too_long = text.size() > kMaxAnswerBytes;
    if (too_long) text = std::string(platform::utf8::cut_bytes(text, kMaxAnswerBytes));
    // Copied, not moved, because relay takes the text next. The whole answer goes out as a single
    // piece, so a caller that only listens to on_delta sees it too.
    reply.text = text;
    reply.stop_reason = std::move(whole.stop_reason);
    if (!text.empty()) relay(std::move(text));
    if (too_long) return vq::fail(cut_off_too_long());
    return reply;
  }
  // After Stopped the reader already holds its end mark or its failure, so only a complete body
  // needs its last line read.
  if (r.outcome == http::Outcome::Complete) reader.finish();
  if (reader.failure) return vq::fail(std::move(*reader.failure));
  return std::move(reader.reply);
}

vq::Result<std::vector<std::string>, ProviderError> fetch_model_ids(http::Agent& agent, http::Request request,
                                                                    const std::optional<std::string>& key) {
  std::string body;
  bool too_large = false;
  auto on_body = [&](std::string_view bytes) -> bool {
    if (body.size() + bytes.size() > kMaxBodyBytes) {
      too_large = true;
      return false;
    }
    body.append(bytes);
    return true;
  };
  http::Result r = agent.perform(request, {}, on_body);
  // The size flag is tested before the outcome, because stopping the transfer also leaves it
  // incomplete and would otherwise be reported as a missing response.
  if (too_large && r.head_done && !is_2xx(r.status)) {
    return vq::fail(
        ProviderError::http(static_cast<std::uint16_t>(r.status), http_error_text(r.status, r.content_type, {}, true, key)));
  }
  if (too_large) return vq::fail(ProviderError::transport("response body is larger than 10 MiB"));
  if (r.outcome != http::Outcome::Complete) {
    return vq::fail(ProviderError::transport(redact_key(r.error.empty() ? "no response" : r.error, key)));
  }
  if (!http::valid_utf8(body)) return vq::fail(ProviderError::transport("response body is not valid UTF-8"));
  if (!is_2xx(r.status)) {
    return vq::fail(
        ProviderError::http(static_cast<std::uint16_t>(r.status), http_error_text(r.status, r.content_type, body, false, key)));
  }
  auto parsed = parse_server_json(body);
  if (!parsed.ok()) return vq::fail(broken_answer("its model list could not be read as JSON.", parsed.error(), key));
  json doc = std::move(parsed).value();
  std::vector<std::string> ids;
  // A document without a "data" array gives an empty list, not an error. Entries lacking a string
  // id are passed over and duplicates are kept: ids "a", 3 and "a" give "a", "a".
  if (doc.is_object()) {
    auto data = doc.find("data");
    if (data != doc.end() && data->is_array()) {
      for (const auto& el : *data) {
        if (!el.is_object()) continue;
        auto id = el.find("id");
        if (id != el.end() && id->is_string()) ids.push_back(id->get<std::string>());
      }
    }
  }
  return ids;
}

}  // namespace ai_providers::detail
