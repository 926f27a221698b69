/*
 * Turns a provider profile and a key source into a ready chat client. The profile is validated
 * first, then its protocol picks the client kind, and the key is resolved after that, so a profile
 * of another protocol fails without a key lookup. Failures at each stage come back as a
 * SettingsError.
 */
#include "ai_providers/factory.h"

namespace ai_providers {

vq::Result<std::optional<std::string>, settings::SettingsError> resolve_api_key(const settings::ProviderProfile& profile,
                                                                                const settings::KeySource& keys) {
  if (!profile.uses_api_key) return std::optional<std::string>{};
  auto key = keys.get_api_key(profile.id);
  if (!key.ok()) return vq::fail(key.error());
  // An empty stored key counts as missing. A profile that uses no key has already returned success
  // with an empty optional, so callers can tell the two apart.
  if (!key->has_value() || (*key)->empty()) return vq::fail(settings::SettingsError::missing_key(profile.id));
  return std::move(key.value());
}

vq::Result<std::unique_ptr<ChatProvider>, settings::SettingsError> build_chat_provider(
    const settings::ProviderProfile& profile, const settings::KeySource& keys) {
  if (auto v = settings::validate_profile(profile); !v.ok()) return vq::fail(v.error());
  ClientKind kind;
  switch (profile.protocol) {
    case settings::Protocol::OpenAiChat:
      kind = ClientKind::OpenAi;
      break;
    case settings::Protocol::AnthropicMessages:
      kind = ClientKind::Anthropic;
      break;
    default:
      return vq::fail(settings::SettingsError::invalid("profile '" + profile.id + "' is not a chat provider"));
  }
  ChatClientConfig config = chat_client_config(profile.name, profile.base_url, profile.model);
  auto key = resolve_api_key(profile, keys);
  if (!key.ok()) return vq::fail(key.error());
  if (key->has_value() && !(*key)->empty()) config.api_key = std::move(*key.value());
  if (profile.timeout_secs) {
    config.timeout = std::chrono::seconds(*profile.timeout_secs);
    // A profile's own time limit is also how long its first text may take (a local server that
    // loads its model at the first request is given what its profile allows).
    config.first_text_limit = config.timeout;
  }
  // The client's own error type is reduced to its message here, since callers expect a
  // SettingsError.
  auto client = new_chat_client(std::move(config), kind);
  if (!client.ok()) return vq::fail(settings::SettingsError::setup(client.error().message()));
  return std::move(client.value());
}

}  // namespace ai_providers
