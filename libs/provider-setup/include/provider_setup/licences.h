// The licence rows shown wherever the user approves a download, and the test that lets the
// link opener open exactly those licence pages.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace provider_setup {

struct LicenseInfo {
  std::string component;
  std::string licence;
  std::string url;
  std::string note;  // "" when there is none

  bool operator==(const LicenseInfo&) const = default;
};

LicenseInfo license_info_new(std::string component, std::string licence, std::string url, std::string note);

// The seven rows, in their fixed order, built anew on every call.
std::vector<LicenseInfo> license_list();

// The rows of one runtime: "llama", "whisper" or "ollama"; `cuda` adds the NVIDIA runtime row
// for llama and whisper. Any other key gives none.
std::vector<LicenseInfo> runtime_licenses(const std::string& key, bool cuda);

// True when the text is, byte for byte, the link of a row of license_list().
bool is_license_link(const std::string& url);

// Row 5 (speech models), 6 (Gemma 4) and 7 (Qwen 3.5) of the list.
LicenseInfo whisper_model_license();
LicenseInfo gemma4_license();
LicenseInfo qwen35_license();

// {"component","licence","url","note"} in that order.
nlohmann::ordered_json to_json(const LicenseInfo& l);
nlohmann::ordered_json to_json(const std::vector<LicenseInfo>& rows);

}  // namespace provider_setup
