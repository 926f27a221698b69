/*
 * Speaks the Anthropic Messages API, both for chat replies and for the list of models. stream_chat
 * turns a ChatRequest into a JSON body and hands the POST to detail::stream_events with two
 * readers: one interprets a single event payload, the other a complete message document. Both
 * readers return plain outcome structs in which an error sent by the server becomes a
 * ProviderError value. The two client calls share agent_ and stop with a configuration error when
 * no API key is set.
 */
#include "ai_providers/anthropic.h"

#include "client_common.h"

namespace ai_providers::anthropic {

using nlohmann::json;

AnthropicClient::AnthropicClient(ChatClientConfig config)
    : config_(std::move(config)), agent_(std::make_unique<http::Agent>()) {}
// Defined here rather than inline because destroying agent_ needs http::Agent to be a complete
// type.
AnthropicClient::~AnthropicClient() = default;

// Splits a base64 data URL into media type and data: "data:image/png;base64,AAAA" gives
// "image/png" and "AAAA". The header runs from offset 5 to the first comma and must end in
// ";base64"; anything else yields nothing. The data is copied as it stands, without checking that
// it decodes.
std::optional<ImageSource> parse_data_url(std::string_view url) {
  if (url.size() < 5 || url.substr(0, 5) != "data:") return std::nullopt;
  size_t comma = url.find(',', 5);
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = url.substr(5, comma - 5);
  constexpr std::string_view kBase64 = ";base64";
  if (header.size() < kBase64.size() || header.substr(header.size() - kBase64.size()) != kBase64) return std::nullopt;
  ImageSource src;
  src.media_type = std::string(header.substr(0, header.size() - kBase64.size()));
  src.data = std::string(url.substr(comma + 1));
  return src;
}

json messages_request_json(const ChatRequest& request, const std::string& model) {
  json body = json::object();
  // The Messages API requires max_tokens, so a request without a limit still has to send a number.
  body["max_tokens"] = request.max_tokens.value_or(2048);
  body["model"] = model;
  body["stream"] = true;
  json messages = json::array();
  // The API takes system text as a top-level field, not as a message role. System messages are
  // therefore gathered here, wherever they occur in the list, and joined with a blank line in
  // their original order.
  std::optional<std::string> system;
  for (const auto& m : request.messages) {
    if (m.role == ChatRole::System) {
      if (system) *system += "\n\n" + m.content;
      else system = m.content;
      continue;
    }
    json msg = json::object();
    msg["role"] = m.role == ChatRole::Assistant ? "assistant" : "user";
    if (m.images.empty()) {
      msg["content"] = m.content;
    } else {
      json blocks = json::array();
      for (const auto& url : m.images) {
        auto src = parse_data_url(url);
        // An image that is not a base64 data URL is left out; the message still goes out with its
        // remaining images and its text.
        if (!src) continue;
        blocks.push_back({{"type", "image"},
                          {"source", {{"type", "base64"}, {"media_type", src->media_type}, {"data", src->data}}}});
      }
      // The text block follows the images and is added even when every image was skipped, so the
      // content array is never empty.
      blocks.push_back({{"type", "text"}, {"text", m.content}});
      msg["content"] = std::move(blocks);
    }
    messages.push_back(std::move(msg));
  }
  body["messages"] = std::move(messages);
  if (system) body["system"] = *system;
  return body;
}

namespace {

// Maps one event to an outcome. Only text deltas, the stop reason, the end of the message and
// errors set a field; other event types return an empty outcome, so new kinds of event do not
// break a stream. Payloads that fail to parse become a Parse error.
detail::PayloadOutcome interpret_event(std::string_view payload) {
  detail::PayloadOutcome out;
  auto parsed = detail::parse_server_json(payload);
  if (!parsed.ok()) {
    out.error = ProviderError::parse(std::move(parsed).error());
    return out;
  }
  json doc = std::move(parsed).value();
  if (!doc.is_object()) return out;
  auto type_it = doc.find("type");
  if (type_it == doc.end() || !type_it->is_string()) return out;
  // This is a reference into doc, so doc must stay unchanged while type is in use.
  const std::string& type = type_it->get_ref<const std::string&>();
  if (type == "content_block_delta") {
    auto delta = doc.find("delta");
    if (delta != doc.end() && delta->is_object()) {
      auto dt = delta->find("type");
      auto text = delta->find("text");
      if (dt != delta->end() && dt->is_string() && dt->get_ref<const std::string&>() == "text_delta" &&
          text != delta->end() && text->is_string() && !text->get_ref<const std::string&>().empty()) {
        out.fragment = text->get<std::string>();
      }
    }
  } else if (type == "message_delta") {
    auto delta = doc.find("delta");
    if (delta != doc.end() && delta->is_object()) {
      auto sr = delta->find("stop_reason");
      if (sr != delta->end() && sr->is_string()) out.stop_reason = sr->get<std::string>();
    }
  } else if (type == "message_stop") {
    out.end = true;
  } else if (type == "error") {
    auto err = doc.find("error");
    if (err != doc.end() && err->is_object()) {
      auto m = err->find("message");
      if (m != err->end() && m->is_string()) {
        out.error = ProviderError::provider(m->get<std::string>());
        return out;
      }
    }
    // Without a readable message the whole event is used as the error text, so the details the
    // server sent are kept.
    out.error = ProviderError::provider(detail::body_text(doc));
  }
  return out;
}

}  // namespace
}  // namespace ai_providers::anthropic

namespace ai_providers::detail {
// interpret_event has internal linkage; this wrapper makes it callable from outside this source
// file.
PayloadOutcome anthropic_event_payload(std::string_view payload) { return anthropic::interpret_event(payload); }

// Reads a reply that arrived as one JSON document. Text blocks are concatenated and other blocks
// skipped: "Hel", a tool block and "lo" give "Hello". An array without text blocks still sets
// text, to an empty string, whereas a missing or non-array content leaves it unset.
WholeReply anthropic_whole_reply(const nlohmann::json& doc) {
  using nlohmann::json;
  WholeReply out;
  if (!doc.is_object()) return out;
  auto type = doc.find("type");
  auto err = doc.find("error");
  // Either sign is enough: a type of "error", or an "error" member that is not null. A null
  // "error" member counts as no error.
  if ((type != doc.end() && *type == "error") || (err != doc.end() && !err->is_null())) {
    std::string message = body_text(doc);
    if (err != doc.end() && err->is_object()) {
      auto m = err->find("message");
      if (m != err->end() && m->is_string()) message = m->get<std::string>();
    }
    out.error = ProviderError::provider(std::move(message));
    return out;
  }
  // The whole message: {"type":"message","content":[{"type":"text","text":"..."}],"stop_reason":...}.
  auto content = doc.find("content");
  if (content == doc.end() || !content->is_array()) return out;
  std::string text;
  for (const auto& block : *content) {
    if (!block.is_object()) continue;
    auto bt = block.find("type");
    auto t = block.find("text");
    if (bt != block.end() && *bt == "text" && t != block.end() && t->is_string()) text += t->get<std::string>();
  }
  out.text = std::move(text);
  if (auto sr = doc.find("stop_reason"); sr != doc.end() && sr->is_string()) out.stop_reason = sr->get<std::string>();
  return out;
}
}  // namespace ai_providers::detail

namespace ai_providers::anthropic {
namespace {

ProviderError key_required() { return ProviderError::configuration("an API key is required"); }

}  // namespace

vq::Result<ChatReply, ProviderError> AnthropicClient::stream_chat(const ChatRequest& request,
                                                                  const CancelFlag& cancel,
                                                                  const DeltaCallback& on_delta) {
  // This check must come first, because the key is dereferenced for the x-api-key header below.
  if (!config_.api_key) return vq::fail(key_required());
  if (auto refusal = detail::refuse_unsafe_key(config_.api_key)) return vq::fail(std::move(*refusal));
  http::Request r;
  r.method = "POST";
  r.url = join_endpoint(config_.base_url, "v1/messages");
  r.body_timeout = config_.timeout;
  r.headers.emplace_back("anthropic-version", kApiVersion);
  r.headers.emplace_back("x-api-key", *config_.api_key);
  r.headers.emplace_back("Accept", "text/event-stream");
  r.headers.emplace_back("content-type", "application/json");
  r.body = detail::body_text(messages_request_json(request, config_.model));
  return detail::stream_events(*agent_, std::move(r), config_.api_key, cancel, on_delta,
                               {&interpret_event, &detail::anthropic_whole_reply},
                               {config_.first_text_limit, config_.between_text_limit});
}

vq::Result<std::vector<std::string>, ProviderError> AnthropicClient::list_models() {
  if (!config_.api_key) return vq::fail(key_required());
  if (auto refusal = detail::refuse_unsafe_key(config_.api_key)) return vq::fail(std::move(*refusal));
  http::Request r;
  r.method = "GET";
  // The endpoint pages its results and its default page is short, so one large page is requested.
  r.url = join_endpoint(config_.base_url, "v1/models") + "?limit=1000";
  r.body_timeout = config_.timeout;
  r.headers.emplace_back("anthropic-version", kApiVersion);
  r.headers.emplace_back("x-api-key", *config_.api_key);
  return detail::fetch_model_ids(*agent_, std::move(r), config_.api_key);
}

}  // namespace ai_providers::anthropic
