/*
 * Holds the licence details of the runtimes and models and turns them into JSON. The texts live in
 * row() alone, and the other functions pick rows by number, so a renumbering there has to be
 * followed in license_list(), runtime_licenses() and the three model functions. is_license_link()
 * goes through the same list, so the link of a listed row is accepted without a second table.
 */
#include "provider_setup/licences.h"

namespace provider_setup {

namespace {

// Rows 1, 2 and 4 are runtimes, 3 is the CUDA files, and 5 to 7 are models. Any number outside 1
// to 6 falls to the Qwen row, so a new row needs its own case as well as a higher end to the loop
// in license_list().
LicenseInfo row(int n) {
  switch (n) {
    case 1:
      return license_info_new("llama.cpp (runs the AI model)", "MIT",
                              "https://github.com/ggml-org/llama.cpp/blob/master/LICENSE", "");
    case 2:
      return license_info_new("whisper.cpp (speech to text)", "MIT",
                              "https://github.com/ggml-org/whisper.cpp/blob/master/LICENSE", "");
    case 3:
      return license_info_new("NVIDIA CUDA runtime files (only for NVIDIA graphics cards)",
                              "NVIDIA CUDA Toolkit licence agreement (redistributable runtime files)",
                              "https://docs.nvidia.com/cuda/eula/index.html",
                              "Taken from the llama.cpp project's own release, not from Velquin.");
    case 4:
      return license_info_new("Ollama (runs local models)", "MIT", "https://github.com/ollama/ollama/blob/main/LICENSE",
                              "Models you pull through Ollama keep their own licences.");
    case 5:
      return license_info_new(
          "Whisper speech model", "MIT", "https://github.com/openai/whisper/blob/main/LICENSE",
          "OpenAI's Whisper, converted for whisper.cpp; the converted files are published with the MIT licence.");
    case 6:
      return license_info_new("Gemma 4 model", "Apache-2.0", "https://ai.google.dev/gemma/docs/gemma_4_license",
                              "Gemma 4 uses Apache-2.0; older Gemma versions use different terms. All four catalogue "
                              "sizes (E2B, E4B, 12B, 26B-A4B) declare Apache-2.0 on their cards (checked 2026-10-21).");
    default:
      return license_info_new("Qwen 3.5 model", "Apache-2.0", "https://huggingface.co/Qwen/Qwen3.5-9B",
                              "Each size has its own card; all four catalogue sizes (2B, 4B, 9B, 27B) declare "
                              "Apache-2.0 (checked 2026-10-21).");
  }
}

}  // namespace

LicenseInfo license_info_new(std::string component, std::string licence, std::string url, std::string note) {
  return {std::move(component), std::move(licence), std::move(url), std::move(note)};
}

std::vector<LicenseInfo> license_list() {
  std::vector<LicenseInfo> rows;
  for (int n = 1; n <= 7; ++n) rows.push_back(row(n));
  return rows;
}

// Any key other than these three gives an empty list, and that includes "llamacpp", the name an
// install plan uses. With cuda set, "llama" gives rows 1 and 3, while "ollama" gives row 4 alone.
std::vector<LicenseInfo> runtime_licenses(const std::string& key, bool cuda) {
  std::vector<LicenseInfo> rows;
  if (key == "llama") {
    rows.push_back(row(1));
  } else if (key == "whisper") {
    rows.push_back(row(2));
  } else if (key == "ollama") {
    rows.push_back(row(4));
  } else {
    return rows;
  }
  if (cuda && (key == "llama" || key == "whisper")) rows.push_back(row(3));
  return rows;
}

// Compares the whole text, so a listed link with a slash or a query added to it is refused.
bool is_license_link(const std::string& url) {
  for (const auto& r : license_list()) {
    if (r.url == url) return true;
  }
  return false;
}

LicenseInfo whisper_model_license() { return row(5); }
LicenseInfo gemma4_license() { return row(6); }
LicenseInfo qwen35_license() { return row(7); }

nlohmann::ordered_json to_json(const LicenseInfo& l) {
  nlohmann::ordered_json j;
  j["component"] = l.component;
  j["licence"] = l.licence;
  j["url"] = l.url;
  j["note"] = l.note;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<LicenseInfo>& rows) {
  // Starts as an array, so that no rows give [] and not null.
  auto a = nlohmann::ordered_json::array();
  for (const auto& r : rows) a.push_back(to_json(r));
  return a;
}

}  // namespace provider_setup
