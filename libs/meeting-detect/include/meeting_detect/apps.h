// The meeting applications and web browsers the detector knows, how a process's executable
// path names one of them, and how window titles name a web meeting service. Pure functions of
// their arguments and constant data; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace meeting_detect {

// One process seen holding an active capture stream.
struct Proc {
  std::uint32_t pid = 0;
  std::string exe;  // executable path as the source reported it

  bool operator==(const Proc&) const = default;
};

struct KnownApp {
  std::string_view slug;
  std::string_view name;
  // Executable file names, lower-case ASCII: the Windows names with ".exe" and the names the
  // Linux builds of the same applications run under.
  std::vector<std::string_view> exes;
  bool is_browser = false;
};

// The 15 rows in their fixed order; every executable name occurs in exactly one row.
const std::vector<KnownApp>& known_apps();

struct WebService {
  std::string_view slug;
  std::string_view name;  // what the detector records: "Google Meet", "Zoom (web)", "Microsoft Teams (web)"
  bool operator==(const WebService&) const = default;
};

inline constexpr WebService kGoogleMeet{"google_meet", "Google Meet"};
inline constexpr WebService kZoomWeb{"zoom_web", "Zoom (web)"};
inline constexpr WebService kTeamsWeb{"microsoft_teams_web", "Microsoft Teams (web)"};

// An application the detector considers; two are the same application when their slugs agree.
struct MeetingApp {
  std::string slug;
  std::string name;
  std::string exe;  // exactly as received
  bool is_browser = false;
  std::optional<std::string> web_service;

  bool operator==(const MeetingApp&) const = default;
};

// {"slug","name","exe","is_browser","web_service"} in that order; web_service null when absent.
nlohmann::ordered_json to_json(const MeetingApp& app);

// The row whose executable name equals the path's last component (trimmed of white space,
// ASCII letters lower-cased); nothing for any other name.
const KnownApp* app_for_exe(std::string_view path);
std::optional<MeetingApp> app_for_process(const Proc& proc);
// One candidate per process that belongs to a known application, in process order,
// duplicates kept.
std::vector<MeetingApp> meeting_candidates(std::span<const Proc> procs);

// The one web meeting service the titles name; none when they name none or several.
std::optional<WebService> classify_browser_titles(std::span<const std::string> titles);

}  // namespace meeting_detect
