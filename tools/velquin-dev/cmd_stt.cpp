// velquin-dev stt: recognise a sound file with a whisper.cpp server or a transcription profile,
// through the same client code the live session uses.
#include <nlohmann/json.hpp>

#include <chrono>
#include <iostream>
#include <optional>

#include "commands.h"
#include "settings/keystore.h"
#include "settings/settings.h"
#include "transcription/factory.h"
#include "transcription/wav_file.h"
#include "transcription/whisper_client.h"

namespace {

// Builds a transcription client either directly from a server URL or from a saved profile, then
// reads the sound file and sends all its samples in one call. Both ways end in the same client
// pointer, so the steps after it do not depend on which was chosen. The client is built before the
// audio is read, so a bad profile or language is reported ahead of a bad file.
constexpr const char* kUsage = "stt (--whisper URL | --profile ID) [--language L] FILE.wav";

int usage_error() {
  std::cerr << "usage: velquin-dev " << kUsage << "\n";
  return 2;
}

int stt_cmd(const std::vector<std::string>& args) {
  std::optional<std::string> whisper, profile_id, language, file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Advances i through the reference capture, so the loop does not see the value again. It takes
    // the next argument whatever it looks like: "--language --profile" makes "--profile" the
    // language.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--whisper") {
      whisper = value();
      if (!whisper) return usage_error();
    } else if (a == "--profile") {
      profile_id = value();
      if (!profile_id) return usage_error();
    } else if (a == "--language") {
      language = value();
      if (!language) return usage_error();
    } else if (!a.starts_with("--") && !file) {
      // The first argument without leading dashes is the file; a second one falls through to the
      // usage error.
      file = a;
    } else {
      return usage_error();
    }
  }
  // The two has_value results are equal when both or neither were given, so this demands exactly
  // one of --whisper and --profile.
  if (!file || whisper.has_value() == profile_id.has_value()) return usage_error();

  transcription::TranscriberPtr client;
  if (whisper) {
    // Kept as the concrete type until the language is set, then moved into the general client
    // pointer.
    auto w = std::make_unique<transcription::WhisperServerClient>(*whisper);
    if (language) {
      // A typed language name becomes its code; anything else is sent as given (if it is a token).
      auto code = transcription::normalize_language(*language);
      if (auto r = w->set_language(code ? *code : *language); !r.ok()) return velquin_dev::fail(r.error());
    }
    client = std::move(w);
  } else {
    auto path = settings::resolve_settings_path();
    if (!path.ok()) return velquin_dev::fail(path.error());
    auto loaded = settings::load_settings(path.value());
    if (!loaded.ok()) return velquin_dev::fail(loaded.error().message());
    // Points into loaded, which must therefore stay alive and unchanged while profile is in use.
    // The loop does not stop at a match, so the last of several profiles with the same id is used.
    const settings::ProviderProfile* profile = nullptr;
    for (const auto& p : loaded.value().profiles) {
      if (p.id == *profile_id) profile = &p;
    }
    if (!profile) return velquin_dev::fail("no profile '" + *profile_id + "'");
    // A whisper.cpp profile (or one without a key) never reads the key store, so it works
    // even where no key store is reachable.
    auto keys = settings::open_key_store();
    settings::MemoryKeys no_keys;
    const bool needs_keys = profile->uses_api_key && profile->protocol != settings::Protocol::WhisperCppServer;
    if (!keys.ok() && needs_keys) return velquin_dev::fail(keys.error().message());
    // The cast gives both branches a common base type, so the reference binds to the existing
    // object. Both objects live until the end of this block, past the build call.
    const settings::KeySource& key_source =
        keys.ok() ? static_cast<const settings::KeySource&>(keys.value()) : no_keys;
    // Unlike the --whisper branch, the language is handed over as typed, without being normalized
    // here.
    auto built = transcription::build_transcriber(*profile, key_source, language);
    if (!built.ok()) return velquin_dev::fail(built.error().message());
    client = std::move(built).value();
  }

  auto audio = transcription::read_audio_file_16k(*file);
  if (!audio.ok()) return velquin_dev::fail(audio.error());
  // Only the transcribe call is timed, not reading the file or building the client. The steady
  // clock is unaffected by changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  auto text = client->transcribe(audio.value().samples);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (!text.ok()) return velquin_dev::fail(text.error());

  nlohmann::ordered_json j;
  j["text"] = text.value();
  // The samples are at 16 kHz by now, so 40000 of them make 2.5 seconds, whatever source_rate says
  // about the original file.
  j["seconds"] = static_cast<double>(audio.value().samples.size()) / 16000.0;
  j["source_rate"] = audio.value().source_rate;
  j["source_channels"] = audio.value().source_channels;
  j["elapsed_ms"] = elapsed.count();
  // Recognised text may hold invalid UTF-8; it is replaced here, where the default handler would
  // throw.
  velquin_dev::print_json_line(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return 0;
}

static velquin_dev::Registrar registrar("stt", kUsage, stt_cmd);

}  // namespace
