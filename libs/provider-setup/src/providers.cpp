/*
 * Carries out the commands on saved providers: list, edit, remove, choose, set a key, test and
 * report health. Each loads the settings afresh, and those that save them hold
 * lock_settings_edits() from load to save. Keys live in a separate store that is changed only
 * after the settings are saved, so a failed save leaves the stored keys alone. A key belongs to a
 * profile id and to the address it was entered for; providers_upsert() removes it when the address
 * changes and holds it for one more edit. Apart from test and health, the commands answer with
 * providers_view().
 */
#include "provider_setup/providers.h"

#include <map>
#include <mutex>

#include "provider_setup/runtimes.h"
#include "provider_setup/servers.h"
#include "settings/endpoint.h"

namespace provider_setup::providers {

namespace {

using settings::ProviderProfile;
using settings::Settings;
using OJson = nlohmann::ordered_json;

// The pointer leads into s.profiles, so it must not be used after that list has been changed. Null
// means that no profile has this id.
const ProviderProfile* find_profile(const Settings& s, std::string_view id) {
  for (const auto& p : s.profiles) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Lowers ASCII letters by hand, so the locale plays no part: "WSS" becomes "wss". Text without
// "://" gives an empty scheme.
std::string scheme_of(std::string_view url) {
  url = settings::trim_white_space(url);
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string s(url.substr(0, sep));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

OJson optional_text(const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); }

// The key an edit dropped because the profile moved to another address, held until the next
// edit of that profile: when that edit puts the profile back at the old address (the form does
// so when the new key is refused), the old key goes back with it. Kept in memory only.
struct DroppedKey {
  std::string address;
  std::string key;
};
// Guards g_dropped. take_dropped() and hold_dropped() are the only functions that touch the map,
// and each takes the lock itself.
std::mutex g_dropped_mutex;
std::map<std::string, DroppedKey> g_dropped;

// Removes the entry as it returns it, so a held key can be used once at most.
std::optional<DroppedKey> take_dropped(const std::string& id) {
  std::lock_guard lock(g_dropped_mutex);
  auto it = g_dropped.find(id);
  if (it == g_dropped.end()) return std::nullopt;
  DroppedKey d = std::move(it->second);
  g_dropped.erase(it);
  return d;
}

// Replaces an entry already held under this id, so only the latest dropped key is kept.
void hold_dropped(const std::string& id, DroppedKey d) {
  std::lock_guard lock(g_dropped_mutex);
  g_dropped[id] = std::move(d);
}

}  // namespace

vq::Result<LoadedSettings, std::string> load_settings_for_command() {
  auto path = settings::resolve_settings_path();
  if (!path.ok()) return vq::fail(path.error());
  auto loaded = settings::load_settings(path.value());
  if (!loaded.ok()) return vq::fail(loaded.error().message());
  return LoadedSettings{path.value(), std::move(loaded).value()};
}

vq::Result<void, std::string> save_settings_for_command(const std::filesystem::path& path, const Settings& s) {
  // Checked before writing, so settings that fail the check never replace the file on disk.
  if (auto valid = settings::validate_settings(s); !valid.ok()) return vq::fail(valid.error().message());
  if (auto saved = settings::save_settings(s, path); !saved.ok()) return vq::fail(saved.error().message());
  return {};
}

vq::Result<settings::KeyStore, std::string> key_store_for_command() {
  auto store = settings::open_key_store();
  if (!store.ok()) return vq::fail(store.error().message());
  return std::move(store).value();
}

// Covers load, change and save as one step; without it two edits could load the same settings and
// the later save would undo the earlier one. The caller has to keep the returned lock in a named
// variable, as a temporary would release it at once. A command that holds it must not call another
// that takes it, because std::mutex cannot be locked twice by one thread.
std::unique_lock<std::mutex> lock_settings_edits() {
  static std::mutex m;
  return std::unique_lock<std::mutex>(m);
}

// Returns what stands between the first "://" and the next slash, with user name and port still in
// it, or an empty string when there is no "://".
std::string url_authority(std::string_view url) {
  const auto first = url.find("://");
  if (first == std::string_view::npos) return {};
  std::string_view rest = url.substr(first + 3);
  if (auto next = rest.find("://"); next != std::string_view::npos) rest = rest.substr(0, next);
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  return std::string(rest);
}

// Reduces an address to scheme, user part, host and port, the form in which two addresses are
// compared for one key. Under https, HOST:443 becomes host, while HOST:8443 becomes host:8443. The
// path is left out, so a change from /v1 to /v2 keeps the key; a change from https to http does
// not, as the scheme is part of the result.
std::string key_address(std::string_view url) {
  url = settings::trim_white_space(url);
  const std::string scheme = scheme_of(url);
  std::string authority = url_authority(url);
  // The host's letters in one case, and no port where it is the scheme's own.
  const std::size_t host_begin = authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1;
  // A bracketed IPv6 host has colons of its own, so the colon before the port is looked for only
  // after the closing bracket.
  const std::size_t bracket = authority.find(']', host_begin);
  const std::size_t colon = authority.find(':', bracket == std::string::npos ? host_begin : bracket);
  std::string host = authority.substr(host_begin, colon == std::string::npos ? std::string::npos : colon - host_begin);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string port = colon == std::string::npos ? std::string() : authority.substr(colon + 1);
  // Five digits at most keep std::stoul within range. A port that is longer or not a number is
  // compared as it was written.
  if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos) {
    const unsigned long n = std::stoul(port);
    const unsigned long own = scheme == "https" || scheme == "wss" ? 443 : scheme == "http" || scheme == "ws" ? 80 : 0;
    // Going through the number also removes leading zeros: "08080" becomes "8080", and "0443"
    // under https disappears like 443.
    port = n == own ? std::string() : std::to_string(n);
  }
  // The user part before the @ keeps its letter case; only the scheme and the host were lowered.
  return scheme + "://" + authority.substr(0, host_begin) + host + (port.empty() ? "" : ":" + port);
}

bool same_key_address(std::string_view a, std::string_view b) { return key_address(a) == key_address(b); }

// Optional fields that are unset are left out here, unlike active_chat and active_transcription in
// providers_view(), which are written as null.
OJson profile_json(const ProviderProfile& p) {
  OJson j;
  j["id"] = p.id;
  j["name"] = p.name;
  j["protocol"] = std::string(settings::to_text(p.protocol));
  j["base_url"] = p.base_url;
  j["model"] = p.model;
  if (p.language) j["language"] = *p.language;
  j["uses_api_key"] = p.uses_api_key;
  if (p.preset) j["preset"] = *p.preset;
  if (p.runtime) j["runtime"] = *p.runtime;
  if (p.timeout_secs) j["timeout_secs"] = *p.timeout_secs;
  return j;
}

// Shows whether a key is there, but never the key itself. notice carries a warning about an edit
// that was saved all the same.
OJson providers_view(const Settings& s, const settings::KeySource& keys, const std::optional<std::string>& notice) {
  OJson profiles = OJson::array();
  for (const auto& p : s.profiles) {
    OJson j = profile_json(p);
    std::string state = "none";
    if (p.uses_api_key) {
      auto key = keys.get_api_key(p.id);
      // A key store that fails to answer counts as "missing", just like an absent or empty key, so
      // one bad entry does not stop the whole list. "none" remains for profiles that use no key.
      state = key.ok() && key.value() && !key.value()->empty() ? "stored" : "missing";
    }
    j["key_state"] = state;
    profiles.push_back(std::move(j));
  }
  OJson view;
  view["profiles"] = std::move(profiles);
  view["active_chat"] = optional_text(s.active_chat);
  view["active_transcription"] = optional_text(s.active_transcription);
  view["auto_start_local"] = s.auto_start_local;
  if (notice) view["notice"] = *notice;
  return view;
}

// True only when the saved profile and the new one both use a key and share scheme, host and port.
// A new profile has no before, so a key left under its id does not count as its own.
bool stored_key_stays(const ProviderProfile* before, const ProviderProfile& profile) {
  return before && before->uses_api_key && profile.uses_api_key && same_key_address(before->base_url, profile.base_url);
}

// Returns nothing on success and a warning for the user on failure. It is not an error result
// because the settings are already saved by then. had_profile only chooses the wording.
std::optional<std::string> drop_stale_key(settings::KeySource& keys, const std::string& id, bool had_profile) {
  auto deleted = keys.delete_api_key(id);
  if (deleted.ok()) return std::nullopt;
  // A new profile never had a key of its own: only one left under its id could be there.
  if (!had_profile) {
    return "The provider is saved without an API key, and the key store could not be used (" +
           deleted.error().message() + "). Enter its key before using it.";
  }
  return "The provider is saved, but its old API key could not be removed from the key store (" +
         deleted.error().message() + "). Enter its key again before using it.";
}

Reply providers_list() {
  auto loaded = load_settings_for_command();
  if (!loaded.ok()) return vq::fail(loaded.error());
  auto store = key_store_for_command();
  if (!store.ok()) return vq::fail(store.error());
  return providers_view(loaded.value().settings, store.value());
}

Reply providers_upsert(const ProviderProfile& profile) {
  if (profile.protocol == settings::Protocol::WhisperCppServer) {
    // Refused before the lock is taken and the settings are loaded, so nothing has changed when
    // the model does not fit the language.
    if (auto refused = servers::english_only_refusal(profile.model, profile.language, runtimes::vendor_dir())) {
      return vq::fail(*refused);
    }
  }
  auto edit = lock_settings_edits();
  auto loaded = load_settings_for_command();
  if (!loaded.ok()) return vq::fail(loaded.error());
  Settings& s = loaded.value().settings;
  // The key stored under this id goes when it was entered for another address, or when no
  // saved profile that uses a key owns it (a profile does not inherit a key left behind under
  // its id). A profile without a key leaves the key store alone.
  const ProviderProfile* before = find_profile(s, profile.id);
  // This and the next two values are worked out before upsert_profile(), which may overwrite or
  // move the profile that before points to.
  const bool had_profile = before != nullptr;
  const bool drop_key = profile.uses_api_key && !stored_key_stays(before, profile);
  const std::string old_address = before && before->uses_api_key ? before->base_url : std::string();

  if (auto up = settings::upsert_profile(s, profile); !up.ok()) return vq::fail(up.error().message());
  if (settings::is_chat(profile.protocol)) {
    // The first provider of each kind becomes the active one; a later one leaves the user's choice
    // as it is.
    if (!s.active_chat) s.active_chat = profile.id;
  } else if (!s.active_transcription) {
    s.active_transcription = profile.id;
  }
  if (auto saved = save_settings_for_command(loaded.value().path, s); !saved.ok()) return vq::fail(saved.error());
  // Taken before hold_dropped() can run below, or the key held by this very edit would be picked
  // up at once. An entry that does not match the new address is gone after this, so a key is held
  // for one edit only.
  const std::optional<DroppedKey> dropped = take_dropped(profile.id);
  auto store = key_store_for_command();
  if (!store.ok()) return vq::fail(store.error());
  std::optional<std::string> notice;
  if (drop_key) {
    // Held, so that the profile put back at its old address gets its key back.
    std::optional<std::optional<std::string>> old_key;
    if (!old_address.empty()) {
      // Read before drop_stale_key() deletes it. old_key is set only for a key that is not empty,
      // which is what makes the double dereference below valid.
      if (auto k = store.value().get_api_key(profile.id); k.ok() && k.value() && !k.value()->empty()) old_key = k.value();
    }
    notice = drop_stale_key(store.value(), profile.id, had_profile);
    // Held only when the deletion worked; after a failed one the key is still in the store.
    if (!notice && old_key) hold_dropped(profile.id, {old_address, **old_key});
  }
  // Suppose a profile at address A has key K. Moving it to B deletes K and holds {A, K}. If the
  // next edit returns it to A, dropped matches A, the store has no key, and K is stored again. If
  // that edit goes to C, the address does not match and K is given up.
  if (dropped && profile.uses_api_key && same_key_address(dropped->address, profile.base_url)) {
    auto current = store.value().get_api_key(profile.id);
    // A key that is already in the store wins over the held one.
    if (current.ok() && (!current.value() || current.value()->empty())) {
      if (auto put = store.value().set_api_key(profile.id, dropped->key); !put.ok()) {
        notice = "The provider is back at " + std::string(settings::trim_white_space(profile.base_url)) +
                 ", but its API key could not be put back (" + put.error().message() + "). Enter it again.";
      }
    }
  }
  return providers_view(s, store.value(), notice);
}

// Opens the key store before saving, so if the store cannot be opened the provider stays in the
// saved settings.
Reply providers_remove(const std::string& id) {
  auto edit = lock_settings_edits();
  auto loaded = load_settings_for_command();
  if (!loaded.ok()) return vq::fail(loaded.error());
  Settings& s = loaded.value().settings;
  if (!settings::remove_profile(s, id)) return vq::fail("no provider '" + id + "'");
  // Without this, a new provider made later under the same id and address could be given the
  // removed one's key.
  take_dropped(id);
  auto store = key_store_for_command();
  if (!store.ok()) return vq::fail(store.error());
  // The key and the test record go only once the settings that no longer use them are saved.
  if (auto saved = save_settings_for_command(loaded.value().path, s); !saved.ok()) return vq::fail(saved.error());
  (void)store.value().delete_api_key(id);
  // The result of the key deletion above is ignored. Should a key stay behind, providers_upsert()
  // tries to delete it again when a profile that uses a key is created under this id.
  records::forget_provider_test(id);
  return providers_view(s, store.value());
}

// set_active_profile() works on the loaded copy, so an id it refuses leaves the file as it was.
Reply providers_set_active(const std::string& id) {
  auto edit = lock_settings_edits();
  auto loaded = load_settings_for_command();
  if (!loaded.ok()) return vq::fail(loaded.error());
  Settings& s = loaded.value().settings;
  if (auto set = settings::set_active_profile(s, id); !set.ok()) return vq::fail(set.error().message());
  if (auto saved = save_settings_for_command(loaded.value().path, s); !saved.ok()) return vq::fail(saved.error());
  auto store = key_store_for_command();
  if (!store.ok()) return vq::fail(store.error());
  return providers_view(s, store.value());
}

// Only the key store is written; the settings are read to find the profile and to build the reply.
Reply providers_set_key(const std::string& id, const std::string& key) {
  auto loaded = load_settings_for_command();
  if (!loaded.ok()) return vq::fail(loaded.error());
  const Settings& s = loaded.value().settings;
  const ProviderProfile* p = find_profile(s, id);
  if (!p) return vq::fail("no provider '" + id + "'");
  // Refused so that no key is stored under a profile that would never use it.
  if (!p->uses_api_key) return vq::fail("'" + p->name + "' does not use an API key");
  auto store = key_store_for_command();
  if (!store.ok()) return vq::fail(store.error());
  // Spaces and line ends picked up when pasting are cut off, and the trimmed text is what gets
  // stored. It is a view into key and makes no copy.
  const std::string_view trimmed = settings::trim_white_space(key);
  // A blank key is no key: it neither replaces nor removes one (nor one held back for the
  // profile's earlier address).
  if (trimmed.empty()) {
    return vq::fail("The API key for '" + p->name + "' is blank, so nothing was stored. Paste the key, or untick "
                    "\"Requires an API key\" if this provider needs none.");
  }
  if (auto stored = store.value().set_api_key(id, trimmed); !stored.ok()) return vq::fail(stored.error().message());
  take_dropped(id);  // a key of its own now: an old one is never put back over it
  return providers_view(s, store.value());
}

Reply providers_set_auto_start(bool on) {
  auto edit = lock_settings_edits();
  auto loaded = load_settings_for_command();
  if (!loaded.ok()) return vq::fail(loaded.error());
  Settings& s = loaded.value().settings;
  s.auto_start_local = on;
  if (auto saved = save_settings_for_command(loaded.value().path, s); !saved.ok()) return vq::fail(saved.error());
  auto store = key_store_for_command();
  if (!store.ok()) return vq::fail(store.error());
  return providers_view(s, store.value());
}

// Tests the profile as it is saved, not as it may stand in an open form, and records the outcome
// for providers_health(). It takes no edit lock, so a slow test does not hold up edits.
vq::Result<check::TestResult, std::string> providers_test(const std::string& id) {
  auto loaded = load_settings_for_command();
  if (!loaded.ok()) return vq::fail(loaded.error());
  const ProviderProfile* found = find_profile(loaded.value().settings, id);
  if (!found) return vq::fail("no provider '" + id + "'");
  const ProviderProfile profile = *found;
  if (auto valid = settings::validate_profile(profile); !valid.ok()) return vq::fail(valid.error().message());
  std::optional<std::string> key;
  if (profile.uses_api_key) {
    auto store = key_store_for_command();
    if (!store.ok()) return vq::fail(store.error());
    auto stored = store.value().get_api_key(profile.id);
    if (!stored.ok()) return vq::fail(stored.error().message());
    // With no stored key the test still runs, with key unset. Unlike in providers_view(), a store
    // that fails to answer ends the command with an error.
    if (stored.value() && !stored.value()->empty()) key = *stored.value();
  }
  const bool local = settings::is_local_host(profile.base_url);
  check::TestResult result = check::test_profile(profile, key, local);
  records::record_test_result(profile, result);
  return result;
}

// Builds one entry for each profile, in saved order, from the key store, the last test record and,
// for local servers, the state of the runtime.
vq::Result<std::vector<records::ProviderHealth>, std::string> providers_health(const RuntimeProbe& probe) {
  auto loaded = load_settings_for_command();
  if (!loaded.ok()) return vq::fail(loaded.error());
  auto store = key_store_for_command();
  if (!store.ok()) return vq::fail(store.error());
  // Loaded once, before the loop. The entries below get pointers into it, so it has to outlive the
  // loop.
  const records::TestRecords saved = records::load_test_records();
  std::vector<records::ProviderHealth> out;
  for (const auto& p : loaded.value().settings.profiles) {
    std::optional<records::RuntimeSummary> runtime;
    // The probe is asked only about profiles without a key on a local address, and an empty probe
    // function is skipped. In other cases runtime stays unset.
    if (!p.uses_api_key && settings::is_local_host(p.base_url) && probe) {
      // The runtime named in the profile comes first; otherwise one is derived from the profile.
      // An id that is not a known runtime is not probed.
      const std::string id = p.runtime.value_or(records::runtime_for_profile(p));
      if (records::is_known_runtime(id)) runtime = probe(id, p.base_url);
    }
    auto it = saved.find(p.id);
    out.push_back(records::provider_health_entry(p, store.value(), it == saved.end() ? nullptr : &it->second, runtime));
    // A speech model that cannot serve the profile's language is said here as a session says it.
    if (p.protocol == settings::Protocol::WhisperCppServer) {
      // The same check as in providers_upsert(), repeated for profiles already saved. It runs
      // after the entry is added, so a refusal replaces the state, label and detail found above,
      // even those of a passed test.
      if (auto refused = servers::english_only_refusal(p.model, p.language, runtimes::vendor_dir())) {
        out.back().state = "failed";
        out.back().label = "Model does not fit the language";
        out.back().detail = *refused;
      }
    }
  }
  return out;
}

}  // namespace provider_setup::providers
