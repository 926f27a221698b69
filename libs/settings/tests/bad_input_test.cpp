// Settings files that are damaged or are not files at all: a clear error, never a crash, a hang
// or unbounded memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "settings/settings.h"
#include "test_support/temp_dir.h"

namespace settings {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

std::string dotted_key(std::size_t parts) {
  std::string key = "a";
  for (std::size_t i = 1; i < parts; ++i) key += ".a";
  return key;
}

TEST(SettingsNesting, DeepDocumentsAreRefusedBeforeParsing) {
  // 20,000 parts overflowed the parser's stack.
  auto deep = decode_settings(dotted_key(20000) + " = 1\n");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().rfind("TOML parse error at line 1, column 256\n", 0), 0u) << deep.error().substr(0, 300);
  EXPECT_NE(deep.error().find("keys and tables nest deeper than 128 levels"), std::string::npos);
  EXPECT_LT(deep.error().size(), 1000u);

  struct Case {
    std::string doc;
    bool refused;
  } cases[] = {
      {dotted_key(128) + " = 1\n", false},
      {dotted_key(129) + " = 1\n", true},
      {"[" + dotted_key(100) + "]\n" + dotted_key(28) + " = 1\n", false},
      {"[" + dotted_key(100) + "]\n" + dotted_key(29) + " = 1\n", true},
      {"[[" + dotted_key(129) + "]]\n", true},
      {"x = " + std::string(127, '[') + std::string(127, ']') + "\n", false},
      {"x = " + std::string(128, '[') + std::string(128, ']') + "\n", true},
      {"x = {a = {b = {c = 1}}}\n", false},
      {[] {
         std::string s = "x = ";
         for (int i = 0; i < 200; ++i) s += "{a.b = ";
         return s + "1" + std::string(200, '}') + "\n";
       }(),
       true},
      // Dots and brackets inside strings and comments do not nest.
      {"\"" + dotted_key(500) + "\" = '" + std::string(500, '[') + "' # " + dotted_key(500) + "\n" +
           "y = \"\"\"" + std::string(500, '{') + "\n" + dotted_key(500) + "\"\"\"\n",
       false},
  };
  for (const auto& c : cases) {
    auto e = toml_nesting_error(c.doc);
    EXPECT_EQ(e.has_value(), c.refused) << c.doc.substr(0, 120);
  }
}

TEST(SettingsNesting, TheFileItselfLoadsOrNotWithoutACrash) {
  TempDir t;
  const fs::path p = t.path() / "settings.toml";
  std::ofstream(p) << dotted_key(20000) << " = 1\n";
  auto r = load_settings(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, SettingsError::Kind::Parse);
}

TEST(SettingsDocument, NonAsciiCharactersWhereTheParserChecksForSpaceDoNotCrash) {
  // The parser's character tables reached an "unreachable" branch for these.
  for (std::string doc : {"x = 1\xC3\xA9\n", "profiles = []\nactiva.a\xCD\x9E = 1\n",
                          "caf\xC3\xA9 = 1\n", "x = \"\"\"a\\\n  \xD0\x96\"\"\"\n", "x = [1,\xE2\xB4\x80]\n"}) {
    auto r = decode_settings(doc);
    if (!r.ok()) EXPECT_EQ(r.error().rfind("TOML parse error at line", 0), 0u) << r.error();
  }
  // A Unicode bare key (TOML 1.1) is an unknown key like any other.
  EXPECT_EQ(decode_settings("caf\xC3\xA9 = 1\nmeeting_detect = true\n").value().meeting_detect, true);
}

TEST(SettingsDocument, ControlCharactersAreRefusedBeforeParsing) {
  // A NUL in a table heading tripped an assertion inside the parser.
  auto r = decode_settings(std::string("[\0\0[profiles]]\nid = \"x\"\n", 20));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("TOML parse error at line 1, column 2\n", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("control character U+0000 is not allowed"), std::string::npos) << r.error();
  EXPECT_FALSE(decode_settings("# bell \x07\nx = 1\n").ok());
  EXPECT_FALSE(decode_settings("x = \"del \x7F\"\n").ok());
  EXPECT_TRUE(decode_settings("x = \"tab\there\"\r\nmeeting_detect = true\r\n").ok());
}

TEST(SettingsDocument, MalformedHeadingsAndKeysAreParseErrors) {
  // These stopped the parser on an internal assertion instead of an error.
  for (const char* doc : {"[/]\n", "[//u -chat\"\n", "[[/]]\n", "a.[b] = 1\n", "[a]\n/ = 1\n"}) {
    auto r = decode_settings(doc);
    ASSERT_FALSE(r.ok()) << doc;
    EXPECT_EQ(r.error().rfind("TOML parse error at line", 0), 0u) << r.error();
  }
}

TEST(SettingsFile, AFifoIsRefusedWithoutWaiting) {
  TempDir t;
  const fs::path fifo = t.path() / "settings.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pending = std::async(std::launch::async, [&] { return load_settings(fifo); });
  if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    FAIL() << "loading settings from a FIFO blocked";
  }
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "settings file: " + fifo.string() + ": not a regular file");
  // A save does not wait on it either, and leaves it in place.
  auto saved = std::async(std::launch::async, [&] { return save_settings(default_settings(), fifo); });
  ASSERT_EQ(saved.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(saved.get().ok());
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST(SettingsFile, DevicesAndHugeFilesAreRefusedByTheirLimit) {
  TempDir t;
  auto zero = load_settings("/dev/zero");
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "settings file: /dev/zero: not a regular file");

  const fs::path big = t.path() / "settings.toml";
  {
    std::ofstream out(big);
    out << "# " << std::string(kMaxSettingsFileBytes, 'x') << "\n";
  }
  auto r = load_settings(big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "settings file: " + big.string() + ": larger than 4 MiB, the limit for a settings file");
}

TEST(SettingsFile, AnErrorOnAHugeLineQuotesOnlyAroundTheFault) {
  // Within the size limit, one 3 MB line with a syntax error in its middle.
  std::string line = "x = \"" + std::string(1500000, 'a') + "\" ! \"" + std::string(1500000, 'b') + "\"";
  auto r = decode_settings(line + "\n");
  ASSERT_FALSE(r.ok());
  EXPECT_LT(r.error().size(), 1000u) << r.error().size();
  EXPECT_EQ(r.error().rfind("TOML parse error at line 1, column 1500008\n", 0), 0u) << r.error().substr(0, 200);
  // The marker still sits under the offending character of the excerpt.
  const std::string& e = r.error();
  std::size_t quoted = e.find("1 | ");
  std::size_t marker = e.find("  | ", quoted);
  ASSERT_NE(quoted, std::string::npos);
  ASSERT_NE(marker, std::string::npos);
  std::string src = e.substr(quoted + 4, e.find('\n', quoted) - quoted - 4);
  std::size_t caret_col = e.find('^', marker) - (marker + 4);  // characters before the caret
  // Count characters of the excerpt up to the caret's column: the ellipsis is one character.
  std::size_t byte = 0;
  for (std::size_t chars = 0; chars < caret_col; ++chars) byte += (static_cast<unsigned char>(src[byte]) >= 0xE0) ? 3 : 1;
  EXPECT_EQ(src[byte], '!') << src;
}

}  // namespace
}  // namespace settings
