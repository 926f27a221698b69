/*
 * Speaks the OpenAI chat completions format: builds the request JSON, reads streamed chunks and
 * whole replies, and lists models. stream_chat posts the body and gives the shared event reader
 * two functions, one for the payload of an event and one for a complete JSON document. Both bring
 * the server's answer down to text, stop reason and error, so the reader needs no knowledge of
 * this format. The parsers check types before reading fields, and an unfamiliar shape gives an
 * empty result instead of an exception.
 */
#include "ai_providers/openai.h"

#include "client_common.h"

namespace ai_providers::openai {

using nlohmann::json;

namespace {
const char* role_name(ChatRole r) {
  switch (r) {
    case ChatRole::System:
      return "system";
    case ChatRole::User:
      return "user";
    case ChatRole::Assistant:
      return "assistant";
  }
  // Reached just for a value outside the enum; the switch covers the named roles.
  return "user";
}
}  // namespace

OpenAiChatClient::OpenAiChatClient(ChatClientConfig config)
    : config_(std::move(config)), agent_(std::make_unique<http::Agent>()) {}
OpenAiChatClient::~OpenAiChatClient() = default;

json chat_message_json(const ChatMessage& message) {
  json m = json::object();
  m["role"] = role_name(message.role);
  // Without images the content stays a plain string, the form that text-only servers also accept.
  // With images it becomes a list: the text part first, then one part per image in the given
  // order.
  if (message.images.empty()) {
    m["content"] = message.content;
  } else {
    json parts = json::array();
    parts.push_back({{"type", "text"}, {"text", message.content}});
    for (const auto& url : message.images) {
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
    }
    m["content"] = std::move(parts);
  }
  return m;
}

json chat_request_json(const ChatRequest& request, const std::string& model) {
  json body = json::object();
  body["model"] = model;
  body["stream"] = true;
  json messages = json::array();
  for (const auto& m : request.messages) messages.push_back(chat_message_json(m));
  body["messages"] = std::move(messages);
  // Temperature and max_tokens are left out when unset, so the server's own defaults apply.
  if (request.temperature) body["temperature"] = static_cast<double>(*request.temperature);  // non-finite -> null
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  return body;
}

vq::Result<ChunkResult, ProviderError> parse_chat_chunk(std::string_view payload) {
  auto parsed = detail::parse_server_json(payload);
  if (!parsed.ok()) return vq::fail(ProviderError::parse(std::move(parsed).error()));
  json doc = std::move(parsed).value();
  ChunkResult out;
  // Valid JSON that is not an object gives an empty chunk, not an error, so the stream can go on.
  // Text that is not JSON fails above.
  if (!doc.is_object()) return out;
  if (auto err = doc.find("error"); err != doc.end()) {
    if (err->is_object()) {
      auto m = err->find("message");
      if (m != err->end() && m->is_string()) return vq::fail(ProviderError::provider(m->get<std::string>()));
    }
    return vq::fail(ProviderError::provider(detail::body_text(*err)));
  }
  auto choices = doc.find("choices");
  // Some chunks carry no choice, such as a final one with usage figures and an empty list; they
  // add nothing to the answer.
  if (choices == doc.end() || !choices->is_array() || choices->empty()) return out;
  const json& first = (*choices)[0];
  if (!first.is_object()) return out;
  if (auto delta = first.find("delta"); delta != first.end() && delta->is_object()) {
    auto content = delta->find("content");
    // An empty string leaves fragment unset, so an opening chunk that just names the role does not
    // look like text.
    if (content != delta->end() && content->is_string() && !content->get_ref<const std::string&>().empty()) {
      out.fragment = content->get<std::string>();
    }
    // A refusal comes as its own field: its words are what the user reads in place of an answer.
    auto refusal = delta->find("refusal");
    if (refusal != delta->end() && refusal->is_string() && !refusal->get_ref<const std::string&>().empty()) {
      // Appended and not assigned: a chunk with content "A" and refusal "B" gives the fragment
      // "AB".
      out.fragment = out.fragment.value_or("") + refusal->get<std::string>();
      out.refusal = true;
    }
  }
  // Servers send null here while the answer is still running, which leaves finish_reason unset.
  if (auto fr = first.find("finish_reason"); fr != first.end() && fr->is_string()) {
    out.finish_reason = fr->get<std::string>();
  }
  return out;
}

}  // namespace ai_providers::openai

namespace ai_providers::detail {

PayloadOutcome openai_chat_payload(std::string_view payload) {
  PayloadOutcome out;
  // The end marker is not JSON and must be caught before parsing, or a normal end of stream would
  // be reported as a parse error.
  if (payload == "[DONE]") {
    out.end = true;
    return out;
  }
  auto chunk = openai::parse_chat_chunk(payload);
  if (!chunk.ok()) {
    out.error = chunk.error();
    return out;
  }
  out.fragment = std::move(chunk->fragment);
  // A finish reason says the answer is whole, also from servers that never send "[DONE]"; an
  // empty one (sent by some servers on every chunk) does not.
  out.complete = chunk->finish_reason && !chunk->finish_reason->empty();
  // Comes after the test of finish_reason above, because the move empties its text. A chunk with
  // refusal words reports "refusal" whatever its finish reason says.
  out.stop_reason = chunk->refusal ? std::optional<std::string>("refusal") : std::move(chunk->finish_reason);
  return out;
}

WholeReply openai_whole_reply(const nlohmann::json& doc) {
  using nlohmann::json;
  // An unset text tells the caller that no answer was recognised, while an empty string is an
  // answer without words. The early returns below rely on this difference.
  WholeReply out;
  if (!doc.is_object()) return out;
  // A null "error" beside a normal answer counts as no error.
  if (auto err = doc.find("error"); err != doc.end() && !err->is_null()) {
    // For an error that is not an object, end() stands for "no message", and the whole value is
    // then reported as JSON text.
    auto m = err->is_object() ? err->find("message") : err->end();
    out.error = ProviderError::provider(m != err->end() && m->is_string() ? m->get<std::string>() : body_text(*err));
    return out;
  }
  // {"choices":[{"message":{"content":"..."},"finish_reason":"stop"}]}: the first choice only.
  auto choices = doc.find("choices");
  if (choices == doc.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return out;
  const json& first = (*choices)[0];
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return out;
  auto content = message->find("content");
  // A message with null or absent content is still a reply; its words may stand in the refusal
  // field read further down.
  if (content == message->end() || content->is_null()) {
    out.text = "";
  } else if (content->is_string()) {
    out.text = content->get<std::string>();
  } else if (content->is_array()) {
    // Some servers answer with a list of parts; the text parts are the answer.
    std::string text;
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      auto t = part.find("text");
      auto type = part.find("type");
      // A part without a type is accepted as text; one with another type is skipped even if it has
      // a text field. Texts "Hel" and "lo" join to "Hello" with nothing between them.
      if (t != part.end() && t->is_string() && (type == part.end() || *type == "text")) text += t->get<std::string>();
    }
    out.text = std::move(text);
  } else {
    return out;
  }
  if (auto fr = first.find("finish_reason"); fr != first.end() && fr->is_string()) out.stop_reason = fr->get<std::string>();
  if (auto refusal = message->find("refusal"); refusal != message->end() && refusal->is_string() &&
                                               !refusal->get_ref<const std::string&>().empty()) {
    // Text is set on each path that gets here, so the dereference holds: the branch for other
    // content types has returned.
    out.text = *out.text + refusal->get<std::string>();
    out.stop_reason = "refusal";
  }
  return out;
}

}  // namespace ai_providers::detail

namespace ai_providers::openai {

vq::Result<ChatReply, ProviderError> OpenAiChatClient::stream_chat(const ChatRequest& request,
                                                                   const CancelFlag& cancel,
                                                                   const DeltaCallback& on_delta) {
  // Checked before the key is put into a header, so a refused key causes no request.
  if (auto refusal = detail::refuse_unsafe_key(config_.api_key)) return vq::fail(std::move(*refusal));
  http::Request r;
  r.method = "POST";
  r.url = join_endpoint(config_.base_url, "chat/completions");
  // The configured timeout covers the body alone; connecting and waiting for the head keep the
  // defaults of http::Request, 10 s and 120 s.
  r.body_timeout = config_.timeout;
  r.headers.emplace_back("Accept", "text/event-stream");
  if (config_.api_key) r.headers.emplace_back("Authorization", "Bearer " + *config_.api_key);
  r.headers.emplace_back("content-type", "application/json");
  r.body = detail::body_text(chat_request_json(request, config_.model));

  // The key is passed along besides being in the header. The two limits are for the first text and
  // for the gaps between texts, in that order.
  return detail::stream_events(*agent_, std::move(r), config_.api_key, cancel, on_delta,
                               {&detail::openai_chat_payload, &detail::openai_whole_reply},
                               {config_.first_text_limit, config_.between_text_limit});
}

vq::Result<std::vector<std::string>, ProviderError> OpenAiChatClient::list_models() {
  // Same key check as for a chat, again before the header is built. The request has no cancel
  // flag, so its time limits are what end a slow one.
  if (auto refusal = detail::refuse_unsafe_key(config_.api_key)) return vq::fail(std::move(*refusal));
  http::Request r;
  r.method = "GET";
  r.url = join_endpoint(config_.base_url, "models");
  r.body_timeout = config_.timeout;
  if (config_.api_key) r.headers.emplace_back("Authorization", "Bearer " + *config_.api_key);
  return detail::fetch_model_ids(*agent_, std::move(r), config_.api_key);
}

}  // namespace ai_providers::openai
