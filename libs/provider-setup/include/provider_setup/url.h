// Addresses as the HTTP client reads them: one parser (libcurl's) decides both which host the
// allow-list checks and which host is contacted.
#pragma once

#include <optional>
#include <string>

namespace provider_setup {

struct ParsedUrl {
  std::string text;    // the normalised address handed to the client
  std::string scheme;  // lower case
  std::string host;    // lower case (IPv6 in brackets)
  std::string port;    // "" when none was written
  bool has_user_info = false;
};

// None when the client cannot read the address.
std::optional<ParsedUrl> parse_url(const std::string& url);

// The location of a redirect resolved against the address it came from (RFC 3986: a relative
// reference keeps the scheme, host and port); none when it cannot be resolved.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location);

}  // namespace provider_setup
