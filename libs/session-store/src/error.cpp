/*
 * Turns a store error into the text to show: the error's own text, mostly behind a prefix for its
 * kind. A newer schema gets a whole sentence built from the two version numbers, and its text is
 * not used.
 */
#include "session_store/error.h"

namespace session_store {

std::string StoreError::message() const {
  switch (kind) {
    case Kind::Other: return text;
    case Kind::NewerSchema:
      return "the session database was written by a newer Velquin (schema " + std::to_string(found) +
             ", this version understands up to " + std::to_string(supported) + "); update Velquin. Nothing was changed.";
    case Kind::Invalid: return "invalid data: " + text;
    case Kind::Verify: return "verification failed: " + text;
    case Kind::File: return "file error: " + text;
    case Kind::Database: return "database error: " + text;
  }
  return text;
}

std::string store_error_text(const StoreError& e) { return e.message(); }

}  // namespace session_store
