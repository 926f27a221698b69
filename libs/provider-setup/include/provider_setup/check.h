// Connection tests of a provider profile: a chat provider must answer a tiny question, a speech
// provider must transcribe a built-in recording. Every outcome is a TestResult with a sentence
// for the user and a remedy; the tests themselves never fail and never read the key store:
// the key they are given is the only key used, and no text of it reaches the result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_providers/chat.h"
#include "provider_setup/state.h"
#include "settings/settings.h"

namespace provider_setup::check {

// How far a test got: the client could not be built / no key was given / the request was made.
enum class TestKind : std::uint8_t { Reachable, Authenticated, Inference };
std::string_view to_text(TestKind k);  // "reachable", "authenticated", "inference"

struct TestResult {
  bool ok = false;
  TestKind kind = TestKind::Reachable;
  ProviderState status = ProviderState::Failed;
  std::string message;
  std::optional<std::string> hint;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> sample;

  bool operator==(const TestResult&) const = default;
};

// {"ok","kind","status","message","hint","latency_ms","sample"}, absent values as null.
nlohmann::ordered_json to_json(const TestResult& r);

// `local`: the provider runs on this computer (longer default time limit, local hints).
TestResult test_chat(const settings::ProviderProfile& profile, const std::optional<std::string>& key, bool local);
TestResult test_transcription(const settings::ProviderProfile& profile, const std::optional<std::string>& key,
                              bool local);
// test_chat for the chat protocols, test_transcription for the others.
TestResult test_profile(const settings::ProviderProfile& profile, const std::optional<std::string>& key, bool local);

struct Classified {
  std::string message;
  ProviderState status = ProviderState::Failed;
  std::optional<std::string> hint;
};
Classified classify_chat_error(const ai_providers::ProviderError& error, bool local, std::string_view model);
// `address` (the profile's) names where a local server does not answer.
Classified classify_speech_error(std::string_view error_text, bool local, std::string_view address = {});

// The built-in clip: 113,966 bytes of 16 kHz mono 16-bit WAV, 56,960 samples.
std::span<const unsigned char> test_clip_wav();
// The clip's samples as floats (s / 32768).
std::vector<float> test_clip_samples();

}  // namespace provider_setup::check
