// Export files for the session store: any text is imported into an empty database (refused
// whole, or written whole), the result is exported, and importing that export again changes
// nothing: every session comes back as identical, and the list is the same text. The export's
// own reader refuses a text as JSON exactly when the JSON library does.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json_limits.h"
#include "session_store/sessions.h"
#include "session_store/store.h"
#include "session_store/transfer.h"
#include "store_fixture.h"

namespace ss = session_store;

namespace {

ss::Store* store() { return fuzz_store::store("import"); }
using fuzz_store::fail;

std::string listed() {
  auto text = ss::list_sessions_text(*store());
  if (!text.ok()) fail("the stored sessions do not list");
  return std::move(text).value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!store()->conn.exec("DELETE FROM sessions").ok()) fail("the store cannot be emptied");

  auto first = ss::import_sessions(*store(), std::string(text));
  const bool refused_as_json =
      !first.ok() && first.error().message().find("not a Velquin export file (invalid JSON: ") != std::string::npos;
  if (!platform::json::depth_error(text) && refused_as_json == nlohmann::json::accept(text))
    fail("the export's reader and the JSON library disagree on whether the text is JSON");
  if (!first.ok()) {
    if (listed() != "[]") fail("a refused import wrote sessions");
    return 0;
  }
  const ss::ImportReport& r = first.value();
  if (r.skipped.size() > ss::kSkippedListed + 1 || r.skipped_total < r.skipped.size())
    fail("the skipped list is not bounded");
  if (r.imported_as_copies > r.imported) fail("more copies than sessions written");

  auto exported = ss::export_sessions(*store(), std::nullopt, "0.1.0");
  if (!exported.ok()) fail("what was imported does not export");
  if (exported.value().sessions != r.imported) fail("the export does not hold every session written");
  const std::string before = listed();

  auto again = ss::import_sessions(*store(), exported.value().text);
  if (!again.ok()) fail("an export does not import");
  const ss::ImportReport& a = again.value();
  if (a.imported != 0 || a.imported_as_copies != 0 || a.skipped_total != 0 || a.identical_skipped != r.imported)
    fail("importing an export of the same database changed something");
  if (listed() != before) fail("importing an export of the same database changed the list");
  return 0;
}
