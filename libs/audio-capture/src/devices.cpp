/*
 * Connects the platform audio facility's callbacks to a stream that the consumer polls. Opening a
 * device probes its format, refuses what cannot be converted, and builds one shared state held by
 * both the callbacks and the stream object. Incoming bytes become float samples, get a recording
 * time from the capture clock, and wait in the bounded queue until they are polled, while errors
 * and the stream's end go to counters and flags beside it. The backend methods at the bottom wrap
 * the same functions and put a common prefix on their error texts.
 */
#include "audio_capture/devices.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include "audio_capture/capture_clock.h"
#include "platform/events.h"

namespace audio_capture {

namespace {

// State the facility's callbacks reach; shared so that it outlives a late callback.
struct StreamShared {
  // channels must not be zero, because on_data divides by it; open_capture_stream refuses such a
  // device before it gets here.
  explicit StreamShared(std::uint32_t rate, std::uint16_t channels) : channels(channels), clock(rate) {}
  std::mutex m;
  std::deque<CaptureBlock> queue;
  const std::uint16_t channels;
  CaptureClock clock;  // under m
  bool last_silent = false;  // under m: the latest block was digital silence
  // The counters are atomic so that the stream's getters can read them without taking the mutex.
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::uint64_t> glitches{0};
  // device_name and i16 are set before the callbacks are handed over and only read afterwards, so
  // they need no lock.
  std::string device_name;
  bool i16 = false;
  std::optional<StreamEnd> ended;  // under m
  std::atomic<bool> has_ended{false};  // set once `ended` is: the audio thread asks every turn
};

// The consumer's end of the stream. It owns the capture but only shares the state, so a callback
// never needs this object to exist.
class FacilityStream final : public CaptureStream {
 public:
  FacilityStream(std::shared_ptr<StreamShared> shared, StreamFormat format)
      : shared_(std::move(shared)), format_(format) {}
  ~FacilityStream() override { capture_.reset(); }  // no callback runs after this

  void attach(std::unique_ptr<platform::audio::Capture> c) { capture_ = std::move(c); }

  // Does not look at `ended`, so blocks queued before the end can still be taken after it.
  std::optional<CaptureBlock> try_next_block() override {
    std::lock_guard<std::mutex> lk(shared_->m);
    if (shared_->queue.empty()) return std::nullopt;
    CaptureBlock b = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return b;
  }
  StreamFormat format() const override { return format_; }
  std::uint64_t dropped_count() const override { return shared_->dropped.load(); }
  std::uint64_t error_count() const override { return shared_->errors.load(); }
  std::uint64_t glitch_count() const override { return shared_->glitches.load(); }
  std::optional<StreamEnd> ended() const override {
    // on_end fills `ended` before it raises the flag, so a true flag means there is a value to
    // copy. Polling a live stream this way costs no lock.
    if (!shared_->has_ended.load()) return std::nullopt;
    std::lock_guard<std::mutex> lk(shared_->m);
    return shared_->ended;
  }

 private:
  std::shared_ptr<StreamShared> shared_;
  StreamFormat format_;
  std::unique_ptr<platform::audio::Capture> capture_;
};

// Converts and scans the block before taking the mutex, so a polling consumer is held up only for
// the stamping and queueing. Bytes that do not fill a whole sample are left out: 7 bytes of 16-bit
// audio give 3 samples.
void on_data(StreamShared& s, const void* data, std::size_t bytes) {
  std::vector<float> samples;
  if (s.i16) {
    std::size_t n = bytes / sizeof(int16_t);
    samples.resize(n);
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
      int16_t v;
      // Copied bytewise because nothing here guarantees that the buffer is aligned for int16_t.
      std::memcpy(&v, p + i * sizeof(int16_t), sizeof(v));
      // Full scale maps to [-1, 1): -32768 becomes -1.0, 16384 becomes 0.5, and 32767 stays just
      // below 1.
      samples[i] = static_cast<float>(v) * (1.0f / 32768.0f);
    }
  } else {
    std::size_t n = bytes / sizeof(float);
    samples.resize(n);
    std::memcpy(samples.data(), data, n * sizeof(float));
  }
  // Read before the lock, so waiting for the mutex does not make the delivery look later than it
  // was.
  const auto now = std::chrono::steady_clock::now();
  const bool silent = std::all_of(samples.begin(), samples.end(), [](float v) { return v == 0.0f; });
  std::lock_guard<std::mutex> lk(s.m);
  // Counted even when the block is dropped: the samples were recorded.
  const auto recorded = s.clock.stamp(now, samples.size() / s.channels, s.last_silent);
  // Updated only after stamp(), which has to hear about the block before this one, and ahead of
  // the full-queue return, so that a dropped block counts as the latest too.
  s.last_silent = silent;
  if (s.queue.size() >= kBlockQueueCapacity) {
    s.dropped.fetch_add(1);  // the newest block goes; the queued ones are kept
    return;
  }
  // recounted() describes the latest stamp() call, so it is read under the same lock.
  s.queue.push_back(CaptureBlock{recorded, std::move(samples), s.clock.recounted()});
}

void on_error(StreamShared& s, const std::string& text) {
  // The wording of the text alone decides: the whole phrase must occur, and a text with just
  // "underrun" counts as an error.
  if (text.find("underrun or overrun") != std::string::npos) {
    s.glitches.fetch_add(1);
    {
      std::lock_guard<std::mutex> lk(s.m);
      s.clock.lost_track();  // samples went missing: the count no longer tells the time
    }
    diag::debug(kStreamTarget, "stream glitch (normal when audio resumes after silence)",
                {{"device", s.device_name}, {"error", text}});
  } else {
    s.errors.fetch_add(1);
    diag::warn(kStreamTarget, "stream error", {{"device", s.device_name}, {"error", text}});
  }
}

// The end of the stream is an error of the stream as well (it counts in error_count).
void on_end(StreamShared& s, const std::string& text, platform::audio::EndCause cause) {
  s.errors.fetch_add(1);
  diag::warn(kStreamTarget, "stream ended", {{"device", s.device_name}, {"error", text}});
  std::lock_guard<std::mutex> lk(s.m);
  // The first reason and cause are kept; a repeated end only adds to the error count and the log.
  if (!s.ended) s.ended = StreamEnd{text, cause};
  s.has_ended.store(true);
}

// Added only by the FacilityBackend methods; the free functions return the facility's text as it
// is.
const std::string kPrefix = "audio backend error: ";

}  // namespace

// A device without a description or format is logged but stays in the list, and the facility's
// order is kept.
vq::Result<std::vector<DeviceInfo>, std::string> list_audio_devices(platform::audio::Facility& facility) {
  auto list = facility.list_devices();
  if (!list) return vq::fail(list.error());
  for (const auto& d : list.value()) {
    if (d.name == "<unknown>") {
      diag::warn(kDevicesTarget, "device has no description", {{"error", "the server gave no description for " + d.id}});
    }
    if (!d.format) {
      diag::warn(kDevicesTarget, "no default format", {{"device", d.name}, {"error", "the server gave no sample format"}});
    }
  }
  diag::debug(kDevicesTarget, "enumerated devices", {{"count", list.value().size()}});
  return list;
}

vq::Result<std::unique_ptr<CaptureStream>, std::string> open_capture_stream(
    const std::shared_ptr<platform::audio::Facility>& facility, const std::string& id, DeviceKind kind) {
  auto target = facility->probe_capture(id, kind);
  if (!target) return vq::fail(target.error());
  const FormatInfo& f = target.value().format;
  // on_data knows just these two layouts and reads whatever is not I16 as floats, so other formats
  // must stop here.
  if (f.sample_format != "I16" && f.sample_format != "F32") {
    return vq::fail("unsupported sample format " + f.sample_format);
  }
  if (f.channels == 0 || f.sample_rate == 0) return vq::fail("the device reports no usable format");
  auto shared = std::make_shared<StreamShared>(f.sample_rate, f.channels);
  shared->device_name = target.value().device_name;
  shared->i16 = f.sample_format == "I16";
  auto stream = std::make_unique<FacilityStream>(shared, StreamFormat{f.sample_rate, f.channels});
  platform::audio::CaptureCallbacks cb;
  // The callbacks hold the shared state by value, which keeps it alive for as long as the facility
  // keeps them, even once the stream object is gone.
  cb.on_data = [shared](const void* data, std::size_t bytes) { on_data(*shared, data, bytes); };
  cb.on_error = [shared](const std::string& text) { on_error(*shared, text); };
  cb.on_end = [shared](const std::string& text, platform::audio::EndCause cause) { on_end(*shared, text, cause); };
  auto cap = facility->start_capture(id, kind, std::move(cb));
  if (!cap) return vq::fail(cap.error());
  // Callbacks write only to the shared state, so a block that arrives before this line is queued
  // all the same.
  stream->attach(std::move(cap).value());
  diag::info(kStreamTarget, "stream open",
             {{"device", shared->device_name}, {"kind", platform::audio::kind_name(kind)},
              {"format", platform::audio::format_display(f)}});
  return std::unique_ptr<CaptureStream>(std::move(stream));
}

std::optional<float> output_peak_level(platform::audio::Facility& facility, const std::string& id) {
  return facility.output_peak(id);
}

FacilityBackend::FacilityBackend(std::shared_ptr<platform::audio::Facility> facility) : facility_(std::move(facility)) {}

vq::Result<std::vector<DeviceInfo>, std::string> FacilityBackend::list_devices() {
  auto r = list_audio_devices(*facility_);
  if (!r) return vq::fail(kPrefix + r.error());
  return r;
}

vq::Result<std::unique_ptr<CaptureStream>, std::string> FacilityBackend::open_stream(const std::string& id,
                                                                                     DeviceKind kind) {
  auto r = open_capture_stream(facility_, id, kind);
  if (!r) return vq::fail(kPrefix + r.error());
  return r;
}

std::optional<float> FacilityBackend::output_peak(const std::string& id) { return output_peak_level(*facility_, id); }

bool FacilityBackend::server_answered() { return facility_->server_answered(); }

SharedCaptureBackend make_system_backend() {
  return std::make_shared<FacilityBackend>(platform::audio::make_pulse_facility());
}

}  // namespace audio_capture
