// Which local servers the active profiles want, adopting or starting them, and the start of one
// server on request.
#include "platform/listeners.h"
#include "provider_setup/runtimes.h"
#include "provider_setup/servers.h"
#include "settings/settings.h"

namespace provider_setup::servers {

namespace fs = std::filesystem;

namespace {

struct Target {
  std::string host;
  std::uint16_t port;
  const settings::ProviderProfile* profile;
};

const settings::ProviderProfile* find_profile(const settings::Settings& s, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  for (const auto& p : s.profiles) {
    if (p.id == *id) return &p;
  }
  return nullptr;
}

std::optional<Target> target_of(const settings::ProviderProfile* p, settings::Protocol protocol) {
  if (!p || p->protocol != protocol) return std::nullopt;
  auto hp = parse_local_host_port(p->base_url);
  if (!hp) return std::nullopt;
  return Target{hp->first, hp->second, p};
}

// "starting" is tested and set under one hold of the lock, so two requests can never both
// start a server of one kind.
bool begin_start(Servers& servers, Kind kind, const std::string& url) {
  std::lock_guard lock(servers.mutex);
  auto& s = servers.status(kind);
  if (s.state == "starting") return false;
  s = {true, "starting", "checking", url};
  return true;
}

// When the thread cannot run (shutting down), the status must not stay "starting".
void launch_or_settle(const std::shared_ptr<Servers>& servers, Kind kind, const std::string& url,
                      std::function<void()> body) {
  if (!launch(servers, std::move(body))) {
    servers_set_status(*servers, kind, {true, "off", "", url});
  }
}

// The thread of an automatic start: starts when automatic starts are on, else only adopts a
// server that answers.
void auto_thread(Servers& servers, Kind kind, std::uint16_t port, const std::string& url,
                 const std::optional<fs::path>& vendor, const std::optional<std::string>& model,
                 const std::optional<std::string>& language, bool restart_own) {
  // A server of Velquin's own that runs another model or language is brought in line with the
  // profile whether or not automatic starts are on: it is Velquin's to restart.
  if (servers_auto_start_flag(servers) || restart_own) {
    if (kind == Kind::Whisper) {
      start_whisper_server(servers, port, url, vendor, model, language);
    } else {
      start_llama_server(servers, port, url, vendor, model);
    }
  } else if (std::string taken; kind_ready(kind, port, &taken)) {
    servers_set_status(servers, kind, answering_status(servers, kind, port, url));
  } else if (!taken.empty()) {
    servers_set_status(servers, kind, {true, "failed", taken, url});
  } else {
    // It answered a moment ago but no longer does: without automatic starts nothing is
    // started, and the status must not be left "starting" for good.
    servers_set_status(servers, kind, {true, "off", "auto-start is off", url});
  }
}

void handle_kind(const std::shared_ptr<Servers>& servers, Kind kind, const Target& t, bool auto_start_local,
                 const std::optional<fs::path>& vendor) {
  const std::string& url = t.profile->base_url;
  bool restart_own = false;
  {
    std::unique_lock lock(servers->mutex);
    const auto& s = servers->status(kind);
    if (s.state == "starting") return;
    const bool ours_ready = s.state == "ready" && s.url == url;
    lock.unlock();
    if (refuse_foreign_port(*servers, kind, t.port, url)) return;
    // A server of ours that runs for this address stays as it is when it runs what the profile
    // asks for: nothing to probe or start. One that runs another model or language is restarted.
    if (servers_own_child_running(*servers, kind, t.port)) {
      if (kind == Kind::Llama && ours_ready) return;
      if (kind == Kind::Whisper) {
        if (own_speech_server_matches(*servers, t.port, vendor, t.profile->model, t.profile->language)) {
          if (ours_ready) return;
        } else {
          restart_own = true;
        }
      }
    }
  }
  // With automatic starts on nothing is probed here: the probe would hold the caller.
  if (auto_start_local || restart_own || kind_ready(kind, t.port)) {
    if (!begin_start(*servers, kind, url)) return;
    const std::uint16_t port = t.port;
    const std::string model = t.profile->model;
    const std::optional<std::string> language = t.profile->language;
    Servers* hub = servers.get();
    launch_or_settle(servers, kind, url, [hub, kind, port, url, vendor, model, language, restart_own] {
      auto_thread(*hub, kind, port, url, vendor, model, language, restart_own);
    });
  } else {
    std::lock_guard lock(servers->mutex);
    auto& s = servers->status(kind);
    if (s.state != "starting") s = {true, "off", "auto-start is off", url};
  }
}

}  // namespace

void auto_start_servers(const std::shared_ptr<Servers>& servers) {
  auto path = settings::resolve_settings_path();
  if (!path.ok()) return;
  auto loaded = settings::load_settings(path.value());
  if (!loaded.ok()) return;
  const settings::Settings& s = loaded.value();
  const auto vendor = runtimes::vendor_dir();

  const auto speech = target_of(find_profile(s, s.active_transcription), settings::Protocol::WhisperCppServer);
  const auto chat = target_of(find_profile(s, s.active_chat), settings::Protocol::OpenAiChat);

  // A server is wanted only while an active profile points at it: one of another computer (a
  // remote provider of the same protocol) wants no local server, whose line would otherwise stay
  // "not started" beside a provider that works.
  const bool speech_local = speech && is_loopback_host(speech->host);
  const bool chat_local = chat && is_loopback_host(chat->host) && chat->port == servers->llama_port;
  {
    std::lock_guard lock(servers->mutex);
    servers->auto_start = s.auto_start_local;
    for (auto [local, status] : {std::pair{speech_local, &servers->whisper}, std::pair{chat_local, &servers->llama}}) {
      if (local) continue;
      // One of Velquin's own that still runs stays known as it is (Velquin stops it at exit).
      if (status->state == "ready") {
        status->wanted = false;
      } else {
        *status = {false, "off", "", ""};
      }
    }
  }
  if (speech_local) handle_kind(servers, Kind::Whisper, *speech, s.auto_start_local, vendor);
  if (chat_local) handle_kind(servers, Kind::Llama, *chat, s.auto_start_local, vendor);
}

void servers_ensure(const std::shared_ptr<Servers>& servers) {
  {
    std::lock_guard lock(servers->mutex);
    notice_ended_children_locked(*servers);
    for (auto* st : {&servers->whisper, &servers->llama}) {
      if (st->state == "failed") st->state = "off";
    }
  }
  auto_start_servers(servers);
}

void restart_speech_servers_on_new_program(const std::shared_ptr<Servers>& servers, const std::optional<fs::path>& vendor) {
  const auto program = runtimes::find_whisper_server(runtimes::model_search_dirs(vendor));
  std::error_code ec;
  const std::string now = program ? fs::canonical(*program, ec).string() : std::string();
  std::vector<Servers::Child> stale;
  {
    std::lock_guard lock(servers->mutex);
    for (const auto& c : servers->children) {
      if (c.kind == Kind::Whisper && c.program_file != now && servers->processes().alive(c.pid)) stale.push_back(c);
    }
  }
  for (const auto& c : stale) {
    if (!begin_start(*servers, Kind::Whisper, c.url)) continue;
    const std::string model = fs::path(c.model).filename().string();
    Servers* hub = servers.get();
    // The start ends the server that runs the other program, then runs this one with the same
    // model and language.
    launch_or_settle(servers, Kind::Whisper, c.url, [hub, c, vendor, model] {
      start_whisper_server(*hub, c.port, c.url, vendor, model, c.language);
    });
  }
}

vq::Result<void, std::string> servers_start_runtime(const std::shared_ptr<Servers>& servers, const std::string& runtime,
                                                    const std::string& url, const std::optional<std::string>& model,
                                                    const std::optional<std::string>& language, bool restart) {
  auto hp = parse_local_host_port(url);
  if (!hp) return vq::fail(std::string("That address is not a local server address."));
  if (!is_loopback_host(hp->first)) return vq::fail(std::string("Only servers on this computer can be started by Velquin."));
  Kind kind;
  if (runtime == "llamacpp") {
    if (hp->second != servers->llama_port) {
      return vq::fail("Velquin manages llama.cpp on port " + std::to_string(servers->llama_port) +
                      "; start servers on other ports yourself.");
    }
    kind = Kind::Llama;
  } else if (runtime == "whisper-cpp") {
    kind = Kind::Whisper;
  } else {
    return vq::fail("Velquin does not start " + runtime + " itself.");
  }
  // The page names a model by its file name; a path of its choosing is never opened.
  if (model && !model->empty() && !is_bare_file_name(*model)) {
    return vq::fail(std::string("That model is not a file name in Velquin's model folders."));
  }
  if (auto why = platform::net::foreign_loopback_listener(hp->second)) return vq::fail(std::move(*why));
  if (!begin_start(*servers, kind, url)) return {};

  const auto vendor = runtimes::vendor_dir();
  const std::uint16_t port = hp->second;
  Servers* hub = servers.get();
  launch_or_settle(servers, kind, url, [hub, kind, port, url, vendor, model, language, restart] {
    if (kind == Kind::Whisper) {
      if (restart) {
        // Asked for by the user: the watch's earlier tries no longer count, and a server of
        // Velquin's own there is ended first, even one that still answers "/" (it may hang).
        {
          std::lock_guard lock(hub->mutex);
          hub->restarts.erase(port);
        }
        if (!end_own_speech_server(*hub, port)) {
          servers_set_status(*hub, kind, {true, "failed", "the earlier speech server did not let go of its port", url});
          return;
        }
      }
      // Adopts a server that answers, or restarts its own when it runs another model or language.
      start_whisper_server(*hub, port, url, vendor, model, language);
    } else if (kind_ready(kind, port)) {
      servers_set_status(*hub, kind, answering_status(*hub, kind, port, url));
    } else {
      start_llama_server(*hub, port, url, vendor, model);
    }
  });
  return {};
}

}  // namespace provider_setup::servers
