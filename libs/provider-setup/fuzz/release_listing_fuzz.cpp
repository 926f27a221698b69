// libFuzzer entry points: the release-listing reader (any bytes as a listing, through the plan
// matchers) and the archive entry-name check. Build with -fsanitize=fuzzer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "provider_setup/install/archive.h"
#include "provider_setup/install/plan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace provider_setup::install;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!text.empty() && text[0] == 'N') {
    if (auto p = safe_entry_path(text.substr(1))) {
      const std::string s = p->generic_string();
      if (s.empty() || s[0] == '/' || s.find("..") == 0) __builtin_trap();
    }
    return 0;
  }
  auto listing = nlohmann::json::parse(text, nullptr, false);
  if (listing.is_discarded()) return 0;
  std::vector<AssetMatcher> matchers = {[](const std::string& n) { return n.rfind("llama-", 0) == 0; },
                                        [](const std::string& n) { return n == "ollama-linux-amd64.tgz"; }};
  if (auto picked = pick_release_assets(listing, matchers)) {
    if (picked->assets.size() != matchers.size()) __builtin_trap();
  }
  return 0;
}
