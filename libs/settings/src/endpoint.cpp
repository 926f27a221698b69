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
  std::size_t start = end;
  while (start > 0) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
    if (end - start >= 4) break;
  }
  return end - start;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string not_http_message(std::string_view trimmed) {
  return "URL must start with http:// or https://: " + redact_url_userinfo(trimmed);
}

constexpr std::string_view kPlainHttpWithKey =
    "refusing to send an API key over plain http:// to a non-local host; use https://";

}  // namespace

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
    pos = end;
  }
  out += text.substr(pos);
  return out;
}

bool is_local_host(std::string_view url) {
  constexpr std::string_view kHttp = "http://";
  if (url.size() < kHttp.size() || !starts_with(url, kHttp)) return false;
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
  if (t.size() >= 7 && starts_with(t, "http://")) {
    if (sends_key && !is_local_host(t)) return vq::fail(std::string(kPlainHttpWithKey));
    return {};
  }
  if (t.size() >= 8 && starts_with(t, "https://")) return {};
  return vq::fail(not_http_message(t));
}

vq::Result<void, std::string> check_ws_url(std::string_view url, bool sends_key) {
  std::string_view t = trim_white_space(url);
  if (t.size() >= 6 && starts_with(t, "wss://")) return check_http_url("https://" + std::string(t.substr(6)), sends_key);
  if (t.size() >= 5 && starts_with(t, "ws://")) return check_http_url("http://" + std::string(t.substr(5)), sends_key);
  return vq::fail("URL must start with wss:// (or ws:// for this computer): " + redact_url_userinfo(t));
}

}  // namespace settings
