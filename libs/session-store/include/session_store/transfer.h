// Export and import: the "velquin-export" file (version 1) built from the database, and an
// export merged back in one transaction, identical sessions skipped and changed ones kept as
// copies under a new id.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "session_store/error.h"
#include "session_store/legacy.h"
#include "session_store/sessions.h"
#include "session_store/store.h"

namespace session_store {

inline constexpr const char* kExportFormat = "velquin-export";
inline constexpr int64_t kExportVersion = 1;
// The last "-imported-{n}" number an import gives; a session whose copy would need a higher
// one is skipped instead.
inline constexpr int kMaxCopyNumber = 1000;
// How many skipped elements an import report lists one by one; the rest are counted in one
// last entry.
inline constexpr size_t kSkippedListed = 100;
// The most sessions one import takes: they are all held in memory until they are written.
inline constexpr size_t kMaxImportSessions = 500'000;

struct ExportText {
  std::string text;   // pretty JSON, two-space indent, keys in ascending byte order
  uint64_t sessions = 0;  // how many sessions the text holds
};

// With `ids`, those sessions in the given order (unknown ids are passed over); without, all
// of them, newest first, written straight from the rows.
vq::Result<ExportText, StoreError> export_sessions(Store& store, const std::optional<std::vector<std::string>>& ids,
                                                   const std::string& app_version);

struct ImportReport {
  uint64_t imported = 0;            // sessions written, copies included
  uint64_t entries = 0;             // their timeline entries
  uint64_t identical_skipped = 0;   // an identical session was already stored
  uint64_t imported_as_copies = 0;  // written under "{id}-imported-{n}"
  // The first kSkippedListed skipped elements in file order and, when there were more, one
  // entry that counts the rest (at the index of the first of them, with no id).
  std::vector<SkippedSession> skipped;
  uint64_t skipped_total = 0;       // every skipped element
  // Members of the sessions written (or of their entries) that this version does not know and
  // left out for their size.
  uint64_t left_out = 0;
};

// An export file read and checked, before anything is written. Its sessions are the places of
// their text within the text that was read, which must outlive this.
struct ParsedExport {
  struct Incoming {
    uint64_t index;         // the element's place in the file's "sessions"
    std::string id;         // its "id"
    std::string_view text;  // its JSON text
  };
  std::deque<Incoming> sessions;
  std::vector<SkippedSession> skipped;  // the first ones in file order (one more than are listed)
  uint64_t skipped_total = 0;
};

// What model::session_from_json gives for the tree of one JSON text, made without the tree of
// its timeline (each entry's record replaces its own small tree as it is read).
vq::Result<SessionRecord, std::string> session_from_text(std::string_view text);

// Checks the text's format and finds its sessions, building no tree (every element is checked
// as it is read, at a cost of a few bytes however large it is). The error is the user's text;
// nothing is touched.
vq::Result<ParsedExport, StoreError> parse_export(std::string_view text);

// Writes every parsed session in one transaction: all of them or none. Each is made from its
// text as it is written. Called with the store held exclusively, while the text lives. With
// `writable` (the very text parse_export read, which the import may then overwrite), the long
// texts of a session (a title, an answer) are decoded where they stand and written from there,
// so that they are never held twice; the text is no export file afterwards.
vq::Result<ImportReport, StoreError> import_parsed(Store& store, ParsedExport&& parsed, std::string* writable = nullptr);

// Both of the above, on a text of its own.
vq::Result<ImportReport, StoreError> import_sessions(Store& store, std::string text);

}  // namespace session_store
