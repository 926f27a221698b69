#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <thread>

#include "provider_setup/install/archive.h"
#include "provider_setup/install/plan.h"
#include "provider_setup/install/runtime.h"
#include "platform/opener.h"
#include "provider_setup/install/download.h"
#include "provider_setup/runtimes.h"
#include "provider_setup/wizard.h"
#include "test_support/private_modes.h"
#include "test_support/file_tree.h"
#include "test_support/processes.h"
#include "test_support/scoped_env.h"
#include "support.h"

using namespace provider_setup;
using namespace provider_setup::install;
using nlohmann::json;
using ps_test::Entry;
using ps_test::ReleaseServer;
using ps_test::Served;
using ps_test::TempDir;

namespace {

Hardware with_backends(std::vector<std::string> b) {
  Hardware h;
  h.backends = std::move(b);
  return h;
}

DownloadOptions quick() {
  DownloadOptions o;
  o.free_space = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(); };
  o.stall_time = std::chrono::seconds(600);
  return o;
}

const std::string kCpuZip = "llama-b9999-bin-ubuntu-x64.zip";
const std::string kVulkanZip = "llama-b9999-bin-ubuntu-vulkan-x64.zip";

}  // namespace

TEST(Plans, PickReleaseAssetsRules) {
  auto matcher = std::vector<AssetMatcher>{[](const std::string& n) { return n == "a.zip"; }};
  auto asset = [](std::string name, json digest, json size = 10) {
    json a = {{"name", name}, {"browser_download_url", "https://github.com/x/" + name}, {"digest", digest}};
    if (!size.is_null()) a["size"] = size;
    return a;
  };
  const std::string hex(64, 'a');
  json listing = json::array({
      {{"draft", true}, {"tag_name", "draft"}, {"assets", {asset("a.zip", "sha256:" + hex)}}},
      {{"tag_name", "v3"}, {"assets", {asset("a.zip", "md5:abc"), asset("a.zip", "sha256:" + hex)}}},
      {{"tag_name", "v2"}, {"assets", {asset("a.zip.sha256", "sha256:" + hex), asset("A.ZIP", "sha256:" + hex), asset("a.zip", "sha256:" + hex, -5)}}},
  });
  auto picked = pick_release_assets(listing, matcher);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->version, "v2");  // the draft skipped, v3's first match lacks a sha256 digest
  ASSERT_EQ(picked->assets.size(), 1u);
  EXPECT_EQ(picked->assets[0].sha256, hex);
  EXPECT_EQ(picked->assets[0].size, 0u);  // not a non-negative integer
  // An element without assets ends the search; an object is no listing.
  json broken = json::array({{{"tag_name", "v9"}}, listing[2]});
  EXPECT_FALSE(pick_release_assets(broken, matcher));
  EXPECT_FALSE(pick_release_assets(json{{"message", "Not Found"}}, matcher));
}

TEST(Plans, BuiltFromTheListingAndRememberedAsApproved) {
  ReleaseServer server;
  const std::string cpu = ps_test::make_zip({{"build/bin/llama-server", "#!/bin/sh\n", 0100755}});
  json assets = json::array({server.asset_json(kVulkanZip, "vulkan"), server.asset_json(kCpuZip, cpu),
                             server.asset_json(kCpuZip + ".sha256", "x")});
  server.set_listing("ggml-org/llama.cpp", 200, json::array({{{"tag_name", "b9999"}, {"assets", assets}}}).dump());

  auto plan = plan_llama_cpp(with_backends({"cuda", "cpu"}), server.base());
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->backend, Backend::Cpu);  // no Linux CUDA build; no Vulkan here
  ASSERT_EQ(plan->assets.size(), 1u);
  EXPECT_EQ(plan->assets[0].name, kCpuZip);
  EXPECT_EQ(plan->total_bytes, cpu.size());
  EXPECT_EQ(plan->licenses.size(), 1u);
  auto req = server.requests().back();
  EXPECT_EQ(req.target, "/repos/ggml-org/llama.cpp/releases?per_page=30");
  EXPECT_EQ(req.header("user-agent"), "Velquin");
  EXPECT_EQ(req.header("accept"), "application/vnd.github+json");

  auto vulkan = plan_llama_cpp(with_backends({"vulkan", "cpu"}), server.base());
  ASSERT_TRUE(vulkan);
  EXPECT_EQ(vulkan->assets[0].name, kVulkanZip);
  auto j = to_json(*vulkan);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"runtime", "title", "version", "backend", "assets", "total_bytes", "source",
                                            "explanation", "free_disk_bytes", "licenses"}));
  EXPECT_EQ(j["backend"], "vulkan");
  EXPECT_TRUE(j["free_disk_bytes"].is_null());

  // The page's copy is accepted only as it was built.
  EXPECT_TRUE(approved_plan(*plan));
  Plan tampered = *plan;
  tampered.assets[0].url = "https://github.com/attacker/x/releases/download/v1/" + kCpuZip;
  EXPECT_FALSE(approved_plan(tampered));
  tampered = *plan;
  tampered.assets[0].sha256 = std::string(64, '0');
  EXPECT_FALSE(approved_plan(tampered));
}

TEST(Plans, ListingFailures) {
  ReleaseServer server;
  // Texts name the host that was asked: GitHub, or the address a test put in its place.
  EXPECT_EQ(release_host_name("https://api.github.com"), "GitHub");
  const std::string host = release_host_name(server.base());
  ASSERT_EQ(host.rfind("127.0.0.1:", 0), 0u) << host;
  server.set_listing("ollama/ollama", 403, "{}");
  EXPECT_EQ(plan_ollama(server.base()).error().message(),
            host + " answered HTTP 403 (it may be rate-limiting; try again later).");
  server.set_listing("ollama/ollama", 301, "");
  EXPECT_EQ(plan_ollama(server.base()).error().message(),
            host + " answered HTTP 301 (it may be rate-limiting; try again later).");
  server.set_listing("ollama/ollama", 200, R"({"message":"Not Found"})");
  EXPECT_EQ(plan_ollama(server.base()).error().message(), "The Ollama download was not found in the latest releases.");
  // A listing that is no list says what it was, not the JSON reader's words.
  server.set_listing("ollama/ollama", 200, "[{");
  EXPECT_EQ(plan_ollama(server.base()).error().message(),
            "The list of releases from " + host +
                " could not be read: it came back damaged or cut short. Try again later.");
  server.set_listing("ollama/ollama", 200, "\n<!DOCTYPE html><html><body>Sign in to this network</body></html>");
  EXPECT_EQ(plan_ollama(server.base()).error().message(),
            "The list of releases from " + host +
                " came back as a web page instead of the list (a network that asks you to sign in first, or a proxy, "
                "can do this). Check that this computer can open " + host + " in a browser, then try again.");
  EXPECT_EQ(plan_ollama("https://evil.example").error().message(), "unapproved release address");
  const std::string nobody = plan_ollama("http://127.0.0.1:1").error().message();
  EXPECT_EQ(nobody.rfind("Could not reach 127.0.0.1:1: ", 0), 0u) << nobody;
  EXPECT_EQ(plan_whisper_cpp(with_backends({"cpu"}), server.base()).error().message(), kWhisperNoLinuxBuild);
}

TEST(Archives, SafeEntryPaths) {
  EXPECT_EQ(safe_entry_path("a/b/c"), std::filesystem::path("a/b/c"));
  EXPECT_EQ(safe_entry_path("./a//b/"), std::filesystem::path("a/b"));
  EXPECT_EQ(safe_entry_path("a\\b"), std::filesystem::path("a/b"));
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a/..", "C:/x", "c:x", "\\x", ".", "./"}) {
    EXPECT_FALSE(safe_entry_path(bad)) << bad;
  }
}

TEST(Archives, RefusesEscapingEntriesLinksAndDevices) {
  TempDir d;
  JobContext job = job_new("x", 0);
  struct Case {
    std::string file;
    std::string bytes;
    std::string message_start;
  };
  std::vector<Case> cases = {
      {"a.zip", ps_test::make_zip({{"ok.txt", "1"}, {"../evil.txt", "2"}}), "Unsafe path in archive: \"../evil.txt\""},
      {"b.zip", ps_test::make_zip({{"link", "/etc/passwd", 0120777}}), "The archive holds a link or device file"},
      {"c.tgz", ps_test::make_tgz({{"bin/ok", "1"}, {"bin/link", "/etc/passwd", 0120777}}),
       "The archive holds a link or device file"},
      {"d.tgz", ps_test::make_tgz({{"../../evil", "2"}}), "Unsafe path in archive"},
  };
  for (const auto& c : cases) {
    ps_test::write_file(d.path() / c.file, c.bytes);
    auto r = unpack_archive(d.path() / c.file, d.path() / ("out-" + c.file), job);
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().message().rfind(c.message_start, 0), 0u) << r.error().message();
    EXPECT_FALSE(std::filesystem::exists(d.path() / "evil.txt"));
    EXPECT_FALSE(std::filesystem::exists(d.path() / "evil"));
  }
  EXPECT_TRUE(std::filesystem::exists(d.path() / "out-a.zip" / "ok.txt"));  // entries before it stay
}

TEST(Archives, ZipEntriesWithOnlyPermissionBitsArePlainFiles) {
  // Some zip tools record a Unix mode without its file-type bits.
  TempDir d;
  JobContext job = job_new("x", 0);
  ps_test::write_file(d.path() / "a.zip", ps_test::make_zip({{"build/", "", 0755},
                                                             {"build/bin/llama-server", "#!/bin/sh\n", 0755},
                                                             {"build/bin/libggml.so", "lib", 0644},
                                                             {"README", "hello", 0}}));
  auto r = unpack_archive(d.path() / "a.zip", d.path() / "out", job);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ps_test::read_file(d.path() / "out/build/bin/llama-server"), "#!/bin/sh\n");
  EXPECT_EQ(ps_test::read_file(d.path() / "out/build/bin/libggml.so"), "lib");
  EXPECT_EQ(ps_test::read_file(d.path() / "out/README"), "hello");
  struct stat st {};
  ASSERT_EQ(::stat((d.path() / "out/build/bin/llama-server").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  ASSERT_EQ(::stat((d.path() / "out/build/bin/libggml.so").c_str(), &st), 0);
  EXPECT_FALSE(st.st_mode & S_IXUSR);
}

TEST(Archives, UnpackingStopsPastTheCap) {
  EXPECT_EQ(unpack_cap(0), 4ULL << 30);
  EXPECT_EQ(unpack_cap(100 << 20), 4ULL << 30);
  EXPECT_EQ(unpack_cap(1ULL << 30), 8ULL << 30);
  EXPECT_EQ(unpack_cap(~0ULL), ~0ULL);

  TempDir d;
  JobContext job = job_new("x", 0);
  const std::string block(300'000, 'z');
  ps_test::write_file(d.path() / "a.zip", ps_test::make_zip({{"one", block}, {"two", block}}));
  ps_test::write_file(d.path() / "b.tgz", ps_test::make_tgz({{"three", block}}));
  // The budget spans every archive of an install.
  UnpackBudget budget{700'000};
  ASSERT_TRUE(unpack_archive(d.path() / "a.zip", d.path() / "out", job, budget));
  EXPECT_EQ(budget.used, 600'000u);
  auto r = unpack_archive(d.path() / "b.tgz", d.path() / "out", job, budget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "The download unpacks to more than 684 KB, far more than a runtime needs, so Velquin stopped unpacking it.");
  UnpackBudget small{250'000};
  auto z = unpack_archive(d.path() / "a.zip", d.path() / "out2", job, small);
  ASSERT_FALSE(z);
  EXPECT_NE(z.error().message().find("far more than a runtime needs"), std::string::npos);
}

TEST(Archives, FindFileIgnoresLetterCase) {
  TempDir d;
  ps_test::write_file(d.path() / "x" / "Release" / "Whisper-Server", "1");
  EXPECT_EQ(find_file(d.path(), "whisper-server"), d.path() / "x" / "Release" / "Whisper-Server");
  EXPECT_FALSE(find_file(d.path(), "llama-server"));
}

namespace {

struct InstallFixture : ::testing::Test {
  ReleaseServer server;
  TempDir root;
  JobContext job = job_new("Starting", 0);
  std::filesystem::path bin = root.path() / "llama" / "bin";

  Plan llama_plan(const std::string& name, const std::string& bytes, std::string digest = "") {
    Asset a{name, server.dl(name), bytes.size(), digest.empty() ? ps_test::sha256_hex(bytes) : digest};
    return make_plan("llamacpp", "llama.cpp server", "b9999", {a}, Backend::Cpu, "x");
  }
  static Plan sized(Plan p, std::uint64_t size) {
    p.assets[0].size = size;
    p.total_bytes = size;
    return p;
  }
  // The builds of these tests are stand-ins that are not run; the tests of the trial run theirs.
  static RuntimeLookups untried() {
    RuntimeLookups l = server_lookups();
    l.try_new_program = nullptr;
    return l;
  }
  InstallResult<std::string> install(const Plan& p) { return install_zip_runtime(p, root.path(), job, quick(), untried()); }
  void old_build() {
    ps_test::write_file(bin / "llama-server", "old build");
    ps_test::write_file(bin / "libllama.so", "old lib");
  }
  bool old_build_intact() {
    return ps_test::read_file(bin / "llama-server") == "old build" && ps_test::read_file(bin / "libllama.so") == "old lib";
  }
  // Nothing but the runtime folder is left in the runtimes folder.
  bool no_leftovers() {
    for (auto& e : std::filesystem::directory_iterator(root.path())) {
      if (e.path().filename() != "llama") return false;
    }
    return true;
  }
};

}  // namespace

TEST_F(InstallFixture, UpdateReplacesTheBuildAndKeepsTheProgramWhereTheServerLooks) {
  // The previous build, installed by Velquin.
  const std::string old_zip = ps_test::make_zip({{"bin/llama-server", "old build", 0100755}, {"bin/libllama.so", "old lib"}});
  server.set_asset("old.zip", {old_zip});
  ASSERT_TRUE(install_zip_runtime(llama_plan("old.zip", old_zip), root.path(), job_new("Starting", 0), quick(),
                                  untried()));
  ASSERT_TRUE(old_build_intact());
  const std::string zip = ps_test::make_zip({{"build/", ""},
                                             {"build/bin/llama-server", "#!/bin/sh\necho new\n", 0100755},
                                             {"build/bin/libggml.so", "lib"},
                                             {"LICENSE", "MIT"}});
  server.set_asset(kCpuZip, {zip});
  auto r = install(llama_plan(kCpuZip, zip));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "llama.cpp server b9999 is ready.");
  EXPECT_EQ(ps_test::read_file(bin / "llama-server"), "#!/bin/sh\necho new\n");
  EXPECT_TRUE(std::filesystem::exists(bin / "libggml.so"));
  EXPECT_FALSE(std::filesystem::exists(bin / "libllama.so"));  // nothing of the old build mixes in
  struct stat st {};
  ASSERT_EQ(::stat((bin / "llama-server").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(server_lookups().llama_server({root.path()}), bin / "llama-server");
  EXPECT_TRUE(no_leftovers());
  auto s = job.handle->snapshot();
  EXPECT_EQ(s.phase, "Unpacking");
  EXPECT_EQ(s.done_bytes, zip.size());
}

TEST_F(InstallFixture, TheUsersFilesStayByteForByteAndAFailedInstallPutsEverythingBack) {
  using Tree = std::map<std::string, std::string>;
  // What a user keeps in llama/bin: a build of their own, a model, notes, a folder of their own.
  const std::string model_bytes("GGUF\0\x01\xff binary", 15);
  ps_test::write_file(bin / "llama-server", "#!/bin/sh\n# the user's own build\n");
  ps_test::write_file(bin / "my-model.gguf", model_bytes);
  ps_test::write_file(bin / "my-notes.txt", "my notes");
  ps_test::write_file(bin / "mine/deeper.txt", "deeper");
  const Tree users = test_support::file_tree(bin);
  auto with = [&](Tree t, const Tree& more) {
    for (const auto& [k, v] : more) t[k] = v;
    return t;
  };
  auto without_list = [&] {
    Tree t = test_support::file_tree(bin);
    t.erase(".velquin-installed");
    return t;
  };

  const std::string first = ps_test::make_zip({{"build/bin/llama-server", "new 1", 0100755},
                                               {"build/bin/libggml.so", "ggml 1"},
                                               {"build/bin/lib/inner.so", "inner 1"}});
  server.set_asset("first.zip", {first});
  auto r = install(llama_plan("first.zip", first));
  ASSERT_TRUE(r) << r.error().message();
  // The user's program is not lost: it is kept beside the new one, and the reply says so.
  EXPECT_EQ(*r, "llama.cpp server b9999 is ready. Your own files were kept: llama-server was kept as "
                "llama-server.user-copy.");
  Tree users_then = users;
  users_then["llama-server.user-copy"] = users.at("llama-server");
  users_then.erase("llama-server");
  EXPECT_EQ(without_list(), with(users_then, {{"llama-server", "file:new 1"},
                                              {"libggml.so", "file:ggml 1"},
                                              {"lib", "folder"},
                                              {"lib/inner.so", "file:inner 1"}}));

  // An update replaces the files the last install placed and drops those it no longer brings.
  const std::string second = ps_test::make_zip({{"bin/llama-server", "new 2", 0100755}, {"bin/libllama.so", "llama 2"}});
  server.set_asset("second.zip", {second});
  r = install(llama_plan("second.zip", second));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "llama.cpp server b9999 is ready.");
  const Tree installed = with(users_then, {{"llama-server", "file:new 2"}, {"libllama.so", "file:llama 2"}});
  EXPECT_EQ(without_list(), installed);
  EXPECT_TRUE(no_leftovers());

  // An install that cannot place its files (a file of the user's where it needs a folder) puts
  // every file back as it was, its own earlier ones included.
  ps_test::write_file(bin / "share", "a file of the user's named share");
  const Tree before_failure = test_support::file_tree(root.path());
  const std::string third = ps_test::make_zip({{"bin/llama-server", "new 3", 0100755}, {"bin/share/data.bin", "data"}});
  server.set_asset("third.zip", {third});
  r = install(llama_plan("third.zip", third));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("\"share/data.bin\""), std::string::npos) << r.error().message();
  EXPECT_EQ(test_support::file_tree(root.path()), before_failure);
  EXPECT_TRUE(no_leftovers());
}

TEST_F(InstallFixture, AnInstalledFileTheUserChangedIsTheirsAtTheNextInstall) {
  using Tree = std::map<std::string, std::string>;
  auto install_zip = [&](const std::string& name, const std::vector<Entry>& entries) {
    const std::string zip = ps_test::make_zip(entries);
    server.set_asset(name, {zip});
    return install(llama_plan(name, zip));
  };
  auto r = install_zip("first.zip", {{"bin/llama-server", "new 1", 0100755},
                                     {"bin/libggml.so", "ggml 1"},
                                     {"bin/libmtmd.so", "mtmd 1"},
                                     {"bin/share/notes.txt", "notes 1"}});
  ASSERT_TRUE(r) << r.error().message();
  // The user writes their own build over the program, changes a library without changing its
  // size, and replaces another with a link; one file stays as it was placed.
  ps_test::write_file(bin / "llama-server", "#!/bin/sh\n# the user's own build\n");
  ps_test::write_file(bin / "libggml.so", "ggml X");
  std::filesystem::remove(bin / "libmtmd.so");
  std::filesystem::create_symlink("libggml.so", bin / "libmtmd.so");

  r = install_zip("second.zip", {{"bin/llama-server", "new 2", 0100755}, {"bin/libmtmd.so", "mtmd 2"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "llama.cpp server b9999 is ready. Your own files were kept: libggml.so (changed after Velquin placed "
                "it) was left where it is; libmtmd.so was kept as libmtmd.so.user-copy; llama-server was kept as "
                "llama-server.user-copy.");
  Tree expected = {{"llama-server", "file:new 2"},
                   {"llama-server.user-copy", "file:#!/bin/sh\n# the user's own build\n"},
                   {"libggml.so", "file:ggml X"},
                   {"libmtmd.so", "file:mtmd 2"},
                   {"libmtmd.so.user-copy", "link:libggml.so"}};
  Tree now = test_support::file_tree(bin);
  now.erase(".velquin-installed");
  EXPECT_EQ(now, expected);

  // Files left as they were placed are replaced without a word, also under a list written before
  // sizes and digests were recorded (one path a line).
  r = install_zip("third.zip", {{"bin/llama-server", "new 3", 0100755}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "llama.cpp server b9999 is ready.");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(bin / "libmtmd.so")));
  ps_test::write_file(bin / ".velquin-installed", "llama-server\nold-lib.so\n../outside\n");
  ps_test::write_file(bin / "old-lib.so", "an old install's library");
  r = install_zip("fourth.zip", {{"bin/llama-server", "new 4", 0100755}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "llama.cpp server b9999 is ready.");
  EXPECT_EQ(ps_test::read_file(bin / "llama-server"), "new 4");
  EXPECT_FALSE(std::filesystem::exists(bin / "old-lib.so"));
  EXPECT_TRUE(no_leftovers());
}

TEST_F(InstallFixture, ALinkInTheInstallFolderIsNeverFollowed) {
  TempDir elsewhere;
  const auto outside = elsewhere.path() / "my-folder";
  ps_test::write_file(outside / "extra.txt", "the user's extra.txt");
  ps_test::write_file(elsewhere.path() / "my-file.txt", "the user's file");
  const auto outside_before = test_support::file_tree(elsewhere.path());
  auto install_zip = [&](const std::string& name, const std::vector<Entry>& entries) {
    const std::string zip = ps_test::make_zip(entries);
    server.set_asset(name, {zip});
    return install(llama_plan(name, zip));
  };
  auto r = install_zip("first.zip", {{"bin/llama-server", "new 1", 0100755}, {"bin/sub/extra.txt", "extra 1"}});
  ASSERT_TRUE(r) << r.error().message();
  // The folder the install made becomes a link to a folder of the user's holding the same name;
  // the list's temporary file is a link to a file of the user's.
  std::filesystem::remove_all(bin / "sub");
  std::filesystem::create_directory_symlink(outside, bin / "sub");
  std::filesystem::create_symlink(elsewhere.path() / "my-file.txt", bin / ".velquin-installed.tmp");

  // A release without sub/: nothing is removed through the link, nothing written through one.
  r = install_zip("second.zip", {{"bin/llama-server", "new 2", 0100755}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(test_support::file_tree(elsewhere.path()), outside_before);
  EXPECT_EQ(std::filesystem::read_symlink(bin / "sub"), outside);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(bin / ".velquin-installed.tmp")));

  // A release with sub/ again does not place its file through the link either: it stops and
  // changes nothing.
  const auto before = test_support::file_tree(root.path());
  r = install_zip("third.zip", {{"bin/llama-server", "new 3", 0100755}, {"bin/sub/extra.txt", "extra 3"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The install needs the folder of \"sub/extra.txt\" in bin, and a file or link of that "
                                 "name is in the way; move it away and try again. Nothing was changed.");
  EXPECT_EQ(test_support::file_tree(root.path()), before);
  EXPECT_EQ(test_support::file_tree(elsewhere.path()), outside_before);
  // The list itself as a link: read as no list, and replaced by a file, never written through.
  std::filesystem::remove(bin / "sub");
  std::filesystem::remove(bin / ".velquin-installed");
  std::filesystem::create_symlink(elsewhere.path() / "my-file.txt", bin / ".velquin-installed");
  r = install_zip("fourth.zip", {{"bin/llama-server", "new 4", 0100755}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(test_support::file_tree(elsewhere.path()), outside_before);
  EXPECT_FALSE(std::filesystem::is_symlink(bin / ".velquin-installed"));
  EXPECT_TRUE(no_leftovers());
}

TEST_F(InstallFixture, OnlyVelquinsOwnStagingFoldersOfAKilledInstallGoAtTheNextStart) {
  // The mark of a staging folder, as an install running now makes it.
  const std::string good = ps_test::make_zip({{"bin/llama-server", "#!/bin/sh\n", 0100755}});
  server.set_asset("slow.zip", {good, Served::Mode::Trickle});
  std::string mark;
  std::thread running([&] { (void)install(llama_plan("slow.zip", good)); });
  ASSERT_TRUE(test_support::wait_until([&] { return job.handle->snapshot().phase == "Downloading slow.zip"; },
                                       std::chrono::seconds(60)));
  for (auto& e : std::filesystem::directory_iterator(root.path())) {
    if (e.path().filename().string().starts_with(".staging-")) mark = ps_test::read_file(e.path() / ".velquin-staging");
  }
  job.cancel->store(true);
  running.join();
  ASSERT_FALSE(mark.empty());
  EXPECT_TRUE(no_leftovers());

  // A killed install's staging folder; one an install running now holds; folders of the same
  // name that Velquin did not mark (another program's, or one whose mark is a link); entries that
  // are no folder at all.
  ps_test::write_file(root.path() / ".staging-killed0001/unpacked/bin/llama-server", "half");
  ps_test::write_file(root.path() / ".staging-killed0001/.velquin-staging", mark);
  ps_test::write_file(root.path() / ".staging-running01/.velquin-staging", mark);
  const int held = ::open((root.path() / ".staging-running01/.velquin-staging").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  ps_test::write_file(root.path() / ".staging-other-program/work.txt", "another program's");
  ps_test::write_file(root.path() / ".staging-old/.lock", "");
  ps_test::write_file(root.path() / "a-mark", mark);
  ps_test::write_file(root.path() / ".staging-linked-mark/data", "kept");
  std::filesystem::create_symlink(root.path() / "a-mark", root.path() / ".staging-linked-mark/.velquin-staging");
  ps_test::write_file(root.path() / ".staging-file", "a file, not a staging folder");
  std::filesystem::create_directories(root.path() / "elsewhere");
  ps_test::write_file(root.path() / "elsewhere/.velquin-staging", mark);
  std::filesystem::create_directory_symlink(root.path() / "elsewhere", root.path() / ".staging-link");

  const std::string zip = ps_test::make_zip({{"bin/llama-server", "#!/bin/sh\n", 0100755}});
  server.set_asset(kCpuZip, {zip});
  job = job_new("Starting", 0);
  auto r = install(llama_plan(kCpuZip, zip));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(root.path() / ".staging-killed0001"));
  for (const char* kept : {".staging-running01", ".staging-other-program/work.txt", ".staging-old/.lock",
                           ".staging-linked-mark/data", ".staging-file", ".staging-link", "elsewhere/.velquin-staging"}) {
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(root.path() / kept))) << kept;
  }
  ::close(held);
}

TEST_F(InstallFixture, AProgramNameInCapitalsIsAcceptedAndPlacedWhereTheServerLooks) {
  const std::string zip = ps_test::make_zip({{"build/bin/LLAMA-SERVER", "#!/bin/sh\n", 0100755},
                                             {"build/bin/libggml.so", "lib"}});
  server.set_asset(kCpuZip, {zip});
  auto r = install(llama_plan(kCpuZip, zip));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(server_lookups().llama_server({root.path()}), bin / "llama-server");
  EXPECT_EQ(ps_test::read_file(bin / "llama-server"), "#!/bin/sh\n");
  EXPECT_TRUE(std::filesystem::exists(bin / "libggml.so"));
}

TEST_F(InstallFixture, FailuresAndCancelLeaveThePreviousInstallIntact) {
  const std::string good = ps_test::make_zip({{"bin/llama-server", "new", 0100755}});
  const std::string escaping = ps_test::make_zip({{"bin/llama-server", "new", 0100755}, {"../../../evil", "x"}});
  const std::string empty = ps_test::make_zip({{"README", "no program here"}});
  // An archive cut short, published with the digest of what was cut.
  std::string noise;
  std::mt19937 bits(7);
  for (int i = 0; i < 400'000; ++i) noise.push_back(static_cast<char>(bits()));
  const std::string whole = ps_test::make_tgz({{"bin/llama-server", "#!/bin/sh\n", 0100755}, {"bin/lib.so", noise}});
  const std::string cut = whole.substr(0, whole.size() / 2);
  server.set_asset("cut.tgz", {cut});
  server.set_asset("good.zip", {good});
  server.set_asset("escaping.zip", {escaping});
  server.set_asset("empty.zip", {empty});
  server.set_asset("huge.zip", {"", Served::Mode::HugeLength});
  server.set_asset("small.zip", {std::string(1000, 's')});

  struct Case {
    Plan plan;
    DownloadOptions opts;
    std::string message;
  };
  DownloadOptions full_disk = quick();
  full_disk.free_space = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(100 * 1'048'576); };
  std::vector<Case> cases = {
      {llama_plan("good.zip", good, std::string(64, 'b')), quick(),
       "The downloaded file does not match its published checksum, so it was discarded."},
      {llama_plan("escaping.zip", escaping), quick(), "Unsafe path in archive: \"../../../evil\""},
      {llama_plan("empty.zip", empty), quick(), "The download unpacked, but llama-server was not inside it."},
      {llama_plan("cut.tgz", cut), quick(),
       "The downloaded file cut.tgz is damaged or incomplete, so Velquin could not unpack it (truncated gzip input). "
       "Nothing was changed; try the install again later."},
      {sized(llama_plan("huge.zip", "x"), 900000000000000), full_disk,
       "Not enough free disk space: 838190.6 GB needed, 100 MB free."},
      // What is needed counts the room kept free beside the file.
      {llama_plan("small.zip", std::string(1000, 's')), full_disk, "Not enough free disk space: 256 MB needed, 100 MB free."},
      // A file longer than the plan says is not the planned file.
      {llama_plan("huge.zip", "x"), quick(),
       "The download server announced 838190.3 GB instead of the expected 1 byte, so the download was not started."},
  };
  old_build();
  for (auto& c : cases) {
    auto r = install_zip_runtime(c.plan, root.path(), job, c.opts, server_lookups());
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(old_build_intact()) << c.message;
    EXPECT_TRUE(no_leftovers()) << c.message;
  }
  EXPECT_FALSE(std::filesystem::exists(root.path().parent_path() / "evil"));

  // A cancel while the archive trickles in.
  server.set_asset("slow.zip", {good, Served::Mode::Trickle});
  std::atomic<bool> returned{false};
  std::thread canceller([&] {
    while (job.handle->snapshot().phase != "Downloading slow.zip" && !returned) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    job.cancel->store(true);
  });
  auto r = install(llama_plan("slow.zip", good));
  returned = true;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(old_build_intact());
  EXPECT_TRUE(no_leftovers());
}

TEST_F(InstallFixture, ArchivesOfCountlessOrDeeplyNestedEntriesAreRefusedAndLeaveNothing) {
  auto many = [](std::size_t files) {
    std::vector<Entry> entries{{"build/bin/llama-server", "#!/bin/sh\n", 0100755}};
    for (std::size_t i = 1; i < files; ++i) entries.push_back({"build/share/f" + std::to_string(i), ""});
    return ps_test::make_tgz(entries);
  };
  auto deep_name = [](std::size_t depth) {  // the program, `depth` names deep
    std::string name;
    for (std::size_t i = 1; i < depth; ++i) name += "d/";
    return name + "llama-server";
  };
  auto nested = [&](std::size_t depth) { return ps_test::make_tgz({{deep_name(depth), "#!/bin/sh\n", 0100755}}); };
  struct Case {
    std::string file;
    std::string bytes;
    std::string refusal;  // "" when it installs
  };
  const std::vector<Case> cases = {
      {"at-entry-cap.tgz", many(kMaxArchiveEntries), ""},
      {"past-entry-cap.tgz", many(kMaxArchiveEntries + 1),
       "The download holds more than 10,000 files and folders, far more than a runtime has, so Velquin stopped "
       "unpacking it."},
      {"at-depth-cap.tgz", nested(kMaxArchiveDepth), ""},
      {"past-depth-cap.tgz", nested(kMaxArchiveDepth + 1),
       "The download nests folders more than 32 deep, far deeper than a runtime does, so Velquin stopped unpacking "
       "it: \"" + deep_name(kMaxArchiveDepth + 1) + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    old_build();
    server.set_asset(c.file, {c.bytes});
    auto r = install(llama_plan(c.file, c.bytes));
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(ps_test::read_file(bin / "llama-server"), "#!/bin/sh\n");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.refusal);
      EXPECT_TRUE(old_build_intact());
    }
    EXPECT_TRUE(no_leftovers());
  }
}

TEST_F(InstallFixture, OllamaTarballKeepsItsTree) {
  const std::string tgz = ps_test::make_tgz({{"bin/", "", 0040755},
                                             {"bin/ollama", "#!/bin/sh\n", 0100755},
                                             {"lib/ollama/libggml-base.so", "lib"}});
  server.set_asset("ollama-linux-amd64.tgz", {tgz});
  Asset a{"ollama-linux-amd64.tgz", server.dl("ollama-linux-amd64.tgz"), tgz.size(), ps_test::sha256_hex(tgz)};
  Plan p = make_plan("ollama", "Ollama for Linux", "v0.9.0", {a}, std::nullopt, "x");
  EXPECT_TRUE(to_json(p)["backend"].is_null());
  // Where the Ollama lookup finds the user's own install.
  test_support::EnvVar data("XDG_DATA_HOME", root.path().c_str());
  test_support::EnvVar path("PATH", "/nonexistent");
  auto dir = runtimes::ollama_user_dir();
  ASSERT_TRUE(dir);
  ps_test::write_file(*dir / "bin" / "ollama", "old");
  ps_test::write_file(*dir / "models" / "mine.txt", "the user's");
  // Beside it, in the shared programs folder, another program's folder of the same kind of name.
  ps_test::write_file(dir->parent_path() / ".staging-1234" / "setup.dat", "another program's");
  auto r = install_ollama(p, *dir, job, quick(), server_lookups().try_new_program);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ps_test::read_file(dir->parent_path() / ".staging-1234" / "setup.dat"), "another program's");
  EXPECT_EQ(*r, "Ollama is installed. Your own files were kept: bin/ollama was kept as bin/ollama.user-copy.");
  EXPECT_EQ(ps_test::read_file(*dir / "models" / "mine.txt"), "the user's");
  EXPECT_EQ(ps_test::read_file(*dir / "bin" / "ollama.user-copy"), "old");
  EXPECT_EQ(runtimes::find_ollama_exe(), *dir / "bin" / "ollama");
  EXPECT_EQ(ps_test::read_file(*dir / "bin" / "ollama"), "#!/bin/sh\n");
  EXPECT_TRUE(std::filesystem::exists(*dir / "lib" / "ollama" / "libggml-base.so"));
}

TEST_F(InstallFixture, ADamagedArchiveOrABuildThatDoesNotRunLeavesTheWorkingInstallByteForByte) {
  // A working llama.cpp and Ollama, each with a file in a sub-folder and a file of the user's.
  const std::string runs = "#!/bin/sh\necho version: b9002\n";
  const std::string old_zip = ps_test::make_zip({{"bin/llama-server", runs, 0100755},
                                                 {"bin/libggml.so", "old ggml"},
                                                 {"bin/sub/data.txt", "old data"}});
  server.set_asset("old.zip", {old_zip});
  ASSERT_TRUE(install_zip_runtime(llama_plan("old.zip", old_zip), root.path(), job_new("Starting", 0), quick(),
                                  server_lookups()));
  ps_test::write_file(bin / "my-notes.txt", "the user's");
  test_support::EnvVar data("XDG_DATA_HOME", (root.path() / "data").c_str());
  test_support::EnvVar path("PATH", "/nonexistent");
  const auto ollama = runtimes::ollama_user_dir();
  ASSERT_TRUE(ollama);
  const std::string old_tgz = ps_test::make_tgz({{"bin/ollama", runs, 0100755},
                                                 {"lib/ollama/libggml-base.so", "old base"},
                                                 {"lib/ollama/cuda_v12/libcuda-x.so", "old cuda"}});
  server.set_asset("ollama-old.tgz", {old_tgz});
  auto ollama_plan = [&](const std::string& name, const std::string& bytes) {
    Asset a{name, server.dl(name), bytes.size(), ps_test::sha256_hex(bytes)};
    return make_plan("ollama", "Ollama for Linux", "v0.9.1", {a}, std::nullopt, "x");
  };
  ASSERT_TRUE(install_ollama(ollama_plan("ollama-old.tgz", old_tgz), *ollama, job_new("Starting", 0), quick(),
                             server_lookups().try_new_program));
  const auto before = test_support::file_tree(root.path());

  struct Case {
    const char* what;
    bool ollama;
    std::string bytes;
    std::string refusal;
  };
  const std::string cut_text = " is damaged or incomplete, so Velquin could not unpack it (the archive stops without "
                               "its end). Nothing was changed; try the install again later.";
  const std::vector<Entry> llama_entries = {{"bin/llama-server", runs, 0100755}, {"bin/libggml.so", "new ggml"}};
  // A whole gzip tarball with one byte of its gzip trailer changed: at `from_end` bytes before its
  // end, the CRC-32 (8) or the length (4).
  auto trailer_changed = [&](std::size_t from_end) {
    std::string tgz = ps_test::make_tgz(llama_entries);
    tgz[tgz.size() - from_end] = static_cast<char>(tgz[tgz.size() - from_end] ^ 0x5a);
    return tgz;
  };
  auto damaged = [](const std::string& why) {
    return "The downloaded file new.tgz is damaged or incomplete, so Velquin could not unpack it (" + why +
           "). Nothing was changed; try the install again later.";
  };
  const std::vector<Case> cases = {
      // The program is there; the libraries after it are not (the digest is of this very file).
      {"a llama.cpp tar cut after its program", false,
       ps_test::make_tgz_without_end({{"bin/llama-server", runs, 0100755}, {"bin/libggml.so", "new ggml"}}),
       "The downloaded file new.tgz" + cut_text},
      // One block of zeros is not the end of a tar: the reader would take it for one.
      {"a llama.cpp tar cut between entries with one zero block after it", false,
       ps_test::make_tgz_without_end({{"bin/llama-server", runs, 0100755}}, 1), "The downloaded file new.tgz" + cut_text},
      {"an Ollama tar cut with one zero block after it", true,
       ps_test::make_tgz_without_end({{"bin/ollama", runs, 0100755}}, 1), "The downloaded file new.tgz" + cut_text},
      // The gzip trailer must match what the stream held; the reader itself checks neither.
      {"a gzip whose CRC does not match", false, trailer_changed(8),
       damaged("its gzip checksum does not match its contents")},
      {"a gzip whose length does not match", false, trailer_changed(4), damaged("its gzip length does not match its contents")},
      {"an Ollama gzip whose CRC does not match", true,
       [&] {
         std::string tgz = ps_test::make_tgz({{"bin/ollama", runs, 0100755}});
         tgz[tgz.size() - 6] = static_cast<char>(tgz[tgz.size() - 6] ^ 1);
         return tgz;
       }(),
       damaged("its gzip checksum does not match its contents")},
      {"a gzip with something else after its end", false, ps_test::make_tgz(llama_entries) + "GARBAGE",
       damaged("data after the end of its gzip stream")},
      {"a gzip whose trailer is missing", false,
       [&] {
         std::string tgz = ps_test::make_tgz(llama_entries);
         tgz.resize(tgz.size() - 8);
         return tgz;
       }(),
       damaged("truncated gzip input")},
      {"an Ollama tar cut after its program", true,
       ps_test::make_tgz_without_end({{"bin/ollama", runs, 0100755}, {"lib/ollama/libggml-base.so", "new base"}}),
       "The downloaded file new.tgz" + cut_text},
      {"a llama-server that fails to start", false,
       ps_test::make_tgz({{"bin/llama-server", "#!/bin/sh\necho 'error while loading shared libraries: libggml.so' >&2\n"
                                              "exit 127\n", 0100755}}),
       "The downloaded llama.cpp server b9999 does not run on this computer (llama-server: asked for its version, it "
       "ended with exit code 127: error while loading shared libraries: libggml.so), so it was not installed; what "
       "was installed before is as it was."},
      {"a llama-server that is no program here", false, ps_test::make_tgz({{"bin/llama-server", "\x7f" "ELF?", 0100755}}),
       "The downloaded llama.cpp server b9999 does not run on this computer (llama-server: it could not start: "},
      {"an ollama that fails to start", true, ps_test::make_tgz({{"bin/ollama", "#!/bin/sh\nexit 2\n", 0100755}}),
       "The downloaded Ollama for Linux v0.9.1 does not run on this computer (ollama: asked for its version, it ended "
       "with exit code 2), so it was not installed; what was installed before is as it was."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.set_asset("new.tgz", {c.bytes});
    job = job_new("Starting", 0);
    auto r = c.ollama ? install_ollama(ollama_plan("new.tgz", c.bytes), *ollama, job, quick(), server_lookups().try_new_program)
                      : install_zip_runtime(llama_plan("new.tgz", c.bytes), root.path(), job, quick(), server_lookups());
    ASSERT_FALSE(r) << *r;  // never "ready"
    EXPECT_EQ(r.error().message().rfind(c.refusal, 0), 0u) << r.error().message();
    EXPECT_EQ(test_support::file_tree(root.path()), before);
  }

  // Whole archives in every form gzip and tar allow are installed: a tar that ends with exactly
  // its two blocks of zeros, a gzip of two members one after the other, a gzip padded with zeros.
  const std::string tar = ps_test::make_tar(llama_entries);
  const std::vector<std::pair<const char*, std::string>> whole = {
      {"exactly two end blocks", ps_test::make_tgz_without_end(llama_entries, 2)},
      {"two gzip members", ps_test::gzip_bytes(tar.substr(0, 700)) + ps_test::gzip_bytes(tar.substr(700))},
      {"zeros after the gzip stream", ps_test::make_tgz(llama_entries) + std::string(512, '\0')},
  };
  for (const auto& [what, bytes] : whole) {
    SCOPED_TRACE(what);
    server.set_asset("new.tgz", {bytes});
    auto r = install_zip_runtime(llama_plan("new.tgz", bytes), root.path(), job_new("Starting", 0), quick(), server_lookups());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(ps_test::read_file(bin / "libggml.so"), "new ggml");
  }
}

// The new build's "--version" runs as the job's last step before anything is placed: Cancel ends
// it at once, whatever moment it comes, with its whole process group, and the working install
// stays byte for byte. A build whose "--version" leaves a process running in the background is
// checked all the same, and nothing of it is left running afterwards.
TEST_F(InstallFixture, CancelEndsTheNewBuildsCheckAtOnceAndTheCheckLeavesNoProcessBehind) {
  old_build();
  const auto before = test_support::file_tree(root.path());
  const std::filesystem::path pid_file = root.path().parent_path() / (root.path().filename().string() + ".pid");
  struct Unlink {
    std::filesystem::path p;
    ~Unlink() { std::filesystem::remove(p); }
  } unlink{pid_file};
  auto leader = [&]() -> std::optional<pid_t> {
    const std::string text = ps_test::read_file(pid_file);
    if (text.empty() || text.back() != '\n') return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
  };
  // Its pid is written whole (a line) before it hangs.
  const std::string hangs = ps_test::make_tgz(
      {{"bin/llama-server", "#!/bin/sh\necho $$ > '" + pid_file.string() + ".tmp'\nmv '" + pid_file.string() +
                                ".tmp' '" + pid_file.string() + "'\nsleep 600\n",
        0100755}});
  server.set_asset("hangs.tgz", {hangs});
  for (const auto delay : {std::chrono::milliseconds(0), std::chrono::milliseconds(100), std::chrono::milliseconds(300)}) {
    SCOPED_TRACE(delay.count());
    std::filesystem::remove(pid_file);
    job = job_new("Starting", 0);
    InstallResult<std::string> r = vq::fail(InstallError::failed("not run"));
    std::thread running([&] { r = install_zip_runtime(llama_plan("hangs.tgz", hangs), root.path(), job, quick(), server_lookups()); });
    // The phase says what runs; the cancel comes once the program has started.
    ASSERT_TRUE(test_support::wait_until([&] { return leader().has_value(); }));
    EXPECT_EQ(job.handle->snapshot().phase, "Checking that llama-server runs");
    std::this_thread::sleep_for(delay);
    job.cancel->store(true);
    running.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled()) << r.error().message();
    EXPECT_TRUE(test_support::wait_until([&] { return test_support::group_gone(*leader()); }, std::chrono::seconds(10)))
        << "the check's program was left running";
    EXPECT_EQ(test_support::file_tree(root.path()), before);
    if (!test_support::group_gone(*leader())) ::kill(-*leader(), SIGKILL);
  }

  // "--version" that answers at once but starts a process in the background, outside any wait.
  std::filesystem::remove(pid_file);
  const std::string leaves = ps_test::make_tgz(
      {{"bin/llama-server", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\n(sleep 120 &)\necho version: b9999\n",
        0100755}});
  server.set_asset("leaves.tgz", {leaves});
  job = job_new("Starting", 0);
  auto r = install_zip_runtime(llama_plan("leaves.tgz", leaves), root.path(), job, quick(), server_lookups());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(leader());
  // Nothing of its group outlives it: the background sleep was ended when it was.
  EXPECT_TRUE(test_support::wait_until([&] { return test_support::group_gone(*leader()); }, std::chrono::seconds(10)))
      << "the check's background process was left running";
  if (!test_support::group_gone(*leader())) ::kill(-*leader(), SIGKILL);
}

TEST(UseOwnWhisperServer, TheUsersFilesAreNeverTouchedAndReadyMeansItStartedAndAnswered) {
  namespace fs = std::filesystem;
  using Tree = std::map<std::string, std::string>;
  // Scripts that answer "--help" as whisper-server does.
  auto program_at = [](const fs::path& p, const std::string& text) {
    ps_test::write_file(p, "#!/bin/sh\n# " + text + "\necho 'usage: whisper-server [options]'\n"
                           "echo '  --host HOST,   [127.0.0.1] Hostname/ip-adress for the server'\n"
                           "echo '  --inference-path PATH,   [/inference] Inference path for all requests'\n");
    ::chmod(p.c_str(), 0755);
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path& runtimes, const fs::path& vendor)> before;
    std::string use;  // "mine" (the user's build), or a path under the runtimes folder
    std::string refusal;  // the error's beginning; "" when it is ready
    std::string linked;   // what whisper/bin/whisper-server links to afterwards ("" when no new link)
  };
  const std::vector<Case> cases = {
      {"the program already in whisper/bin, given as it is",
       [&](const fs::path& r, const fs::path&) { program_at(r / "whisper/bin/whisper-server", "placed by hand"); },
       "whisper/bin/whisper-server", "", ""},
      {"another path, whisper/bin holding the user's other files", [](const fs::path&, const fs::path&) {}, "mine", "",
       "mine"},
      {"a link made earlier, to another build", [&](const fs::path& r, const fs::path&) {
         program_at(r.parent_path() / "old-build/whisper-server", "old");
         fs::create_symlink(r.parent_path() / "old-build/whisper-server", r / "whisper/bin/whisper-server");
       },
       "mine", "", "mine"},
      {"a program of the user's in the way",
       [&](const fs::path& r, const fs::path&) { program_at(r / "whisper/bin/whisper-server", "the user's"); }, "mine",
       "There is already a whisper-server program at ", ""},
      {"a program the server start takes first, in Release",
       [&](const fs::path& r, const fs::path&) { program_at(r / "whisper/bin/Release/whisper-server", "release"); },
       "mine", "Velquin starts the whisper-server at ", ""},
      {"a program the server start takes first, in the vendor folder",
       [&](const fs::path&, const fs::path& v) { program_at(v / "whisper/bin/whisper-server", "vendor"); }, "mine",
       "Velquin starts the whisper-server at ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir top;
    const fs::path runtimes = top.path() / "runtimes", vendor = top.path() / "vendor";
    const fs::path mine = top.path() / "whisper.cpp/build/bin/whisper-server";
    program_at(mine, "the user's build");
    ps_test::write_file(mine.parent_path() / "libwhisper.so.1", "a library of the build");
    // What a user keeps beside the program: notes and the libraries of a shared build.
    ps_test::write_file(runtimes / "whisper/bin/NOTES.txt", "my notes");
    ps_test::write_file(runtimes / "whisper/bin/libggml.so", "a library");
    fs::create_directories(vendor);
    c.before(runtimes, vendor);
    const Tree before = test_support::file_tree(top.path());
    const fs::path given = c.use == "mine" ? mine : runtimes / c.use;

    RuntimeLookups lookups = server_lookups();
    std::vector<fs::path> tried;
    lookups.try_whisper_server = [&](const fs::path& p) {
      tried.push_back(p);
      return ProgramTrial{ProgramTrial::Outcome::Answered, ""};
    };
    auto r = use_existing_whisper_server(given, runtimes, {vendor, runtimes}, lookups);
    Tree expected = before;
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << r.error();
      // Ready once it started and answered where the server start finds it.
      EXPECT_EQ(tried, std::vector<fs::path>{fs::canonical(given)});
      const std::string ready = "whisper.cpp server at " + given.string() + " is ready: Velquin started it and it transcribed a short test recording.";
      // A link it made is named, with where it points, so nobody copies a program over it.
      EXPECT_EQ(*r, c.linked.empty() ? ready
                                     : ready + " Velquin made a link at " +
                                           (runtimes / "whisper/bin/whisper-server").string() + " that points to " +
                                           fs::canonical(mine).string() +
                                           "; to use another program, choose it here again (or delete the link first), "
                                           "never copy a program over the link.");
      // Where the server start looks, it now finds this very program.
      const auto found = server_lookups().whisper_server({vendor, runtimes});
      ASSERT_TRUE(found);
      EXPECT_TRUE(fs::equivalent(*found, given));
      if (!c.linked.empty()) expected["runtimes/whisper/bin/whisper-server"] = "link:" + fs::canonical(mine).string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().rfind(c.refusal, 0), 0u) << r.error();
      EXPECT_TRUE(tried.empty());
    }
    // Every file that was there is there as it was; the only change is the link itself.
    EXPECT_EQ(test_support::file_tree(top.path()), expected);
  }

  {
    // A program that passes the help check but does not start as a server is not chosen: the
    // link made for it goes, and the one there before is put back. One that cannot be tried yet
    // stays chosen, and the answer says that it has not been started.
    TempDir t;
    const fs::path runtimes = t.path() / "runtimes", link = runtimes / "whisper/bin/whisper-server";
    program_at(t.path() / "old/whisper-server", "the build used so far");
    program_at(t.path() / "new/whisper-server", "prints the help, never serves");
    fs::create_directories(link.parent_path());
    fs::create_symlink(t.path() / "old/whisper-server", link);
    const Tree before = test_support::file_tree(t.path());
    RuntimeLookups lookups = server_lookups();
    lookups.try_whisper_server = [](const fs::path&) {
      return ProgramTrial{ProgramTrial::Outcome::Failed, "it ended before it answered (exit code 0)."};
    };
    auto r = use_existing_whisper_server(t.path() / "new/whisper-server", runtimes, {runtimes}, lookups);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Velquin tried " + (t.path() / "new/whisper-server").string() +
                             " as a speech server, and it ended before it answered (exit code 0).");
    EXPECT_EQ(test_support::file_tree(t.path()), before);
    lookups.try_whisper_server = [](const fs::path&) {
      return ProgramTrial{ProgramTrial::Outcome::NotTried, "there is no speech model to start it with yet."};
    };
    r = use_existing_whisper_server(t.path() / "new/whisper-server", runtimes, {runtimes}, lookups);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->rfind("Velquin will use the whisper-server at " + (t.path() / "new/whisper-server").string() +
                           ". It has not been started yet: there is no speech model to start it with yet. Velquin "
                           "made a link at ",
                       0),
              0u)
        << *r;
    EXPECT_EQ(fs::read_symlink(link), fs::canonical(t.path() / "new/whisper-server"));
  }

  TempDir top;
  const fs::path runtimes = top.path() / "runtimes";
  // Programs that are not a whisper-server are refused, saying so, and nothing is linked.
  ps_test::write_file(top.path() / "other-help", "#!/bin/sh\necho 'usage: other [--verbose]'\n");
  ::chmod((top.path() / "other-help").c_str(), 0755);
  ps_test::write_file(top.path() / "silent", "#!/bin/sh\nexit 0\n");
  ::chmod((top.path() / "silent").c_str(), 0755);
  const std::string choose = ". Choose the whisper-server program built from whisper.cpp (build/bin/whisper-server).";
  const std::string other = " is not a whisper-server: asked for its help, it did not describe whisper-server's options";
  // A program that prints without end is stopped once it has printed more than is read, long
  // before the time limit.
  ps_test::write_file(top.path() / "endless", "#!/bin/sh\nexec yes 'usage: endless'\n");
  ::chmod((top.path() / "endless").c_str(), 0755);
  // Each is named as given ("/bin/true" is a link to "/usr/bin/true" here).
  for (const auto& [program, refusal] : std::vector<std::pair<fs::path, std::string>>{
           {"/bin/true", other + choose},
           {top.path() / "other-help", other + choose},
           {top.path() / "endless", other + choose},
           {top.path() / "silent", " is not a whisper-server: asked for its help, it printed nothing" + choose}}) {
    auto r = use_existing_whisper_server(program, runtimes, {runtimes}, server_lookups());
    ASSERT_FALSE(r) << program;
    EXPECT_EQ(r.error(), program.string() + refusal);
  }
  EXPECT_EQ(check_whisper_server_program(top.path() / "endless", *platform::process::system_processes(),
                                         std::chrono::seconds(90))
                .error(),
            (top.path() / "endless").string() + other + choose);
  EXPECT_FALSE(fs::exists(runtimes));
  // The real whisper-server passes, when it is at hand.
  if (const char* real = std::getenv("VQ_WHISPER_SERVER"); real && *real) {
    EXPECT_TRUE(check_whisper_server_program(real, *platform::process::system_processes()));
  }
  ps_test::write_file(top.path() / "not-a-program", "text");
  for (const fs::path& bad : {fs::path("relative/whisper-server"), top.path(), top.path() / "not-a-program",
                              top.path() / "missing"}) {
    EXPECT_FALSE(use_existing_whisper_server(bad, runtimes, {runtimes}, server_lookups())) << bad;
  }
  EXPECT_FALSE(fs::exists(runtimes));
}

// Under a umask that opens everything (000), what Velquin makes for the runtimes, their models
// and downloads is the user's alone: the data folder above them, each folder and each file
// (programs keep only the user's permission to run them).
TEST_F(InstallFixture, UnderAnOpenUmaskEverythingMadeIsTheUsersAlone) {
  namespace fs = std::filesystem;
  const std::string zip = ps_test::make_zip({{"build/bin/llama-server", "#!/bin/sh\necho new\n", 0100755},
                                             {"build/bin/libggml.so", "lib", 0100644},
                                             {"build/LICENSE", "MIT", 0100666}});
  server.set_asset(kCpuZip, {zip});
  server.set_asset("model.bin", {"model bytes"});
  // The user's own whisper-server build, made before (its folder is theirs to keep as it is).
  TempDir theirs;
  const fs::path mine = theirs.path() / "whisper-server";
  ps_test::write_file(mine, "#!/bin/sh\necho 'usage: whisper-server [options]'\n"
                            "echo '  --host HOST,   [127.0.0.1] Hostname/ip-adress for the server'\n"
                            "echo '  --inference-path PATH,   [/inference] Inference path for all requests'\n");
  ::chmod(mine.c_str(), 0700);
  const fs::path data = root.path() / "data";
  const fs::path runtimes = data / "runtimes";
  test_support::EnvVar runtimes_env("CVL_RUNTIMES_DIR", runtimes.c_str());

  test_support::ScopedUmask open(0);
  // A runtime installed, a models folder opened before anything else made the data folder, a
  // model downloaded, the user's own speech server linked in.
  platform::FakeOpener opener;
  ASSERT_TRUE(wizard::wizard_open_models_folder("whisper-cpp", opener).ok());
  ASSERT_TRUE(wizard::wizard_open_models_folder("llamacpp", opener).ok());
  auto r = install(llama_plan(kCpuZip, zip));
  ASSERT_TRUE(r) << r.error().message();
  auto got = download_verified(server.dl("model.bin"), runtimes / "whisper/models/ggml-x.bin",
                               ps_test::sha256_hex("model bytes"), job, quick());
  ASSERT_TRUE(got) << got.error().message();
  RuntimeLookups lookups = server_lookups();
  lookups.try_whisper_server = [](const fs::path&) { return ProgramTrial{ProgramTrial::Outcome::Answered, ""}; };
  auto linked = use_existing_whisper_server(mine, runtimes, {runtimes}, lookups);
  ASSERT_TRUE(linked) << linked.error();

  EXPECT_EQ(test_support::open_to_others(root.path()), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_symlink(runtimes / "whisper/bin/whisper-server"));
  struct stat st {};
  ASSERT_EQ(::stat((bin / "llama-server").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}
