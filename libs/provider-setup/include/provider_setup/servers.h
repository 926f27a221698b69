// The local llama.cpp (chat) and whisper.cpp (speech) servers: the `Servers` hub with one status
// per server, the supervisor that adopts a server already answering or starts a missing one for
// the active profiles, the start of one server on request, and stopping every child at quit.
//
// Status words: "" (never set), "starting", "ready" (started here and answering, also when a later
// start finds it answering; a speech server's detail names its model), "external" (something
// else answered, nothing started), "failed"
// (detail says why), "off".
// A speech server of the hub's own that ends by itself or stops answering while it is in use is
// started again by the hub's watch at once, then with a growing pause between tries; meanwhile
// it reads "starting" with a detail that says what happened ("stopped (exit code 1); starting it
// again"). A chat server of its own that ended reads "failed" at the next status read.
// Starts and the watch run on threads the hub owns; servers_shutdown() joins them with a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/result.h"
#include "provider_setup/install/runtime.h"

namespace provider_setup::servers {

// The only port on which the chat server is managed.
inline constexpr std::uint16_t kLlamaPort = 8081;

// Built-in file names.
inline constexpr const char* kDefaultChatModels[] = {"Qwen3.6-35B-A3B-UD-Q3_K_M.gguf",
                                                     "Qwen3.6-35B-A3B-UD-Q4_K_S.gguf"};
inline constexpr const char* kChatProjector = "mmproj-Qwen3.6-35B-A3B-F16.gguf";
inline constexpr const char* kDefaultSpeechModel = "ggml-large-v3-turbo-q5_0.bin";
inline constexpr const char* kVoiceActivityModel = "ggml-silero-v5.1.2.bin";

enum class Kind { Whisper, Llama };
// "whisper" or "llama".
const char* kind_name(Kind k);

struct ServerStatus {
  bool wanted = false;
  std::string state;   // see the status words above
  std::string detail;  // a short text for the user
  std::string url;     // the base URL the server was asked for

  bool operator==(const ServerStatus&) const = default;
};

// The answer of servers_status, one consistent snapshot.
struct ServersReport {
  ServerStatus whisper;
  ServerStatus llama;
  bool auto_start = false;
  std::string job;  // "ok" once a child was bound to the application's lifetime, else why not; "" before

  bool operator==(const ServersReport&) const = default;
};

// {"wanted","state","detail","url"} and {"whisper","llama","auto_start","job"}, in that order.
nlohmann::ordered_json to_json(const ServerStatus& s);
nlohmann::ordered_json to_json(const ServersReport& r);

// Time limits of a start; tests shorten them.
struct Timings {
  std::chrono::milliseconds ready_limit{480'000};  // readiness wait after the process was created
  std::chrono::milliseconds poll_interval{700};    // between readiness checks
  std::chrono::milliseconds join_limit{5'000};     // how long shutdown waits for start threads
  // How long a speech server has to transcribe the short test recording, and a trial of a
  // whisper-server program to start and do so.
  std::chrono::milliseconds trial_limit{60'000};
  // The watch over the speech server in use: how often it looks, how long the server may leave
  // "/" unanswered before it counts as hung, the pause before the second try to start it again
  // (doubled for each further one) and the longest pause, after how long a run without trouble
  // forgets the earlier tries, how many starts in a row may fail before the watch gives up, and
  // how long after it turned ready a report of trouble from a session is put down to the server
  // that was replaced.
  std::chrono::milliseconds watch_interval{1'000};
  std::chrono::milliseconds hang_limit{5'000};
  std::chrono::milliseconds restart_pause_first{1'000};
  std::chrono::milliseconds restart_pause_max{30'000};
  std::chrono::milliseconds restart_forget{120'000};
  int restart_tries = 3;
  std::chrono::milliseconds trouble_grace{5'000};
};

// The state hub: one per application, shared by the commands and the start threads.
class Servers : public std::enable_shared_from_this<Servers> {
 public:
  explicit Servers(std::shared_ptr<platform::process::Processes> processes = platform::process::system_processes(),
                   Timings timings = {});
  ~Servers();
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;

  platform::process::Processes& processes() { return *processes_; }
  const Timings& timings() const { return timings_; }
  // The port the chat server is managed on (kLlamaPort; tests move it to a free port).
  std::uint16_t llama_port = kLlamaPort;

  // Everything below is guarded by `mutex`; the functions of this header hold it only briefly,
  // never across a probe, a process start or a wait.
  std::mutex mutex;
  std::condition_variable wake;  // signalled when shutting down or when a start thread ends
  ServerStatus whisper;
  ServerStatus llama;
  bool auto_start = false;
  std::string job;
  struct Child {
    std::uint32_t pid;
    Kind kind;
    std::uint16_t port;
    std::string url;
    // Where the server's output goes, or its command line when it has no log: named when it ends.
    std::string where_to_look;
    // Its detail while it answers: "started by Velquin", and for speech the model it loaded
    // (with why, when the one asked for was not found).
    std::string ready_detail = "started by Velquin";
    // What it was started with: the model file's full path and, for speech, the language code.
    std::string model;
    std::string language;
    // The program file it runs, links resolved: a link moved to another program since is noticed.
    std::string program_file;
    // When it turned ready (the epoch while it loads).
    std::chrono::steady_clock::time_point ready_at{};
    // It ended by itself while in use: the watch starts it again (a speech server only).
    bool ended = false;
  };
  std::vector<Child> children;  // every child started and not yet stopped
  // Why the last speech start on a port could not run the profile's model or language (no model
  // that understands it, an unknown language); cleared once a server starts there.
  std::map<std::uint16_t, std::string> speech_refusals;
  bool closing = false;         // set by servers_shutdown: no new start, waits end
  // The cancel flags of the program trials running now (servers_cancel_trials sets them).
  std::vector<std::shared_ptr<std::atomic<bool>>> trials;
  // The watch over the speech server in use: whether its thread runs, the troubles reported for
  // a port and not yet acted on, and per port the tries to start it again.
  bool watching = false;
  std::map<std::uint16_t, std::string> speech_troubles;
  struct Restarts {
    int recent = 0;         // starts again since the last quiet spell
    int failed_in_row = 0;  // of those, the ones in a row that did not get it ready
    std::chrono::steady_clock::time_point last{};
  };
  std::map<std::uint16_t, Restarts> restarts;

  ServerStatus& status(Kind k) { return k == Kind::Whisper ? whisper : llama; }

 private:
  friend bool launch(const std::shared_ptr<Servers>& servers, std::function<void()> body);
  friend void servers_shutdown(Servers& servers);
  struct Worker {
    std::thread thread;
    std::shared_ptr<bool> done;  // guarded by `mutex`
  };
  std::vector<Worker> workers_;
  std::shared_ptr<platform::process::Processes> processes_;
  Timings timings_;
};

// Runs `body` on a new thread owned by the hub; false (and nothing runs) once shutting down.
bool launch(const std::shared_ptr<Servers>& servers, std::function<void()> body);

// ---- Addresses and probes ----------------------------------------------------------------

// "http://HOST[:PORT][/...]" -> host (unchanged, brackets kept) and port (80 when none); none
// for other schemes (exact lower-case "http://") or a missing, invalid or too large port.
std::optional<std::pair<std::string, std::uint16_t>> parse_local_host_port(std::string_view url);
// "[::1]", "127.0.0.1" or "localhost", exactly.
bool is_loopback_host(std::string_view host);

// One plain HTTP/1.0 GET of `path` on 127.0.0.1:port (0.8 s to connect, 2 s to answer); the
// status of the reply, or none when nothing readable answered or the port is another account's
// (which is never connected to, or, taken between the check and the connection, is asked
// nothing: the connection's far end is checked before the request). Then `*refusal` (when
// given) says that another account has the port.
std::optional<std::uint16_t> probe_local_http(std::uint16_t port, std::string_view path,
                                              std::string* refusal = nullptr);
// The readiness checks: llama answers "/health" with 200; whisper answers "/" at all.
bool llama_ready(std::uint16_t port, std::string* refusal = nullptr);
bool whisper_ready(std::uint16_t port, std::string* refusal = nullptr);
bool kind_ready(Kind k, std::uint16_t port, std::string* refusal = nullptr);
// Whether the speech server on 127.0.0.1:port transcribes: the built-in test recording sent to
// "/inference" comes back as words (HTTP 200, a JSON object whose "text" holds words once
// whisper's marks of no speech are taken out) within `limit`. Otherwise `why` says what it did
// instead, as the end of a sentence about it; `heard_nothing` when it answered with no words (the
// program is a speech server; its model is what fails).
struct SpeechProbe {
  bool transcribed = false;
  std::string why;
  bool heard_nothing = false;
};
SpeechProbe speech_transcribes(std::uint16_t port, std::chrono::milliseconds limit,
                               const std::atomic<bool>* cancel = nullptr);
// A port where another account's program listens is no server of the user's: nothing is sent
// there, adopted or started, and the kind reads "failed" with the text that says so (true then).
bool refuse_foreign_port(Servers& servers, Kind kind, std::uint16_t port, const std::string& url);

// ---- Files -------------------------------------------------------------------------------

// A model name that may be looked up: a bare file name (no "/" or "\", no "..", not empty).
bool is_bare_file_name(std::string_view name);

// The model file to load: `preferred` in each folder when its lower-cased name ends with
// `suffix` (only a bare file name is ever looked up); else each default name over the folders;
// else, of every folder's entries whose lower-cased name ends with `suffix` and neither holds
// "silero" nor begins with "mmproj", the one whose full path sorts first. A start that loads
// another file than the one asked for says so in its status ("started by Velquin with {file},
// because {asked} was not found").
std::optional<std::filesystem::path> find_server_files(const std::vector<std::filesystem::path>& folders,
                                                       const std::optional<std::string>& preferred,
                                                       const std::vector<std::string>& names, std::string_view suffix);

// ---- Speech models and languages ----------------------------------------------------------

// What a whisper.cpp model file's header says: none when it is not one (too short, another
// format); else whether it knows only English (a vocabulary without the language tokens).
struct SpeechModelHeader {
  bool english_only = false;
};
std::optional<SpeechModelHeader> read_speech_model_header(const std::filesystem::path& file);
// English-only by its name ("ggml-base.en.bin") or by its header.
bool speech_model_english_only(const std::filesystem::path& file);

// The language code whisper-server takes for what a profile holds: one of its codes or English
// language names in any letter case ("fr", "French", "EN"), "auto", or empty (English). None for
// anything else ("Italiano"), which would make the server exit with its usage text.
std::optional<std::string> whisper_language(std::string_view text);
// What the wizard says of a language whisper-server does not know.
std::string unknown_language_text(std::string_view text);

// The model Velquin's own speech server at `port` was started with, while it runs.
struct LoadedSpeechModel {
  std::string file;      // the file name ("" with a refusal)
  bool english_only = false;
  std::string refusal;   // why the last start there could not run the profile's model or language
};
// Also answers, when no server of its own runs there, why the last start there was refused.
std::optional<LoadedSpeechModel> own_speech_model(Servers& servers, std::uint16_t port);
// The same for an address: "http://127.0.0.1:PORT..." of a loopback host.
std::optional<LoadedSpeechModel> own_speech_model_at(Servers& servers, std::string_view base_url);

// ---- Starts (each on a thread of its own; the final status is left in the hub) ------------

void start_llama_server(Servers& servers, std::uint16_t port, const std::string& url,
                        const std::optional<std::filesystem::path>& vendor, const std::optional<std::string>& model);
// A speech start loads the model named when it is there; else, for English, the default or any
// model; for another language only a model that is not English-only (none: "failed", naming the
// missing model and how to get it). A server of this hub's own on the port that runs another
// model or language than these is ended and started again with them.
void start_whisper_server(Servers& servers, std::uint16_t port, const std::string& url,
                          const std::optional<std::filesystem::path>& vendor, const std::optional<std::string>& model,
                          const std::optional<std::string>& language);
// Runs `program` once as a speech server on a free loopback port, with the speech model a start
// with these values would load, until it has transcribed the test recording (all within the
// hub's trial limit), and ends it. Not tried when there is no model to run it with (or the
// language is not one whisper.cpp knows). servers_cancel_trials ends it early.
install::ProgramTrial try_speech_program(Servers& servers, const std::filesystem::path& program,
                                         const std::optional<std::filesystem::path>& vendor,
                                         const std::optional<std::string>& model,
                                         const std::optional<std::string>& language);
// Ends the hub's own speech server on the port (none: nothing to do) and waits until the port no
// longer answers; false when it still does.
bool end_own_speech_server(Servers& servers, std::uint16_t port);
// Ends every program trial running now; each says it was cancelled.
void servers_cancel_trials(Servers& servers);
// Restarts each speech server of this hub's own whose program is no longer the one the server
// start finds (another whisper-server was chosen), with its model and language.
void restart_speech_servers_on_new_program(const std::shared_ptr<Servers>& servers,
                                           const std::optional<std::filesystem::path>& vendor);
// Why a whisper.cpp profile's model cannot serve its language, in the words a live session
// uses: an English-only model (by its name, or by the header of the file in the model folders)
// with a language other than English. None when it can.
std::optional<std::string> english_only_refusal(const std::string& model, const std::optional<std::string>& language,
                                                const std::optional<std::filesystem::path>& vendor);
// Whether this hub's own speech server on the port runs what a start with these values would
// load (false when none of its own runs there).
bool own_speech_server_matches(Servers& servers, std::uint16_t port, const std::optional<std::filesystem::path>& vendor,
                               const std::optional<std::string>& model, const std::optional<std::string>& language);

// ---- The watch over Velquin's own speech server ------------------------------------------

// Starts the watch unless it runs: while a speech server of the hub's own is in use it looks
// every watch interval; one that ended by itself, or left "/" unanswered for the hang limit (it
// hangs, or was stopped), or for which trouble was reported, is ended and started again with its
// model and language, whatever the automatic-start setting says (it was in use). The first try
// is at once, each further one after a pause twice the one before (1 s, 2 s, ... up to the
// pause limit); tries are forgotten after a quiet spell. After the set number of failed starts in
// a row it gives up: the status stays "failed" with the last start's reason. The watch ends when
// no speech server of the hub's own is left, and with shutdown. Needs a hub owned by a shared
// pointer (nothing happens otherwise).
void watch_speech_servers(Servers& servers);
// A live session found the speech service at 127.0.0.1:port dead or hung (`reason`, the end of a
// sentence such as "did not answer a request for 60 s"). When it is the hub's own speech server
// in use, and has been ready for longer than the trouble grace, the watch starts it again now
// (the pauses and the limit above apply); otherwise nothing happens. Returns at once; true when
// the report was taken.
bool servers_speech_trouble(Servers& servers, std::uint16_t port, const std::string& reason);
// The same for an address: "http://HOST:PORT..." with a loopback host; false for any other.
bool servers_speech_trouble_at(Servers& servers, std::string_view base_url, const std::string& reason);

// Replaces the status of one kind (under the lock).
void servers_set_status(Servers& servers, Kind kind, ServerStatus status);
// Whether a child this hub started still runs.
bool servers_child_alive(Servers& servers, std::uint32_t pid);
// Whether a server this hub started for the kind on the port still runs.
bool servers_own_child_running(Servers& servers, Kind kind, std::uint16_t port);
// The status of a server found answering on the port: "ready" when it is this hub's own (it stays
// this hub's to stop), else "external".
ServerStatus answering_status(Servers& servers, Kind kind, std::uint16_t port, const std::string& url);
// Children that ended by themselves (the process layer has reaped them already) are forgotten,
// and a kind reported "ready" by one of them turns "failed" with how it ended; a speech server in
// use that the watch looks after reads "starting" instead (it is being started again) and is
// left for the watch. Under the lock.
void notice_ended_children_locked(Servers& servers);
// Ends every child this hub started (its whole process group) and forgets it; a kind it made
// "ready" turns "off" ("stopped by Velquin"), other statuses and `job` stay. Harmless when called
// again.
void servers_stop_all(Servers& servers);
// Ends the children that run a program or model file among `going` (files, or folders whose
// contents go), so that those can be deleted; the others keep running. Paths are compared with
// their links resolved.
void servers_stop_using(Servers& servers, const std::vector<std::filesystem::path>& going);
// The way out: no further starts, every child ended, the start threads joined (those that do not
// finish within the timings' join limit are left to end on their own). Harmless when repeated.
void servers_shutdown(Servers& servers);

// ---- The supervisor and the commands' bodies ---------------------------------------------

// Reads the settings and brings both servers in line with the active profiles: a wanted server
// that answers is adopted, a missing one is started when automatic starts are on.
void auto_start_servers(const std::shared_ptr<Servers>& servers);
bool servers_auto_start_flag(Servers& servers);
// Notices ended children first, so a server that died reads "failed" here, and an "external"
// one that no longer listens reads "off" ("no longer running").
ServersReport servers_status(Servers& servers);
// Ended children are noticed, "failed" becomes "off", then auto_start_servers (which starts a
// server that died again when automatic starts are on).
void servers_ensure(const std::shared_ptr<Servers>& servers);
// Starts one server on request; the error text rejects the call and nothing changes. With
// `restart`, a speech server of the hub's own on that port is ended and started again (the
// watch's earlier tries are forgotten); without, one that answers is kept.
vq::Result<void, std::string> servers_start_runtime(const std::shared_ptr<Servers>& servers, const std::string& runtime,
                                                    const std::string& url, const std::optional<std::string>& model,
                                                    const std::optional<std::string>& language, bool restart = false);

}  // namespace provider_setup::servers
