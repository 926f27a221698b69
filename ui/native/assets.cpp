/*
 * Answers page requests from constant tables compiled into the program. resolve_request normalises
 * and decodes the path, then tries candidates through find, which scans the asset table. The
 * policy text is assembled from the script hash table on each call. Asset pointers returned here
 * point into the table, so callers do not free them.
 */
#include "ui_assets/assets.h"

namespace ui_assets {
namespace generated {
extern const Asset kAssets[];
extern const std::size_t kAssetCount;
extern const std::string_view kScriptHashes[];
extern const std::size_t kScriptHashCount;
extern const std::string_view kWebkitBridgeScript;
}  // namespace generated

std::string_view webkit_bridge_script() { return generated::kWebkitBridgeScript; }

std::span<const Asset> all() { return {generated::kAssets, generated::kAssetCount}; }

std::span<const std::string_view> script_hashes() {
  return {generated::kScriptHashes, generated::kScriptHashCount};
}

const Asset* find(std::string_view path) {
  // Thirteen-odd entries: a linear scan is as fast as any table.
  for (const Asset& a : all()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: for "%4", i + 2 is 2 and so is the size, so the
    // percent sign is copied literally.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2D" gives 2 * 16 + 13 = 45, which is '-'. Decoding is a single pass: "%252D" becomes
        // "%2D" and stays so.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

const Asset* resolve_request(std::string_view request_path, std::string* missing) {
  std::string_view raw = request_path;
  // Dropped before decoding, so a trailing "%2F" is kept as part of the path.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  // Removed here and put back in base, so "index.html" and "/index.html" look up the same entry.
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) return find("/index.html");

  const std::string base = "/" + path;
  if (const Asset* a = find(base)) return a;
  for (const std::string& candidate : {base + ".html", base + "/index.html", std::string("/index.html")}) {
    if (const Asset* a = find(candidate)) {
      // Written only when a fallback answers; an exact hit or an empty path leaves the caller's
      // string untouched.
      if (missing) *missing = base;
      return a;
    }
  }
  return nullptr;
}

std::string content_security_policy(std::string_view connect_sources) {
  std::string script_src = "'self'";
  for (std::string_view h : script_hashes()) {
    script_src += ' ';
    script_src += h;
  }
  const std::pair<std::string_view, std::string> directives[] = {
      {"base-uri", "'none'"},
      {"connect-src", std::string(connect_sources)},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"form-action", "'none'"},
      {"frame-src", "'none'"},
      {"img-src", "'self' data: blob:"},
      {"object-src", "'none'"},
      {"script-src", script_src},
      {"style-src", "'self' 'unsafe-inline'"},
  };
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    out += ' ';
    out += sources;
  }
  return out;
}

bool is_html(const Asset& asset) { return asset.mime.starts_with("text/html"); }

}  // namespace ui_assets
