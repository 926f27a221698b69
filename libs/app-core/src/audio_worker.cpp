#include "app_core/audio_worker.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app_core/clock.h"
#include "app_core/dump.h"
#include "audio_processing/kalmet_engine.h"
#include "audio_processing/resample.h"
#include "platform/events.h"

namespace app_core::live {

namespace ap = audio_processing;

SilentMicStream::SilentMicStream(Clock clock) : clock_(std::move(clock)), last_(clock_()) {}

std::optional<audio_capture::CaptureBlock> SilentMicStream::try_next_block() {
  auto now = clock_();
  owed_ += std::chrono::duration<double>(now - last_).count() * 48000.0;
  last_ = now;
  if (owed_ >= 480.0) {
    owed_ -= 480.0;
    return audio_capture::CaptureBlock{now, std::vector<float>(480, 0.0f)};
  }
  return std::nullopt;
}

std::vector<float> downmix_to_mono(const std::vector<float>& samples, std::uint16_t channels) {
  if (channels <= 1) return samples;
  std::size_t frames = samples.size() / channels;
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += samples[i * channels + c];
    out[i] = sum / static_cast<float>(channels);
  }
  return out;
}

void feed_streamer(LiveShared& shared, Source side, std::vector<float> frame, std::optional<std::uint64_t> at) {
  auto i = static_cast<std::size_t>(side);
  std::lock_guard<std::mutex> lk(shared.worker_mutex[i]);
  WorkerSlot& slot = shared.workers[i];
  if (!slot.frames_tx) {
    shared.frames_not_delivered.fetch_add(1);
    return;
  }
  if (!slot.frames_tx->send(transcription::streamer::FrameBlock(std::move(frame), at))) {
    shared.frames_not_delivered.fetch_add(1);
    return;
  }
  slot.status->frames_sent.fetch_add(1);
}

namespace {

std::atomic<EngineFactory> g_engine_factory{nullptr};

struct SideState {
  std::unique_ptr<audio_capture::CaptureStream> stream;
  std::uint16_t channels = 1;
  std::optional<ap::InputResampler> input;
  std::optional<ap::Resampler16k> to16k;
  // The stream's counters as far as they were added to the pipeline's totals.
  std::uint64_t dropped_published = 0, glitches_published = 0;
  // Its end was reported (event, and the side marked dead for the supervisor).
  bool end_reported = false;
};

// Adds what the side's stream dropped and glitched since the last call to the pipeline's
// totals, which thereby keep the counts of streams that were replaced.
void publish_stream_counters(LiveShared& shared, Source side, SideState& st) {
  const auto add = [](Counter& total, std::uint64_t now, std::uint64_t& published) {
    if (now > published) total.fetch_add(now - published);
    published = now;
  };
  add(side == Source::System ? shared.system_blocks_dropped : shared.mic_blocks_dropped, st.stream->dropped_count(),
      st.dropped_published);
  add(shared.stream_glitches, st.stream->glitch_count(), st.glitches_published);
}

// The errors of the streams open now: a device failing now, not one that failed and was
// reopened (that is a recovery, told and counted as such).
void publish_stream_errors(LiveShared& shared, const SideState& sys, const SideState& mic) {
  shared.stream_errors.store(sys.stream->error_count() + mic.stream->error_count());
}

// A stream that ended never delivers again: the side is dead until a new stream is open. The
// supervisor sees the mark and asks for a reopen at once.
void notice_stream_end(LiveShared& shared, Source side, SideState& st) {
  if (st.end_reported) return;
  auto end = st.stream->ended();
  if (!end) return;
  st.end_reported = true;
  record_event(shared, side == Source::System ? "system-capture" : "mic-capture", "stream-ended", end->reason);
  const auto i = static_cast<std::size_t>(side);
  shared.server_gone[i].store(end->cause == platform::audio::EndCause::ServerGone);
  shared.stream_ended[i].store(true);
}

float rms(std::span<const float> x) {
  float sum = 0.0f;
  for (float v : x) sum += v * v;
  return std::sqrt(sum / static_cast<float>(std::max<std::size_t>(x.size(), 1)));
}

void meter(LiveShared& shared, Source s, float r) {
  float l = shared.level(s);
  if (l < r) l = r;
  else l = 0.96f * l + 0.04f * r;
  shared.store_level(s, l);
}

double seconds_since(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0.0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// Reopens one side's stream when the supervisor asked for it.
void handle_reopen(LiveShared& shared, audio_capture::CaptureBackend& backend, Source side, SideState& st) {
  auto i = static_cast<std::size_t>(side);
  if (!shared.reopen_requested[i].load()) return;
  if (shared.now_ms() < shared.reopen_not_before_ms[i].load()) return;
  const bool sys = side == Source::System;
  std::string id, name;
  // While the sound server is away there is nothing to open: the supervisor asks again once it
  // lists the device.
  if (shared.server_away.load()) return;
  {
    std::lock_guard<std::mutex> lk(shared.devices_mutex);
    if (sys ? shared.devices.system_missing : shared.devices.mic_missing) return;
    id = sys ? shared.devices.system_device_id : shared.devices.mic_device_id;
    name = sys ? shared.devices.system_device_name : shared.devices.mic_device_name;
  }
  const char* component = sys ? "system-capture" : "mic-capture";
  const char* key = sys ? "out-reopen" : "mic-reopen";
  const char* word = sys ? "audio output" : "microphone";

  // The heartbeat stands still while the sound server answers (or does not, within its
  // limits): the supervisor knows why.
  shared.reopen_busy_since_ms.store(shared.now_ms() + 1);
  auto opened = backend.open_stream(id, sys ? DeviceKind::Output : DeviceKind::Input);
  shared.reopen_busy_since_ms.store(0);
  std::string error;
  if (!opened) error = opened.error();
  if (!error.empty() && (shared.server_away.load() || !backend.server_answered())) {
    // The server went away, or stopped answering, while it was asked: not a failure of the
    // device, and no try spent. Nothing is tried again until the supervisor finds it answering.
    shared.server_away.store(true);
    record_event(shared, component, "reopen-failed", "the sound server does not answer: " + error);
    return;
  }
  if (!error.empty()) {
    std::uint64_t n = shared.reopen_attempts[i].fetch_add(1) + 1;
    std::uint64_t delay = std::min<std::uint64_t>(500ull << std::min<std::uint64_t>(n, 5), 15000);
    shared.reopen_not_before_ms[i].store(shared.now_ms() + delay);
    record_event(shared, component, "reopen-failed", "attempt " + std::to_string(n) + ": " + error);
    if (n <= 5) {
      set_notice(shared, key, 1, std::string("Reconnecting the ") + word + " \u201c" + name + "\u201d...", std::nullopt);
    } else {
      set_notice(shared, key, 2,
                 std::string("Could not reopen the ") + word + " \u201c" + name +
                     "\u201d after several tries. Check it in your sound settings; reconnecting it will be noticed.",
                 std::nullopt);
    }
    if (n >= 6) shared.reopen_requested[i].store(false);
    return;
  }
  // A rate the converter cannot take keeps the previous converter: the stream itself opened,
  // and dropping it would leave the side silent until the next request. The new stream is in
  // place (the old one closed) before the request is seen as done.
  if (auto r = ap::resample_to_48k(opened.value()->format().sample_rate)) st.input = std::move(r).value();
  publish_stream_counters(shared, side, st);  // what the old stream counted last is kept
  st.stream = std::move(opened).value();
  st.dropped_published = st.glitches_published = 0;
  st.channels = std::max<std::uint16_t>(st.stream->format().channels, 1);
  st.end_reported = false;
  shared.stream_ended[i].store(false);
  shared.server_gone[i].store(false);
  shared.reopen_attempts[i].store(0);
  {
    std::lock_guard<std::mutex> lk(shared.notices_mutex);
    remove_notice(shared.notices, key);
  }
  record_event(shared, component, "reopened", "stream reopened");
  shared.reopens[i].fetch_add(1);
  shared.reopen_requested[i].store(false);
}

void fail_setup(LiveShared& shared, const StartupSender& startup, LiveError err) {
  shared.audio_running.store(false);
  if (startup) {
    startup->send(vq::fail(err));
  } else {
    record_event(shared, "audio", "restart-failed", err.message());
  }
}

}  // namespace

void set_engine_factory(EngineFactory factory) { g_engine_factory.store(factory); }

void audio_worker_loop(SharedLive shared_ptr, LiveConfig config, audio_capture::SharedCaptureBackend backend,
                       std::shared_ptr<std::atomic<bool>> retire, StartupSender startup) {
  LiveShared& shared = *shared_ptr;
  std::array<SideState, 2> sides;
  SideState& sys = sides[0];
  SideState& mic = sides[1];

  // --- set-up ---
  std::string sys_id, mic_id;
  bool sys_missing = false;
  {
    std::lock_guard<std::mutex> lk(shared.devices_mutex);
    sys_id = shared.devices.system_device_id;
    mic_id = shared.devices.mic_device_id;
    sys_missing = shared.devices.system_missing;
  }
  if (sys_missing) {
    // No output to record yet (or any more): silence stands in until the supervisor adopts one
    // and asks for the reopen.
    sys.stream = std::make_unique<SilentMicStream>();
  } else {
    auto s = backend->open_stream(sys_id, DeviceKind::Output);
    if (!s) return fail_setup(shared, startup, LiveError::audio(s.error()));
    sys.stream = std::move(s).value();
  }
  if (config.use_mic) {
    auto s = backend->open_stream(mic_id, DeviceKind::Input);
    if (!s) return fail_setup(shared, startup, LiveError::audio(s.error()));
    mic.stream = std::move(s).value();
  } else {
    mic.stream = std::make_unique<SilentMicStream>();
  }
  for (auto* st : {&sys, &mic}) {
    auto r = ap::resample_to_48k(st->stream->format().sample_rate);
    if (!r) return fail_setup(shared, startup, LiveError::startup(r.error().message()));
    st->input = std::move(r).value();
  }
  dump::DumpPtr dump;
  if (config.dump_dir) {
    // A worker that replaces another opens the dump once the other has finished its files
    // (it was retired before this one started; a hung one is not waited for long).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (shared.audio_workers.load() > 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto d = dump::open_dump(*config.dump_dir);
    if (!d) return fail_setup(shared, startup, LiveError::startup(d.error()));
    dump = std::move(d).value();
  }
  for (auto* st : {&sys, &mic}) {
    auto r = ap::resample_to_16k();
    if (!r) return fail_setup(shared, startup, LiveError::startup(r.error().message()));
    st->to16k = std::move(r).value();
  }
  // Fresh streams: neither side is dead any more.
  for (auto& ended : shared.stream_ended) ended.store(false);
  for (auto& gone : shared.server_gone) gone.store(false);
  shared.audio_running.store(true);
  shared.audio_starts.fetch_add(1);
  if (startup) {
    startup->send(true);
    startup.reset();
  }

  for (auto* st : {&sys, &mic}) st->channels = std::max<std::uint16_t>(st->stream->format().channels, 1);
  FrameAligner aligner(config.align_latency_ms / 1000.0);
  EngineFactory ef = g_engine_factory.load();
  // The engine cleans the microphone of the system audio; tests may slot in their own.
  ap::FrameProcessor processor(config.noise_suppression,
                               ef ? ef(config.noise_suppression) : ap::make_engine(config.noise_suppression));
  std::vector<float> cleaned(kFrame, 0.0f);
  const std::vector<float> silence(kFrame, 0.0f);
  MicGate gate;
  bool previous_open = true;
  std::uint64_t processed = 0;
  std::uint64_t silent_run = 0;
  const std::uint64_t skip_frames = config.startup_skip_ms / 10;
  shared.mic_silent_ms.store(0);
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t overflow_published = 0;
  // Frame n of this worker lies at its start plus n x 10 ms on the session's timeline: the
  // recognisers stamp their lines from that, whichever audio worker (or recogniser worker) came
  // before.
  const std::uint64_t start_at16k =
      start > shared.started_at
          ? static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(start - shared.started_at).count()) *
                16 / 1000
          : 0;

  auto convert_and_feed = [&](Source side, SideState& st, const std::vector<float>& frame) {
    auto r = st.to16k->convert(frame);
    if (!r) {
      if (shared.resample_errors.fetch_add(1) == 0) {
        record_event(shared, "audio", "resample-error", r.error().message());
      }
      return;
    }
    feed_streamer(shared, side, std::move(r).value(), start_at16k + processed * 160);
  };

  // Moves every captured block into the frame clock.
  auto pull_blocks = [&] {
    const std::uint64_t t = shared.now_ms() + 1;
    for (std::size_t i = 0; i < 2; ++i) {
      SideState& st = sides[i];
      const Side side = i == 0 ? Side::System : Side::Mic;
      while (auto block = st.stream->try_next_block()) {
        (i == 0 ? shared.system_blocks : shared.mic_blocks).fetch_add(1);
        (i == 0 ? shared.system_last_block_ms : shared.mic_last_block_ms).store(t);
        auto mono = downmix_to_mono(block->samples, st.channels);
        auto r = st.input->push(mono);
        if (!r) {
          shared.resample_errors.fetch_add(1);
          continue;
        }
        aligner.push(side, r.value(), seconds_since(start, block->captured_at),
                     seconds_since(start, std::chrono::steady_clock::now()),
                     std::chrono::duration<double>(block->recounted).count());
      }
    }
  };
  // After a stall the backlog is caught up in batches: between them the worker shows it is
  // alive, takes the blocks that arrived meanwhile and can be stopped.
  constexpr std::size_t kCatchUpBatch = 100;

  // --- loop ---
  while (!shared.stop.load() && !retire->load()) {
    shared.heartbeat.fetch_add(1);
    handle_reopen(shared, *backend, Source::System, sys);
    handle_reopen(shared, *backend, Source::Mic, mic);
    pull_blocks();
    notice_stream_end(shared, Source::System, sys);
    notice_stream_end(shared, Source::Mic, mic);

    const double now_s = seconds_since(start, std::chrono::steady_clock::now());
    for (;;) {
      auto pairs = aligner.due_pairs(now_s, kCatchUpBatch);
      for (auto& [S, M] : pairs) {
        if (auto r = processor.process_frame(S, M, cleaned); !r) {
          shared.aec_failures.fetch_add(1);
          diag::warn(kTarget, "AEC failed on a frame; passing mic through", {{"error", r.error().message()}});
          std::copy(M.begin(), M.end(), cleaned.begin());
        }
        // System side: the recogniser gets the audio as captured, never the engine's output.
        const bool sys_muted = shared.system_muted.load();
        meter(shared, Source::System, sys_muted ? 0.0f : rms(S));
        convert_and_feed(Source::System, sys, sys_muted ? silence : S);

        bool open = true;
        if (config.mic_gate) {
          open = gate.step(S, M, cleaned);
          if (open != previous_open) {
            diag::info(kTarget, "mic gate",
                       {{"t", fmt("%.2fs", static_cast<double>(processed) * 480.0 / 48000.0)},
                        {"gate", open ? "open" : "closed"},
                        {"render_rms", fmt("%.5f", std::sqrt(gate.render_ms))},
                        {"raw_mic_rms", fmt("%.5f", std::sqrt(gate.raw_ms))},
                        {"cleaned_rms", fmt("%.5f", std::sqrt(gate.cleaned_ms))},
                        {"episode_age_frames", gate.episode_age}});
          }
          previous_open = open;
        }
        const bool mic_muted = shared.mic_muted.load();
        meter(shared, Source::Mic, mic_muted ? 0.0f : rms(cleaned));
        if (!mic_muted && config.use_mic) {
          float peak = 0.0f;
          for (float v : M) peak = std::max(peak, std::fabs(v));
          silent_run = peak < 0.00001f ? silent_run + 1 : 0;
        } else {
          silent_run = 0;
        }
        shared.mic_silent_ms.store(silent_run * 10);
        const bool send = processed >= skip_frames && open && !mic_muted;
        if (!send) shared.mic_frames_withheld.fetch_add(1);
        convert_and_feed(Source::Mic, mic, send ? cleaned : silence);
        if (dump) {
          dump::GateFigures figures;
          if (dump::traced_frame(processed)) {
            figures = {std::sqrt(gate.render_ms), std::sqrt(gate.raw_ms), std::sqrt(gate.cleaned_ms), gate.episode_age};
          }
          dump::write_dump_frame(*dump, processed, S, M, cleaned, send ? cleaned : silence, figures, open,
                                 processed < skip_frames);
        }
        shared.frames_processed.fetch_add(1);
        processed += 1;
      }
      if (pairs.size() < kCatchUpBatch || shared.stop.load() || retire->load()) break;
      shared.heartbeat.fetch_add(1);
      pull_blocks();
    }

    // Publish the clock's and the streams' counters.
    shared.system_gaps.store(aligner.queue(Side::System).gaps);
    shared.system_gap_samples.store(aligner.queue(Side::System).gap_samples);
    shared.system_underruns.store(aligner.queue(Side::System).underruns);
    shared.system_underrun_samples.store(aligner.queue(Side::System).underrun_samples);
    shared.mic_underruns.store(aligner.queue(Side::Mic).underruns);
    publish_stream_counters(shared, Source::System, sys);
    publish_stream_counters(shared, Source::Mic, mic);
    publish_stream_errors(shared, sys, mic);
    // Kept across workers: add what this worker counted since the last turn.
    const std::uint64_t overflow =
        aligner.queue(Side::System).overflow_samples + aligner.queue(Side::Mic).overflow_samples;
    shared.queue_overflow_samples.fetch_add(overflow - overflow_published);
    overflow_published = overflow;

    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The files stay readable whichever way the worker ends (stop, retired, or a failure).
  dump::finish_dump(std::move(dump));
}

}  // namespace app_core::live
