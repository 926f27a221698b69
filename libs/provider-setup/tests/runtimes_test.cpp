// The runtimes folder and the lookups under the search roots, on real temporary folders.
#include "provider_setup/runtimes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace fs = std::filesystem;
using namespace provider_setup::runtimes;
using test_support::EnvVar;

namespace {

using test_support::TempDir;

void write_file(const fs::path& p, std::size_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

}  // namespace

TEST(RuntimesRoot, EnvironmentDecidesTheFolder) {
  {
    EnvVar dir("CVL_RUNTIMES_DIR", "/does/not/exist");
    EXPECT_EQ(runtimes_root(), fs::path("/does/not/exist"));  // taken as it stands
  }
  {
    EnvVar dir("CVL_RUNTIMES_DIR", nullptr);
    EnvVar data("XDG_DATA_HOME", "/xdg/data");
    EXPECT_EQ(runtimes_root(), fs::path("/xdg/data/Corvalent/runtimes"));
  }
  {
    // An empty value counts as unset, never as the current folder.
    EnvVar dir("CVL_RUNTIMES_DIR", "");
    EnvVar data("XDG_DATA_HOME", nullptr);
    EnvVar home("HOME", "/home/someone");
    EXPECT_EQ(runtimes_root(), fs::path("/home/someone/.local/share/Corvalent/runtimes"));
  }
  {
    EnvVar dir("CVL_RUNTIMES_DIR", nullptr);
    EnvVar data("XDG_DATA_HOME", nullptr);
    EnvVar home("HOME", nullptr);
    EXPECT_EQ(runtimes_root(), std::nullopt);
    EXPECT_TRUE(model_search_dirs(std::nullopt).empty());
    EXPECT_EQ(find_llama_server(model_search_dirs(std::nullopt)), std::nullopt);
    EXPECT_EQ(model_search_dirs(fs::path("/vendor")), std::vector<fs::path>{"/vendor"});
  }
}

TEST(RuntimesLookup, ServerProgramsByRootOrderAndCandidateOrder) {
  TempDir vendor, runtimes;
  EnvVar dir("CVL_RUNTIMES_DIR", runtimes.path().c_str());
  const auto roots = model_search_dirs(vendor.path());
  ASSERT_EQ(roots, (std::vector<fs::path>{vendor.path(), runtimes.path()}));

  EXPECT_EQ(find_llama_server(roots), std::nullopt);
  EXPECT_EQ(find_whisper_server(roots), std::nullopt);

  write_file(runtimes.path() / "llama/bin/llama-server", 3);
  EXPECT_EQ(find_llama_server(roots), runtimes.path() / "llama/bin/llama-server");
  write_file(vendor.path() / "llama/bin/llama-server", 3);
  EXPECT_EQ(find_llama_server(roots), vendor.path() / "llama/bin/llama-server");  // the vendor copy wins

  // A folder with the program's name is not a program.
  fs::create_directories(vendor.path() / "whisper/bin/whisper-server");
  write_file(runtimes.path() / "whisper/bin/whisper-server", 3);
  EXPECT_EQ(find_whisper_server(roots), runtimes.path() / "whisper/bin/whisper-server");
  write_file(runtimes.path() / "whisper/bin/Release/whisper-server", 3);
  EXPECT_EQ(find_whisper_server(roots), runtimes.path() / "whisper/bin/Release/whisper-server");

  // Links are followed: a dangling link is no program, a link to a file is.
  fs::create_symlink(runtimes.path() / "nowhere", vendor.path() / "whisper/bin/Release-link");
  EXPECT_FALSE(is_file(vendor.path() / "whisper/bin/Release-link"));
  fs::create_symlink(runtimes.path() / "llama/bin/llama-server", vendor.path() / "linked");
  EXPECT_TRUE(is_file(vendor.path() / "linked"));
}

TEST(RuntimesLookup, ChatModelFilesFilteredMergedAndSorted) {
  TempDir vendor, runtimes;
  EnvVar dir("CVL_RUNTIMES_DIR", runtimes.path().c_str());
  const fs::path v = vendor.path() / "llama/models";
  const fs::path r = runtimes.path() / "llama/models";
  write_file(v / "b.GGUF", 10);
  write_file(v / "MMPROJ-x.gguf", 5);     // a vision projector, in any letter case
  write_file(v / "a.gguf.part", 5);       // a further ending
  write_file(v / "shared.gguf", 7);
  write_file(r / "shared.gguf", 99);      // the first root wins the name, with its size
  write_file(r / "Z.gguf", 1);
  fs::create_directories(r / "dir.gguf");  // listed like a file
  write_file(r / "nested/inner.gguf", 1);  // not recursive
  write_file(r / std::string("bad\xff.gguf"), 2);

  const auto list = find_gguf_models(model_search_dirs(vendor.path()));
  const std::vector<ModelFile> want{
      {"Z.gguf", 1}, {"b.GGUF", 10}, {"bad\xEF\xBF\xBD.gguf", 2}, {"dir.gguf", 0}, {"shared.gguf", 7}};
  EXPECT_EQ(list, want);
}

TEST(RuntimesLookup, SpeechModelFilesFromDownloadThenModels) {
  TempDir runtimes;
  EnvVar dir("CVL_RUNTIMES_DIR", runtimes.path().c_str());
  const fs::path w = runtimes.path() / "whisper";
  write_file(w / "download/ggml-base.bin", 3);
  write_file(w / "models/ggml-base.bin", 8);           // same name: the download copy counts
  write_file(w / "models/ggml-tiny.en.bin", 4);
  write_file(w / "models/ggml-silero-v5.1.2.bin", 1);  // the voice-activity model
  write_file(w / "models/GGML-small.bin", 1);          // case-sensitive test
  write_file(w / "models/ggml-small.bin.tmp", 1);

  const auto list = installed_whisper_models(model_search_dirs(std::nullopt));
  const std::vector<ModelFile> want{{"ggml-base.bin", 3}, {"ggml-tiny.en.bin", 4}};
  EXPECT_EQ(list, want);
}

TEST(RuntimesLookup, OllamaFromTheUsersInstallBeforePath) {
  TempDir data, bin1, bin2;
  EnvVar xdg("XDG_DATA_HOME", data.path().c_str());
  const std::string path = std::string("relative:") + bin1.path().string() + ":" + bin2.path().string();
  EnvVar p("PATH", path.c_str());
  EXPECT_EQ(find_ollama_exe(), std::nullopt);
  write_file(bin2.path() / "ollama", 1);
  EXPECT_EQ(find_ollama_exe(), bin2.path() / "ollama");
  write_file(bin1.path() / "ollama", 1);
  EXPECT_EQ(find_ollama_exe(), bin1.path() / "ollama");
  write_file(data.path() / "Programs/Ollama/bin/ollama", 1);
  EXPECT_EQ(find_ollama_exe(), data.path() / "Programs/Ollama/bin/ollama");

  EnvVar home("HOME", data.path().c_str());
  EXPECT_EQ(find_lm_studio(), std::nullopt);
  write_file(data.path() / ".lmstudio/bin/lms", 1);
  EXPECT_EQ(find_lm_studio(), data.path() / ".lmstudio/bin/lms");
}

TEST(RuntimesRoot, VendorFolderFromTheEnvironmentOrBesideTheProgram) {
  {
    EnvVar v("CVL_VENDOR", "/not/there");
    EXPECT_EQ(vendor_dir(), fs::path("/not/there"));  // used without a check
  }
  // Unset (or empty): searched upwards from the test program's folder; the build tree holds none.
  EnvVar v("CVL_VENDOR", "");
  const auto found = vendor_dir();
  if (found) {
    EXPECT_EQ(found->filename(), "vendor");
  }
}
