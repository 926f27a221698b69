// The session store's error: one value whose display text is what the user reads.
#pragma once

#include <cstdint>
#include <string>

namespace session_store {

struct StoreError {
  enum class Kind { Other, NewerSchema, Invalid, Verify, File, Database };

  Kind kind = Kind::Other;
  std::string text;      // payload of every kind but NewerSchema
  int64_t found = 0;     // NewerSchema: the file's schema version
  int64_t supported = 0; // NewerSchema: the newest version this build knows
  int code = 0;          // Database: the engine's extended result code, when known

  static StoreError other(std::string t) { return {Kind::Other, std::move(t)}; }
  static StoreError invalid(std::string t) { return {Kind::Invalid, std::move(t)}; }
  static StoreError verify(std::string t) { return {Kind::Verify, std::move(t)}; }
  static StoreError file(std::string t) { return {Kind::File, std::move(t)}; }
  static StoreError database(std::string t) { return {Kind::Database, std::move(t)}; }
  static StoreError newer_schema(int64_t found, int64_t supported) {
    StoreError e{Kind::NewerSchema, {}};
    e.found = found;
    e.supported = supported;
    return e;
  }

  std::string message() const;
};

// The display text handed to the page when a store operation fails.
std::string store_error_text(const StoreError& e);

}  // namespace session_store
