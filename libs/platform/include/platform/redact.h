// Keeping secrets out of texts that users, logs and diagnostics see.
#pragma once

#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view kRedacted = "[redacted]";

// Every occurrence of `secret` in `text`, scanned from the left without overlap, replaced by
// "[redacted]". A secret of 3 bytes or fewer is left alone: it would match ordinary words.
std::string redact_secret(std::string_view text, std::string_view secret);

}  // namespace platform
