// One start of a local server: the program and model files, the command line, the child
// process and the readiness wait.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/utf8.h"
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
std::optional<fs::path> fresh_log(Kind kind) {
  const auto root = rt::runtimes_root();
  if (!root) return std::nullopt;
  const fs::path folder = *root / (kind == Kind::Whisper ? rt::kWhisperDir : rt::kLlamaDir);
  const fs::path log =
      folder / (std::string(kind == Kind::Whisper ? rt::kWhisperServerProgram : rt::kLlamaServerProgram) + ".log");
  std::error_code ec;
  fs::create_directories(folder, ec);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return log;
}

// Places the child: the process is created without the hub's lock, then recorded under it.
// Before it, any earlier child of the same kind is ended, so a server that timed out (or hangs)
// never holds the port against the new one.
vq::Result<std::uint32_t, std::string> spawn_in_job(Servers& servers, Kind kind, std::uint16_t port,
                                                    const std::string& url, const std::string& where_to_look,
                                                    const std::string& ready_detail,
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
  servers.children.push_back({started->pid, kind, port, url, where_to_look, ready_detail});
  return started->pid;
}

// Polls the kind's check until it answers, the child exits, the time is up or shutdown begins.
void readiness_wait(Servers& servers, Kind kind, std::uint16_t port, std::uint32_t pid, const std::string& url,
                    const std::string& where_to_look, const std::string& ready_detail) {
  const auto created = std::chrono::steady_clock::now();
  while (true) {
    if (kind_ready(kind, port)) {
      servers_set_status(servers, kind, status_of("ready", ready_detail, url));
      return;
    }
    if (!servers_child_alive(servers, pid)) {
      const std::string how = servers.processes().exit_reason(pid).value_or("ended");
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
               const std::optional<fs::path>& program, const std::optional<fs::path>& model, const char* missing,
               const StartTexts& texts, const std::vector<std::string>& args) {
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
  auto pid = spawn_in_job(servers, kind, port, url, where_to_look, texts.ready, command);
  if (!pid.ok()) {
    servers_set_status(servers, kind, status_of("failed", pid.error(), url));
    return;
  }
  readiness_wait(servers, kind, port, *pid, url, where_to_look, texts.ready);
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
  std::vector<fs::path> candidates;
  for (const auto& folder : folders) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      const std::string_view name(e->d_name);
      if (name == "." || name == ".." || !platform::utf8::valid(name)) continue;
      const std::string lower = lower_ascii(name);
      if (!lower.ends_with(suffix) || lower.find("silero") != std::string::npos || lower.rfind("mmproj", 0) == 0)
        continue;
      candidates.push_back(folder / std::string(name));
    }
    ::closedir(d);
  }
  if (candidates.empty()) return std::nullopt;
  return *std::min_element(candidates.begin(), candidates.end());
}

void start_llama_server(Servers& servers, std::uint16_t port, const std::string& url,
                        const std::optional<fs::path>& vendor, const std::optional<std::string>& model) {
  if (llama_ready(port)) {
    servers_set_status(servers, Kind::Llama, answering_status(servers, Kind::Llama, port, url));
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

void start_whisper_server(Servers& servers, std::uint16_t port, const std::string& url,
                          const std::optional<fs::path>& vendor, const std::optional<std::string>& model,
                          const std::optional<std::string>& language) {
  if (whisper_ready(port)) {
    servers_set_status(servers, Kind::Whisper, answering_status(servers, Kind::Whisper, port, url));
    return;
  }
  if (refuse_model_path(servers, Kind::Whisper, url, model)) return;
  const auto roots = rt::model_search_dirs(vendor);
  const auto folders = whisper_model_folders(roots);
  const auto program = rt::find_whisper_server(roots);
  const auto file = find_server_files(folders, model, {kDefaultSpeechModel}, ".bin");
  std::vector<std::string> args;
  if (file) {
    // whisper-server knows its languages only by their lower-case codes and English names and
    // exits on anything else ("EN", " fr", "English"), which the rest of Velquin accepts.
    std::string lang = lower_ascii(std::string(settings::trim_white_space(language.value_or(""))));
    if (lang.empty()) lang = "en";
    if (auto code = transcription::normalize_language(lang)) lang = *code;
    args = {"-m", file->string(), "--host", "127.0.0.1", "--port", std::to_string(port), "-l", lang, "-sns"};
    if (auto vad = first_file_in(folders, kVoiceActivityModel)) {
      args.push_back("--vad");
      args.push_back("-vm");
      args.push_back(vad->string());
    }
  }
  run_start(servers, Kind::Whisper, port, url, program, file, kWhisperMissing,
            start_texts("loading the speech model", model, ".bin", file), args);
}

}  // namespace provider_setup::servers
