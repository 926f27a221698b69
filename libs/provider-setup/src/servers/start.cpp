// One start of a local server: the program and model files, the command line, the child
// process and the readiness wait.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/files.h"
#include "platform/utf8.h"
#include "provider_setup/catalog.h"
#include "provider_setup/runtimes.h"
#include "provider_setup/servers.h"
#include "settings/endpoint.h"
#include "transcription/factory.h"

namespace provider_setup::servers {

namespace fs = std::filesystem;
namespace rt = provider_setup::runtimes;

namespace {

constexpr const char* kLlamaMissing = "llama-server or a model file is not installed. Set it up in Providers.";
constexpr const char* kWhisperMissing = "whisper-server or a speech model is not installed. Set it up in Providers.";
constexpr const char* kExited = "the server exited while starting";
constexpr const char* kTimedOut = "timed out while loading the model";

using platform::utf8::lower_ascii;

std::vector<fs::path> llama_model_folders(const std::vector<fs::path>& roots) {
  std::vector<fs::path> out;
  for (const auto& r : roots) out.push_back(rt::llama_models_dir(r));
  return out;
}

std::vector<fs::path> whisper_model_folders(const std::vector<fs::path>& roots) {
  std::vector<fs::path> out;
  for (const auto& r : roots) {
    for (auto& d : rt::whisper_model_dirs(r)) out.push_back(std::move(d));
  }
  return out;
}

std::optional<fs::path> first_file_in(const std::vector<fs::path>& folders, const std::string& name) {
  for (const auto& f : folders) {
    if (auto p = f / name; rt::is_file(p)) return p;
  }
  return std::nullopt;
}

// The model files in the folders by their suffix (any case), leaving out voice-activity models and
// projectors, which share the suffix but cannot serve on their own.
std::vector<fs::path> model_files_in(const std::vector<fs::path>& folders, std::string_view suffix) {
  std::vector<fs::path> found;
  for (const auto& folder : folders) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      const std::string_view name(e->d_name);
      if (name == "." || name == ".." || !platform::utf8::valid(name)) continue;
      const std::string lower = lower_ascii(name);
      if (!lower.ends_with(suffix) || lower.find("silero") != std::string::npos || lower.rfind("mmproj", 0) == 0)
        continue;
      found.push_back(folder / std::string(name));
    }
    ::closedir(d);
  }
  return found;
}

ServerStatus status_of(const std::string& state, const std::string& detail, const std::string& url) {
  return {true, state, detail, url};
}

// The command line as a user would type it to run the server by hand.
std::string command_line(const platform::process::Command& c) {
  auto quoted = [](const std::string& a) {
    if (!a.empty() && a.find_first_of(" \t'\"\\$`") == std::string::npos) return a;
    std::string out = "'";
    for (char ch : a) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
  };
  std::string line = quoted(c.program.string());
  for (const auto& a : c.args) line += " " + quoted(a);
  return line;
}

// The server's own log in the runtimes folder ("whisper/whisper-server.log",
// "llama/llama-server.log"), emptied for this start; none when it cannot be made.
std::optional<fs::path> fresh_log(Kind kind, const std::string& suffix = "") {
  const auto root = rt::runtimes_root();
  if (!root) return std::nullopt;
  const fs::path folder = *root / (kind == Kind::Whisper ? rt::kWhisperDir : rt::kLlamaDir);
  const fs::path log =
      folder / (std::string(kind == Kind::Whisper ? rt::kWhisperServerProgram : rt::kLlamaServerProgram) + suffix + ".log");
  std::error_code ec;
  platform::files::create_private_folders(folder, ec);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return log;
}

// The most a program tried once may write to its log: far more than whisper-server says while
// it loads, so that one that prints without end cannot fill the disk.
constexpr std::uint64_t kTrialLogLimit = 4u << 20;

// A loopback port nothing listens on at this moment (the system's choice).
std::optional<std::uint16_t> free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  std::optional<std::uint16_t> port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Whether process `pid` itself listens on the loopback port (a listening socket of its own in the
// kernel's table), so that an answer there is its answer and not another program's that took the
// port first.
bool listens_on(std::uint32_t pid, std::uint16_t port) {
  std::vector<std::string> sockets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos || inode.empty()) continue;  // 0A: listening
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) sockets.push_back("socket:[" + inode + "]");
    }
  }
  if (sockets.empty()) return false;
  const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
  std::error_code ec;
  for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code each;
    const std::string target = fs::read_symlink(it->path(), each).string();
    if (!each && std::find(sockets.begin(), sockets.end(), target) != sockets.end()) return true;
  }
  return false;
}

// Places the child: the process is created without the hub's lock, then recorded under it.
// Before it, any earlier child of the same kind is ended, so a server that timed out (or hangs)
// never holds the port against the new one.
vq::Result<std::uint32_t, std::string> spawn_in_job(Servers& servers, Kind kind, std::uint16_t port,
                                                    const std::string& url, const std::string& where_to_look,
                                                    const std::string& ready_detail, const std::string& model,
                                                    const std::string& language,
                                                    const platform::process::Command& command) {
  {
    std::lock_guard lock(servers.mutex);
    auto& children = servers.children;
    for (auto it = children.begin(); it != children.end();) {
      if (it->kind == kind) {
        servers.processes().stop(it->pid);
        it = children.erase(it);
      } else {
        ++it;
      }
    }
    if (servers.closing) return vq::fail(std::string("could not start: the application is shutting down"));
  }
  auto started = servers.processes().spawn(command);
  if (!started.ok()) return vq::fail(started.error());
  std::lock_guard lock(servers.mutex);
  servers.job = started->binding;
  if (servers.closing) {
    // Shutdown began while the process was being created: it must not outlive the application.
    servers.processes().stop(started->pid);
    return vq::fail(std::string("could not start: the application is shutting down"));
  }
  std::error_code ec;
  const fs::path program_file = fs::canonical(command.program, ec);
  servers.children.push_back(
      {started->pid, kind, port, url, where_to_look, ready_detail, model, language, ec ? std::string() : program_file.string()});
  return started->pid;
}

// Polls the kind's check until it answers, the child exits, the time is up or shutdown begins.
void readiness_wait(Servers& servers, Kind kind, std::uint16_t port, std::uint32_t pid, const std::string& url,
                    const std::string& where_to_look, const std::string& ready_detail, const std::string& model) {
  const auto created = std::chrono::steady_clock::now();
  while (true) {
    // Another account took the port before the child could: what answers there is not ours, and
    // the child, which can no longer have the port, is ended.
    bool foreign = refuse_foreign_port(servers, kind, port, url);
    std::string taken;
    const bool ready = !foreign && kind_ready(kind, port, &taken);
    if (!taken.empty()) {
      servers_set_status(servers, kind, status_of("failed", taken, url));
      foreign = true;
    }
    if (foreign) {
      std::lock_guard lock(servers.mutex);
      std::erase_if(servers.children, [pid](const Servers::Child& c) { return c.pid == pid; });
      servers.processes().stop(pid);
      return;
    }
    if (ready) {
      // A speech server is ready once it has transcribed something: answering is not enough.
      if (kind == Kind::Whisper) {
        const SpeechProbe probe = speech_transcribes(port, servers.timings().trial_limit);
        if (!probe.transcribed) {
          {
            std::lock_guard lock(servers.mutex);
            std::erase_if(servers.children, [pid](const Servers::Child& c) { return c.pid == pid; });
            servers.processes().stop(pid);
          }
          // Heard nothing: the program serves, its model does not.
          const std::string detail =
              probe.heard_nothing
                  ? "whisper-server started and " + probe.why + ": check the speech model " + model +
                        " (download it again in Providers, or choose another speech model). It was ended; " +
                        where_to_look
                  : "whisper-server started, but " + probe.why + ", so it cannot transcribe and was ended; " +
                        where_to_look;
          servers_set_status(servers, kind, status_of("failed", detail, url));
          return;
        }
      }
      {
        std::lock_guard lock(servers.mutex);
        for (auto& c : servers.children) {
          if (c.pid == pid) c.ready_at = std::chrono::steady_clock::now();
        }
      }
      servers_set_status(servers, kind, status_of("ready", ready_detail, url));
      // From now on a speech server that ends or hangs is started again.
      if (kind == Kind::Whisper) watch_speech_servers(servers);
      return;
    }
    if (!servers_child_alive(servers, pid)) {
      const std::string how = servers.processes().exit_reason(pid).value_or("ended");
      // whisper-server ends with code 3 when it cannot load its model.
      if (kind == Kind::Whisper && how == "exit code 3" && !model.empty()) {
        const std::string damaged = "whisper-server could not load the speech model " + model +
                                    ": the file looks damaged or is not a whisper.cpp model. Download it again in "
                                    "Providers, or choose another speech model; " + where_to_look;
        {
          // A session at this address is refused with the same words, as for an empty model file.
          std::lock_guard lock(servers.mutex);
          servers.speech_refusals[port] = damaged;
        }
        servers_set_status(servers, kind, status_of("failed", damaged, url));
        return;
      }
      servers_set_status(servers, kind, status_of("failed", std::string(kExited) + " (" + how + "); " + where_to_look, url));
      return;
    }
    if (std::chrono::steady_clock::now() - created > servers.timings().ready_limit) {
      servers_set_status(servers, kind, status_of("failed", kTimedOut, url));
      return;
    }
    std::unique_lock lock(servers.mutex);
    if (servers.wake.wait_for(lock, servers.timings().poll_interval, [&] { return servers.closing; })) {
      // Shutting down: the child has been ended with the others.
      servers.status(kind) = status_of("off", "", url);
      return;
    }
  }
}

// What a start that loads `file` says while loading and once ready: the file is named when it is
// not the model that was asked for (find_server_files fell back to another one).
struct StartTexts {
  std::string loading;
  std::string ready = "started by Velquin";
};

StartTexts start_texts(const char* loading, const std::optional<std::string>& asked, std::string_view suffix,
                       const std::optional<fs::path>& file) {
  StartTexts t{loading};
  // Only a model file was looked for ("local", the chat server's alias, names none).
  if (!asked || !lower_ascii(*asked).ends_with(suffix) || !file) return t;
  const std::string loaded = file->filename().string();
  if (loaded == *asked) return t;
  const std::string why = ", because " + *asked + " was not found";
  t.loading += " " + loaded + why;
  t.ready = "started by Velquin with " + loaded + why;
  return t;
}

void run_start(Servers& servers, Kind kind, std::uint16_t port, const std::string& url,
               const std::optional<fs::path>& program, const std::optional<fs::path>& model, const std::string& missing,
               const StartTexts& texts, const std::vector<std::string>& args, const std::string& language = "") {
  if (!program || !model) {
    servers_set_status(servers, kind, status_of("failed", missing, url));
    return;
  }
  platform::process::Command command;
  command.program = *program;
  command.working_dir = program->has_parent_path() ? program->parent_path() : fs::path(".");
  command.args = args;
  // The server's output is kept for the user to read when it fails; without a log, the command
  // line lets them run it by hand and see.
  command.log_file = fresh_log(kind);
  const std::string where_to_look = command.log_file ? "see its log: " + command.log_file->string()
                                                     : "run it by hand to see why: " + command_line(command);
  servers_set_status(servers, kind, status_of("starting", texts.loading, url));
  auto pid = spawn_in_job(servers, kind, port, url, where_to_look, texts.ready, model->string(), language, command);
  if (!pid.ok()) {
    servers_set_status(servers, kind, status_of("failed", pid.error(), url));
    return;
  }
  readiness_wait(servers, kind, port, *pid, url, where_to_look, texts.ready,
                 kind == Kind::Whisper ? model->filename().string() : std::string());
}

// A model that is named but is not a bare file name is refused rather than replaced by another.
bool refuse_model_path(Servers& servers, Kind kind, const std::string& url, const std::optional<std::string>& model) {
  if (!model || model->empty() || is_bare_file_name(*model)) return false;
  servers_set_status(servers, kind,
                     status_of("failed", "The model must be a file name in Velquin's model folders: " + *model, url));
  return true;
}

}  // namespace

bool is_bare_file_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos && name.find('\0') == std::string_view::npos && name != ".";
}

std::optional<fs::path> find_server_files(const std::vector<fs::path>& folders, const std::optional<std::string>& preferred,
                                          const std::vector<std::string>& names, std::string_view suffix) {
  // 1. The model asked for, by its file name in each folder (never a path of its own).
  if (preferred && is_bare_file_name(*preferred) && lower_ascii(*preferred).ends_with(suffix)) {
    if (auto p = first_file_in(folders, *preferred)) return p;
  }
  // 2. The built-in names, each over every folder.
  for (const auto& name : names) {
    if (auto p = first_file_in(folders, name)) return p;
  }
  // 3. Any model file; the first full path in order.
  const auto candidates = model_files_in(folders, suffix);
  if (candidates.empty()) return std::nullopt;
  return *std::min_element(candidates.begin(), candidates.end());
}

void start_llama_server(Servers& servers, std::uint16_t port, const std::string& url,
                        const std::optional<fs::path>& vendor, const std::optional<std::string>& model) {
  if (refuse_foreign_port(servers, Kind::Llama, port, url)) return;
  std::string taken;
  if (llama_ready(port, &taken)) {
    servers_set_status(servers, Kind::Llama, answering_status(servers, Kind::Llama, port, url));
    return;
  }
  if (!taken.empty()) {
    servers_set_status(servers, Kind::Llama, status_of("failed", taken, url));
    return;
  }
  if (refuse_model_path(servers, Kind::Llama, url, model)) return;
  const auto roots = rt::model_search_dirs(vendor);
  const auto folders = llama_model_folders(roots);
  const auto program = rt::find_llama_server(roots);
  const auto file = find_server_files(folders, model, {kDefaultChatModels[0], kDefaultChatModels[1]}, ".gguf");
  std::vector<std::string> args;
  if (file) {
    args = {"-m", file->string()};
    if (file->filename().string().rfind("Qwen3.6-35B-A3B", 0) == 0) {
      if (auto projector = first_file_in(folders, kChatProjector)) {
        args.push_back("--mmproj");
        args.push_back(projector->string());
      }
    }
    for (const char* a : {"--host", "127.0.0.1", "--port"}) args.emplace_back(a);
    args.push_back(std::to_string(port));
    for (const char* a : {"-ngl", "99", "--n-cpu-moe", "0", "-c", "8192", "--reasoning", "off", "--alias", "local",
                          "--jinja", "--cache-ram", "1024"}) {
      args.emplace_back(a);
    }
  }
  run_start(servers, Kind::Llama, port, url, program, file, kLlamaMissing, start_texts("loading the AI model", model, ".gguf", file),
            args);
}

namespace {

// whisper-server's languages: its codes and English names.
constexpr std::pair<const char*, const char*> kWhisperLanguages[] = {
    {"en", "english"},    {"zh", "chinese"},    {"de", "german"},       {"es", "spanish"},    {"ru", "russian"},
    {"ko", "korean"},     {"fr", "french"},     {"ja", "japanese"},     {"pt", "portuguese"}, {"tr", "turkish"},
    {"pl", "polish"},     {"ca", "catalan"},    {"nl", "dutch"},        {"ar", "arabic"},     {"sv", "swedish"},
    {"it", "italian"},    {"id", "indonesian"}, {"hi", "hindi"},        {"fi", "finnish"},    {"vi", "vietnamese"},
    {"he", "hebrew"},     {"uk", "ukrainian"},  {"el", "greek"},        {"ms", "malay"},      {"cs", "czech"},
    {"ro", "romanian"},   {"da", "danish"},     {"hu", "hungarian"},    {"ta", "tamil"},      {"no", "norwegian"},
    {"th", "thai"},       {"ur", "urdu"},       {"hr", "croatian"},     {"bg", "bulgarian"},  {"lt", "lithuanian"},
    {"la", "latin"},      {"mi", "maori"},      {"ml", "malayalam"},    {"cy", "welsh"},      {"sk", "slovak"},
    {"te", "telugu"},     {"fa", "persian"},    {"lv", "latvian"},      {"bn", "bengali"},    {"sr", "serbian"},
    {"az", "azerbaijani"}, {"sl", "slovenian"}, {"kn", "kannada"},      {"et", "estonian"},   {"mk", "macedonian"},
    {"br", "breton"},     {"eu", "basque"},     {"is", "icelandic"},    {"hy", "armenian"},   {"ne", "nepali"},
    {"mn", "mongolian"},  {"bs", "bosnian"},    {"kk", "kazakh"},       {"sq", "albanian"},   {"sw", "swahili"},
    {"gl", "galician"},   {"mr", "marathi"},    {"pa", "punjabi"},      {"si", "sinhala"},    {"km", "khmer"},
    {"sn", "shona"},      {"yo", "yoruba"},     {"so", "somali"},       {"af", "afrikaans"},  {"oc", "occitan"},
    {"ka", "georgian"},   {"be", "belarusian"}, {"tg", "tajik"},        {"sd", "sindhi"},     {"gu", "gujarati"},
    {"am", "amharic"},    {"yi", "yiddish"},    {"lo", "lao"},          {"uz", "uzbek"},      {"fo", "faroese"},
    {"ht", "haitian creole"}, {"ps", "pashto"}, {"tk", "turkmen"},      {"nn", "nynorsk"},    {"mt", "maltese"},
    {"sa", "sanskrit"},   {"lb", "luxembourgish"}, {"my", "myanmar"},   {"bo", "tibetan"},    {"tl", "tagalog"},
    {"mg", "malagasy"},   {"as", "assamese"},   {"tt", "tatar"},        {"haw", "hawaiian"},  {"ln", "lingala"},
    {"ha", "hausa"},      {"ba", "bashkir"},    {"jw", "javanese"},     {"su", "sundanese"},  {"yue", "cantonese"},
};

// The vocabulary of the multilingual whisper models; English-only ones lack the language tokens.
constexpr std::int32_t kMultilingualVocabulary = 51865;
constexpr std::uint32_t kGgmlMagic = 0x67676d6c;

std::string language_name(const std::string& code) {
  for (const auto& [c, name] : kWhisperLanguages) {
    if (code == c) {
      std::string n = name;
      n[0] = static_cast<char>(n[0] - 'a' + 'A');
      return n + " (" + code + ")";
    }
  }
  return code == "auto" ? std::string("detected by the server (auto)") : code;
}

// How the user gets a missing speech model, as the end of a sentence (no full stop).
std::string how_to_get(const std::string& file, const std::vector<fs::path>& folders) {
  const std::string folder = folders.empty() ? std::string("Velquin's speech models folder") : folders.back().string();
  if (auto row = provider_setup::whisper_catalogue(file)) {
    return "download \"" + row->name + "\" in Providers (open the whisper.cpp provider), or put " + file + " in " + folder;
  }
  return "put " + file + " in " + folder + ", or choose another speech model in Providers";
}

// What a speech start would run: the program, the model file, the language code and the texts,
// or why it cannot start.
struct SpeechStart {
  std::optional<fs::path> program;
  std::optional<fs::path> file;
  std::string language;
  std::string failure;  // not empty: nothing can be started, and this says why
  StartTexts texts{"loading the speech model"};
  std::vector<std::string> args;
  std::vector<fs::path> folders;
};

SpeechStart plan_speech_start(const std::optional<fs::path>& vendor, const std::optional<std::string>& model,
                              const std::optional<std::string>& language) {
  SpeechStart p;
  const auto roots = rt::model_search_dirs(vendor);
  p.folders = whisper_model_folders(roots);
  p.program = rt::find_whisper_server(roots);
  const std::string typed = language.value_or("");
  const auto code = whisper_language(typed);
  if (!code) {
    p.failure = "The language \"" + typed + "\" is not one whisper.cpp knows, so the speech server was not started. " +
                "Set a language code such as en, fr or de for this provider in Providers.";
    return p;
  }
  p.language = *code;
  const bool english = p.language == "en";
  std::optional<std::string> asked;
  if (model && is_bare_file_name(*model) && lower_ascii(*model).ends_with(".bin")) asked = *model;
  // The model named, when it is there; else one that understands the language.
  p.file = asked ? first_file_in(p.folders, *asked) : std::nullopt;
  std::vector<std::string> english_only_found;
  if (!p.file) {
    std::vector<std::string> skipped;
    auto fits = [&](const fs::path& f) {
      if (english || !speech_model_english_only(f)) return true;
      english_only_found.push_back(f.filename().string());
      return false;
    };
    if (auto d = first_file_in(p.folders, kDefaultSpeechModel); d && fits(*d)) p.file = d;
    if (!p.file) {
      auto candidates = model_files_in(p.folders, ".bin");
      std::sort(candidates.begin(), candidates.end());
      for (const auto& c : candidates) {
        if (rt::is_file(c) && fits(c)) {
          p.file = c;
          break;
        }
      }
    }
  }
  if (!p.program) {
    p.failure = kWhisperMissing;
    return p;
  }
  // The model named cannot serve the language: refused as a live session refuses it, rather than
  // started to answer in English.
  if (p.file && asked && !english && p.language != "auto" && speech_model_english_only(*p.file)) {
    p.failure = transcription::english_only_model_text(*asked, typed);
    return p;
  }
  if (!p.file) {
    std::sort(english_only_found.begin(), english_only_found.end());
    english_only_found.erase(std::unique(english_only_found.begin(), english_only_found.end()), english_only_found.end());
    std::string only;
    for (std::size_t i = 0; i < english_only_found.size(); ++i) only += (i ? ", " : "") + english_only_found[i];
    const std::string lang = language_name(p.language);
    if (asked && !english_only_found.empty()) {
      p.failure = "The speech model " + *asked + " is not in Velquin's speech model folders, and the ones there (" +
                  only + ") understand only English, while this provider's language is " + lang + ". To start, " +
                  how_to_get(*asked, p.folders) + ".";
    } else if (asked) {
      p.failure = "The speech model " + *asked + " is not in Velquin's speech model folders. To start, " +
                  how_to_get(*asked, p.folders) + ".";
    } else if (!english_only_found.empty()) {
      p.failure = "The speech models here (" + only + ") understand only English, while this provider's language is " +
                  lang + ". To start, " + how_to_get("ggml-small.bin", p.folders) + ".";
    } else {
      p.failure = kWhisperMissing;
    }
    return p;
  }
  const std::string loaded = p.file->filename().string();
  // An empty file is no model at all (whisper-server itself reports a damaged one by its exit).
  std::error_code size_ec;
  if (fs::file_size(*p.file, size_ec) == 0 && !size_ec) {
    p.failure = "The speech model " + loaded + " looks damaged: the file is empty. Download it again in Providers, " +
                "or choose another speech model.";
    return p;
  }
  // The model is always named; the page shows a note only for one loaded in place of another
  // ("started by Velquin with ...").
  p.texts.loading = "loading the speech model " + loaded;
  p.texts.ready = "started by Velquin (" + loaded + ")";
  if (asked && loaded != *asked) {
    const std::string english_note = speech_model_english_only(*p.file) ? " (it understands English only)" : "";
    const std::string why = ", because " + *asked + " was not found: to use it, " + how_to_get(*asked, p.folders);
    p.texts.loading += english_note + why;
    p.texts.ready = "started by Velquin with " + loaded + english_note + why;
  }
  p.args = {"-m", p.file->string(), "--host", "127.0.0.1", "--port", "", "-l", p.language, "-sns"};
  if (auto vad = first_file_in(p.folders, kVoiceActivityModel)) {
    p.args.push_back("--vad");
    p.args.push_back("-vm");
    p.args.push_back(vad->string());
  }
  return p;
}

struct OwnChild {
  std::uint32_t pid;
  std::string model, language, program_file;
};

std::optional<OwnChild> own_child(Servers& servers, Kind kind, std::uint16_t port) {
  std::lock_guard lock(servers.mutex);
  for (const auto& c : servers.children) {
    if (c.kind == kind && c.port == port && servers.processes().alive(c.pid)) {
      return OwnChild{c.pid, c.model, c.language, c.program_file};
    }
  }
  return std::nullopt;
}

// The program file a path runs, links resolved ("" when it cannot be reached).
std::string program_file_of(const std::optional<fs::path>& program) {
  if (!program) return {};
  std::error_code ec;
  const fs::path real = fs::canonical(*program, ec);
  return ec ? std::string() : real.string();
}

bool runs_plan(const OwnChild& own, const SpeechStart& plan) {
  return plan.failure.empty() && plan.file && own.model == plan.file->string() && own.language == plan.language &&
         own.program_file == program_file_of(plan.program);
}

// Ends this hub's own server of the kind on the port and waits until the port is free (or
// shutdown begins); false when it still answers.
bool end_own(Servers& servers, Kind kind, std::uint16_t port, std::uint32_t pid) {
  {
    std::lock_guard lock(servers.mutex);
    auto& children = servers.children;
    for (auto it = children.begin(); it != children.end(); ++it) {
      if (it->pid == pid) {
        children.erase(it);
        break;
      }
    }
    servers.processes().stop(pid);
  }
  const auto until = std::chrono::steady_clock::now() + servers.timings().ready_limit;
  while (kind_ready(kind, port)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::unique_lock lock(servers.mutex);
    if (servers.wake.wait_for(lock, std::chrono::milliseconds(50), [&] { return servers.closing; })) return false;
  }
  return true;
}

}  // namespace

std::optional<SpeechModelHeader> read_speech_model_header(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char b[8];
  if (!in.read(reinterpret_cast<char*>(b), sizeof b)) return std::nullopt;
  const std::uint32_t magic = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
  const std::int32_t n_vocab = static_cast<std::int32_t>(std::uint32_t(b[4]) | std::uint32_t(b[5]) << 8 |
                                                         std::uint32_t(b[6]) << 16 | std::uint32_t(b[7]) << 24);
  if (magic != kGgmlMagic || n_vocab <= 0) return std::nullopt;
  return SpeechModelHeader{n_vocab < kMultilingualVocabulary};
}

bool speech_model_english_only(const fs::path& file) {
  if (transcription::is_english_only_model(file.filename().string())) return true;
  const auto header = read_speech_model_header(file);
  return header && header->english_only;
}

std::optional<std::string> whisper_language(std::string_view text) {
  const std::string t = lower_ascii(std::string(settings::trim_white_space(text)));
  if (t.empty()) return std::string("en");
  if (t == "auto") return t;
  if (auto code = transcription::normalize_language(t)) return code;  // "mandarin", "cmn"
  for (const auto& [code, name] : kWhisperLanguages) {
    if (t == code || t == name) return std::string(code);
  }
  return std::nullopt;
}

std::string unknown_language_text(std::string_view text) {
  return "whisper.cpp does not know the language \"" + std::string(text) +
         "\". Type its code or its English name, such as en (English), fr (French), de (German), es (Spanish), it "
         "(Italian) or ja (Japanese), or auto to let the server detect it.";
}

std::optional<LoadedSpeechModel> own_speech_model(Servers& servers, std::uint16_t port) {
  std::lock_guard lock(servers.mutex);
  for (const auto& c : servers.children) {
    if (c.kind != Kind::Whisper || c.port != port || !servers.processes().alive(c.pid)) continue;
    const fs::path file(c.model);
    return LoadedSpeechModel{file.filename().string(), speech_model_english_only(file), ""};
  }
  if (auto it = servers.speech_refusals.find(port); it != servers.speech_refusals.end()) {
    return LoadedSpeechModel{"", false, it->second};
  }
  return std::nullopt;
}

std::optional<LoadedSpeechModel> own_speech_model_at(Servers& servers, std::string_view base_url) {
  const auto hp = parse_local_host_port(base_url);
  if (!hp || !is_loopback_host(hp->first)) return std::nullopt;
  return own_speech_model(servers, hp->second);
}

bool own_speech_server_matches(Servers& servers, std::uint16_t port, const std::optional<fs::path>& vendor,
                               const std::optional<std::string>& model, const std::optional<std::string>& language) {
  const auto own = own_child(servers, Kind::Whisper, port);
  return own && runs_plan(*own, plan_speech_start(vendor, model, language));
}

std::optional<std::string> english_only_refusal(const std::string& model, const std::optional<std::string>& language,
                                                const std::optional<fs::path>& vendor) {
  if (!language) return std::nullopt;
  const auto code = whisper_language(*language);
  if (!code || *code == "en" || *code == "auto") return std::nullopt;
  bool english_only = transcription::is_english_only_model(model);
  if (!english_only && is_bare_file_name(model)) {
    if (auto file = first_file_in(whisper_model_folders(rt::model_search_dirs(vendor)), model)) {
      english_only = speech_model_english_only(*file);
    }
  }
  if (!english_only) return std::nullopt;
  return transcription::english_only_model_text(model, *language);
}

install::ProgramTrial try_speech_program(Servers& servers, const fs::path& program, const std::optional<fs::path>& vendor,
                                         const std::optional<std::string>& model,
                                         const std::optional<std::string>& language) {
  using Trial = install::ProgramTrial;
  SpeechStart plan = plan_speech_start(vendor, model, language);
  // A language whisper.cpp does not know is named as such, whatever models there are.
  if (!whisper_language(language.value_or(""))) {
    return {Trial::Outcome::NotTried, unknown_language_text(language.value_or(""))};
  }
  if (!plan.file) {
    return {Trial::Outcome::NotTried, "there is no speech model to start it with yet. Download one below, then start it."};
  }
  if (!plan.failure.empty()) return {Trial::Outcome::NotTried, plan.failure};
  const auto port = free_loopback_port();
  if (!port) return {Trial::Outcome::NotTried, "no free local port was found to try it on. Start it below."};
  platform::process::Command command;
  command.program = program;
  command.working_dir = program.has_parent_path() ? program.parent_path() : fs::path(".");
  command.args = plan.args;
  command.args[5] = std::to_string(*port);
  command.log_file = fresh_log(Kind::Whisper, "-check");
  command.output_limit = kTrialLogLimit;
  const std::string where_to_look = command.log_file ? " See its log: " + command.log_file->string() + "." : "";
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(servers.mutex);
    if (servers.closing) return {Trial::Outcome::Failed, "Velquin was closing before it answered."};
    servers.trials.push_back(cancel);
  }
  struct Forget {
    Servers& servers;
    std::shared_ptr<std::atomic<bool>> cancel;
    ~Forget() {
      std::lock_guard lock(servers.mutex);
      std::erase(servers.trials, cancel);
    }
  } forget{servers, cancel};
  const Trial cancelled{Trial::Outcome::Failed, "the trial was cancelled before it transcribed anything."};
  auto started = servers.processes().spawn(command);
  if (!started.ok()) return {Trial::Outcome::Failed, "it " + started.error() + "."};
  const std::uint32_t pid = started->pid;
  struct Stop {
    Servers& servers;
    std::uint32_t pid;
    ~Stop() { servers.processes().stop(pid); }
  } stop{servers, pid};
  const auto limit = servers.timings().trial_limit;
  const std::string seconds = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (*cancel) return cancelled;
    if (listens_on(pid, *port)) {
      // Listening on its own socket: it is ready only once it has transcribed the test recording.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      const SpeechProbe probe = speech_transcribes(*port, std::max(left, std::chrono::milliseconds(1)), cancel.get());
      if (*cancel) return cancelled;
      if (probe.transcribed) {
        // Its log is kept only when it tells why a trial failed.
        if (command.log_file) ::unlink(command.log_file->c_str());
        return {Trial::Outcome::Answered, ""};
      }
      if (probe.heard_nothing) {
        // A whisper-server whose model hears nothing: the program is right, the model is not.
        return {Trial::Outcome::HeardNothing, probe.why + ": check the speech model " + plan.file->filename().string() +
                                                  " (download it again below, or choose another speech model)." +
                                                  where_to_look};
      }
      if (servers.processes().alive(pid)) {
        return {Trial::Outcome::Failed, probe.why + ", so it is not a whisper-server that transcribes here." +
                                            where_to_look +
                                            " Choose the whisper-server program built from whisper.cpp (build/bin/whisper-server)."};
      }
    }
    if (!servers.processes().alive(pid)) {
      const std::string how = servers.processes().exit_reason(pid).value_or("ended");
      if (how == "exit code 3") {
        // The program is a server; the model is what failed.
        return {Trial::Outcome::NotTried, "it could not load the speech model " + plan.file->filename().string() +
                                              ": the file looks damaged or is not a whisper.cpp model. Download it "
                                              "again below, or choose another speech model." + where_to_look};
      }
      return {Trial::Outcome::Failed, "it ended before it transcribed anything (" + how + "), so it is not a whisper-server that "
                                      "works here." + where_to_look +
                                      " Choose the whisper-server program built from whisper.cpp (build/bin/whisper-server)."};
    }
    if (std::chrono::steady_clock::now() > until) {
      return {Trial::Outcome::Failed, "it did not transcribe a short test recording within " + seconds + " seconds." + where_to_look};
    }
    std::unique_lock lock(servers.mutex);
    if (servers.wake.wait_for(lock, std::min<std::chrono::milliseconds>(servers.timings().poll_interval, std::chrono::milliseconds(200)),
                              [&] { return servers.closing || cancel->load(); })) {
      if (servers.closing) return {Trial::Outcome::Failed, "Velquin was closing before it answered."};
      return cancelled;
    }
  }
}

bool end_own_speech_server(Servers& servers, std::uint16_t port) {
  const auto own = own_child(servers, Kind::Whisper, port);
  return !own || end_own(servers, Kind::Whisper, port, own->pid);
}

void servers_cancel_trials(Servers& servers) {
  std::lock_guard lock(servers.mutex);
  for (const auto& t : servers.trials) t->store(true);
  servers.wake.notify_all();
}

void start_whisper_server(Servers& servers, std::uint16_t port, const std::string& url,
                          const std::optional<fs::path>& vendor, const std::optional<std::string>& model,
                          const std::optional<std::string>& language) {
  if (refuse_foreign_port(servers, Kind::Whisper, port, url)) return;
  SpeechStart plan = plan_speech_start(vendor, model, language);
  std::string taken;
  if (whisper_ready(port, &taken)) {
    const auto own = own_child(servers, Kind::Whisper, port);
    if (!own || runs_plan(*own, plan)) {
      if (!own) {
        // Another server answers there now: why Velquin's own could not start no longer applies.
        std::lock_guard lock(servers.mutex);
        servers.speech_refusals.erase(port);
      }
      servers_set_status(servers, Kind::Whisper, answering_status(servers, Kind::Whisper, port, url));
      return;
    }
    // Velquin's own server runs another model or language than the profile asks for: it is
    // started again with the profile's (or ended, when those cannot be started).
    servers_set_status(servers, Kind::Whisper, status_of("starting", "restarting with the provider's speech model", url));
    if (!end_own(servers, Kind::Whisper, port, own->pid)) {
      servers_set_status(servers, Kind::Whisper,
                         status_of("failed", "the earlier speech server did not let go of its port", url));
      return;
    }
  } else if (!taken.empty()) {
    servers_set_status(servers, Kind::Whisper, status_of("failed", taken, url));
    return;
  }
  if (refuse_model_path(servers, Kind::Whisper, url, model)) return;
  if (!plan.failure.empty()) {
    {
      std::lock_guard lock(servers.mutex);
      // A missing program is no reason to refuse a session at this address (another server may
      // answer there); a model or language that cannot be served is.
      if (plan.program) servers.speech_refusals[port] = plan.failure;
    }
    servers_set_status(servers, Kind::Whisper, status_of("failed", plan.failure, url));
    return;
  }
  {
    std::lock_guard lock(servers.mutex);
    servers.speech_refusals.erase(port);
  }
  plan.args[5] = std::to_string(port);
  run_start(servers, Kind::Whisper, port, url, plan.program, plan.file, kWhisperMissing, plan.texts, plan.args,
            plan.language);
}

}  // namespace provider_setup::servers
