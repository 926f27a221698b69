/*
 * Holds the fixed tables of speech and chat models and picks from them what a given computer can
 * run. advise_models goes through the tiers from Fastest to Best, tries the graphics card first
 * and system memory second, and turns each pick into advice with a fit, a reason and a licence.
 * advise_whisper_models chooses more simply, by language and size of card. Both take the first
 * suitable row of a tier, so the order of the rows is a ranking. The tables are the only lasting
 * data and are never changed.
 */
#include "provider_setup/catalog.h"

#include <cstdio>

#include "transcription/factory.h"

namespace provider_setup {

namespace {

constexpr std::uint64_t kMiB = 1'048'576ULL;
// Both margins are taken off the available memory before a model's need is compared with the rest.
constexpr std::uint64_t kGpuMargin = 2 * kGiB;
constexpr std::uint64_t kRamMargin = 6 * kGiB;
constexpr std::uint64_t kCpuSizeLimit = 5 * kGiB;
constexpr std::uint64_t kLargeCard = 12 * kGiB;

// The operands are unsigned, so the result stops at 0: a 1 GiB card less the 2 GiB margin must not
// wrap to a huge number that any model would fit.
std::uint64_t sub0(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A reported 0 counts as no free memory; only a missing reading falls back to the card's total.
std::uint64_t memory_of(const GpuInfo& g) { return g.vram_free_bytes ? *g.vram_free_bytes : g.vram_bytes; }

// Estimates the memory in use as the download size plus 18%: gemma4:12b, 7.7 GiB on disk, needs
// about 9.1 GiB.
std::uint64_t need_of(const OllamaModel& m) {
  return static_cast<std::uint64_t>(static_cast<double>(m.size_bytes) * 1.18);
}

bool has_backend(const Hardware& hw, const char* name) {
  for (const auto& b : hw.backends) {
    if (b == name) return true;
  }
  return false;
}

// The smaller of total and free memory counts, so a free reading above the total cannot inflate
// the result. With the margin, gemma4:12b needs about 11.1 GiB on the card, and a cuda or vulkan
// backend as well.
bool fits_gpu(const Hardware& hw, const OllamaModel& m) {
  auto g = best_gpu(hw);
  if (!g) return false;
  std::uint64_t usable = sub0(std::min(g->vram_bytes, memory_of(*g)), kGpuMargin);
  return usable >= need_of(m) && (has_backend(hw, "cuda") || has_backend(hw, "vulkan"));
}

// Enough free memory is not sufficient: a model above 5 GiB must also be marked moe.
// gemma4:26b-a4b (16 GiB) passes once about 24.9 GiB is free, while qwen3.5:27b never does.
// rate_chat_model applies the same two tests, so change them together.
bool runs_from_ram(const Hardware& hw, const OllamaModel& m) {
  return sub0(hw.ram_free_bytes, kRamMargin) >= need_of(m) && (m.size_bytes <= kCpuSizeLimit || m.moe);
}

// rfind with position 0 looks only at the start of the id, which makes it a prefix test. An id of
// another family yields no licence.
std::optional<LicenseInfo> family_license(const std::string& id) {
  if (id.rfind("gemma4:", 0) == 0) return gemma4_license();
  if (id.rfind("qwen3.5:", 0) == 0) return qwen35_license();
  return std::nullopt;
}

}  // namespace

const char* tier_name(Tier t) {
  switch (t) {
    case Tier::Fastest: return "fastest";
    case Tier::Balanced: return "balanced";
    default: return "best";
  }
}

const char* fit_name(Fit f) {
  switch (f) {
    case Fit::Gpu: return "gpu";
    case Fit::CpuOnly: return "cpu_only";
    default: return "too_big";
  }
}

const std::vector<WhisperModel>& whisper_models() {
  // Each digest is the published SHA-256 of that file; a download that differs is discarded.
  static const std::vector<WhisperModel> rows = {
      {"ggml-base.en.bin", "Base (English)", "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002",
       "Quickest; fine for clear speech.", 147964211, Tier::Fastest, true},
      {"ggml-small.en.bin", "Small (English)", "c6138d6d58ecc8322097e0f987c32f1be8bb0a18532a3f88f734d1bbf9c41e5d",
       "Good accuracy at a modest size.", 487614201, Tier::Balanced, true},
      {"ggml-medium.en.bin", "Medium (English)", "cc37e93478338ec7700281a7ac30a10128929eb8f427dda2e865faa8f6da4356",
       "Most accurate English model here; wants a graphics card.", 1533774781, Tier::Best, true},
      {"ggml-small.bin", "Small (multilingual)", "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b",
       "For languages other than English.", 487601967, Tier::Balanced, false},
      {"ggml-large-v3-turbo-q5_0.bin", "Large v3 Turbo (compressed)",
       "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2", "Best multilingual accuracy for its size.",
       574041195, Tier::Best, false},
  };
  return rows;
}

// Row order decides within a tier. With 12 GiB free on the card, 10 GiB is usable: the two larger
// Best rows need about 18.9 and 20.1 GiB, so gemma4:12b is the first that fits.
const std::vector<OllamaModel>& ollama_catalogue() {
  static const std::vector<OllamaModel> rows = {
      {"gemma4:e2b", "Gemma 4 E2B", "Small and quick; good for short answers.", 4939212390, Tier::Fastest, false, false},
      {"qwen3.5:2b", "Qwen 3.5 2B", "Smallest option, for modest computers.", 2899102924, Tier::Fastest, false, true},
      {"gemma4:e4b", "Gemma 4 E4B", "A good all-round meeting model.", 7086696038, Tier::Balanced, false, false},
      {"qwen3.5:9b", "Qwen 3.5 9B", "Strong reasoning; may pause before answering.", 7086696038, Tier::Balanced, false,
       true},
      {"qwen3.5:4b", "Qwen 3.5 4B", "Balanced choice when memory is tight.", 3543348019, Tier::Balanced, false, true},
      {"gemma4:26b-a4b", "Gemma 4 26B (A4B)", "Large model that answers quickly because few parameters are active.",
       17179869184ULL, Tier::Best, true, false},
      {"qwen3.5:27b", "Qwen 3.5 27B", "Highest quality here; slower to start answering.", 18253611008ULL, Tier::Best,
       false, true},
      {"gemma4:12b", "Gemma 4 12B", "Best quality that fits mid-range graphics cards.", 8267812044ULL, Tier::Best, false,
       false},
  };
  return rows;
}

std::optional<WhisperModel> whisper_catalogue(const std::string& file) {
  for (const auto& m : whisper_models()) {
    if (m.file == file) return m;
  }
  return std::nullopt;
}

// Ranks cards by total memory, not by what is free. On a tie the later card wins because of >=;
// integrated cards and cards of unknown (zero) size are left out, so the result may be empty.
std::optional<GpuInfo> best_gpu(const Hardware& hw) {
  std::optional<GpuInfo> best;
  for (const auto& g : hw.gpus) {
    if (g.integrated || g.vram_bytes == 0) continue;
    if (!best || g.vram_bytes >= best->vram_bytes) best = g;
  }
  return best;
}

// TooBig covers two cases: too little free system memory, or enough of it but a model above 5 GiB
// that is not moe.
Fit rate_chat_model(const Hardware& hw, const OllamaModel& m) {
  if (fits_gpu(hw, m)) return Fit::Gpu;
  if (sub0(hw.ram_free_bytes, kRamMargin) < need_of(m)) return Fit::TooBig;
  return (m.size_bytes <= kCpuSizeLimit || m.moe) ? Fit::CpuOnly : Fit::TooBig;
}

std::vector<ChatAdvice> advise_models(const Hardware& hw, const std::vector<std::string>& installed_tags) {
  std::vector<ChatAdvice> out;
  for (Tier tier : {Tier::Fastest, Tier::Balanced, Tier::Best}) {
    const OllamaModel* pick = nullptr;
    for (const auto& m : ollama_catalogue()) {
      if (m.tier == tier && fits_gpu(hw, m)) {
        pick = &m;
        break;
      }
    }
    // Reached only when no row of the tier fits the card, so a lower-ranked row that fits the card
    // beats a higher-ranked one that would run from system memory.
    if (!pick) {
      for (const auto& m : ollama_catalogue()) {
        if (m.tier == tier && !fits_gpu(hw, m) && runs_from_ram(hw, m)) {
          pick = &m;
          break;
        }
      }
    }
    // A tier with nothing suitable is left out, so the result can hold fewer than three entries or
    // be empty.
    if (!pick) continue;
    bool repeated = false;
    for (const auto& a : out) repeated = repeated || a.candidate.id == pick->id;
    if (repeated) continue;
    ChatAdvice a;
    a.candidate = *pick;
    a.fit = rate_chat_model(hw, *pick);
    if (a.fit == Fit::Gpu) {
      // Fit::Gpu is given only when best_gpu found a card, so the optional has a value here. The
      // figure shown is before the margin is taken off.
      a.reason = "Fits in your graphics memory (" + format_size(memory_of(*best_gpu(hw))) +
                 " free) and leaves room for live transcription.";
    } else if (a.fit == Fit::CpuOnly) {
      a.reason = "Runs from system memory. Expect slower answers than on a graphics card.";
    }
    // The whole tag must match; the same family with another size does not count as installed.
    for (const auto& t : installed_tags) a.installed = a.installed || t == pick->id;
    a.license = family_license(pick->id);
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<std::pair<Tier, WhisperModel>> advise_whisper_models(const Hardware& hw, bool english_only) {
  // For another language only the models that understand it: the English-only ones would be
  // refused by the recogniser of a session in that language. A tier without such a model stays
  // empty, and the page says so.
  std::vector<const WhisperModel*> list;
  for (const auto& m : whisper_models()) {
    const bool english = m.english_only || transcription::is_english_only_model(m.file);
    if (english_only ? english : !english) list.push_back(&m);
  }
  bool has_fastest = false;
  for (auto* m : list) has_fastest = has_fastest || m->tier == Tier::Fastest;
  // Applies only if the English rows lack a Fastest one; ggml-base.en.bin fills that place in the
  // present table. The pointers in the list stay valid because the table is static.
  if (english_only && !has_fastest) {
    list.clear();
    for (const auto& m : whisper_models()) list.push_back(&m);
  }
  auto g = best_gpu(hw);
  const bool large_card = g && memory_of(*g) >= kLargeCard;
  std::vector<std::pair<Tier, WhisperModel>> out;
  for (Tier tier : {Tier::Fastest, Tier::Balanced, Tier::Best}) {
    // Best is the last tier, so leaving the loop skips nothing else. A 12 GiB card that reports 11
    // GiB free is not a large card here.
    if (tier == Tier::Best && !large_card) break;
    for (auto* m : list) {
      if (m->tier == tier) {
        out.emplace_back(tier, *m);
        break;
      }
    }
  }
  return out;
}

// Below 1 GiB the number is cut to whole units, not rounded: 147964211 bytes gives "141 MB". From
// there on it has one decimal: 7086696038 bytes gives "6.6 GB".
std::string format_size(std::uint64_t bytes) {
  if (bytes < kGiB) return std::to_string(bytes / kMiB) + " MB";
  char buf[64];
  // printf rounds the double's exact value correctly, ties to even.
  std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
  return buf;
}

// Kilobytes round up, so 1025 bytes reads "2 KB".
std::string format_size_in_text(std::uint64_t bytes) {
  if (bytes >= kMiB) return format_size(bytes);
  if (bytes >= 1024) return std::to_string((bytes + 1023) / 1024) + " KB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

nlohmann::ordered_json to_json(const WhisperModel& m) {
  nlohmann::ordered_json j;
  j["file"] = m.file;
  j["name"] = m.name;
  j["size_bytes"] = m.size_bytes;
  j["sha256"] = m.sha256;
  j["english_only"] = m.english_only;
  j["tier"] = tier_name(m.tier);
  j["note"] = m.note;
  return j;
}

nlohmann::ordered_json to_json(const OllamaModel& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["name"] = m.name;
  j["size_bytes"] = m.size_bytes;
  j["tier"] = tier_name(m.tier);
  j["moe"] = m.moe;
  j["thinking"] = m.thinking;
  j["note"] = m.note;
  return j;
}

nlohmann::ordered_json to_json(const ChatAdvice& a) {
  nlohmann::ordered_json j;
  j["candidate"] = to_json(a.candidate);
  j["fit"] = fit_name(a.fit);
  j["installed"] = a.installed;
  j["reason"] = a.reason;
  j["license"] = a.license ? to_json(*a.license) : nlohmann::ordered_json();
  return j;
}

}  // namespace provider_setup
