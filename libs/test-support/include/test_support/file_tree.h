// Everything below a folder, as one comparable value: each entry's path relative to the folder
// with what it is ("file:" and its bytes, "link:" and where it points, "folder"). Two snapshots
// are equal exactly when nothing was added, removed or changed, byte for byte; links are
// described, never followed.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace test_support {

inline std::map<std::string, std::string> file_tree(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(folder).string();
    std::error_code each;
    if (it->is_symlink(each)) {
      out[rel] = "link:" + fs::read_symlink(it->path(), each).string();
    } else if (it->is_directory(each)) {
      out[rel] = "folder";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = "file:" + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

}  // namespace test_support
