/*
 * Turns a stored provider profile into a ready speech-to-text client, or into an error the user
 * can act on. Language input is first reduced to a short code and then put into the form the
 * profile's protocol takes. The build refuses unsuitable servers and models before it validates
 * the profile, fetches a key or creates a client. A lookup installed from outside, kept under a
 * mutex, tells it which model the application's own server really runs. The factories at the end
 * wrap this work in callables, so the checks run again for each client made.
 */
#include "transcription/factory.h"

#include <array>
#include <mutex>
#include <utility>

#include "platform/listeners.h"
#include "text_util.h"
#include "transcription/openai_transcribe.h"
#include "transcription/speechmatics.h"
#include "transcription/whisper_client.h"

namespace transcription {

namespace {

// Keys must be lower case, because the input is lowered before it is compared. The array size must
// equal the number of entries: a surplus element would be a pair of empty strings, which blank
// input would match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kLanguages = {{
    {"en", "en"},      {"english", "en"},  {"es", "es"},         {"spanish", "es"}, {"fr", "fr"},
    {"french", "fr"},  {"de", "de"},       {"german", "de"},     {"pt", "pt"},      {"portuguese", "pt"},
    {"hi", "hi"},      {"hindi", "hi"},    {"ja", "ja"},         {"japanese", "ja"}, {"zh", "zh"},
    {"chinese", "zh"}, {"mandarin", "zh"}, {"cmn", "zh"},
}};

// Three outcomes: no value when the profile uses no key, a non-empty key, or an error. An absent
// key and an empty one both count as missing.
vq::Result<std::optional<std::string>, settings::SettingsError> resolve_api_key(const settings::ProviderProfile& p,
                                                                                const settings::KeySource& keys) {
  if (!p.uses_api_key) return std::optional<std::string>();
  auto key = keys.get_api_key(p.id);
  if (!key.ok()) return vq::fail(key.error());
  if (!key.value() || key.value()->empty()) return vq::fail(settings::SettingsError::missing_key(p.id));
  return std::move(key.value());
}

// Guards the lookup below, since it can be replaced while factories build clients on other
// threads.
std::mutex g_loaded_mutex;
LoadedModelLookup g_loaded_lookup;

std::optional<LoadedModel> loaded_model(const std::string& base_url) {
  LoadedModelLookup lookup;
  {
    std::lock_guard lock(g_loaded_mutex);
    // Copied under the lock and called after it is released, so a slow lookup holds up no other
    // thread and one that calls set_loaded_model_lookup does not deadlock.
    lookup = g_loaded_lookup;
  }
  return lookup ? lookup(base_url) : std::nullopt;
}

}  // namespace

// An empty function turns the lookup off. A build already under way on another thread may still
// run its copy of the previous one after this returns, so whatever that one refers to must live
// long enough.
void set_loaded_model_lookup(LoadedModelLookup lookup) {
  std::lock_guard lock(g_loaded_mutex);
  g_loaded_lookup = std::move(lookup);
}

// Gives nothing for input outside the table, blank input and "auto" included. " Mandarin " is
// trimmed and lowered to "mandarin" and gives "zh".
std::optional<std::string> normalize_language(std::string_view input) {
  const std::string t = text::to_lower(text::trim(input));
  for (const auto& [name, code] : kLanguages) {
    if (t == name) return std::string(code);
  }
  return std::nullopt;
}

std::optional<std::string> transcription_language(settings::Protocol protocol, std::string_view input) {
  auto code = normalize_language(input);
  if (!code) return std::nullopt;
  switch (protocol) {
    case settings::Protocol::Speechmatics:
      // The table folds "cmn" into "zh", and this protocol needs it turned back: "Chinese" becomes
      // "zh" and then "cmn", while "de" stays "de".
      return *code == "zh" ? std::string("cmn") : *code;
    case settings::Protocol::OpenAiTranscription:
    case settings::Protocol::WhisperCppServer:
      return code;
    case settings::Protocol::OpenAiChat:
    case settings::Protocol::AnthropicMessages:
      return std::nullopt;
  }
  return std::nullopt;
}

// Looks for ".en" as a whole name part: "base.en.bin", "base.en-q5" and "base.en" match,
// "base.english" does not. Names under three characters cannot hold it.
bool is_english_only_model(std::string_view model) {
  if (model.size() < 3) return false;
  const std::string m = text::to_lower(model);
  return m.find(".en.") != std::string::npos || m.find(".en-") != std::string::npos || m.ends_with(".en");
}

// Not limited to the table: "nl" counts as another language although normalize_language does not
// know it. Blank and "auto" name no language, so they rule out no model.
bool is_other_than_english(std::string_view language) {
  const std::string t = text::to_lower(text::trim(language));
  return !t.empty() && t != "en" && t != "english" && t != "auto";
}

std::string english_only_model_text(std::string_view model, std::string_view language) {
  return "The speech model '" + std::string(model) + "' only understands English, but this provider's language is '" +
         std::string(text::trim(language)) +
         "'. Choose a multilingual speech model in Providers, or set the provider's language to English.";
}

vq::Result<TranscriberPtr, settings::SettingsError> build_transcriber(const settings::ProviderProfile& stored,
                                                                      const settings::KeySource& keys,
                                                                      const std::optional<std::string>& session_language) {
  using settings::Protocol;
  using settings::SettingsError;
  // A copy, because the session's language may replace the profile's for this client only.
  settings::ProviderProfile profile = stored;
  // A port of this computer where another account's program listens gets none of the meeting.
  if (auto why = platform::net::foreign_listener_at(profile.base_url)) return vq::fail(SettingsError::refused(*why));
  // The application's own server could not be started for this profile: the session would only
  // meet a server that is not there (or runs another model).
  if (profile.protocol == Protocol::WhisperCppServer) {
    if (const auto loaded = loaded_model(profile.base_url); loaded && !loaded->refusal.empty()) {
      // Another account's program on its port is no fault of the settings: said as it is.
      if (platform::net::refused_port_in(loaded->refusal)) return vq::fail(SettingsError::refused(loaded->refusal));
      return vq::fail(SettingsError::invalid(loaded->refusal));
    }
  }
  // Without a session's language the profile's own applies, and an English-only model cannot
  // serve another one (the connection test would otherwise pass what a session refuses).
  if (!session_language && profile.protocol == Protocol::WhisperCppServer && profile.language &&
      is_other_than_english(*profile.language) && is_english_only_model(profile.model)) {
    return vq::fail(SettingsError::invalid(english_only_model_text(profile.model, *profile.language)));
  }
  if (session_language) {
    // A session language the table does not know, or a protocol that takes none, leaves the
    // profile's own language in force.
    if (auto code = transcription_language(profile.protocol, *session_language)) {
      if (profile.protocol == Protocol::WhisperCppServer && *code != "en") {
        // The model the server really runs decides, when the application started it itself.
        const auto loaded = loaded_model(profile.base_url);
        const bool english_only = loaded ? loaded->english_only : is_english_only_model(profile.model);
        if (english_only) {
          const std::string named = loaded ? loaded->file : profile.model;
          // Explains a name the user never chose: with "small.bin" in the profile and
          // "base.en.bin" loaded, the message names the second and says the first was not found.
          const std::string instead =
              loaded && loaded->file != profile.model && !profile.model.empty()
                  ? " (loaded because '" + profile.model + "' was not found)"
                  : "";
          return vq::fail(SettingsError::invalid(
              "The speech model '" + named + "'" + instead +
              " only understands English. Choose a multilingual speech model in Providers, or set the session "
              "language to English."));
        }
      }
      // Set before validation, so that the profile is checked with the language that will be sent.
      profile.language = *code;
    }
  }
  if (auto v = settings::validate_profile(profile); !v.ok()) return vq::fail(v.error());

  switch (profile.protocol) {
    case Protocol::WhisperCppServer: {
      auto client = std::make_unique<WhisperServerClient>(profile.base_url);
      if (profile.language) {
        // The code goes into the request form verbatim, so only plain tokens are accepted.
        if (auto r = client->set_language(*profile.language); !r.ok()) {
          return vq::fail(SettingsError::invalid("profile '" + profile.id + "': " + r.error()));
        }
      }
      return TranscriberPtr(std::move(client));
    }
    case Protocol::OpenAiTranscription: {
      // The key may be absent here without an error, when the profile says it uses none; the
      // client is then created without one.
      auto key = resolve_api_key(profile, keys);
      if (!key.ok()) return vq::fail(key.error());
      auto client = OpenAiTranscriptionClient::create(profile.base_url, profile.model, std::move(key).value());
      if (!client.ok()) return vq::fail(SettingsError::setup("decoder error: " + client.error()));
      if (profile.language) {
        // The code goes into the request form verbatim, so only plain tokens are accepted.
        if (auto r = client.value()->with_language(*profile.language); !r.ok()) {
          return vq::fail(SettingsError::invalid("profile '" + profile.id + "': " + r.error()));
        }
      }
      return TranscriberPtr(std::move(client).value());
    }
    case Protocol::Speechmatics: {
      auto key = resolve_api_key(profile, keys);
      if (!key.ok()) return vq::fail(key.error());
      // This service always needs a key, whatever the profile says.
      if (!key.value()) return vq::fail(SettingsError::missing_key(profile.id));
      // With no language from session or profile, English is used.
      auto client = SpeechmaticsClient::create(profile.base_url, std::move(*key.value()),
                                               profile.language.value_or("en"), profile.model);
      if (!client.ok()) return vq::fail(SettingsError::setup("decoder error: " + client.error()));
      return TranscriberPtr(std::move(client).value());
    }
    case Protocol::OpenAiChat:
    case Protocol::AnthropicMessages:
      break;
  }
  return vq::fail(SettingsError::invalid("profile '" + profile.id + "' is a chat provider, not transcription"));
}

// The callable owns the profile and language and shares the key source, so they outlive the
// caller. The key and the loaded model are looked up on each call, so a changed key reaches the
// next client without a new factory.
SharedTranscriberFactory make_profile_factory(settings::ProviderProfile profile,
                                              std::shared_ptr<const settings::KeySource> keys,
                                              std::optional<std::string> session_language) {
  return make_factory([profile = std::move(profile), keys = std::move(keys),
                       language = std::move(session_language)]() -> MakeResult {
    // build_transcriber takes a reference, so a null source must be stopped before it is
    // dereferenced.
    if (!keys) return vq::fail(std::string("no key source"));
    auto r = build_transcriber(profile, *keys, language);
    if (!r.ok()) return vq::fail(r.error().message());
    return std::move(r).value();
  });
}

// Needs no profile or key and skips the profile checks. The language goes to the client as given,
// without the table, and a refused code shows only when a client is made.
SharedTranscriberFactory make_whisper_factory(std::string base_url, std::optional<std::string> language) {
  return make_factory([base_url = std::move(base_url), language = std::move(language)]() -> MakeResult {
    auto client = std::make_unique<WhisperServerClient>(base_url);
    if (language) {
      if (auto r = client->set_language(*language); !r.ok()) return vq::fail(r.error());
    }
    return TranscriberPtr(std::move(client));
  });
}

}  // namespace transcription
