// API keys: one secret per provider profile in the desktop's secret store (the Secret
// Service), addressed by the service name and "provider:{id}". Keys never go to a file,
// a log or an error text.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "settings/settings.h"

namespace platform {
class SecretStore;
}

namespace settings::keystore {

inline constexpr std::string_view kDefaultService = "Corvalent";
// Longest key accepted, in UTF-16 code units.
inline constexpr std::size_t kMaxKeyUtf16Units = 1280;

// Where the client factories read keys from: the secret store or an in-memory table.
class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual vq::Result<std::optional<std::string>, SettingsError> get_api_key(std::string_view id) const = 0;
  virtual vq::Result<void, SettingsError> set_api_key(std::string_view id, std::string_view key) = 0;
  // True when a key existed and was deleted.
  virtual vq::Result<bool, SettingsError> delete_api_key(std::string_view id) = 0;
};

// The handle on one service's entries; cheap, opened per command.
class KeyStore : public KeySource {
 public:
  KeyStore(std::string service, std::shared_ptr<platform::SecretStore> backend);
  const std::string& service() const { return service_; }

  vq::Result<std::optional<std::string>, SettingsError> get_api_key(std::string_view id) const override;
  vq::Result<void, SettingsError> set_api_key(std::string_view id, std::string_view key) override;
  vq::Result<bool, SettingsError> delete_api_key(std::string_view id) override;

 private:
  std::string service_;
  std::shared_ptr<platform::SecretStore> backend_;
};

// Keys typed into a draft that is not stored yet (provider tests); never fails.
class MemoryKeys : public KeySource {
 public:
  vq::Result<std::optional<std::string>, SettingsError> get_api_key(std::string_view id) const override;
  vq::Result<void, SettingsError> set_api_key(std::string_view id, std::string_view key) override;
  vq::Result<bool, SettingsError> delete_api_key(std::string_view id) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> keys_;
};

// Free forms of the three operations.
inline vq::Result<std::optional<std::string>, SettingsError> get_api_key(const KeySource& s, std::string_view id) {
  return s.get_api_key(id);
}
inline vq::Result<void, SettingsError> set_api_key(KeySource& s, std::string_view id, std::string_view key) {
  return s.set_api_key(id, key);
}
inline vq::Result<bool, SettingsError> delete_api_key(KeySource& s, std::string_view id) {
  return s.delete_api_key(id);
}

// `CVL_KEYSTORE_SERVICE` trimmed when set and not blank, else "Corvalent".
std::string service_name();

// A KeyStore for service_name() over the process's secret store.
vq::Result<KeyStore, SettingsError> open_key_store();

// One stored provider key: target "provider:{id}.{service}" and the profile id.
struct StoredKey {
  std::string target;
  std::string id;
  bool operator==(const StoredKey&) const = default;
};

// The service's provider keys, sorted by target.
vq::Result<std::vector<StoredKey>, SettingsError> list_key_ids(std::string_view service);

struct DeleteAllResult {
  std::vector<std::string> deleted;                           // targets
  std::vector<std::pair<std::string, std::string>> failures;  // (target, "key store: cannot delete ...")
};
// Deletes every provider key of the service; goes on after a failed entry.
vq::Result<DeleteAllResult, SettingsError> delete_all_keys(std::string_view service);
// The same operation under the name the purge and data-deletion code use.
inline vq::Result<DeleteAllResult, SettingsError> delete_key_target(std::string_view service) {
  return delete_all_keys(service);
}

// The profile id of "provider:{id}.{service}", or nothing when the target is not a provider
// key of this service.
std::optional<std::string> parse_key_target(std::string_view service, std::string_view target);

// Tests and the developer tool: every KeyStore opened afterwards uses `backend`
// (nullptr restores the system's Secret Service).
void set_backend_for_tests(std::shared_ptr<platform::SecretStore> backend);

}  // namespace settings::keystore

namespace settings {
using keystore::delete_all_keys;
using keystore::delete_key_target;
using keystore::DeleteAllResult;
using keystore::delete_api_key;
using keystore::get_api_key;
using keystore::KeySource;
using keystore::KeyStore;
using keystore::list_key_ids;
using keystore::MemoryKeys;
using keystore::open_key_store;
using keystore::parse_key_target;
using keystore::set_api_key;
using keystore::StoredKey;
}  // namespace settings
