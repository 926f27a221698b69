/*
 * Starts and stops a live transcription session made of two recogniser workers, an audio thread
 * and a watchdog. Starting picks the devices and makes the recogniser clients before any thread
 * exists, then brings the threads up in that order; stopping ends the watchdog first, then the
 * audio thread, then the workers. The threads meet in LiveShared, where separate mutexes guard
 * events, notices, devices and each worker slot. Workers get frames through channels that are
 * closed to end them, and report back through callbacks. A thread that does not end in time goes
 * to a process-wide registry, which joins it later.
 */
#include "app_core/live.h"

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <list>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app_core/audio_worker.h"
#include "app_core/supervisor.h"
#include "platform/events.h"
#include "platform/listeners.h"
#include "platform/redact.h"
#include "settings/endpoint.h"
#include "transcription/whisper_client.h"

namespace app_core::live {

// Copied field by field: a setting added to both structs but not here would leave the streamer on
// its own default, with no error to show it.
StreamerConfig LiveConfig::streamer_config() const {
  StreamerConfig c;
  c.preroll_ms = preroll_ms;
  c.end_silence_ms = end_silence_ms;
  c.tail_ms = tail_ms;
  c.min_voiced_ms = min_voiced_ms;
  c.interim_interval_ms = interim_interval_ms;
  c.max_utterance_ms = max_utterance_ms;
  c.sentence_hold_ms = sentence_hold_ms;
  c.stock_phrase_rms = stock_phrase_rms;
  c.onset_frames = onset_frames;
  c.retry_first_ms = retry_first_ms;
  c.retry_max_ms = retry_max_ms;
  c.keep_untranscribed_ms = keep_untranscribed_ms;
  c.tries_while_answering = tries_while_answering;
  return c;
}

const char* service_trouble_name(ServiceTrouble t) {
  switch (t) {
    case ServiceTrouble::Unreachable: return "unreachable";
    case ServiceTrouble::Failing: return "failing";
    case ServiceTrouble::Hung: return "hung";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new enumerator lacks its case.
  return "unreachable";
}

LiveConfig default_live_config() { return LiveConfig{}; }

std::string LiveError::message() const { return (kind == Kind::Audio ? "audio: " : "startup: ") + text; }

// Session time: milliseconds since started_at on the steady clock, so a change of the wall clock
// moves neither event times nor notice expiries, which both use it.
std::uint64_t LiveShared::now_ms() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at).count());
}

float LiveShared::level(Source s) const {
  // The level is kept as the bit pattern of a float in an integer atomic. Write it through
  // store_level: a number stored directly would be read back as a different float.
  return std::bit_cast<float>((s == Source::System ? system_level : mic_level).load());
}

void LiveShared::store_level(Source s, float v) {
  (s == Source::System ? system_level : mic_level).store(std::bit_cast<std::uint32_t>(v));
}

// --- events and notices ---

std::string scrub_text(const LiveShared& shared, std::string_view text) {
  // User info inside URLs goes first, then each configured secret in turn, each pass working on
  // the result of the one before.
  std::string out = settings::redact_userinfo_in_text(text);
  for (const auto& secret : shared.secrets) out = platform::redact_secret(out, secret);
  return out;
}

void record_event(LiveShared& shared, std::string_view component, std::string_view kind, std::string_view detail_in) {
  // Details carry error texts of services and devices: nothing secret goes into the ring, the
  // log or the diagnostics file written from it.
  const std::string detail = scrub_text(shared, detail_in);
  // Logged before the lock is taken, so slow log output does not hold up other threads that record
  // events.
  diag::info(kTarget, "pipeline", {{"component", component}, {"kind", kind}, {"detail", detail}});
  std::lock_guard<std::mutex> lk(shared.events_mutex);
  // At capacity the oldest event makes room, so the ring keeps the latest kEventRingCapacity
  // entries. The time is read under the lock, which keeps the entries in time order.
  if (shared.events.size() >= kEventRingCapacity) shared.events.pop_front();
  shared.events.push_back(PipelineEvent{detail, std::string(component), std::string(kind), shared.now_ms()});
}

// Posts or replaces the notice with this key, so a key appears at most once in the list. Without a
// lifetime the notice stays until another call removes or replaces it. The observer runs while
// notices_mutex is held, so it must not call set_notice or live_notice_summary: the mutex is not
// recursive and the thread would block on itself.
void set_notice(LiveShared& shared, std::string_view key, std::uint8_t severity, std::string text,
                std::optional<std::uint64_t> lifetime_ms) {
  text = scrub_text(shared, text);
  std::optional<std::uint64_t> expires;
  // Stored as an absolute session time: a notice posted at 2000 ms with a lifetime of 15000
  // expires at 17000.
  if (lifetime_ms) expires = shared.now_ms() + *lifetime_ms;
  std::lock_guard<std::mutex> lk(shared.notices_mutex);
  // The sound server's notices tell one story, of which only the newest is true: that it does
  // not answer, that it answers again, or that a capture it had ended was reopened. A newer one
  // takes the older ones' place (each capture side keeps its own recovery beside the other's).
  const bool server_away = key == kSoundServerKey;
  // A side's recovery ends the server's story only when no side still waits for the server.
  const bool server_back =
      key == kSoundServerRecoveryKey || ((key == recovery_notice_key(health::kSystemCapture) ||
                                          key == recovery_notice_key(health::kMicCapture)) &&
                                         !shared.server_waited.load());
  // A verdict on the speech service takes the place of the notice about checking it.
  if (key == kSpeechServiceKey) remove_notice(shared.notices, kSpeechCheckKey);
  if (server_away) {
    remove_notice(shared.notices, kSoundServerRecoveryKey);
    remove_notice(shared.notices, recovery_notice_key(health::kSystemCapture));
    remove_notice(shared.notices, recovery_notice_key(health::kMicCapture));
  } else if (server_back) {
    remove_notice(shared.notices, kSoundServerKey);
  }
  // An existing notice is updated in place and keeps its position, which decides its order among
  // notices of equal severity. The expiry is replaced too, so posting again restarts the lifetime,
  // or ends it when none is given.
  for (auto& n : shared.notices) {
    if (n.key == key) {
      n.severity = severity;
      n.text = std::move(text);
      n.expires_ms = expires;
      if (shared.notice_observer) shared.notice_observer(n);
      return;
    }
  }
  shared.notices.push_back(LiveNotice{expires, std::move(text), std::string(key), severity});
  if (shared.notice_observer) shared.notice_observer(shared.notices.back());
}

std::string recovery_notice_key(std::size_t component) {
  // Both recogniser workers share one key, so a recovery of either side replaces the other's
  // notice. The remaining components get a key built from their own id.
  switch (component) {
    case health::kSystemWorker:
    case health::kMicWorker:
      return "recovery-speech";
    default:
      return std::string("recovery-") + health::component_id(component);
  }
}

void post_recovery_notice(LiveShared& shared, std::size_t component, std::string text) {
  // Severity 1 for 15 seconds. For a capture component the key also makes set_notice drop the
  // sound server's notice, provided no side still waits for the server.
  set_notice(shared, recovery_notice_key(component), 1, std::move(text), 15000);
}

// Works on the bare list and takes no lock: the caller must hold notices_mutex. A key that is not
// present changes nothing.
void remove_notice(std::vector<LiveNotice>& notices, std::string_view key) {
  notices.erase(std::remove_if(notices.begin(), notices.end(), [&](const LiveNotice& n) { return n.key == key; }),
                notices.end());
}

std::string speech_port_taken_text(std::uint16_t port) {
  return "Another account on this computer has taken the speech port " + std::to_string(port) +
         ": nothing of the meeting is sent there. Start your speech server again or pick another port.";
}

// Joins the live notices into one text, worst first. Expired notices are erased here, not by a
// timer, so they stay in the list until someone asks for a summary.
NoticeSummary live_notice_summary(LiveShared& shared) {
  const std::uint64_t now = shared.now_ms();
  std::vector<LiveNotice> active;
  {
    std::lock_guard<std::mutex> lk(shared.notices_mutex);
    auto& v = shared.notices;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const LiveNotice& n) { return n.expires_ms && now >= *n.expires_ms; }),
            v.end());
    // Copied so that sorting and joining run without the lock.
    active = v;
  }
  NoticeSummary s;
  for (const auto& n : active) s.worst = std::max(s.worst, n.severity);
  // The sort is stable, so notices of equal severity stay in the order in which they were first
  // posted.
  std::stable_sort(active.begin(), active.end(), [](const LiveNotice& a, const LiveNotice& b) { return a.severity > b.severity; });
  for (std::size_t i = 0; i < active.size(); ++i) {
    if (i) s.text += " ";
    s.text += active[i].text;
  }
  s.recoveries = shared.recoveries.load();
  return s;
}

NoticeSummary live_notice_summary(const LivePipeline& p) { return live_notice_summary(*p.shared); }

DeviceNames live_device_names(const LivePipeline& p) {
  // Names are copied out under the lock because the devices may be switched while the session
  // runs.
  std::lock_guard<std::mutex> lk(p.shared->devices_mutex);
  return {p.shared->devices.system_device_name, p.shared->devices.mic_device_name};
}

std::vector<PipelineEvent> live_event_ring_snapshot(const LivePipeline& p) {
  std::lock_guard<std::mutex> lk(p.shared->events_mutex);
  // A copy, oldest event first; the ring goes on changing after the lock is released.
  return {p.shared->events.begin(), p.shared->events.end()};
}

// Builds one JSON object without a line end. Only the detail is escaped, since it can hold any
// error text; component and kind go in as they are and must therefore be free of quotes,
// backslashes and control characters.
std::string event_jsonl_line(const PipelineEvent& e, std::int64_t session_end_unix) {
  return "{\"session_end_unix\":" + std::to_string(session_end_unix) + ",\"t_ms\":" + std::to_string(e.t_ms) +
         ",\"component\":\"" + e.component + "\",\"event\":\"" + e.kind + "\",\"detail\":" + nlohmann::json(e.detail).dump() +
         "}";
}

// --- threads ---

namespace {
std::mutex g_fail_starts_mutex;
std::string g_fail_starts_prefix;
}  // namespace

// Makes the start of threads whose name begins with the prefix fail, until it is called again with
// an empty prefix.
void fail_thread_starts_for_tests(std::string prefix) {
  std::lock_guard<std::mutex> lk(g_fail_starts_mutex);
  g_fail_starts_prefix = std::move(prefix);
}

void detail::check_thread_start(const std::string& name) {
  std::lock_guard<std::mutex> lk(g_fail_starts_mutex);
  // rfind from position 0 is a starts-with test: the prefix "stt-" matches both recogniser workers
  // but not "audio" or "watchdog".
  if (!g_fail_starts_prefix.empty() && name.rfind(g_fail_starts_prefix, 0) == 0) {
    // The exception type and error code are those std::thread itself gives when the system cannot
    // start a thread, so callers handle both cases with the same catch.
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "cannot start thread \"" + name + "\"");
  }
}

void ThreadHandle::set_current_name(const std::string& name) {
  // Linux allows 15 characters plus the terminator. A longer name would be refused as a whole, so
  // it is cut instead.
  std::string n = name.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

void ThreadHandle::set_name(std::thread& t, const std::string& name) {
  std::string n = name.substr(0, 15);
  pthread_setname_np(t.native_handle(), n.c_str());
}

ThreadHandle::~ThreadHandle() {
  // A handle dropped without a join (never expected) is handed to the registry rather than
  // terminating the process.
  if (thread_.joinable()) join_with_timeout(std::move(*this), 0.0);
}

namespace {

// Threads released at stop because they did not end in time. Each still owns what it uses
// through shared ownership; the registry joins them once they end and, at process exit,
// waits a little for the rest.
class Registry {
 public:
  void add(std::thread t, std::shared_ptr<std::atomic<bool>> done) {
    std::lock_guard<std::mutex> lk(m_);
    // Threads that have ended since the last call are joined here, so the list does not grow over
    // many sessions.
    reap_locked();
    threads_.push_back({std::move(t), std::move(done)});
  }
  // Polls until the list is empty or the limit is reached, and returns how many threads are still
  // running. A limit of zero makes one pass. The sleep is outside the lock, so other threads can
  // still add entries meanwhile.
  std::size_t join_all(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(m_);
        reap_locked();
        if (threads_.empty() || std::chrono::steady_clock::now() >= deadline) return threads_.size();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lk(m_);
    reap_locked();
    return threads_.size();
  }
  ~Registry() {
    join_all(std::chrono::milliseconds(2000));
    std::lock_guard<std::mutex> lk(m_);
    // Destroying a std::thread that is still joinable terminates the process, so what is left
    // after the wait is detached.
    for (auto& e : threads_) e.thread.detach();  // the process is ending
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Needs m_ held. Joins only threads whose done flag is set; joining a hung one here would block
  // every user of the registry.
  void reap_locked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex m_;
  std::list<Entry> threads_;
};

Registry& registry() {
  // Built on first use, with thread-safe initialisation by the language, and destroyed at process
  // exit, which is when the final wait runs.
  static Registry r;
  return r;
}

}  // namespace

// Takes over the thread and waits up to the given time, checking every 10 ms. The thread may still
// be running when this returns, so it must own, or share ownership of, everything it touches. With
// 0 seconds it joins a finished thread and releases any other at once.
void join_with_timeout(ThreadHandle handle, double seconds) {
  if (!handle.thread_.joinable()) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!handle.done_->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The flag is read again, so a thread that finished just as the time ran out is still joined
  // rather than released.
  if (handle.done_->load()) {
    handle.thread_.join();
  } else {
    registry().add(std::move(handle.thread_), handle.done_);
  }
}

std::size_t join_released_threads(std::chrono::milliseconds limit) { return registry().join_all(limit); }
std::size_t released_thread_count() { return registry().count(); }

// --- recogniser clients ---

WorkerClient::WorkerClient(transcription::TranscriberPtr first, transcription::SharedTranscriberFactory factory)
    : current_(std::move(first)), factory_(std::move(factory)) {}

// Sends one piece of audio and returns its answer, going round again when resend() gave up the
// request. A loop ends with an answer, a failure nobody asked to resend, a final cancel, or no new
// client to be had.
vq::Result<std::string, std::string> WorkerClient::transcribe(std::span<const float> samples) {
  for (;;) {
    std::shared_ptr<transcription::Transcriber> client;
    {
      std::lock_guard<std::mutex> lk(m_);
      if (cancelled_) return vq::fail(std::string("speech recognition request cancelled"));
      // The local copy keeps this client alive during the request, even if current_ is replaced.
      client = current_;
      // From here resend() has something to act on. Clearing resend_ together with it keeps an
      // earlier wish from hitting this new request.
      in_flight_ = true;
      resend_ = false;
    }
    // Runs without the lock: cancel() and resend() need the mutex to reach a request that is still
    // out.
    auto result = client->transcribe(samples);
    bool abandoned = false;
    {
      std::lock_guard<std::mutex> lk(m_);
      // A final cancel hides whatever the client reports, yet an answer that arrived all the same
      // counts as success, hence the order of these two lines.
      last_failure_ = cancelled_ ? transcription::Failure::Cancelled : client->last_failure();
      if (result.ok()) last_failure_ = transcription::Failure::None;
      in_flight_ = false;
      // A final cancel outranks a resend: the request is then returned as it ended and not sent
      // again.
      abandoned = resend_ && !cancelled_;
      resend_ = false;
      if (!abandoned) return result;
    }
    // The abandoned client stays cancelled: a fresh one takes its place, and the request goes
    // out again on it unless the answer came in first.
    auto fresh = factory_->make_transcriber();
    {
      std::lock_guard<std::mutex> lk(m_);
      if (fresh) current_ = std::shared_ptr<transcription::Transcriber>(std::move(fresh).value());
      // cancel() may have come while the new client was being made, when it could reach only the
      // old one. It is passed on here, and the next round returns the cancelled error.
      if (cancelled_) current_->cancel();
    }
    // An answer that beat the cancel is used rather than asked for twice. If no new client could
    // be made, the failed result goes back to the caller.
    if (result.ok() || !fresh) return result;
  }
}

// Final: cancelled_ is never cleared, so later calls to transcribe fail without sending anything.
// The client is cancelled outside the lock, so transcribe can take the mutex as soon as its
// request returns.
void WorkerClient::cancel() {
  std::shared_ptr<transcription::Transcriber> client;
  {
    std::lock_guard<std::mutex> lk(m_);
    cancelled_ = true;
    client = current_;
  }
  client->cancel();
}

transcription::Failure WorkerClient::last_failure() const {
  std::lock_guard<std::mutex> lk(m_);
  return last_failure_;
}

// Gives up the request now out and has transcribe send the same audio again on a new client.
// Returns false when nothing is out, when a resend is already under way or after a final cancel.
bool WorkerClient::resend() {
  std::shared_ptr<transcription::Transcriber> client;
  {
    std::lock_guard<std::mutex> lk(m_);
    if (cancelled_ || !in_flight_ || resend_) return false;
    // Set before the cancel, so that transcribe can tell this one from a real failure. It also
    // makes transcribe replace the client, so a cancel that arrives late falls on the old one.
    resend_ = true;
    client = current_;
  }
  client->cancel();
  return true;
}

// --- start and stop ---

namespace {

// The worker's handle on a client the pipeline also holds (to cancel it when the worker is
// replaced, to send a lost request again).
class SharedClient final : public transcription::Transcriber {
 public:
  explicit SharedClient(std::shared_ptr<WorkerClient> inner) : inner_(std::move(inner)) {}
  vq::Result<std::string, std::string> transcribe(std::span<const float> samples) override {
    return inner_->transcribe(samples);
  }
  void cancel() override { inner_->cancel(); }
  transcription::Failure last_failure() const override { return inner_->last_failure(); }

 private:
  std::shared_ptr<WorkerClient> inner_;
};

// The factory kept in LiveShared: hands out the clients made at start first, then asks the
// configured factory.
class PreparedTranscribers final : public transcription::TranscriberFactory {
 public:
  PreparedTranscribers(transcription::SharedTranscriberFactory inner, std::vector<transcription::TranscriberPtr> ready)
      : inner_(std::move(inner)), ready_(std::move(ready)) {}
  transcription::MakeResult make_transcriber() const override {
    {
      std::lock_guard<std::mutex> lk(m_);
      if (!ready_.empty()) {
        // Taken from the back: the element the caller put in last goes out first.
        auto t = std::move(ready_.back());
        ready_.pop_back();
        return t;
      }
    }
    // With the prepared clients used up, replaced workers and resent requests get new ones from
    // here. The lock is already released, so making a client does not block other callers.
    return inner_->make_transcriber();
  }

 private:
  transcription::SharedTranscriberFactory inner_;
  mutable std::mutex m_;
  mutable std::vector<transcription::TranscriberPtr> ready_;
};

transcription::SharedTranscriberFactory default_factory(const LiveConfig& c) {
  // The address and language are copied into the factory, which lives on in LiveShared after the
  // config has been moved away.
  std::string url = c.server_url;
  std::optional<std::string> lang = c.language;
  return transcription::make_factory([url, lang]() -> transcription::MakeResult {
    auto client = std::make_unique<transcription::WhisperServerClient>(url);
    if (lang) {
      // A language the client refuses fails the whole make. As the start makes its clients before
      // any thread, the error comes back from start_live_pipeline directly.
      if (auto r = client->set_language(*lang); !r) return vq::fail(r.error());
    }
    return transcription::TranscriberPtr(std::move(client));
  });
}

// Ends both workers in steps: close their channels, wait while they make progress, have the rest
// marked, cancel open requests, wait up to 3 seconds more, then release what still runs.
void stop_workers(LiveShared& shared, const StopOptions& options) {
  using transcription::streamer::Untranscribed;
  // Both channels are closed first and the workers wait together under one deadline: a hung
  // recogniser on each side costs one wait, not one per side.
  struct Ending {
    std::optional<ThreadHandle> thread;
    std::shared_ptr<WorkerClient> client;
    std::shared_ptr<WorkerStatus> status;
  };
  std::vector<Ending> ending;
  for (std::size_t i = 0; i < 2; ++i) {
    std::shared_ptr<FrameChannel> tx;
    Ending e;
    {
      std::lock_guard<std::mutex> lk(shared.worker_mutex[i]);
      e.client = shared.workers[i].client;
      e.status = shared.workers[i].status;
      // Channel and thread are taken out of the slot under its lock, so a second stop finds
      // nothing left to end. Client and status are shared copies and stay in the slot.
      tx = std::move(shared.workers[i].frames_tx);
      shared.workers[i].frames_tx.reset();
      e.thread = std::move(shared.workers[i].thread);
      shared.workers[i].thread.reset();
    }
    if (tx) tx->close();  // the worker drains what is queued, finishes and ends
    // Only sides with a thread are kept, which is why the code below uses e.thread without a test.
    if (e.thread) ending.push_back(std::move(e));
  }
  auto all_finished = [&] {
    for (const auto& e : ending)
      if (!e.thread->finished()) return false;
    return true;
  };
  auto hurried = [&] { return options.hurry && options.hurry->load(); };
  // What the workers do: blocks handled and requests answered.
  auto moves = [&] {
    // Only a change in this sum matters. Either worker moving restarts the stall time for both.
    std::uint64_t n = 0;
    for (const auto& e : ending) {
      if (e.status) n += e.status->blocks_handled.load() + e.status->answers.load();
    }
    return n;
  };
  // The lines still to come from the audio already captured are waited for while the
  // recognisers get on with them; then (or at once, when the process ends or the user does not
  // want to wait) what is left is marked rather than transcribed, and the requests still out are
  // cancelled so that no connection outlives the session.
  const auto start = std::chrono::steady_clock::now();
  auto moved_at = start;
  std::uint64_t seen = moves();
  // Two bounds apply: options.stall counts from the last progress, options.limit from the start.
  // With a stall of 0 the first pass already has the rest marked.
  while (!all_finished()) {
    const auto now = std::chrono::steady_clock::now();
    if (const std::uint64_t m = moves(); m != seen) {
      seen = m;
      moved_at = now;
    }
    // Tested first, so that a hurried stop gives Closing as the reason even when a time bound has
    // passed too.
    if (hurried()) {
      skip_untranscribed(shared, Untranscribed::Closing);
    } else if (now - moved_at >= options.stall || now - start >= options.limit) {
      skip_untranscribed(shared, options.why);
    }
    // Tests the shared flag rather than what this loop did, so a skip asked for elsewhere also
    // ends the wait.
    if (shared.skip->load() != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto& e : ending)
    if (!e.thread->finished() && e.client) e.client->cancel();
  // Marking needs no service: the rest is quick (a client notices its cancel within about one
  // second).
  const auto last = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!all_finished() && std::chrono::steady_clock::now() < last) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // No further wait: finished threads are joined, and one that is still stuck goes to the
  // registry.
  for (auto& e : ending) join_with_timeout(std::move(*e.thread), 0.0);
}

}  // namespace

// Returns the first device of the kind that fits. A wanted id must match exactly, and then neither
// the default mark nor the placeholder mark counts. If nothing fits it fails, and the caller
// decides whether that ends the start.
vq::Result<DeviceInfo, LiveError> pick_capture_device(const std::vector<DeviceInfo>& devices, DeviceKind kind,
                                                      const std::optional<std::string>& wanted) {
  for (const auto& d : devices) {
    if (d.kind != kind) continue;
    // The server's stand-in output ("Dummy Output") is the default only while there is no real
    // one: recording it hears nothing. Taken only when asked for by name.
    if (wanted ? d.id == *wanted : d.is_default && !d.placeholder) return d;
  }
  return vq::fail(no_matching_device(kind));
}

LiveError no_matching_device(DeviceKind kind) {
  return LiveError::startup(std::string("no matching ") + platform::audio::kind_name(kind) + " device");
}

std::string untranscribed_notice_key(Source source) {
  // One key per side, so the two sides' notices stand beside each other instead of replacing one
  // another.
  return source == Source::System ? "untranscribed-system" : "untranscribed-mic";
}

std::string untranscribed_notice_text(Source source, std::uint64_t ms, transcription::streamer::Untranscribed why) {
  // Rounded to the nearest second but never below 1: 200 ms gives 1, 1499 gives 1 and 1500 gives
  // 2.
  const std::uint64_t seconds = std::max<std::uint64_t>(1, (ms + 500) / 1000);
  return "About " + std::to_string(seconds) + " s of " + (source == Source::System ? "the other side's" : "your") +
         " speech could not be transcribed: " + transcription::streamer::untranscribed_reason(why) +
         ". The transcript marks where.";
}

// Tells both workers to mark what they hold instead of transcribing it. The flag stores the reason
// plus one, because 0 means no skip. The exchange succeeds only from 0, so the first reason stands
// and the event is recorded once.
void skip_untranscribed(LiveShared& shared, transcription::streamer::Untranscribed why) {
  std::uint8_t none = 0;
  if (shared.skip->compare_exchange_strong(none, static_cast<std::uint8_t>(static_cast<std::uint8_t>(why) + 1))) {
    record_event(shared, "pipeline", "skip", "what the recognisers still hold is marked: " +
                                                 transcription::streamer::untranscribed_reason(why));
  }
}

// Estimates per side how much captured audio still awaits its text. A side without a worker status
// keeps its initial value.
PendingAudio pending_audio(LiveShared& shared) {
  PendingAudio out;
  for (std::size_t i = 0; i < 2; ++i) {
    std::shared_ptr<WorkerStatus> st;
    {
      std::lock_guard<std::mutex> lk(shared.worker_mutex[i]);
      // The shared copy keeps the counters valid if the worker is replaced right after the lock is
      // released.
      st = shared.workers[i].status;
    }
    if (!st) continue;
    // Blocks are 10 ms each. Audio in a request that is out, or that failed and waits for another
    // try, has left the queue and is added: 150 blocks and a request of 4000 ms make 5500 ms.
    std::uint64_t ms = st->backlog() * 10;
    if (st->decode_started_ms.load() != 0 || st->failing_since_ms.load() != 0) ms += st->request_audio_ms.load();
    (i == 0 ? out.system_ms : out.mic_ms) = ms;
  }
  return out;
}

// Makes a client, a channel and a status, starts the worker thread on them and returns them as a
// slot. The slot is not stored here: the caller must put it into shared.workers under that side's
// mutex. On failure no thread is left running.
vq::Result<WorkerSlot, std::string> spawn_stt_worker(const SharedLive& shared, Source source, std::uint64_t generation,
                                                     std::shared_ptr<transcription::streamer::Handover> predecessor) {
  auto made = shared->worker_factory->make_transcriber();
  if (!made) return vq::fail(made.error());
  // The worker reaches this object through SharedClient while the slot keeps it too, so the
  // pipeline can cancel or resend a request from outside the worker's thread.
  auto client = std::make_shared<WorkerClient>(std::move(made).value(), shared->worker_factory);
  WorkerSlot slot;
  slot.client = client;
  slot.frames_tx = std::make_shared<FrameChannel>();
  slot.status = std::make_shared<WorkerStatus>();
  slot.status->running.store(true);
  slot.generation = generation;
  transcription::streamer::StreamerContext ctx;
  ctx.source = source;
  ctx.worker_generation = generation;
  ctx.config = shared->streamer_config;
  ctx.status = slot.status;
  ctx.started_at = shared->started_at;
  ctx.line_tx = shared->line_tx;
  // The callbacks hold the shared state weakly: they do not keep it alive by themselves, and do
  // nothing once it is gone.
  std::weak_ptr<LiveShared> weak = shared;
  ctx.count_decode_error = [weak] {
    if (auto s = weak.lock()) s->stt_errors.fetch_add(1);
  };
  ctx.on_decode_error = [weak](std::string_view error) {
    // The speech server's port on this computer is another account's now (the user's server
    // ended and another program took it): the session is failing, and the screen says why.
    const auto port = platform::net::refused_port_in(error);
    if (!port) return;
    if (auto s = weak.lock()) set_notice(*s, kSpeechPortTakenKey, 2, speech_port_taken_text(*port), kSpeechPortTakenMs);
  };
  ctx.record_event = [weak](std::string_view c, std::string_view k, std::string_view d) {
    if (auto s = weak.lock()) record_event(*s, c, k, d);
  };
  slot.handover = std::make_shared<transcription::streamer::Handover>();
  // Slot and worker share this object: whoever holds the slot can ask for the handover, and the
  // worker passes on what it holds.
  ctx.handover = slot.handover;
  ctx.predecessor = std::move(predecessor);
  ctx.service = shared->service;
  ctx.skip = shared->skip;
  ctx.report_untranscribed = [weak, source](std::uint64_t ms, transcription::streamer::Untranscribed why) {
    using transcription::streamer::Untranscribed;
    auto s = weak.lock();
    if (!s) return;
    // fetch_add returns the old value, so ms is added again to get the new total. The event names
    // this piece, the notice the sum: after 3000 ms, another 2000 ms gives a notice of about 5 s.
    const std::uint64_t total = s->untranscribed_ms[static_cast<std::size_t>(source)].fetch_add(ms) + ms;
    const char* component = source == Source::System ? "system-worker" : "mic-worker";
    if (why == Untranscribed::Restarted) {
      record_event(*s, component, "audio-lost",
                   std::to_string(ms) + " ms of audio held by the replaced worker could not be handed over");
    } else {
      record_event(*s, component, "untranscribed",
                   std::to_string(ms) + " ms of speech not transcribed: " + transcription::streamer::untranscribed_reason(why));
    }
    // At the end of a session the marks in the lines say it; during it, the live screen too.
    if (why != Untranscribed::SessionEnded && why != Untranscribed::Closing && why != Untranscribed::DeviceSwitched) {
      // The key is the same each time, so a further loss updates the notice and gives it another
      // 60 seconds.
      set_notice(*s, untranscribed_notice_key(source), 1, untranscribed_notice_text(source, total, why), 60000);
    }
  };
  std::string name = "stt-" + std::string(transcription::source_display_name(source)) + "-" + std::to_string(generation);
  try {
    slot.thread = ThreadHandle::spawn(
        name, [shared, ctx = std::move(ctx), client, rx = slot.frames_tx, handover = slot.handover]() mutable {
          transcription::streamer::utterance_streamer_loop(std::move(ctx), std::make_unique<SharedClient>(client), rx);
          // A worker that ended early takes no more frames: sends to it fail and are counted. One
          // that handed over leaves what is queued to its successor.
          if (!handover->requested()) rx->close_receiver();
        });
  } catch (const std::system_error& e) {
    return vq::fail(std::string(e.what()));
  }
  return slot;
}

// Starts an audio thread and makes it the current one. Any earlier worker is told to retire before
// the new thread is created, without being waited for, so the two can overlap for a while.
vq::Result<ThreadHandle, std::string> spawn_audio_worker(const SharedLive& shared, LiveConfig config,
                                                         audio_capture::SharedCaptureBackend backend,
                                                         StartupSender startup) {
  // Each worker has its own retire flag. With one shared flag, retiring the old worker would
  // retire its successor as well.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> previous;
  {
    std::lock_guard<std::mutex> lk(shared->audio_retire_mutex);
    // Swapped under the lock, so two starts at the same time each retire a different predecessor
    // and none is missed.
    previous = std::exchange(shared->audio_retire, flag);
  }
  if (previous) previous->store(true);
  try {
    return ThreadHandle::spawn("audio", [shared, config = std::move(config), backend = std::move(backend), flag,
                                         startup = std::move(startup)]() mutable {
      // Counts the workers that have not ended yet, including replaced ones.
      shared->audio_workers.fetch_add(1);
      // An exception that leaves a thread function terminates the process. It is turned into an
      // event instead, and the lines after it still run.
      try {
        audio_worker_loop(shared, std::move(config), std::move(backend), flag, startup);
      } catch (const std::exception& e) {
        const char* w = e.what();
        record_event(*shared, "audio", "panic", w && *w ? w : "panic");
      } catch (...) {
        record_event(*shared, "audio", "panic", "panic");
      }
      // A worker that was replaced may end after its successor started: only the current one
      // says the audio pipeline is down.
      if (!flag->load()) shared->audio_running.store(false);
      shared->audio_workers.fetch_sub(1);
      if (startup) startup->close();  // no report sent: the waiting start sees the end
    });
  } catch (const std::system_error& e) {
    return vq::fail(std::string(e.what()));
  }
}

// Checks all that can fail without threads first, so those errors return with nothing to undo.
// From the first worker on, failures go through abort_start. Returns once the audio thread has
// reported success and the watchdog runs.
vq::Result<LivePipeline, LiveError> start_live_pipeline(LiveConfig config, std::shared_ptr<LineChannel> line_tx,
                                                       audio_capture::SharedCaptureBackend backend) {
  auto devices = backend->list_devices();
  if (!devices) return vq::fail(LiveError::audio(devices.error()));
  // An output that follows the default starts without one when the server has no real output
  // (nothing, or only its stand-in): the session waits for one, as it does when its output goes
  // during the session, and says so. A device asked for by name must be there.
  auto sys = pick_capture_device(devices.value(), DeviceKind::Output, config.output_device);
  const bool output_awaited = !sys && !config.output_device;
  if (!sys && !output_awaited) return vq::fail(sys.error());
  const DeviceInfo sys_device = sys ? sys.value() : DeviceInfo{"", "", std::nullopt, DeviceKind::Output, false};
  DeviceInfo mic;
  if (config.use_mic) {
    auto m = pick_capture_device(devices.value(), DeviceKind::Input, config.input_device);
    if (!m) return vq::fail(m.error());
    mic = m.value();
  } else {
    // An unused microphone gets an empty device. A recogniser worker is still started for that
    // side, so both slots are filled either way.
    mic = DeviceInfo{"", "Not used", std::nullopt, DeviceKind::Input, false};
  }

  transcription::SharedTranscriberFactory configured =
      config.transcriber_factory ? config.transcriber_factory : default_factory(config);
  // Both clients are made here, so an unusable setting is reported before the first thread starts.
  auto first = configured->make_transcriber();
  if (!first) return vq::fail(LiveError::startup(first.error()));
  auto second = configured->make_transcriber();
  if (!second) return vq::fail(LiveError::startup(second.error()));
  std::vector<transcription::TranscriberPtr> ready;
  ready.push_back(std::move(second).value());  // popped last: the microphone worker
  ready.push_back(std::move(first).value());   // popped first: the system worker

  auto shared = std::make_shared<LiveShared>();
  shared->line_tx = std::move(line_tx);
  // The zero point of now_ms(). It must be set before the first event or notice and before the
  // workers copy it, or their times would not agree.
  shared->started_at = std::chrono::steady_clock::now();
  shared->worker_factory = std::make_shared<PreparedTranscribers>(configured, std::move(ready));
  shared->streamer_config = config.streamer_config();
  shared->devices.system_device_id = sys_device.id;
  shared->devices.system_device_name = sys_device.name;
  shared->devices.system_missing = output_awaited;
  shared->devices.mic_device_id = mic.id;
  shared->devices.mic_device_name = mic.name;
  shared->devices.system_pinned = config.output_device.has_value();
  shared->devices.mic_pinned = config.input_device.has_value();
  shared->use_mic = config.use_mic;
  for (const auto& secret : config.secrets) {
    // Empty entries are left out, so scrub_text never gets an empty string to search for.
    if (!secret.empty()) shared->secrets.push_back(secret);
  }
  if (output_awaited) {
    record_event(*shared, "system-capture", "device-missing", "no audio output device at the start; waiting for one");
    set_notice(*shared, "out-device", 1, kNoOutputText, std::nullopt);
  }

  auto abort_start = [&](LiveError err, std::optional<ThreadHandle> audio) -> vq::Result<LivePipeline, LiveError> {
    shared->stop.store(true);
    {
      std::lock_guard<std::mutex> lk(shared->audio_retire_mutex);
      shared->audio_retire->store(true);
    }
    if (audio) join_with_timeout(std::move(*audio), 3.0);
    StopOptions quick;
    // A start that failed has nothing worth waiting for: a stall of 0 has the queued audio marked
    // at once. Slots that were never filled have no thread and are passed over.
    quick.stall = std::chrono::milliseconds(0);
    stop_workers(*shared, quick);
    return vq::fail(std::move(err));
  };

  // System must come first: this order and the order of the prepared clients together decide which
  // side gets which client.
  for (Source s : {Source::System, Source::Mic}) {
    auto slot = spawn_stt_worker(shared, s, 0);
    if (!slot) return abort_start(LiveError::startup(slot.error()), std::nullopt);
    std::lock_guard<std::mutex> lk(shared->worker_mutex[static_cast<std::size_t>(s)]);
    shared->workers[static_cast<std::size_t>(s)] = std::move(slot).value();
  }

  auto startup = std::make_shared<transcription::Channel<vq::Result<bool, LiveError>>>();
  // Taken out, like the watchdog's copy of the config, before config is moved into the audio
  // worker.
  const auto startup_timeout = config.startup_timeout;
  LiveConfig watchdog_config = config;
  auto audio = spawn_audio_worker(shared, std::move(config), backend, startup);
  if (!audio) return abort_start(LiveError::startup(audio.error()), std::nullopt);

  // Bounded: a device that never answers must not hold the caller (the UI's command thread).
  auto report = startup->recv_for(startup_timeout);
  if (!report) {
    // A closed channel without a report means that the thread ended before it could say how it
    // went. Otherwise the time ran out and the thread may still be busy.
    if (startup->closed()) {
      return abort_start(LiveError::startup("audio thread exited during startup"), std::move(audio).value());
    }
    // Nobody will read a late report, so the receiving end is closed before the start is given up.
    startup->close_receiver();
    return abort_start(LiveError::startup("audio thread did not start in time"), std::move(audio).value());
  }
  if (!report->ok()) return abort_start(report->error(), std::move(audio).value());

  LivePipeline p;
  p.system_device_name = sys_device.name;
  p.mic_device_name = mic.name;
  p.shared = shared;
  p.audio_thread = std::move(audio).value();
  // The supervisor: a pipeline that cannot heal itself is not started at all.
  try {
    // The watchdog comes last, once the audio thread has reported success. It owns copies of the
    // shared state, the config and the backend, so it does not depend on this call's variables or
    // on where p is moved.
    p.watchdog_thread = ThreadHandle::spawn("watchdog", [shared, watchdog_config, backend]() mutable {
      live_watchdog(shared, std::move(watchdog_config), std::move(backend));
    });
  } catch (const std::system_error& e) {
    // The handle is taken back out of p so that abort_start can join it. p then owns no running
    // thread when it is destroyed.
    auto audio_thread = std::move(p.audio_thread);
    return abort_start(LiveError::startup(e.what()), std::move(audio_thread));
  }
  return p;
}

LivePipeline& LivePipeline::operator=(LivePipeline&& other) noexcept {
  if (this != &other) {
    // The present pipeline moves into a local that is destroyed at the end of this block, after
    // the new members are in place. Assigning over a running session therefore blocks until that
    // session has stopped.
    LivePipeline old(std::move(*this));  // stopped as it goes
    system_device_name = std::move(other.system_device_name);
    mic_device_name = std::move(other.mic_device_name);
    shared = std::move(other.shared);
    audio_thread_mutex = std::move(other.audio_thread_mutex);
    audio_thread = std::move(other.audio_thread);
    watchdog_thread = std::move(other.watchdog_thread);
  }
  return *this;
}

LivePipeline::~LivePipeline() {
  // A pipeline that was moved from or already stopped owns no running thread, so nothing happens
  // for it. This also ends the recursion: stop_live_pipeline takes the pipeline by value and has
  // reset both handles by the time its parameter is destroyed.
  const bool running = (audio_thread && audio_thread->valid()) || (watchdog_thread && watchdog_thread->valid());
  if (shared && audio_thread_mutex && running) stop_live_pipeline(std::move(*this));
}

LiveStats stop_live_pipeline(LivePipeline p, StopHurry hurry) {
  StopOptions options;
  options.hurry = std::move(hurry);
  return stop_live_pipeline(std::move(p), std::move(options));
}

// Ends the session and returns its counters. It can block for up to 3 seconds each on the watchdog
// and the audio thread, then for as long as the options allow the recognisers, and about 3 seconds
// more.
LiveStats stop_live_pipeline(LivePipeline p, StopOptions options) {
  LiveShared& s = *p.shared;
  s.stop.store(true);
  // The supervisor goes first, because it is the one that restarts parts: ended later, it could
  // replace a thread that is just being stopped.
  if (p.watchdog_thread) join_with_timeout(std::move(*p.watchdog_thread), 3.0);
  p.watchdog_thread.reset();
  {
    // The mutex guards the handle, which can be exchanged when the audio thread is replaced.
    std::lock_guard<std::mutex> lk(*p.audio_thread_mutex);
    if (p.audio_thread) join_with_timeout(std::move(*p.audio_thread), 3.0);
    p.audio_thread.reset();
  }
  // Comes after the audio thread, so the channels are closed once their source has normally ended.
  stop_workers(s, options);
  LiveStats st;
  // A frame is 480 samples at 48 kHz, so 10 ms: 6000 frames make 60 seconds. The gaps below are
  // counted in samples, where 24000 make half a second.
  st.seconds = static_cast<double>(s.frames_processed.load()) * 480.0 / 48000.0;
  st.system_gaps = s.system_gaps.load();
  st.system_gap_seconds = static_cast<double>(s.system_gap_samples.load()) / 48000.0;
  st.system_underruns = s.system_underruns.load();
  st.mic_underruns = s.mic_underruns.load();
  st.system_blocks_dropped = s.system_blocks_dropped.load();
  st.mic_blocks_dropped = s.mic_blocks_dropped.load();
  st.stream_errors = s.stream_errors.load();
  st.stream_glitches = s.stream_glitches.load();
  st.aec_failures = s.aec_failures.load();
  st.stt_errors = s.stt_errors.load();
  st.mic_withheld_seconds = static_cast<double>(s.mic_frames_withheld.load()) * 480.0 / 48000.0;
  st.resample_errors = s.resample_errors.load();
  st.frames_not_delivered = s.frames_not_delivered.load();
  // The counters are read after the joins. They are final unless a thread was released to the
  // registry and is still counting.
  st.recoveries = s.recoveries.load();
  return st;
}

}  // namespace app_core::live
