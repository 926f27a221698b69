// The executable image and the parent of a running process, by process id (the Linux backend
// reads /proc/PID/exe and /proc/PID/stat; the fake answers from tables the test fills).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

class ProcessImages {
 public:
  virtual ~ProcessImages() = default;
  // The full path of the process's executable as UTF-8 (malformed bytes become U+FFFD), or
  // nothing when the process is gone or cannot be inspected. A replaced image ("... (deleted)")
  // is reported under its original path.
  virtual std::optional<std::string> image_path(std::uint32_t pid) = 0;
  // The process that started it, or nothing when it is gone, has none (0) or cannot be read.
  virtual std::optional<std::uint32_t> parent(std::uint32_t pid) = 0;
};

std::shared_ptr<ProcessImages> system_process_images();

class FakeProcessImages : public ProcessImages {
 public:
  void set(std::uint32_t pid, std::optional<std::string> path);
  std::optional<std::string> image_path(std::uint32_t pid) override;
  void set_parent(std::uint32_t pid, std::uint32_t parent);
  std::optional<std::uint32_t> parent(std::uint32_t pid) override;

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, std::string> paths_;
  std::map<std::uint32_t, std::uint32_t> parents_;
};

}  // namespace platform
