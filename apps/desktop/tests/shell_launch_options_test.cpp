/*
 * Feeds literal argument vectors and startup ids to the shell's parsing functions and compares the
 * values that come back, with no display and no running program. Element 0 of each vector is the
 * program's path, and the switches under test follow it. Malformed numbers are expected to come
 * back as 0 rather than as an error, so a caller cannot tell them from a missing value or a real
 * 0.
 */
#include "shell/launch_options.h"

#include <gtest/gtest.h>

namespace {

using desktop::shell::LaunchOptions;
using desktop::shell::parse_launch_options;

TEST(LaunchOptions, TableOfCommandLines) {
  // A lone --protect leaves protection on, but a value other than "on" turns it off, "yes"
  // included. In the row with --mode --protect on, --mode takes "--protect" as its value, which is
  // not "region", and "on" is left as a stray word, so both settings keep their defaults. A
  // repeated switch overrides the earlier one.
  struct Case {
    std::vector<std::string> args;
    // The whole value must be a number, with a leading plus allowed: "2a" gives 0, not 2.
    // 18446744073709551615 is the largest 64-bit value; one more gives 0 and is not clamped to the
    // maximum.
    std::uint64_t monitor;
    bool region;
    bool protect;
  } cases[] = {
      {{"velquin"}, 0, false, true},
      {{"velquin", "--monitor"}, 0, false, true},
      {{"velquin", "--monitor", "2"}, 2, false, true},
      {{"velquin", "--monitor", "+2"}, 2, false, true},
      {{"velquin", "--monitor", "-1"}, 0, false, true},
      {{"velquin", "--monitor", "2a"}, 0, false, true},
      {{"velquin", "--monitor", "+"}, 0, false, true},
      {{"velquin", "--monitor", ""}, 0, false, true},
      {{"velquin", "--monitor", "18446744073709551615"}, 18446744073709551615ull, false, true},
      {{"velquin", "--monitor", "18446744073709551616"}, 0, false, true},
      {{"velquin", "--monitor", "123456789012345678901"}, 0, false, true},
      {{"velquin", "--protect"}, 0, false, true},
      {{"velquin", "--mode", "region", "--protect"}, 0, true, true},  // last switch ignored
      {{"velquin", "--protect", "yes"}, 0, false, false},
      {{"velquin", "--protect", "off"}, 0, false, false},
      {{"velquin", "--protect", "on"}, 0, false, true},
      {{"velquin", "--mode", "region"}, 0, true, true},
      {{"velquin", "--mode", "Region"}, 0, false, true},  // case-sensitive
      {{"velquin", "--mode", "region", "--mode", "x"}, 0, false, true},
      {{"velquin", "--mode", "--protect", "on"}, 0, false, true},  // the value is always consumed
      {{"velquin", "stray", "--monitor", "3", "--protect", "off"}, 3, false, false},
      {{"velquin", "--MONITOR", "3"}, 0, false, true},
  };
  for (const auto& c : cases) {
    LaunchOptions o = parse_launch_options(c.args);
    // The rows have no names, so a failure prints the joined arguments to tell which one it was.
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(o.monitor, c.monitor) << line;
    EXPECT_EQ(o.region_mode, c.region) << line;
    EXPECT_EQ(o.protect, c.protect) << line;
    // No row names a diagnostics file, so a path here would mean that another switch's value or a
    // stray word was stored as one.
    EXPECT_FALSE(o.first_path.has_value()) << line;
    EXPECT_FALSE(o.second_path.has_value()) << line;
  }
}

TEST(LaunchOptions, DiagnosticsFileIsTheFirstPath) {
  auto o = parse_launch_options({"velquin", "--overlay-diagnostics", "/tmp/d.json", "--mode", "region"});
  EXPECT_EQ(o.first_path, std::optional<std::string>("/tmp/d.json"));
  EXPECT_TRUE(o.region_mode);
  EXPECT_FALSE(o.second_path.has_value());
  // The value is consumed like any other switch's; an empty one names no file.
  o = parse_launch_options({"velquin", "--overlay-diagnostics", "--monitor", "2"});
  EXPECT_EQ(o.first_path, std::optional<std::string>("--monitor"));
  // The 2 is now a stray word, since its switch was taken as the file name.
  EXPECT_EQ(o.monitor, 0u);
  EXPECT_FALSE(parse_launch_options({"velquin", "--overlay-diagnostics", ""}).first_path.has_value());
  EXPECT_FALSE(parse_launch_options({"velquin", "--overlay-diagnostics"}).first_path.has_value());
}

// The result is the matching argument itself, compared whole: the prefix --purge finds nothing.
TEST(LaunchOptions, PurgeArgumentIsFoundAnywhereAfterTheProgram) {
  using desktop::shell::purge_argument;
  EXPECT_EQ(purge_argument({"velquin"}), std::nullopt);
  EXPECT_EQ(purge_argument({"--purge-settings"}), std::nullopt);  // the program path itself
  EXPECT_EQ(purge_argument({"velquin", "--purge-settings"}), "--purge-settings");
  EXPECT_EQ(purge_argument({"velquin", "--dry-run", "--purge-sessions"}), "--purge-sessions");
  EXPECT_EQ(purge_argument({"velquin", "--purge"}), std::nullopt);
}

// Unlike a monitor number, a time may have other characters after it: "12abc" gives 12, where
// --monitor "2a" gives 0.
TEST(LaunchOptions, TheTimeAStartupIdCarries) {
  const struct {
    const char* id;
    std::uint32_t time;
  } cases[] = {
      {"xfce4-panel-1234-host-launcher_TIME987654", 987654},
      {"_TIME42", 42},
      {"a_TIME1_TIME77", 77},  // the last one counts
      {"gnome-shell-2-host-x_TIME4294967295", 4294967295u},
      {"gnome-shell-2-host-x_TIME4294967296", 0},  // beyond the X server's 32 bits
      {"gnome-shell-2-host-x_TIME99999999999999999999999", 0},
      {"launch_TIME12abc", 12},  // digits up to the first other character
      {"launch_TIME", 0},
      {"launch_TIMEx5", 0},
      {"launch_TIME-5", 0},
      {"launch-1234", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::shell::startup_id_time(c.id), c.time) << c.id;
}

}  // namespace
