/*
 * Runs the meeting state machine on a background thread and hands its results to callers. Each
 * cycle opens a source if there is none, lists the processes, ticks the machine, adds a web
 * service to browser meetings that just started, and queues the events; poll() empties that queue.
 * The thread and the public methods share one Shared block under its mutex, which the thread
 * releases while it queries the source or sleeps. Switching on and off is serialised by the
 * separate slot mutex, held through the join.
 */
#include "meeting_detect/detector.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace meeting_detect {

using namespace std::chrono_literals;

namespace {

constexpr Duration kSleepSlice = 50ms;
constexpr Duration kFirstBackoff = 1s;
// The cap is applied before doubling, so the pauses after repeated failures are 1, 2, 4, 8, 16 and
// then 30 s each.
constexpr Duration kBackoffCap = 15s;

void sliced_sleep(Duration d, const std::atomic<bool>& stop) {
  while (d > Duration::zero() && !stop.load()) {
    // The last slice is shortened to what remains, so the total is not overshot; a 250 ms poll
    // pause takes five slices.
    const Duration step = std::min(d, kSleepSlice);
    std::this_thread::sleep_for(step);
    d -= step;
  }
}

}  // namespace

DetectorOptions options_from_environment() {
  DetectorOptions o;
  if (const char* snap = std::getenv("CVL_MEETING_SNAPSHOT"); snap && *snap) o.snapshot_path = std::filesystem::path(snap);
  o.fast = std::getenv("CVL_MEETING_FAST") != nullptr;
  return o;
}

nlohmann::ordered_json to_json(const MeetingStatus& s) {
  nlohmann::ordered_json j;
  j["enabled"] = s.enabled;
  j["supported"] = s.supported;
  j["monitoring"] = s.monitoring;
  j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
  j["state"] = state_json(s.phase);
  j["events"] = nlohmann::ordered_json::array();
  for (const auto& e : s.events) j["events"].push_back(to_json(e));
  return j;
}

std::uint64_t first_meeting_id(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // With this limit the largest result is 9007199254738001, just under 2^53 = 9007199254740992. A
  // time of 1700000000000 ms gives 1700000000000001, and the factor 1000 leaves room for 1000 ids
  // per millisecond.
  constexpr std::int64_t kLimit = (std::int64_t{1} << 53) / 1000 - 1;  // ids below 2^53
  if (ms <= 0) return 1;
  return static_cast<std::uint64_t>(ms % kLimit) * 1000 + 1;
}

MeetingDetector::MeetingDetector() : MeetingDetector(options_from_environment()) {}

MeetingDetector::MeetingDetector(DetectorOptions options)
    : factory_(options.factory ? std::move(options.factory) : make_source_factory(options.snapshot_path)),
      config_(options.fast ? DetectorConfig::fast() : DetectorConfig::normal()),
      poll_interval_(options.fast ? Duration(250ms) : Duration(1s)),
      now_(options.now ? std::move(options.now) : [] { return Clock::now(); }),
      sleep_(options.sleep ? std::move(options.sleep) : sliced_sleep) {
  // No lock is needed yet: the thread starts in set_enabled, so nothing else can reach the shared
  // state during construction.
  shared_->machine.config = config_;
  shared_->machine.next_id = options.first_id.value_or(first_meeting_id());
}

MeetingDetector::~MeetingDetector() { set_enabled(false); }

void MeetingDetector::set_enabled(bool on) {
  std::unique_lock slot(slot_mutex_);
  {
    std::lock_guard lock(shared_->mutex);
    // The flag changes before the thread is stopped, so a cycle that reaches its tick after a
    // switch-off finds the machine disabled and produces no events.
    shared_->machine.set_enabled(on);
    if (!on) {
      shared_->queue.clear();
      shared_->error.reset();
    }
  }
  if (on) {
    if (thread_) return;
    // An earlier switch-off left the flag true, and a new thread would leave its loop at once.
    stop_->store(false);
    try {
      thread_.emplace(&MeetingDetector::run, shared_, stop_, factory_, poll_interval_, now_, sleep_);
      monitoring_.store(true);
    } catch (const std::system_error& e) {
      std::lock_guard lock(shared_->mutex);
      // thread_ stays empty when the spawn fails, so another set_enabled(true) tries again.
      shared_->error = std::string("spawn meeting-detect: ") + e.what();
    }
    return;
  }
  if (!thread_) return;
  stop_->store(true);
  // The state lock is free here, so the thread can finish its cycle; the slot lock stays held
  // so a concurrent poll or switch waits for the join.
  if (thread_->joinable()) thread_->join();
  thread_.reset();
  monitoring_.store(false);
}

MeetingStatus MeetingDetector::poll() {
  MeetingStatus s;
  s.monitoring = monitoring_.load();
  std::lock_guard lock(shared_->mutex);
  s.enabled = shared_->machine.enabled;
  s.error = shared_->error;
  s.phase = shared_->machine.phase;
  s.events.assign(std::make_move_iterator(shared_->queue.begin()), std::make_move_iterator(shared_->queue.end()));
  // Moving the elements out leaves their emptied shells in the queue; without this the next poll
  // would deliver those.
  shared_->queue.clear();
  return s;
}

void MeetingDetector::keep_session() {
  std::lock_guard lock(shared_->mutex);
  shared_->machine.keep_session = true;
}

void MeetingDetector::set_session_active(bool active) {
  std::lock_guard lock(shared_->mutex);
  shared_->machine.session_active = active;
  // keep_session holds for one session at most, so the next session starts without it.
  if (!active) shared_->machine.keep_session = false;
}

void MeetingDetector::dismiss() {
  std::lock_guard lock(shared_->mutex);
  if (auto* m = std::get_if<InMeeting>(&shared_->machine.phase)) m->dismissed = true;
}

void MeetingDetector::run(std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<bool>> stop, SourceFactory factory,
                          Duration poll_interval, std::function<Instant()> now,
                          std::function<void(Duration, const std::atomic<bool>&)> sleep) {
  pthread_setname_np(pthread_self(), "meeting-detect");
  SourcePtr source;
  Duration backoff = kFirstBackoff;
  auto fail = [&](std::string text) {
    {
      std::lock_guard lock(shared->mutex);
      shared->error = std::move(text);
    }
    // The lock is released before the pause; otherwise poll() would block for the whole backoff.
    sleep(backoff, *stop);
    backoff = 2 * std::min(backoff, kBackoffCap);
  };
  while (!stop->load()) {
    if (!source) {
      vq::Result<SourcePtr, std::string> opened = vq::fail(std::string("the activity source could not be opened"));
      try {
        opened = factory();
      } catch (const std::exception& e) {
        opened = vq::fail(std::string(e.what()));
      }
      if (!opened) {
        fail(opened.error());
        continue;
      }
      source = std::move(opened.value());
    }
    vq::Result<std::vector<Proc>, std::string> procs = vq::fail(std::string());
    try {
      procs = source->processes();
    } catch (const std::exception& e) {
      procs = vq::fail(std::string(e.what()));
    }
    if (!procs) {
      source.reset();  // the next cycle opens a new one
      fail(procs.error());
      continue;
    }
    std::vector<MeetingEvent> events;
    {
      std::lock_guard lock(shared->mutex);
      // now() is called with the state lock held, so a supplied clock must not call back into the
      // detector's locking methods, or the thread would deadlock.
      events = meeting_tick(shared->machine, now(), procs.value());
    }
    for (auto& e : events) {
      if (e.kind != MeetingEvent::Kind::Started || !e.app.is_browser) continue;
      // Titles only name the web service of a browser meeting; they never decide whether there
      // is one, so they are read only now, and only those of the browser's own windows.
      std::vector<std::uint32_t> recorders;
      for (const Proc& p : procs.value()) {
        if (const KnownApp* row = app_for_exe(p.exe); row && row->slug == e.app.slug) recorders.push_back(p.pid);
      }
      // Read without the lock, since a slow window query would otherwise hold up poll().
      const std::vector<std::string> titles = source->window_titles(recorders);
      if (auto svc = classify_browser_titles(titles)) {
        e.app.web_service = std::string(svc->name);
        std::lock_guard lock(shared->mutex);
        // The phase may have changed while the titles were read, so it is looked up again. Storing
        // the service here as well lets the later "ended" event carry it.
        auto& phase = shared->machine.phase;
        if (auto* p = std::get_if<Pending>(&phase); p && p->app.is_browser) p->app.web_service = e.app.web_service;
        if (auto* m = std::get_if<InMeeting>(&phase); m && m->app.is_browser) m->app.web_service = e.app.web_service;
      }
    }
    {
      std::lock_guard lock(shared->mutex);
      shared->error.reset();
      // Events are queued after the title lookup, so a poll does not receive a browser's "started"
      // event before its service has been looked for.
      for (auto& e : events) shared->queue.push_back(std::move(e));
    }
    backoff = kFirstBackoff;
    sleep(poll_interval, *stop);
  }
}

}  // namespace meeting_detect
