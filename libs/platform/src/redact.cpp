/*
 * Replaces each non-overlapping match of a secret in a text with a marker.
 */
#include "platform/redact.h"

namespace platform {

std::string redact_secret(std::string_view text, std::string_view secret) {
  // Also keeps out the empty secret, which would match without ever advancing pos.
  if (secret.size() <= 3) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(secret, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out += kRedacted;
    pos = hit + secret.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace platform
