// The watch over Velquin's own speech server while it is in use: one that ends by itself, hangs
// or is reported dead by a live session is started again, with a growing pause between tries.
#include <algorithm>
#include <fstream>

#include "provider_setup/runtimes.h"
#include "provider_setup/servers.h"

namespace provider_setup::servers {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// "1 s", "30 s": a pause as the status tells it (whole seconds, rounded up).
std::string seconds_text(std::chrono::milliseconds d) {
  return std::to_string((d.count() + 999) / 1000) + " s";
}

// Whether the process is stopped (by SIGSTOP or a terminal's stop): it cannot answer anything
// until it is continued, so there is no need to wait for the hang limit.
bool process_stopped(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
}

std::string again_text(const std::string& what, std::chrono::milliseconds pause) {
  return what + "; starting it again" + (pause.count() > 0 ? " in " + seconds_text(pause) : std::string());
}

// Takes the child out of the hub's care (the caller holds the lock): it is ended (a hung or
// stopped one too) and the status says it is being started again.
void take_locked(Servers& servers, std::uint32_t pid, const std::string& url, const std::string& what) {
  std::erase_if(servers.children, [pid](const Servers::Child& c) { return c.pid == pid; });
  servers.processes().stop(pid);
  servers.whisper = {true, "starting", again_text(what, std::chrono::milliseconds(0)), url};
}

// Starts the server of `child` again, as often as the tries allow; on the watch's thread.
void start_again(Servers& servers, const Servers::Child& child, std::string what) {
  const std::string model = fs::path(child.model).filename().string();
  const auto& t = servers.timings();
  while (true) {
    std::chrono::milliseconds pause{0};
    {
      std::lock_guard lock(servers.mutex);
      if (servers.closing) return;
      auto& r = servers.restarts[child.port];
      const auto now = Clock::now();
      if (r.recent > 0 && now - r.last > t.restart_forget) r = {};
      // At once the first time, then 1 s, 2 s, 4 s, ... up to the limit.
      if (r.recent > 0) {
        pause = t.restart_pause_first * (1LL << std::min(r.recent - 1, 20));
        pause = std::min(pause, t.restart_pause_max);
      }
      ++r.recent;
      r.last = now + pause;
      servers.whisper = {true, "starting", again_text(what, pause), child.url};
    }
    if (pause.count() > 0) {
      std::unique_lock lock(servers.mutex);
      if (servers.wake.wait_for(lock, pause, [&] { return servers.closing; })) {
        servers.whisper = {true, "off", "", child.url};
        return;
      }
    }
    start_whisper_server(servers, child.port, child.url, runtimes::vendor_dir(), model, child.language);
    std::lock_guard lock(servers.mutex);
    auto& r = servers.restarts[child.port];
    const ServerStatus& st = servers.whisper;
    if (st.state != "failed" || st.url != child.url) {
      // Ready (or someone else's server answers there now, or shutting down): the tries are over.
      r.failed_in_row = 0;
      return;
    }
    if (++r.failed_in_row >= t.restart_tries) {
      // The status keeps the last start's reason; the page offers to start it again.
      r.failed_in_row = 0;
      return;
    }
    what = "could not be started again (" + st.detail + ")";
  }
}

void watch_loop(Servers& servers) {
  const auto& t = servers.timings();
  // When each server looked at last answered "/".
  std::map<std::uint32_t, Clock::time_point> answered;
  while (true) {
    std::optional<Servers::Child> restart, look;
    std::string what;
    {
      std::lock_guard lock(servers.mutex);
      if (servers.closing) {
        servers.watching = false;
        return;
      }
      const ServerStatus& st = servers.whisper;
      bool any = false;
      for (const auto& c : servers.children) {
        if (c.kind != Kind::Whisper) continue;
        const bool alive = servers.processes().alive(c.pid);
        // One that ended and is not in use (a start that failed) is the status read's to forget.
        if (!alive && !c.ended) {
          if (!(st.state == "ready" && c.url == st.url)) continue;
        }
        any = true;
        // Only the server in use is looked after (a start under way watches its own child).
        if (restart || look || c.url != st.url) continue;
        if (c.ended || (!alive && st.state == "ready")) {
          what = "stopped (" + servers.processes().exit_reason(c.pid).value_or("ended") + ")";
          restart = c;
        } else if (alive && st.state == "ready") {
          if (auto tr = servers.speech_troubles.find(c.port); tr != servers.speech_troubles.end()) {
            what = "stopped transcribing (" + tr->second + ")";
            restart = c;
          } else {
            look = c;
          }
        }
      }
      servers.speech_troubles.clear();
      if (!any) {
        servers.watching = false;
        return;
      }
      if (restart) take_locked(servers, restart->pid, restart->url, what);
    }
    if (restart) {
      answered.erase(restart->pid);
      start_again(servers, *restart, what);
      continue;
    }
    if (look) {
      const auto first = answered.try_emplace(look->pid, std::max(Clock::now(), look->ready_at)).first;
      std::erase_if(answered, [&](const auto& a) { return a.first != look->pid; });
      const bool stopped = process_stopped(look->pid);
      if (!stopped && whisper_ready(look->port)) {
        first->second = Clock::now();
      } else if (stopped || Clock::now() - first->second >= t.hang_limit) {
        // Hung, or stopped: it holds its port and takes requests but answers none.
        bool taken = false;
        {
          std::lock_guard lock(servers.mutex);
          const auto it = std::find_if(servers.children.begin(), servers.children.end(),
                                       [&](const Servers::Child& c) { return c.pid == look->pid; });
          if (!servers.closing && it != servers.children.end() && servers.whisper.state == "ready" &&
              servers.whisper.url == look->url) {
            take_locked(servers, look->pid, look->url, "stopped answering");
            taken = true;
          }
        }
        if (taken) {
          answered.erase(look->pid);
          start_again(servers, *look, "stopped answering");
          continue;
        }
      }
    }
    std::unique_lock lock(servers.mutex);
    servers.wake.wait_for(lock, t.watch_interval, [&] {
      return servers.closing || !servers.speech_troubles.empty() ||
             std::any_of(servers.children.begin(), servers.children.end(), [](const Servers::Child& c) { return c.ended; });
    });
  }
}

}  // namespace

void watch_speech_servers(Servers& servers) {
  const auto self = servers.weak_from_this().lock();
  if (!self) return;
  {
    std::lock_guard lock(servers.mutex);
    if (servers.watching || servers.closing) return;
    servers.watching = true;
  }
  Servers* hub = self.get();
  if (!launch(self, [hub] { watch_loop(*hub); })) {
    std::lock_guard lock(servers.mutex);
    servers.watching = false;
  }
}

bool servers_speech_trouble(Servers& servers, std::uint16_t port, const std::string& reason) {
  {
    std::lock_guard lock(servers.mutex);
    if (servers.closing) return false;
    const ServerStatus& st = servers.whisper;
    if (st.state != "ready") return false;  // a start under way, or nothing of Velquin's in use
    const auto it = std::find_if(servers.children.begin(), servers.children.end(), [&](const Servers::Child& c) {
      return c.kind == Kind::Whisper && c.port == port && c.url == st.url && !c.ended;
    });
    if (it == servers.children.end()) return false;
    // A request that failed as the server before it was replaced says nothing of this one.
    if (Clock::now() - it->ready_at < servers.timings().trouble_grace) return false;
    servers.speech_troubles[port] = reason;
    servers.wake.notify_all();
  }
  watch_speech_servers(servers);
  return true;
}

bool servers_speech_trouble_at(Servers& servers, std::string_view base_url, const std::string& reason) {
  const auto hp = parse_local_host_port(base_url);
  if (!hp || !is_loopback_host(hp->first)) return false;
  return servers_speech_trouble(servers, hp->second, reason);
}

}  // namespace provider_setup::servers
