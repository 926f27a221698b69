// Endpoint address policy: which provider addresses the system talks to, and whether an
// API key may be sent there.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace settings {

// Accepts "http://" and "https://" addresses (trimmed of white space); refuses to send a key
// over plain http:// unless the address names this computer. The error is the refusal text;
// user information ("user:password@") is never repeated in it.
vq::Result<void, std::string> check_http_url(std::string_view url, bool sends_key);

// "wss://" like "https://", "ws://" like "http://". The scheme's letters may be in either case.
vq::Result<void, std::string> check_ws_url(std::string_view url, bool sends_key);

// The stricter check of an address as it is typed into a profile, on top of check_http_url (or
// check_ws_url): a server name after the scheme, no user information (it would be saved in plain
// text), no query or fragment, and not the protocol's own endpoint path (`endpoint_path`, such as
// "/chat/completions", which the clients add themselves; empty for none). Stored profiles are
// read with the plain checks, so a file written before stays readable.
vq::Result<void, std::string> check_typed_address(std::string_view url, bool websocket, bool sends_key,
                                                  std::string_view endpoint_path);

// The address with its scheme in lower case ("HTTP://host" -> "http://host").
std::string with_lower_case_scheme(std::string_view url);

// True only for "http://" addresses (the scheme in either case) whose host is exactly localhost,
// 127.0.0.1 or [::1].
bool is_local_host(std::string_view url);

// The address with any user information of its authority replaced by "***"
// ("https://u:p@host/v1" -> "https://***@host/v1"); use it in every error text and log.
std::string redact_url_userinfo(std::string_view url);

// Every address inside a free text ("... https://u:p@host/x ...") with its user information
// replaced by "***"; for error texts that quote responses, documents or addresses.
std::string redact_userinfo_in_text(std::string_view text);

// Trims Unicode White_Space from both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace settings
