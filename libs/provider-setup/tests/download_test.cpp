/*
 * Exercises download_verified and its URL helpers against real loopback servers, so requests,
 * redirects, broken bodies and stalls pass through actual sockets. The fixture gives each test its
 * own server, temporary folder, job and destination; get() runs one download with them, and the
 * job's handle then shows progress while its cancel flag can stop the transfer. A recurring check
 * is that a failed download leaves the earlier destination file untouched and no other entry
 * beside it. Tests that download more than once share one job, so byte counts there are compared
 * with an earlier snapshot, not with zero.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "provider_setup/install/download.h"
#include "provider_setup/url.h"
#include "support.h"

using namespace provider_setup;
using namespace provider_setup::install;
using ps_test::ReleaseServer;
using ps_test::Served;
using ps_test::TempDir;

namespace {

// The argument is what the free-space probe reports. With nullopt the amount is unknown, and
// downloads still go ahead, as the success tests show; passing 1 << 40 simulates a disk with 1024
// GB free.
DownloadOptions options(std::optional<std::uint64_t> free = std::nullopt) {
  DownloadOptions o;
  // Captures by value because the probe is called after this function has returned, when a
  // reference to the parameter would dangle.
  o.free_space = [free](const std::filesystem::path&) { return free; };
  // A hang guard only: a starved machine can leave the loopback server silent for seconds. The stall tests set
  // their own limit.
  o.stall_time = std::chrono::seconds(120);
  return o;
}

// Members are initialised in declaration order, so dir has to stay above dest, which is built from
// its path. The "sub" folder is not created here; tests that place a file or list the folder
// before a download rely on something else having made it.
struct DownloadFixture : ::testing::Test {
  ReleaseServer server;
  TempDir dir;
  // The total starts at 0, which BodyWithoutLengthIsStillVerified relies on to see that a body
  // without a length leaves it alone.
  JobContext job = job_new("Starting", 0);
  std::filesystem::path dest = dir.path() / "sub" / "model.bin";
  // 700,004 bytes. The distinct ending means that losing the last bytes changes the content and
  // not just the length.
  std::string bytes = std::string(700'000, 'x') + "tail";

  InstallResult<std::uint64_t> get(const std::string& url, std::optional<std::string> digest,
                                   const DownloadOptions& o = options()) {
    return download_verified(url, dest, digest, job, o);
  }
  // No temporary file is left beside the destination.
  bool only_destination_left() {
    // The iterator throws if the parent folder does not exist, so call this only once a download
    // or write_file has made it. Subfolders count as leftovers too, but their contents are not
    // visited.
    for (auto& e : std::filesystem::directory_iterator(dest.parent_path())) {
      if (e.path() != dest) return false;
    }
    return true;
  }
};

}  // namespace

TEST(Hosts, AllowListTable) {
  const std::pair<const char*, bool> cases[] = {
      {"https://github.com/ggml-org/llama.cpp/releases/download/b1/x.zip", true},
      {"https://objects.githubusercontent.com/x", true},
      {"https://release-assets.githubusercontent.com/x", true},
      {"https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin", true},
      {"https://cas-bridge.xethub.hf.co/x", true},
      {"https://HuggingFace.CO/x", true},
      {"https://hf.co/x", false},
      {"https://evilhf.co/x", false},
      {"https://github.com.evil.example/x", false},
      {"https://github.com@evil.example/x", false},  // user information: the host is evil.example
      {"https://user@github.com/x", false},
      {"http://github.com/x", false},
      {"http://127.0.0.1:8080/x", true},
      {"http://localhost/x", true},
      {"http://127.0.0.2/x", false},
      {"https://127.0.0.1/x", false},
      {"ftp://github.com/x", false},
      {"github.com/x", false},
      {"https://", false},
      {"https://github.com\\@evil.example/x", false},
  };
  for (auto [url, allowed] : cases) EXPECT_EQ(asset_host_allowed(url), allowed) << url;
}

TEST(Hosts, ExtractHostAndResolveLocation) {
  // User information, port, path, query and fragment are all dropped and the host is lowercased,
  // so the result can be compared directly with lowercase names.
  EXPECT_EQ(extract_host("https://u:p@GitHub.com:443/x?y#z"), "github.com");
  EXPECT_EQ(extract_host("http://127.0.0.1:8080"), "127.0.0.1");
  // Without a scheme there is no host to extract, so the result is empty instead of a guess from
  // the first path segment.
  EXPECT_FALSE(extract_host("github.com/x"));
  // Relative references resolve as RFC 3986 says and keep the port.
  EXPECT_EQ(resolve_location("http://127.0.0.1:8080/a/b?q", "/c"), "http://127.0.0.1:8080/c");
  // A relative path replaces the last segment of the base: "c" against /a/b gives /a/c.
  EXPECT_EQ(resolve_location("http://127.0.0.1:8080/a/b", "c"), "http://127.0.0.1:8080/a/c");
  // A reference starting with // brings its own host and takes only the scheme, here https, from
  // the base.
  EXPECT_EQ(resolve_location("https://github.com/a", "//objects.githubusercontent.com/f"),
            "https://objects.githubusercontent.com/f");
  EXPECT_EQ(resolve_location("https://github.com/a", "https://huggingface.co/m"), "https://huggingface.co/m");
}

TEST_F(DownloadFixture, VerifiedFileLandsAndReportsProgress) {
  server.set_asset("m.bin", {bytes});
  // The digest is passed in upper case to show that the comparison ignores the case of the hex
  // digits.
  std::string upper = ps_test::sha256_hex(bytes);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = get(server.dl("m.bin"), upper);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, bytes.size());
  EXPECT_EQ(ps_test::read_file(dest), bytes);
  auto s = job.handle->snapshot();
  EXPECT_EQ(s.done_bytes, bytes.size());
  EXPECT_EQ(s.total_bytes, bytes.size());
  EXPECT_TRUE(only_destination_left());
  auto req = server.requests().back();
  EXPECT_EQ(req.header("user-agent"), "Velquin");
}

TEST_F(DownloadFixture, FailuresLeaveTheOldFileAndNoTemporaryFile) {
  struct Case {
    const char* name;
    Served served;
    std::string digest;
    DownloadOptions opts;
    std::string message;
  };
  const std::string good = ps_test::sha256_hex(bytes);
  // Each row fails for one reason. An empty message means that the text is not compared in the
  // loop; the number-carrying texts are checked after it with assets whose figures are easy to
  // follow.
  std::vector<Case> cases = {
      {"wrong", {bytes}, ps_test::sha256_hex("other"), options(),
       "The downloaded file does not match its published checksum, so it was discarded."},
      {"short", {bytes, Served::Mode::CutShort}, good, options(), ""},
      {"gone", {"", Served::Mode::Status, 404}, good, options(), "The download server answered HTTP 404."},
      {"huge", {"", Served::Mode::HugeLength}, good, options(std::uint64_t{1} << 40), ""},
      {"nolen", {std::string(3'000'000, 'y'), Served::Mode::NoLength}, ps_test::sha256_hex(std::string(3'000'000, 'y')), [] {
         // The digest in this row is correct and no length is announced, so only the count of
         // received bytes against expected_size can end the download.
         auto o = options();
         o.expected_size = 1000;
         return o;
       }(), "The download server sent more than the expected 1000 bytes, so the download was stopped."},
      {"toolong", {bytes}, good, [this] {
         auto o = options();
         // One byte below the real size, 700,003 against 700,004, so a mismatch of a single byte
         // is enough to fail.
         o.expected_size = bytes.size() - 1;
         return o;
       }(), ""},
  };
  for (auto& c : cases) {
    // Rewritten for every case, so a file damaged by one case cannot affect the result of the
    // next.
    ps_test::write_file(dest, "old model");
    server.set_asset(c.name, c.served);
    auto r = get(server.dl(c.name), c.digest, c.opts);
    ASSERT_FALSE(r) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
    EXPECT_EQ(ps_test::read_file(dest), "old model") << c.name;
    EXPECT_TRUE(only_destination_left()) << c.name;
  }
  // The texts that carry numbers.
  auto longer = options();
  // Sizes in the message are whole units of 1,048,576 bytes, rounded down: 3,000,000 becomes 2 MB
  // and 2,000,000 becomes 1 MB.
  longer.expected_size = 2'000'000;
  server.set_asset("longer", {std::string(3'000'000, 'l')});
  // The earlier cases used the same job and may have moved its counter, hence a snapshot to
  // compare with.
  const auto done_before = job.handle->snapshot().done_bytes;
  EXPECT_EQ(get(server.dl("longer"), good, longer).error().message(),
            "The download server announced 2 MB instead of the expected 1 MB, so the download was not started.");
  EXPECT_EQ(job.handle->snapshot().done_bytes, done_before);  // not a byte of it was taken
  EXPECT_TRUE(only_destination_left());
  server.set_asset("short2", {"abc", Served::Mode::CutShort});
  // Three bytes arrive of 103 announced: in CutShort mode the server promises 100 more than it
  // sends.
  EXPECT_EQ(get(server.dl("short2"), good).error().message(), "The download was cut short (3 of 103 bytes).");
  // Reuses the "huge" asset that the loop registered on this server.
  EXPECT_EQ(get(server.dl("huge"), good, options(std::uint64_t{1} << 40)).error().message(),
            "Not enough free disk space: 838190.6 GB needed, 1024.0 GB free.");
}

TEST_F(DownloadFixture, TemporaryFilesOfAKilledDownloadGoAtTheNextStart) {
  const auto folder = dest.parent_path();
  std::filesystem::create_directories(folder);
  // What a killed download of this file left, one a running download holds, and files that are
  // not this destination's temporary files.
  ps_test::write_file(folder / ".model-a1B2c3.part", "half of an old try");
  ps_test::write_file(folder / ".model-zzzzzz.part", "in use");
  // flock belongs to the open file description, so this separate descriptor conflicts with one the
  // downloader opens, even within the same process. It must stay open until the checks are done,
  // since closing it releases the lock.
  const int held = ::open((folder / ".model-zzzzzz.part").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // Belongs to a destination with the stem "model.en". Its name starts with ".model." and not
  // ".model-", so the cleanup for model.bin must pass over it.
  ps_test::write_file(folder / ".model.en-a1B2c3.part", "another file's");
  ps_test::write_file(folder / ".model-a1B2c3.part.keep", "not a temporary file");
  // "folder" has six characters like the random part of a real temporary name, so the name alone
  // does not rule this entry out; being a directory does.
  std::filesystem::create_directories(folder / ".model-folder.part");
  server.set_asset("m.bin", {bytes});
  ASSERT_TRUE(get(server.dl("m.bin"), ps_test::sha256_hex(bytes)));
  EXPECT_FALSE(std::filesystem::exists(folder / ".model-a1B2c3.part"));
  for (const char* kept : {".model-zzzzzz.part", ".model.en-a1B2c3.part", ".model-a1B2c3.part.keep", ".model-folder.part"}) {
    EXPECT_TRUE(std::filesystem::exists(folder / kept)) << kept;
  }
  EXPECT_EQ(ps_test::read_file(dest), bytes);
  ::close(held);
}

TEST_F(DownloadFixture, BodyWithoutLengthIsStillVerified) {
  server.set_asset("m.bin", {bytes, Served::Mode::NoLength});
  auto r = get(server.dl("m.bin"), ps_test::sha256_hex(bytes));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(job.handle->snapshot().total_bytes, 0u);  // nothing announced, total unchanged
  EXPECT_EQ(ps_test::read_file(dest), bytes);
}

TEST_F(DownloadFixture, RedirectsAreFollowedByHandAndCounted) {
  server.set_asset("m.bin", {bytes});
  const std::string digest = ps_test::sha256_hex(bytes);
  // Five redirects (absolute and relative, the port kept) then the file: six requests.
  auto r = get(server.base() + "/hop/5/m.bin", digest);
  ASSERT_TRUE(r) << r.error().message();
  // One redirect more than the limit of five, with the same asset and digest, so the count alone
  // makes the difference.
  EXPECT_EQ(get(server.base() + "/hop/6/m.bin", digest).error().message(), "Too many redirects.");
}

TEST_F(DownloadFixture, RedirectToAnUnapprovedHostIsRefusedBeforeContact) {
  testing_support::LoopbackServer hop([](const testing_support::HttpRequest&, testing_support::Connection& c) {
    c.head(302, "text/plain", {{"Location", "https://evil.example:8443/payload"}, {"Content-Length", "0"}});
  });
  testing_support::LoopbackServer bare([](const testing_support::HttpRequest&, testing_support::Connection& c) {
    c.head(302, "text/plain", {{"Content-Length", "0"}});
  });
  // The message names the host without its port 8443. No digest is given, because the refusal
  // comes before there is a body to verify.
  EXPECT_EQ(get(hop.url() + "/x", std::nullopt).error().message(),
            "Refusing to download from an unapproved address (evil.example).");
  EXPECT_EQ(get(bare.url() + "/x", std::nullopt).error().message(), "Redirect without a location");
  // The starting address goes through the same check as a redirect target.
  EXPECT_EQ(get("https://example.com/x", std::nullopt).error().message(),
            "Refusing to download from an unapproved address (example.com).");
  EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST_F(DownloadFixture, CancelStopsAStalledTransferAtOnce) {
  server.set_asset("slow", {bytes, Served::Mode::Trickle});
  ps_test::write_file(dest, "old model");
  auto o = options();
  o.stall_time = std::chrono::seconds(600);  // only the cancel can end it
  // Lets the canceller's loop end if the download returns before any byte arrives; otherwise
  // done_bytes would stay 0 and join() would wait forever.
  std::atomic<bool> returned{false};
  std::thread canceller([&] {
    while (job.handle->snapshot().done_bytes == 0 && !returned) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Set only after the first byte has been counted, so the cancel meets a transfer in progress
    // and not one still connecting.
    job.cancel->store(true);
  });
  auto r = get(server.dl("slow"), ps_test::sha256_hex(bytes), o);
  // Must come before join(), since the thread may still be polling this flag.
  returned = true;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(ps_test::read_file(dest), "old model");
  EXPECT_TRUE(only_destination_left());
}

TEST_F(DownloadFixture, StalledPeerIsGivenUp) {
  server.set_asset("slow", {bytes, Served::Mode::Trickle});
  auto o = options();
  o.stall_time = std::chrono::seconds(1);
  // A starved machine can leave the server silent past that second before it answers at all:
  // that is given up too, as no answer, and the stall after the answer's first bytes is tried
  // again (a few times at most).
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto r = get(server.dl("slow"), ps_test::sha256_hex(bytes), o);
    ASSERT_FALSE(r);
    EXPECT_FALSE(std::filesystem::exists(dest));
    const std::string message = r.error().message();
    // rfind with position 0 is a prefix test; the rest of the message varies with the server's
    // address.
    if (message.rfind("Download failed: no answer from ", 0) == 0) continue;
    EXPECT_EQ(message, "The connection broke: the server stopped sending data.");
    return;
  }
  ADD_FAILURE() << "the server never answered within the stall time";
}

TEST_F(DownloadFixture, DestinationChecks) {
  // A bare file name has no parent folder. The address is an allowed loopback one, so the refusal
  // is about the destination and not the host.
  EXPECT_EQ(download_verified("http://127.0.0.1:1/x", "model.bin", std::nullopt, job, options()).error().message(),
            "bad destination");
  // A destination that is a folder stays a folder; the error is the file system's.
  std::filesystem::create_directories(dest);
  server.set_asset("m.bin", {bytes});
  auto r = get(server.dl("m.bin"), ps_test::sha256_hex(bytes));
  ASSERT_FALSE(r);
  // Only the path is looked for, because the wording around it comes from the system.
  EXPECT_NE(r.error().message().find(dest.string()), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(dest));
}
