/*
 * Tests the hardware probe by building small proc and sys folders in a temporary directory and
 * pointing the probe at them through ProbeSources, whose callbacks replace loading a library and
 * asking for free disk space. Exact values can therefore be expected whatever computer runs them.
 * ThisMachine passes no sources and reads the real system, so it checks bounds instead.
 */
#include <gtest/gtest.h>

#include <iostream>

#include "provider_setup/hardware.h"
#include "support.h"

using namespace provider_setup;
using ps_test::TempDir;
using ps_test::write_file;

namespace {

// The device and uevent texts are the same for each card, so the vendor file alone tells them
// apart. With vram 0 no memory files are written.
void add_card(const std::filesystem::path& sys, int n, const std::string& vendor, std::uint64_t vram) {
  auto dev = sys / "class" / "drm" / ("card" + std::to_string(n)) / "device";
  write_file(dev / "vendor", vendor + "\n");
  write_file(dev / "device", "0x73bf\n");
  write_file(dev / "uevent", "DRIVER=testgpu\nPCI_ID=1002:73BF\n");
  if (vram) {
    write_file(dev / "mem_info_vram_total", std::to_string(vram) + "\n");
    // Used is total + 5, so a plain unsigned total - used would wrap to 2^64 - 5 rather than give
    // 0.
    write_file(dev / "mem_info_vram_used", std::to_string(vram + 5) + "\n");  // over budget: free 0
  }
}

}  // namespace

TEST(Hardware, ReadsProcAndSysFolders) {
  TempDir d;
  write_file(d.path() / "proc" / "cpuinfo",
             "processor\t: 0\nmodel name\t:   Test  CPU \t @ 3.0GHz  \nprocessor\t: 1\nmodel name\t: x\n");
  // MemFree differs from MemAvailable on purpose: free memory must come out as 8000 * 1024 bytes,
  // not 1 * 1024.
  write_file(d.path() / "proc" / "meminfo", "MemTotal:       16000 kB\nMemFree: 1 kB\nMemAvailable:    8000 kB\n");
  // Card 1 is made before card 0, yet the expectations want card 0 first.
  add_card(d.path() / "sys", 1, "0x1002", 8 * kGiB);
  add_card(d.path() / "sys", 0, "0x8086", 0);
  // A display without a PCI vendor (a simple framebuffer) is no adapter.
  std::filesystem::create_directories(d.path() / "sys" / "class" / "drm" / "card2" / "device");
  // A connector's folder name also begins with "card0"; counting it would make a third adapter.
  write_file(d.path() / "sys" / "class" / "drm" / "card0-HDMI-A-1" / "status", "connected");

  ProbeSources src;
  src.proc = d.path() / "proc";
  src.sys = d.path() / "sys";
  std::vector<std::string> asked;
  src.library_loadable = [&](const std::string& lib) {
    asked.push_back(lib);
    return true;
  };
  src.free_space = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(42); };
  Hardware hw = probe_system(d.path() / "not" / "yet" / "made", src);

  EXPECT_EQ(hw.cpu_name, "Test CPU @ 3.0GHz");
  EXPECT_EQ(hw.logical_cores, 2u);
  EXPECT_EQ(hw.ram_total_bytes, 16000u * 1024);
  EXPECT_EQ(hw.ram_free_bytes, 8000u * 1024);
  ASSERT_EQ(hw.gpus.size(), 2u);
  EXPECT_EQ(hw.gpus[0].vendor, "Intel");
  EXPECT_TRUE(hw.gpus[0].integrated);
  EXPECT_EQ(hw.gpus[1].vendor, "AMD");
  EXPECT_FALSE(hw.gpus[1].integrated);
  EXPECT_EQ(hw.gpus[1].vram_free_bytes, 0u);
  // No NVIDIA adapter: the CUDA library is not even asked for.
  EXPECT_EQ(hw.backends, (std::vector<std::string>{"vulkan", "cpu"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"libvulkan.so.1"}));
  EXPECT_EQ(hw.disk_free_bytes, 42u);  // measured on the nearest folder that exists
}

TEST(Hardware, FallbacksWhenNothingCanBeRead) {
  TempDir d;
  ProbeSources src;
  src.proc = d.path() / "none";
  src.sys = d.path() / "none";
  // Each library claims to load, yet without an adapter "cpu" must be the sole backend.
  src.library_loadable = [](const std::string&) { return true; };
  src.free_space = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(); };
  Hardware hw = probe_system(std::nullopt, src);
  EXPECT_EQ(hw.cpu_name, "");
  EXPECT_EQ(hw.logical_cores, 1u);
  EXPECT_EQ(hw.ram_total_bytes, 0u);
  EXPECT_TRUE(hw.gpus.empty());
  EXPECT_EQ(hw.backends, (std::vector<std::string>{"cpu"}));
  EXPECT_FALSE(hw.disk_free_bytes);
  // The exact text also fixes the key order, and that an unknown disk is null while unknown memory
  // is 0.
  EXPECT_EQ(to_json(hw).dump(),
            R"({"cpu_name":"","logical_cores":1,"ram_total_bytes":0,"ram_free_bytes":0,"gpus":[],"backends":["cpu"],"disk_free_bytes":null})");
}

TEST(Hardware, VendorIds) {
  EXPECT_EQ(vendor_name(0x10DE), "NVIDIA");
  EXPECT_EQ(vendor_name(0x1002), "AMD");
  EXPECT_EQ(vendor_name(0x1022), "AMD");
  EXPECT_EQ(vendor_name(0x8086), "Intel");
  EXPECT_EQ(vendor_name(0x1414), "Microsoft");
  EXPECT_EQ(vendor_name(0x1234), "Unknown");
}

TEST(Hardware, ThisMachine) {
  TempDir d;
  Hardware hw = probe_system(d.path());
  std::cout << to_json(hw).dump() << "\n";  // what the wizard shows on this machine
  EXPECT_GE(hw.logical_cores, 1u);
  EXPECT_GT(hw.ram_total_bytes, 0u);
  EXPECT_GT(hw.ram_free_bytes, 0u);
  EXPECT_LE(hw.ram_free_bytes, hw.ram_total_bytes);
  // Stops the test here when the list is empty, since back() on an empty vector is undefined.
  ASSERT_FALSE(hw.backends.empty());
  EXPECT_EQ(hw.backends.back(), "cpu");
  ASSERT_TRUE(hw.disk_free_bytes);
  EXPECT_GT(*hw.disk_free_bytes, 0u);
}
