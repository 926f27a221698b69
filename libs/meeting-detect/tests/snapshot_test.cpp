// The snapshot file: its format, what does not fit, and the errors it reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "meeting_detect/source.h"
#include "test_support/temp_dir.h"

using namespace meeting_detect;
namespace fs = std::filesystem;

namespace {

// Exercises the snapshot reader at two levels: parse_snapshot on text held in memory, then
// SnapshotFileSource on a real file. The parse tests need no fixture; the file tests take a
// temporary directory from this one and put text at its path before asking a source for processes
// and titles. Across both levels, content of the wrong shape still succeeds with empty lists,
// while text that is not valid JSON, or a file that cannot be read, is an error.
class SnapshotFile : public ::testing::Test {
 protected:
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
  // file, so a read on the next line sees the whole text. Opening it truncates what an earlier
  // write left.
  void write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  // Must stay declared before dir and path: members are initialised in declaration order, and both
  // derive from it.
  test_support::TempDir temp_{"vq-snap"};
  const fs::path dir = temp_.path();
  const fs::path path = dir / "snapshot.json";
};

}  // namespace

TEST(SnapshotParse, AcceptedForms) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<Proc> procs;
    std::vector<std::string> titles;
  };
  // A list is taken whole or not at all: titles ["a",2] give no titles, not just "a".
  const std::vector<Case> cases = {
      {"empty", "", {}, {}},
      {"white space", " \n\t\xC2\xA0 ", {}, {}},
      {"byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"processes\":[[1,\"a\"]]}", {{1, "a"}}, {}},
      {"array of objects", R"([{"pid":4,"exe":"C:/Apps/Zoom/Zoom.exe"}])", {{4, "C:/Apps/Zoom/Zoom.exe"}}, {}},
      {"array of pairs", R"([[7,"chrome.exe"]])", {{7, "chrome.exe"}}, {}},
      {"object", R"({"processes":[{"exe":"zoom","pid":0,"extra":true}],"titles":["Google Meet"," x "],"other":1})",
       {{0, "zoom"}}, {"Google Meet", " x "}},
      {"largest pid", R"([[4294967295,"z"]])", {{4294967295u, "z"}}, {}},
      {"member given twice", R"([{"pid":1,"exe":"a","exe":"b"}])", {{1, "b"}}, {}},
      {"other top-level value", R"("zoom.exe")", {}, {}},
      {"null", "null", {}, {}},
      {"titles not an array", R"({"processes":[[1,"a"]],"titles":"Google Meet"})", {{1, "a"}}, {}},
      {"a title not a string", R"({"titles":["a",2]})", {}, {}},
  };
  for (const auto& c : cases) {
    auto r = parse_snapshot(c.text);
    // ASSERT leaves the test here, so value() is never read from a failed parse.
    ASSERT_TRUE(r.ok()) << c.label << ": " << r.error();
    EXPECT_EQ(r.value().processes, c.procs) << c.label;
    EXPECT_EQ(r.value().titles, c.titles) << c.label;
  }
}

TEST(SnapshotParse, OneEntryThatDoesNotFitEmptiesTheProcessListButNotTheTitles) {
  // 4294967296 is one past the largest pid accepted above; 4.0 and 4e0 equal 4 but are written as
  // floating-point numbers, so they do not fit either.
  for (const char* bad : {R"({"pid":"4","exe":"a"})", R"({"pid":4294967296,"exe":"a"})", R"({"pid":-1,"exe":"a"})",
                          R"({"pid":4})", R"({"pid":4.0,"exe":"a"})", R"({"pid":4e0,"exe":"a"})", R"([4])",
                          R"([4,"a","b"])", R"({"pid":4,"exe":5})", R"("zoom.exe")"}) {
    // The valid zoom.exe entry comes first, so an empty list proves that entries already read are
    // dropped too.
    const std::string text = std::string(R"({"processes":[{"pid":1,"exe":"zoom.exe"},)") + bad + R"(],"titles":["Meet"]})";
    auto r = parse_snapshot(text);
    ASSERT_TRUE(r.ok()) << bad;
    EXPECT_TRUE(r.value().processes.empty()) << bad;
    EXPECT_EQ(r.value().titles, std::vector<std::string>{"Meet"}) << bad;
  }
}

TEST(SnapshotParse, BrokenTextNamesWhereItFailed) {
  auto cut = parse_snapshot("{\"processes\": [\n  {\"pid\": 1, \"exe\": \"zo");
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().find("line 2, column"), std::string::npos) << cut.error();
  EXPECT_EQ(cut.error().find("[json.exception"), std::string::npos) << cut.error();
  // A long run read before the failure is quoted only by its end.
  auto long_read = parse_snapshot("[\"" + std::string(5000, 'x') + "\n");
  ASSERT_FALSE(long_read.ok());
  EXPECT_LT(long_read.error().size(), 300u) << long_read.error();
  // The three escaped bytes are the UTF-8 ellipsis. A hex escape runs on through hex digits; it
  // ends here only because x is not one.
  EXPECT_NE(long_read.error().find("last read: '\xE2\x80\xA6xxx"), std::string::npos) << long_read.error();
  // Well-formed JSON, but beyond the range of a double (about 1.8e308).
  auto huge = parse_snapshot("[[4e999,\"zoom\"]]");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), "number overflow parsing '4e999'");
  auto bytes = parse_snapshot("[[1,\"\xFF\"]]");
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error(), "stream did not contain valid UTF-8");
}

TEST_F(SnapshotFile, TheSourceReadsTheFileAfreshOnEveryCall) {
  // Made before the file exists and kept across both writes, so a result cached from the first
  // read would fail the later checks.
  SnapshotFileSource source(path);
  write(R"({"processes":[[3,"zoom.exe"]],"titles":["Zoom Meeting"]})");
  ASSERT_TRUE(source.processes().ok());
  EXPECT_EQ(source.processes().value(), (std::vector<Proc>{{3, "zoom.exe"}}));
  EXPECT_EQ(source.window_titles({}), std::vector<std::string>{"Zoom Meeting"});
  write("[]");
  EXPECT_TRUE(source.processes().value().empty());
  EXPECT_TRUE(source.window_titles({}).empty());
}

TEST_F(SnapshotFile, AMissingFileIsReportedNotReadAsNoMeeting) {
  SnapshotFileSource source(dir / "absent.json");
  auto r = source.processes();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The meeting snapshot file " + (dir / "absent.json").string() + " does not exist.");
  // window_titles returns a plain list with no room for an error, so only processes() can tell a
  // failure from no titles.
  EXPECT_TRUE(source.window_titles({}).empty());
  // Created later, it is read at the next call.
  std::ofstream(dir / "absent.json") << "[[9,\"zoom\"]]";
  EXPECT_EQ(source.processes().value(), (std::vector<Proc>{{9, "zoom"}}));
}

TEST_F(SnapshotFile, UnreadableOrBrokenFilesFailProcessesAndGiveNoTitles) {
  SnapshotFileSource folder(dir);  // a folder cannot be read as a file
  auto r = folder.processes();
  ASSERT_FALSE(r.ok());
  // 21 is EISDIR on Linux.
  EXPECT_NE(r.error().find("(os error 21)"), std::string::npos) << r.error();

  // Only the outer closing brace is missing; the complete titles array before it is still not
  // used.
  write(R"({"processes":[[1,"zoom.exe"]],"titles":["Google Meet"])");
  SnapshotFileSource broken(path);
  auto b = broken.processes();
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().find("line 1, column"), std::string::npos) << b.error();
  EXPECT_TRUE(broken.window_titles({}).empty());
}
