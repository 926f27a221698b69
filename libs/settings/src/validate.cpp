// Rules a Settings value must satisfy, and the profile edits of the provider commands.
#include <set>

#include "settings/endpoint.h"
#include "settings/settings.h"

namespace settings {

// The length is in bytes, which equals characters here because only ASCII passes. Forty characters
// are accepted, 41 are not, and an upper-case letter is refused rather than converted.
bool is_valid_profile_id(std::string_view id) {
  if (id.empty() || id.size() > 40) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

// Puts the id in front of the reason, even when the id itself is what was refused.
SettingsError profile_error(const ProviderProfile& p, std::string_view why) {
  return SettingsError::invalid("profile '" + p.id + "': " + std::string(why));
}

bool needs_model(Protocol p) {
  return p == Protocol::OpenAiChat || p == Protocol::OpenAiTranscription || p == Protocol::AnthropicMessages;
}

}  // namespace

// Stops at the first broken rule, so the order of the checks decides which message a profile with
// several faults gets.
vq::Result<void, SettingsError> validate_profile(const ProviderProfile& p) {
  if (!is_valid_profile_id(p.id)) return vq::fail(profile_error(p, "id must be 1-40 characters of a-z, 0-9, '-' or '_'"));
  if (trim_white_space(p.name).empty()) return vq::fail(profile_error(p, "name is empty"));
  // Speechmatics is reached over a WebSocket address and the other protocols over HTTP; both
  // checks are also told whether an API key is used.
  auto url = p.protocol == Protocol::Speechmatics ? check_ws_url(p.base_url, p.uses_api_key)
                                                  : check_http_url(p.base_url, p.uses_api_key);
  if (!url.ok()) return vq::fail(profile_error(p, url.error()));
  if (needs_model(p.protocol) && trim_white_space(p.model).empty()) {
    return vq::fail(profile_error(p, "model is required for this protocol"));
  }
  // An unset timeout passes. The reader of the document accepts any 32-bit value, so it is here
  // that 0 and 3601 are refused.
  if (p.timeout_secs && (*p.timeout_secs < 1 || *p.timeout_secs > 3600)) {
    return vq::fail(profile_error(p, "timeout must be between 1 and 3600 seconds"));
  }
  return {};
}

namespace {

// No choice at all is valid. Otherwise the named profile must exist and its protocol must suit the
// role; chat serves both as the role's name and as the expected answer of is_chat.
vq::Result<void, SettingsError> check_active(const Settings& s, const std::optional<std::string>& active, bool chat) {
  if (!active) return {};
  const char* role = chat ? "chat" : "transcription";
  for (const auto& p : s.profiles) {
    if (p.id != *active) continue;
    if (is_chat(p.protocol) != chat) {
      return vq::fail(SettingsError::invalid("profile '" + *active + "' cannot be used for " + role));
    }
    return {};
  }
  return vq::fail(SettingsError::invalid(std::string("active ") + role + " profile '" + *active + "' does not exist"));
}

}  // namespace

// Profiles are checked before the active choices, so check_active can rely on each id being unique
// and stop at its first match.
vq::Result<void, SettingsError> validate_settings(const Settings& s) {
  std::set<std::string, std::less<>> seen;
  for (const auto& p : s.profiles) {
    if (auto r = validate_profile(p); !r.ok()) return r;
    if (!seen.insert(p.id).second) return vq::fail(SettingsError::invalid("duplicate profile id '" + p.id + "'"));
  }
  if (auto r = check_active(s, s.active_chat, true); !r.ok()) return r;
  return check_active(s, s.active_transcription, false);
}

namespace {

// The path each protocol's client adds to the base address.
std::string_view endpoint_path_of(Protocol p) {
  switch (p) {
    case Protocol::OpenAiChat:
      return "/chat/completions";
    case Protocol::AnthropicMessages:
      return "/v1/messages";
    case Protocol::OpenAiTranscription:
      return "/audio/transcriptions";
    case Protocol::WhisperCppServer:
      return "/inference";
    case Protocol::Speechmatics:
      return "";
  }
  return "";
}

}  // namespace

// Every check works on the copy p, so a refused edit leaves s as it was.
vq::Result<void, SettingsError> upsert_profile(Settings& s, ProviderProfile p) {
  // The scheme is kept in lower case whatever case it was typed in.
  p.base_url = with_lower_case_scheme(p.base_url);
  if (auto r = validate_profile(p); !r.ok()) return r;
  // This check belongs to edits only; validate_settings does not run it.
  if (auto typed = check_typed_address(p.base_url, p.protocol == Protocol::Speechmatics, p.uses_api_key,
                                       endpoint_path_of(p.protocol));
      !typed.ok()) {
    return vq::fail(profile_error(p, typed.error()));
  }
  for (auto& existing : s.profiles) {
    if (existing.id == p.id) {
      // Replaces in place, so an edited profile keeps its position in the list while a new one
      // goes to the end.
      existing = std::move(p);
      return {};
    }
  }
  s.profiles.push_back(std::move(p));
  return {};
}

// The protocol decides which of the two choices is set, and the other one stays as it was. An
// unknown id changes nothing.
vq::Result<void, SettingsError> set_active_profile(Settings& s, std::string_view id) {
  for (const auto& p : s.profiles) {
    if (p.id != id) continue;
    if (is_chat(p.protocol)) {
      s.active_chat = p.id;
    } else {
      s.active_transcription = p.id;
    }
    return {};
  }
  return vq::fail(SettingsError::invalid("no profile '" + std::string(id) + "'"));
}

// The active choices are cleared even if no profile had the id; the result tells only whether a
// profile was removed. The id is read again after the erase, so it must not view a string owned by
// s.
bool remove_profile(Settings& s, std::string_view id) {
  auto before = s.profiles.size();
  std::erase_if(s.profiles, [&](const ProviderProfile& p) { return p.id == id; });
  if (s.active_chat && *s.active_chat == id) s.active_chat.reset();
  if (s.active_transcription && *s.active_transcription == id) s.active_transcription.reset();
  return s.profiles.size() != before;
}

}  // namespace settings
