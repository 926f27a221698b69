// Export and import: the "velquin-export" file (version 1) built from the database, and an
// export merged back in one transaction, identical sessions skipped and changed ones kept as
// copies under a new id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "session_store/error.h"
#include "session_store/legacy.h"
#include "session_store/store.h"

namespace session_store {

inline constexpr const char* kExportFormat = "velquin-export";
inline constexpr int64_t kExportVersion = 1;
// How many "-imported-{n}" ids are tried before a session is skipped instead.
inline constexpr int kMaxCopyNumber = 1000;

struct ExportText {
  std::string text;   // pretty JSON, two-space indent, keys in ascending byte order
  uint64_t sessions = 0;  // how many sessions the text holds
};

// With `ids`, those sessions in the given order (unknown ids are passed over); without, all
// of them, newest first.
vq::Result<ExportText, StoreError> export_sessions(Store& store, const std::optional<std::vector<std::string>>& ids,
                                                   const std::string& app_version);

struct ImportReport {
  uint64_t imported = 0;            // sessions written, copies included
  uint64_t entries = 0;             // their timeline entries
  uint64_t identical_skipped = 0;   // an identical session was already stored
  uint64_t imported_as_copies = 0;  // written under "{id}-imported-{n}"
  std::vector<SkippedSession> skipped;
};

// Checks the text's format first (nothing is written when it is not an export), then writes
// every valid session in one transaction: all of them or none.
vq::Result<ImportReport, StoreError> import_sessions(Store& store, const std::string& text);

}  // namespace session_store
