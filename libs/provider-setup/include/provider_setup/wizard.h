// The bodies of the setup wizard's commands for drafts, keys, links, tests, saving and the
// first-run notice. A draft is the provider being set up; its typed key reaches the key store
// only through wizard_save, which stores it before it writes the settings and puts it back as it
// was when the settings cannot be written: a save that fails changes nothing.
//
// A stored key is used for a draft only at the address it was entered for: the key of
// `reuse_key_from` when that profile uses a key and its address part (url_authority) equals the
// draft's, and the key already stored under the draft's own id when the saved profile of that id
// uses a key and has the draft's scheme and address part. Otherwise the key must be typed.
// A draft that uses no key never touches the key store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/opener.h"
#include "platform/process.h"
#include "platform/result.h"
#include "provider_setup/check.h"
#include "settings/keystore.h"
#include "settings/settings.h"

namespace provider_setup::wizard {

struct Draft {
  std::optional<std::string> preset_id;
  std::string id;
  std::string name;
  settings::Protocol protocol = settings::Protocol::OpenAiChat;
  std::string base_url;
  std::string model;
  std::optional<std::string> language;
  bool uses_api_key = false;
  std::optional<std::string> runtime;
  std::optional<std::uint32_t> timeout_secs;
  std::optional<std::string> key;
  std::optional<std::string> reuse_key_from;
};

// base_url and model trimmed, a blank language dropped, preset_id as the profile's preset.
settings::ProviderProfile draft_to_profile(const Draft& d);

// The key that goes with a draft: none when it uses no key; the typed key trimmed; else the key
// of reuse_key_from, else the draft's own stored key, each only at the address it belongs to
// (see above). `saved` are the current settings. A failed key read is the error's text.
vq::Result<std::optional<std::string>, std::string> resolve_draft_key(const Draft& d, const settings::KeySource& keys,
                                                                      const settings::Settings& saved);

// Whether the draft counts as running on this computer for its test.
bool draft_is_local(const Draft& d);

// Stores the draft's key, then the profile (made active when asked, or when its role has none);
// when either cannot be written nothing changes. The reply is the Providers view of the saved
// settings, with a "notice" when a key that should go could not be deleted.
vq::Result<nlohmann::ordered_json, std::string> wizard_save(const Draft& d, bool activate);
// Tests the draft without saving it or its key; the outcome is kept as the draft id's record.
vq::Result<check::TestResult, std::string> wizard_test(const Draft& d);
// The key of a draft for model discovery, or why there is none to be had: "unknown provider
// preset", the no-listing text of a preset that cannot list models (asked for no key first),
// "Enter your API key first." or a key-store text.
struct DiscoveryKey {
  std::optional<std::string> key;
};
vq::Result<DiscoveryKey, std::string> discovery_key(const Draft& d);

// Copies the stored key of one profile to another at the same address part.
vq::Result<void, std::string> wizard_copy_key(const std::string& from, const std::string& to);
// Opens a provider page (key, documentation or download page) exactly as listed.
vq::Result<void, std::string> wizard_open_link(const std::string& url, platform::Opener& opener);
// {"any_tested": bool, "dismissed": bool}
vq::Result<nlohmann::ordered_json, std::string> wizard_setup_state();
vq::Result<void, std::string> wizard_dismiss_setup();
// The models folder of "whisper-cpp" (whisper/download) or "llamacpp" (llama/models) under the
// runtimes folder, created and opened; the folder's path.
vq::Result<std::string, std::string> wizard_open_models_folder(const std::string& runtime, platform::Opener& opener);
// Starts the installed Ollama program ("serve") detached, so that it keeps running when the
// application ends; nothing checks first whether a server already runs, and the server is not
// the application's to stop. "Ollama is not installed." when find_ollama_exe finds none.
vq::Result<void, std::string> wizard_start_ollama(platform::process::Processes& processes);

}  // namespace provider_setup::wizard
