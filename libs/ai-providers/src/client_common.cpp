#include "client_common.h"

#include "platform/events.h"
#include "platform/json_limits.h"
#include "platform/utf8.h"
#include "settings/endpoint.h"

namespace ai_providers::detail {

using nlohmann::json;

std::string body_text(const json& body) {
  // nlohmann's objects are ordered by std::less<std::string>: ascending byte order.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

constexpr const char* kTarget = "ai_providers::chat";

bool is_2xx(long status) { return status >= 200 && status <= 299; }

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

std::string error_message_from_body(std::string_view body, const std::optional<std::string>& key) {
  std::string message =
      platform::json::service_error_message(body).value_or(std::string(settings::trim_white_space(body)));
  return cut_message(redact_key(message, key));
}

std::string parse_error_text(const json::parse_error& e, const std::optional<std::string>& key) {
  return redact_key(e.what(), key);
}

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
  return ProviderError::cut_off("it passed " + std::to_string(kMaxAnswerBytes >> 20) +
                                " MiB, far more than an answer holds, so the rest was not read.");
}

bool EventReader::handle_line(std::string_view raw, bool last) {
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
  if (raw.size() < 5 || raw.substr(0, 5) != "data:") return true;
  std::string_view payload = trim_leading_ascii_space(raw.substr(5));
  if (payload.empty()) return true;
  PayloadOutcome out = interpret_(payload);
  if (out.error) {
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
    const bool too_long = reply.text.size() + piece.size() > kMaxAnswerBytes;
    if (too_long) piece = std::string(platform::utf8::cut_bytes(piece, kMaxAnswerBytes - reply.text.size()));
    if (!piece.empty()) {
      reply.text += piece;
      if (on_delta_) on_delta_(std::move(piece));
    }
    if (too_long) {
      failure = cut_off_too_long();
      return false;
    }
  }
  if (out.stop_reason) reply.stop_reason = std::move(out.stop_reason);
  if (out.complete) complete = true;
  if (out.end) {
    complete = true;
    ended = true;
    return false;
  }
  return true;
}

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
      line_.clear();
      line_.shrink_to_fit();
      return false;
    }
    line_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (nl == std::string_view::npos) return true;
    bool go_on = handle_line(line_, false);
    line_.clear();
    if (!go_on) return false;
  }
  return true;
}

void EventReader::finish() {
  if (!line_.empty() && !ended && !failure) {
    handle_line(line_, true);
    // A whole answer whose end mark was cut in two is still whole.
    if (complete && failure && failure->kind() == ProviderError::Kind::CutOff) failure.reset();
  }
  line_.clear();
  if (!failure && !complete) failure = cut_off_closed();
}

void EventReader::broke_off(const std::string& detail) {
  line_.clear();
  if (!failure && !complete) failure = cut_off_broken(detail);
}

vq::Result<nlohmann::json, std::string> parse_server_json(std::string_view text) {
  if (auto deep = platform::json::depth_error(text)) return vq::fail(std::move(*deep));
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    // Whole: the caller redacts the key first and then cuts the text to an excerpt.
    return vq::fail(std::string(e.what()));
  }
}

vq::Result<ChatReply, ProviderError> stream_events(http::Agent& agent, http::Request request,
                                                   const std::optional<std::string>& key, const CancelFlag& cancel,
                                                   const DeltaCallback& on_delta,
                                                   const PayloadInterpreter& interpret) {
  request.cancel = cancel.get();
  EventReader reader(key, cancel, on_delta, interpret);
  long status = 0;
  std::string error_body;
  bool error_body_unreadable = false;

  auto on_head = [&](long s) { status = s; };
  auto on_body = [&](std::string_view bytes) -> bool {
    if (!is_2xx(status)) {
      if (error_body.size() + bytes.size() > kMaxBodyBytes) {
        error_body_unreadable = true;
        return false;
      }
      error_body.append(bytes);
      return true;
    }
    return reader.feed(bytes);
  };

  http::Result r = agent.perform(request, on_head, on_body);
  if (!r.head_done) {
    if (r.outcome == http::Outcome::Cancelled) return vq::fail(ProviderError::cancelled());
    return vq::fail(ProviderError::transport(redact_key(r.error.empty() ? "no response" : r.error, key)));
  }
  if (!is_2xx(r.status)) {
    if (r.outcome != http::Outcome::Complete || error_body_unreadable || !http::valid_utf8(error_body)) {
      error_body.clear();
    }
    return vq::fail(ProviderError::http(static_cast<std::uint16_t>(r.status), error_message_from_body(error_body, key)));
  }
  switch (r.outcome) {
    case http::Outcome::Cancelled:
      return vq::fail(ProviderError::cancelled());
    case http::Outcome::Failed:
      // The head arrived, so the server was reached: the body broke off part way.
      reader.broke_off(redact_key(r.error, key));
      if (reader.failure) return vq::fail(std::move(*reader.failure));
      return std::move(reader.reply);
    case http::Outcome::Stopped:
      if (reader.failure) return vq::fail(std::move(*reader.failure));
      return std::move(reader.reply);
    case http::Outcome::Complete:
      reader.finish();
      if (reader.failure) return vq::fail(std::move(*reader.failure));
      return std::move(reader.reply);
  }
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
  if (too_large) return vq::fail(ProviderError::transport("response body is larger than 10 MiB"));
  if (r.outcome != http::Outcome::Complete) {
    return vq::fail(ProviderError::transport(redact_key(r.error.empty() ? "no response" : r.error, key)));
  }
  if (!http::valid_utf8(body)) return vq::fail(ProviderError::transport("response body is not valid UTF-8"));
  if (!is_2xx(r.status)) {
    return vq::fail(ProviderError::http(static_cast<std::uint16_t>(r.status), error_message_from_body(body, key)));
  }
  auto parsed = parse_server_json(body);
  if (!parsed.ok()) return vq::fail(broken_answer("its model list could not be read as JSON.", parsed.error(), key));
  json doc = std::move(parsed).value();
  std::vector<std::string> ids;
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
