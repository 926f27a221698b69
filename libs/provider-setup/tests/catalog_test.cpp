/*
 * Pins the tables and rules behind provider setup: licence rows and links, size texts, the speech
 * and chat catalogues, and the advice on which models suit a machine. The advice tests build a
 * Hardware value by hand, so the results do not depend on the computer that runs them. They turn
 * the advice into short strings and compare whole lists, which checks order and absence as well as
 * content. Several tests pin counts or positions in the catalogue, so adding or moving an entry
 * means changing them too.
 */
#include <gtest/gtest.h>

#include "provider_setup/catalog.h"
#include "provider_setup/licences.h"
#include "transcription/factory.h"

using namespace provider_setup;

namespace {

// By default the machine has no adapter and only the CPU back-end, so a test names just what it is
// about. A card alone does not make a chat model run on it; a GPU back-end must be listed too.
Hardware machine(std::uint64_t ram_free, std::vector<GpuInfo> gpus = {}, std::vector<std::string> backends = {"cpu"}) {
  Hardware h;
  h.ram_free_bytes = ram_free;
  h.gpus = std::move(gpus);
  h.backends = std::move(backends);
  return h;
}

// Leaving `free` out stands for an adapter whose free memory is not known. The advice then goes by
// the total: the 8 GiB card below is described as having 8.0 GB free.
GpuInfo card(std::uint64_t vram, std::optional<std::uint64_t> free = std::nullopt, bool integrated = false) {
  return {"card", "NVIDIA", vram, free, integrated};
}

// Gives strings such as "gemma4:e2b/gpu" in the order advised, so one comparison covers the
// models, their fit and their order.
std::vector<std::string> ids(const std::vector<ChatAdvice>& a) {
  std::vector<std::string> out;
  for (const auto& x : a) out.push_back(x.candidate.id + "/" + fit_name(x.fit));
  return out;
}

}  // namespace

TEST(Licences, RuntimeRowsFollowTheKeyAndTheCudaFlag) {
  auto components = [](const std::vector<LicenseInfo>& rows) {
    std::vector<std::string> out;
    // Six characters are enough to tell the rows apart: "llama.cpp (runs the AI model)" becomes
    // "llama.".
    for (const auto& r : rows) out.push_back(r.component.substr(0, 6));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(components(runtime_licenses("llama", true)), (V{"llama.", "NVIDIA"}));
  EXPECT_EQ(components(runtime_licenses("llama", false)), (V{"llama."}));
  EXPECT_EQ(components(runtime_licenses("whisper", true)), (V{"whispe", "NVIDIA"}));
  // The CUDA flag adds the NVIDIA row for llama and whisper only; for ollama it changes nothing.
  EXPECT_EQ(components(runtime_licenses("ollama", true)), (V{"Ollama"}));
  EXPECT_TRUE(runtime_licenses("lmstudio", true).empty());
  EXPECT_EQ(license_list().size(), 7u);
  // The whole text is compared, so the order of the keys is fixed, and an empty note is still
  // written out.
  EXPECT_EQ(to_json(runtime_licenses("llama", false)[0]).dump(),
            R"J({"component":"llama.cpp (runs the AI model)","licence":"MIT","url":"https://github.com/ggml-org/llama.cpp/blob/master/LICENSE","note":""})J");
}

TEST(Licences, LinkTestIsByteExact) {
  const std::string nvidia = runtime_licenses("llama", true)[1].url;
  EXPECT_TRUE(is_license_link(nvidia));
  // Even a trailing slash or a scheme in capitals is refused, though a browser might open the same
  // page.
  EXPECT_FALSE(is_license_link(nvidia + "/"));
  EXPECT_FALSE(is_license_link("HTTPS://docs.nvidia.com/cuda/eula/index.html"));
  EXPECT_FALSE(is_license_link(""));
  EXPECT_TRUE(is_license_link(gemma4_license().url));  // in no plan, still a licence page
  // A row added to the list with a link the test does not know would fail here.
  for (const auto& row : license_list()) EXPECT_TRUE(is_license_link(row.url)) << row.url;
}

TEST(Catalogue, FormatSizeTable) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 MB"},           {147'964'211, "141 MB"},    {1'073'741'823, "1023 MB"}, {1'073'741'824, "1.0 GB"},
      {1'533'774'781, "1.4 GB"}, {16 * kGiB, "16.0 GB"}, {8 * kGiB, "8.0 GB"},
  };
  // Megabytes are whole and rounded down: 1,073,741,823 bytes is one byte short of 1 GB and reads
  // "1023 MB". From 1 GB on there is one decimal, so 1,533,774,781 bytes, about 1.43 GB, reads
  // "1.4 GB".
  for (auto [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
  // In sentences a small size is never "0 MB".
  const std::pair<std::uint64_t, const char*> in_text[] = {
      {0, "0 bytes"}, {1, "1 byte"}, {1023, "1023 bytes"}, {1024, "1 KB"}, {1025, "2 KB"},
      {300'000, "293 KB"}, {1'048'575, "1024 KB"}, {1'048'576, "1 MB"}, {147'964'211, "141 MB"}, {16 * kGiB, "16.0 GB"},
  };
  // Kilobytes are rounded up, unlike megabytes: 1025 bytes is "2 KB", and 1,048,575 bytes is "1024
  // KB" rather than "1 MB".
  for (auto [bytes, text] : in_text) EXPECT_EQ(format_size_in_text(bytes), text) << bytes;
}

TEST(Catalogue, SpeechModelsCarryTheirPublishedDigestsAndSizes) {
  struct Row {
    const char* file;
    std::uint64_t size;
    const char* sha256;
  };
  const Row rows[] = {
      {"ggml-base.en.bin", 147964211, "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002"},
      {"ggml-small.en.bin", 487614201, "c6138d6d58ecc8322097e0f987c32f1be8bb0a18532a3f88f734d1bbf9c41e5d"},
      {"ggml-medium.en.bin", 1533774781, "cc37e93478338ec7700281a7ac30a10128929eb8f427dda2e865faa8f6da4356"},
      {"ggml-small.bin", 487601967, "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"},
      {"ggml-large-v3-turbo-q5_0.bin", 574041195, "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2"},
  };
  // Stops the test if the counts differ, so the index below stays in range and a new model cannot
  // be added without a row here.
  ASSERT_EQ(whisper_models().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // Rows are matched by position, so the catalogue's order is checked as well.
    const auto& m = whisper_models()[i];
    EXPECT_EQ(m.file, rows[i].file);
    EXPECT_EQ(m.size_bytes, rows[i].size) << m.file;
    EXPECT_EQ(m.sha256, rows[i].sha256) << m.file;
    EXPECT_EQ(to_json(m)["sha256"], rows[i].sha256);
  }
}

TEST(Catalogue, LookupIsExactAndJsonKeepsKeyOrder) {
  EXPECT_TRUE(whisper_catalogue("ggml-base.en.bin"));
  // Neither a missing extension nor different case is forgiven: the lookup takes the exact file
  // name.
  EXPECT_FALSE(whisper_catalogue("ggml-base.en"));
  EXPECT_FALSE(whisper_catalogue("GGML-BASE.EN.BIN"));
  auto j = to_json(*whisper_catalogue("ggml-small.bin"));
  std::vector<std::string> keys;
  // Collected in the order they are written, since comparing values by key would not notice a
  // changed order.
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"file", "name", "size_bytes", "sha256", "english_only", "tier", "note"}));
  EXPECT_EQ(j["tier"], "balanced");
  EXPECT_EQ(ollama_catalogue().size(), 8u);
}

TEST(Advice, ChatAdviceAcrossMachines) {
  using V = std::vector<std::string>;
  // No adapter, 16 GiB free: the MoE model needs more than the 10 GiB usable.
  EXPECT_EQ(ids(advise_models(machine(16 * kGiB), {})), (V{"gemma4:e2b/cpu_only", "qwen3.5:4b/cpu_only"}));
  // 32 GiB free and no adapter: the mixture-of-experts exception fills the best tier.
  EXPECT_EQ(ids(advise_models(machine(32 * kGiB), {})),
            (V{"gemma4:e2b/cpu_only", "qwen3.5:4b/cpu_only", "gemma4:26b-a4b/cpu_only"}));
  // An 8 GiB card with CUDA: 6 GiB usable.
  auto gpu = advise_models(machine(16 * kGiB, {card(8 * kGiB)}, {"cuda", "cpu"}), {"qwen3.5:4b"});
  // Both models fit in the 6 GiB, so both are rated for the card, though the same 16 GiB of system
  // memory alone gives cpu_only above.
  EXPECT_EQ(ids(gpu), (V{"gemma4:e2b/gpu", "qwen3.5:4b/gpu"}));
  EXPECT_EQ(gpu[0].reason, "Fits in your graphics memory (8.0 GB free) and leaves room for live transcription.");
  // The installed mark comes from the list of ids passed in, which names only the second model.
  EXPECT_FALSE(gpu[0].installed);
  EXPECT_TRUE(gpu[1].installed);
  ASSERT_TRUE(gpu[1].license);
  EXPECT_EQ(gpu[1].license->component, "Qwen 3.5 model");
  // The same card without a GPU back-end falls back to system memory.
  EXPECT_EQ(ids(advise_models(machine(16 * kGiB, {card(8 * kGiB)}, {"cpu"}), {})),
            (V{"gemma4:e2b/cpu_only", "qwen3.5:4b/cpu_only"}));
  // Under 6 GiB free and no card: nothing.
  EXPECT_TRUE(advise_models(machine(5 * kGiB), {}).empty());
  // Integrated or zero-memory adapters are never relied on.
  EXPECT_FALSE(best_gpu(machine(0, {card(64 * kGiB, std::nullopt, true), card(0)})));
}

TEST(Advice, BestAdapterOfEqualsIsTheLastAndFreeMemoryDecides) {
  auto hw = machine(0, {card(16 * kGiB, 1 * kGiB), card(16 * kGiB, 13 * kGiB)});
  // The totals are equal, so the second card is chosen, and it has 13 GiB free against 1 GiB on
  // the first.
  EXPECT_EQ(best_gpu(hw)->vram_free_bytes, 13 * kGiB);
  auto tiers = advise_whisper_models(hw, true);
  ASSERT_EQ(tiers.size(), 3u);
  // The third tier appears because of those 13 GiB; the first card's 1 GiB would not be enough for
  // a large card.
  EXPECT_EQ(tiers[2].second.file, "ggml-medium.en.bin");
  // 11.9 GiB is not a large card.
  auto small = machine(0, {card(static_cast<std::uint64_t>(11.9 * kGiB))});
  // The limit lies between 11.9 and 12 GiB: just below it there are two tiers, at 12 GiB exactly
  // there are three.
  EXPECT_EQ(advise_whisper_models(small, true).size(), 2u);
  EXPECT_EQ(advise_whisper_models(machine(0, {card(12 * kGiB)}), true).size(), 3u);
}

TEST(Advice, SpeechModelsUnderstandTheLanguage) {
  using V = std::vector<std::string>;
  auto advised = [](const Hardware& hw, bool english_only) {
    V out;
    for (const auto& [tier, m] : advise_whisper_models(hw, english_only)) {
      out.push_back(std::string(tier_name(tier)) + "/" + m.file);
      // What the recogniser of a session in another language would refuse is never advised for it.
      if (!english_only) {
        // The two checks come from different places: the catalogue's own flag and the recogniser's
        // judgement of the file name. They must agree, or setup would advise a model that a
        // session then refuses.
        EXPECT_FALSE(m.english_only) << m.file;
        EXPECT_FALSE(transcription::is_english_only_model(m.file)) << m.file;
      }
    }
    return out;
  };
  struct Case {
    const char* machine;
    Hardware hw;
    V english;
    V other;  // no multilingual model is "fastest": that tier stays empty
  };
  // The 8 GiB card with Vulkan gets the same advice as no card; only the 24 GiB card adds the
  // "best" tier, with a different model for each language choice.
  const Case cases[] = {
      {"no card", machine(16 * kGiB), V{"fastest/ggml-base.en.bin", "balanced/ggml-small.en.bin"},
       V{"balanced/ggml-small.bin"}},
      {"small card", machine(16 * kGiB, {card(8 * kGiB)}, {"vulkan", "cpu"}),
       V{"fastest/ggml-base.en.bin", "balanced/ggml-small.en.bin"}, V{"balanced/ggml-small.bin"}},
      {"large card", machine(16 * kGiB, {card(24 * kGiB)}, {"cuda", "cpu"}),
       V{"fastest/ggml-base.en.bin", "balanced/ggml-small.en.bin", "best/ggml-medium.en.bin"},
       V{"balanced/ggml-small.bin", "best/ggml-large-v3-turbo-q5_0.bin"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(advised(c.hw, true), c.english) << c.machine;
    EXPECT_EQ(advised(c.hw, false), c.other) << c.machine;
  }
}

TEST(Advice, RateChatModelBoundaries) {
  // Taken by position, so the catalogue's order matters here: this is the first entry and the next
  // is the last of eight.
  const OllamaModel& e2b = ollama_catalogue()[0];  // need 5,828,270,620
  const OllamaModel& dense12 = ollama_catalogue()[7];
  // The model needs 5,828,270,620 bytes on top of 6 GiB that are left for the rest of the system.
  // Exactly that much free memory is enough, and one byte less, in the next check, is too big.
  EXPECT_EQ(rate_chat_model(machine(6 * kGiB + 5'828'270'620ULL), e2b), Fit::CpuOnly);
  EXPECT_EQ(rate_chat_model(machine(6 * kGiB + 5'828'270'619ULL), e2b), Fit::TooBig);
  EXPECT_EQ(rate_chat_model(machine(64 * kGiB), dense12), Fit::TooBig);  // dense and over 5 GiB
}
