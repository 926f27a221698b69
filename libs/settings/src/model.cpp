/*
 * Gives each Protocol its two spellings and builds the settings that load_settings returns when
 * there is no file. protocol_from_text searches with to_text, so reading and writing share one
 * table. A new protocol therefore needs a case in both switches and an entry in kAllProtocols.
 */
#include "settings/settings.h"

namespace settings {

std::string_view to_text(Protocol p) {
  switch (p) {
    case Protocol::OpenAiChat: return "openai-chat";
    case Protocol::OpenAiTranscription: return "openai-transcription";
    case Protocol::WhisperCppServer: return "whisper-cpp";
    case Protocol::AnthropicMessages: return "anthropic-messages";
    case Protocol::Speechmatics: return "speechmatics";
  }
  // Reached only when p holds a value outside the enumerators, for instance after a cast.
  return "openai-chat";
}

std::string_view variant_name(Protocol p) {
  switch (p) {
    case Protocol::OpenAiChat: return "OpenAiChat";
    case Protocol::OpenAiTranscription: return "OpenAiTranscription";
    case Protocol::WhisperCppServer: return "WhisperCppServer";
    case Protocol::AnthropicMessages: return "AnthropicMessages";
    case Protocol::Speechmatics: return "Speechmatics";
  }
  return "OpenAiChat";
}

// The match is exact, including case: "openai-chat" is found, while "OpenAI-Chat" gives nullopt.
std::optional<Protocol> protocol_from_text(std::string_view text) {
  for (Protocol p : kAllProtocols) {
    if (to_text(p) == text) return p;
  }
  return std::nullopt;
}

bool is_chat(Protocol p) { return p == Protocol::OpenAiChat || p == Protocol::AnthropicMessages; }

Settings default_settings() {
  Settings s;
  ProviderProfile llama;
  llama.id = "llama-cpp-local";
  llama.name = "llama.cpp (local)";
  llama.protocol = Protocol::OpenAiChat;
  // Plain http to a loopback address, which check_http_url accepts with or without a key.
  llama.base_url = "http://127.0.0.1:8081/v1";
  llama.model = "local";
  s.profiles.push_back(llama);

  ProviderProfile whisper;
  whisper.id = "whisper-cpp-local";
  whisper.name = "whisper.cpp (local)";
  whisper.protocol = Protocol::WhisperCppServer;
  whisper.base_url = "http://127.0.0.1:8082";
  whisper.language = "en";
  s.profiles.push_back(whisper);

  ProviderProfile chat;
  chat.id = "openai-chat";
  chat.name = "OpenAI chat";
  chat.protocol = Protocol::OpenAiChat;
  chat.base_url = std::string(kOpenAiBaseUrl);
  chat.model = "gpt-4o-mini";
  chat.uses_api_key = true;
  s.profiles.push_back(chat);

  ProviderProfile stt;
  stt.id = "openai-transcription";
  stt.name = "OpenAI transcription";
  stt.protocol = Protocol::OpenAiTranscription;
  stt.base_url = std::string(kOpenAiBaseUrl);
  stt.model = "gpt-4o-mini-transcribe";
  stt.language = "en";
  stt.uses_api_key = true;
  s.profiles.push_back(stt);

  // These must repeat the ids of profiles added above, one that is_chat accepts and one for
  // transcription. Both defaults are local profiles that do not set uses_api_key.
  s.active_chat = "llama-cpp-local";
  s.active_transcription = "whisper-cpp-local";
  s.auto_start_local = true;
  s.meeting_detect = false;
  s.setup_dismissed = false;
  return s;
}

}  // namespace settings
