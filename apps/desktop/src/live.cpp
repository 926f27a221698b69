#include "live.h"
#include "servers.h"

#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "app/app.h"
#include "platform/events.h"
#include "platform/files.h"
#include "settings/keystore.h"
#include "store.h"
#include "settings/settings.h"
#include "transcription/factory.h"
#include "platform/listeners.h"
#include "provider_setup/url.h"

namespace desktop {

namespace live = app_core::live;
using transcription::streamer::SegmentKind;
using transcription::streamer::TranscriptSegment;

namespace {

constexpr const char* kTarget = "desktop::live";
constexpr const char* kLocalStt = "local whisper-server (127.0.0.1:8082)";

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

struct Launched {
  live::LivePipeline pipeline;
  std::shared_ptr<live::LineChannel> channel;
  std::thread transcript_thread;
  std::string stt;
  std::unique_ptr<SpeechCheck> speech_check;
};

// How long a start waits for the speech service check's first outcome, so that a service that
// cannot be reached is told from the live screen's first poll (a refused connection is told at
// once).
constexpr std::chrono::milliseconds kSpeechFirstWait{1500};

void transcript_thread_main(std::shared_ptr<live::LineChannel> channel, std::shared_ptr<LineStore> lines,
                            std::uint64_t generation) {
  while (auto update = channel->recv()) {
    std::lock_guard lock(lines->mutex);
    upsert_transcript_line(*lines, *update, generation);
  }
}

// Stops the pipeline, then lets the transcript thread drain what the recognisers sent and end.
void stop_pipeline_and_thread(live::LivePipeline pipeline, std::shared_ptr<live::LineChannel> channel,
                              std::thread& transcript_thread, live::StopOptions options) {
  live::stop_live_pipeline(std::move(pipeline), std::move(options));
  // The recognition workers have let go (or were released after their limit); a late send from
  // a released one is refused by the closed channel.
  if (channel) channel->close();
  if (transcript_thread.joinable()) transcript_thread.join();
}

vq::Result<Launched, std::string> launch_live_pipeline(LiveHub& hub, const std::string& language,
                                                       const std::optional<std::string>& output_id,
                                                       const std::optional<std::string>& input_id, bool use_mic,
                                                       std::shared_ptr<LineStore> lines, std::uint64_t generation) {
  auto path = settings::resolve_settings_path();
  if (!path) return vq::fail(path.error());
  auto loaded = settings::load_settings(path.value());
  if (!loaded) return vq::fail(loaded.error().message());
  const settings::Settings& s = loaded.value();

  std::string stt = kLocalStt;
  // What the user is told the recogniser is: the profile's name, never its id.
  std::string speech_label = kLocalStt;
  transcription::SharedTranscriberFactory factory;
  std::optional<std::string> profile_url;
  std::vector<std::string> secrets;
  if (s.active_transcription) {
    for (const auto& p : s.profiles) {
      if (p.id != *s.active_transcription) continue;
      auto store = settings::open_key_store();
      if (!store) return vq::fail(store.error().message());
      stt = p.name + " [" + p.id + "]";
      speech_label = p.name;
      auto keys = std::make_shared<settings::KeyStore>(std::move(store).value());
      // The profile's key is kept out of every event, notice and log line of the session.
      if (auto key = keys->get_api_key(p.id); key.ok() && key.value()) secrets.push_back(*key.value());
      factory = transcription::make_profile_factory(p, keys, language);
      profile_url = p.base_url;
      break;
    }
  }

  live::LiveConfig config = live::default_live_config();
  config.language = transcription::normalize_language(language);
  config.output_device = output_id;
  config.input_device = input_id;
  config.transcriber_factory = factory;
  config.use_mic = use_mic;
  config.secrets = std::move(secrets);
  config.speech_label = stt;
  {
    // Whoever can mend the service hears of its trouble with its address.
    SpeechServiceTrouble about;
    about.base_url = profile_url.value_or(config.server_url);
    about.stt = stt;
    config.on_service_trouble = [tell = hub.speech_service_trouble, about](transcription::Source side,
                                                                          live::ServiceTrouble kind) {
      if (!tell) return;
      SpeechServiceTrouble t = about;
      t.side = side;
      t.kind = kind;
      tell(t);
    };
  }
  if (hub.adjust_config) hub.adjust_config(config);

  // The address the recogniser talks to, when it is the profile's (or the local server's) own
  // client; a recogniser put in its place (tools, tests) is not checked.
  std::optional<std::string> check_url;
  if (config.transcriber_factory == factory) check_url = profile_url.value_or(config.server_url);
  auto channel = std::make_shared<live::LineChannel>();
  auto started = live::start_live_pipeline(std::move(config), channel, hub.backend());
  if (!started) return vq::fail(started.error().message());

  {
    // The lines' start_ms count from the pipeline's own start, which came before its capture was
    // set up (a second or more on a busy sound server): their wall time is counted from there.
    const auto since_start = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started.value().shared->started_at);
    std::lock_guard ll(lines->mutex);
    lines->started_at[generation] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() -
        since_start.count();
  }
  Launched out;
  out.pipeline = std::move(started).value();
  out.channel = channel;
  out.stt = stt;
  try {
    if (check_url) {
      out.speech_check = std::make_unique<SpeechCheck>(*check_url, out.pipeline.shared, speech_label, hub.speech_retry);
      out.speech_check->wait_first(kSpeechFirstWait);
    }
  } catch (const std::system_error& e) {
    // The session runs; only the early word about an unanswering service is missing.
    diag::warn(kTarget, "the speech service check could not be started", {{"error", e.what()}});
  }
  try {
    out.transcript_thread = std::thread(transcript_thread_main, channel, std::move(lines), generation);
    pthread_setname_np(out.transcript_thread.native_handle(), "transcript");
  } catch (const std::system_error& e) {
    // Never leave capture running without an owner.
    std::thread none;
    live::StopOptions now;
    now.stall = std::chrono::milliseconds(0);
    stop_pipeline_and_thread(std::move(out.pipeline), channel, none, now);
    return vq::fail(std::string(e.what()));
  }
  return out;
}

// What a refused start tells the user where the pipeline's own words would not: a session
// that is to record the microphone and finds none (only the speakers' monitor, the server's
// stand-in or a null sink; or the one chosen earlier unplugged), and a sound server that does not
// answer. The server is asked once more, by a listing of its devices.
std::string start_refusal_text(LiveHub& hub, const std::string& error, const std::optional<std::string>& input_id) {
  const bool no_microphone = error == live::no_matching_device(audio_capture::DeviceKind::Input).message();
  if (!no_microphone && error.rfind("audio: ", 0) != 0) return error;  // not the sound server's or a device's
  auto backend = hub.backend();
  auto listed = backend->list_devices();
  if (!listed && !backend->server_answered()) {
    return "The sound server is not answering: it is not running, is restarting or is stuck. Start the session again once "
           "it is back.";
  }
  if (!no_microphone) return error;
  if (input_id) {
    return "The microphone chosen for this session is not connected. Connect it again, or start without the "
           "microphone.";
  }
  const bool any = listed && std::any_of(listed.value().begin(), listed.value().end(), [](const live::DeviceInfo& d) {
                     return d.kind == audio_capture::DeviceKind::Input;
                   });
  if (any) {
    return "No microphone is set as the default. Choose one in your sound settings, or start without the "
           "microphone.";
  }
  return "No microphone is available. Connect one, or start without the microphone.";
}

LiveStartReply reply_of(const LiveSession& s) {
  return {s.stt, s.pipeline.system_device_name, s.pipeline.mic_device_name};
}

void apply_mutes(LiveSession& s) {
  s.pipeline.shared->system_muted.store(s.mute_system);
  s.pipeline.shared->mic_muted.store(s.mute_mic);
}

// How an End waits for the lines still to come (the process ending cuts it short).
live::StopOptions end_options(const LiveHub& hub) {
  live::StopOptions o;
  o.hurry = hub.hurry;
  o.stall = hub.end_stall;
  o.limit = hub.end_limit;
  o.why = transcription::streamer::Untranscribed::SessionEnded;
  return o;
}

// Ends a session that is out of the hub: the pipeline and its thread, then the diagnostics (with
// what the end did).
void end_session(LiveSession& s, live::StopOptions options) {
  s.speech_check.reset();
  auto shared = s.pipeline.shared;
  live::LivePipeline record;
  record.shared = shared;  // the event ring, read after the stop
  stop_pipeline_and_thread(std::move(s.pipeline), s.channel, s.transcript_thread, std::move(options));
  write_live_diagnostics(record);
  record.shared.reset();
}

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Starts noting that the page's session is alive (the caller holds the hub's lock).
void start_alive_locked(LiveHub& hub) {
  hub.alive.reset();
  if (!hub.page_session_id || !hub.note_alive || hub.alive_period.count() <= 0) return;
  auto note = hub.note_alive;
  std::string id = *hub.page_session_id;
  try {
    hub.alive = std::make_unique<AliveTicker>([note, id] { note(id, unix_ms_now()); }, hub.alive_period);
  } catch (const std::system_error& e) {
    // The page's own start time stays the session's last sign of life.
    diag::warn(kTarget, "the live session's heartbeat could not be started", {{"error", e.what()}});
  }
}

// Hands a session that is out of the hub to a "live-stop" thread (the caller holds the hub's
// lock); ends it here when no thread can be started.
void hand_to_stopper_locked(LiveHub& hub, LiveSession s, std::unique_ptr<AliveTicker> alive) {
  auto session = std::make_shared<LiveSession>(std::move(s));
  auto ticker = std::shared_ptr<AliveTicker>(std::move(alive));
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Reap the stops that have ended.
  for (auto it = hub.stoppers.begin(); it != hub.stoppers.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = hub.stoppers.erase(it);
    } else {
      ++it;
    }
  }
  auto shared = session->pipeline.shared;
  const live::StopOptions options = end_options(hub);
  try {
    // The heartbeat goes with the thread: joining it may wait on the store, never here.
    std::thread t([session, ticker = std::move(ticker), done, options]() mutable {
      ticker.reset();  // the heartbeat ends with the session
      end_session(*session, options);
      session.reset();
      done->store(true);
    });
    pthread_setname_np(t.native_handle(), "live-stop");
    hub.stoppers.push_back({std::move(t), done, shared});
  } catch (const std::system_error& e) {
    diag::warn(kTarget, "the live session is stopped on the calling thread", {{"error", e.what()}});
    live::skip_untranscribed(*shared, transcription::streamer::Untranscribed::SessionEnded);
    end_session(*session, options);
  }
}

// Where the speech service's trouble goes in the application: to the servers supervisor, which
// starts a server Velquin started again (and leaves other services alone).
std::function<void(const SpeechServiceTrouble&)> speech_service_trouble_for(App& app) {
  // A host without local servers (some tests) has nothing to restart.
  std::weak_ptr<Servers> weak = app.hubs().find<Servers>();
  return [weak](const SpeechServiceTrouble& t) {
    auto servers = weak.lock();
    if (!servers) return;
    const char* what = t.kind == app_core::live::ServiceTrouble::Hung      ? "it hung on a request"
                       : t.kind == app_core::live::ServiceTrouble::Failing ? "it answered with errors"
                                                                           : "it could not be reached";
    servers_speech_service_trouble(*servers, t.base_url, what);
  };
}

ipc::OJson finite_or_null(double v) { return std::isfinite(v) ? ipc::OJson(v) : ipc::OJson(nullptr); }

std::uint64_t unix_seconds_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

std::string speech_unanswered_text(const std::string& label) {
  return "Speech-to-text is not answering (" + label +
         "), so nothing is being transcribed. Check the provider in Providers; the session keeps running and "
         "transcribes as soon as it answers.";
}

std::optional<std::string> speech_service_unreachable(const std::string& url, std::chrono::milliseconds limit,
                                                      const std::function<bool()>& stop) {
  // The address reader knows the web's schemes; a WebSocket address has the same parts.
  std::string readable = url;
  if (readable.rfind("ws://", 0) == 0) readable.replace(0, 2, "http");
  if (readable.rfind("wss://", 0) == 0) readable.replace(0, 3, "https");
  const auto parsed = provider_setup::parse_url(readable);
  if (!parsed || parsed->host.empty()) return std::string("its address cannot be read");
  std::string host = parsed->host;
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = parsed->port;
  if (port.empty()) port = parsed->scheme == "https" || parsed->scheme == "wss" ? "443" : "80";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
    return "the name " + host + " cannot be looked up";
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string why = "nothing answers at " + host + ":" + port;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    std::string refusal;
    // Never to a socket another account opened on this computer.
    const int fd = platform::net::open_socket_checked(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                                      a->ai_protocol, a->ai_addr, a->ai_addrlen, &refusal);
    if (fd < 0) {
      if (!refusal.empty()) return refusal;
      continue;
    }
    bool connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS) {
      for (;;) {
        if (stop && stop()) {
          ::close(fd);
          return std::string("stopped");
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          why = "no answer in time from " + host + ":" + port;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200)));
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        int error = 0;
        socklen_t length = sizeof error;
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        break;
      }
    }
    ::close(fd);
    if (connected) return std::nullopt;
  }
  return why;
}

SpeechCheck::SpeechCheck(std::string url, live::SharedLive shared, std::string label, std::chrono::milliseconds retry)
    : shared_(std::move(shared)) {
  thread_ = std::thread([this, url = std::move(url), label = std::move(label), retry]() mutable {
    run(std::move(url), std::move(label), retry);
  });
  pthread_setname_np(thread_.native_handle(), "speech-check");
}

SpeechCheck::~SpeechCheck() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool SpeechCheck::stopping() {
  std::lock_guard lock(mutex_);
  return stop_;
}

bool SpeechCheck::wait_first(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [this] { return first_done_ || stop_; });
}

void SpeechCheck::run(std::string url, std::string label, std::chrono::milliseconds retry) {
  bool told = false;
  for (;;) {
    const auto why = speech_service_unreachable(url, std::chrono::milliseconds(3000), [this] { return stopping(); });
    if (stopping()) return;
    if (!why) {
      if (told) {
        {
          std::lock_guard lk(shared_->notices_mutex);
          live::remove_notice(shared_->notices, kSpeechUnansweredKey);
        }
        live::record_event(*shared_, "speech-check", "reachable", "the speech-to-text service can be reached");
      }
    } else if (!told) {
      told = true;
      live::record_event(*shared_, "speech-check", "unreachable", *why);
      live::set_notice(*shared_, kSpeechUnansweredKey, 2, speech_unanswered_text(label), std::nullopt);
    }
    std::unique_lock lock(mutex_);
    first_done_ = true;
    cv_.notify_all();
    if (!why) return;
    if (cv_.wait_for(lock, retry, [this] { return stop_; })) return;
  }
}

AliveTicker::AliveTicker(std::function<void()> tick, std::chrono::milliseconds period) {
  thread_ = std::thread([this, tick = std::move(tick), period] {
    std::unique_lock lock(mutex_);
    while (!cv_.wait_for(lock, period, [this] { return stop_; })) {
      lock.unlock();
      try {
        tick();
      } catch (const std::exception& e) {
        diag::warn(kTarget, "the live session's heartbeat was not noted", {{"error", e.what()}});
      }
      lock.lock();
    }
  });
  pthread_setname_np(thread_.native_handle(), "live-alive");
}

AliveTicker::~AliveTicker() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

LiveHub::~LiveHub() {
  std::optional<LiveSession> s;
  std::unique_ptr<AliveTicker> ticker;
  {
    std::lock_guard lock(mutex);
    s = std::move(session);
    session.reset();
    ticker = std::move(alive);
  }
  ticker.reset();
  hurry->store(true);  // the application is going: nobody takes a last line any more
  if (s) end_session(*s, end_options(*this));
  finish_live_stops(*this, true);
}

bool LiveHub::is_running() {
  std::lock_guard lock(mutex);
  return session.has_value() || switching || starting;
}

bool LiveHub::is_stopping() {
  std::lock_guard lock(mutex);
  for (const auto& s : stoppers)
    if (!s.done->load()) return true;
  return false;
}

ipc::OJson to_json(const LiveStartReply& r) {
  ipc::OJson j = ipc::OJson::object();
  j["stt"] = r.stt;
  j["system_device"] = r.system_device;
  j["mic_device"] = r.mic_device;
  return j;
}

ipc::OJson to_json(const TranscriptLine& l) {
  ipc::OJson j = ipc::OJson::object();
  j["id"] = l.id;
  j["source"] = l.source;
  j["text"] = l.text;
  j["is_final"] = l.is_final;
  j["start_ms"] = l.start_ms;
  if (l.untranscribed) j["untranscribed"] = true;
  return j;
}

void upsert_transcript_line(LineStore& store, const TranscriptSegment& update, std::uint64_t generation) {
  const std::uint64_t key = generation * 1000000ULL + update.id;  // wraps like the pipeline's ids
  const char* source = update.source == transcription::Source::Mic ? "mic" : "system";
  const bool final = update.kind == SegmentKind::Final;
  auto& lines = store.lines;
  const std::size_t look = std::min<std::size_t>(20, lines.size());
  for (std::size_t i = 0; i < look; ++i) {
    TranscriptLine& l = lines[lines.size() - 1 - i];
    if (l.id == key && l.source == source) {
      l.text = update.text;
      l.is_final = final;
      l.untranscribed = update.untranscribed;
      l.rev = ++store.rev;
      return;
    }
  }
  if (trim(update.text).empty()) return;
  lines.push_back(TranscriptLine{update.text, source, key, update.start_ms, final, update.untranscribed, ++store.rev});
}

vq::Result<LiveStartReply, std::string> start_live_session(LiveHub& hub, const std::string& language,
                                                           std::optional<std::string> output_id,
                                                           std::optional<std::string> input_id, bool use_mic_arg,
                                                           std::optional<std::string> page_session_id) {
  const bool use_mic = use_mic_arg && std::getenv("CVL_NO_MIC") == nullptr;
  {
    std::lock_guard lock(hub.mutex);
    if (hub.session || hub.starting) return vq::fail(std::string("a live session is already running"));
    if (hub.switching) {
      return vq::fail(std::string("a device switch is in progress; start again when it has finished"));
    }
    if (hub.hurry->load()) return vq::fail(std::string("Velquin is closing; no session is started"));
    hub.starting = true;
    hub.stop_requested = false;
  }
  // The sound server and the recogniser are waited for without the hub's lock: polls, stops and
  // the ask's reads answer meanwhile.
  auto lines = std::make_shared<LineStore>();
  auto launched = launch_live_pipeline(hub, language, output_id, input_id, use_mic, lines, 0);
  std::optional<std::string> refusal;
  if (!launched) refusal = start_refusal_text(hub, launched.error(), input_id);

  std::lock_guard lock(hub.mutex);
  hub.starting = false;
  hub.switch_over.notify_all();
  const bool stopped = std::exchange(hub.stop_requested, false) || hub.hurry->load();
  if (refusal) return vq::fail(std::move(*refusal));
  Launched& l = launched.value();
  LiveSession session{std::move(l.pipeline), l.stt, language, std::move(output_id), std::move(input_id),
                      lines, l.channel, std::move(l.transcript_thread), 0, false, false, use_mic,
                      std::move(l.speech_check)};
  if (stopped) {
    // End (or the process ending) came while the session started: it never shows as running.
    hub.ended_lines = lines;
    hand_to_stopper_locked(hub, std::move(session), nullptr);
    return vq::fail(std::string("the live session was ended while it started"));
  }
  hub.ended_lines.reset();
  hub.session.emplace(std::move(session));
  hub.page_session_id = std::move(page_session_id);
  start_alive_locked(hub);
  return reply_of(*hub.session);
}

vq::Result<LiveStartReply, std::string> switch_live_device(LiveHub& hub, const std::string& source,
                                                           std::optional<std::string> id) {
  LiveSession old;
  {
    std::lock_guard lock(hub.mutex);
    if (hub.switching) return vq::fail(std::string("a device switch is in progress; try again when it has finished"));
    if (source == "mic" && hub.session && !hub.session->use_mic) {
      return vq::fail(std::string("The microphone is switched off for this session (system audio only)."));
    }
    if (!hub.session) return vq::fail(std::string("no live session is running"));
    old = std::move(*hub.session);
    hub.session.reset();
    hub.switching = true;
    hub.switching_lines = old.lines;
    hub.stop_requested = false;
  }
  std::optional<std::string> output_id = old.output_id, input_id = old.input_id;
  if (source == "mic") {
    input_id = id;
  } else {
    output_id = id;
  }
  const std::uint64_t generation = old.generation + 1;
  // The old pipeline finishes what it was transcribing while its recognisers get on with it (the
  // exit's hurry cuts that short); what it cannot is marked in the lines.
  live::StopOptions switch_options = end_options(hub);
  switch_options.stall = hub.switch_stall;
  switch_options.why = transcription::streamer::Untranscribed::DeviceSwitched;
  end_session(old, switch_options);

  auto finish = [&](std::optional<LiveSession> next) {
    std::lock_guard lock(hub.mutex);
    hub.switching = false;
    hub.switching_lines.reset();
    hub.switch_over.notify_all();
    if (next && hub.stop_requested) {
      // A stop came while the switch ran: the user wants the session over.
      hub.stop_requested = false;
      hub.ended_lines = next->lines;
      hand_to_stopper_locked(hub, std::move(*next), std::move(hub.alive));
      return false;
    }
    hub.stop_requested = false;
    if (next) {
      hub.session = std::move(next);
    } else {
      hub.ended_lines = old.lines;
      hub.alive.reset();  // the session is over
    }
    return true;
  };

  {
    // Stopped while the old devices closed (End, or the process ending): the session is over and
    // no new device is opened for it.
    std::unique_lock lock(hub.mutex);
    if (hub.stop_requested || hub.hurry->load()) {
      lock.unlock();
      finish(std::nullopt);
      return vq::fail(std::string("the live session was stopped during the device switch"));
    }
  }
  std::string first_error;
  std::optional<std::string> used_out = output_id, used_in = input_id;
  auto launched = launch_live_pipeline(hub, old.language, output_id, input_id, old.use_mic, old.lines, generation);
  if (!launched) {
    first_error = launched.error();
    used_out = old.output_id;
    used_in = old.input_id;
    launched = launch_live_pipeline(hub, old.language, used_out, used_in, old.use_mic, old.lines, generation);
    if (!launched) {
      finish(std::nullopt);
      return vq::fail(first_error + "; and the previous device could not be reopened: " + launched.error());
    }
  }
  Launched& l = launched.value();
  LiveSession next{std::move(l.pipeline), l.stt, old.language, used_out, used_in, old.lines, l.channel,
                   std::move(l.transcript_thread), generation, old.mute_system, old.mute_mic, old.use_mic,
                   std::move(l.speech_check)};
  apply_mutes(next);
  LiveStartReply reply = reply_of(next);
  if (!finish(std::move(next))) return vq::fail(std::string("the live session was stopped during the device switch"));
  if (!first_error.empty()) return vq::fail(first_error);
  return reply;
}

void stop_live_session(LiveHub& hub, bool skip) {
  {
    std::lock_guard lock(hub.mutex);
    if (!hub.session) {
      if (hub.switching || hub.starting) hub.stop_requested = true;
    } else {
      LiveSession s = std::move(*hub.session);
      hub.session.reset();
      hub.ended_lines = s.lines;
      hand_to_stopper_locked(hub, std::move(s), std::move(hub.alive));
    }
  }
  if (skip) skip_live_stops(hub, transcription::streamer::Untranscribed::SessionEnded);
}

void skip_live_stops(LiveHub& hub, transcription::streamer::Untranscribed why) {
  std::lock_guard lock(hub.mutex);
  for (const auto& st : hub.stoppers) {
    if (st.shared && !st.done->load()) live::skip_untranscribed(*st.shared, why);
  }
}

void finish_live_stops(LiveHub& hub, bool hurry) {
  if (hurry) hub.hurry->store(true);
  std::vector<LiveHub::Stopper> stoppers;
  {
    std::unique_lock lock(hub.mutex);
    // A switch or a start under way ends in a hurry too (it opens nothing new); what it hands on
    // is joined below with the rest.
    if (hurry) hub.switch_over.wait(lock, [&] { return !hub.switching && !hub.starting; });
    stoppers = std::move(hub.stoppers);
    hub.stoppers.clear();
  }
  for (auto& s : stoppers)
    if (s.thread.joinable()) s.thread.join();
}

ipc::OJson poll_live_status(LiveHub& hub, std::optional<std::uint64_t> after) {
  std::lock_guard lock(hub.mutex);
  ipc::OJson j = ipc::OJson::object();
  auto lines_of = [&](LineStore& store, std::uint64_t& cursor) {
    ipc::OJson arr = ipc::OJson::array();
    std::lock_guard ll(store.mutex);
    cursor = store.rev;
    if (after) {
      for (const auto& l : store.lines)
        if (l.rev > *after) arr.push_back(to_json(l));
    } else {
      // The last 40 lines on screen; a withdrawn line (final with no text) is gone.
      std::vector<const TranscriptLine*> shown;
      for (auto it = store.lines.rbegin(); it != store.lines.rend() && shown.size() < 40; ++it)
        if (!trim(it->text).empty()) shown.push_back(&*it);
      for (auto it = shown.rbegin(); it != shown.rend(); ++it) arr.push_back(to_json(**it));
    }
    return arr;
  };
  std::uint64_t cursor = 0;
  if (!hub.session) {
    ipc::OJson lines = ipc::OJson::array();
    // During a switch the session is not over: its lines still come, from the store it keeps.
    const auto& store = hub.switching && hub.switching_lines ? hub.switching_lines : hub.ended_lines;
    if (after && store) lines = lines_of(*store, cursor);
    j["running"] = false;
    j["lines"] = lines;
    j["system_level"] = 0;
    j["mic_level"] = 0;
    j["seconds"] = 0;
    j["stt_errors"] = 0;
    j["stream_errors"] = 0;
    j["stream_glitches"] = 0;
    j["stt"] = "";
    j["system_device"] = "";
    j["mic_device"] = "";
    j["mic_silent_ms"] = 0;
    j["health"] = "ok";
    j["health_message"] = "";
    j["recoveries"] = 0;
    j["cursor"] = cursor;
    j["system_muted"] = false;
    j["mic_muted"] = false;
    // The stopped pipeline is still ending: lines it finishes may still come.
    bool stopping = false;
    // What the stopped pipelines still have to transcribe of the audio they captured (the live
    // bar's "finishing" and its skip).
    std::uint64_t pending_system = 0, pending_mic = 0;
    for (const auto& st : hub.stoppers) {
      if (st.done->load()) continue;
      stopping = true;
      if (!st.shared) continue;
      const auto pending = live::pending_audio(*st.shared);
      pending_system += pending.system_ms;
      pending_mic += pending.mic_ms;
    }
    j["stopping"] = stopping;
    j["switching"] = hub.switching;
    if (stopping) {
      ipc::OJson pending = ipc::OJson::object();
      pending["system"] = pending_system;
      pending["mic"] = pending_mic;
      j["pending_ms"] = std::move(pending);
    }
    return j;
  }
  LiveSession& s = *hub.session;
  live::LiveShared& sh = *s.pipeline.shared;
  auto summary = live::live_notice_summary(s.pipeline);
  auto names = live::live_device_names(s.pipeline);
  j["running"] = true;
  j["lines"] = lines_of(*s.lines, cursor);
  j["system_level"] = finite_or_null(sh.level(transcription::Source::System));
  j["mic_level"] = finite_or_null(sh.level(transcription::Source::Mic));
  j["seconds"] = finite_or_null(static_cast<double>(sh.frames_processed.load()) * 480.0 / 48000.0);
  j["stt_errors"] = sh.stt_errors.load();
  j["stream_errors"] = sh.stream_errors.load();
  j["stream_glitches"] = sh.stream_glitches.load();
  j["stt"] = s.stt;
  j["system_device"] = names.system;
  j["mic_device"] = names.mic;
  j["mic_silent_ms"] = sh.mic_silent_ms.load();
  j["health"] = summary.worst >= 2 ? "failed" : summary.worst == 1 ? "recovering" : "ok";
  j["health_message"] = summary.text;
  j["recoveries"] = sh.recoveries.load();
  j["cursor"] = cursor;
  j["system_muted"] = s.mute_system;
  j["mic_muted"] = s.mute_mic;
  // The speech service as the pipeline judges it ("ok", "unreachable", "failing", "slow"), the
  // audio waiting for it and the speech it could not transcribe, per side.
  j["speech"] = app_core::health::speech_state_name(static_cast<app_core::health::SpeechState>(sh.speech_state.load()));
  const auto pending = live::pending_audio(sh);
  ipc::OJson waiting = ipc::OJson::object();
  waiting["system"] = pending.system_ms;
  waiting["mic"] = pending.mic_ms;
  j["pending_ms"] = std::move(waiting);
  ipc::OJson lost = ipc::OJson::object();
  lost["system"] = sh.untranscribed_ms[0].load();
  lost["mic"] = sh.untranscribed_ms[1].load();
  j["untranscribed_ms"] = std::move(lost);
  return j;
}

void set_live_mute(LiveHub& hub, const std::string& source, bool muted) {
  std::lock_guard lock(hub.mutex);
  if (!hub.session) return;
  if (source == "mic") {
    hub.session->mute_mic = muted;
    hub.session->pipeline.shared->mic_muted.store(muted);
  } else {
    hub.session->mute_system = muted;
    hub.session->pipeline.shared->system_muted.store(muted);
  }
}

void clear_live_transcript(LiveHub& hub) {
  std::lock_guard lock(hub.mutex);
  if (!hub.session) return;
  std::lock_guard ll(hub.session->lines->mutex);
  hub.session->lines->lines.clear();
}

vq::Result<ipc::OJson, std::string> list_live_devices(LiveHub& hub) {
  auto backend = hub.backend();
  auto devices = backend->list_devices();
  if (!devices) {
    // The user reads this beside the device menu: what is wrong, in words, not the sound
    // library's.
    if (!backend->server_answered()) {
      return vq::fail(std::string("The sound server is not answering: it is not running, is restarting or is stuck. "
                                  "The devices can be listed again once it is back."));
    }
    std::string e = devices.error();
    for (const char* prefix : {"audio backend error: ", "audio: "})
      if (e.rfind(prefix, 0) == 0) e.erase(0, std::char_traits<char>::length(prefix));
    return vq::fail("The audio devices could not be listed: " + e);
  }
  ipc::OJson outputs = ipc::OJson::array(), inputs = ipc::OJson::array();
  for (const auto& d : devices.value()) {
    ipc::OJson o = ipc::OJson::object();
    o["id"] = d.id;
    o["name"] = d.name;
    o["is_default"] = d.is_default;
    (d.kind == audio_capture::DeviceKind::Output ? outputs : inputs).push_back(std::move(o));
  }
  ipc::OJson j = ipc::OJson::object();
  j["outputs"] = std::move(outputs);
  j["inputs"] = std::move(inputs);
  return j;
}

std::vector<std::string> transcript_tail(LiveHub& hub, std::size_t n) {
  std::lock_guard lock(hub.mutex);
  std::vector<std::string> out;
  if (!hub.session) return out;
  std::lock_guard ll(hub.session->lines->mutex);
  const auto& lines = hub.session->lines->lines;
  for (auto it = lines.rbegin(); it != lines.rend() && out.size() < n; ++it) {
    std::string t = trim(it->text);
    if (t.empty()) continue;  // withdrawn
    out.push_back(std::string(it->source == "system" ? "Them" : "Me") + ": " + t);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<std::string> last_heard_text(LiveHub& hub, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::optional<std::string> text;
    bool final = false;
    {
      std::lock_guard lock(hub.mutex);
      if (!hub.session) return std::nullopt;
      std::lock_guard ll(hub.session->lines->mutex);
      const auto& lines = hub.session->lines->lines;
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->source != "system" || it->untranscribed) continue;  // a mark is nothing said
        std::string t = trim(it->text);
        if (t.empty()) continue;
        text = t;
        final = it->is_final;
        break;
      }
    }
    if (!text) return std::nullopt;
    if (final || std::chrono::steady_clock::now() >= deadline) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string diagnostics_line(const live::PipelineEvent& e, std::uint64_t session_end_unix) {
  // Every string through the JSON writer: component and event names must not break the line.
  return "{\"session_end_unix\":" + std::to_string(session_end_unix) + ",\"t_ms\":" + std::to_string(e.t_ms) +
         ",\"component\":" + nlohmann::json(e.component).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         ",\"event\":" + nlohmann::json(e.kind).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         ",\"detail\":" + nlohmann::json(e.detail).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "}\n";
}

void write_live_diagnostics(const live::LivePipeline& pipeline, std::size_t cap_bytes) {
  try {
    auto events = live::live_event_ring_snapshot(pipeline);
    if (events.empty()) return;
    auto settings_file = settings::resolve_settings_path();
    if (!settings_file) return;
    const std::filesystem::path file = settings_file.value().parent_path() / "live-diagnostics.jsonl";
    const std::uint64_t now = unix_seconds_now();
    std::string block;
    for (const auto& e : events) block += diagnostics_line(e, now);

    std::string contents;
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
      auto existing = platform::files::read_file(file);
      if (existing) contents = std::move(existing).value();
      if (!contents.empty() && contents.back() != '\n') contents += '\n';  // a torn last line stays one line
    }
    contents += block;
    if (contents.size() > cap_bytes) {
      // Drop the oldest whole lines so the file stays within its cap.
      std::size_t cut = contents.size() - cap_bytes;
      std::size_t nl = contents.find('\n', cut == 0 ? 0 : cut - 1);
      contents.erase(0, nl == std::string::npos ? contents.size() : nl + 1);
    }
    // The user's alone, also where an earlier version left it readable to others.
    platform::files::WriteOptions options;
    options.keep_mode = false;
    auto w = platform::files::write_file_atomic(file, contents, options);
    if (!w) diag::warn(kTarget, "live diagnostics not written", {{"error", w.error()}});
  } catch (const std::exception& e) {
    diag::warn(kTarget, "live diagnostics not written", {{"error", e.what()}});
  }
}

void register_live_commands(ipc::CommandTable& table, App& app) {
  std::weak_ptr<LiveHub> weak = app.hubs().get<LiveHub>();
  auto hub_of = [weak]() {
    auto hub = weak.lock();
    if (!hub) throw std::logic_error("state hub not registered: LiveHub");
    return hub;
  };
  app.live_session_running = [hub_of] { return hub_of()->is_running(); };
  if (auto hub = weak.lock()) hub->speech_service_trouble = speech_service_trouble_for(app);
  // The page's live session is noted alive in the store by the host itself, so that neither a
  // stalled page nor a busy event loop can age it.
  if (auto hub = weak.lock(); hub && !hub->note_alive) {
    std::weak_ptr<StoreHub> weak_store = app.hubs().get<StoreHub>();
    hub->note_alive = [weak_store](const std::string& id, std::int64_t at_ms) {
      if (auto store = weak_store.lock()) note_session_alive(*store, id, at_ms);
    };
  }

  // A start and a device listing wait on the sound server (10 s and more when it is stuck):
  // never on the event loop, so the window answers meanwhile.
  table.add_async_blocking("live_start", [hub_of](const ipc::Args& args) -> ipc::Reply {
    std::string language = args.text("language");
    auto output_id = args.optional_text("outputId");
    auto input_id = args.optional_text("inputId");
    bool use_mic = args.optional_flag("useMic").value_or(true);
    auto session_id = args.optional_text("sessionId");
    auto r = start_live_session(*hub_of(), language, std::move(output_id), std::move(input_id), use_mic,
                                std::move(session_id));
    if (!r) return vq::fail(r.error());
    return to_json(r.value());
  });
  // {"skip": true}: the lines still to come are not waited for (also for an End under way): what
  // the recognisers still hold is marked as not transcribed.
  table.add_sync("live_stop", [hub_of](const ipc::Args& args) -> ipc::Reply {
    stop_live_session(*hub_of(), args.optional_flag("skip").value_or(false));
    return ipc::null_reply();
  });
  table.add_sync("live_poll", [hub_of](const ipc::Args& args) -> ipc::Reply {
    std::optional<std::uint64_t> after;
    const ipc::Json& p = args.payload();
    if (p.is_object() && p.contains("after") && !p["after"].is_null()) {
      if (!p["after"].is_number_unsigned()) {
        throw ipc::ArgumentError(args.type_text("after", p["after"], "u64"));
      }
      after = p["after"].get<std::uint64_t>();
    }
    return poll_live_status(*hub_of(), after);
  });
  table.add_sync("live_mute", [hub_of](const ipc::Args& args) -> ipc::Reply {
    std::string source = args.text("source");
    bool muted = args.flag("muted");
    set_live_mute(*hub_of(), source, muted);
    return ipc::null_reply();
  });
  table.add_sync("live_clear", [hub_of](const ipc::Args&) -> ipc::Reply {
    clear_live_transcript(*hub_of());
    return ipc::null_reply();
  });
  table.add_async_blocking("live_devices", [hub_of](const ipc::Args&) -> ipc::Reply {
    auto r = list_live_devices(*hub_of());
    if (!r) return vq::fail(r.error());
    return std::move(r.value());
  });
  table.add_async_blocking("live_set_device", [hub_of](const ipc::Args& args) -> ipc::Reply {
    std::string source = args.text("source");
    auto id = args.optional_text("id");
    auto r = switch_live_device(*hub_of(), source, std::move(id));
    if (!r) return vq::fail(r.error());
    return to_json(r.value());
  });
  table.add_sync("test_inject_lines", [](const ipc::Args& args) -> ipc::Reply {
    ipc::Json lines = args.any("lines");
    if (!lines.is_array()) throw ipc::ArgumentError(args.type_text("lines", lines, "a sequence"));
    for (const auto& e : lines) {
      if ((e.is_object() && e.contains("text") && e["text"].is_string()) ||
          (e.is_array() && !e.empty() && e[0].is_string())) {
        continue;
      }
      if (e.is_object()) throw ipc::ArgumentError(args.detail_text("lines", "missing field `text`"));
      throw ipc::ArgumentError(args.type_text("lines", e, "struct TestLine"));
    }
    return vq::fail(std::string("not available in this build"));
  });
  app.add_shutdown_step("live session", [hub_of] {
    auto hub = hub_of();
    stop_live_session(*hub);
    finish_live_stops(*hub, true);
  });
}

}  // namespace desktop
