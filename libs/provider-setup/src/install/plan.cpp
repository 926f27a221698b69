/*
 * Turns a release listing fetched over HTTP into an install plan that names the files to download
 * with their sizes and SHA-256 digests. The llama.cpp and Ollama planners choose name matchers and
 * hand them to build, which fetches the listing, picks one release, fills in the plan and
 * remembers it, in that order. Remembered plans sit in one process-wide list behind a mutex.
 * approved_plan searches that list later, so a plan can be approved only after it was built in the
 * same process.
 */
#include "provider_setup/install/plan.h"

#include <cstdlib>
#include <mutex>

#include "../http.h"
#include "platform/json_limits.h"
#include "provider_setup/install/download.h"
#include "provider_setup/url.h"

namespace provider_setup::install {

namespace {

// The too_large message in fetch_releases spells this figure out as 10 MiB, so the two change
// together.
constexpr std::size_t kListingLimit = 10 * 1024 * 1024;
constexpr const char* kSource = "github.com (official project releases)";


// llama.cpp's Ubuntu builds are zip archives in older releases and gzip tarballs in newer ones.
AssetMatcher llama_build(std::string_view tail) {
  std::string zip = std::string(tail) + ".zip";
  std::string tgz = std::string(tail) + ".tar.gz";
  // The lambda owns copies of both endings because it outlives the string_view. The ending is
  // compared as a whole: "-bin-ubuntu-x64" does not accept "llama-b1-bin-ubuntu-vulkan-x64.zip",
  // so the CPU and Vulkan builds stay apart.
  return [zip, tgz](const std::string& n) { return n.starts_with("llama-") && (n.ends_with(zip) || n.ends_with(tgz)); };
}

bool has(const Hardware& hw, const char* b) {
  for (const auto& x : hw.backends) {
    if (x == b) return true;
  }
  return false;
}

// Guards g_plans, which is ordered oldest first; hold it for reading as well as writing.
std::mutex g_plans_mutex;
std::vector<Plan> g_plans;

const char* licence_key(const std::string& runtime) {
  if (runtime == "llamacpp") return "llama";
  if (runtime == "whisper-cpp") return "whisper";
  if (runtime == "ollama") return "ollama";
  return "";
}

bool is_loopback_http(const std::string& url) {
  auto p = parse_url(url);
  return p && p->scheme == "http" && (p->host == "127.0.0.1" || p->host == "localhost");
}

// A failure at any step returns before remember_plan, so the list holds complete plans only. The
// no_match text covers both a listing of the wrong shape and one in which no release fits.
InstallResult<Plan> build(const std::string& repo, const std::string& api_base, std::vector<AssetMatcher> matchers,
                          std::string runtime, std::string title, std::optional<Backend> backend,
                          std::string explanation, const char* no_match) {
  auto listing = fetch_releases(repo, api_base);
  if (!listing) return vq::fail(listing.error());
  auto picked = pick_release_assets(*listing, matchers);
  if (!picked) return vq::fail(InstallError::failed(no_match));
  Plan plan = make_plan(std::move(runtime), std::move(title), picked->version, std::move(picked->assets), backend,
                        std::move(explanation));
  remember_plan(plan);
  return plan;
}

}  // namespace

const char* const kWhisperNoLinuxBuild =
    "whisper.cpp publishes no ready-made Linux program, so Velquin cannot install it for you. If you already have a "
    "whisper-server program, choose it and Velquin will use it; to build one, follow the instructions at "
    "https://github.com/ggml-org/whisper.cpp#quick-start";

const char* backend_name(Backend b) {
  switch (b) {
    case Backend::Cuda: return "cuda";
    case Backend::Vulkan: return "vulkan";
    // Cpu lands here together with any value that has no case of its own, so a new Backend reads
    // as "cpu" until it gets one here and in backend_from_name.
    default: return "cpu";
  }
}

std::optional<Backend> backend_from_name(const std::string& s) {
  if (s == "cuda") return Backend::Cuda;
  if (s == "vulkan") return Backend::Vulkan;
  if (s == "cpu") return Backend::Cpu;
  return std::nullopt;
}

nlohmann::ordered_json to_json(const Asset& a) {
  nlohmann::ordered_json j;
  j["name"] = a.name;
  j["url"] = a.url;
  j["size"] = a.size;
  j["sha256"] = a.sha256;
  return j;
}

nlohmann::ordered_json to_json(const Plan& p) {
  nlohmann::ordered_json j;
  j["runtime"] = p.runtime;
  j["title"] = p.title;
  j["version"] = p.version;
  // A plan without a backend, such as Ollama's, still carries the key, with null as its value.
  j["backend"] = p.backend ? nlohmann::ordered_json(backend_name(*p.backend)) : nlohmann::ordered_json();
  auto assets = nlohmann::ordered_json::array();
  for (const auto& a : p.assets) assets.push_back(to_json(a));
  j["assets"] = std::move(assets);
  j["total_bytes"] = p.total_bytes;
  j["source"] = p.source;
  j["explanation"] = p.explanation;
  j["free_disk_bytes"] = p.free_disk_bytes ? nlohmann::ordered_json(*p.free_disk_bytes) : nlohmann::ordered_json();
  j["licenses"] = provider_setup::to_json(p.licenses);
  return j;
}

std::string github_api_base() {
  if (const char* v = std::getenv("CVL_RELEASES_API"); v && *v && is_loopback_http(v)) {
    std::string base = v;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  }
  return "https://api.github.com";
}

std::string release_host_name(const std::string& api_base) {
  if (api_base == "https://api.github.com") return "GitHub";
  const auto p = parse_url(api_base);
  if (!p) return api_base;
  return p->port.empty() ? p->host : p->host + ":" + p->port;
}

InstallResult<nlohmann::json> fetch_releases(const std::string& repository, const std::string& api_base) {
  const std::string host = release_host_name(api_base);
  const bool github = host == "GitHub";
  const std::string list = github ? "GitHub's list of releases" : "The list of releases from " + host;
  const std::string url = api_base + "/repos/" + repository + "/releases?per_page=30";
  // Checked before the request is made, so a refused address is never contacted.
  if (!asset_host_allowed(url)) return vq::fail(InstallError::failed("unapproved release address"));
  http::Request req;
  req.url = url;
  req.headers = {{"Accept", "application/vnd.github+json"}};
  req.connect_timeout = std::chrono::seconds(20);
  req.total_timeout = std::chrono::hours(6);
  // A listing that stalls is given up rather than keeping the wizard waiting for hours.
  req.low_speed_bytes = 1;
  req.low_speed_time = std::chrono::seconds(60);
  auto got = http::fetch(req, kListingLimit);
  if (!got.result.head_done) return vq::fail(InstallError::failed("Could not reach " + host + ": " + got.result.error));
  if (got.result.head.status != 200) {
    return vq::fail(InstallError::failed(host + " answered HTTP " + std::to_string(got.result.head.status) +
                                         " (it may be rate-limiting; try again later)."));
  }
  // Tested before the outcome, so an oversized body gets its own message instead of "Could not
  // reach", whatever outcome the transfer reports.
  if (got.too_large) {
    return vq::fail(InstallError::failed(list + " was over 10 MiB, far more than such a list holds, "
                                         "so Velquin did not read it. Try again later."));
  }
  if (got.result.outcome != http::Outcome::Complete) {
    return vq::fail(InstallError::failed("Could not reach " + host + ": " + got.result.error));
  }
  auto listing = platform::json::parse(got.body);
  if (!listing.ok()) {
    // Said as what it was: a page (a network's sign-in page, a proxy's) is no list of releases.
    const std::string type = got.result.head.header("content-type").value_or("");
    // Leading white space is skipped, and npos (an empty or blank body) must be ruled out before
    // indexing. Either an html content type or a leading '<' is enough to call it a page.
    const auto first = got.body.find_first_not_of(" \t\r\n");
    const bool page = type.find("html") != std::string::npos || (first != std::string::npos && got.body[first] == '<');
    return vq::fail(InstallError::failed(
        page ? list + " came back as a web page instead of the list (a network that asks you to sign in first, or a "
                      "proxy, can do this). Check that this computer can open " + (github ? "github.com" : host) +
                   " in a browser, then try again."
             : list + " could not be read: it came back damaged or cut short. Try again later."));
  }
  return std::move(listing).value();
}

// Returns the first release in listing order that satisfies every matcher, with one asset per
// matcher in matcher order. Assets are never mixed between releases: if the first release lacks
// one file, the whole set comes from a later one.
std::optional<PickedRelease> pick_release_assets(const nlohmann::json& listing, const std::vector<AssetMatcher>& matchers) {
  if (!listing.is_array()) return std::nullopt;
  for (const auto& release : listing) {
    // Drafts are passed over before their shape is checked. A missing or non-boolean "draft"
    // counts as not a draft.
    if (release.is_object() && release.contains("draft") && release["draft"].is_boolean() &&
        release["draft"].get<bool>()) {
      continue;
    }
    // A malformed entry ends the search with no result; it is not skipped in favour of an older
    // release.
    if (!release.is_object() || !release.contains("assets") || !release["assets"].is_array()) return std::nullopt;
    PickedRelease picked;
    bool complete = true;
    for (const auto& matches : matchers) {
      const nlohmann::json* found = nullptr;
      // The first matching name wins, so if a release offers both a .zip and a .tar.gz, listing
      // order decides.
      for (const auto& a : release["assets"]) {
        if (a.is_object() && a.contains("name") && a["name"].is_string() && matches(a["name"].get<std::string>())) {
          found = &a;
          break;
        }
      }
      if (!found) {
        complete = false;
        break;
      }
      const auto& a = *found;
      // Without a digest there is nothing to verify the download against, so the whole release is
      // passed over and the next one is tried.
      if (!a.contains("digest") || !a["digest"].is_string() || !a.contains("browser_download_url") ||
          !a["browser_download_url"].is_string()) {
        complete = false;
        break;
      }
      std::string digest = a["digest"];
      // The prefix is 7 characters long, and substr(7) below keeps what follows it: "sha256:ab12"
      // gives "ab12". Other digest kinds rule the release out.
      if (digest.size() < 7 || digest.compare(0, 7, "sha256:") != 0) {
        complete = false;
        break;
      }
      Asset asset;
      asset.name = a["name"];
      asset.url = a["browser_download_url"];
      asset.sha256 = digest.substr(7);
      // A missing or unusable size does not rule the asset out; download_assets sets an expected
      // size only when this is above 0.
      if (a.contains("size") && a["size"].is_number_unsigned()) asset.size = a["size"].get<std::uint64_t>();
      picked.assets.push_back(std::move(asset));
    }
    if (!complete) continue;
    if (release.contains("tag_name") && release["tag_name"].is_string()) picked.version = release["tag_name"];
    return picked;
  }
  return std::nullopt;
}

Plan make_plan(std::string runtime, std::string title, std::string version, std::vector<Asset> assets,
               std::optional<Backend> backend, std::string explanation) {
  Plan p;
  // Must come before runtime is moved from on the next line.
  p.licenses = runtime_licenses(licence_key(runtime), backend == Backend::Cuda);
  p.runtime = std::move(runtime);
  p.title = std::move(title);
  p.version = std::move(version);
  p.backend = backend;
  p.assets = std::move(assets);
  // Sums over p.assets because the parameter has already been moved from; sizes of 100 and 50 add
  // up to 150.
  for (const auto& a : p.assets) p.total_bytes += a.size;
  p.source = kSource;
  p.explanation = std::move(explanation);
  return p;
}

InstallResult<Plan> plan_llama_cpp(const Hardware& hw, const std::string& api_base) {
  // llama.cpp publishes no CUDA build for Linux; its Vulkan build serves NVIDIA cards too.
  const Backend backend = has(hw, "vulkan") ? Backend::Vulkan : Backend::Cpu;
  std::vector<AssetMatcher> matchers = {backend == Backend::Vulkan ? llama_build("-bin-ubuntu-vulkan-x64")
                                                                   : llama_build("-bin-ubuntu-x64")};
  return build("ggml-org/llama.cpp", api_base, std::move(matchers), "llamacpp", "llama.cpp server", backend,
               "Downloads the official llama.cpp program and unpacks it into Velquin's own folder. Nothing is "
               "installed system-wide.",
               "No matching llama.cpp Linux download was found.");
}

// Fails at once, without a request, using the text that tells the user to choose their own
// program.
InstallResult<Plan> plan_whisper_cpp(const Hardware&, const std::string&) {
  return vq::fail(InstallError::failed(kWhisperNoLinuxBuild));
}

InstallResult<Plan> plan_ollama(const std::string& api_base) {
  std::vector<AssetMatcher> matchers = {[](const std::string& n) { return n == "ollama-linux-amd64.tgz"; }};
  return build("ollama/ollama", api_base, std::move(matchers), "ollama", "Ollama for Linux", std::nullopt,
               "Downloads Ollama's official Linux build, checks its checksum and unpacks it into Velquin's own "
               "folder. Nothing is installed system-wide.",
               "The Ollama download was not found in the latest releases.");
}

void remember_plan(const Plan& plan) {
  std::lock_guard l(g_plans_mutex);
  g_plans.push_back(plan);
  // The 65th plan pushes out the oldest, which approved_plan can then no longer find.
  if (g_plans.size() > 64) g_plans.erase(g_plans.begin());
}

// Matches on runtime, version and assets, then returns the stored copy, so the title, licences,
// total and other fields never come from the caller. Searching from the back returns the newest of
// several equal plans.
std::optional<Plan> approved_plan(const Plan& from_page) {
  std::lock_guard l(g_plans_mutex);
  for (auto it = g_plans.rbegin(); it != g_plans.rend(); ++it) {
    if (it->runtime == from_page.runtime && it->version == from_page.version && it->assets == from_page.assets) {
      return *it;
    }
  }
  return std::nullopt;
}

}  // namespace provider_setup::install
