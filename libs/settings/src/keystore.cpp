// API keys in the desktop secret store. The secret never reaches a log or an error text.
#include "settings/keystore.h"

#include <algorithm>
#include <cstdlib>

#include "platform/events.h"
#include "platform/secret_store.h"
#include "platform/utf8.h"
#include "settings/endpoint.h"

namespace settings::keystore {

namespace {

constexpr std::string_view kTarget = "settings::keystore";

// Guards g_backend_override, which is null unless set_backend_for_tests has set it.
std::mutex g_backend_mu;
std::shared_ptr<platform::SecretStore> g_backend_override;

// Returns a shared_ptr copied under the lock, so a caller's backend stays alive even if the
// override is replaced while it is in use.
std::shared_ptr<platform::SecretStore> current_backend() {
  std::lock_guard lock(g_backend_mu);
  if (g_backend_override) return g_backend_override;
  return platform::system_secret_store();
}

// The user part of an entry, such as "provider:openai-chat". parse_key_target takes the same
// prefix off again, so the two must change together.
std::string user_name(std::string_view id) { return "provider:" + std::string(id); }

// The entry's full name, "provider:{id}.{service}", has the same upper bound everywhere.
std::optional<SettingsError> check_target_length(std::string_view id, std::string_view service) {
  // The 1 stands for the "." between user name and service. Sizes here are in bytes.
  if (user_name(id).size() + 1 + service.size() > 32767) {
    return SettingsError::key_store("Value of 'target' is longer than the platform limit of 32767 chars");
  }
  return std::nullopt;
}

// Keeps a store that cannot be reached apart from one that failed at its work, so the user can
// tell the two cases.
SettingsError store_error(const platform::SecretError& e) {
  if (e.kind == platform::SecretError::Kind::Unavailable) {
    return SettingsError::key_store("Couldn't access platform storage: " + e.detail);
  }
  return SettingsError::key_store("Platform failure: " + e.detail);
}

// UTF-16 code units of valid UTF-8 text, or nothing when it is not valid UTF-8.
std::optional<std::size_t> utf16_units(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = platform::utf8::decode(s, i, cp);
    if (n == 0) return std::nullopt;
    // Code points from U+10000 up need a surrogate pair in UTF-16. An emoji such as U+1F600 thus
    // counts as 2, though it takes 4 bytes in UTF-8.
    units += cp >= 0x10000 ? 2 : 1;
    i += n;
  }
  return units;
}

// 1281 as "1,281".
std::string with_separators(std::size_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits left are a multiple of three. For 1281 that is at i = 1,
    // with 3 digits left; the i > 0 test keeps "128" from becoming ",128".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

bool has_control_character(std::string_view s) { return platform::utf8::contains_control(s); }

}  // namespace

// Takes the service from the environment when it is valid UTF-8 and not blank, trimmed; otherwise
// the default applies. Changing the variable makes keys stored under the former service
// unreachable by this name.
std::string service_name() {
  const char* v = std::getenv("CVL_KEYSTORE_SERVICE");
  if (v && utf16_units(v)) {
    std::string_view t = trim_white_space(v);
    if (!t.empty()) return std::string(t);
  }
  return std::string(kDefaultService);
}

// Passing null brings the system store back. A KeyStore that is already open keeps the backend it
// was built with.
void set_backend_for_tests(std::shared_ptr<platform::SecretStore> backend) {
  std::lock_guard lock(g_backend_mu);
  g_backend_override = std::move(backend);
}

vq::Result<KeyStore, SettingsError> open_key_store() { return KeyStore(service_name(), current_backend()); }

KeyStore::KeyStore(std::string service, std::shared_ptr<platform::SecretStore> backend)
    : service_(std::move(service)), backend_(std::move(backend)) {}

// A key that is not stored is no error: the result is ok and holds an empty optional. Failure
// means the name was too long, the store failed, or the stored bytes are not UTF-8.
vq::Result<std::optional<std::string>, SettingsError> KeyStore::get_api_key(std::string_view id) const {
  if (auto e = check_target_length(id, service_)) return vq::fail(*e);
  auto r = backend_->get(service_, user_name(id));
  if (!r.ok()) return vq::fail(store_error(r.error()));
  if (r.value() && !utf16_units(*r.value())) return vq::fail(SettingsError::key_store("Password data is not valid UTF-8"));
  return std::move(r).value();
}

// All checks run before the backend is called, so a refused key leaves the stored one as it was.
// The error texts give at most the key's length, never any part of the key.
vq::Result<void, SettingsError> KeyStore::set_api_key(std::string_view id, std::string_view key) {
  if (auto e = check_target_length(id, service_)) return vq::fail(*e);
  // Encoding comes first because the length limit is counted in UTF-16 units, which exist only for
  // valid text.
  auto units = utf16_units(key);
  if (!units) return vq::fail(SettingsError::key_store("the API key is not valid UTF-8 text; paste it again"));
  if (*units > kMaxKeyUtf16Units) {
    // Counted as the page counts a key, in characters (UTF-16 code units).
    return vq::fail(SettingsError::key_store("the API key is longer than any API key (" + with_separators(*units) +
                                             " characters; the key store keeps at most " +
                                             with_separators(kMaxKeyUtf16Units) +
                                             "). Check that only the key was pasted"));
  }
  // A pasted line break or other control character would corrupt request headers later.
  if (has_control_character(key)) {
    return vq::fail(SettingsError::key_store(
        "the API key contains a control character such as a line break or tab; paste the key again without it"));
  }
  auto r = backend_->set(service_, user_name(id), key);
  if (!r.ok()) return vq::fail(store_error(r.error()));
  diag::info(kTarget, "API key stored", {{"id", id}, {"service", service_}});
  return {};
}

vq::Result<bool, SettingsError> KeyStore::delete_api_key(std::string_view id) {
  if (auto e = check_target_length(id, service_)) return vq::fail(*e);
  auto r = backend_->remove(service_, user_name(id));
  if (!r.ok()) return vq::fail(store_error(r.error()));
  // The backend's answer tells whether an entry was removed; only then is a deletion logged, and
  // the caller gets the same answer.
  if (r.value()) diag::info(kTarget, "API key deleted", {{"id", id}, {"service", service_}});
  return r.value();
}

// Hands out a copy made under the lock, so the caller's string is unaffected by a later set or
// delete.
vq::Result<std::optional<std::string>, SettingsError> MemoryKeys::get_api_key(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(id);
  if (it == keys_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

// Replaces an earlier key for the same id. The length, encoding and control-character checks of
// KeyStore are not made here.
vq::Result<void, SettingsError> MemoryKeys::set_api_key(std::string_view id, std::string_view key) {
  std::lock_guard lock(mu_);
  keys_.insert_or_assign(std::string(id), std::string(key));
  return {};
}

vq::Result<bool, SettingsError> MemoryKeys::delete_api_key(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(id);
  if (it == keys_.end()) return false;
  keys_.erase(it);
  return true;
}

// Undoes the "provider:{id}.{service}" name. The service is matched from the end, so dots inside
// it do no harm: for service "a.b", "provider:openai-chat.a.b" leaves "openai-chat." and then
// "openai-chat".
std::optional<std::string> parse_key_target(std::string_view service, std::string_view target) {
  constexpr std::string_view kPrefix = "provider:";
  if (target.size() <= 8 || target.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = target.substr(kPrefix.size());
  if (rest.size() <= service.size() || rest.substr(rest.size() - service.size()) != service) return std::nullopt;
  std::string_view before = rest.substr(0, rest.size() - service.size());
  if (before.empty() || before.back() != '.') return std::nullopt;
  std::string_view id = before.substr(0, before.size() - 1);
  // Entries whose middle part is no valid profile id are ignored, which also keeps delete_all_keys
  // away from them.
  if (!is_valid_profile_id(id)) return std::nullopt;
  return std::string(id);
}

vq::Result<std::vector<StoredKey>, SettingsError> list_key_ids(std::string_view service) {
  auto r = current_backend()->list(service);
  if (!r.ok()) return vq::fail(SettingsError::key_store("cannot list the stored API keys: " + r.error().detail));
  std::vector<StoredKey> out;
  for (const auto& user : r.value()) {
    // The store gives only user names, so the full target is rebuilt to pass through the one
    // parser. Entries that do not fit are left out without an error.
    std::string target = user + "." + std::string(service);
    if (auto id = parse_key_target(service, target)) out.push_back({target, *id});
  }
  // Sorted so that the result does not depend on the order in which the store lists its entries.
  std::stable_sort(out.begin(), out.end(), [](const StoredKey& a, const StoredKey& b) { return a.target < b.target; });
  return out;
}

// Only a failed listing makes the whole call fail. A key that cannot be removed is recorded in
// failures and the loop goes on, so callers must look at failures even when the result is ok.
vq::Result<DeleteAllResult, SettingsError> delete_all_keys(std::string_view service) {
  auto listed = list_key_ids(service);
  if (!listed.ok()) return vq::fail(listed.error());
  auto backend = current_backend();
  DeleteAllResult result;
  for (const auto& k : listed.value()) {
    auto id = parse_key_target(service, k.target);
    if (!id) continue;
    auto r = backend->remove(service, user_name(*id));
    // Only success is tested, so an entry that vanished after the listing also counts as deleted
    // if the backend reports that without an error.
    if (r.ok()) {
      result.deleted.push_back(k.target);
    } else {
      result.failures.emplace_back(
          k.target, SettingsError::key_store("cannot delete '" + k.target + "': " + r.error().detail).message());
    }
  }
  diag::info(kTarget, "provider keys deleted",
             {{"service", service}, {"deleted", result.deleted.size()}, {"failed", result.failures.size()}});
  return result;
}

}  // namespace settings::keystore
