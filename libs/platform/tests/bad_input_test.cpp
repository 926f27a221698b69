// Reading what a user or the environment names, and JSON from outside: never blocks, never reads
// without bound, never recurses without bound; errors stay short.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/json_limits.h"
#include "platform/utf8.h"
#include "test_support/temp_dir.h"

namespace fs = std::filesystem;
using platform::files::ReadError;
using platform::files::read_regular_file;

namespace {
using test_support::TempDir;

void write_raw(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}
}  // namespace

TEST(BoundedRead, ReadsARegularFileWithinItsLimit) {
  TempDir t;
  write_raw(t.path() / "f", "hello");
  auto r = read_regular_file(t.path() / "f", 5, "a test file");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r.value(), "hello");
  // A link to a regular file is followed.
  fs::create_symlink(t.path() / "f", t.path() / "link");
  EXPECT_EQ(read_regular_file(t.path() / "link", 100).value(), "hello");
}

TEST(BoundedRead, RefusesWhatIsNotARegularFileOrTooLarge) {
  TempDir t;
  write_raw(t.path() / "big", std::string(4097, 'x'));
  ASSERT_EQ(::mkfifo((t.path() / "fifo").c_str(), 0600), 0);
  fs::create_directories(t.path() / "folder");
  struct Case {
    fs::path path;
    ReadError::Kind kind;
    std::string text;
  } cases[] = {
      {t.path() / "missing", ReadError::Kind::Missing, (t.path() / "missing").string() + ": No such file or directory"},
      {t.path() / "big", ReadError::Kind::TooLarge,
       (t.path() / "big").string() + ": larger than 4 KiB, the limit for a test file"},
      {"/dev/zero", ReadError::Kind::NotRegular, "/dev/zero: not a regular file"},
      {t.path() / "folder", ReadError::Kind::NotRegular, (t.path() / "folder").string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    auto r = read_regular_file(c.path, 4096, "a test file");
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path;
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST(BoundedRead, AFifoWithoutAWriterAnswersAtOnce) {
  TempDir t;
  const fs::path fifo = t.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pending = std::async(std::launch::async, [&] { return read_regular_file(fifo, 1 << 20); });
  if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Release the blocked reader so the test can end, then fail.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    FAIL() << "reading a FIFO blocked";
  }
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ReadError::Kind::NotRegular);
  EXPECT_EQ(platform::files::read_file(fifo).error(), fifo.string() + ": not a regular file");
}

TEST(BoundedRead, SizeTexts) {
  EXPECT_EQ(platform::files::size_text(4ull << 20), "4 MiB");
  EXPECT_EQ(platform::files::size_text(512ull << 10), "512 KiB");
  EXPECT_EQ(platform::files::size_text(3ull << 30), "3 GiB");
  EXPECT_EQ(platform::files::size_text(1000), "1000 bytes");
}

TEST(SafeReplaceThroughLink, ReplacesTheRealFileInItsOwnFolder) {
  TempDir t;
  fs::create_directories(t.path() / "dotfiles");
  fs::create_directories(t.path() / "config");
  write_raw(t.path() / "dotfiles" / "real.toml", "old");
  // A relative link, as dotfile managers make, through a second link.
  fs::create_symlink("../dotfiles/real.toml", t.path() / "config" / "hop");
  fs::create_symlink("hop", t.path() / "config" / "settings.toml");
  platform::files::WriteOptions follow;
  follow.follow_links = true;
  auto r = platform::files::write_file_atomic(t.path() / "config" / "settings.toml", "new", follow);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(fs::is_symlink(t.path() / "config" / "settings.toml"));
  EXPECT_EQ(platform::files::read_file(t.path() / "dotfiles" / "real.toml").value(), "new");
  // Nothing left beside either the link or the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path() / "dotfiles"), fs::directory_iterator{}), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path() / "config"), fs::directory_iterator{}), 2);
  // Without the option a link is still refused.
  auto refused = platform::files::write_file_atomic(t.path() / "config" / "settings.toml", "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("symbolic link"), std::string::npos);
  // A loop is an error, not a hang.
  fs::create_symlink("b", t.path() / "a");
  fs::create_symlink("a", t.path() / "b");
  auto loop = platform::files::write_file_atomic(t.path() / "a", "x", follow);
  ASSERT_FALSE(loop.ok());
  EXPECT_NE(loop.error().find("Too many levels of symbolic links"), std::string::npos) << loop.error();
}

TEST(JsonDepth, RefusesDeepDocumentsBeforeParsing) {
  EXPECT_FALSE(platform::json::depth_error(nested(128)));
  EXPECT_FALSE(platform::json::depth_error(nested(64, '{', '}')));
  EXPECT_EQ(platform::json::depth_error(nested(129)), "JSON nested deeper than 128 levels");
  // Brackets inside strings, escaped quotes included, do not count.
  EXPECT_FALSE(platform::json::depth_error("[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"]"));
  EXPECT_TRUE(platform::json::depth_error("[\"\\\\\"" + nested(200) + "]"));
  // Deep enough to overflow a recursive writer: refused, and fast.
  auto r = platform::json::parse("{\"meta\":" + nested(100000) + "}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "JSON nested deeper than 128 levels");
  EXPECT_EQ(platform::json::parse("{\"a\":[1,{\"b\":2}]}").value()["a"][1]["b"], 2);
}

TEST(JsonDepth, ParseErrorsQuoteOnlyAnExcerpt) {
  // The parser's own message repeats the unfinished token: the whole 10 MB string here.
  auto r = platform::json::parse("[\"" + std::string(10 << 20, 'x'));
  ASSERT_FALSE(r.ok());
  EXPECT_LE(r.error().size(), platform::utf8::kExcerptBytes + 3);
  EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
}

TEST(ServiceErrorMessage, OnlyTheErrorObjectsMessage) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"error":{"message":"Invalid API key","type":"auth"}})", "Invalid API key"},
      {R"({"error":{"message":""}})", ""},
      {R"({"error":"quota"})", std::nullopt},
      {R"({"error":{"message":42}})", std::nullopt},
      {R"({"detail":"not found"})", std::nullopt},
      {R"(["error"])", std::nullopt},
      {"<html>Bad Gateway</html>", std::nullopt},
      {"{\"error\":" + nested(200) + "}", std::nullopt},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(platform::json::service_error_message(body), want) << body;
}

TEST(Utf8Excerpt, CutsOnACharacterBoundary) {
  using platform::utf8::cut_bytes;
  const std::string cjk = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";  // three 3-byte characters
  EXPECT_EQ(cut_bytes(cjk, 9), cjk);
  EXPECT_EQ(cut_bytes(cjk, 8), cjk.substr(0, 6));
  EXPECT_EQ(cut_bytes(cjk, 7), cjk.substr(0, 6));
  EXPECT_EQ(cut_bytes(cjk, 6), cjk.substr(0, 6));
  EXPECT_EQ(cut_bytes(cjk, 2), "");
  EXPECT_EQ(cut_bytes("abc", 2), "ab");
  EXPECT_EQ(platform::utf8::excerpt("short"), "short");
  EXPECT_EQ(platform::utf8::excerpt(cjk, 4), cjk.substr(0, 3) + "\xE2\x80\xA6");
  EXPECT_TRUE(platform::utf8::valid(platform::utf8::excerpt(std::string(1000, 'a') + cjk + cjk, 1001)));
}
