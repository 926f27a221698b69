// What an install or a speech model download leaves in a folder of the runtimes folder: the files
// it placed and its list of them (".velquin-installed", each file with its size and SHA-256), for
// tests of what is Velquin's to remove. Its users link OpenSSL.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace test_support {

inline std::string sha256_of_bytes(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Writes each file (path relative to `folder` -> bytes) and the list that records them.
inline void place_recorded(const std::filesystem::path& folder, const std::map<std::string, std::string>& files) {
  std::string list = "velquin-installed 2\n";
  for (const auto& [rel, bytes] : files) {
    std::filesystem::create_directories((folder / rel).parent_path());
    std::ofstream(folder / rel, std::ios::binary | std::ios::trunc) << bytes;
    list += std::to_string(bytes.size()) + " " + sha256_of_bytes(bytes) + " " + rel + "\n";
  }
  std::filesystem::create_directories(folder);
  std::ofstream(folder / ".velquin-installed", std::ios::binary | std::ios::trunc) << list;
}

// Makes `folder` a staging folder of Velquin's installs: its mark, in Velquin's words.
inline void mark_staging(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / ".velquin-staging", std::ios::binary | std::ios::trunc)
      << "A folder Velquin unpacks an install into; it goes when the install ends.\n";
}

}  // namespace test_support
