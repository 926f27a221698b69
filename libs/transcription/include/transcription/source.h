// The two sides of a conversation and the names derived from them.
#pragma once

#include <string_view>

namespace transcription {

// System: the computer's own audio (the other side). Mic: the microphone (the user).
enum class Source { System, Mic };

// "System" / "Mic": thread names ("stt-{}-{}") and diagnostic fields.
constexpr std::string_view source_display_name(Source s) { return s == Source::System ? "System" : "Mic"; }
// "system" / "mic": the source of a transcript line.
constexpr std::string_view source_line_text(Source s) { return s == Source::System ? "system" : "mic"; }
// "system-worker" / "mic-worker": the component of pipeline events about a recogniser worker.
constexpr std::string_view worker_component(Source s) {
  return s == Source::System ? "system-worker" : "mic-worker";
}

}  // namespace transcription
