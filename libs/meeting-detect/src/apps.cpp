/*
 * Turns an executable path into an application row and a set of window titles into at most one web
 * meeting service. Process lookups go from the path to its trimmed, lower-cased last component,
 * then to an exact match in one constant table, whose row is copied into a MeetingApp that keeps
 * the path as received. Titles go through Unicode lower-casing and a few phrase tests instead, and
 * several different services cancel each other out. The table is the one piece of shared state,
 * and it does not change after it is built.
 */
#include "meeting_detect/apps.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace meeting_detect {

namespace {

// Unicode White_Space removed from both ends; malformed bytes are never white space.
std::string_view trim_white_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < n) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // A negative c marks a malformed sequence. Because start moves on after this test, the
    // character that stops the loop stays in the result.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = i;
  }
  int32_t end = n;
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    // Stepping back is bounded by start, so the two ends cannot cross; a string of nothing but
    // white space ends with start == end == n and gives an empty view.
    U8_PREV(p, start, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto gc = u_charType(c);
  return gc == U_DECIMAL_DIGIT_NUMBER || gc == U_LETTER_NUMBER || gc == U_OTHER_NUMBER;
}

// The title test for Google Meet's own tab title: "meet" alone, "Meet - abc-defg-hij", "Meet ???".
bool meet_prefix_rule(const icu::UnicodeString& t) {
  // Expects a title already trimmed and lower-cased, as classify_browser_titles passes it; "Meet"
  // with a capital would fail here.
  if (!t.startsWith(icu::UnicodeString(u"meet"))) return false;
  int32_t i = 4;
  while (i < t.length()) {
    const UChar32 c = t.char32At(i);
    if (!u_isUWhiteSpace(c)) break;
    i += U16_LENGTH(c);
  }
  if (i >= t.length()) return true;
  const UChar32 first = t.char32At(i);
  // A hyphen, en dash or em dash settles it even though letters follow: "meet - abc-defg-hij" gets
  // here with i = 5 and passes.
  if (first == u'-' || first == 0x2013 || first == 0x2014) return true;
  for (int32_t k = i; k < t.length();) {
    const UChar32 c = t.char32At(k);
    if (is_alphanumeric(c)) return false;
    k += U16_LENGTH(c);
  }
  return true;
}

bool contains(const icu::UnicodeString& t, const char16_t* needle) { return t.indexOf(icu::UnicodeString(needle)) >= 0; }

}  // namespace

const std::vector<KnownApp>& known_apps() {
  // Built once, on the first call. app_for_exe hands out pointers into this vector, so it must
  // stay unmodified. New names must be lower case, because the lookup lower-cases the path alone
  // and then compares exactly.
  static const std::vector<KnownApp> table = {
      // Besides the Windows names, the names the Linux builds run under (their packages, and
      // their Flatpak and Snap builds, which run the same programs), compared in lower case.
      {"zoom", "Zoom", {"zoom.exe", "zoom"}, false},
      {"microsoft_teams", "Microsoft Teams", {"ms-teams.exe", "teams.exe", "teams", "teams-insiders", "teams-for-linux"}, false},
      {"discord", "Discord", {"discord.exe", "discord", "discordptb", "discordcanary"}, false},
      {"slack", "Slack", {"slack.exe", "slack"}, false},
      {"webex", "Webex", {"webex.exe", "webexhost.exe", "ciscocollabhost.exe", "webex", "ciscocollabhost"}, false},
      {"whatsapp", "WhatsApp", {"whatsapp.exe", "whatsapp.root.exe", "whatsapp-for-linux", "wasistlos"}, false},
      {"amazon_chime", "Amazon Chime", {"chime.exe"}, false},
      {"skype", "Skype", {"skype.exe", "skypeapp.exe", "skypeforlinux"}, false},
      // Linux: the launchers' names and the image names /proc reports for the running browser.
      {"chrome", "Chrome", {"chrome.exe", "chrome", "google-chrome", "google-chrome-stable", "chromium", "chromium-browser"}, true},
      {"microsoft_edge", "Microsoft Edge", {"msedge.exe", "msedge", "microsoft-edge"}, true},
      {"firefox", "Firefox", {"firefox.exe", "firefox", "firefox-esr", "firefox-bin"}, true},
      {"brave", "Brave", {"brave.exe", "brave", "brave-browser"}, true},
      {"opera", "Opera", {"opera.exe", "opera_gx.exe", "opera"}, true},
      {"arc", "Arc", {"arc.exe"}, true},
      {"vivaldi", "Vivaldi", {"vivaldi.exe", "vivaldi", "vivaldi-bin"}, true},
  };
  return table;
}

nlohmann::ordered_json to_json(const MeetingApp& app) {
  nlohmann::ordered_json j;
  j["slug"] = app.slug;
  j["name"] = app.name;
  j["exe"] = app.exe;
  j["is_browser"] = app.is_browser;
  j["web_service"] = app.web_service ? nlohmann::ordered_json(*app.web_service) : nlohmann::ordered_json(nullptr);
  return j;
}

const KnownApp* app_for_exe(std::string_view path) {
  std::string_view p = trim_white_space(path);
  // Both separators count on every platform, so "C:\Apps\Zoom.exe" and "/opt/zoom/zoom" each
  // reduce to their file name.
  const auto sep = p.find_last_of("/\\");
  if (sep != std::string_view::npos) p = p.substr(sep + 1);
  // The first trim could not reach white space right after the last separator. A path that ends in
  // a separator leaves nothing here and matches no row.
  p = trim_white_space(p);
  if (p.empty()) return nullptr;
  std::string name(p);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& row : known_apps()) {
    if (std::find(row.exes.begin(), row.exes.end(), name) != row.exes.end()) return &row;
  }
  return nullptr;
}

std::optional<MeetingApp> app_for_process(const Proc& proc) {
  const KnownApp* row = app_for_exe(proc.exe);
  if (!row) return std::nullopt;
  // The web service starts out empty; the detector thread fills it in later from window titles.
  return MeetingApp{std::string(row->slug), std::string(row->name), proc.exe, row->is_browser, std::nullopt};
}

std::vector<MeetingApp> meeting_candidates(std::span<const Proc> procs) {
  std::vector<MeetingApp> out;
  for (const auto& p : procs) {
    if (auto app = app_for_process(p)) out.push_back(std::move(*app));
  }
  return out;
}

std::optional<WebService> classify_browser_titles(std::span<const std::string> titles) {
  std::vector<WebService> seen;
  auto note = [&](const WebService& s) {
    // Two tabs of one service must count once, since the final test asks for exactly one distinct
    // service.
    if (std::find(seen.begin(), seen.end(), s) == seen.end()) seen.push_back(s);
  };
  for (const auto& title : titles) {
    const std::string_view trimmed = trim_white_space(title);
    icu::UnicodeString t = icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
    // The root locale keeps the result independent of the user's language; under Turkish rules the
    // "I" of "ZOOM MEETING" would become a dotless letter and the phrase would not match.
    t.toLower(icu::Locale::getRoot());
    if (contains(t, u"google meet") || meet_prefix_rule(t)) note(kGoogleMeet);
    if (contains(t, u"zoom meeting") || contains(t, u"zoom workplace")) note(kZoomWeb);
    if (contains(t, u"microsoft teams")) note(kTeamsWeb);
  }
  if (seen.size() == 1) return seen.front();
  return std::nullopt;
}

}  // namespace meeting_detect
