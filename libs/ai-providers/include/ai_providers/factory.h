// Turns a chat provider profile and its stored key into a working ChatProvider.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ai_providers/chat.h"
#include "settings/keystore.h"
#include "settings/settings.h"

namespace ai_providers {

// No key unless the profile uses one; a missing or empty key is "no API key stored for
// provider '{id}'"; key-store errors pass through.
vq::Result<std::optional<std::string>, settings::SettingsError> resolve_api_key(const settings::ProviderProfile& profile,
                                                                                const settings::KeySource& keys);

// Validates the profile, reads its key, and builds the OpenAI-compatible client for
// "openai-chat" or the Anthropic client for "anthropic-messages".
vq::Result<std::unique_ptr<ChatProvider>, settings::SettingsError> build_chat_provider(
    const settings::ProviderProfile& profile, const settings::KeySource& keys);

}  // namespace ai_providers
