// The settings model (provider profiles, active choices, switches), the settings file
// "settings.toml" and the settings errors every settings and key-store operation reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace settings {

// The protocol a profile speaks; declaration order is the order of the file's names.
enum class Protocol : std::uint8_t {
  OpenAiChat,           // "openai-chat"
  OpenAiTranscription,  // "openai-transcription"
  WhisperCppServer,     // "whisper-cpp"
  AnthropicMessages,    // "anthropic-messages"
  Speechmatics,         // "speechmatics"
};

inline constexpr Protocol kAllProtocols[] = {Protocol::OpenAiChat, Protocol::OpenAiTranscription,
                                             Protocol::WhisperCppServer, Protocol::AnthropicMessages,
                                             Protocol::Speechmatics};

// The settings-file name: "openai-chat", "whisper-cpp", ...
std::string_view to_text(Protocol p);
// The exact settings-file name (case-sensitive); nothing for any other text.
std::optional<Protocol> protocol_from_text(std::string_view text);
// The variant name: "OpenAiChat", "OpenAiTranscription", "WhisperCppServer", "AnthropicMessages", "Speechmatics".
std::string_view variant_name(Protocol p);
// "openai-chat" and "anthropic-messages" are chat protocols; the other three transcribe.
bool is_chat(Protocol p);
inline bool is_transcription(Protocol p) { return !is_chat(p); }

struct ProviderProfile {
  std::string id;
  std::string name;
  Protocol protocol = Protocol::OpenAiChat;
  std::string base_url;
  std::string model;
  std::optional<std::string> language;
  bool uses_api_key = false;
  std::optional<std::string> preset;
  std::optional<std::string> runtime;
  std::optional<std::uint32_t> timeout_secs;

  bool operator==(const ProviderProfile&) const = default;
};

struct Settings {
  std::vector<ProviderProfile> profiles;
  std::optional<std::string> active_chat;
  std::optional<std::string> active_transcription;
  bool auto_start_local = true;
  bool meeting_detect = false;
  bool setup_dismissed = false;

  bool operator==(const Settings&) const = default;
};

// A settings or key-store failure; message() is the text the user reads.
struct SettingsError {
  enum class Kind { File, Parse, Invalid, KeyStore, MissingKey, Setup, Refused };
  Kind kind = Kind::File;
  std::string text;  // the detail inside the kind's template

  // "settings file: {}", "could not parse settings: {}", "invalid settings: {}",
  // "key store: {}", "no API key stored for provider '{}'", "provider setup: {}"; a refusal is
  // its own full sentence (nothing is wrong with the settings: another account holds the port).
  std::string message() const;

  static SettingsError file(std::string t) { return {Kind::File, std::move(t)}; }
  static SettingsError parse(std::string t) { return {Kind::Parse, std::move(t)}; }
  static SettingsError invalid(std::string t) { return {Kind::Invalid, std::move(t)}; }
  static SettingsError key_store(std::string t) { return {Kind::KeyStore, std::move(t)}; }
  static SettingsError missing_key(std::string id) { return {Kind::MissingKey, std::move(id)}; }
  static SettingsError setup(std::string t) { return {Kind::Setup, std::move(t)}; }
  static SettingsError refused(std::string t) { return {Kind::Refused, std::move(t)}; }

  bool operator==(const SettingsError&) const = default;
};

// Host of the OpenAI API used by the two OpenAI default profiles.
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";

// The four default profiles (local llama.cpp and whisper.cpp active) and the default switches.
Settings default_settings();

// The deepest nesting of keys, tables, arrays and inline tables a settings document may have.
inline constexpr std::size_t kMaxTomlNesting = 128;
// The largest settings file that is read.
inline constexpr std::uint64_t kMaxSettingsFileBytes = 4ull << 20;

struct TomlNestingError {
  std::size_t offset;   // byte where the limit was passed
  std::string message;  // "keys and tables nest deeper than 128 levels"
};
// Checks a TOML document's nesting without recursing, before a parser that recurses sees it.
std::optional<TomlNestingError> toml_nesting_error(std::string_view text, std::size_t max_depth = kMaxTomlNesting);

// Parses a settings document (a leading byte order mark is skipped). Does not validate.
// A document nested deeper than kMaxTomlNesting is refused before it is parsed.
// The error is the display text of the decode error ("TOML parse error at line L, column C" ...).
vq::Result<Settings, std::string> decode_settings(std::string_view text);

// Writes the settings document in its fixed layout. Does not validate.
vq::Result<std::string, std::string> encode_settings(const Settings& s);

// The default path: settings.toml in the "Corvalent" folder of the roaming folder
// (XDG config home).
vq::Result<std::filesystem::path, SettingsError> settings_path();

// `CVL_SETTINGS` taken whole when set, else settings_path(); the error is the display text.
vq::Result<std::filesystem::path, std::string> resolve_settings_path();

// A missing file (or folder) gives default_settings(); nothing is written.
vq::Result<Settings, SettingsError> load_settings(const std::filesystem::path& path);

// Validates, then replaces the file atomically, holding the advisory lock of the file's folder
// (one save at a time, across processes).
vq::Result<void, SettingsError> save_settings(const Settings& s, const std::filesystem::path& path);

// Holds the settings folder's advisory lock for a whole read-modify-write: the edits of other
// processes and threads wait for it, and a save this thread makes meanwhile does not take it
// again. Load the settings after taking it. A folder that does not exist yet is made for the
// lock and removed again when the edit left it empty.
class SettingsEditLock {
 public:
  explicit SettingsEditLock(const std::filesystem::path& settings_file);
  ~SettingsEditLock();
  SettingsEditLock(SettingsEditLock&&) noexcept;
  SettingsEditLock& operator=(SettingsEditLock&&) noexcept;

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

// The edit lock of the resolved settings path; none when the path cannot be resolved (the
// command then fails on its own when it loads the settings).
std::optional<SettingsEditLock> lock_settings_for_edit();

// Loads the settings under the edit lock, lets `edit` change them and saves them, holding the
// lock throughout: two processes editing at once both keep their changes. The result is the
// saved settings; a failed load or edit leaves the file alone.
using SettingsEdit = std::function<vq::Result<void, SettingsError>(Settings&)>;
vq::Result<Settings, SettingsError> update_settings(const std::filesystem::path& path, const SettingsEdit& edit);

// The temporary name a save of `path` reserves beside it: the extension replaced by
// "toml.tmp" ("settings.toml" -> "settings.toml.tmp").
std::filesystem::path temporary_path_for(const std::filesystem::path& path);

// A file named `file_name` in the folder of the resolved settings path
// ("live-diagnostics.jsonl", "provider-tests.json").
std::filesystem::path sibling_of_settings(const std::filesystem::path& settings_file, std::string_view file_name);

// Validation and edits; every refusal is an Invalid error.
vq::Result<void, SettingsError> validate_profile(const ProviderProfile& p);
vq::Result<void, SettingsError> validate_settings(const Settings& s);
vq::Result<void, SettingsError> upsert_profile(Settings& s, ProviderProfile p);
vq::Result<void, SettingsError> set_active_profile(Settings& s, std::string_view id);
bool remove_profile(Settings& s, std::string_view id);

// Id syntax shared with the key store: 1-40 bytes of a-z, 0-9, '-', '_'.
bool is_valid_profile_id(std::string_view id);

}  // namespace settings
