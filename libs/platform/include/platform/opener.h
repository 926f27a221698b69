// Opens a web address or a folder with the desktop's default handler (GIO), never through a
// shell: the address is handed over as one value.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Does not wait for the handler; fails with the system's text when it cannot be started.
  virtual vq::Result<void, std::string> open_uri(const std::string& uri) = 0;
  virtual vq::Result<void, std::string> open_folder(const std::filesystem::path& folder) = 0;
};

// The desktop's default handlers through GIO.
std::shared_ptr<Opener> system_opener();

// Records what it was asked to open; fails every request when `failure` is set.
class FakeOpener : public Opener {
 public:
  vq::Result<void, std::string> open_uri(const std::string& uri) override;
  vq::Result<void, std::string> open_folder(const std::filesystem::path& folder) override;
  std::vector<std::string> opened() const;
  void set_failure(std::optional<std::string> failure);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::optional<std::string> failure_;
};

}  // namespace platform
