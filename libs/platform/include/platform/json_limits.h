// Limits for JSON read from outside (the page, servers, files): a document nested deeper than
// kMaxDepth is refused from its text, before anything recurses on it (parsing, copying, writing
// it out again all recurse once per level).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace platform::json {

inline constexpr std::size_t kMaxDepth = 128;

// Nothing when the text's arrays and objects nest at most `max_depth` deep, otherwise the
// reason: "JSON nested deeper than 128 levels". Linear; never fails on malformed text (the
// parser reports that).
std::optional<std::string> depth_error(std::string_view text, std::size_t max_depth = kMaxDepth);

// The depth check, then nlohmann's parser without exceptions. The error quotes at most a short
// excerpt of the input.
vq::Result<nlohmann::json, std::string> parse(std::string_view text, std::size_t max_depth = kMaxDepth);
vq::Result<nlohmann::ordered_json, std::string> parse_ordered(std::string_view text,
                                                               std::size_t max_depth = kMaxDepth);

// The text of an OpenAI-style error answer, {"error": {"message": "..."}}, as services of that
// shape send it; nothing for any other body.
std::optional<std::string> service_error_message(std::string_view body);

}  // namespace platform::json
