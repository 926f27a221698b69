// What Velquin keeps of the page's live session by itself when the page cannot save it: its web
// process ended, or it did not end the session within its limit at a quit. The page stays the
// writer in ordinary life; this fills in, with the entry ids the page uses, what the store lacks:
// every line the pipeline produced, every answer the page would have kept, each question still
// being answered with its text so far, and (at a quit) the session's end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace desktop {

class App;
struct StoreHub;
class LiveHub;
struct AskState;
struct AskEntry;

// The marks an answer's text gets, as the page writes them (the page's copies are in ui/src/live
// and ui/src/sessions.ts).
inline constexpr const char* kSessionEndMark = "(Cut off when the session ended.)";
inline constexpr const char* kCutOffPrefix = "The answer was cut off: ";
inline constexpr const char* kCutOffSuffix = "\n\n(Cut off before it finished.)";
inline constexpr const char* kCutShortPrefix = "The answer was cut short: ";
inline constexpr const char* kCutShortSuffix = "\n\n(Cut short: the model reached its answer length limit.)";
inline constexpr const char* kStoppedSuffix = "\n\n(Stopped before it finished.)";
inline constexpr const char* kNoTextError = "The model returned no text.";
inline constexpr const char* kFailedMarkPrefix = "(The answer failed: ";
// The member of a timeline entry whose answer is still coming; the next start marks it cut off.
inline constexpr const char* kInProgressMember = "inProgress";

enum class KeepMode {
  // The session goes on (the page's web process ended and is loading again): answers still
  // coming are kept as they stand, flagged in progress.
  StillLive,
  // Velquin is quitting: the answers still coming are stopped and kept marked, the session ends.
  Ending,
};

// A saved answer as the page writes it: its id ("ai-" and the ask's id), time, question, text
// with its mark, and source. Every answer that ended with an error is kept with what came and a
// mark naming what happened; none for one that ended whole with no text.
struct KeptAnswer {
  std::string base_id;
  std::int64_t at = 0;
  std::string question;
  std::string answer;
  std::string source;
  bool in_progress = false;
};
std::optional<KeptAnswer> kept_answer(const AskEntry& e, const std::optional<std::string>& stopped_mark);

struct KeepReport {
  std::string session_id;
  std::size_t lines = 0;    // lines written
  std::size_t answers = 0;  // answers written
  bool ended = false;       // the session's end was written
};

// Writes what the store lacks of the page's live session (nothing when no session of the page's
// ran, or the store no longer holds it). `now_ms`: the end's time. Ending, the page's changes are
// refused from then on.
vq::Result<KeepReport, std::string> keep_page_session(StoreHub& store, LiveHub& live, AskState& asks, KeepMode mode,
                                                      std::int64_t now_ms);

// Points the application's keep_page_session at the hubs.
void register_keep(App& app);

}  // namespace desktop
