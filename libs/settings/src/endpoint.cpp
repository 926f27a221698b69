// Endpoint address policy. All scheme comparisons are exact, lower-case bytes.
#include "settings/endpoint.h"

#include <cstdint>

#include "platform/utf8.h"

namespace settings {

namespace {

using platform::utf8::is_white_space;

// Decodes the code point starting at `i`; sets `len` to its byte length (1 for a stray byte).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  char32_t c;
  len = platform::utf8::decode_loose(s, i, c);
  return c;
}

// Byte length of the code point that ends at `end` (exclusive), or 0 when none is found.
std::size_t last_code_point_len(std::string_view s, std::size_t end) {
  // Steps back over continuation bytes (10xxxxxx) to a lead or ASCII byte, at most four bytes, the
  // longest UTF-8 sequence. For "a" followed by C2 A0 it passes A0, stops at C2 and returns 2. The
  // length rests on bit patterns alone, so trim_white_space decodes again to confirm it.
  std::size_t start = end;
  while (start > 0) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
    if (end - start >= 4) break;
  }
  return end - start;
}

// Like starts_with, the prefix's letters in either case (a scheme's case does not matter).
bool starts_with_any_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string not_http_message(std::string_view trimmed) {
  return "URL must start with http:// or https://: " + redact_url_userinfo(trimmed);
}

constexpr std::string_view kPlainHttpWithKey =
    "refusing to send an API key over plain http:// to a non-local host; use https://";

}  // namespace

// Moves by whole code points, so a multi-byte character is never cut in half. The result is a view
// into the caller's bytes and must not outlive them; text that is all white space gives an empty
// view.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    char32_t c = decode_at(text, begin, len);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t len = last_code_point_len(text, end);
    std::size_t dummy = 0;
    char32_t c = decode_at(text, end - len, dummy);
    // The decode must cover exactly the bytes stepped back over. For "a" followed by a stray 0x80
    // the step back gives 2 but the decode at "a" gives 1, so trimming stops and the stray byte
    // stays.
    if (dummy != len || !is_white_space(c)) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::string redact_url_userinfo(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  std::size_t auth_begin = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t auth_end = url.find_first_of("/?#", auth_begin);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_begin, auth_end - auth_begin);
  // The last "@" ends the user info, so a password that itself holds an "@" is hidden whole.
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_begin));
  out += "***";
  out += url.substr(auth_begin + at);
  return out;
}

std::string redact_userinfo_in_text(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    std::size_t auth = scheme + 3;
    std::size_t end = auth;
    while (end < text.size()) {
      auto c = static_cast<unsigned char>(text[end]);
      // In prose a URL can also end at a space, a control character, a quote or a bracket; without
      // these stops an "@" later in the sentence would be taken for the end of the user info.
      if (c <= 0x20 || c == 0x7F || std::string_view("/?#\"'`<>(),;").find(static_cast<char>(c)) != std::string_view::npos) break;
      ++end;
    }
    std::size_t at = text.substr(auth, end - auth).rfind('@');
    out += text.substr(pos, auth - pos);
    if (at != std::string_view::npos) {
      out += "***";
      out += text.substr(auth + at, end - auth - at);
    } else {
      out += text.substr(auth, end - auth);
    }
    // Goes on at the end of this authority, which is always past the "://" just found, so the loop
    // moves forward each time.
    pos = end;
  }
  out += text.substr(pos);
  return out;
}

bool is_local_host(std::string_view url) {
  constexpr std::string_view kHttp = "http://";
  if (!starts_with_any_case(url, kHttp)) return false;
  std::string_view rest = url.substr(kHttp.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    std::string_view inner = authority.substr(1);
    host = inner.substr(0, inner.find(']'));
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

vq::Result<void, std::string> check_http_url(std::string_view url, bool sends_key) {
  std::string_view t = trim_white_space(url);
  if (starts_with_any_case(t, "http://")) {
    if (sends_key && !is_local_host(t)) return vq::fail(std::string(kPlainHttpWithKey));
    return {};
  }
  if (starts_with_any_case(t, "https://")) return {};
  return vq::fail(not_http_message(t));
}

vq::Result<void, std::string> check_ws_url(std::string_view url, bool sends_key) {
  std::string_view t = trim_white_space(url);
  if (starts_with_any_case(t, "wss://")) return check_http_url("https://" + std::string(t.substr(6)), sends_key);
  if (starts_with_any_case(t, "ws://")) return check_http_url("http://" + std::string(t.substr(5)), sends_key);
  return vq::fail("URL must start with wss:// (or ws:// for this computer): " + redact_url_userinfo(t));
}

std::string with_lower_case_scheme(std::string_view url) {
  std::string out(url);
  const std::size_t end = out.find("://");
  if (end == std::string::npos) return out;
  for (std::size_t i = 0; i < end; ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  return out;
}

vq::Result<void, std::string> check_typed_address(std::string_view url, bool websocket, bool sends_key,
                                                  std::string_view endpoint_path) {
  auto basic = websocket ? check_ws_url(url, sends_key) : check_http_url(url, sends_key);
  if (!basic.ok()) return basic;
  std::string_view t = trim_white_space(url);
  const std::string shown = redact_url_userinfo(t);
  // The basic check passes only addresses that start with a scheme and "://", so this find cannot
  // fail.
  std::string_view rest = t.substr(t.find("://") + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  if (authority.find('@') != std::string_view::npos) {
    // Never quoted: the text after "://" may be a password.
    return vq::fail(std::string(
        "the address holds a user name or password, which would be saved in plain text; leave them out (a key "
        "goes in the API key field)"));
  }
  std::string_view host = authority;
  // With no closing bracket, find gives npos, and npos + 1 wraps to 0. The host is then empty and
  // is reported as missing below.
  if (!host.empty() && host.front() == '[') host = host.substr(0, host.find(']') + 1);
  else host = host.substr(0, host.find(':'));
  if (host.empty() || host == "[]") return vq::fail("the address names no server after its scheme: " + shown);
  if (t.find_first_of("?#") != std::string_view::npos) {
    return vq::fail("the address holds a query or a fragment (\"?\" or \"#\"); give the server's base address: " + shown);
  }
  // A "?" or "#" was refused above, so what follows the authority is a pure path. Trailing slashes
  // go before the comparison: with endpoint_path "/chat/completions", the path
  // "/v1/chat/completions/" is still recognised as the endpoint.
  std::string_view path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (!endpoint_path.empty() && path.size() >= endpoint_path.size() &&
      path.substr(path.size() - endpoint_path.size()) == endpoint_path) {
    return vq::fail("the address is the endpoint itself; give the base address without " + std::string(endpoint_path) +
                    " (it is added to each request): " + shown);
  }
  return {};
}

}  // namespace settings
