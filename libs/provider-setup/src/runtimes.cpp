/*
 * Finds the server programs and model files of the local runtimes on disk. The folder functions
 * build a list of roots, an optional extra folder first and the runtimes root second, and the
 * search functions walk it in that order. The first program found wins, and of model files with
 * the same name the first one seen is kept. Folders or environment values that cannot be read
 * count as nothing found, so no search reports an error.
 */
#include "provider_setup/runtimes.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "platform/folders.h"
#include "platform/utf8.h"

namespace provider_setup::runtimes {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_value(const char* name) {
  // The value is copied at once, because a later change to the environment may invalidate the
  // pointer getenv returns.
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The text of a file name, every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_text(std::string_view raw) {
  // The result is meant for comparing and showing: once a byte has been replaced, it no longer
  // names the file on disk, and two different raw names can become equal.
  std::string out;
  out.reserve(raw.size());
  for (const auto& s : platform::utf8::scalars(raw, platform::utf8::Reading::Strict)) {
    if (s.cp == 0xFFFD && raw.substr(s.pos, s.len) != "\xEF\xBF\xBD") {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(raw.substr(s.pos, s.len));
    }
  }
  return out;
}

using platform::utf8::lower_ascii;

// The entries of one folder as (raw name, size); an unreadable folder gives none and an entry
// whose details cannot be read is skipped. Folders report size 0, as a directory listing does.
std::vector<std::pair<std::string, std::uint64_t>> list_folder(const fs::path& dir) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    const fs::path full = dir / std::string(name);
    // stat follows links and gives the size of the target. For a link whose target is gone lstat
    // still succeeds, so the link is listed with size 0 instead of being skipped.
    if (::stat(full.c_str(), &st) != 0 && ::lstat(full.c_str(), &st) != 0) continue;
    const std::uint64_t size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    out.emplace_back(std::string(name), size);
  }
  ::closedir(d);
  return out;
}

// The first entry of a name stays and a later one is ignored, whatever its size, so the order of
// the roots decides which copy is reported.
void add_unique(std::vector<ModelFile>& list, std::string name, std::uint64_t size) {
  for (const auto& m : list) {
    if (m.name == name) return;
  }
  list.push_back({std::move(name), size});
}

// readdir returns entries in no fixed order; sorting keeps the list the same from call to call.
// Capitals come before small letters, so B precedes a.
void sort_models(std::vector<ModelFile>& list) {
  std::sort(list.begin(), list.end(), [](const ModelFile& a, const ModelFile& b) {
    if (a.name != b.name) return a.name < b.name;  // std::string compares bytes
    return a.size < b.size;
  });
}

}  // namespace

bool is_file(const fs::path& p) {
  struct stat st {};
  // Links are followed, so a dangling one gives false. Anything that exists and is not a folder
  // passes; permission to execute is not checked.
  if (p.empty() || ::stat(p.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

std::optional<fs::path> runtimes_root() {
  // An empty value is treated as unset: an empty folder would make every path relative to
  // wherever the process happens to run.
  if (auto dir = env_value("CVL_RUNTIMES_DIR"); dir && !dir->empty()) return fs::path(*dir);
  auto base = platform::folders::local_app_data();
  if (!base.ok()) return std::nullopt;
  return base.value() / "Corvalent" / "runtimes";
}

// Without the variable, the search climbs from the program's own folder: for /opt/app/bin/tool it
// tries vendor in /opt/app/bin, /opt/app, /opt and /. A vendor folder counts only if it holds one
// of the two runtime folders, so an unrelated one is passed over.
std::optional<fs::path> vendor_dir() {
  if (auto dir = env_value("CVL_VENDOR"); dir && !dir->empty()) return fs::path(*dir);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  for (fs::path a = exe.parent_path();; a = a.parent_path()) {
    for (const char* sub : {kLlamaDir, kWhisperDir}) {
      struct stat st {};
      if (::stat((a / "vendor" / sub).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return a / "vendor";
    }
    // The parent of the root folder is the root itself, which is what ends the climb.
    if (a == a.parent_path()) break;
  }
  return std::nullopt;
}

std::vector<fs::path> model_search_dirs(const std::optional<fs::path>& extra) {
  std::vector<fs::path> roots;
  if (extra) roots.push_back(*extra);
  if (auto root = runtimes_root()) roots.push_back(*root);
  return roots;
}

fs::path llama_models_dir(const fs::path& root) { return root / kLlamaDir / "models"; }

std::vector<fs::path> whisper_model_dirs(const fs::path& root) {
  return {root / kWhisperDir / "download", root / kWhisperDir / "models"};
}

fs::path llama_server_path(const fs::path& root) { return root / kLlamaDir / "bin" / kLlamaServerProgram; }

fs::path whisper_server_path(const fs::path& root) { return root / kWhisperDir / "bin" / kWhisperServerProgram; }

std::optional<fs::path> find_llama_server(const std::vector<fs::path>& roots) {
  for (const auto& root : roots) {
    if (auto p = llama_server_path(root); is_file(p)) return p;
  }
  return std::nullopt;
}

// The Release folder is tried first within each root, but the root order ranks higher: either
// place in the first root beats both in the second.
std::optional<fs::path> find_whisper_server(const std::vector<fs::path>& roots) {
  for (const auto& root : roots) {
    if (auto p = root / kWhisperDir / "bin" / "Release" / kWhisperServerProgram; is_file(p)) return p;
    if (auto p = whisper_server_path(root); is_file(p)) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> ollama_user_dir() {
  auto base = platform::folders::local_app_data();
  if (!base.ok()) return std::nullopt;
  return base.value() / "Programs" / "Ollama";
}

std::optional<fs::path> find_ollama_exe() {
  if (auto dir = ollama_user_dir()) {
    for (const auto& p : {*dir / "bin" / "ollama", *dir / "ollama"}) {
      if (is_file(p)) return p;
    }
  }
  const auto path = env_value("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(*path);
  while (true) {
    const auto colon = rest.find(':');
    // Without a further colon the count is npos and substr takes the whole rest, so the last entry
    // is still checked before the loop ends. For /usr/bin::tools:/opt the folders tried are
    // /usr/bin and /opt; the empty and the relative entry are skipped.
    const std::string_view folder = rest.substr(0, colon);
    // An empty entry would mean the current folder: never look there for a program.
    if (!folder.empty() && folder.front() == '/') {
      if (auto p = fs::path(std::string(folder)) / "ollama"; is_file(p)) return p;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<fs::path> find_lm_studio() {
  auto home = platform::folders::profile_dir();
  if (!home.ok()) return std::nullopt;
  if (auto p = home.value() / ".lmstudio" / "bin" / "lms"; is_file(p)) return p;
  return std::nullopt;
}

std::vector<ModelFile> find_gguf_models(const std::vector<fs::path>& roots) {
  std::vector<ModelFile> list;
  for (const auto& root : roots) {
    for (auto& [raw, size] : list_folder(llama_models_dir(root))) {
      std::string name = lossy_text(raw);
      const std::string lower = lower_ascii(name);
      // Both tests use the lower-case copy, so Model.GGUF is kept, under its original spelling,
      // and MMPROJ-a.gguf is left out. Subfolders are not searched.
      if (!lower.ends_with(".gguf") || lower.rfind("mmproj", 0) == 0) continue;
      add_unique(list, std::move(name), size);
    }
  }
  sort_models(list);
  return list;
}

std::vector<ModelFile> installed_whisper_models(const std::vector<fs::path>& roots) {
  std::vector<ModelFile> list;
  for (const auto& root : roots) {
    for (const auto& dir : whisper_model_dirs(root)) {
      for (auto& [raw, size] : list_folder(dir)) {
        std::string name = lossy_text(raw);
        // Case matters here, unlike in the gguf search: ggml-base.bin is kept, while GGML-base.bin
        // and ggml-silero.bin are not.
        if (name.rfind("ggml-", 0) != 0 || !name.ends_with(".bin") || name.find("silero") != std::string::npos) continue;
        add_unique(list, std::move(name), size);
      }
    }
  }
  sort_models(list);
  return list;
}

}  // namespace provider_setup::runtimes
