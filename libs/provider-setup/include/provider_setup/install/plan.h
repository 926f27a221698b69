// Install plans: what to download for a runtime, chosen from the projects' official release
// listings by fixed file-name rules for this platform, with published SHA-256 digests only.
// Plans stay on the native side: an install accepts only a plan this process built.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider_setup/hardware.h"
#include "provider_setup/install/job.h"
#include "provider_setup/licences.h"

namespace provider_setup::install {

enum class Backend { Cuda = 0, Vulkan = 1, Cpu = 2 };
const char* backend_name(Backend b);  // "cuda", "vulkan", "cpu"
std::optional<Backend> backend_from_name(const std::string& s);

struct Asset {
  std::string name;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;  // hex, without "sha256:"

  bool operator==(const Asset&) const = default;
};

struct Plan {
  std::string runtime;  // "llamacpp", "whisper-cpp" or "ollama"
  std::string title;
  std::string version;
  std::optional<Backend> backend;
  std::vector<Asset> assets;
  std::uint64_t total_bytes = 0;
  std::string source;
  std::string explanation;
  std::optional<std::uint64_t> free_disk_bytes;
  std::vector<LicenseInfo> licenses;
};

// Keys in the order runtime, title, version, backend, assets, total_bytes, source, explanation,
// free_disk_bytes, licenses; Asset as name, url, size, sha256.
nlohmann::ordered_json to_json(const Asset& a);
nlohmann::ordered_json to_json(const Plan& p);

using AssetMatcher = std::function<bool(const std::string& name)>;

// The public GitHub REST API; CVL_RELEASES_API may name a loopback address instead (tests).
std::string github_api_base();

// What texts call the host of `api_base`: "GitHub" for GitHub's API, else its host and port
// ("127.0.0.1:8123").
std::string release_host_name(const std::string& api_base);

// GET {api}/repos/{repo}/releases?per_page=30 as JSON.
InstallResult<nlohmann::json> fetch_releases(const std::string& repository, const std::string& api_base);

struct PickedRelease {
  std::string version;
  std::vector<Asset> assets;
};
// The newest non-draft release in which every matcher finds an asset with a "sha256:" digest.
std::optional<PickedRelease> pick_release_assets(const nlohmann::json& listing, const std::vector<AssetMatcher>& matchers);

Plan make_plan(std::string runtime, std::string title, std::string version, std::vector<Asset> assets,
               std::optional<Backend> backend, std::string explanation);

// The builders read only the probe's `backends`. Each plan they return is remembered as
// approved for this run.
InstallResult<Plan> plan_llama_cpp(const Hardware& hw, const std::string& api_base);
InstallResult<Plan> plan_whisper_cpp(const Hardware& hw, const std::string& api_base);
InstallResult<Plan> plan_ollama(const std::string& api_base);

// The message for whisper.cpp, which publishes no build for this platform.
extern const char* const kWhisperNoLinuxBuild;

// The plan this process built whose runtime, version and assets equal the given one's (the page
// sends back what it was shown); none when the page's copy differs in any of them.
std::optional<Plan> approved_plan(const Plan& from_page);
// Remembers a plan as approved (the builders do this themselves).
void remember_plan(const Plan& plan);

}  // namespace provider_setup::install
