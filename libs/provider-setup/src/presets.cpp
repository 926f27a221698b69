/*
 * Keeps the built-in table of chat and transcription providers and answers questions about it: a
 * preset by id, the download page of a runtime, whether a link is one of the listed pages, and the
 * whole table as JSON. The tables are constexpr, so there is nothing to lock, and the references,
 * pointers and views handed out stay valid as long as the program runs. presets_reply() builds its
 * answer through to_json(), where the to_text() functions turn enums into fixed words that the
 * reader of the JSON has to match.
 */
#include "provider_setup/presets.h"

#include "provider_setup/state.h"

namespace provider_setup {

// With no default in the switch, a compiler that checks enum switches can point out a state
// without a word. The last return is for a value outside the enum. providers_health() writes
// "failed" as plain text, so that word has to change in both places.
std::string_view to_text(ProviderState s) {
  switch (s) {
    case ProviderState::Unavailable: return "unavailable";
    case ProviderState::Installed: return "installed";
    case ProviderState::Running: return "running";
    case ProviderState::NoModel: return "no_model";
    case ProviderState::Tested: return "tested";
    case ProviderState::Failed: return "failed";
  }
  return "unavailable";
}

}  // namespace provider_setup

namespace provider_setup::presets {

namespace {

using settings::Protocol;

// The providers' own public hosts.
constexpr std::string_view kOpenAiApi = "https://api.openai.com/v1";
// Used by the chat row and the transcription row of the same provider, as are the OpenAI address
// and the two key pages, so a change here reaches both rows.
constexpr std::string_view kGroqApi = "https://api.groq.com/openai/v1";
constexpr std::string_view kOpenAiKeys = "https://platform.openai.com/api-keys";
constexpr std::string_view kGroqKeys = "https://console.groq.com/keys";
// Serves as the address of the speechmatics preset and as the Europe entry in kRegions, so the
// preset's default is one of the regions on offer.
constexpr std::string_view kSpeechmaticsEurope = "wss://eu2.rt.speechmatics.com/v2";
constexpr std::string_view kSpeechmaticsGlobal = "wss://rt.speechmatics.com/v2";

// Rows fill ProviderPreset by position, so two neighbouring values of one type, such as id and
// name, can be swapped without a compile error. kPresetCount has to equal the number of rows: one
// row too many does not compile, and one too few leaves a blank preset at the end. Local rows name
// a runtime and need no key; cloud rows need a key and name no runtime. needs_language is set on
// the transcription rows, and recommended on one local row for each task.
constexpr std::array<ProviderPreset, kPresetCount> kPresets = {{
    {"openai", "OpenAI", Task::Chat, Hosting::Cloud, Protocol::OpenAiChat, kOpenAiApi,
     "GPT models through OpenAI's API. Requires your own API key; provider charges apply.", true, kOpenAiKeys,
     "https://platform.openai.com/docs", Discovery::OpenAiModels, std::nullopt, false, "openai-chat", false},
    {"gemini", "Google Gemini", Task::Chat, Hosting::Cloud, Protocol::OpenAiChat,
     "https://generativelanguage.googleapis.com/v1beta/openai",
     "Gemini models through Google's OpenAI-compatible endpoint (still marked beta by Google). Requires your own API "
     "key; a free tier may be available.",
     true, "https://aistudio.google.com/apikey", "https://ai.google.dev/gemini-api/docs/openai",
     Discovery::OpenAiModels, std::nullopt, false, "gemini-chat", false},
    {"anthropic", "Anthropic Claude", Task::Chat, Hosting::Cloud, Protocol::AnthropicMessages,
     "https://api.anthropic.com",
     "Claude models through Anthropic's native Messages API. Requires your own API key; provider charges apply.", true,
     "https://console.anthropic.com/settings/keys", "https://docs.anthropic.com/docs", Discovery::AnthropicModels,
     std::nullopt, false, "anthropic-chat", false},
    {"openrouter", "OpenRouter", Task::Chat, Hosting::Cloud, Protocol::OpenAiChat, "https://openrouter.ai/api/v1",
     "One key for many providers' models. Requires your own API key; provider charges apply.", true,
     "https://openrouter.ai/keys", "https://openrouter.ai/docs", Discovery::OpenRouterModels, std::nullopt, false,
     "openrouter-chat", false},
    {"groq", "Groq", Task::Chat, Hosting::Cloud, Protocol::OpenAiChat, kGroqApi,
     "Very fast hosted open models. Requires your own API key; a free tier may be available.", true, kGroqKeys,
     "https://console.groq.com/docs", Discovery::OpenAiModels, std::nullopt, false, "groq-chat", false},
    {"ollama", "Ollama", Task::Chat, Hosting::Local, Protocol::OpenAiChat, "http://127.0.0.1:11434/v1",
     "The easiest way to run open models on your computer. Velquin can help you install it and download a model.",
     false, std::nullopt, "https://docs.ollama.com", Discovery::OllamaTags, "ollama", true, "ollama-local", false},
    {"lmstudio", "LM Studio", Task::Chat, Hosting::Local, Protocol::OpenAiChat, "http://127.0.0.1:1234/v1",
     "A desktop app for running open models, with its own local server. Install it from lmstudio.ai.", false,
     std::nullopt, "https://lmstudio.ai/docs", Discovery::OpenAiModels, "lmstudio", false, "lmstudio-local", false},
    {"llamacpp", "llama.cpp", Task::Chat, Hosting::Local, Protocol::OpenAiChat, "http://127.0.0.1:8081/v1",
     "The engine Velquin can run itself, from a model file you choose. For people who already have GGUF models.",
     false, std::nullopt, "https://github.com/ggml-org/llama.cpp", Discovery::OpenAiModels, "llamacpp", false,
     "llama-cpp-local", false},
    {"custom-local-chat", "Another local server", Task::Chat, Hosting::Local, Protocol::OpenAiChat,
     "http://127.0.0.1:8080/v1", "Any OpenAI-compatible server on this computer or your network.", false,
     std::nullopt, "https://platform.openai.com/docs/api-reference/chat", Discovery::OpenAiModels, "custom", false,
     "custom-local-chat", false},
    {"whispercpp", "whisper.cpp", Task::Transcription, Hosting::Local, Protocol::WhisperCppServer,
     "http://127.0.0.1:8082",
     "Free, private speech recognition on your computer. Works offline. Transcribes in short chunks after each pause.",
     false, std::nullopt, "https://github.com/ggml-org/whisper.cpp", Discovery::WhisperFiles, "whisper-cpp", true,
     "whisper-cpp-local", true},
    {"speechmatics", "Speechmatics", Task::Transcription, Hosting::Cloud, Protocol::Speechmatics, kSpeechmaticsEurope,
     "Real-time speech recognition with streaming transcription. Requires your own Speechmatics API key. Provider "
     "charges may apply.",
     true, "https://portal.speechmatics.com/manage-access/", "https://docs.speechmatics.com", Discovery::Fixed,
     std::nullopt, false, "speechmatics", true},
    {"openai-transcription", "OpenAI transcription", Task::Transcription, Hosting::Cloud,
     Protocol::OpenAiTranscription, kOpenAiApi,
     "Speech-to-text through OpenAI's API. Requires your own API key; provider charges apply.", true, kOpenAiKeys,
     "https://platform.openai.com/docs/guides/speech-to-text", Discovery::OpenAiModels, std::nullopt, false,
     "openai-transcription", true},
    {"groq-transcription", "Groq transcription", Task::Transcription, Hosting::Cloud, Protocol::OpenAiTranscription,
     kGroqApi,
     "Whisper models on Groq's hardware, through an OpenAI-compatible endpoint. Requires your own API key; a free "
     "tier may be available.",
     true, kGroqKeys, "https://console.groq.com/docs/speech-to-text", Discovery::OpenAiModels, std::nullopt, false,
     "groq-transcription", true},
    {"custom-transcription", "Another transcription service", Task::Transcription, Hosting::Cloud,
     Protocol::OpenAiTranscription, "https://", "Any service that copies OpenAI's /audio/transcriptions endpoint.", true,
     std::nullopt, "https://platform.openai.com/docs/api-reference/audio", Discovery::None, std::nullopt, false,
     "custom-transcription", true},
}};

// Label first, then address. kModels has the opposite order, value first and label second, and
// pairs() passes both on unchanged, so a reader takes element 1 here but element 0 there.
constexpr std::array<std::array<std::string_view, 2>, 2> kRegions = {{
    {"Europe", kSpeechmaticsEurope},
    {"Nearest (global)", kSpeechmaticsGlobal},
}};

constexpr std::array<std::array<std::string_view, 2>, 2> kModels = {{
    {"standard", "Standard"},
    {"enhanced", "Enhanced (more accurate)"},
}};

// runtime matches the runtime field of a preset, not its id: the preset "whispercpp" has the
// runtime "whisper-cpp", and only the second is found here.
struct DownloadPage {
  std::string_view runtime;
  std::string_view url;
};
// The runtime "custom" has no row, since it stands for whatever server the user already runs.
constexpr std::array<DownloadPage, 4> kDownloadPages = {{
    {"lmstudio", "https://lmstudio.ai/download"},
    {"ollama", "https://ollama.com/download/linux"},
    {"llamacpp", "https://github.com/ggml-org/llama.cpp/releases"},
    {"whisper-cpp", "https://github.com/ggml-org/whisper.cpp/releases"},
}};

// Gives null for a missing value, so the field is still present in the JSON and a reader need not
// test for the name.
nlohmann::ordered_json optional_text(const std::optional<std::string_view>& v) {
  return v ? nlohmann::ordered_json(std::string(*v)) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json pairs(const std::array<std::array<std::string_view, 2>, 2>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // Two plain strings in braces become a two-element JSON array, such as ["standard", "Standard"].
  // They would become an object only if each element were itself a name and value pair.
  for (const auto& pair : list) out.push_back({std::string(pair[0]), std::string(pair[1])});
  return out;
}

}  // namespace

const std::array<ProviderPreset, kPresetCount>& provider_presets() { return kPresets; }

// Returns a pointer into kPresets that the caller must not free, or null when no row has this id.
// Letter case counts: "groq" is found, "Groq" is not.
const ProviderPreset* preset_by_id(std::string_view id) {
  for (const auto& p : kPresets) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

const std::array<std::array<std::string_view, 2>, 2>& speechmatics_regions() { return kRegions; }
const std::array<std::array<std::string_view, 2>, 2>& speechmatics_models() { return kModels; }

// Gives an empty view for a runtime without a page, such as "custom", so the caller has to test
// for that before using the link.
std::string_view download_page(std::string_view runtime_id) {
  for (const auto& d : kDownloadPages) {
    if (d.runtime == runtime_id) return d.url;
  }
  return {};
}

// True only when the whole text equals a key page, a docs page or a download page. The same link
// with a slash added fails, and the base addresses of the presets are not compared at all.
bool is_provider_page(std::string_view url) {
  for (const auto& p : kPresets) {
    // Some presets have no key page, so key_url is tested before it is read.
    if ((p.key_url && *p.key_url == url) || p.docs_url == url) return true;
  }
  for (const auto& d : kDownloadPages) {
    if (d.url == url) return true;
  }
  return false;
}

std::string_view to_text(Task t) { return t == Task::Chat ? "chat" : "transcription"; }
std::string_view to_text(Hosting h) { return h == Hosting::Local ? "local" : "cloud"; }
// A value outside the enum gets the same word as Discovery::None.
std::string_view to_text(Discovery d) {
  switch (d) {
    case Discovery::OpenAiModels: return "open_ai_models";
    case Discovery::AnthropicModels: return "anthropic_models";
    case Discovery::OpenRouterModels: return "open_router_models";
    case Discovery::OllamaTags: return "ollama_tags";
    case Discovery::WhisperFiles: return "whisper_files";
    case Discovery::Fixed: return "fixed";
    case Discovery::None: return "none";
  }
  return "none";
}

// ordered_json writes the fields in the order they are set here. protocol gets its word from the
// settings library, while task, hosting and discovery use the functions above.
nlohmann::ordered_json to_json(const ProviderPreset& p) {
  nlohmann::ordered_json j;
  j["id"] = std::string(p.id);
  j["name"] = std::string(p.name);
  j["task"] = std::string(to_text(p.task));
  j["hosting"] = std::string(to_text(p.hosting));
  j["protocol"] = std::string(settings::to_text(p.protocol));
  j["base_url"] = std::string(p.base_url);
  j["description"] = std::string(p.description);
  j["needs_key"] = p.needs_key;
  j["key_url"] = optional_text(p.key_url);
  j["docs_url"] = std::string(p.docs_url);
  j["discovery"] = std::string(to_text(p.discovery));
  j["runtime"] = optional_text(p.runtime);
  j["recommended"] = p.recommended;
  j["profile_id"] = std::string(p.profile_id);
  j["needs_language"] = p.needs_language;
  return j;
}

// The reply has three fields: the presets as objects, then the regions and the models as lists of
// two-element arrays.
nlohmann::ordered_json presets_reply() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : kPresets) list.push_back(to_json(p));
  nlohmann::ordered_json j;
  j["presets"] = std::move(list);
  j["speechmatics_regions"] = pairs(kRegions);
  j["speechmatics_models"] = pairs(kModels);
  return j;
}

}  // namespace provider_setup::presets
