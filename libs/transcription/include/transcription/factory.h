// Turning a transcription profile into a client, and the language rules of the speech services.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "settings/keystore.h"
#include "settings/settings.h"
#include "transcription/transcriber.h"

namespace transcription {

// What the user typed ("German", " en ", "Mandarin") as one of en, es, fr, de, pt, hi, ja, zh;
// nothing for anything else.
std::optional<std::string> normalize_language(std::string_view text);

// The code a protocol's service expects for that language ("cmn" for Chinese on Speechmatics);
// nothing for an unknown language or a chat protocol.
std::optional<std::string> transcription_language(settings::Protocol protocol, std::string_view text);

// Whisper model names such as "ggml-base.en.bin" or "small.en-q5_1" that only know English.
bool is_english_only_model(std::string_view model);

// Whether a language as a profile holds it asks for speech other than English: not blank, not
// English ("en", "English" in any letter case) and not left to the server ("auto").
bool is_other_than_english(std::string_view language);
// What a connection test, a server start and a live session say of a whisper.cpp profile whose
// English-only speech model cannot serve the profile's language.
std::string english_only_model_text(std::string_view model, std::string_view language);

// The speech model a whisper-server the application started itself at an address has really
// loaded, which may differ from the one a profile names (it was not found).
struct LoadedModel {
  std::string file;
  bool english_only = false;
  std::string refusal;  // not empty: the server could not be started with the profile's model or language
};
using LoadedModelLookup = std::function<std::optional<LoadedModel>(const std::string& base_url)>;
// Set by the application once (empty: none); the English-only refusal judges the model loaded.
void set_loaded_model_lookup(LoadedModelLookup lookup);

// A client for a transcription profile, optionally for the session's language. Errors (in the
// order checked): the English-only refusal, validation, a chat protocol, the key, the client.
vq::Result<TranscriberPtr, settings::SettingsError> build_transcriber(
    const settings::ProviderProfile& profile, const settings::KeySource& keys,
    const std::optional<std::string>& session_language = std::nullopt);

// The live-session factory: builds a client from `profile` on every call; the error text is
// the settings error's display text.
SharedTranscriberFactory make_profile_factory(settings::ProviderProfile profile,
                                              std::shared_ptr<const settings::KeySource> keys,
                                              std::optional<std::string> session_language = std::nullopt);

// A factory of whisper.cpp clients for one server address and optional language code.
SharedTranscriberFactory make_whisper_factory(std::string base_url, std::optional<std::string> language);

}  // namespace transcription
