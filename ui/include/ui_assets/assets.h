// The page, built from ui/ and compiled into the program: every file of the build output with its
// content type, the hashes of its scripts, and how a request of the window maps to a file.
// Nothing of the page is ever read from the disk at run time.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ui_assets {

struct Asset {
  std::string_view path;  // absolute, "/index.html", "/assets/index-XXXX.js"
  std::string_view mime;  // content type sent with the file
  std::string_view data;  // the file's bytes
};

// Exact lookup by absolute path; nullptr when there is no such file.
const Asset* find(std::string_view path);
std::span<const Asset> all();

// "'sha256-...'" for every script of the page (the bundle), ready for a script-src list.
std::span<const std::string_view> script_hashes();

// The file that answers a request path: one trailing "/" dropped, percent-decoded, then the path
// itself, the path + ".html", the path + "/index.html" and finally the entry page "/index.html".
// nullptr only when even the entry page is missing. When a fallback answers, `missing` (if given)
// receives the path that was not found, so the caller can log it.
const Asset* resolve_request(std::string_view request_path, std::string* missing = nullptr);

// Percent-decoding of a request path; an invalid escape stays as written.
std::string percent_decode(std::string_view text);

// The origin under which the web view delivers the IPC scheme; the page may connect to nothing else.
inline constexpr std::string_view kIpcConnectSources = "ipc: http://ipc.localhost";

// The Content-Security-Policy header value for an HTML page: the fixed directive map, with the
// script hashes after 'self' in script-src. `connect_sources` replaces the connect-src list for a
// host whose bridge travels another way (the loopback test host).
std::string content_security_policy(std::string_view connect_sources = kIpcConnectSources);

// The script the WebKitGTK window injects at document start (ui/native/webkit-bridge.js): the
// page's global bridge object over the "velquin" script message handler, then the freezing of
// Object.prototype.
std::string_view webkit_bridge_script();

// True when the asset is an HTML page (it then carries the policy header).
bool is_html(const Asset& asset);

}  // namespace ui_assets
