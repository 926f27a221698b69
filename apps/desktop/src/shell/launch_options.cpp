/*
 * Turns the command line into launch settings without reporting errors: a malformed number becomes
 * 0 and an unknown argument is passed over. Both scans of the argument list start at index 1, so
 * the list must keep the program name at index 0.
 */
#include "shell/launch_options.h"

#include <limits>

namespace desktop::shell {

std::vector<std::string> collect_command_line_args(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return args;
}

std::uint64_t parse_monitor_index(const std::string& text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size()) return 0;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the sum cannot wrap: after 1844674407370955161 a 5 still fits,
    // while a 6 gives 0.
    if (value > (kMax - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

LaunchOptions parse_launch_options(const std::vector<std::string>& args) {
  LaunchOptions options;
  if (args.size() < 3) return options;
  for (std::size_t i = 1; i + 1 < args.size();) {
    const std::string& a = args[i];
    const std::string& value = args[i + 1];
    if (a == "--mode") {
      options.region_mode = value == "region";
      i += 2;
    } else if (a == "--protect") {
      options.protect = value == "on";
      i += 2;
    } else if (a == "--overlay-diagnostics") {
      if (!value.empty()) options.first_path = value;
      i += 2;
    } else if (a == "--monitor") {
      options.monitor = parse_monitor_index(value);
      i += 2;
    } else {
      // One step only, since the next argument may itself be an option: in "--x --mode region" the
      // mode is still read.
      i += 1;
    }
  }
  return options;
}

std::uint32_t startup_id_time(std::string_view id) {
  const std::size_t at = id.rfind("_TIME");
  if (at == std::string_view::npos) return 0;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (std::size_t i = at + 5; i < id.size() && id[i] >= '0' && id[i] <= '9'; ++i, ++digits) {
    value = value * 10 + static_cast<std::uint64_t>(id[i] - '0');
    // Checked after each digit, which also keeps the 64-bit value from wrapping on a long run of
    // digits.
    if (value > 0xFFFFFFFFull) return 0;
  }
  return digits == 0 ? 0 : static_cast<std::uint32_t>(value);
}

std::optional<std::string> purge_argument(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Matches the prefix only at the argument's start; the first match is returned whole, suffix
    // included.
    if (args[i].rfind("--purge-", 0) == 0) return args[i];
  }
  return std::nullopt;
}

}  // namespace desktop::shell
