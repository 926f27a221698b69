#include "app_core/supervisor.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <thread>

#include "app_core/audio_worker.h"
#include "platform/events.h"

namespace app_core::live {

namespace {

using health::RecoveryAction;

struct SourceTexts {
  const char* component;
  const char* device_key;
  const char* switch_key;
  const char* display;
  const char* description;
  DeviceKind kind;
};

const SourceTexts& texts(Source s) {
  static const SourceTexts system{"system-capture", "out-device", "out-switch", "Audio output", "audio output device",
                                  DeviceKind::Output};
  static const SourceTexts mic{"mic-capture", "mic-device", "mic-switch", "Microphone", "microphone", DeviceKind::Input};
  return s == Source::System ? system : mic;
}

std::size_t idx(Source s) { return static_cast<std::size_t>(s); }

std::string curly_quoted(const std::string& name) { return "\u201c" + name + "\u201d"; }

const char* recovery_text(Source s) {
  return s == Source::System ? "System-audio capture was restarted automatically."
                             : "Microphone capture was restarted automatically.";
}

std::size_t capture_component(Source s) { return s == Source::System ? health::kSystemCapture : health::kMicCapture; }

// The audio worker's notice while it reopens the side's stream.
const char* reopen_notice_key(Source s) { return s == Source::System ? "out-reopen" : "mic-reopen"; }

std::string capitalised(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// "System-audio capture is working again."
std::string working_again_text(std::size_t component) {
  return capitalised(health::component_display_name(component)) + " is working again.";
}

// What the live screen says while the speech service does not transcribe.
std::string speech_notice_text(health::SpeechState state, std::uint64_t for_ms, const std::string& label) {
  const std::string named = label.empty() ? std::string() : " (" + label + ")";
  const std::string kept = "What is said is kept and transcribed as soon as it answers; your transcript is kept.";
  switch (state) {
    case health::SpeechState::Unreachable:
      return "Speech-to-text is not answering" + named + ": it cannot be reached, so nothing is being transcribed. " +
             kept;
    case health::SpeechState::Failing:
      return "Speech-to-text is failing" + named + ": it answers with errors, so nothing is being transcribed. " + kept;
    case health::SpeechState::Slow:
    case health::SpeechState::Ok:
      break;
  }
  return "Speech-to-text has not answered for " + std::to_string(for_ms / 1000) + " s" + named +
         ", so nothing is being transcribed. " + kept;
}

}  // namespace

health::HealthSettings health_settings(const LiveConfig& c) { return static_cast<const health::HealthSettings&>(c); }

Supervisor::Supervisor(SharedLive shared, LiveConfig config, audio_capture::SharedCaptureBackend backend)
    : shared_(std::move(shared)),
      config_(std::move(config)),
      backend_(std::move(backend)),
      monitor_(health_settings(config_)) {}

Supervisor::~Supervisor() {
  if (probe_thread_) {
    probe_->client->cancel();
    retire(std::move(*probe_thread_));
  }
  if (service_thread_) retire(std::move(*service_thread_));  // ends within its limit
  if (audio_) retire(std::move(*audio_));
  audio_.reset();
  reap(true);
}

void Supervisor::request_reopen(Source s) {
  returning_since_ms_[idx(s)] = 0;
  shared_->reopen_attempts[idx(s)].store(0);
  shared_->reopen_not_before_ms[idx(s)].store(0);
  shared_->reopen_requested[idx(s)].store(true);
}

bool Supervisor::side_dead(Source s) const {
  if (s == Source::Mic && !shared_->use_mic) return false;
  return shared_->stream_ended[idx(s)].load();
}

bool Supervisor::dead_side_unattended() const {
  for (Source s : {Source::System, Source::Mic}) {
    if (!side_dead(s) || shared_->reopen_requested[idx(s)].load() || awaiting_server_[idx(s)]) continue;
    std::lock_guard<std::mutex> lk(shared_->devices_mutex);
    if (!(s == Source::System ? shared_->devices.system_missing : shared_->devices.mic_missing)) return true;
  }
  return false;
}

void Supervisor::expect_reopen(Source s) {
  reopen_expected_[idx(s)] = {true, shared_->reopens[idx(s)].load()};
  // Whatever recovery of the side was told before no longer holds.
  std::lock_guard<std::mutex> lk(shared_->notices_mutex);
  remove_notice(shared_->notices, recovery_notice_key(capture_component(s)));
}

void Supervisor::count_recovery(std::size_t component, std::string text) {
  // Told before it is counted: whoever sees the count sees the notice.
  counted_ms_[component] = shared_->now_ms() + 1;
  post_recovery_notice(*shared_, component, std::move(text));
  shared_->recoveries.fetch_add(1);
}

void Supervisor::confirm_recoveries() {
  for (Source s : {Source::System, Source::Mic}) {
    Expected& e = reopen_expected_[idx(s)];
    if (!e.pending || shared_->reopens[idx(s)].load() <= e.baseline) continue;
    e.pending = false;
    count_recovery(capture_component(s), recovery_text(s));
  }
  if (audio_expected_.pending && shared_->audio_starts.load() > audio_expected_.baseline) {
    audio_expected_.pending = false;
    count_recovery(health::kAudio, "Audio capture was restarted automatically.");
  }
}

bool Supervisor::waits_for_server(Source s) const {
  if (!side_dead(s) || !shared_->server_gone[idx(s)].load()) return false;
  std::lock_guard<std::mutex> lk(shared_->devices_mutex);
  return !(s == Source::System ? shared_->devices.system_missing : shared_->devices.mic_missing);
}

void Supervisor::await_server(Source s) {
  const std::size_t i = idx(s);
  if (!side_dead(s)) {
    awaiting_server_[i] = false;
    server_reopen_asked_[i] = false;
    return;
  }
  if (awaiting_server_[i] || !waits_for_server(s)) return;
  // The reopen goes out once the server lists the device again (the device poll); until then
  // there is nothing to open, and trying would only count failures against the device.
  awaiting_server_[i] = true;
  server_reopen_asked_[i] = false;
  record_event(*shared_, texts(s).component, "reopen", "the sound server went away; reconnecting to it");
  expect_reopen(s);
}

void Supervisor::hold_for_server(Source s) {
  const std::size_t i = idx(s);
  await_server(s);
  server_reopen_asked_[i] = false;
  returning_since_ms_[i] = 0;
  shared_->reopen_requested[i].store(false);
  std::lock_guard<std::mutex> lk(shared_->notices_mutex);
  remove_notice(shared_->notices, reopen_notice_key(s));
}

bool Supervisor::server_still_returning(Source s, const std::vector<DeviceInfo>& devices) {
  const std::size_t i = idx(s);
  const DeviceKind kind = texts(s).kind;
  const bool any_real = std::any_of(devices.begin(), devices.end(),
                                    [&](const DeviceInfo& d) { return d.kind == kind && !d.placeholder; });
  if (any_real) return false;
  const std::uint64_t now = shared_->now_ms();
  if (returning_since_ms_[i] == 0) returning_since_ms_[i] = now + 1;
  return now - (returning_since_ms_[i] - 1) < config_.server_return_grace_ms;
}

void Supervisor::show_server_notice(bool waiting) {
  shared_->server_waited.store(waiting);
  if (waiting == server_notice_shown_) return;
  server_notice_shown_ = waiting;
  if (waiting) {
    set_notice(*shared_, kSoundServerKey, 1, kSoundServerText, std::nullopt);
  } else {
    std::lock_guard<std::mutex> lk(shared_->notices_mutex);
    remove_notice(shared_->notices, kSoundServerKey);
  }
}

void Supervisor::watch_recogniser() {
  LiveShared& sh = *shared_;
  const std::uint64_t now = sh.now_ms();
  std::array<std::uint64_t, 2> started{};  // decode_started_ms: time + 1, 0 = no request
  std::array<std::shared_ptr<WorkerClient>, 2> clients;
  for (std::size_t i = 0; i < 2; ++i) {
    std::lock_guard<std::mutex> lk(sh.worker_mutex[i]);
    const WorkerSlot& slot = sh.workers[i];
    if (slot.status) started[i] = slot.status->decode_started_ms.load();
    clients[i] = slot.client;
  }

  if (probe_thread_) {
    if (!probe_thread_->finished()) {
      // A recogniser that does not answer this one either: give it up, ask again later.
      const std::uint64_t limit =
          std::min<std::uint64_t>(kProbeLimitMs << std::min<std::uint32_t>(probes_unanswered_, 4), kProbeLimitMaxMs);
      if (!probe_->cancelled && now >= probe_->sent_ms + limit) {
        probe_->cancelled = true;
        probe_->client->cancel();
      }
      return;
    }
    join_with_timeout(std::move(*probe_thread_), 0.0);
    probe_thread_.reset();
    const auto probe = std::move(probe_);
    if (!probe->answered) {
      ++probes_unanswered_;
      return;
    }
    probes_unanswered_ = 0;
    recogniser_suspect_ = false;
    service_answered_ms_ = now + 1;
    // The service answered a request sent after these: they were lost on the way (a
    // connection that died while it was away) and would hold their workers until they time out.
    for (std::size_t i = 0; i < 2; ++i) {
      if (started[i] == 0 || started[i] - 1 >= probe->sent_ms || resent_request_[i] == started[i] || !clients[i]) {
        continue;
      }
      if (!clients[i]->resend()) continue;
      resent_request_[i] = started[i];
      record_event(sh, i == 0 ? "system-worker" : "mic-worker", "resend",
                   "the speech service answers again; the request it lost is sent again");
      count_recovery(i == 0 ? health::kSystemWorker : health::kMicWorker,
                     "Speech recognition was restarted automatically.");
    }
    return;
  }

  const std::uint64_t ask_after = recogniser_suspect_ ? kSuspectRequestMs : config_.stuck_request_ms;
  bool stuck = false;
  for (std::size_t i = 0; i < 2; ++i) {
    if (started[i] == 0 || resent_request_[i] == started[i]) continue;
    // A service that has answered every question of whether it is there since this request went
    // out never went away: the request is slow (a busy server), not lost on the way. Not so after
    // a worker was replaced for a hang and nothing has been answered since: a server can answer
    // its health check while its transcription hangs, and the successor's request may have been
    // lost in that hang. A probe waits behind a slow request anyway, so asking costs it nothing.
    if (!recogniser_suspect_ && !service_unaskable_ && service_answered_ms_ > started[i] &&
        service_missed_ms_ < started[i]) {
      continue;
    }
    stuck = stuck || now >= started[i] - 1 + ask_after;
  }
  if (!stuck || (last_probe_ms_ != 0 && now < last_probe_ms_ - 1 + kProbeIntervalMs)) return;
  auto made = sh.worker_factory->make_transcriber();
  if (!made) return;
  auto probe = std::make_shared<Probe>();
  probe->client = std::shared_ptr<transcription::Transcriber>(std::move(made).value());
  probe->sent_ms = now;
  last_probe_ms_ = now + 1;
  try {
    probe_thread_ = ThreadHandle::spawn("stt-probe", [probe] {
      const std::vector<float> silence(16000, 0.0f);
      probe->answered = probe->client->transcribe(silence).ok();
    });
    probe_ = std::move(probe);
  } catch (const std::system_error&) {
    // No thread for it now; asked again at the next interval.
  }
}

void Supervisor::watch_service() {
  LiveShared& sh = *shared_;
  const std::uint64_t now = sh.now_ms();
  if (service_thread_) {
    if (!service_thread_->finished()) return;
    join_with_timeout(std::move(*service_thread_), 0.0);
    service_thread_.reset();
    const auto check = std::move(service_check_);
    if (!check->answer) {
      service_unaskable_ = true;
    } else if (*check->answer) {
      service_answered_ms_ = now + 1;
    } else {
      service_missed_ms_ = now + 1;
    }
    return;
  }
  if (service_unaskable_) return;
  bool waiting = false;
  for (std::size_t i = 0; i < 2; ++i) {
    std::lock_guard<std::mutex> lk(sh.worker_mutex[i]);
    const WorkerSlot& slot = sh.workers[i];
    const std::uint64_t started = slot.status ? slot.status->decode_started_ms.load() : 0;
    waiting = waiting || (started != 0 && now >= started - 1 + kServiceCheckAfterMs);
  }
  if (!waiting || (last_service_check_ms_ != 0 && now < last_service_check_ms_ - 1 + kServiceCheckIntervalMs)) return;
  auto made = sh.worker_factory->make_transcriber();
  if (!made) return;
  auto check = std::make_shared<ServiceCheck>();
  check->client = std::shared_ptr<transcription::Transcriber>(std::move(made).value());
  last_service_check_ms_ = now + 1;
  try {
    service_thread_ = ThreadHandle::spawn("stt-alive", [check] {
      check->answer = check->client->service_answers(std::chrono::milliseconds(kServiceCheckLimitMs));
    });
    service_check_ = std::move(check);
  } catch (const std::system_error&) {
    // No thread for it now; asked again at the next interval.
  }
}

void Supervisor::judge_speech(const health::HealthObservation& obs) {
  LiveShared& sh = *shared_;
  health::SpeechVerdict v = health::judge_speech_service(monitor_.settings, obs);
  for (std::size_t i = 0; i < 2; ++i) {
    if (hung_since_ms_[i] == 0) continue;
    if (obs.workers[i].answered > answered_at_hang_[i]) {
      hung_since_ms_[i] = 0;
      continue;
    }
    // A request given up as hung, and nothing answered since.
    const std::uint64_t waited = obs.now_ms > hung_since_ms_[i] - 1 ? obs.now_ms - (hung_since_ms_[i] - 1) : 0;
    if (v.state == health::SpeechState::Ok || (v.state == health::SpeechState::Slow && waited > v.for_ms)) {
      v.state = health::SpeechState::Slow;
      v.for_ms = waited;
      v.side = static_cast<Source>(i);
    }
  }
  const health::SpeechState before = speech_told_;
  speech_told_ = v.state;
  sh.speech_state.store(static_cast<std::uint8_t>(v.state));
  if (v.state == health::SpeechState::Ok) {
    sh.speech_state_since_ms.store(0);
    if (!speech_notice_shown_) return;
    speech_notice_shown_ = false;
    {
      std::lock_guard<std::mutex> lk(sh.notices_mutex);
      remove_notice(sh.notices, kSpeechServiceKey);
    }
    record_event(sh, "speech-service", "answers", "the speech service transcribes again");
    return;
  }
  sh.speech_state_since_ms.store(obs.now_ms - std::min(obs.now_ms, v.for_ms) + 1);
  set_notice(sh, kSpeechServiceKey, 2, speech_notice_text(v.state, v.for_ms, config_.speech_label), std::nullopt);
  speech_notice_shown_ = true;
  if (v.state == before) return;
  record_event(sh, "speech-service", health::speech_state_name(v.state),
               std::string("seen by ") + (v.side == Source::System ? "system-worker" : "mic-worker") + " for " +
                   std::to_string(v.for_ms) + " ms");
  // Who can restart the service hears of it once each time it starts: a service that cannot be
  // reached or errs. (A slow one is told when a request it hung on is given up.)
  const bool tell = v.state == health::SpeechState::Unreachable || v.state == health::SpeechState::Failing;
  if (tell && config_.on_service_trouble) {
    try {
      config_.on_service_trouble(
          v.side, v.state == health::SpeechState::Unreachable ? ServiceTrouble::Unreachable : ServiceTrouble::Failing);
    } catch (...) {
      // The session goes on whatever its listener does.
    }
  }
}

void Supervisor::confirm_worker_recoveries(const std::array<std::uint64_t, 2>& answered) {
  for (std::size_t i = 0; i < 2; ++i) {
    if (unconfirmed_restarts_[i] == 0 || answered[i] <= answered_at_restart_[i]) continue;
    const std::uint32_t n = std::exchange(unconfirmed_restarts_[i], 0);
    const std::size_t component = i == 0 ? health::kSystemWorker : health::kMicWorker;
    post_recovery_notice(*shared_, component, "Speech recognition was restarted automatically.");
    counted_ms_[component] = shared_->now_ms() + 1;
    shared_->recoveries.fetch_add(n);
  }
}

void Supervisor::run() {
  const std::uint64_t tick = std::clamp<std::uint64_t>(config_.check_interval_ms, 10, 100);
  // While a side is dead the devices are looked at more often: its device (or the whole sound
  // server) coming back is the moment to reopen it.
  const std::uint64_t dead_poll = std::min<std::uint64_t>(config_.device_poll_ms, kDeadSidePollMs);
  std::uint64_t since_poll = 0, since_check = 0;
  while (!shared_->stop.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(tick));
    if (shared_->stop.load()) break;
    since_poll += tick;
    since_check += tick;
    // While the sound server does not answer, its return is looked for as often.
    const bool dead = side_dead(Source::System) || side_dead(Source::Mic) || shared_->server_away.load();
    // A side that just died is looked at now: first the devices (a removed device is device
    // following's business), then the health rules, which ask for the reopen.
    const bool unattended = dead && dead_side_unattended();
    if (since_poll >= config_.device_poll_ms || (dead && since_poll >= dead_poll) || unattended) {
      poll_devices();
      since_poll = 0;
    }
    if (since_check >= config_.check_interval_ms || (unattended && dead_side_unattended())) {
      health_check();
      since_check = 0;
    }
    confirm_recoveries();
    if (unconfirmed_restarts_[0] + unconfirmed_restarts_[1] > 0) confirm_worker_recoveries(answers_seen());
    watch_recogniser();
    watch_service();
    reap();
  }
  if (unconfirmed_restarts_[0] + unconfirmed_restarts_[1] > 0) confirm_worker_recoveries(answers_seen());
}

std::array<std::uint64_t, 2> Supervisor::answers_seen() {
  std::array<std::uint64_t, 2> out{};
  for (std::size_t i = 0; i < 2; ++i) {
    std::lock_guard<std::mutex> lk(shared_->worker_mutex[i]);
    const auto& st = shared_->workers[i].status;
    out[i] = answered_before_[i] + (st ? st->answers.load() : 0);
  }
  return out;
}

void Supervisor::switch_to_device(Source source, const DeviceInfo& device, const std::string& reason) {
  LiveShared& sh = *shared_;
  const SourceTexts& t = texts(source);
  reopen_expected_[idx(source)].pending = false;  // the switch notice tells the user
  {
    std::lock_guard<std::mutex> lk(sh.notices_mutex);
    remove_notice(sh.notices, t.device_key);
  }
  record_event(sh, t.component, "device-switched", reason);
  sh.recoveries.fetch_add(1);
  counted_ms_[capture_component(source)] = sh.now_ms() + 1;
  set_notice(sh, t.switch_key, 1, std::string(t.display) + " switched to " + curly_quoted(device.name) + " (" + reason + ").",
             10000);
  // The new name is shown only with the notice that says why, and the worker is asked last: it
  // may reopen the moment it is asked, and its "reopened" comes after the switch in the record.
  {
    std::lock_guard<std::mutex> lk(sh.devices_mutex);
    if (source == Source::System) {
      sh.devices.system_device_id = device.id;
      sh.devices.system_device_name = device.name;
      sh.devices.system_missing = false;
    } else {
      sh.devices.mic_device_id = device.id;
      sh.devices.mic_device_name = device.name;
      sh.devices.mic_missing = false;
    }
  }
  request_reopen(source);
}

bool Supervisor::poll_devices() {
  LiveShared& sh = *shared_;
  // A listing shows the server back only to a side that already waited for it when the listing
  // was asked for: one whose stream ended with the server meanwhile would take the server's
  // last answer before it went for its return.
  const std::array<bool, 2> waited_before = {waits_for_server(Source::System), waits_for_server(Source::Mic)};
  auto listed = backend_->list_devices();
  if (!listed) {
    // A listing fails only when the sound server does not answer: it is not running, cannot be
    // reached, or does not answer in time (frozen, swapping). That is the server's absence,
    // whether or not a stream ended with it: its return is waited for, nothing is tried on the
    // devices meanwhile, no restart is spent, and the user is told that it is the server.
    if (!std::exchange(server_lost_, true)) record_event(sh, kSoundServerKey, "away", listed.error());
    sh.server_away.store(true);
    for (Source s : {Source::System, Source::Mic}) {
      if (waits_for_server(s)) {
        hold_for_server(s);
      } else {
        // A reopen that failed meanwhile failed for want of the server, not of the device.
        std::lock_guard<std::mutex> lk(sh.notices_mutex);
        remove_notice(sh.notices, reopen_notice_key(s));
      }
    }
    show_server_notice(true);
    return false;
  }
  const bool server_back = std::exchange(server_lost_, false);
  sh.server_away.store(false);
  if (server_back) {
    record_event(sh, kSoundServerKey, "back", "the sound server is answering again");
    // Sides whose streams ended with the server tell of their recovery once they are reopened;
    // streams that stayed open (a server that froze) carry on, and the server's return is the
    // recovery.
    if (!waits_for_server(Source::System) && !waits_for_server(Source::Mic)) {
      sh.recoveries.fetch_add(1);
      set_notice(sh, kSoundServerRecoveryKey, 1, kSoundServerBackText, 15000);
    }
  }
  bool server_waited = false;
  const auto& devices = listed.value();
  for (Source source : {Source::System, Source::Mic}) {
    if (source == Source::Mic && !sh.use_mic) continue;
    const SourceTexts& t = texts(source);
    const bool by_server = waits_for_server(source);
    if (by_server && !waited_before[idx(source)]) {
      await_server(source);  // the next listing tells
      continue;
    }
    std::string id, name;
    bool pinned = false, missing = false;
    {
      std::lock_guard<std::mutex> lk(sh.devices_mutex);
      const DeviceState& d = sh.devices;
      id = source == Source::System ? d.system_device_id : d.mic_device_id;
      name = source == Source::System ? d.system_device_name : d.mic_device_name;
      pinned = source == Source::System ? d.system_pinned : d.mic_pinned;
      missing = source == Source::System ? d.system_missing : d.mic_missing;
    }
    bool found = false;
    std::optional<DeviceInfo> default_device;
    for (const auto& d : devices) {
      if (d.kind != t.kind) continue;
      if (d.id == id) found = true;
      // The server's stand-in while it has no real output ("Dummy Output") is never followed:
      // recording it hears nothing, and the real device comes back a moment later.
      if (d.is_default && !d.placeholder && !default_device) default_device = d;
    }
    auto set_missing = [&](bool value) {
      std::lock_guard<std::mutex> lk(sh.devices_mutex);
      (source == Source::System ? sh.devices.system_missing : sh.devices.mic_missing) = value;
    };
    if (found && missing) {
      set_missing(false);
      {
        std::lock_guard<std::mutex> lk(sh.notices_mutex);
        remove_notice(sh.notices, t.device_key);
      }
      reopen_expected_[idx(source)].pending = false;  // the reconnected notice tells the user
      record_event(sh, t.component, "device-back", "the device is available again");
      sh.recoveries.fetch_add(1);
      counted_ms_[capture_component(source)] = sh.now_ms() + 1;
      set_notice(sh, t.switch_key, 1, std::string(t.display) + " " + curly_quoted(name) + " reconnected.", 8000);
      request_reopen(source);
    } else if (found) {
      if (!pinned && default_device && default_device->id != id) {
        switch_to_device(source, *default_device, "the default device changed");
      } else if (by_server ? !server_reopen_asked_[idx(source)] : server_back && side_dead(source)) {
        // The sound server answers again with the device: reopen now (once for each return).
        await_server(source);
        record_event(sh, t.component, "server-back", "the sound server is answering again");
        expect_reopen(source);
        request_reopen(source);
        server_reopen_asked_[idx(source)] = true;
      }
    } else if (by_server && server_still_returning(source, devices)) {
      // Back, but without its devices yet (PipeWire answers before they are in place, with its
      // stand-in output as the default): the server is still coming back, not the device gone.
      await_server(source);
      server_waited = true;
    } else {
      if (!missing) {
        record_event(sh, t.component, "device-missing", "the device is no longer in the sound server's list");
        set_missing(true);
      }
      if (default_device && !pinned) {
        // A device that came after the side had been waiting for one is news of its own: the
        // removal was told when it happened.
        switch_to_device(source, *default_device,
                         id.empty() || missing ? "a device is available now" : "the previous default device was removed");
      } else if (pinned) {
        set_notice(sh, t.device_key, 1,
                   std::string(t.display) + " " + curly_quoted(name) +
                       " is disconnected. Reconnect it, or choose another in the device menu; the session keeps "
                       "running and your transcript is kept.",
                   std::nullopt);
      } else {
        set_notice(sh, t.device_key, 1, std::string("No ") + t.description + " is available right now. Waiting for one.",
                   std::nullopt);
      }
    }
  }
  show_server_notice(server_waited);
  return true;
}

void Supervisor::health_check() {
  // A side that died after this tick looked (its stream moved or ended with its device) is
  // device following's first: a new default is switched to, not the old device reopened.
  if (dead_side_unattended()) poll_devices();
  health::HealthObservation obs = observe();
  // A capture that stops delivering may be a sound server that stopped answering (frozen,
  // swapping) while keeping its streams: that is the server's absence, which spends none of the
  // device's restart budget. Before a stall is taken for the stream's own, the server is asked
  // whether it answers (a listing, which fails in time when it does not).
  if (!obs.server_away && capture_stall_due(obs) && !poll_devices()) obs = observe();
  for (const auto& action : health::check_health(monitor_, obs)) carry_out(action);
  for (Source s : {Source::System, Source::Mic}) await_server(s);
  if (monitor_.any_gave_up()) check_recovered(obs);
  judge_speech(obs);
}

bool Supervisor::capture_stall_due(const health::HealthObservation& obs) const {
  health::HealthMonitor trial = monitor_;  // the rules are pure: a copy shows what they would do
  for (const auto& action : health::check_health(trial, obs)) {
    if (action.component == health::kSystemCapture && !obs.system.ended) return true;
    if (action.component == health::kMicCapture && !obs.mic.ended) return true;
  }
  return false;
}

health::HealthObservation Supervisor::observe() {
  LiveShared& sh = *shared_;
  health::HealthObservation obs;
  obs.now_ms = sh.now_ms();
  std::string system_id;
  {
    std::lock_guard<std::mutex> lk(sh.devices_mutex);
    system_id = sh.devices.system_device_id;
    obs.system.missing = sh.devices.system_missing;
    // A session without the microphone records silence in its place: nothing to judge there.
    obs.mic.missing = sh.devices.mic_missing || !sh.use_mic;
  }
  obs.system.ended = side_dead(Source::System);
  obs.mic.ended = side_dead(Source::Mic);
  obs.system.reopen_pending = sh.reopen_requested[0].load();
  obs.mic.reopen_pending = sh.reopen_requested[1].load();
  obs.system.server_gone = sh.server_gone[0].load();
  obs.mic.server_gone = sh.server_gone[1].load();
  obs.audio_busy = sh.reopen_busy_since_ms.load() != 0;
  obs.server_away = sh.server_away.load();
  obs.system.peak = backend_->output_peak(system_id);  // no lock held while the backend answers
  obs.audio_running = sh.audio_running.load();
  obs.heartbeat = sh.heartbeat.load();
  obs.system.blocks = sh.system_blocks.load();
  obs.mic.blocks = sh.mic_blocks.load();
  const auto last = [](std::uint64_t stored) { return stored == 0 ? 0 : stored - 1; };
  obs.system.last_block_ms = last(sh.system_last_block_ms.load());
  obs.mic.last_block_ms = last(sh.mic_last_block_ms.load());
  for (std::size_t i = 0; i < 2; ++i) {
    std::lock_guard<std::mutex> lk(sh.worker_mutex[i]);
    const WorkerSlot& slot = sh.workers[i];
    health::WorkerObservation& w = obs.workers[i];
    w.alive = slot.thread && !slot.thread->finished() && slot.status && slot.status->running.load();
    if (slot.status) {
      w.backlog = slot.status->backlog();
      w.progress = slot.status->blocks_handled.load() + slot.status->decodes.load();
      w.answered = answered_before_[i] + slot.status->answers.load();
      const std::uint64_t failing = slot.status->failing_since_ms.load();
      w.failing_ms = failing == 0 ? 0 : std::max<std::uint64_t>(obs.now_ms > failing - 1 ? obs.now_ms - (failing - 1) : 0, 1);
      w.failure = slot.status->failure.load();
      const std::uint64_t started = slot.status->decode_started_ms.load();
      w.request_age_ms = started == 0 ? 0 : (obs.now_ms > started - 1 ? obs.now_ms - (started - 1) : 0);
      if (started != 0) w.expected_ms = sh.service->expected_ms(slot.status->request_audio_ms.load());
      if (started != 0) {
        // Silent since the request went out, or since the service last answered anything after.
        const std::uint64_t from =
            service_unaskable_ ? started - 1 : std::max(started - 1, service_answered_ms_ == 0 ? 0 : service_answered_ms_ - 1);
        w.service_silent_ms = obs.now_ms > from ? obs.now_ms - from : 0;
      }
    }
  }
  return obs;
}

void Supervisor::check_recovered(const health::HealthObservation& obs) {
  LiveShared& sh = *shared_;
  std::array<std::uint64_t, health::kComponentCount> gave_up_ms{};
  for (const auto& [c, rec] : monitor_.components) {
    if (rec.gave_up && c < gave_up_ms.size()) gave_up_ms[c] = rec.gave_up_ms;
  }
  const auto back = health::recovered_components(monitor_, obs);
  if (back.empty()) return;
  std::string names;
  for (std::size_t c : back) {
    if (!names.empty()) names += ", ";
    names += health::component_display_name(c);
  }
  {
    std::lock_guard<std::mutex> lk(sh.notices_mutex);
    for (std::size_t c : back) remove_notice(sh.notices, health::component_id(c));
  }
  for (std::size_t c : back) {
    // A recovery already counted since the give-up (the reopen that brought the side back) is
    // not counted twice.
    if (counted_ms_[c] <= gave_up_ms[c]) count_recovery(c, working_again_text(c));
  }
  // Recorded once the screen says so.
  record_event(sh, "pipeline", "recovered", names + " working again");
}

void Supervisor::carry_out(const RecoveryAction& action) {
  LiveShared& sh = *shared_;
  switch (action.kind) {
    case RecoveryAction::Kind::RestartAudio: {
      record_event(sh, "audio", "restart", "audio thread stalled or ended");
      const std::uint64_t starts = sh.audio_starts.load();
      auto started = spawn_audio_worker(shared_, config_, backend_, nullptr);
      if (!started) {
        record_event(sh, "audio", "restart-failed", started.error());
        return;
      }
      // Told once the new worker has its streams open.
      audio_expected_ = {true, starts};
      // The previous worker was retired by the start of this one; it is joined, not left to run.
      if (audio_) retire(std::move(*audio_));
      audio_ = std::move(started).value();
      return;
    }
    case RecoveryAction::Kind::ReopenStream: {
      const Source s = action.source;
      const bool dead = side_dead(s);
      record_event(sh, texts(s).component, "reopen", dead ? "capture stream ended" : "capture stream stopped delivering");
      // Told and counted once the stream is open again, not while reopening it still fails.
      expect_reopen(s);
      sh.reopen_requested[idx(s)].store(true);
      return;
    }
    case RecoveryAction::Kind::RestartWorker: {
      const Source s = action.source;
      const char* component = s == Source::System ? "system-worker" : "mic-worker";
      if (action.service_hung) {
        std::uint64_t age = 0;
        {
          std::lock_guard<std::mutex> lk(sh.worker_mutex[idx(s)]);
          const auto& st = sh.workers[idx(s)].status;
          const std::uint64_t started = st ? st->decode_started_ms.load() : 0;
          const std::uint64_t now = sh.now_ms();
          age = started == 0 || now < started - 1 ? 0 : now - (started - 1);
          if (hung_since_ms_[idx(s)] == 0) {
            hung_since_ms_[idx(s)] = now - std::min(now, age) + 1;
            answered_at_hang_[idx(s)] = answered_before_[idx(s)] + (st ? st->answers.load() : 0);
          }
        }
        record_event(sh, component, "restart",
                     "the speech service has not answered one request for " + std::to_string(age / 1000) +
                         " s; it is given up and the audio sent again");
        if (config_.on_service_trouble) {
          try {
            config_.on_service_trouble(s, ServiceTrouble::Hung);
          } catch (...) {
            // The session goes on whatever its listener does.
          }
        }
      } else {
        record_event(sh, component, "restart", "speech recognition worker stalled or ended");
      }
      std::uint64_t generation = 0;
      {
        std::lock_guard<std::mutex> lk(sh.worker_mutex[idx(s)]);
        generation = sh.workers[idx(s)].generation;
      }
      std::shared_ptr<transcription::streamer::Handover> handover;
      {
        std::lock_guard<std::mutex> lk(sh.worker_mutex[idx(s)]);
        handover = sh.workers[idx(s)].handover;
      }
      auto fresh = spawn_stt_worker(shared_, s, generation + 1, handover);
      if (!fresh) {
        record_event(sh, component, "restart-failed", fresh.error());
        return;  // the old worker stays in place
      }
      WorkerSlot old;
      {
        std::lock_guard<std::mutex> lk(sh.worker_mutex[idx(s)]);
        old = std::exchange(sh.workers[idx(s)], std::move(fresh).value());
      }
      if (old.status) answered_before_[idx(s)] += old.status->answers.load();
      // Nothing is given up with the old worker: it stops where it is and hands its unfinished
      // utterance and queued audio to the new one, which carries on at the same place on the
      // session's timeline. It is asked before its request is cancelled, so that the failed
      // request reads as the hand-over rather than as a fault; the request is cancelled so that
      // it hands over now rather than whenever the service answers.
      if (old.handover) old.handover->request();
      if (old.frames_tx) old.frames_tx->close();
      if (old.client) old.client->cancel();
      // Told (and counted) once the side is answered again: until then the speech service's
      // notice says what is true.
      if (unconfirmed_restarts_[idx(s)]++ == 0) answered_at_restart_[idx(s)] = answered_before_[idx(s)];
      {
        std::lock_guard<std::mutex> lk(sh.notices_mutex);
        remove_notice(sh.notices, recovery_notice_key(s == Source::System ? health::kSystemWorker : health::kMicWorker));
      }
      // The new worker's requests may meet the same silence: ask the service early whether it
      // answers, so that one lost on the way is sent again once it does.
      recogniser_suspect_ = true;
      if (old.thread) retire(std::move(*old.thread));
      return;
    }
    case RecoveryAction::Kind::GaveUp: {
      const char* id = health::component_id(action.component);
      set_notice(sh, id, 2,
                 capitalised(health::component_display_name(action.component)) +
                     " stopped and could not be recovered automatically. Your transcript is kept; press End and start "
                     "a new session, or check the audio device and speech provider.",
                 std::nullopt);
      // Recorded once the screen says so: whoever sees the event finds the failure told.
      record_event(sh, id, "gave-up", action.text);
      return;
    }
  }
}

void Supervisor::retire(ThreadHandle thread) {
  retiring_.push_back({std::move(thread), std::chrono::steady_clock::now() + kReplacedJoinLimit});
}

void Supervisor::reap(bool wait_all) {
  auto now = std::chrono::steady_clock::now();
  for (auto it = retiring_.begin(); it != retiring_.end();) {
    if (wait_all) {
      const double left = std::max(0.0, std::chrono::duration<double>(it->deadline - now).count());
      join_with_timeout(std::move(it->thread), left);
      it = retiring_.erase(it);
      now = std::chrono::steady_clock::now();
    } else if (it->thread.finished() || now >= it->deadline) {
      if (!it->thread.finished()) {
        diag::warn(kTarget, "a replaced pipeline thread did not end in time", {{"thread", it->thread.name()}});
      }
      join_with_timeout(std::move(it->thread), 0.0);  // joins a finished one; registers the other
      it = retiring_.erase(it);
    } else {
      ++it;
    }
  }
}

void live_watchdog(SharedLive shared, LiveConfig config, audio_capture::SharedCaptureBackend backend) {
  Supervisor supervisor(std::move(shared), std::move(config), std::move(backend));
  supervisor.run();
}

}  // namespace app_core::live
