// save_text_file into a temporary Downloads folder, and the open_external allow-list.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "app/app.h"
#include "app/fake_ports.h"
#include "files_links.h"
#include "updates.h"

using namespace desktop;
namespace fs = std::filesystem;

namespace {

// Checks text saving and link opening at two levels: directly on the functions that clean file
// names and judge addresses, and through the application's commands with JSON arguments. Each
// fixture test builds its own App over fake ports and its own temporary directory, then sends
// commands with call(); save() adds success checks and reduces the reply to a file name. The
// download folder is passed in the process-wide variable CVL_DOWNLOAD_DIR, so it must be set
// before a save, and SetUp points it at a fresh path for every test.
class FilesLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs and neighbouring tests out of each
    // other's files.
    dir = fs::temp_directory_path() /
          ("vq-files-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    // Neither level is created here, so the first successful save has to make both folders itself.
    downloads = dir / "Downloads" / "nested";
    ::setenv("CVL_DOWNLOAD_DIR", downloads.c_str(), 1);
    opener = std::make_shared<platform::FakeOpener>();
    app = std::make_unique<App>(std::make_shared<FakeWindow>(), std::make_shared<FakeAppPort>());
    app->opener = opener;
  }
  void TearDown() override { fs::remove_all(dir); }

  // The callback writes into a local by reference, so this suits only commands that reply before
  // invoke returns. The text is raw JSON: a string reply still carries its quotes.
  std::pair<bool, std::string> call(const std::string& name, const ipc::Json& args) {
    std::pair<bool, std::string> out;
    EXPECT_TRUE(app->commands().invoke(name, args.dump(), [&](bool ok, std::string text) { out = {ok, text}; }));
    return out;
  }
  std::string save(const std::string& name, const std::string& contents = "text") {
    auto [ok, text] = call("save_text_file", {{"fileName", name}, {"contents", contents}});
    EXPECT_TRUE(ok) << text;
    return fs::path(ipc::Json::parse(text).get<std::string>()).filename().string();
  }

  fs::path dir, downloads;
  std::shared_ptr<platform::FakeOpener> opener;
  std::unique_ptr<App> app;
};

// Binary mode keeps "\r\n" as two bytes for exact comparison. A file that cannot be opened also
// reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(TextFileNames, CleanedTrimmedAndGivenTxt) {
  // The dotted cases pin the order of trimming: spaces go first, then dots, once each. " . . "
  // becomes ". .", then a single space, which is kept and gives " .txt"; " ... " becomes "..." and
  // then nothing, so the default name steps in. An existing extension counts in either letter
  // case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"notes: 1/2?.txt", "notes_ 1_2_.txt"},
      {"report", "report.txt"},
      {"Report.TXT", "Report.TXT"},
      {"archive.tar", "archive.tar.txt"},
      {"", "velquin.txt"},
      {"   ", "velquin.txt"},
      {"...", "velquin.txt"},
      {" ... ", "velquin.txt"},
      {" . . ", " .txt"},
      {"a\tb\u0085c", "a_b_c"
                      ".txt"},
      {"Übersicht ñ", "Übersicht ñ.txt"},
      {"<>:\"/\\|?*", "_________.txt"},
      {"..\\..\\etc/passwd", "_.._etc_passwd.txt"},
      {std::string(200, 'x'), std::string(150, 'x') + ".txt"},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(text_file_name(in), out) << in;
  // At most 150 characters and 200 bytes, cut between characters: two-byte letters stop at
  // 100, three-byte CJK characters at 66, a four-byte emoji after a lone ASCII letter at 50.
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  EXPECT_EQ(text_file_name(repeat("\u00e9", 200)), repeat("\u00e9", 100) + ".txt");
  // 66 × 3 = 198 bytes; a 67th character would make 201. The added ".txt" is outside the limit.
  EXPECT_EQ(text_file_name(repeat("\u65e5", 84)), repeat("\u65e5", 66) + ".txt");
  // 1 + 49 × 4 = 197 bytes, and one more emoji would make 201. The odd first byte shows that the
  // cut does not depend on the limit being a multiple of the character size.
  EXPECT_EQ(text_file_name("a" + repeat("\U0001F600", 60)), "a" + repeat("\U0001F600", 49) + ".txt");
  EXPECT_EQ(text_file_name(repeat("a\u00e9", 60)), repeat("a\u00e9", 60) + ".txt");  // 180 bytes: whole
}

TEST_F(FilesLinks, LongNamesInWideScriptsStillSave) {
  // 84 CJK characters were kept whole (252 bytes) and the file system refused the name.
  std::string cjk;
  // 84 × 3 = 252 bytes would fit the usual 255-byte limit alone, but ".txt" brings the name to
  // 256.
  for (int i = 0; i < 84; ++i) cjk += "\u65e5";
  const std::string first = save(cjk, "x");
  const std::string second = save(cjk, "y");
  EXPECT_LE(first.size(), 255u);
  EXPECT_EQ(read(downloads / first), "x");
  EXPECT_EQ(read(downloads / second), "y");
  // Drops the four characters of ".txt" and puts the number before the extension: the shortened
  // stem is not cut again to make room.
  EXPECT_EQ(second, first.substr(0, first.size() - 4) + " (1).txt");
}

TEST_F(FilesLinks, SavesUnderFreeNamesAndCreatesTheFolder) {
  EXPECT_EQ(save("notes: 1/2?.txt", "line1\r\nline2"), "notes_ 1_2_.txt");
  EXPECT_EQ(read(downloads / "notes_ 1_2_.txt"), "line1\r\nline2");
  // The cleaned name is what gets numbered, starting at 1 for the second file.
  EXPECT_EQ(save("notes: 1/2?.txt"), "notes_ 1_2_ (1).txt");
  EXPECT_EQ(save("notes: 1/2?.txt"), "notes_ 1_2_ (2).txt");
  EXPECT_EQ(save("archive.tar"), "archive.tar.txt");
  EXPECT_EQ(save("archive.tar"), "archive.tar (1).txt");
  EXPECT_EQ(save("Report.TXT"), "Report.TXT");
  // The number goes before the extension, whose capitals survive.
  EXPECT_EQ(save("Report.TXT"), "Report (1).TXT");
  // A folder or a dangling link at the name counts as taken and is never written through.
  fs::create_directory(downloads / "taken.txt");
  // The link's target does not exist, so a check that follows links would take the name for free
  // and the write would create outside.txt.
  fs::create_symlink(dir / "outside.txt", downloads / "link.txt");
  EXPECT_EQ(save("taken"), "taken (1).txt");
  EXPECT_EQ(save("link", "secret"), "link (1).txt");
  EXPECT_FALSE(fs::exists(dir / "outside.txt"));
  // The full path comes back.
  auto [ok, text] = call("save_text_file", {{"fileName", "p"}, {"contents", ""}});
  EXPECT_EQ(ipc::Json::parse(text).get<std::string>(), (downloads / "p.txt").string());
  EXPECT_EQ(read(downloads / "p.txt"), "");
}

// A saved transcript or answer is the user's alone, and so is a folder made for it, whatever
// the process's default mode.
TEST_F(FilesLinks, SavedTextAndTheFolderMadeForItAreTheUsersAlone) {
  // Under this mask, ordinary creation modes would give 0644 and 0755, so the strict modes below
  // must come from the save itself. The mask belongs to the whole process and is put back.
  const mode_t old = ::umask(022);
  save("transcript", "the launch date is secret");
  ::umask(old);
  EXPECT_EQ(fs::status(downloads / "transcript.txt").permissions(), fs::perms(0600));
  for (const auto& folder : {downloads, downloads.parent_path()}) {
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
  }
}

TEST_F(FilesLinks, FailuresNameTheFolderOrFile) {
  ::unsetenv("CVL_DOWNLOAD_DIR");
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  auto [ok, text] = call("save_text_file", {{"fileName", "a"}, {"contents", "b"}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, R"("there is no Downloads folder")");

  fs::create_directories(dir);
  // A regular file in the middle of the path makes creating the folder fail for root too.
  std::ofstream(dir / "file") << "x";
  ::setenv("CVL_DOWNLOAD_DIR", (dir / "file" / "sub").c_str(), 1);
  std::tie(ok, text) = call("save_text_file", {{"fileName", "a"}, {"contents", "b"}});
  EXPECT_FALSE(ok);
  // rfind with position 0 tests for a prefix, leaving the system's own wording after the colon
  // open.
  EXPECT_EQ(ipc::Json::parse(text).get<std::string>().rfind("cannot create " + (dir / "file" / "sub").string() + ": ", 0), 0u)
      << text;

  if (::geteuid() != 0) {  // permissions do not stop root
    // Mode 0500 allows entering the folder but not adding files. Write permission is restored
    // afterwards so that TearDown can delete the contents.
    fs::create_directories(dir / "ro");
    ::chmod((dir / "ro").c_str(), 0500);
    ::setenv("CVL_DOWNLOAD_DIR", (dir / "ro").c_str(), 1);
    std::tie(ok, text) = call("save_text_file", {{"fileName", "a"}, {"contents", "b"}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(ipc::Json::parse(text).get<std::string>().rfind("cannot write " + (dir / "ro" / "a.txt").string() + ": ", 0), 0u);
    ::chmod((dir / "ro").c_str(), 0700);
  }
  std::tie(ok, text) = call("save_text_file", {{"fileName", "a"}});
  EXPECT_EQ(text, R"("invalid args `contents` for command `save_text_file`: command save_text_file missing required key contents")");
}

// A release source that is not the site adds its download pages, and nothing else of it.
TEST(LinkPolicyTest, ReleaseSourceAddsOnlyItsDownloadPages) {
  // The release source has a path of its own, so its pages begin at /velquin/download, while
  // /download on the same host stays refused.
  const LinkPolicy policy{"https://site.test", "https://code.test/velquin", {}, "https://updates.test/velquin"};
  for (const char* url : {"https://updates.test/velquin/download", "https://updates.test/velquin/download/0.2.0/setup.exe",
                          "https://site.test/download"}) {
    EXPECT_TRUE(is_allowed_link(policy, url)) << url;
  }
  for (const char* url : {"https://updates.test/velquin", "https://updates.test/velquin/privacy",
                          "https://updates.test/velquin/download/../x", "https://updates.test/download",
                          "https://updates.test/velquinx/download"}) {
    EXPECT_FALSE(is_allowed_link(policy, url)) << url;
  }
  // With no release source, appending "/download" to the empty text must not turn a bare path into
  // an allowed address.
  EXPECT_FALSE(is_allowed_link(LinkPolicy{"https://site.test", "https://code.test/velquin", {}, ""}, "/download"));
}

TEST_F(FilesLinks, OpenExternalAllowsOnlyListedAddresses) {
  const std::string site = site_address();
  const std::string project = project_page_address();
  ASSERT_EQ(site.rfind("https://", 0), 0u);
  app->is_license_link = [](const std::string& url) { return url == "https://licenses.test/whisper/LICENSE"; };
  const std::vector<std::string> allowed = {
      site,
      site + "/",
      site + "/privacy",
      site + "/terms",
      site + "/security",
      site + "/copyright",
      site + "/download",
      site + "/download/",
      site + "/download/release-0.2.0/setup.exe",
      project,
      project + "#readme",
      project + "/releases",
      // Dots that are not whole segments, or that sit in the query or fragment, stay where they are.
      project + "/releases/tag/v0.2.0",
      project + "/blob/main/.github/...md",
      project + "/search?q=../..",
      project + "#../..",
      "https://licenses.test/whisper/LICENSE",
  };
  // Fixed pages match exactly, so a trailing slash or a capital is refused, and project + "x"
  // shows that the prefix must end at a separator. The literals "\x01" "b" are split because b is
  // a hex digit and would otherwise join the escape.
  const std::vector<std::string> refused = {
      site + "/privacy/",
      site + "/Terms",
      site + "/download/a/",
      site + "/download//a",
      site + "/blog",
      site + "/download/../etc",
      project + "/a b",
      project + "/a\"b",
      project + "/a<b",
      project + "/a\x01" "b",
      project + "/a\x7f" "b",
      project + "/a\u00a0b",
      project + "x",
      // Dot segments, which a browser resolves to other pages of the host, in every spelling.
      project + "/../../other/repo",
      project + "/..",
      project + "/.",
      project + "/releases/../../../other",
      project + "/%2e%2e/%2e%2e/other/repo",
      project + "/%2E%2E/x",
      project + "/.%2e/x",
      project + "/%2e./x",
      project + "/%2e",
      project + "/a/./b",
      project + "/..\\..\\other",
      project + "/a\\..",
      project + "/..?tab=readme",
      project + "/..#readme",
      "https://evil.test/",
      "file:///etc/passwd",
      "https://licenses.test/whisper/LICENSE2",
      "",
  };
  for (const auto& url : allowed) {
    auto [ok, text] = call("open_external", {{"url", url}});
    EXPECT_TRUE(ok) << url << " " << text;
    EXPECT_EQ(text, "null");
  }
  // Comparing the whole list proves that each address reached the opener once, in order and
  // unaltered.
  EXPECT_EQ(opener->opened(), allowed);
  for (const auto& url : refused) {
    auto [ok, text] = call("open_external", {{"url", url}});
    EXPECT_FALSE(ok) << url;
    EXPECT_EQ(text, R"("that address is not allowed")") << url;
  }
  // An unchanged count shows that refused addresses never got as far as the opener.
  EXPECT_EQ(opener->opened().size(), allowed.size());

  // The address is an allowed one, so this error can only come from the opener, and its text is
  // passed on as the reply.
  opener->set_failure("no handler for https");
  auto [ok, text] = call("open_external", {{"url", site}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, R"("no handler for https")");
}
