// The desktop secret store: one secret per (service, target), target being e.g.
// "provider:openai-chat". The Linux backend is the Secret Service (libsecret); the memory
// store serves unit tests. Secret values never appear in an error text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform {

struct SecretError {
  enum class Kind {
    Unavailable,  // no reachable or unlockable secret store
    Failure,      // any other failure of the store
  };
  Kind kind = Kind::Failure;
  std::string detail;  // a sentence; never holds a secret
  std::string message() const { return detail; }
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Targets stored under the service (any order).
  virtual vq::Result<std::vector<std::string>, SecretError> list(std::string_view service) = 0;
  // The secret, or nothing when none is stored.
  virtual vq::Result<std::optional<std::string>, SecretError> get(std::string_view service, std::string_view target) = 0;
  // Creates or replaces the secret.
  virtual vq::Result<void, SecretError> set(std::string_view service, std::string_view target,
                                            std::string_view secret) = 0;
  // True when a secret existed and was removed.
  virtual vq::Result<bool, SecretError> remove(std::string_view service, std::string_view target) = 0;
};

// The Secret Service of the session bus (the process-wide instance).
std::shared_ptr<SecretStore> system_secret_store();

// An in-memory store: thread-safe, starts empty.
std::shared_ptr<SecretStore> make_memory_secret_store();

}  // namespace platform
