/*
 * Turns recogniser segments into transcript lines, merges them into a running list and converts
 * lines to and from JSON. apply_segment builds a fresh line from the segment, then either updates
 * the line with the same id and source or appends a new one. The id combines the pipeline
 * generation with the segment id.
 */
#include "transcription/transcript_line.h"

#include <algorithm>

namespace transcription {

nlohmann::ordered_json to_json(const TranscriptLine& line) {
  nlohmann::ordered_json j;
  j["id"] = line.id;
  j["source"] = line.source;
  j["text"] = line.text;
  j["is_final"] = line.is_final;
  j["start_ms"] = line.start_ms;
  return j;
}

// A missing key or a value of the wrong type throws a nlohmann::json exception.
TranscriptLine line_from_json(const nlohmann::json& j) {
  TranscriptLine line;
  line.id = j.at("id").get<uint64_t>();
  line.source = j.at("source").get<std::string>();
  line.text = j.at("text").get<std::string>();
  line.is_final = j.at("is_final").get<bool>();
  line.start_ms = j.at("start_ms").get<uint64_t>();
  return line;
}

uint64_t line_id(uint64_t pipeline_generation, uint64_t segment_id) {
  // Generation 2 and segment 7 give 2000007; ids of different generations stay apart while segment
  // ids are below 1,000,000.
  return pipeline_generation * 1'000'000 + segment_id;
}

TranscriptLine line_from_segment(const streamer::TranscriptSegment& segment, uint64_t pipeline_generation) {
  TranscriptLine line;
  line.id = line_id(pipeline_generation, segment.id);
  line.source = std::string(source_line_text(segment.source));
  line.text = segment.text;
  line.is_final = segment.kind == streamer::SegmentKind::Final;
  line.start_ms = segment.start_ms;
  return line;
}

namespace {
bool has_visible_char(const std::string& s) {
  // Any byte that is not ASCII white space counts: segment texts are already trimmed of
  // Unicode white space by the streamer.
  return std::any_of(s.begin(), s.end(), [](unsigned char c) {
    return !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f');
  });
}
}  // namespace

bool apply_segment(std::deque<TranscriptLine>& lines, const streamer::TranscriptSegment& segment,
                   uint64_t pipeline_generation) {
  TranscriptLine fresh = line_from_segment(segment, pipeline_generation);
  std::size_t looked = 0;
  // Searches from the newest line back and gives up after 20, so a segment for an older line is
  // treated as new.
  for (auto it = lines.rbegin(); it != lines.rend() && looked < 20; ++it, ++looked) {
    if (it->id == fresh.id && it->source == fresh.source) {
      it->text = std::move(fresh.text);
      it->is_final = fresh.is_final;
      return true;
    }
  }
  // Blank text is refused for new lines only; an existing line can still be updated to blank
  // above.
  if (!has_visible_char(fresh.text)) return false;
  lines.push_back(std::move(fresh));
  return true;
}

}  // namespace transcription
