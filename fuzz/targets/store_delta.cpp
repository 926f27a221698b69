// The page's change batches for the session store, applied to a real database, and the session
// and entry records read and written back: a bad batch is refused whole, nothing crashes, and
// a record that reads writes back the same text.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/json_limits.h"
#include "session_store/sessions.h"
#include "session_store/store.h"

namespace ss = session_store;

namespace {

ss::Store* store() {
  static ss::Store* s = [] {
    // A memory-backed folder keeps the database's syncs cheap.
    std::filesystem::path base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::filesystem::path dir = base / ("velquin-fuzz-store-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto opened = ss::open_store(dir, ss::migrations());
    if (!opened.ok()) {
      std::fprintf(stderr, "cannot open the store in %s\n", dir.c_str());
      std::abort();
    }
    std::atexit([] { std::filesystem::remove_all(store()->data_dir); });
    return new ss::Store(std::move(opened.value().store));
  }();
  return s;
}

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
      std::fprintf(stderr, "a session record does not read back the same\n");
      std::abort();
    }
  }
  if (auto entry = ss::model::entry_from_json(value); entry.ok()) {
    ss::json back = ss::model::entry_to_json(entry.value());
    auto again = ss::model::entry_from_json(back);
    if (!again.ok() ||
        ss::model::canonical_json(ss::model::entry_to_json(again.value())) != ss::model::canonical_json(back)) {
      std::fprintf(stderr, "an entry record does not read back the same\n");
      std::abort();
    }
  }

  auto delta = ss::delta_from_json(value);
  if (!delta.ok()) return 0;
  (void)ss::apply_delta(*store(), delta.value());
  // Every tenth batch or so, read everything back: what was stored must list.
  if (size % 10 == 0) {
    auto listed = ss::list_sessions_json(*store());
    if (!listed.ok()) {
      std::fprintf(stderr, "stored sessions do not list\n");
      std::abort();
    }
    // The page's text, written straight from the rows, is the tree's text.
    auto text = ss::list_sessions_text(*store());
    if (!text.ok() || text.value() != listed.value().dump()) {
      std::fprintf(stderr, "the list's text differs from its tree\n");
      std::abort();
    }
  }
  return 0;
}
