// Reading an export file's sessions without building them: every element, whatever its shape
// (repeated keys, wrong kinds of values, bad timeline entries, other nesting), is taken or
// skipped exactly as the session reader takes or skips it whole, and an element that is skipped
// costs the reading next to no memory however large it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "session_store/json_events.h"
#include "session_store/model.h"
#include "session_store/transfer.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#include <atomic>

// The address sanitizer's allocator hooks (its header is not installed with this compiler).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

using namespace session_store;
using namespace session_store::testing;

namespace {

// Random JSON texts shaped like session elements, with keys given twice and values of every kind
// in every place (written as text, since a tree cannot hold a key twice).
class ElementMaker {
 public:
  explicit ElementMaker(uint32_t seed) : rng_(seed) {}

  std::string element() {
    switch (pick(20)) {
      case 0: return scalar();
      case 1: return "[" + scalar() + "," + object(kSessionKeys, 3) + "]";
      default: return object(kSessionKeys, 0);
    }
  }

 private:
  static inline const std::vector<std::string> kSessionKeys = {
      "id",    "id",          "id",       "timeline", "timeline", "type",         "title",      "description",
      "status", "createdAt",  "language", "model",    "autoGenerate", "saveTranscript", "answerPrefs", "instructions",
      "startedAt", "endedAt", "meetingApp", "meetingId", "note", "Id"};
  static inline const std::vector<std::string> kEntryKeys = {
      "id", "id", "at", "kind", "text", "question", "answer", "source", "reported", "conf"};

  int pick(int n) { return int(rng_() % uint32_t(n)); }

  std::string scalar() {
    static const char* const kScalars[] = {
        "null", "true", "false", "0", "-5", "7", "1.5", "3.0", "-2e3", "1e20", "9223372036854775807",
        "18446744073709551615", "\"\"", "\"s\"", "\"a\\u0001b\"", "\"\\u0085\"", "\"über\"", "\"e1\"", "\"e2\""};
    const int n = int(std::size(kScalars));
    const int k = pick(n + 2);
    if (k == n) return "\"" + std::string(size_t(190 + pick(20)), 'x') + "\"";  // about the id length limit
    if (k == n + 1) return "\"" + std::string(size_t(60 + pick(10)), 'y') + "\"";
    return kScalars[k];
  }

  std::string value(int depth) {
    const int k = pick(depth > 3 ? 1 : 8);
    if (k == 6) return object(kEntryKeys, depth + 1);
    if (k == 7) return list(depth + 1);
    return scalar();
  }

  std::string list(int depth) {
    std::string out = "[";
    for (int i = 0, n = pick(4); i < n; i++) out += (i ? "," : "") + value(depth);
    return out + "]";
  }

  std::string timeline(int depth) {
    std::string out = "[";
    for (int i = 0, n = pick(5); i < n; i++) {
      out += i ? "," : "";
      out += pick(12) == 0 ? value(depth) : object(kEntryKeys, depth + 1);
    }
    return out + "]";
  }

  // Most of the time a value of the kind the key takes, so that many elements are sessions.
  std::string fitting(const std::string& k, int depth) {
    static const std::vector<std::string> kWhole = {"createdAt", "startedAt", "endedAt", "meetingId", "at"};
    static const std::vector<std::string> kFlags = {"autoGenerate", "saveTranscript", "reported"};
    auto in = [&](const std::vector<std::string>& list) { return std::find(list.begin(), list.end(), k) != list.end(); };
    if (k == "id") return "\"s" + std::to_string(pick(5)) + "\"";
    if (k == "timeline") return timeline(depth);
    if (in(kWhole)) return std::to_string(pick(1000) - 10);
    if (in(kFlags)) return pick(2) ? "true" : "false";
    return "\"t" + std::to_string(pick(100)) + "\"";
  }

  std::string object(const std::vector<std::string>& keys, int depth) {
    std::string out = "{";
    for (int i = 0, n = pick(8); i < n; i++) {
      const std::string& k = keys[size_t(pick(int(keys.size())))];
      out += (i ? "," : "") + json(k).dump() + ":";
      out += pick(10) < 8 ? fitting(k, depth) : value(depth);
    }
    return out + "}";
  }

  std::mt19937 rng_;
};

}  // namespace

namespace {

// A tree made from the event reader's events, as the tree reader would make it (a repeated key
// keeps its last value).
struct TreeOfEvents {
  json root;
  std::vector<json*> open;
  std::string pending_key;

  void put(json v) {
    if (open.empty()) {
      root = std::move(v);
      if (root.is_structured()) open.push_back(&root);
      return;
    }
    json& top = *open.back();
    json* placed;
    if (top.is_array()) {
      top.push_back(std::move(v));
      placed = &top.back();
    } else {
      top[pending_key] = std::move(v);
      placed = &top[pending_key];
    }
    if (placed->is_structured()) open.push_back(placed);
  }
  void null() { put(nullptr); }
  void boolean(bool b) { put(b); }
  void number_integer(int64_t v) { put(v); }
  void number_unsigned(uint64_t v) { put(v); }
  void number_float(double v, std::string_view) { put(v); }
  void string(std::string& v) { put(v); }
  void key(std::string& k) { pending_key = k; }
  void start_object() { put(json::object()); }
  void start_array() { put(json::array()); }
  void end_object() { open.pop_back(); }
  void end_array() { open.pop_back(); }
};

}  // namespace

TEST(ImportReading, TheEventReaderAcceptsExactlyWhatTheTreeReaderAccepts) {
  // Texts near JSON: valid documents with one to three bytes changed, put in or taken out.
  const std::vector<std::string> seeds = {
      R"({"a":[1,-2,3.5e-3,true,false,null,"x\u00e9\ud83d\ude00\n"],"b":{},"c":[],"d":-0,"e":1E400})",
      R"([18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,0.0,1e-400])",
      "{\"k\":\"caf\u00c3\u00a9 \u00e2\u0082\u00ac \u00f0\u009f\u0098\u0080\",\"k\":[{\"k\":1}]}",
      "\xEF\xBB\xBF  {\"bom\" : [ 1 , 2 ] }  ",
      R"("\/\b\f\r\t\"")",
      "[1,2,{\"x\":[[],[{}],{\"y\":\"z\"}]}]\n",
  };
  const std::string palette = std::string("{}[],:\"\\/-+.0123456789eEtrufalsn \t\n\r\x01\x7f\xc3\xa9\xed\xa0\x80\xff") +
                              std::string(1, '\0');
  std::mt19937 rng(7);
  int accepted = 0, refused = 0;
  for (int round = 0; round < 40000; round++) {
    std::string text = seeds[rng() % seeds.size()];
    for (int edits = 1 + int(rng() % 3); edits > 0; edits--) {
      const size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0: text.insert(at, 1, palette[rng() % palette.size()]); break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = palette[rng() % palette.size()];
      }
    }
    TreeOfEvents tree;
    json_events::Reader<TreeOfEvents> reader(text, tree);
    const bool ours = reader.read();
    const bool theirs = json::accept(text);
    ASSERT_EQ(ours, theirs) << json(text).dump(-1, ' ', false, json::error_handler_t::replace) << "\n" << reader.error();
    if (ours) {
      ASSERT_EQ(tree.root, json::parse(text)) << json(text).dump(-1, ' ', false, json::error_handler_t::replace);
      accepted++;
    } else {
      ASSERT_EQ(reader.error().rfind("parse error at line ", 0), 0u) << reader.error();
      refused++;
    }
  }
  EXPECT_GT(accepted, 2000);
  EXPECT_GT(refused, 2000);
}

TEST(ImportReading, EveryElementIsTakenOrSkippedAsTheSessionReaderWouldWhole) {
  ElementMaker make(20260101);
  int taken = 0, skipped = 0;
  for (int round = 0; round < 60; round++) {
    std::vector<std::string> elements;
    for (int i = 0; i < 90; i++) elements.push_back(make.element());
    std::string text = R"({"format":"velquin-export","version":1,"sessions":[)";
    for (size_t i = 0; i < elements.size(); i++) text += (i ? ",\n " : "") + elements[i];
    text += "]}";

    auto parsed = parse_export(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message() << "\n" << text;
    size_t next_taken = 0, next_skipped = 0;
    for (size_t i = 0; i < elements.size(); i++) {
      SCOPED_TRACE(elements[i]);
      const json whole = json::parse(elements[i]);
      auto expected = model::session_from_json(whole);
      // Made from the text as the writing makes it: the same session, or the same message.
      auto made = session_from_text(elements[i]);
      ASSERT_EQ(made.ok(), expected.ok()) << (made.ok() ? expected.error() : made.error());
      if (made.ok())
        EXPECT_EQ(model::canonical_json(model::session_to_json(*made)),
                  model::canonical_json(model::session_to_json(*expected)));
      else
        EXPECT_EQ(made.error(), expected.error());
      if (expected) {
        ASSERT_LT(next_taken, parsed->sessions.size());
        const auto& in = parsed->sessions[next_taken++];
        EXPECT_EQ(in.index, i);
        EXPECT_EQ(in.id, expected->id);
        auto again = model::session_from_json(json::parse(in.text));
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(model::canonical_json(model::session_to_json(*again)),
                  model::canonical_json(model::session_to_json(*expected)));
        taken++;
      } else {
        ASSERT_LT(next_skipped, parsed->skipped.size());
        const auto& sk = parsed->skipped[next_skipped++];
        EXPECT_EQ(sk.index, i);
        EXPECT_EQ(sk.reason, expected.error());
        const auto id = whole.is_object() && whole.contains("id") && whole["id"].is_string()
                            ? std::optional<std::string>(whole["id"].get<std::string>())
                            : std::nullopt;
        EXPECT_EQ(sk.id, id);
        skipped++;
      }
    }
    EXPECT_EQ(next_taken, parsed->sessions.size());
    EXPECT_EQ(next_skipped, parsed->skipped.size());
  }
  // The shapes reach both outcomes often.
  EXPECT_GT(taken, 500);
  EXPECT_GT(skipped, 500);
}

#if defined(__SANITIZE_ADDRESS__)

namespace {

// The heap this program holds beyond what it held when counting began, and its highest value.
std::atomic<long long> g_live{0}, g_peak{0};

void count_malloc(const volatile void*, size_t size) {
  const long long now = g_live.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void count_free(const volatile void* p) {
  g_live.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(p)));
}

// The most heap `work` held at once beyond what was held before it.
template <class F>
long long peak_heap_of(F work) {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(count_malloc, count_free) != 0;
  EXPECT_TRUE(installed);
  g_live = 0;
  g_peak = 0;
  work();
  return g_peak.load();
}

}  // namespace

TEST(ImportReading, ASkippedElementCostsNextToNothingHoweverLargeItIs) {
  // 8 MiB files: one element holding a long list of numbers or of empty objects (each makes
  // the element a skipped one), and many small skipped elements.
  struct Shape {
    const char* what;
    std::string head, item, tail;
  };
  const Shape shapes[] = {
      {"one element of numbers", R"({"id":"big","timeline":[)", "0,", R"(0]})"},
      {"one element of objects", R"({"id":"big","timeline":[)", "{},", R"({}]})"},
      {"one element whose fault comes last", R"({"note":[)", "{},", R"({}],"id":7})"},
      {"many small elements", "", R"({"id":1},)", R"({"id":1})"},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    std::string text = R"({"format":"velquin-export","version":1,"sessions":[)" + shape.head;
    while (text.size() < (8u << 20)) text += shape.item;
    text += shape.tail + "]}";
    long long peak = peak_heap_of([&] {
      auto parsed = parse_export(text);
      ASSERT_TRUE(parsed.ok()) << parsed.error().message();
      EXPECT_TRUE(parsed->sessions.empty());
      EXPECT_GT(parsed->skipped_total, 0u);
    });
    // What reading holds stays far below the file's own size (the whole file as a tree took
    // tens of times that).
    EXPECT_LT(peak, static_cast<long long>(text.size() / 16)) << "peak heap " << peak << " for a file of " << text.size();
  }
}

#endif
