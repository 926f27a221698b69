// A release listing as the wizard's download source sends it: read like the installer reads it,
// then the newest usable release picked; never a crash, and a pick has one asset per matcher.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json_limits.h"
#include "provider_setup/install/plan.h"

using namespace provider_setup::install;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto listing = platform::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!listing.ok()) return 0;
  const std::vector<AssetMatcher> matchers = {
      [](const std::string& n) { return n.find("-bin-ubuntu-x64") != std::string::npos; },
      [](const std::string& n) { return n == "ollama-linux-amd64.tgz"; },
  };
  for (std::size_t k = 1; k <= matchers.size(); ++k) {
    std::vector<AssetMatcher> some(matchers.begin(), matchers.begin() + static_cast<long>(k));
    auto picked = pick_release_assets(listing.value(), some);
    if (!picked) continue;
    if (picked->assets.size() != k) std::abort();
  }
  return 0;
}
