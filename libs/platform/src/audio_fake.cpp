// In-memory audio device facility for tests.
#include <algorithm>
#include <utility>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <set>

#include "platform/audio.h"

namespace platform::audio {

namespace {

// One open capture. Its FakeCapture owns it and the facility holds only a weak reference, so it
// goes away with the capture unless a delivery is holding it at that moment.
struct Recording {
  std::mutex m;  // held while a callback runs; closing takes it, so no callback runs afterwards
  bool active = true;
  CaptureCallbacks cb;
};

class FakeCapture : public Capture {
 public:
  explicit FakeCapture(std::shared_ptr<Recording> r) : r_(std::move(r)) {}
  // Waits for a callback in progress on another thread. It must not run inside one of this
  // recording's own callbacks, where the thread already holds m.
  ~FakeCapture() override {
    std::lock_guard<std::mutex> lk(r_->m);
    r_->active = false;
  }

 private:
  std::shared_ptr<Recording> r_;
};

// One running play() loop. m guards stop, and cv cuts the pause between two blocks short.
struct Playback {
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
};

// Ends recordings for good: their end callback (or, without one, the error callback) runs once.
void end_all(const std::vector<std::shared_ptr<Recording>>& recs, const std::string& text, EndCause cause) {
  for (const auto& r : recs) {
    std::lock_guard<std::mutex> lk(r->m);
    // Skips a recording that was closed, or ended by another call, after the caller collected it.
    if (!r->active) continue;
    if (r->cb.on_end) {
      r->cb.on_end(text, cause);
    } else if (r->cb.on_error) {
      r->cb.on_error(text);
    }
    // Cleared under the same lock as the callback, so no data or second end can follow.
    r->active = false;
  }
}

}  // namespace

// Everything the test sets and the facility hands out, guarded by m. Recording callbacks are
// called with m released, after strong references have been copied out, so a callback may call
// back into the facility.
struct FakeFacility::State {
  mutable std::mutex m;
  std::vector<DeviceInfo> devices;
  std::optional<std::string> list_error;
  std::function<void()> after_list;
  bool server_down = false;
  // Unlike server_down, a freeze keeps the recordings registered: they receive nothing while it
  // lasts and go on afterwards.
  bool server_frozen = false;
  std::map<std::string, std::string> open_errors;
  // An id without an entry and one whose entry is empty both read as no peak.
  std::map<std::string, std::optional<float>> peaks;
  std::map<std::string, FormatInfo> delivered;
  std::set<std::string> stalled;
  std::map<std::string, std::vector<std::weak_ptr<Recording>>> recordings;
  std::vector<CaptureSession> sessions;
  std::map<std::string, std::unique_ptr<Playback>> playbacks;

  // A snapshot of the recordings open under the id, empty while it is stalled or the server is
  // frozen. Callers must still check active under the recording's own m, since one may end after
  // the snapshot.
  std::vector<std::shared_ptr<Recording>> live(const std::string& id) {
    std::lock_guard<std::mutex> lk(m);
    std::vector<std::shared_ptr<Recording>> out;
    if (stalled.count(id) || server_frozen) return out;
    auto it = recordings.find(id);
    if (it == recordings.end()) return out;
    auto& v = it->second;
    v.erase(std::remove_if(v.begin(), v.end(), [](const std::weak_ptr<Recording>& w) { return w.expired(); }), v.end());
    for (auto& w : v) {
      // A capture can be dropped without m being taken, so a reference that survived the pruning
      // may still have expired by now.
      if (auto r = w.lock()) out.push_back(std::move(r));
    }
    return out;
  }

  // What a request meets while the server is away or frozen (the caller holds m).
  std::optional<std::string> absence() const {
    if (server_down) return std::string("cannot connect to PulseAudio: Connection refused");
    if (server_frozen) return std::string("PulseAudio did not answer in time");
    return std::nullopt;
  }

  // A format set for the id wins, then the listed device's own, then 48 kHz mono F32. Takes m
  // itself, so the caller must not hold it.
  FormatInfo delivered_format(const std::string& id) {
    std::lock_guard<std::mutex> lk(m);
    auto it = delivered.find(id);
    if (it != delivered.end()) return it->second;
    for (const auto& d : devices) {
      if (d.id == id && d.format) return *d.format;
    }
    return FormatInfo{48000, 1, "F32"};
  }
};

FakeFacility::FakeFacility() : state_(std::make_shared<State>()) {}

// The playback threads use this object, so each is joined before it goes. The ids are copied first
// because stop_playback() takes m and erases from the map.
FakeFacility::~FakeFacility() {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lk(state_->m);
    for (auto& [id, p] : state_->playbacks) ids.push_back(id);
  }
  for (const auto& id : ids) stop_playback(id);
}

void FakeFacility::set_devices(std::vector<DeviceInfo> devices) {
  std::lock_guard<std::mutex> lk(state_->m);
  state_->devices = std::move(devices);
}

void FakeFacility::set_list_error(std::optional<std::string> text) {
  std::lock_guard<std::mutex> lk(state_->m);
  state_->list_error = std::move(text);
}

void FakeFacility::set_open_error(const std::string& id, std::optional<std::string> text) {
  std::lock_guard<std::mutex> lk(state_->m);
  if (text) state_->open_errors[id] = *text;
  else state_->open_errors.erase(id);
}

void FakeFacility::set_after_list(std::function<void()> hook) {
  std::lock_guard<std::mutex> lk(state_->m);
  state_->after_list = std::move(hook);
}

void FakeFacility::set_peak(const std::string& id, std::optional<float> peak) {
  std::lock_guard<std::mutex> lk(state_->m);
  state_->peaks[id] = peak;
}

void FakeFacility::set_delivered_format(const std::string& id, FormatInfo format) {
  std::lock_guard<std::mutex> lk(state_->m);
  state_->delivered[id] = std::move(format);
}

void FakeFacility::remove_device(const std::string& id) {
  {
    std::lock_guard<std::mutex> lk(state_->m);
    auto& d = state_->devices;
    d.erase(std::remove_if(d.begin(), d.end(), [&](const DeviceInfo& x) { return x.id == id; }), d.end());
  }
  // Called after m is released, since end_recordings() takes it again.
  end_recordings(id, "stream ended: the device was removed");
}

// Stopping the server ends every open recording and empties the registry, so starting it again
// brings none of them back; they have to be opened anew.
void FakeFacility::set_server_running(bool running) {
  std::vector<std::shared_ptr<Recording>> recs;
  {
    std::lock_guard<std::mutex> lk(state_->m);
    state_->server_down = !running;
    if (!running) {
      for (auto& [id, v] : state_->recordings) {
        for (auto& w : v) {
          if (auto r = w.lock()) recs.push_back(std::move(r));
        }
      }
      state_->recordings.clear();
    }
  }
  end_all(recs, "stream ended: Connection terminated", EndCause::ServerGone);
}

void FakeFacility::set_server_frozen(bool frozen) {
  std::lock_guard<std::mutex> lk(state_->m);
  state_->server_frozen = frozen;
}

bool FakeFacility::server_answered() const {
  std::lock_guard<std::mutex> lk(state_->m);
  return !state_->server_down && !state_->server_frozen;
}

void FakeFacility::move_recordings(const std::string& id, const std::string& to) {
  end_recordings(id, "stream ended: the sound server moved it to " + to, EndCause::Moved);
}

void FakeFacility::end_recordings(const std::string& id, const std::string& text, EndCause cause) {
  std::vector<std::shared_ptr<Recording>> recs;
  {
    std::lock_guard<std::mutex> lk(state_->m);
    auto it = state_->recordings.find(id);
    if (it != state_->recordings.end()) {
      for (auto& w : it->second) {
        if (auto r = w.lock()) recs.push_back(std::move(r));
      }
      // Erased before the callbacks run, so a recording that an end callback opens for the same id
      // lands in a fresh list and is not ended along with the old ones.
      state_->recordings.erase(it);
    }
  }
  end_all(recs, text, cause);
}

void FakeFacility::set_stalled(const std::string& id, bool stalled) {
  std::lock_guard<std::mutex> lk(state_->m);
  if (stalled) state_->stalled.insert(id);
  else state_->stalled.erase(id);
}

// The data callbacks run on the calling thread, one recording after the other, each with its
// recording's m held.
void FakeFacility::push_bytes(const std::string& id, const void* data, std::size_t bytes) {
  for (auto& r : state_->live(id)) {
    std::lock_guard<std::mutex> lk(r->m);
    if (r->active && r->cb.on_data) r->cb.on_data(data, bytes);
  }
}

void FakeFacility::push(const std::string& id, const std::vector<float>& interleaved) {
  FormatInfo f = state_->delivered_format(id);
  if (f.sample_format == "I16") {
    std::vector<int16_t> v(interleaved.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      float x = std::clamp(interleaved[i], -1.0f, 1.0f);
      // Scales to 16 bits within range: 0.5 gives 16384, -1.0 gives -32768, and 1.0 would give
      // 32768, which does not fit, so it becomes 32767.
      v[i] = static_cast<int16_t>(std::lround(std::clamp(x * 32768.0f, -32768.0f, 32767.0f)));
    }
    push_bytes(id, v.data(), v.size() * sizeof(int16_t));
  } else {
    // Any format name other than "I16" gets the floats as they are.
    push_bytes(id, interleaved.data(), interleaved.size() * sizeof(float));
  }
}

void FakeFacility::report_error(const std::string& id, const std::string& text) {
  for (auto& r : state_->live(id)) {
    std::lock_guard<std::mutex> lk(r->m);
    if (r->active && r->cb.on_error) r->cb.on_error(text);
  }
}

void FakeFacility::play(const std::string& id, std::vector<float> interleaved, std::uint32_t block_ms, bool loop) {
  // An older playback of this id must be joined before its map entry is replaced: destroying a
  // thread that is still joinable terminates the program.
  stop_playback(id);
  FormatInfo f = state_->delivered_format(id);
  auto pb = std::make_unique<Playback>();
  Playback* raw = pb.get();
  // Samples per block over all channels: 48000 Hz, 20 ms and 2 channels give 960 * 2 = 1920. A
  // channel count of 0 is taken as 1.
  std::size_t per_block = static_cast<std::size_t>(f.sample_rate) * block_ms / 1000 * std::max<uint16_t>(f.channels, 1);
  // With a block of 0 samples the loop would never advance.
  if (per_block == 0) per_block = 1;
  // raw stays valid for the thread's whole run, because stop_playback() joins the thread before it
  // frees the Playback.
  raw->thread = std::thread([this, raw, id, samples = std::move(interleaved), per_block, block_ms, loop] {
    auto next = std::chrono::steady_clock::now();
    std::size_t pos = 0;
    for (;;) {
      if (pos >= samples.size()) {
        // The thread ends here by itself, but its entry stays in the map until stop_playback()
        // joins it. Empty input must leave even when looping, or this would spin forever.
        if (!loop || samples.empty()) return;
        pos = 0;
      }
      std::size_t n = std::min(per_block, samples.size() - pos);
      push(id, std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(pos),
                                  samples.begin() + static_cast<std::ptrdiff_t>(pos + n)));
      pos += n;
      // Counted from the previous deadline, not from now, so time spent in callbacks does not add
      // up to drift.
      next += std::chrono::milliseconds(block_ms);
      std::unique_lock<std::mutex> lk(raw->m);
      // True means stop was set; a timeout gives false and the next block follows.
      if (raw->cv.wait_until(lk, next, [&] { return raw->stop; })) return;
    }
  });
  std::lock_guard<std::mutex> lk(state_->m);
  state_->playbacks[id] = std::move(pb);
}

void FakeFacility::stop_playback(const std::string& id) {
  std::unique_ptr<Playback> pb;
  {
    std::lock_guard<std::mutex> lk(state_->m);
    auto it = state_->playbacks.find(id);
    if (it == state_->playbacks.end()) return;
    // Taking the entry out under m leaves the join to this call alone; a second call finds nothing
    // and returns.
    pb = std::move(it->second);
    state_->playbacks.erase(it);
  }
  {
    std::lock_guard<std::mutex> lk(pb->m);
    // Set under the playback's m, so the thread cannot miss it between checking stop and going to
    // sleep.
    pb->stop = true;
  }
  pb->cv.notify_all();
  // Joined without m held: the thread takes m for each push, so waiting for it with m locked could
  // deadlock.
  if (pb->thread.joinable()) pb->thread.join();
}

std::size_t FakeFacility::open_count(const std::string& id) const {
  std::lock_guard<std::mutex> lk(state_->m);
  auto it = state_->recordings.find(id);
  if (it == state_->recordings.end()) return 0;
  std::size_t n = 0;
  for (const auto& w : it->second) {
    auto r = w.lock();
    if (r) {
      // Lock order: the facility's m first, then the recording's.
      std::lock_guard<std::mutex> rl(r->m);
      if (r->active) ++n;
    }
  }
  return n;
}

vq::Result<std::vector<DeviceInfo>, std::string> FakeFacility::list_devices() {
  std::vector<DeviceInfo> out;
  std::function<void()> after;
  {
    std::lock_guard<std::mutex> lk(state_->m);
    if (auto e = state_->absence()) return vq::fail(*e);
    if (state_->list_error) return vq::fail(*state_->list_error);
    // Two passes put outputs before inputs, each group in the order the test gave.
    for (const auto& d : state_->devices) if (d.kind == DeviceKind::Output) out.push_back(d);
    for (const auto& d : state_->devices) if (d.kind == DeviceKind::Input) out.push_back(d);
    // Taken out as it is read, so the hook serves one successful listing; a failed one returns
    // earlier and leaves it set.
    after = std::exchange(state_->after_list, nullptr);
  }
  // Runs without m, so the hook may change the devices. The list returned is the one from before
  // the hook.
  if (after) after();
  return out;
}

// Checks in a fixed order: the id's form, the server, a set open error, then whether the device
// exists and is of the asked kind. Open errors are looked up by the id as given, devices by the
// name part of theirs.
vq::Result<CaptureTarget, std::string> FakeFacility::probe_capture(const std::string& id, DeviceKind kind) {
  auto name = split_device_id(id);
  if (!name) return vq::fail(name.error());
  std::optional<DeviceInfo> dev;
  {
    std::lock_guard<std::mutex> lk(state_->m);
    if (auto e = state_->absence()) return vq::fail(*e);
    auto e = state_->open_errors.find(id);
    if (e != state_->open_errors.end()) return vq::fail(e->second);
    for (const auto& d : state_->devices) {
      auto n = split_device_id(d.id);
      if (n && n.value() == name.value()) dev = d;
    }
  }
  if (!dev) return vq::fail("device not found: " + id);
  if (kind == DeviceKind::Input && dev->kind != DeviceKind::Input) return vq::fail(std::string("Device does not support input"));
  if (kind == DeviceKind::Output && dev->kind != DeviceKind::Output) return vq::fail(std::string("Device does not support output"));
  // m has been released by here, which delivered_format() needs.
  return CaptureTarget{dev->name, state_->delivered_format(dev->id)};
}

vq::Result<std::unique_ptr<Capture>, std::string> FakeFacility::start_capture(const std::string& id, DeviceKind kind,
                                                                              CaptureCallbacks callbacks) {
  auto t = probe_capture(id, kind);
  if (!t) return vq::fail(t.error());
  auto r = std::make_shared<Recording>();
  r->cb = std::move(callbacks);
  // The key is rebuilt from the host word and the device name, so push() and end_recordings() must
  // be given the id in that form. The split cannot fail here, as probe_capture() has already made
  // it.
  std::string key = std::string(kHostWord) + ":" + split_device_id(id).value();
  std::lock_guard<std::mutex> lk(state_->m);
  state_->recordings[key].push_back(r);
  return std::unique_ptr<Capture>(std::make_unique<FakeCapture>(r));
}

std::optional<float> FakeFacility::output_peak(const std::string& id) {
  std::lock_guard<std::mutex> lk(state_->m);
  if (state_->server_down || state_->server_frozen) return std::nullopt;
  auto it = state_->peaks.find(id);
  if (it == state_->peaks.end()) return std::nullopt;
  return it->second;
}

vq::Result<std::vector<CaptureSession>, std::string> FakeFacility::list_capture_sessions() {
  std::lock_guard<std::mutex> lk(state_->m);
  if (auto e = state_->absence()) return vq::fail(*e);
  // Shares the error set for list_devices(), but does not use up the after-list hook.
  if (state_->list_error) return vq::fail(*state_->list_error);
  return state_->sessions;
}

void FakeFacility::set_capture_sessions(std::vector<CaptureSession> sessions) {
  std::lock_guard<std::mutex> lk(state_->m);
  state_->sessions = std::move(sessions);
}

}  // namespace platform::audio
