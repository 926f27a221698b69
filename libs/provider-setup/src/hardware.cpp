/*
 * Describes the machine's processor, memory, graphics adapters, free disk space and usable compute
 * backends in one Hardware record. Most of it is parsed from small text files below the proc and
 * sys roots held in a ProbeSources, which also carries the functions for library and disk checks,
 * so a test can substitute all of them. Each probe fills its own part of the record and tolerates
 * missing files. The backend probe must run after the adapter probe, because it decides from the
 * adapters already found.
 */
#include "provider_setup/hardware.h"

#include <dlfcn.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <system_error>

namespace provider_setup {

namespace fs = std::filesystem;

namespace {

// Nothing is returned only when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Turns " a \t b\n" into "a b". A blank is only noted as pending and written before the next
// visible character, so trailing blanks vanish, and leading ones are never noted because out is
// still empty.
std::string collapse_white_space(std::string_view s) {
  std::string out;
  bool pending = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(c);
  }
  return out;
}

// The whole text must be a number. Blanks are collapsed first because sysfs values end in a
// newline, which would otherwise fail the end test. With base 16 an "0x" prefix is accepted:
// "0x10de\n" gives 4318.
std::optional<std::uint64_t> parse_u64(std::string_view s, int base = 10) {
  std::string t = collapse_white_space(s);
  if (t.empty()) return std::nullopt;
  // strtoull reports overflow through errno but does not clear it on success, so an old value
  // would look like a failure.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(t.c_str(), &end, base);
  if (errno != 0 || end == t.c_str() || *end != '\0') return std::nullopt;
  return v;
}

// "MemTotal:  16318568 kB" -> bytes
std::optional<std::uint64_t> meminfo_value(const std::string& meminfo, std::string_view key) {
  std::istringstream in(meminfo);
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow the key directly, so a longer name that merely starts with the key
    // does not match.
    if (line.compare(0, key.size(), key) != 0 || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::istringstream fields(line.substr(key.size() + 1));
    std::uint64_t n = 0;
    std::string unit;
    if (!(fields >> n)) return std::nullopt;
    fields >> unit;
    // For the line above, 16318568 * 1024 = 16710213632 bytes. A value without the "kB" unit is
    // taken as it stands.
    return unit == "kB" ? n * 1024 : n;
  }
  return std::nullopt;
}

// Each "processor" line counts as one logical core, and the first "model name" stands for the
// whole machine. If no such line is found the count is 1, so callers never see 0 cores.
void probe_cpu(const fs::path& proc, Hardware& hw) {
  auto info = read_text(proc / "cpuinfo");
  std::uint32_t processors = 0;
  if (info) {
    std::istringstream in(*info);
    std::string line;
    while (std::getline(in, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = collapse_white_space(line.substr(0, colon));
      if (key == "processor") ++processors;
      if (key == "model name" && hw.cpu_name.empty()) hw.cpu_name = collapse_white_space(line.substr(colon + 1));
    }
  }
  hw.logical_cores = processors > 0 ? processors : 1;
}

void probe_memory(const fs::path& proc, Hardware& hw) {
  auto info = read_text(proc / "meminfo");
  if (!info) return;
  auto total = meminfo_value(*info, "MemTotal");
  auto avail = meminfo_value(*info, "MemAvailable");
  if (!total || !avail) return;  // both stay 0, as when the system does not tell
  hw.ram_total_bytes = *total;
  hw.ram_free_bytes = *avail;
}

void probe_gpus(const fs::path& sys, Hardware& hw) {
  std::error_code ec;
  const fs::path drm = sys / "class" / "drm";
  std::vector<std::pair<int, fs::path>> cards;
  static const std::regex card_name("card([0-9]+)");
  for (fs::directory_iterator it(drm, ec), end; !ec && it != end; it.increment(ec)) {
    std::smatch m;
    std::string name = it->path().filename().string();
    // The whole name must match: "card0" is an adapter, while "card0-HDMI-A-1" is one of its
    // connectors and would list the adapter again.
    if (std::regex_match(name, m, card_name)) cards.emplace_back(std::stoi(m[1]), it->path());
  }
  // Directory order is arbitrary. Sorting on the parsed number puts card2 before card10, which
  // sorting by name would not.
  std::sort(cards.begin(), cards.end());
  for (const auto& [index, card] : cards) {
    const fs::path dev = card / "device";
    // Only PCI adapters carry a vendor id; simple framebuffers and virtual displays do not.
    auto vendor_text = read_text(dev / "vendor");
    if (!vendor_text) continue;
    auto vendor_id = parse_u64(*vendor_text, 16);
    if (!vendor_id) continue;
    GpuInfo g;
    g.vendor = vendor_name(static_cast<std::uint32_t>(*vendor_id));
    std::string driver;
    if (auto uevent = read_text(dev / "uevent")) {
      std::istringstream in(*uevent);
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("DRIVER=", 0) == 0) driver = line.substr(7);
      }
    }
    std::string device_id = read_text(dev / "device").has_value() ? collapse_white_space(*read_text(dev / "device")) : "";
    // Gives for instance "AMD amdgpu (0x73bf)", or "AMD graphics" when neither driver nor device
    // id is known.
    g.name = collapse_white_space(g.vendor + " " + (driver.empty() ? "graphics" : driver) +
                                  (device_id.empty() ? "" : " (" + device_id + ")"));
    if (g.name.size() > 128) g.name.resize(128);
    if (auto total = read_text(dev / "mem_info_vram_total")) g.vram_bytes = parse_u64(*total).value_or(0);
    if (auto used = read_text(dev / "mem_info_vram_used")) {
      // Free memory is derived, so it needs a known total: 8 GiB with 3 GiB used gives 5 GiB. If
      // more is reported used than exists, the result is 0 instead of an unsigned wrap.
      if (auto u = parse_u64(*used); u && g.vram_bytes > 0) g.vram_free_bytes = g.vram_bytes > *u ? g.vram_bytes - *u : 0;
    }
    // Linux does not report shared memory per adapter; an adapter with less than 1 GiB of its
    // own memory shares the system's (NVIDIA's driver reports none here, its cards are discrete).
    g.integrated = g.vram_bytes < kGiB && g.vendor != "NVIDIA";
    hw.gpus.push_back(std::move(g));
  }
}

// Fills the list in the fixed order cuda, vulkan, cpu. An accelerator needs both a fitting adapter
// and its loadable library; cpu is added unconditionally, so the list is never empty. For vulkan
// an adapter must also report memory of its own, not merely be marked as not integrated.
void probe_backends(const ProbeSources& src, Hardware& hw) {
  hw.backends.clear();
  auto loadable = [&](const std::string& lib) { return src.library_loadable && src.library_loadable(lib); };
  auto nvidia = std::find_if(hw.gpus.begin(), hw.gpus.end(), [](const GpuInfo& g) { return g.vendor == "NVIDIA"; });
  if (nvidia != hw.gpus.end() && loadable("libcuda.so.1")) hw.backends.push_back("cuda");
  bool discrete = std::any_of(hw.gpus.begin(), hw.gpus.end(),
                              [](const GpuInfo& g) { return !g.integrated && g.vram_bytes > 0; });
  if (discrete && loadable("libvulkan.so.1")) hw.backends.push_back("vulkan");
  hw.backends.push_back("cpu");
}

std::optional<std::uint64_t> statvfs_free(const fs::path& p) {
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Widening before
  // the multiplication keeps it from overflowing where these types are 32 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

// Lets free space be asked for a folder not yet created: for "/home/u/models/new" with only
// "/home/u" present, it returns "/home/u". The climb ends at the root, which has no relative part
// left.
std::optional<fs::path> existing_ancestor(fs::path p) {
  std::error_code ec;
  if (p.empty()) return std::nullopt;
  p = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  while (true) {
    if (fs::exists(p, ec)) return p;
    if (!p.has_relative_path()) return std::nullopt;
    p = p.parent_path();
  }
}

}  // namespace

std::string vendor_name(std::uint32_t id) {
  switch (id) {
    case 0x10DE: return "NVIDIA";
    case 0x1002:
    case 0x1022: return "AMD";
    case 0x8086: return "Intel";
    case 0x1414: return "Microsoft";
    default: return "Unknown";
  }
}

ProbeSources system_sources() {
  ProbeSources s;
  s.library_loadable = [](const std::string& lib) {
    // Really loads the library, since that also proves its own dependencies are found. RTLD_LOCAL
    // keeps its symbols from serving other libraries, and the handle is closed again at once.
    void* h = ::dlopen(lib.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!h) return false;
    ::dlclose(h);
    return true;
  };
  s.free_space = statvfs_free;
  return s;
}

std::optional<std::uint64_t> free_disk_bytes(const fs::path& path) {
  auto at = existing_ancestor(path);
  if (!at) return std::nullopt;
  return statvfs_free(*at);
}

namespace {

std::mutex& sources_mutex() {
  static std::mutex m;
  return m;
}

std::optional<ProbeSources>& sources_for_tests() {
  static std::optional<ProbeSources> s;
  return s;
}

}  // namespace

// Passing nullopt brings back the real system sources.
void set_probe_sources_for_tests(std::optional<ProbeSources> sources) {
  std::lock_guard lock(sources_mutex());
  sources_for_tests() = std::move(sources);
}

Hardware probe_system(const std::optional<fs::path>& folder) {
  ProbeSources sources;
  {
    // The sources are copied under the lock and used after it is released, so slow file reads do
    // not block set_probe_sources_for_tests.
    std::lock_guard lock(sources_mutex());
    sources = sources_for_tests() ? *sources_for_tests() : system_sources();
  }
  return probe_system(folder, sources);
}

Hardware probe_system(const std::optional<fs::path>& folder, const ProbeSources& src) {
  Hardware hw;
  probe_cpu(src.proc, hw);
  probe_memory(src.proc, hw);
  probe_gpus(src.sys, hw);
  // Free space is measured for the given folder, else for HOME. With neither, disk_free_bytes is
  // left unset.
  std::optional<fs::path> where = folder;
  if (!where) {
    if (const char* home = std::getenv("HOME"); home && *home) where = fs::path(home);
  }
  if (where) {
    if (auto at = existing_ancestor(*where); at && src.free_space) hw.disk_free_bytes = src.free_space(*at);
  }
  probe_backends(src, hw);
  return hw;
}

nlohmann::ordered_json to_json(const GpuInfo& g) {
  nlohmann::ordered_json j;
  j["name"] = g.name;
  j["vendor"] = g.vendor;
  j["vram_bytes"] = g.vram_bytes;
  j["vram_free_bytes"] = g.vram_free_bytes ? nlohmann::ordered_json(*g.vram_free_bytes) : nlohmann::ordered_json();
  j["integrated"] = g.integrated;
  return j;
}

// Unknown disk space becomes null, while unknown memory sizes appear as 0.
nlohmann::ordered_json to_json(const Hardware& h) {
  nlohmann::ordered_json j;
  j["cpu_name"] = h.cpu_name;
  j["logical_cores"] = h.logical_cores;
  j["ram_total_bytes"] = h.ram_total_bytes;
  j["ram_free_bytes"] = h.ram_free_bytes;
  auto gpus = nlohmann::ordered_json::array();
  for (const auto& g : h.gpus) gpus.push_back(to_json(g));
  j["gpus"] = std::move(gpus);
  j["backends"] = h.backends;
  j["disk_free_bytes"] = h.disk_free_bytes ? nlohmann::ordered_json(*h.disk_free_bytes) : nlohmann::ordered_json();
  return j;
}

}  // namespace provider_setup
