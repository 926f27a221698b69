// Transcript lines: what the live session keeps and shows, derived from streamer segments.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include <nlohmann/json.hpp>

#include "transcription/streamer.h"

namespace transcription {

struct TranscriptLine {
  uint64_t id = 0;
  std::string source;  // "system" or "mic"
  std::string text;
  bool is_final = false;
  uint64_t start_ms = 0;

  bool operator==(const TranscriptLine&) const = default;
};

// {"id":..,"source":..,"text":..,"is_final":..,"start_ms":..} in that key order.
nlohmann::ordered_json to_json(const TranscriptLine& line);
// Reads the same form; throws nlohmann::json::exception on a malformed object.
TranscriptLine line_from_json(const nlohmann::json& j);

// Line id of a segment: pipeline generation x 1,000,000 + segment id.
uint64_t line_id(uint64_t pipeline_generation, uint64_t segment_id);

TranscriptLine line_from_segment(const streamer::TranscriptSegment& segment, uint64_t pipeline_generation);

// The consumer's rule: among the last 20 lines (newest first) a line with the same id and
// source gets the segment's text and finality (its start stays); otherwise a new line is
// appended when the text has a non-white-space character. Returns true when `lines` changed.
bool apply_segment(std::deque<TranscriptLine>& lines, const streamer::TranscriptSegment& segment,
                   uint64_t pipeline_generation);

}  // namespace transcription
