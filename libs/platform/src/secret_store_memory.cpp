// In-memory secret store for tests.
#include <map>
#include <mutex>

#include "platform/secret_store.h"

namespace platform {

namespace {

// One mutex guards the map, and each method holds it for its whole body. Results are copies, so
// they stay valid after the lock is released.
class MemorySecretStore : public SecretStore {
 public:
  vq::Result<std::vector<std::string>, SecretError> list(std::string_view service) override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // Walks the whole map; its keys sort by service and then target, so the targets come out in
    // byte order.
    for (const auto& [k, v] : items_) {
      if (k.first == service) out.push_back(k.second);
    }
    return out;
  }
  vq::Result<std::optional<std::string>, SecretError> get(std::string_view service, std::string_view target) override {
    std::lock_guard lock(mu_);
    auto it = items_.find({std::string(service), std::string(target)});
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  vq::Result<void, SecretError> set(std::string_view service, std::string_view target, std::string_view secret) override {
    std::lock_guard lock(mu_);
    // Adds the entry or overwrites the earlier secret.
    items_[{std::string(service), std::string(target)}] = std::string(secret);
    return {};
  }
  vq::Result<bool, SecretError> remove(std::string_view service, std::string_view target) override {
    std::lock_guard lock(mu_);
    // Keys are unique, so erase returns 0 or 1.
    return items_.erase({std::string(service), std::string(target)}) > 0;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace

// A new, empty store per call, unlike system_secret_store().
std::shared_ptr<SecretStore> make_memory_secret_store() { return std::make_shared<MemorySecretStore>(); }

}  // namespace platform
