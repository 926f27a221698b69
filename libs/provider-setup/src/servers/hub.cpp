// The Servers hub: statuses, the children it started, and the threads it owns.
#include <algorithm>

#include "platform/listeners.h"
#include "provider_setup/servers.h"

namespace provider_setup::servers {

const char* kind_name(Kind k) { return k == Kind::Whisper ? "whisper" : "llama"; }

nlohmann::ordered_json to_json(const ServerStatus& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["wanted"] = s.wanted;
  j["state"] = s.state;
  j["detail"] = s.detail;
  j["url"] = s.url;
  return j;
}

nlohmann::ordered_json to_json(const ServersReport& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["whisper"] = to_json(r.whisper);
  j["llama"] = to_json(r.llama);
  j["auto_start"] = r.auto_start;
  j["job"] = r.job;
  return j;
}

Servers::Servers(std::shared_ptr<platform::process::Processes> processes, Timings timings)
    : processes_(std::move(processes)), timings_(timings) {}

Servers::~Servers() {
  // Reached when the last reference goes, possibly from a start thread's own captured
  // reference: that thread cannot join itself; every other one has finished its work.
  for (auto& w : workers_) {
    if (!w.thread.joinable()) continue;
    if (w.thread.get_id() == std::this_thread::get_id()) {
      w.thread.detach();
    } else {
      w.thread.join();
    }
  }
}

bool launch(const std::shared_ptr<Servers>& servers, std::function<void()> body) {
  std::vector<std::thread> finished;
  std::lock_guard lock(servers->mutex);
  if (servers->closing) return false;
  // Join the threads that have ended since the last launch, so the list stays short.
  auto& workers = servers->workers_;
  for (auto it = workers.begin(); it != workers.end();) {
    if (*it->done) {
      finished.push_back(std::move(it->thread));
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<bool>(false);
  workers.push_back({std::thread([servers, done, body = std::move(body)]() mutable {
                       try {
                         body();
                       } catch (...) {
                         // A start that throws leaves its status as it was; the hub lives on.
                       }
                       body = nullptr;
                       std::lock_guard lock(servers->mutex);
                       *done = true;
                       servers->wake.notify_all();
                     }),
                     done});
  for (auto& t : finished) t.join();  // they have ended: joining does not wait
  return true;
}

void servers_set_status(Servers& servers, Kind kind, ServerStatus status) {
  std::lock_guard lock(servers.mutex);
  servers.status(kind) = std::move(status);
}

bool servers_child_alive(Servers& servers, std::uint32_t pid) {
  std::lock_guard lock(servers.mutex);
  const bool listed = std::any_of(servers.children.begin(), servers.children.end(),
                                  [&](const Servers::Child& c) { return c.pid == pid; });
  return listed && servers.processes().alive(pid);
}

bool servers_own_child_running(Servers& servers, Kind kind, std::uint16_t port) {
  std::lock_guard lock(servers.mutex);
  for (const auto& c : servers.children) {
    if (c.kind == kind && c.port == port && servers.processes().alive(c.pid)) return true;
  }
  return false;
}

ServerStatus answering_status(Servers& servers, Kind kind, std::uint16_t port, const std::string& url) {
  std::lock_guard lock(servers.mutex);
  for (const auto& c : servers.children) {
    if (c.kind == kind && c.port == port && servers.processes().alive(c.pid)) return {true, "ready", c.ready_detail, url};
  }
  // A server of someone else's answers there now: what an earlier start of ours refused is no
  // longer what a session would meet.
  if (kind == Kind::Whisper) servers.speech_refusals.erase(port);
  return {true, "external", "already running", url};
}

void notice_ended_children_locked(Servers& servers) {
  auto& children = servers.children;
  for (auto it = children.begin(); it != children.end();) {
    auto& status = servers.status(it->kind);
    // A start still waiting for its child reports the child's end itself.
    if (status.state == "starting" || servers.processes().alive(it->pid)) {
      ++it;
      continue;
    }
    const std::string how = servers.processes().exit_reason(it->pid).value_or("ended");
    if (it->kind == Kind::Whisper && servers.watching && !servers.closing && status.state == "ready" &&
        status.url == it->url) {
      // The speech server in use: the watch starts it again, and until it does nothing may
      // read "ready".
      status = {true, "starting", "stopped (" + how + "); starting it again", status.url};
      it->ended = true;
      servers.wake.notify_all();
      ++it;
      continue;
    }
    if (status.state == "ready" && status.url == it->url) {
      status = {true, "failed", "the server stopped (" + how + "); " + it->where_to_look, status.url};
    }
    servers.processes().stop(it->pid);  // forgets it; it is no longer running
    it = children.erase(it);
  }
}

namespace {

// Stops a child Velquin started (the caller holds the lock). What no longer runs is never shown
// as ready (the connect screen would promise speech recognition that nothing serves); a start
// under way reports its child's end itself.
void stop_child(Servers& servers, const Servers::Child& c) {
  servers.processes().stop(c.pid);
  auto& status = servers.status(c.kind);
  if (status.state == "ready" && status.url == c.url) status = {status.wanted, "off", "stopped by Velquin", status.url};
}

}  // namespace

void servers_stop_all(Servers& servers) {
  std::lock_guard lock(servers.mutex);
  for (const auto& c : servers.children) stop_child(servers, c);
  servers.children.clear();
}

void servers_stop_using(Servers& servers, const std::vector<std::filesystem::path>& going) {
  namespace fs = std::filesystem;
  auto real = [](const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : r;
  };
  std::vector<fs::path> gone;
  for (const auto& g : going) gone.push_back(real(g));
  auto goes = [&](const std::string& file) {
    if (file.empty()) return false;
    const fs::path f = real(file);
    for (const auto& g : gone) {
      const auto [gi, fi] = std::mismatch(g.begin(), g.end(), f.begin(), f.end());
      if (gi == g.end()) return true;  // the file itself, or one inside a folder that goes
    }
    return false;
  };
  // The paths are resolved without the lock held: the file system may take its time.
  std::vector<std::pair<std::uint32_t, std::pair<std::string, std::string>>> running;
  {
    std::lock_guard lock(servers.mutex);
    for (const auto& c : servers.children) running.push_back({c.pid, {c.program_file, c.model}});
  }
  std::vector<std::uint32_t> stop;
  for (const auto& [pid, files] : running) {
    if (goes(files.first) || goes(files.second)) stop.push_back(pid);
  }
  std::lock_guard lock(servers.mutex);
  auto& children = servers.children;
  for (auto it = children.begin(); it != children.end();) {
    if (std::find(stop.begin(), stop.end(), it->pid) != stop.end()) {
      stop_child(servers, *it);
      it = children.erase(it);
    } else {
      ++it;
    }
  }
}

void servers_shutdown(Servers& servers) {
  {
    std::lock_guard lock(servers.mutex);
    servers.closing = true;
    servers.wake.notify_all();
  }
  servers_stop_all(servers);
  std::unique_lock lock(servers.mutex);
  const auto deadline = std::chrono::steady_clock::now() + servers.timings().join_limit;
  auto& workers = servers.workers_;
  servers.wake.wait_until(lock, deadline, [&] {
    return std::all_of(workers.begin(), workers.end(), [](const Servers::Worker& w) { return *w.done; });
  });
  std::vector<Servers::Worker> all = std::move(workers);
  workers.clear();
  lock.unlock();
  for (auto& w : all) {
    bool done;
    {
      std::lock_guard l(servers.mutex);
      done = *w.done;
    }
    // A thread still inside a probe when the deadline passes ends on its own shortly after;
    // it holds its own reference to the hub.
    if (done) {
      w.thread.join();
    } else {
      w.thread.detach();
    }
  }
}

bool servers_auto_start_flag(Servers& servers) {
  std::lock_guard lock(servers.mutex);
  return servers.auto_start;
}

namespace {

// A server someone else started that no longer listens on its port is not running: it is no
// longer shown as ready. Asking the kernel who listens sends nothing and never waits on the
// server (a stuck one still listens and keeps its status).
void notice_gone_external_locked(Servers& servers) {
  for (Kind kind : {Kind::Whisper, Kind::Llama}) {
    auto& status = servers.status(kind);
    if (status.state != "external") continue;
    const auto hp = parse_local_host_port(status.url);
    if (!hp) continue;
    if (!platform::net::listener_table()->listening_on(hp->second).empty()) continue;
    status = {status.wanted, "off", "no longer running", status.url};
  }
}

}  // namespace

ServersReport servers_status(Servers& servers) {
  std::lock_guard lock(servers.mutex);
  notice_ended_children_locked(servers);
  notice_gone_external_locked(servers);
  return {servers.whisper, servers.llama, servers.auto_start, servers.job};
}

}  // namespace provider_setup::servers
