// What the computer can run: processor, memory, graphics adapters, compute back-ends and free
// disk space. The probe never fails; what cannot be read takes a fixed fallback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace provider_setup {

struct GpuInfo {
  std::string name;
  std::string vendor;  // "NVIDIA", "AMD", "Intel", "Microsoft" or "Unknown"
  std::uint64_t vram_bytes = 0;
  std::optional<std::uint64_t> vram_free_bytes;
  bool integrated = false;
};

struct Hardware {
  std::string cpu_name;
  std::uint32_t logical_cores = 1;
  std::uint64_t ram_total_bytes = 0;
  std::uint64_t ram_free_bytes = 0;
  std::vector<GpuInfo> gpus;
  std::vector<std::string> backends{"cpu"};  // from "cuda", "vulkan", "cpu"; "cpu" always last
  std::optional<std::uint64_t> disk_free_bytes;
};

inline constexpr std::uint64_t kGiB = 1'073'741'824ULL;

// The vendor name of a PCI vendor id.
std::string vendor_name(std::uint32_t pci_vendor_id);

// Where the probe reads from; tests point it at folders of their own.
struct ProbeSources {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  // Whether a shared library (e.g. "libcuda.so.1") can be loaded.
  std::function<bool(const std::string&)> library_loadable;
  // Free bytes for the user on the volume of an existing folder; none when it cannot be asked.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
};

// The real sources: /proc, /sys, dlopen and statvfs.
ProbeSources system_sources();

// Tests and the developer tool: every probe_system(folder) afterwards reads these sources
// (none restores the real ones).
void set_probe_sources_for_tests(std::optional<ProbeSources> sources);

// Probes the machine. `folder` decides which volume's free space is measured (the nearest
// existing ancestor when the folder is not created yet); without one, the home folder.
Hardware probe_system(const std::optional<std::filesystem::path>& folder);
Hardware probe_system(const std::optional<std::filesystem::path>& folder, const ProbeSources& sources);

// Free bytes available to the user on the volume holding `path` (or its nearest existing
// ancestor); none when that cannot be asked.
std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path);

// Keys in the order cpu_name, logical_cores, ram_total_bytes, ram_free_bytes, gpus, backends,
// disk_free_bytes; GpuInfo as name, vendor, vram_bytes, vram_free_bytes, integrated.
nlohmann::ordered_json to_json(const GpuInfo& g);
nlohmann::ordered_json to_json(const Hardware& h);

}  // namespace provider_setup
