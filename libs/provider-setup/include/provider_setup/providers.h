// The bodies of the Providers view's commands: the profiles with their key states, editing a
// profile, its key and the active choices, testing a saved profile and the health of every
// profile. Settings are read afresh by every body and written back whole; API keys never leave
// the key store (the view shows only whether one is stored).
//
// A stored key belongs to the address it was entered for: when an edit moves a profile that uses
// a key to another address (scheme, host or port), or a profile takes up a key under an id that
// was new or keyless before, the key under that id is deleted once the settings are saved, and
// must be entered again. A profile that uses no key never touches the key store, so it saves on
// a desktop without one; when a key that should go cannot be deleted, the save stands and the
// view's "notice" says so.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "provider_setup/check.h"
#include "provider_setup/records.h"
#include "settings/keystore.h"
#include "settings/settings.h"

namespace provider_setup::providers {

struct LoadedSettings {
  std::filesystem::path path;
  settings::Settings settings;
};

// resolve_settings_path + load_settings; the error is the display text.
vq::Result<LoadedSettings, std::string> load_settings_for_command();
// Validates the whole settings, then saves them; nothing is written when validation fails.
vq::Result<void, std::string> save_settings_for_command(const std::filesystem::path& path,
                                                       const settings::Settings& s);
// open_key_store with its error as text.
vq::Result<settings::KeyStore, std::string> key_store_for_command();

// Held by every body that loads, changes and saves the settings, so two edits in this process
// never undo each other.
std::unique_lock<std::mutex> lock_settings_edits();

// The part of a URL after its first "://" up to the next "://" or the end, cut at its first "/"
// (host and port, with any user information); "" without "://". Letter case is kept.
std::string url_authority(std::string_view url);
// The server an address names, as a key belongs to it: the scheme and host in lower case, and
// the port unless it is the scheme's own ("HTTPS://API.example.com:443/v1/" and
// "https://api.example.com/v1" name the same server).
std::string key_address(std::string_view url);
// Whether a key entered for address `a` may be used for address `b`: the same key_address.
bool same_key_address(std::string_view a, std::string_view b);

// The profile as the page reads it: absent optional keys left out.
nlohmann::ordered_json profile_json(const settings::ProviderProfile& p);
// {"profiles": [profile + "key_state"], "active_chat", "active_transcription", "auto_start_local"},
// and "notice" last when there is one (something the save could not do).
nlohmann::ordered_json providers_view(const settings::Settings& s, const settings::KeySource& keys,
                                      const std::optional<std::string>& notice = std::nullopt);

// Whether the key stored under the profile's id may stay when `profile` replaces `before` (none:
// a new id): only when both use a key at the same address.
bool stored_key_stays(const settings::ProviderProfile* before, const settings::ProviderProfile& profile);
// Deletes the key stored under a profile's id that may not stay; a failure is the notice the
// reply carries (the settings are saved by then), worded for a profile that existed before
// (`had_profile`) or a new one.
std::optional<std::string> drop_stale_key(settings::KeySource& keys, const std::string& id, bool had_profile);

using Reply = vq::Result<nlohmann::ordered_json, std::string>;

Reply providers_list();
Reply providers_upsert(const settings::ProviderProfile& profile);
Reply providers_remove(const std::string& id);
Reply providers_set_active(const std::string& id);
Reply providers_set_key(const std::string& id, const std::string& key);
Reply providers_set_auto_start(bool on);

// Runs the connection test of a saved profile and keeps its record; a failed test is a result.
vq::Result<check::TestResult, std::string> providers_test(const std::string& id);

// The status of a local runtime at an address, for the health of keyless local profiles.
using RuntimeProbe =
    std::function<std::optional<records::RuntimeSummary>(const std::string& runtime, const std::string& base_url)>;
vq::Result<std::vector<records::ProviderHealth>, std::string> providers_health(const RuntimeProbe& probe);

}  // namespace provider_setup::providers
