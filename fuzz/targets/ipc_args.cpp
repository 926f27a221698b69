// The page's command invocations through the command table: a command name on the first line,
// the arguments' JSON text after it. Stand-in commands take their arguments with every kind
// of getter the real commands use; every invocation must be answered exactly once with JSON.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipc/command_table.h"
#include "platform/json_limits.h"

using namespace desktop::ipc;

namespace {

// rect_kind() fills this by position, so the order of the fields must match the order of the
// getters there.
struct Rect {
  double x, y, w, h;
  std::uint32_t z;
  std::optional<std::string> label;
};

const RecordKind<Rect>& rect_kind() {
  // Built on first use and kept for the whole process, so the returned reference stays valid for
  // every command that passes it to a getter.
  static const RecordKind<Rect> kind{"struct Rect", [](const Json& v) {
                                       Fields f(v, "Rect", {"x", "y", "w", "h", "z", "label"}, 4);
                                       // A braced list is evaluated left to right, so the fields
                                       // are read in the order written. An absent z becomes 0 and
                                       // then looks the same as a z of 0, while an absent label
                                       // stays empty.
                                       return Rect{f.f64("x"), f.f64("y"), f.f64("w"), f.f64("h"),
                                                   f.optional_u32("z").value_or(0), f.optional_string("label")};
                                     }};
  return kind;
}

CommandTable& table() {
  // One table serves every input of the process, since building it per input would dominate the
  // run. It is never deleted, so no destructor runs for it at exit.
  static CommandTable* t = [] {
    auto* t = new CommandTable(PoolSizes{1, 1});
    t->add_sync("text", [](const Args& a) -> Reply { return OJson(a.text("value")); });
    t->add_sync("optional_text", [](const Args& a) -> Reply {
      auto v = a.optional_text("value");
      // Null keeps an absent value apart from an empty string, which is answered as "".
      return v ? OJson(*v) : OJson(nullptr);
    });
    t->add_sync("flag", [](const Args& a) -> Reply { return OJson(a.flag("on")); });
    t->add_sync("optional_flag", [](const Args& a) -> Reply { return OJson(a.optional_flag("on").value_or(false)); });
    t->add_sync("texts", [](const Args& a) -> Reply { return OJson(a.texts("items")); });
    t->add_sync("optional_texts", [](const Args& a) -> Reply {
      return OJson(a.optional_texts("items").value_or(std::vector<std::string>{}));
    });
    // The value passes from Json to OJson through its text, so this command also runs a dump and a
    // second parse.
    t->add_sync("any", [](const Args& a) -> Reply { return OJson::parse(a.any("value").dump()); });
    t->add_sync("record", [](const Args& a) -> Reply {
      Rect r = a.record("rect", rect_kind());
      return OJson{{"x", r.x}, {"z", r.z}};
    });
    t->add_sync("optional_record", [](const Args& a) -> Reply {
      auto r = a.optional_record("rect", rect_kind());
      return r ? OJson(r->w) : OJson(nullptr);
    });
    t->add_sync("records", [](const Args& a) -> Reply { return OJson(a.records("rects", rect_kind()).size()); });
    t->add_sync("mixed", [](const Args& a) -> Reply {
      std::string name = a.text("name");
      bool on = a.flag("on");
      auto rects = a.records("rects", rect_kind());
      // Reached only after all three getters have run, so an empty name is refused here only when
      // the flag and the rects have been read too.
      if (name.empty()) return vq::fail(a.detail_text("name", "must not be empty"));
      return OJson{{"name", name}, {"on", on}, {"count", rects.size()}};
    });
    return t;
  }();
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Only the first newline splits: "flag\n{"on":true}" gives the name "flag" and the arguments
  // {"on":true}, and later newlines stay in the arguments. With no newline, npos makes substr take
  // the whole input as the name and the arguments are empty.
  const std::size_t nl = in.find('\n');
  const std::string name(in.substr(0, nl));
  const std::string args = nl == std::string_view::npos ? std::string() : std::string(in.substr(nl + 1));
  int answers = 0;
  table().invoke_or_reject(name, args, [&](bool ok, std::string text) {
    ++answers;
    // Every answer, a rejection included, is JSON the page can read.
    auto parsed = platform::json::parse(text);
    if (!parsed.ok()) {
      std::fprintf(stderr, "answer is not JSON (ok=%d): %s\n", ok, parsed.error().c_str());
      std::abort();
    }
    // A refusal has to be a JSON string, while a success may be any JSON value.
    if (!ok && !parsed.value().is_string()) std::abort();
  });
  // The count is read as soon as the call returns, so the callback must have run by then. An
  // answer given later would count as 0 here and would write to a local that is gone.
  if (answers != 1) std::abort();
  return 0;
}
