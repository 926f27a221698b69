// PulseAudio backend of the audio device facility. One threaded main loop per facility runs
// every callback; callers wait for results on their own condition variables with a time limit,
// so a server that stops answering never blocks a caller forever.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>

#include "platform/audio.h"

namespace platform::audio {

const char* kind_name(DeviceKind kind) { return kind == DeviceKind::Output ? "Output" : "Input"; }

std::string format_display(const FormatInfo& f) {
  return "FormatInfo { sample_rate: " + std::to_string(f.sample_rate) + ", channels: " + std::to_string(f.channels) +
         ", sample_format: \"" + f.sample_format + "\" }";
}

vq::Result<std::string, std::string> split_device_id(const std::string& id) {
  auto colon = id.find(':');
  if (colon == std::string::npos) {
    return vq::fail("device id \"" + id + "\" is not in the \"host:device_id\" format");
  }
  std::string host = id.substr(0, colon);
  std::string lower = host;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower != kHostWord) return vq::fail("host \"" + host + "\" is not supported on this platform");
  return id.substr(colon + 1);
}

void settle_default_output(std::vector<DeviceInfo>& devices) {
  const auto output = [](const DeviceInfo& d) { return d.kind == DeviceKind::Output; };
  if (std::any_of(devices.begin(), devices.end(), [&](const DeviceInfo& d) { return output(d) && d.is_default; })) {
    return;
  }
  auto first = std::find_if(devices.begin(), devices.end(), [&](const DeviceInfo& d) { return output(d) && !d.placeholder; });
  if (first != devices.end()) first->is_default = true;
}

namespace {

using namespace std::chrono_literals;
constexpr auto kOpTimeout = 5s;

// The null sink both servers put in place while they have no real output (PulseAudio's
// module-always-sink, WirePlumber while PipeWire's devices come back), "Dummy Output".
constexpr const char* kPlaceholderSink = "auto_null";

std::string sample_format_name(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8: return "U8";
    case PA_SAMPLE_S16LE: case PA_SAMPLE_S16BE: return "I16";
    case PA_SAMPLE_S24LE: case PA_SAMPLE_S24BE: case PA_SAMPLE_S24_32LE: case PA_SAMPLE_S24_32BE: return "I24";
    case PA_SAMPLE_S32LE: case PA_SAMPLE_S32BE: return "I32";
    case PA_SAMPLE_FLOAT32LE: case PA_SAMPLE_FLOAT32BE: return "F32";
    default: return "U8";
  }
}

// A one-shot result that the main-loop thread fills and a caller waits for.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::string error;

  void finish(std::string err = {}) {
    std::lock_guard<std::mutex> lk(m);
    if (done) return;
    done = true;
    error = std::move(err);
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, limit, [&] { return done; });
  }
};

struct SinkRec {
  std::string name, description, monitor;
  pa_sample_spec spec{};
};
struct SourceRec {
  std::string name, description;
  uint32_t monitor_of_sink = PA_INVALID_INDEX;
  pa_sample_spec spec{};
};

// What a client says of its process (PipeWire's own clients put it there, not on their streams).
struct ClientRec {
  std::string application_name;
  std::optional<uint32_t> process_id;
  std::string process_binary;
};

struct ListState : Waiter {
  std::vector<SinkRec> sinks;
  std::vector<SourceRec> sources;
  std::string default_sink, default_source;
  std::string server_name;  // "pulseaudio", or "PulseAudio (on PipeWire 0.3.65)"
  std::vector<CaptureSession> sessions;
  std::vector<uint32_t> session_clients;  // per session, its client's index
  std::map<uint32_t, std::string> source_names;
  std::map<uint32_t, bool> source_is_monitor;
  std::map<uint32_t, ClientRec> clients;
};

std::optional<uint32_t> parse_pid(const char* v) {
  if (!v) return std::nullopt;
  char* end = nullptr;
  unsigned long pid = std::strtoul(v, &end, 10);
  if (end && *end == '\0' && end != v) return static_cast<uint32_t>(pid);
  return std::nullopt;
}

class PulseFacility;

// Recording state reached from main-loop callbacks; freed only after the stream is disconnected
// under the main-loop lock, so no callback can see it afterwards.
struct RecordState {
  CaptureCallbacks cb;
  Waiter ready;
  std::atomic<bool> failed_reported{false};
  // The source the recording was asked for, and the only one it may record.
  std::string source;
  // Set on the main-loop thread once the server moved the stream elsewhere: nothing more is
  // delivered (the read callback runs on that thread too, so no block of the other device
  // gets through after the move is known).
  bool moved = false;
};

// The name of the source the server has the stream recording now (empty when unknown).
std::string connected_source(pa_stream* s) {
  const char* name = pa_stream_get_device_name(s);
  return name ? name : "";
}

class PulseCapture : public Capture {
 public:
  PulseCapture(std::shared_ptr<Facility> owner, pa_threaded_mainloop* ml, pa_stream* s, std::unique_ptr<RecordState> st)
      : owner_(std::move(owner)), ml_(ml), stream_(s), state_(std::move(st)) {}
  ~PulseCapture() override {
    pa_threaded_mainloop_lock(ml_);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    pa_threaded_mainloop_unlock(ml_);
  }

 private:
  std::shared_ptr<Facility> owner_;  // keeps the main loop alive while the recording exists
  pa_threaded_mainloop* ml_;
  pa_stream* stream_;
  std::unique_ptr<RecordState> state_;
};

// The peak meter of one output: a low-rate record stream on its monitor with peak detection.
struct PeakMeter {
  pa_stream* stream = nullptr;
  std::atomic<float> peak{0.0f};
  std::atomic<int64_t> updated_ns{0};  // steady clock; 0 = never
  std::atomic<bool> dead{false};
};

class PulseFacility : public Facility, public std::enable_shared_from_this<PulseFacility> {
 public:
  explicit PulseFacility(std::string client_name) : client_name_(std::move(client_name)) {
    ml_ = pa_threaded_mainloop_new();
    if (ml_ && pa_threaded_mainloop_start(ml_) < 0) {
      pa_threaded_mainloop_free(ml_);
      ml_ = nullptr;
    }
  }

  ~PulseFacility() override {
    if (!ml_) return;
    pa_threaded_mainloop_lock(ml_);
    for (auto& [name, meter] : meters_) drop_meter_locked(*meter);
    drop_context_locked();
    pa_threaded_mainloop_unlock(ml_);
    pa_threaded_mainloop_stop(ml_);
    pa_threaded_mainloop_free(ml_);
  }

  vq::Result<std::vector<DeviceInfo>, std::string> list_devices() override {
    auto st = gather(true, false);
    if (!st) return vq::fail(st.error());
    const ListState& l = *st.value();
    std::vector<DeviceInfo> out;
    for (const auto& s : l.sinks) {
      DeviceInfo d;
      d.id = std::string(kHostWord) + ":" + s.name;
      d.name = s.description.empty() ? "<unknown>" : s.description;
      d.format = FormatInfo{s.spec.rate, static_cast<uint16_t>(s.spec.channels), sample_format_name(s.spec.format)};
      d.kind = DeviceKind::Output;
      d.is_default = !l.default_sink.empty() && s.name == l.default_sink;
      d.placeholder = s.name == kPlaceholderSink;
      out.push_back(std::move(d));
    }
    for (const auto& s : l.sources) {
      if (s.monitor_of_sink != PA_INVALID_INDEX) continue;  // monitors are loopbacks, not microphones
      DeviceInfo d;
      d.id = std::string(kHostWord) + ":" + s.name;
      d.name = s.description.empty() ? "<unknown>" : s.description;
      d.format = FormatInfo{s.spec.rate, static_cast<uint16_t>(s.spec.channels), sample_format_name(s.spec.format)};
      d.kind = DeviceKind::Input;
      d.is_default = !l.default_source.empty() && s.name == l.default_source;
      out.push_back(std::move(d));
    }
    settle_default_output(out);
    return out;
  }

  vq::Result<CaptureTarget, std::string> probe_capture(const std::string& id, DeviceKind kind) override {
    auto r = resolve(id, kind);
    if (!r) return vq::fail(r.error());
    return r.value().target;
  }

  vq::Result<std::unique_ptr<Capture>, std::string> start_capture(const std::string& id, DeviceKind kind,
                                                                  CaptureCallbacks callbacks) override {
    auto r = resolve(id, kind);
    if (!r) return vq::fail(r.error());
    const Resolved& res = r.value();
    pa_sample_spec spec{};
    spec.rate = res.target.format.sample_rate;
    spec.channels = static_cast<uint8_t>(res.target.format.channels);
    spec.format = res.target.format.sample_format == "I16" ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE;

    auto state = std::make_unique<RecordState>();
    state->cb = std::move(callbacks);
    state->source = res.record_source;
    RecordState* raw = state.get();

    pa_threaded_mainloop_lock(ml_);
    if (!ctx_ready_locked()) {
      pa_threaded_mainloop_unlock(ml_);
      answered_.store(false);
      return vq::fail(server_word() + " connection lost");
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
    pa_stream* s = pa_stream_new_with_proplist(ctx_, "Velquin capture", &spec, nullptr, props);
    pa_proplist_free(props);
    if (!s) {
      std::string e = pa_strerror(pa_context_errno(ctx_));
      pa_threaded_mainloop_unlock(ml_);
      return vq::fail(e);
    }
    pa_stream_set_state_callback(s, &PulseFacility::record_state_cb, raw);
    pa_stream_set_read_callback(s, &PulseFacility::record_read_cb, raw);
    pa_stream_set_overflow_callback(s, &PulseFacility::record_overflow_cb, raw);
    pa_stream_set_moved_callback(s, &PulseFacility::record_moved_cb, raw);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec));  // about 10 ms
    // The recording stays on the device it names: the server may not move it (when the device
    // goes it ends the stream instead, and a microphone is never taken for the other side).
    int rc = pa_stream_connect_record(s, res.record_source.c_str(), &attr,
                                      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE));
    if (rc < 0) {
      std::string e = pa_strerror(pa_context_errno(ctx_));
      pa_stream_set_state_callback(s, nullptr, nullptr);
      pa_stream_set_read_callback(s, nullptr, nullptr);
      pa_stream_set_overflow_callback(s, nullptr, nullptr);
      pa_stream_set_moved_callback(s, nullptr, nullptr);
      pa_stream_unref(s);
      pa_threaded_mainloop_unlock(ml_);
      return vq::fail(e);
    }
    pa_threaded_mainloop_unlock(ml_);

    auto capture = std::make_unique<PulseCapture>(shared_from_this(), ml_, s, std::move(state));
    const bool in_time = raw->ready.wait(kOpTimeout);
    answered_.store(in_time);
    if (!in_time) return vq::fail(std::string("the sound server did not start the recording in time"));
    if (!raw->ready.error.empty()) return vq::fail(raw->ready.error);
    return std::unique_ptr<Capture>(std::move(capture));
  }

  std::optional<float> output_peak(const std::string& id) override {
    auto name = split_device_id(id);
    std::string sink = name ? name.value() : id;
    {
      std::lock_guard<std::mutex> lk(meters_mutex_);
      auto it = meters_.find(sink);
      if (it != meters_.end() && !it->second->dead.load()) {
        int64_t t = it->second->updated_ns.load();
        if (t == 0) return std::nullopt;
        auto age = std::chrono::steady_clock::now().time_since_epoch() - std::chrono::nanoseconds(t);
        if (age > 1s) return std::nullopt;  // stale: the server stopped sending levels
        return it->second->peak.load();
      }
    }
    open_meter(sink);
    return std::nullopt;
  }

  bool server_answered() const override { return answered_.load(); }

  vq::Result<std::vector<CaptureSession>, std::string> list_capture_sessions() override {
    auto st = gather(false, true);
    if (!st) return vq::fail(st.error());
    std::vector<CaptureSession> out = st.value()->sessions;
    for (std::size_t k = 0; k < out.size(); ++k) {
      CaptureSession& s = out[k];
      // A stream of a PipeWire client (not one through the PulseAudio protocol) names no
      // process; its client does.
      auto client = st.value()->clients.find(st.value()->session_clients[k]);
      if (client != st.value()->clients.end()) {
        if (!s.process_id) s.process_id = client->second.process_id;
        if (s.process_binary.empty()) s.process_binary = client->second.process_binary;
        if (s.application_name.empty()) s.application_name = client->second.application_name;
      }
      const auto index = static_cast<uint32_t>(std::stoul(s.source_name));
      auto it = st.value()->source_names.find(index);
      s.source_name = it == st.value()->source_names.end() ? std::string() : it->second;
      auto mon = st.value()->source_is_monitor.find(index);
      s.from_monitor = mon != st.value()->source_is_monitor.end() && mon->second;
      // PipeWire lists a new stream before it is linked to a source: it records nothing yet,
      // and whether it will record a microphone or a loopback is not known.
      if (it == st.value()->source_names.end()) s.active = false;
    }
    return out;
  }

 private:
  struct Resolved {
    CaptureTarget target;
    std::string record_source;
  };

  // --- connection ---
  static void context_state_cb(pa_context* c, void* ud) {
    auto* w = static_cast<Waiter*>(ud);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY: w->finish(); break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED: w->finish(pa_strerror(pa_context_errno(c))); break;
      default: break;
    }
  }

  bool ctx_ready_locked() const { return ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY; }

  void drop_context_locked() {
    if (!ctx_) return;
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
    connect_waiter_.reset();
  }

  // Connects (again) when needed. Returns an error text or empty.
  std::string ensure_connected() {
    std::string e = connect();
    if (!e.empty()) {
      answered_.store(false);
    } else if (!named_.load()) {
      // Which server runs (PulseAudio, or PipeWire through its PulseAudio server): the texts that
      // tell of it not answering name it.
      ListState st;
      e = run_op(st, [](pa_context* c, ListState* s) { return pa_context_get_server_info(c, server_info_cb, s); });
      if (e.empty()) note_server(st.server_name);
    }
    return e;
  }
  void note_server(const std::string& name) {
    pipewire_.store(name.find("PipeWire") != std::string::npos);
    named_.store(true);
  }
  // The running server's name as the user knows it.
  std::string server_word() const { return pipewire_.load() ? "PipeWire" : "PulseAudio"; }
  std::string connect() {
    if (!ml_) return "cannot start the PulseAudio event loop";
    std::lock_guard<std::mutex> guard(connect_mutex_);
    pa_threaded_mainloop_lock(ml_);
    if (ctx_ready_locked()) {
      pa_threaded_mainloop_unlock(ml_);
      return {};
    }
    {
      std::lock_guard<std::mutex> lk(meters_mutex_);
      for (auto& [name, meter] : meters_) drop_meter_locked(*meter);
      meters_.clear();
    }
    drop_context_locked();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, client_name_.c_str());
    ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(ml_), client_name_.c_str(), props);
    pa_proplist_free(props);
    if (!ctx_) {
      pa_threaded_mainloop_unlock(ml_);
      return "cannot create a PulseAudio context";
    }
    auto waiter = std::make_shared<Waiter>();
    connect_waiter_ = waiter;
    pa_context_set_state_callback(ctx_, &PulseFacility::context_state_cb, waiter.get());
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      std::string e = std::string("cannot connect to PulseAudio: ") + pa_strerror(pa_context_errno(ctx_));
      drop_context_locked();
      pa_threaded_mainloop_unlock(ml_);
      return e;
    }
    pa_threaded_mainloop_unlock(ml_);
    bool in_time = waiter->wait(kOpTimeout);
    pa_threaded_mainloop_lock(ml_);
    std::string err;
    if (!in_time) {
      err = "cannot connect to PulseAudio: no answer in time";
    } else if (!waiter->error.empty()) {
      err = "cannot connect to PulseAudio: " + waiter->error;
    }
    if (!err.empty()) {
      drop_context_locked();
    } else {
      // Keep the state callback away from the waiter from now on; the context's state is read
      // directly before every operation.
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      connect_waiter_.reset();
    }
    pa_threaded_mainloop_unlock(ml_);
    return err;
  }

  // --- listing ---
  static void server_info_cb(pa_context*, const pa_server_info* i, void* ud) {
    auto* st = static_cast<ListState*>(ud);
    if (i) {
      st->default_sink = i->default_sink_name ? i->default_sink_name : "";
      st->default_source = i->default_source_name ? i->default_source_name : "";
      st->server_name = i->server_name ? i->server_name : "";
    }
    st->finish();
  }
  static void sink_cb(pa_context* c, const pa_sink_info* i, int eol, void* ud) {
    auto* st = static_cast<ListState*>(ud);
    if (eol < 0) return st->finish(pa_strerror(pa_context_errno(c)));
    if (eol > 0) return st->finish();
    SinkRec r;
    r.name = i->name ? i->name : "";
    r.description = i->description ? i->description : "";
    r.monitor = i->monitor_source_name ? i->monitor_source_name : "";
    r.spec = i->sample_spec;
    st->sinks.push_back(std::move(r));
  }
  static void source_cb(pa_context* c, const pa_source_info* i, int eol, void* ud) {
    auto* st = static_cast<ListState*>(ud);
    if (eol < 0) return st->finish(pa_strerror(pa_context_errno(c)));
    if (eol > 0) return st->finish();
    SourceRec r;
    r.name = i->name ? i->name : "";
    r.description = i->description ? i->description : "";
    r.monitor_of_sink = i->monitor_of_sink;
    r.spec = i->sample_spec;
    st->source_names[i->index] = r.name;
    st->source_is_monitor[i->index] = i->monitor_of_sink != PA_INVALID_INDEX;
    st->sources.push_back(std::move(r));
  }
  static void source_output_cb(pa_context* c, const pa_source_output_info* i, int eol, void* ud) {
    auto* st = static_cast<ListState*>(ud);
    if (eol < 0) return st->finish(pa_strerror(pa_context_errno(c)));
    if (eol > 0) return st->finish();
    if (i->client == PA_INVALID_INDEX) return;  // owned by a server module, not an application
    CaptureSession s;
    s.index = i->index;
    const char* v = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_NAME);
    s.application_name = v ? v : "";
    s.process_id = parse_pid(pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID));
    v = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    s.process_binary = v ? v : "";
    s.source_name = std::to_string(i->source);  // replaced by the source's name afterwards
    s.active = i->corked == 0;
    st->sessions.push_back(std::move(s));
    st->session_clients.push_back(i->client);
  }
  static void client_cb(pa_context* c, const pa_client_info* i, int eol, void* ud) {
    auto* st = static_cast<ListState*>(ud);
    if (eol < 0) return st->finish(pa_strerror(pa_context_errno(c)));
    if (eol > 0) return st->finish();
    ClientRec r;
    const char* v = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_NAME);
    r.application_name = v ? v : (i->name ? i->name : "");
    r.process_id = parse_pid(pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID));
    v = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    r.process_binary = v ? v : "";
    st->clients[i->index] = std::move(r);
  }

  // Runs one listing operation and waits for it. Returns an error text or empty.
  template <class Start>
  std::string run_op(ListState& st, Start start) {
    {
      std::lock_guard<std::mutex> lk(st.m);
      st.done = false;
      st.error.clear();
    }
    pa_threaded_mainloop_lock(ml_);
    if (!ctx_ready_locked()) {
      pa_threaded_mainloop_unlock(ml_);
      answered_.store(false);
      return server_word() + " connection lost";
    }
    pa_operation* op = start(ctx_, &st);
    if (!op) {
      std::string e = pa_strerror(pa_context_errno(ctx_));
      pa_threaded_mainloop_unlock(ml_);
      answered_.store(false);
      return e;
    }
    pa_threaded_mainloop_unlock(ml_);
    bool in_time = st.wait(kOpTimeout);
    pa_threaded_mainloop_lock(ml_);
    if (!in_time) pa_operation_cancel(op);  // no callback may touch `st` after this
    pa_operation_unref(op);
    pa_threaded_mainloop_unlock(ml_);
    answered_.store(in_time);
    if (!in_time) return server_word() + " did not answer in time";
    return st.error;
  }

  vq::Result<std::unique_ptr<ListState>, std::string> gather(bool devices, bool sessions) {
    if (auto e = ensure_connected(); !e.empty()) return vq::fail(e);
    auto st = std::make_unique<ListState>();
    std::string e;
    if (devices) {
      e = run_op(*st, [](pa_context* c, ListState* s) { return pa_context_get_server_info(c, server_info_cb, s); });
      if (e.empty()) note_server(st->server_name);
      if (e.empty()) e = run_op(*st, [](pa_context* c, ListState* s) { return pa_context_get_sink_info_list(c, sink_cb, s); });
    }
    if (e.empty()) e = run_op(*st, [](pa_context* c, ListState* s) { return pa_context_get_source_info_list(c, source_cb, s); });
    if (e.empty() && sessions) {
      e = run_op(*st, [](pa_context* c, ListState* s) { return pa_context_get_source_output_info_list(c, source_output_cb, s); });
      if (e.empty()) e = run_op(*st, [](pa_context* c, ListState* s) { return pa_context_get_client_info_list(c, client_cb, s); });
    }
    if (!e.empty()) return vq::fail(e);
    return st;
  }

  vq::Result<Resolved, std::string> resolve(const std::string& id, DeviceKind kind) {
    auto name = split_device_id(id);
    if (!name) return vq::fail(name.error());
    auto st = gather(true, false);
    if (!st) return vq::fail(st.error());
    const ListState& l = *st.value();
    const SinkRec* sink = nullptr;
    const SourceRec* source = nullptr;
    for (const auto& s : l.sinks) if (s.name == name.value()) { sink = &s; break; }
    for (const auto& s : l.sources) {
      if (s.name == name.value() && s.monitor_of_sink == PA_INVALID_INDEX) { source = &s; break; }
    }
    if (!sink && !source) return vq::fail("device not found: " + id);
    if (kind == DeviceKind::Input && !source) return vq::fail(std::string("Device does not support input"));
    if (kind == DeviceKind::Output && !sink) return vq::fail(std::string("Device does not support output"));
    Resolved r;
    pa_sample_spec spec{};
    if (kind == DeviceKind::Output) {
      r.target.device_name = sink->description.empty() ? "<unknown>" : sink->description;
      r.record_source = sink->monitor;
      spec = sink->spec;
    } else {
      r.target.device_name = source->description.empty() ? "<unknown>" : source->description;
      r.record_source = source->name;
      spec = source->spec;
    }
    // The server converts for us: recordings come as 16-bit when the device is 16-bit and as
    // 32-bit float otherwise, so 24- and 32-bit devices work too.
    std::string native = sample_format_name(spec.format);
    r.target.format = FormatInfo{spec.rate, static_cast<uint16_t>(spec.channels), native == "I16" ? "I16" : "F32"};
    return r;
  }

  // --- recording callbacks (main-loop thread) ---
  static void report_end(RecordState& st, const std::string& text, EndCause cause) {
    if (st.failed_reported.exchange(true)) return;
    if (st.cb.on_end) {
      st.cb.on_end(text, cause);
    } else if (st.cb.on_error) {
      st.cb.on_error(text);
    }
  }
  static void record_state_cb(pa_stream* s, void* ud) {
    auto* st = static_cast<RecordState*>(ud);
    switch (pa_stream_get_state(s)) {
      case PA_STREAM_READY: {
        // What the server connected, not what was asked for, decides: a recording of another
        // device than named (the other side taken from a microphone) never starts.
        const std::string source = connected_source(s);
        if (source != st->source) {
          st->ready.finish("the sound server connected the recording to \"" + source + "\" instead of \"" +
                           st->source + "\"");
        } else {
          st->ready.finish();
        }
        break;
      }
      case PA_STREAM_FAILED:
      case PA_STREAM_TERMINATED: {
        pa_context* c = pa_stream_get_context(s);
        std::string text = std::string("stream ended: ") + pa_strerror(pa_context_errno(c));
        bool was_ready;
        {
          std::lock_guard<std::mutex> lk(st->ready.m);
          was_ready = st->ready.done;
        }
        if (!was_ready) {
          st->ready.finish(text);
        } else {
          // The stream is gone for good: nothing more will arrive on it. A connection that is
          // no longer ready took its streams with it (the server went away); otherwise the server
          // ended this stream (killed it, or its device went).
          report_end(*st, text,
                     pa_context_get_state(c) == PA_CONTEXT_READY ? EndCause::Ended : EndCause::ServerGone);
        }
        break;
      }
      default: break;
    }
  }
  // The server moved the stream (it may not, but a server that does is not believed): once it
  // records another device, the recording is over.
  static void record_moved_cb(pa_stream* s, void* ud) {
    auto* st = static_cast<RecordState*>(ud);
    const std::string source = connected_source(s);
    if (st->moved || source == st->source) return;
    st->moved = true;
    report_end(*st, "stream ended: the sound server moved it to " + source, EndCause::Moved);
    pa_stream_disconnect(s);  // off the other device at once, not when the owner drops it
  }
  static void record_read_cb(pa_stream* s, size_t, void* ud) {
    auto* st = static_cast<RecordState*>(ud);
    if (st->moved) return;
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) return;
      if (bytes == 0) return;
      if (!data) {
        if (st->cb.on_error) st->cb.on_error("buffer underrun or overrun: hole of " + std::to_string(bytes) + " bytes");
      } else if (st->cb.on_data) {
        st->cb.on_data(data, bytes);
      }
      pa_stream_drop(s);
    }
  }
  static void record_overflow_cb(pa_stream*, void* ud) {
    auto* st = static_cast<RecordState*>(ud);
    if (st->cb.on_error) st->cb.on_error("buffer underrun or overrun: the server's record buffer overflowed");
  }

  // --- peak meters ---
  static void meter_read_cb(pa_stream* s, size_t, void* ud) {
    auto* m = static_cast<PeakMeter*>(ud);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      if (data && bytes >= sizeof(float)) {
        float v;
        std::memcpy(&v, static_cast<const char*>(data) + bytes - sizeof(float), sizeof(float));
        m->peak.store(std::clamp(v, 0.0f, 1.0f));
        m->updated_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
      }
      pa_stream_drop(s);
    }
  }
  static void meter_state_cb(pa_stream* s, void* ud) {
    auto st = pa_stream_get_state(s);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) static_cast<PeakMeter*>(ud)->dead.store(true);
  }

  void drop_meter_locked(PeakMeter& m) {
    if (!m.stream) return;
    pa_stream_set_read_callback(m.stream, nullptr, nullptr);
    pa_stream_set_state_callback(m.stream, nullptr, nullptr);
    pa_stream_disconnect(m.stream);
    pa_stream_unref(m.stream);
    m.stream = nullptr;
    m.dead.store(true);
  }

  void open_meter(const std::string& sink_name) {
    auto st = gather(true, false);
    if (!st) return;
    std::string monitor;
    for (const auto& s : st.value()->sinks) if (s.name == sink_name) monitor = s.monitor;
    if (monitor.empty()) return;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 25, 1};
    pa_threaded_mainloop_lock(ml_);
    std::lock_guard<std::mutex> lk(meters_mutex_);
    if (!ctx_ready_locked()) {
      pa_threaded_mainloop_unlock(ml_);
      return;
    }
    // One meter at a time: the output asked for now (a session that moved to another output
    // leaves no recording on the one before).
    for (auto& [name, old] : meters_) {
      drop_meter_locked(*old);
      retired_meters_.push_back(std::move(old));  // callbacks may still hold it until dropped
    }
    meters_.clear();
    auto meter = std::make_unique<PeakMeter>();
    pa_stream* s = pa_stream_new(ctx_, "Velquin output level", &spec, nullptr);
    if (s) {
      pa_stream_set_read_callback(s, &PulseFacility::meter_read_cb, meter.get());
      pa_stream_set_state_callback(s, &PulseFacility::meter_state_cb, meter.get());
      pa_buffer_attr attr;
      attr.maxlength = static_cast<uint32_t>(-1);
      attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
      attr.fragsize = sizeof(float);
      if (pa_stream_connect_record(s, monitor.c_str(), &attr,
                                   static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY |
                                                                  PA_STREAM_DONT_MOVE)) < 0) {
        pa_stream_set_read_callback(s, nullptr, nullptr);
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_unref(s);
        s = nullptr;
      }
    }
    meter->stream = s;
    if (!s) meter->dead.store(true);
    meters_[sink_name] = std::move(meter);
    pa_threaded_mainloop_unlock(ml_);
  }

  std::string client_name_;
  // Whether the server answered the latest request (see Facility::server_answered).
  std::atomic<bool> answered_{true};
  // The server's name is known, and it is PipeWire's.
  std::atomic<bool> named_{false};
  std::atomic<bool> pipewire_{false};
  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  std::shared_ptr<Waiter> connect_waiter_;
  std::mutex connect_mutex_;
  std::mutex meters_mutex_;
  std::map<std::string, std::unique_ptr<PeakMeter>> meters_;
  std::vector<std::unique_ptr<PeakMeter>> retired_meters_;
};

}  // namespace

std::shared_ptr<Facility> make_pulse_facility(std::string client_name) {
  return std::make_shared<PulseFacility>(std::move(client_name));
}

}  // namespace platform::audio
