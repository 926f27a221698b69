/*
 * Builds the text shown for a SettingsError: its kind picks a prefix for the stored text,
 * MissingKey puts that text in quotes, and Refused passes it on unchanged.
 */
#include "settings/settings.h"

namespace settings {

std::string SettingsError::message() const {
  switch (kind) {
    case Kind::File: return "settings file: " + text;
    case Kind::Parse: return "could not parse settings: " + text;
    case Kind::Invalid: return "invalid settings: " + text;
    case Kind::KeyStore: return "key store: " + text;
    case Kind::MissingKey: return "no API key stored for provider '" + text + "'";
    case Kind::Setup: return "provider setup: " + text;
    case Kind::Refused: return text;
  }
  return text;
}

}  // namespace settings
