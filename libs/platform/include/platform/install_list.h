// The list an install keeps of the files it placed in a folder (".velquin-installed"): what the
// installs write and what the purge reads to remove only what Velquin placed. Two forms: "SIZE
// SHA256 PATH" lines under a header, or (written before sizes and digests were kept) one path a
// line. Paths are relative to the list's folder, with spaces, controls and "%" escaped as %XX.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::install_list {

inline constexpr const char* kFileName = ".velquin-installed";
inline constexpr std::string_view kHeader = "velquin-installed 2";

// An install unpacks into a staging folder named with this prefix, marked as Velquin's by a file
// of this name holding this text: one without the mark is another program's and never touched.
inline constexpr std::string_view kStagingPrefix = ".staging-";
inline constexpr const char* kStagingMark = ".velquin-staging";
inline constexpr std::string_view kStagingMarkText =
    "A folder Velquin unpacks an install into; it goes when the install ends.\n";

// One placed file: its relative path and what it was when placed (neither in the first form).
struct Entry {
  std::string path;
  std::optional<std::uint64_t> size;
  std::string sha256;  // "" when not recorded
};

// Whether `rel` names a file inside the folder: not absolute, no "." or ".." part, not the list.
bool safe_path(const std::string& rel);
std::string escaped(const std::string& path);
std::optional<std::string> unescaped(std::string_view text);
// What a list's text says; lines that make no sense, and paths that could leave the folder, are
// left out.
std::vector<Entry> parse(const std::string& text);

}  // namespace platform::install_list
