/*
 * Parses JSON under a nesting limit and returns failures as values. Both public parsers go through
 * parse_checked, which runs depth_error over the raw text before the library builds anything.
 * service_error_message uses the same route to pull the message out of an error reply.
 */
#include "platform/json_limits.h"

#include "platform/utf8.h"

namespace platform::json {

// Counts open brackets outside strings; whether they match is left to the parser. With a limit of
// 2, the third [ of [[[ is refused.
std::optional<std::string> depth_error(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) return "JSON nested deeper than " + std::to_string(max_depth) + " levels";
        break;
      case ']':
      case '}':
        // Depth is unsigned, so a stray closing bracket at zero would wrap it to a huge value.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return std::nullopt;
}

namespace {
template <class J>
vq::Result<J, std::string> parse_checked(std::string_view text, std::size_t max_depth) {
  if (auto e = depth_error(text, max_depth)) return vq::fail(std::move(*e));
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // The parser's message repeats the token it stopped at, which can be the whole input.
    return vq::fail(utf8::excerpt(e.what()));
  }
}
}  // namespace

vq::Result<nlohmann::json, std::string> parse(std::string_view text, std::size_t max_depth) {
  return parse_checked<nlohmann::json>(text, max_depth);
}

vq::Result<nlohmann::ordered_json, std::string> parse_ordered(std::string_view text, std::size_t max_depth) {
  return parse_checked<nlohmann::ordered_json>(text, max_depth);
}

// {"error":{"message":"busy"}} gives busy; {"error":"busy"} or text that is not JSON gives
// nothing.
std::optional<std::string> service_error_message(std::string_view body) {
  auto doc = parse(body);
  if (!doc.ok() || !doc.value().is_object()) return std::nullopt;
  const auto& j = doc.value();
  auto e = j.find("error");
  if (e == j.end() || !e->is_object()) return std::nullopt;
  auto m = e->find("message");
  if (m == e->end() || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

}  // namespace platform::json
