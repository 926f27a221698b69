/*
 * Runs the update check from the installed version string to an UpdateStatus that can be written
 * as JSON. check_update parses the installed version, lets fetch_following_redirects obtain the
 * document, sorts out HTTP statuses, then validates the JSON and compares the two versions. The
 * version, address, notes, date and waiting-time rules are separate functions without shared
 * state, so they can be tested alone. Expected failures travel as a status with a short code, and
 * the first one found ends the check.
 */
#include "update_check/update_check.h"

#include <chrono>
#include <limits>

#include "platform/json_limits.h"
#include "platform/utf8.h"

namespace update_check {

namespace {

using platform::utf8::decode;
using platform::utf8::is_control;
using platform::utf8::is_white_space;

using platform::utf8::Scalar;

std::vector<Scalar> scalars(std::string_view s) { return platform::utf8::scalars(s, platform::utf8::Reading::Strict); }

std::string_view trim_unicode(std::string_view s) {
  return platform::utf8::trim_white_space(s, platform::utf8::Reading::Strict);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Accepts "0" and "10" but not "", "01" or anything with a non-digit, as a version number may not
// have leading zeros.
std::optional<std::uint64_t> parse_number_part(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // The limit is tested before multiplying, so v never wraps. With v = 1844674407370955161, the
    // digit 5 still fits and gives 2^64 - 1, while the digit 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Keeps empty pieces and returns at least one piece: "1..2" gives "1", "" and "2", and empty text
// gives one empty piece. Callers rely on this to refuse stray separators. The views point into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

bool all_numeric(std::string_view s) {
  for (char c : s) {
    if (!is_ascii_digit(c)) return false;
  }
  return !s.empty();
}

// "+digits" or "digits" below 2^64 after trimming; anything else is none.
std::optional<std::uint64_t> parse_unsigned_header(std::string_view raw) {
  std::string_view v = trim_unicode(raw);
  // Only one plus sign is taken off, so " +120 " gives 120 while "++1" and "-" give none.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// The first of several equal names wins. The match is exact, so names must already be lower-case,
// and the pointer is valid only as long as the vector is left unchanged.
const std::string* first_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool address_characters_allowed(std::string_view url) {
  for (std::size_t i = 0; i < url.size();) {
    char32_t cp;
    std::size_t len = decode(url, i, cp);
    // A length of zero has to end the loop, since i would not move on.
    if (len == 0) return false;
    if (is_white_space(cp) || is_control(cp) || cp == '\\') return false;
    i += len;
  }
  return true;
}

}  // namespace

// ---- versions ----

std::string Version::canonical() const {
  // Built from the parsed fields, so a leading "v" is gone: "v0.2.0" comes out as "0.2.0". A
  // pre-release part is written as well when there is one.
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) {
    s += "-";
    for (std::size_t i = 0; i < pre.size(); ++i) s += (i ? "." : "") + pre[i];
  }
  if (!build.empty()) s += "+" + build;
  return s;
}

std::optional<Version> parse_semver(std::string_view text) {
  std::string_view core = text;
  std::string_view build, pre;
  bool has_build = false, has_pre = false;
  // The build part is cut off before looking for a hyphen, because it may contain hyphens itself:
  // "1.0.0+a-b" has the build "a-b" and no pre-release.
  if (auto p = core.find('+'); p != std::string_view::npos) {
    build = core.substr(p + 1);
    core = core.substr(0, p);
    has_build = true;
  }
  // Only the first hyphen separates; later ones belong to the identifiers, so "1.0.0-x-y" has the
  // single identifier "x-y".
  if (auto p = core.find('-'); p != std::string_view::npos) {
    pre = core.substr(p + 1);
    core = core.substr(0, p);
    has_pre = true;
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  Version v;
  auto ma = parse_number_part(parts[0]), mi = parse_number_part(parts[1]), pa = parse_number_part(parts[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  if (has_pre) {
    for (auto id : split(pre, '.')) {
      if (id.empty()) return std::nullopt;
      for (char c : id) {
        if (!is_ident_char(c)) return std::nullopt;
      }
      // Numeric pre-release identifiers may not have leading zeros, which compare_versions depends
      // on. Build identifiers below have no such rule, so "+007" is accepted.
      if (all_numeric(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  // The flag tells "1.0.0+" from "1.0.0": with the plus sign present, the empty build splits into
  // one empty identifier and is refused.
  if (has_build) {
    for (auto id : split(build, '.')) {
      if (id.empty()) return std::nullopt;
      for (char c : id) {
        if (!is_ident_char(c)) return std::nullopt;
      }
    }
    v.build = std::string(build);
  }
  return v;
}

std::optional<Version> parse_release_version(std::string_view text) {
  // The length is measured with the leading "v" still in place, so a "v" leaves room for 63 more
  // bytes.
  if (text.empty() || text.size() > 64) return std::nullopt;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                    c == '_' || c == '+' || c == '-';
    if (!ok) return std::nullopt;
  }
  if (text[0] == 'v') text.remove_prefix(1);
  auto v = parse_semver(text);
  // A published pre-release such as "0.2.0-beta.1" is refused here, although parse_semver accepts
  // it for the installed version.
  if (!v || !v->pre.empty()) return std::nullopt;
  return v;
}

// Works from the most to the least significant part and returns at the first difference. A result
// of 0 therefore means that all parts, build metadata included, are equal.
int compare_versions(const Version& a, const Version& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // With equal numbers, a version without a pre-release is the higher one: 1.0.0-rc.1 comes before
  // 1.0.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    // Numeric identifiers are compared as text and never converted, so their length cannot cause
    // an overflow. For "2" and "11" the sizes 1 and 2 already decide.
    const bool xn = all_numeric(x), yn = all_numeric(y);
    if (xn && yn) {
      // No leading zeros, so the longer number is the greater one.
      if (int c = cmp(x.size(), y.size())) return c;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      // A numeric identifier ranks below one with letters or hyphens, so alpha.1 comes before
      // alpha.beta.
      return xn ? -1 : 1;
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the shorter list is lower: alpha comes before alpha.1.
  if (int c = cmp(a.pre.size(), b.pre.size())) return c;
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  // Build strings are ordered as plain text, not number by number: "build.10" sorts below
  // "build.9".
  if (int c = a.build.compare(b.build)) return c < 0 ? -1 : 1;
  return 0;
}

// ---- document rules ----

bool is_download_path(std::string_view rest) {
  if (rest == "/download" || rest == "/download/") return true;
  // "/download/" alone has 10 characters, so 11 means at least one character after it.
  if (!starts_with(rest, "/download/") || rest.size() < 11 || rest.size() > 130) return false;
  for (auto seg : split(rest.substr(10), '/')) {
    // Empty segments cover a trailing slash and "//". Refusing "." and ".." keeps the path from
    // climbing out of /download/, and since '%' is not an accepted character below, they cannot be
    // written in encoded form either.
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char c : seg) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                      c == '_' || c == '~' || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

bool is_download_address(std::string_view site, std::string_view address) {
  if (!starts_with(address, site)) return false;
  return is_download_path(address.substr(site.size()));
}

std::optional<std::string> clean_release_notes(std::string_view notes) {
  std::string s;
  s.reserve(notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i) {
    // Drops the carriage return of a CR LF pair and keeps its newline.
    if (notes[i] == '\r' && i + 1 < notes.size() && notes[i + 1] == '\n') continue;
    s += notes[i];
  }
  std::string kept;
  kept.reserve(s.size());
  for (const Scalar& sc : scalars(s)) {
    // Newlines are the only control characters kept; a tab is removed, not replaced, so "b\tc"
    // becomes "bc".
    if (sc.cp != '\n' && is_control(sc.cp)) continue;
    kept.append(s, sc.pos, sc.len);
  }
  // Trimmed after the control characters are gone, so that spaces they were hiding at either end
  // go too. Notes with nothing left count as no notes.
  std::string_view t = trim_unicode(kept);
  if (t.empty()) return std::nullopt;
  auto sc = scalars(t);
  if (sc.size() <= 1200) return std::string(t);
  // The entry at index 1200 is the 1201st character, and its byte offset is where the first 1200
  // end. Cutting there never splits a multi-byte character. The ellipsis comes on top of the 1200.
  return std::string(t.substr(0, sc[1200].pos)) + "\u2026";
}

// Checks the shape dddd-dd-dd of the first ten bytes and ignores the rest, so a full timestamp
// yields its date. Month and day ranges are not checked: "2024-99-99" passes.
std::optional<std::string> published_date(std::string_view text) {
  if (text.size() < 10) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? text[i] != '-' : !is_ascii_digit(text[i])) return std::nullopt;
  }
  return std::string(text.substr(0, 10));
}

std::optional<std::uint64_t> retry_minutes(const std::vector<std::pair<std::string, std::string>>& headers,
                                           std::int64_t now_seconds) {
  std::optional<std::uint64_t> wait;
  // Retry-After is used only when it is a number of seconds. Its date form does not parse, and the
  // wait is then taken from x-ratelimit-reset, which is read as a point in time in seconds.
  if (const std::string* ra = first_header(headers, "retry-after")) wait = parse_unsigned_header(*ra);
  if (!wait) {
    const std::string* reset = first_header(headers, "x-ratelimit-reset");
    if (!reset) return std::nullopt;
    auto at = parse_unsigned_header(*reset);
    if (!at) return std::nullopt;
    // A negative clock value counts as 0, because the cast would turn it into a huge number.
    const std::uint64_t now = now_seconds < 0 ? 0 : static_cast<std::uint64_t>(now_seconds);
    // A reset time already past gives 0; the unsigned subtraction would wrap otherwise.
    wait = *at > now ? *at - now : 0;
  }
  // Rounds up: 61 seconds give 1 + 1 = 2 minutes. Testing the remainder avoids adding 59, which
  // could overflow for a wait close to 2^64.
  std::uint64_t minutes = *wait / 60 + (*wait % 60 ? 1 : 0);
  if (minutes < 1) minutes = 1;
  if (minutes > 120) minutes = 120;
  return minutes;
}

// ---- status ----

UpdateStatus UpdateStatus::not_configured(std::string installed) {
  UpdateStatus s;
  s.state = State::NotConfigured;
  s.installed = std::move(installed);
  return s;
}

UpdateStatus UpdateStatus::busy(std::string installed) {
  UpdateStatus s;
  s.state = State::Busy;
  s.installed = std::move(installed);
  return s;
}

UpdateStatus UpdateStatus::failed(std::string installed, std::string code) {
  UpdateStatus s;
  s.state = State::Failed;
  s.installed = std::move(installed);
  s.code = std::move(code);
  return s;
}

// ordered_json keeps the order of insertion, so the order of the assignments is the order in the
// output. Optional values that are absent are written as null and keep their key.
nlohmann::ordered_json UpdateStatus::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  switch (state) {
    case State::NotConfigured:
      j["state"] = "notConfigured";
      j["installed"] = installed;
      break;
    case State::Busy:
      j["state"] = "busy";
      j["installed"] = installed;
      break;
    case State::UpToDate:
    case State::Ahead:
      j["state"] = state == State::UpToDate ? "upToDate" : "ahead";
      j["installed"] = installed;
      j["latest"] = latest;
      break;
    case State::Available:
      j["state"] = "available";
      j["installed"] = installed;
      j["latest"] = latest;
      j["url"] = url;
      j["notes"] = opt(notes);
      j["published"] = opt(published);
      break;
    case State::Offline:
      j["state"] = "offline";
      j["installed"] = installed;
      break;
    case State::RateLimited:
      j["state"] = "rateLimited";
      j["installed"] = installed;
      j["retryMinutes"] = retry_minutes ? nlohmann::ordered_json(*retry_minutes) : nullptr;
      break;
    case State::Failed:
      j["state"] = "failed";
      j["installed"] = installed;
      j["code"] = code;
      break;
  }
  return j;
}

// ---- the check ----

std::variant<FetchResponse, UpdateStatus> fetch_following_redirects(const UpdateSource& source, UpdateFetch& fetch,
                                                                    const std::string& first_url,
                                                                    const std::string& user_agent,
                                                                    const std::string& accept,
                                                                    const std::string& installed) {
  std::string url = first_url;
  int requests = 0;
  while (true) {
    // Counts requests, not redirects: the first request and three redirects are allowed. As this
    // comes before the address check, a fourth redirect gives "redirect" wherever it points.
    if (requests > 3) return UpdateStatus::failed(installed, "redirect");
    if (!starts_with(url, source.base + "/") || !address_characters_allowed(url)) {
      return UpdateStatus::failed(installed, "unexpected_address");
    }
    ++requests;
    auto r = fetch.get(url, user_agent, accept);
    if (!r.ok()) {
      // Each error value returns, so below the switch r holds a response.
      switch (r.error()) {
        case FetchError::Offline: {
          UpdateStatus s;
          s.state = UpdateStatus::State::Offline;
          s.installed = installed;
          return s;
        }
        case FetchError::Timeout: return UpdateStatus::failed(installed, "timeout");
        case FetchError::TooLarge: return UpdateStatus::failed(installed, "too_large");
        case FetchError::Network: return UpdateStatus::failed(installed, "network");
      }
    }
    FetchResponse resp = std::move(r).value();
    const auto st = resp.status;
    // Other statuses, 300 and 304 among them, go back to the caller as final responses.
    if (st == 301 || st == 302 || st == 303 || st == 305 || st == 306 || st == 307 || st == 308) {
      const std::string* loc = first_header(resp.headers, "location");
      if (!loc) return UpdateStatus::failed(installed, "redirect");
      if (loc->empty()) {
        // An empty address fails the check at the top of the loop, so this ends as
        // "unexpected_address" and not as "redirect".
        url.clear();
      } else if ((*loc)[0] == '/' && !starts_with(*loc, "//")) {
        url = source.base + *loc;
      } else {
        // Taken as it stands. Absolute addresses under the base pass the next check, while
        // "//host/..." and relative ones such as "update2.json" fail it.
        url = *loc;
      }
      continue;
    }
    return resp;
  }
}

UpdateStatus check_update(const UpdateSource& source, UpdateFetch& fetch, const std::string& installed,
                          std::function<std::int64_t()> now_seconds) {
  // Parsed first, so that an installed version that can't be compared ends the check without a
  // request.
  auto installed_version = parse_semver(installed);
  if (!installed_version) return UpdateStatus::failed(installed, "installed_version");

  auto fetched = fetch_following_redirects(source, fetch, source.base + "/update.json", "Velquin/" + installed,
                                           "application/json", installed);
  if (auto* status = std::get_if<UpdateStatus>(&fetched)) return *status;
  const FetchResponse& resp = std::get<FetchResponse>(fetched);

  if (resp.status == 404) return UpdateStatus::failed(installed, "not_found");
  if (resp.status == 429) {
    // An empty now_seconds means the system clock; a caller can pass its own to get repeatable
    // waits.
    const std::int64_t now = now_seconds ? now_seconds()
                                         : std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count();
    UpdateStatus s;
    s.state = UpdateStatus::State::RateLimited;
    s.installed = installed;
    s.retry_minutes = retry_minutes(resp.headers, now);
    return s;
  }
  // The order matters: 404 and 429 have their own results, 500 and above are "server", and
  // whatever else is not 200, such as 204 or 304, is "http".
  if (resp.status > 499) return UpdateStatus::failed(installed, "server");
  if (resp.status != 200) return UpdateStatus::failed(installed, "http");

  // A view into resp, which lives in fetched, so fetched must stay untouched while body is in use.
  // All leading byte order marks are removed, not just one.
  std::string_view body = resp.body;
  while (starts_with(body, "\xEF\xBB\xBF")) body.remove_prefix(3);
  body = trim_unicode(body);
  if (body.empty() || body[0] != '{') return UpdateStatus::failed(installed, "malformed");
  // Nesting is checked on the raw text, before a document tree is built from it.
  if (platform::json::depth_error(body)) return UpdateStatus::failed(installed, "malformed");
  // With exceptions switched off, a syntax error yields a discarded value, tested on the next
  // line.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return UpdateStatus::failed(installed, "malformed");

  auto vit = doc.find("version");
  // The type is tested before get<std::string>(), which throws for any other type.
  if (vit == doc.end() || !vit->is_string()) return UpdateStatus::failed(installed, "malformed");
  auto release = parse_release_version(vit->get<std::string>());
  if (!release) return UpdateStatus::failed(installed, "malformed");

  std::string download;
  auto uit = doc.find("url");
  // The address is judged before the versions are compared, so a bad one fails the check even if
  // the release is not newer. A missing or null address stands for the site's general download
  // page.
  if (uit == doc.end() || uit->is_null()) {
    download = source.site + "/download";
  } else if (uit->is_string() && is_download_address(source.site, uit->get<std::string>())) {
    download = uit->get<std::string>();
  } else {
    return UpdateStatus::failed(installed, "unexpected_address");
  }

  UpdateStatus s;
  s.installed = installed;
  s.latest = release->canonical();
  // The release comes first, so a positive result means it is newer than the installed version.
  const int order = compare_versions(*release, *installed_version);
  if (order > 0) {
    s.state = UpdateStatus::State::Available;
    s.url = download;
    // Notes and date are optional extras: a wrong type or unusable text leaves them unset and does
    // not fail the check.
    if (auto n = doc.find("notes"); n != doc.end() && n->is_string()) s.notes = clean_release_notes(n->get<std::string>());
    if (auto p = doc.find("published"); p != doc.end() && p->is_string()) {
      s.published = published_date(p->get<std::string>());
    }
  } else if (order == 0) {
    s.state = UpdateStatus::State::UpToDate;
  } else {
    s.state = UpdateStatus::State::Ahead;
  }
  return s;
}

}  // namespace update_check
