/*
 * Turns a setup draft into a stored profile, a connection test or a key for listing models, and
 * serves the smaller requests around them. Save and test build the profile with the same function
 * and put it through the same checks before the key store is opened, so they refuse the same
 * drafts. A typed key wins over a stored one, and a stored one is used only for a matching
 * address. The functions that write settings take the edit lock before loading and write the whole
 * settings back. No state is kept here between calls.
 */
#include "platform/files.h"
#include "provider_setup/wizard.h"

#include "provider_setup/presets.h"
#include "provider_setup/providers.h"
#include "provider_setup/records.h"
#include "provider_setup/runtimes.h"
#include "provider_setup/servers.h"
#include "settings/endpoint.h"

namespace provider_setup::wizard {

namespace {

using settings::ProviderProfile;
using settings::Settings;

// The pointer goes into s.profiles, so it holds only as long as that list is not changed. An
// unknown id gives null, which callers must check.
const ProviderProfile* find_profile(const Settings& s, std::string_view id) {
  for (const auto& p : s.profiles) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// A stored, non-empty key, or none; a failed read is its text.
vq::Result<std::optional<std::string>, std::string> stored_key(const settings::KeySource& keys, const std::string& id) {
  auto k = keys.get_api_key(id);
  if (!k.ok()) return vq::fail(k.error().message());
  // An empty string in the store counts as no key, so callers can take a present value as usable.
  if (k.value() && !k.value()->empty()) return k.value();
  return std::optional<std::string>();
}

// The draft's key with the settings read only when a stored key may be needed.
vq::Result<std::optional<std::string>, std::string> key_for(const Draft& d, const settings::KeySource& keys) {
  if (!d.uses_api_key) return std::optional<std::string>();
  // A typed key is enough by itself, so settings that cannot be loaded do not stop a test or a
  // model list that never needed them. A key of blanks counts as not typed.
  if (d.key && !settings::trim_white_space(*d.key).empty()) {
    return std::optional<std::string>(std::string(settings::trim_white_space(*d.key)));
  }
  auto loaded = providers::load_settings_for_command();
  if (!loaded.ok()) return vq::fail(loaded.error());
  return resolve_draft_key(d, keys, loaded.value().settings);
}

// whisper-server exits with its usage text on a language it does not know: refused where it
// is typed, with the codes it takes.
std::optional<std::string> language_refusal(const ProviderProfile& p) {
  // A profile without a language passes here, as does one that speaks another protocol.
  if (p.protocol != settings::Protocol::WhisperCppServer || !p.language) return std::nullopt;
  if (servers::whisper_language(*p.language)) return std::nullopt;
  return servers::unknown_language_text(*p.language);
}

// A speech model that only understands English is refused where it is chosen for another
// language, in the words a session would refuse it with.
std::optional<std::string> model_refusal(const ProviderProfile& p) {
  // The check needs the vendor folder as well as the model name and language, and concerns
  // whisper.cpp servers only.
  if (p.protocol != settings::Protocol::WhisperCppServer) return std::nullopt;
  return servers::english_only_refusal(p.model, p.language, runtimes::vendor_dir());
}

}  // namespace

ProviderProfile draft_to_profile(const Draft& d) {
  ProviderProfile p;
  p.id = d.id;
  p.name = d.name;
  p.protocol = d.protocol;
  p.base_url = std::string(settings::trim_white_space(d.base_url));
  p.model = std::string(settings::trim_white_space(d.model));
  // A blank language stays unset rather than becoming an empty code, which language_refusal would
  // otherwise have to judge.
  if (d.language && !settings::trim_white_space(*d.language).empty()) p.language = d.language;
  p.uses_api_key = d.uses_api_key;
  p.preset = d.preset_id;
  p.runtime = d.runtime;
  p.timeout_secs = d.timeout_secs;
  return p;
}

vq::Result<std::optional<std::string>, std::string> resolve_draft_key(const Draft& d, const settings::KeySource& keys,
                                                                      const Settings& saved) {
  // The sources are tried in order: the typed key, the profile named in reuse_key_from, then the
  // key already stored under the draft's own id. Finding none is a success with an empty value, so
  // the caller decides whether that matters.
  if (!d.uses_api_key) return std::optional<std::string>();
  if (d.key && !settings::trim_white_space(*d.key).empty()) {
    return std::optional<std::string>(std::string(settings::trim_white_space(*d.key)));
  }
  const std::string address(settings::trim_white_space(d.base_url));
  if (d.reuse_key_from) {
    const ProviderProfile* owner = find_profile(saved, *d.reuse_key_from);
    // A key is borrowed only when its owner's saved address and the draft's have the same
    // authority. Without this, naming another profile would send that profile's key to whatever
    // host the draft points at.
    if (owner && owner->uses_api_key && providers::url_authority(settings::trim_white_space(owner->base_url)) ==
                     providers::url_authority(address)) {
      auto k = stored_key(keys, *d.reuse_key_from);
      // A failed read ends the search with its error, and a found key ends it with success. Only a
      // missing key falls through to the draft's own entry.
      if (!k.ok() || k.value()) return k;
    }
  }
  const ProviderProfile* own = find_profile(saved, d.id);
  // The saved address is compared with the new one, so a key kept for the old address is not
  // picked up after the address was edited.
  if (own && own->uses_api_key && providers::same_key_address(own->base_url, address)) {
    auto k = stored_key(keys, d.id);
    if (!k.ok() || k.value()) return k;
  }
  return std::optional<std::string>();
}

// The address decides first. Failing that, a draft with both a runtime and a known preset is local
// when the preset is hosted locally; an unknown preset id gives false.
bool draft_is_local(const Draft& d) {
  if (settings::is_local_host(settings::trim_white_space(d.base_url))) return true;
  if (!d.runtime || !d.preset_id) return false;
  const presets::ProviderPreset* preset = presets::preset_by_id(*d.preset_id);
  return preset && preset->hosting == presets::Hosting::Local;
}

vq::Result<nlohmann::ordered_json, std::string> wizard_save(const Draft& d, bool activate) {
  const ProviderProfile profile = draft_to_profile(d);
  if (auto valid = settings::validate_profile(profile); !valid.ok()) return vq::fail(valid.error().message());
  if (auto refused = language_refusal(profile)) return vq::fail(*refused);
  if (auto refused = model_refusal(profile)) return vq::fail(*refused);
  auto store = providers::key_store_for_command();
  if (!store.ok()) return vq::fail(store.error());

  // The lock is taken before the load and held until the function returns. Taken later, an edit
  // made between load and save would be overwritten by the older copy.
  auto edit = providers::lock_settings_edits();
  auto loaded = providers::load_settings_for_command();
  if (!loaded.ok()) return vq::fail(loaded.error());
  Settings& s = loaded.value().settings;
  // A profile without a key never reads, stores or deletes one.
  auto key = profile.uses_api_key ? resolve_draft_key(d, store.value(), s) : std::optional<std::string>();
  if (!key.ok()) return vq::fail(key.error());
  // Both facts about the old profile are taken now, because upsert_profile below changes the list
  // that `before` points into. The pointer must not be used after that call.
  const ProviderProfile* before = find_profile(s, profile.id);
  const bool had_profile = before != nullptr;
  const bool old_key_stays = providers::stored_key_stays(before, profile);

  // Every change is made and checked in memory first, so that only the two writes can fail.
  if (auto up = settings::upsert_profile(s, profile); !up.ok()) return vq::fail(up.error().message());
  // Without activate, the profile becomes active only if the place for its kind, chat or
  // transcription, is still empty. The first chat profile saved is thus used at once, and a second
  // leaves the choice alone.
  if (activate) {
    if (auto set = settings::set_active_profile(s, profile.id); !set.ok()) return vq::fail(set.error().message());
  } else if (settings::is_chat(profile.protocol)) {
    if (!s.active_chat) s.active_chat = profile.id;
  } else if (!s.active_transcription) {
    s.active_transcription = profile.id;
  }
  if (auto valid = settings::validate_settings(s); !valid.ok()) return vq::fail(valid.error().message());

  // The key goes in first: when it cannot be stored, the settings are not touched, so a failed
  // save never leaves a profile (perhaps made active) without its key. When the settings then
  // cannot be written, the key under this id is put back as it was.
  std::optional<std::optional<std::string>> previous_key;
  // The outer optional tells whether a key was written at all, the inner one whether there was a
  // key before. A failed read of the old key stops the save, since it could not be put back later.
  if (profile.uses_api_key && key.value()) {
    auto previous = store.value().get_api_key(profile.id);
    if (!previous.ok()) return vq::fail(previous.error().message());
    if (auto set = store.value().set_api_key(profile.id, *key.value()); !set.ok()) {
      return vq::fail(set.error().message());
    }
    previous_key = previous.value();
  }
  if (auto saved = providers::save_settings_for_command(loaded.value().path, s); !saved.ok()) {
    if (previous_key) {
      // A key that existed is restored and one that did not is deleted. The results are ignored
      // because the caller is told of the failed settings write, which came first.
      if (*previous_key) {
        (void)store.value().set_api_key(profile.id, **previous_key);
      } else {
        (void)store.value().delete_api_key(profile.id);
      }
    }
    return vq::fail(saved.error());
  }
  // A key left under this id for another address (or by a profile that no longer exists or used
  // none) goes out once the settings no longer need it.
  std::optional<std::string> notice;
  // This happens when, say, the address was changed and the key field left blank:
  // resolve_draft_key finds nothing for the new address, and the old key is dropped unless
  // stored_key_stays kept it. It runs after the save, so a failed save does not cost the user the
  // old key.
  if (profile.uses_api_key && !key.value() && !old_key_stays) {
    notice = providers::drop_stale_key(store.value(), profile.id, had_profile);
  }
  return providers::providers_view(s, store.value(), notice);
}

vq::Result<check::TestResult, std::string> wizard_test(const Draft& d) {
  const ProviderProfile profile = draft_to_profile(d);
  if (auto valid = settings::validate_profile(profile); !valid.ok()) return vq::fail(valid.error().message());
  // The test refuses what the save refuses, in the same words.
  if (auto refused = language_refusal(profile)) return vq::fail(*refused);
  if (auto refused = model_refusal(profile)) return vq::fail(*refused);
  auto store = providers::key_store_for_command();
  if (!store.ok()) return vq::fail(store.error());
  // The key may still be empty here; test_profile then reports the missing key as a test result
  // rather than as an error of this function.
  auto key = key_for(d, store.value());
  if (!key.ok()) return vq::fail(key.error());
  check::TestResult result = check::test_profile(profile, key.value(), draft_is_local(d));
  // Failed tests are recorded too. The function returns an error only when the test could not be
  // run; a test that ran and failed is a successful return with ok set to false.
  records::record_test_result(profile, result);
  return result;
}

vq::Result<DiscoveryKey, std::string> discovery_key(const Draft& d) {
  // A draft without a preset and one with an unknown preset id are refused alike.
  const presets::ProviderPreset* preset = d.preset_id ? presets::preset_by_id(*d.preset_id) : nullptr;
  if (!preset) return vq::fail(std::string("unknown provider preset"));
  // A preset that cannot list models does not need a key (or a key store) to say so.
  if (preset->discovery == presets::Discovery::None) {
    return vq::fail(std::string("This provider does not list models; type the model name."));
  }
  auto store = providers::key_store_for_command();
  if (!store.ok()) return vq::fail(store.error());
  auto key = key_for(d, store.value());
  if (!key.ok()) return vq::fail(key.error());
  // A preset that needs no key goes on with an empty one, so its models can be listed without
  // typing anything.
  if (preset->needs_key && !key.value()) return vq::fail(std::string("Enter your API key first."));
  return DiscoveryKey{key.value()};
}

vq::Result<void, std::string> wizard_copy_key(const std::string& from, const std::string& to) {
  auto loaded = providers::load_settings_for_command();
  if (!loaded.ok()) return vq::fail(loaded.error());
  const Settings& s = loaded.value().settings;
  const ProviderProfile* source = find_profile(s, from);
  if (!source) return vq::fail(std::string("unknown source provider"));
  const ProviderProfile* target = find_profile(s, to);
  if (!target) return vq::fail(std::string("unknown target provider"));
  // Both saved addresses must have the same authority, the same rule resolve_draft_key applies to
  // a borrowed key.
  if (providers::url_authority(source->base_url) != providers::url_authority(target->base_url)) {
    return vq::fail(std::string("A key can only be copied between providers at the same address."));
  }
  auto store = providers::key_store_for_command();
  if (!store.ok()) return vq::fail(store.error());
  auto key = store.value().get_api_key(from);
  if (!key.ok()) return vq::fail(key.error().message());
  if (!key.value()) return vq::fail(std::string("The source provider has no saved key."));
  // Only the key store is written. A key already stored under the target id is replaced, and the
  // settings stay as they were loaded.
  if (auto set = store.value().set_api_key(to, *key.value()); !set.ok()) return vq::fail(set.error().message());
  return {};
}

vq::Result<void, std::string> wizard_open_link(const std::string& url, platform::Opener& opener) {
  // The url comes from the caller, so it is opened only if it is one of the known provider pages;
  // anything else never reaches the opener.
  if (!presets::is_provider_page(url)) return vq::fail(std::string("that address is not one of the provider pages"));
  return opener.open_uri(url);
}

vq::Result<nlohmann::ordered_json, std::string> wizard_setup_state() {
  // Nothing is written here, so the edit lock is not taken.
  auto loaded = providers::load_settings_for_command();
  if (!loaded.ok()) return vq::fail(loaded.error());
  nlohmann::ordered_json j;
  j["any_tested"] = records::any_passing_test(loaded.value().settings, records::load_test_records());
  j["dismissed"] = loaded.value().settings.setup_dismissed;
  return j;
}

vq::Result<void, std::string> wizard_dismiss_setup() {
  // As in wizard_save, the lock comes before the load so that no other edit is lost when the whole
  // settings are written back.
  auto edit = providers::lock_settings_edits();
  auto loaded = providers::load_settings_for_command();
  if (!loaded.ok()) return vq::fail(loaded.error());
  loaded.value().settings.setup_dismissed = true;
  return providers::save_settings_for_command(loaded.value().path, loaded.value().settings);
}

vq::Result<std::string, std::string> wizard_open_models_folder(const std::string& runtime, platform::Opener& opener) {
  std::filesystem::path relative;
  if (runtime == "whisper-cpp") {
    relative = std::filesystem::path("whisper") / "download";
  } else if (runtime == "llamacpp") {
    relative = std::filesystem::path("llama") / "models";
  } else {
    // Only the two names above have a folder. The runtime text is never joined into the path, so
    // it cannot lead outside the runtimes folder.
    return vq::fail(std::string("no models folder for that runtime"));
  }
  auto root = runtimes::runtimes_root();
  if (!root) return vq::fail(std::string("no per-user folder"));
  const std::filesystem::path folder = *root / relative;
  std::error_code ec;
  // The folder is made first, so that opening it works before any model has been downloaded.
  platform::files::create_private_folders(folder, ec);
  if (ec) return vq::fail(ec.message());
  if (auto opened = opener.open_folder(folder); !opened.ok()) return vq::fail(opened.error());
  return folder.string();
}

vq::Result<void, std::string> wizard_start_ollama(platform::process::Processes& processes) {
  const auto program = runtimes::find_ollama_exe();
  if (!program) return vq::fail(std::string("Ollama is not installed."));
  // Success means that the process was started, not that the server answers yet.
  auto started = processes.spawn_detached({*program, {"serve"}, {}, std::nullopt});
  if (!started.ok()) return vq::fail(started.error());
  return {};
}

}  // namespace provider_setup::wizard
