// The page's change batches for the session store, applied to a real database, and the session
// and entry records read and written back: a bad batch is refused whole, nothing crashes, and
// a record that reads writes back the same text.
#include <cstdint>
#include <string_view>

#include "platform/json_limits.h"
#include "session_store/sessions.h"
#include "session_store/store.h"
#include "store_fixture.h"

namespace ss = session_store;

namespace {

ss::Store* store() { return fuzz_store::store("store"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // As the command table reads the page's arguments.
  auto parsed = platform::json::parse(text);
  if (!parsed.ok()) return 0;
  const ss::json& value = parsed.value();

  if (auto session = ss::model::session_from_json(value); session.ok()) {
    ss::json back = ss::model::session_to_json(session.value());
    auto again = ss::model::session_from_json(back);
    if (!again.ok() || ss::model::canonical_json(ss::model::session_to_json(again.value())) !=
                           ss::model::canonical_json(back)) {
      fuzz_store::fail("a session record does not read back the same");
    }
  }
  if (auto entry = ss::model::entry_from_json(value); entry.ok()) {
    ss::json back = ss::model::entry_to_json(entry.value());
    auto again = ss::model::entry_from_json(back);
    if (!again.ok() ||
        ss::model::canonical_json(ss::model::entry_to_json(again.value())) != ss::model::canonical_json(back)) {
      fuzz_store::fail("an entry record does not read back the same");
    }
  }

  auto delta = ss::delta_from_json(value);
  if (!delta.ok()) return 0;
  (void)ss::apply_delta(*store(), delta.value());
  // Every tenth batch or so, read everything back: what was stored must list.
  if (size % 10 == 0) {
    auto listed = ss::list_sessions_json(*store());
    if (!listed.ok()) {
      fuzz_store::fail("stored sessions do not list");
    }
    // The page's text, written straight from the rows, is the tree's text.
    auto text = ss::list_sessions_text(*store());
    if (!text.ok() || text.value() != listed.value().dump()) {
      fuzz_store::fail("the list's text differs from its tree");
    }
  }
  return 0;
}
