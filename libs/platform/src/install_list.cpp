/*
 * Reads a list of installed files from text and encodes paths so that each fits on one line. parse
 * takes two forms: after a kHeader line, each entry is a size, a digest and an escaped path;
 * without it, each line is a bare path. Lines that do not fit are dropped without an error, and
 * safe_path filters the paths of both forms.
 */
#include "platform/install_list.h"

#include <algorithm>
#include <filesystem>

namespace platform::install_list {

bool safe_path(const std::string& rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string::npos) return false;
  // A trailing slash, as in a/, yields an empty last part and is refused.
  for (const auto& part : std::filesystem::path(rel)) {
    if (part == ".." || part == "." || part.empty()) return false;
  }
  return rel != kFileName && rel != std::string(kFileName) + ".tmp";
}

std::string escaped(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because bytes from 0x80 up could otherwise be negative, pass the <= 0x20 test and
  // index hex out of range.
  for (unsigned char c : path) {
    if (c <= 0x20 || c == 0x7f || c == '%') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> unescaped(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two characters must follow the percent sign: %4 fails, %41 gives A.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = digit(text[i + 1]), lo = digit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::vector<Entry> parse(const std::string& text) {
  std::vector<Entry> out;
  std::size_t at = 0;
  bool recorded = false;
  bool first = true;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (first) {
      first = false;
      if (line == kHeader) {
        recorded = true;
        continue;
      }
    }
    if (!recorded) {
      if (safe_path(line)) out.push_back({line, std::nullopt, ""});
      continue;
    }
    const std::size_t a = line.find(' ');
    const std::size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    const std::string size = line.substr(0, a), digest = line.substr(a + 1, b - a - 1);
    auto path = unescaped(std::string_view(line).substr(b + 1));
    // Nineteen digits always fit in 64 bits, so stoull below cannot overflow and throw.
    const bool digits = !size.empty() && size.size() <= 19 &&
                        std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool hex = digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
    // The path is checked after decoding, since %2E%2E/x only then shows itself as ../x.
    if (!digits || !hex || !path || !safe_path(*path)) continue;
    out.push_back({*path, std::stoull(size), digest});
  }
  return out;
}

}  // namespace platform::install_list
