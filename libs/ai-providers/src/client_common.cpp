#include "client_common.h"

#include "settings/endpoint.h"

namespace ai_providers::detail {

using nlohmann::json;

std::string body_text(const json& body) {
  // nlohmann's objects are ordered by std::less<std::string>: ascending byte order.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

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
  std::string message;
  json doc = json::parse(body, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    auto it = doc.find("error");
    if (it != doc.end() && it->is_object()) {
      auto m = it->find("message");
      if (m != it->end() && m->is_string()) message = m->get<std::string>();
      else message = std::string(settings::trim_white_space(body));
    } else {
      message = std::string(settings::trim_white_space(body));
    }
  } else {
    message = std::string(settings::trim_white_space(body));
  }
  return cut_message(redact_key(message, key));
}

std::string parse_error_text(const json::parse_error& e, const std::optional<std::string>& key) {
  return redact_key(e.what(), key);
}

vq::Result<ChatReply, ProviderError> stream_events(http::Agent& agent, http::Request request,
                                                   const std::optional<std::string>& key, const CancelFlag& cancel,
                                                   const DeltaCallback& on_delta,
                                                   const PayloadInterpreter& interpret) {
  request.cancel = cancel.get();
  ChatReply reply;
  std::optional<ProviderError> failure;
  bool ended = false;
  long status = 0;
  std::string error_body;
  bool error_body_unreadable = false;
  std::string line;
  line.reserve(8192);

  // One complete line (its "\n" already removed or absent at the end of the body).
  // Returns false when the stream is over (end mark or error).
  auto handle_line = [&](std::string_view raw) -> bool {
    if (cancel && cancel->load()) {
      failure = ProviderError::cancelled();
      return false;
    }
    if (!http::valid_utf8(raw)) {
      failure = ProviderError::transport("stream did not contain valid UTF-8");
      return false;
    }
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
    if (raw.empty()) return true;
    if (raw.size() < 5 || raw.substr(0, 5) != "data:") return true;
    std::string_view payload = trim_leading_ascii_space(raw.substr(5));
    if (payload.empty()) return true;
    PayloadOutcome out = interpret(payload);
    if (out.error) {
      ProviderError e = *out.error;
      if (e.kind() == ProviderError::Kind::Provider) e = ProviderError::provider(redact_key(e.text(), key));
      if (e.kind() == ProviderError::Kind::Parse) e = ProviderError::parse(redact_key(e.text(), key));
      failure = std::move(e);
      return false;
    }
    if (out.fragment && !out.fragment->empty()) {
      reply.text += *out.fragment;
      if (on_delta) on_delta(std::move(*out.fragment));
    }
    if (out.stop_reason) reply.stop_reason = std::move(out.stop_reason);
    if (out.end) {
      ended = true;
      return false;
    }
    return true;
  };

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
    while (!bytes.empty()) {
      size_t nl = bytes.find('\n');
      if (nl == std::string_view::npos) {
        line.append(bytes);
        return true;
      }
      line.append(bytes.substr(0, nl + 1));
      bytes.remove_prefix(nl + 1);
      bool go_on = handle_line(line);
      line.clear();
      if (!go_on) return false;
    }
    return true;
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
      return vq::fail(ProviderError::transport(redact_key(r.error, key)));
    case http::Outcome::Stopped:
      if (failure) return vq::fail(std::move(*failure));
      return reply;
    case http::Outcome::Complete:
      if (!line.empty() && !ended) {
        handle_line(line);
        if (failure) return vq::fail(std::move(*failure));
      }
      return reply;
  }
  return reply;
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
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::parse_error& e) {
    return vq::fail(ProviderError::parse(parse_error_text(e, key)));
  }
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
