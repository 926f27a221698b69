// The process's command line as the shell reads it: the overlay launch options and the check
// for the data-removal switches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::shell {

struct LaunchOptions {
  // "--overlay-diagnostics FILE": where the overlay's diagnostics record is written once, 3.5 s
  // after start. No switch sets the second path; the Paths hub keeps both.
  std::optional<std::string> first_path;
  std::optional<std::string> second_path;
  std::uint64_t monitor = 0;
  bool region_mode = false;
  bool protect = true;
};

// The arguments as texts, the program path first.
std::vector<std::string> collect_command_line_args(int argc, char** argv);

// "--mode region", "--protect on|other", "--monitor N", "--overlay-diagnostics FILE" (the value after a switch is always
// consumed; a switch in the last position is ignored).
LaunchOptions parse_launch_options(const std::vector<std::string>& args);

// An unsigned decimal with one optional leading "+", at most 64 bits; anything else gives 0.
std::uint64_t parse_monitor_index(const std::string& text);

// The X server time a startup notification id (DESKTOP_STARTUP_ID) carries after its last
// "_TIME": the time of the user's action that started the program, which a focus request made
// for it carries past focus-stealing prevention. 0 when it carries none (or one beyond 32 bits).
std::uint32_t startup_id_time(std::string_view id);

// The first argument (after the program path) that begins with "--purge-", if any.
std::optional<std::string> purge_argument(const std::vector<std::string>& args);

}  // namespace desktop::shell
