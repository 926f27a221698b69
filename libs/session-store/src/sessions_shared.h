// What the three parts of the session rows share: reading the rows, writing them, and the
// list written as text straight from the rows.
#pragma once

#include <string>
#include <string_view>

#include "session_store/db.h"
#include "session_store/error.h"
#include "session_store/model.h"

namespace session_store {

// Parses a column text as one JSON object; anything else is an empty object.
model::json object_or_empty(std::string_view text);
// The answer preferences column: any JSON value; unreadable text counts as null.
model::json value_or_null(std::string_view text);
// The id column of a row as text, lossy where it is not UTF-8.
std::string lossy_id(db::Statement& st);

}  // namespace session_store
