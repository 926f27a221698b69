// velquin-dev devices | capture | live: the audio devices, one capture stream, and a live
// pipeline session printing its transcript lines.
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_core/dump.h"
#include "app_core/live.h"
#include "audio_capture/devices.h"
#include "commands.h"
#include "settings/keystore.h"
#include "settings/settings.h"
#include "transcription/factory.h"
#include "transcription/transcript_line.h"

namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Builds one entry of the devices listing. The format key is present in either case, as an object
// or as null, so a reader of the JSON need not test for it.
ordered_json device_json(const audio_capture::DeviceInfo& d) {
  ordered_json j;
  j["id"] = d.id;
  j["name"] = d.name;
  j["kind"] = platform::audio::kind_name(d.kind);
  j["is_default"] = d.is_default;
  if (d.format) {
    j["format"] = {{"sample_rate", d.format->sample_rate},
                   {"channels", d.format->channels},
                   {"sample_format", d.format->sample_format}};
  } else {
    j["format"] = nullptr;
  }
  return j;
}

// "--name value" options; flags take no value.
struct Options {
  // Keyed by the option as typed, dashes included. An option given twice keeps its last value.
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  // Empty means that parsing succeeded. Callers check it first, because on an error the other two
  // members hold only what was read before it.
  std::string error;
};

// Each command passes its own sets of accepted names, and the first argument that fits neither
// set, or lacks its value, stops the parse with an error text.
Options parse(const std::vector<std::string>& args, const std::set<std::string>& with_value,
              const std::set<std::string>& flags) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The argument after such an option is taken as its value whatever it looks like, so a value
    // may itself begin with dashes.
    if (with_value.count(args[i])) {
      if (i + 1 >= args.size()) {
        o.error = "missing value for " + args[i];
        return o;
      }
      o.values[args[i]] = args[i + 1];
      ++i;
    } else if (flags.count(args[i])) {
      o.flags.insert(args[i]);
    } else {
      o.error = "unknown argument '" + args[i] + "'";
      return o;
    }
  }
  return o;
}

// Gives the fallback when --seconds is absent and nullopt when it is present but unusable, so
// callers can tell a default from a bad value.
std::optional<double> seconds_arg(const Options& o, double fallback) {
  auto it = o.values.find("--seconds");
  if (it == o.values.end()) return fallback;
  char* end = nullptr;
  double v = std::strtod(it->second.c_str(), &end);
  // *end refuses trailing text such as "5s". Writing !(v > 0) instead of v <= 0 also refuses NaN,
  // and an empty string, which strtod turns into 0. The upper limit is one day and refuses
  // infinity too.
  if (!end || *end || !(v > 0) || v > 86400) return std::nullopt;
  return v;
}

int cmd_devices(const std::vector<std::string>& args) {
  if (!args.empty()) return velquin_dev::fail("usage: velquin-dev devices");
  auto backend = audio_capture::make_system_backend();
  auto list = backend->list_devices();
  if (!list) return velquin_dev::fail(list.error());
  ordered_json arr = ordered_json::array();
  for (const auto& d : list.value()) arr.push_back(device_json(d));
  velquin_dev::print_json_line(arr.dump());
  return 0;
}

// Set by SIGINT and SIGTERM: a capture or a live session ends early (and still reports).
std::atomic<bool> g_interrupted{false};

// Opens one stream, waits for its first block, then polls it for the requested time and prints a
// single JSON summary. The samples are only counted and measured for their peak; none are kept.
int cmd_capture(const std::vector<std::string>& args) {
  auto o = parse(args, {"--kind", "--seconds", "--device"}, {});
  if (!o.error.empty()) return velquin_dev::fail(o.error);
  // A missing --kind becomes an empty string and is refused by the check that follows, so the
  // option is mandatory.
  std::string kind_text = o.values.count("--kind") ? o.values["--kind"] : "";
  if (kind_text != "output" && kind_text != "input") return velquin_dev::fail("--kind must be output or input");
  auto seconds = seconds_arg(o, 2.0);
  if (!seconds) return velquin_dev::fail("--seconds must be a positive number");
  auto kind = kind_text == "output" ? audio_capture::DeviceKind::Output : audio_capture::DeviceKind::Input;
  auto backend = audio_capture::make_system_backend();
  std::string id;
  if (o.values.count("--device")) {
    id = o.values["--device"];
  } else {
    // Without --device the choice is left to pick_capture_device, the devices being listed only
    // for that. A given ID goes to open_stream as it is.
    auto list = backend->list_devices();
    if (!list) return velquin_dev::fail(list.error());
    auto d = app_core::live::pick_capture_device(list.value(), kind, std::nullopt);
    if (!d) return velquin_dev::fail(d.error().message());
    id = d.value().id;
  }
  auto stream = backend->open_stream(id, kind);
  if (!stream) return velquin_dev::fail(stream.error());
  // Refers to the object held by stream, which therefore has to stay alive until the summary has
  // been read from it.
  auto& s = *stream.value();
  // The handlers do nothing but set an atomic flag, as little else is allowed in a signal handler;
  // the loops below poll it. They are installed once the stream is open, so an interrupt before
  // that still ends the process in the default way.
  std::signal(SIGINT, [](int) { g_interrupted.store(true); });
  std::signal(SIGTERM, [](int) { g_interrupted.store(true); });
  std::uint64_t blocks = 0, samples = 0;
  float peak = 0.0f;
  // Stays empty when no meter reading arrives, which the summary shows as null, distinct from a
  // measured peak of 0.
  std::optional<float> meter;
  // Used by both loops, so blocks that arrive while waiting for the stream count in the totals and
  // the peak too.
  const auto take = [&](const audio_capture::CaptureBlock& b) {
    ++blocks;
    samples += b.samples.size();
    for (float v : b.samples) peak = std::max(peak, std::fabs(v));
  };
  // Recording starts once audio flows, not when the stream is open: PipeWire opens a stream
  // before the session manager has linked it, which can take seconds on a busy machine (a debug
  // build can take as long to get here). Whoever plays something to be recorded waits for this
  // line. A device delivers blocks, of silence too, as soon as it is linked; one that delivers
  // none within 10 s is recorded from then on all the same.
  const auto linked_by = std::chrono::steady_clock::now() + 10s;
  while (blocks == 0 && std::chrono::steady_clock::now() < linked_by && !g_interrupted.load()) {
    while (auto b = s.try_next_block()) take(*b);
    // Sleeps only while nothing has arrived, so the first block ends the wait without a further
    // delay.
    if (blocks == 0) std::this_thread::sleep_for(5ms);
  }
  std::fprintf(stderr, "recording %s for %g s\n", id.c_str(), *seconds);
  std::fflush(stderr);
  // The time is counted from here and not from the opening of the stream, so waiting for the first
  // block does not shorten the recording.
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(*seconds);
  while (std::chrono::steady_clock::now() < end && !g_interrupted.load()) {
    while (auto b = s.try_next_block()) take(*b);
    // Only an output device is asked for its own meter. Its highest reading is reported next to
    // the peak computed from the captured samples, so the two can be compared.
    if (kind == audio_capture::DeviceKind::Output) {
      if (auto m = backend->output_peak(id)) meter = std::max(meter.value_or(0.0f), *m);
    }
    std::this_thread::sleep_for(5ms);
  }
  ordered_json j;
  j["device"] = id;
  j["kind"] = platform::audio::kind_name(kind);
  j["blocks"] = blocks;
  j["rate"] = s.format().sample_rate;
  j["channels"] = s.format().channels;
  // samples counts the values of all channels together: 96000 of them on 2 channels are 48000
  // frames. The test avoids a division by zero when the format has no channels.
  j["frames"] = s.format().channels ? samples / s.format().channels : 0;
  j["peak"] = peak;
  j["output_peak"] = meter ? ordered_json(*meter) : ordered_json(nullptr);
  j["dropped"] = s.dropped_count();
  j["errors"] = s.error_count();
  j["glitches"] = s.glitch_count();
  velquin_dev::print_json_line(j.dump());
  return 0;
}

// The factory of the active transcription profile, with its key from the key store; the key
// (when there is one) goes to `secrets`, to be kept out of everything the session reports.
vq::Result<transcription::SharedTranscriberFactory, std::string> active_profile_factory(std::vector<std::string>& secrets) {
  // The application's resolution: CVL_SETTINGS when set, else the default place.
  auto path = settings::resolve_settings_path();
  if (!path) return vq::fail(path.error());
  auto s = settings::load_settings(path.value());
  if (!s) return vq::fail(s.error().message());
  if (!s.value().active_transcription) return vq::fail(std::string("no active transcription profile"));
  for (const auto& p : s.value().profiles) {
    // The first profile with the active ID decides the result, as the loop body returns for it;
    // the failure after the loop is reached only when none matches.
    if (p.id != *s.value().active_transcription) continue;
    std::shared_ptr<const settings::KeySource> keys;
    // The key store is opened only for a profile that uses a key, so one without a key works even
    // where the store cannot be opened.
    if (p.uses_api_key) {
      auto store = settings::open_key_store();
      if (!store) return vq::fail(store.error().message());
      keys = std::make_shared<settings::KeyStore>(std::move(store).value());
      // A key that is absent or cannot be read is not an error at this point: it only adds nothing
      // to secrets, and the factory is still made.
      if (auto key = keys->get_api_key(p.id); key.ok() && key.value()) secrets.push_back(*key.value());
    } else {
      keys = std::make_shared<settings::MemoryKeys>();
    }
    return transcription::make_profile_factory(p, keys);
  }
  return vq::fail("active transcription profile '" + *s.value().active_transcription + "' not found");
}

// Builds the configuration, starts the pipeline and prints JSON lines in this order: the start,
// then transcript and health lines while it runs, then events, remaining transcript lines,
// statistics and the dump's files.
int cmd_live(const std::vector<std::string>& args) {
  auto o = parse(args, {"--seconds", "--whisper", "--language", "--output", "--input", "--dump"}, {"--no-mic"});
  if (!o.error.empty()) return velquin_dev::fail(o.error);
  auto seconds = seconds_arg(o, 10.0);
  if (!seconds) return velquin_dev::fail("--seconds must be a positive number");
  app_core::live::LiveConfig cfg = app_core::live::default_live_config();
  // CVL_NO_MIC counts by being set, whatever its value, even an empty one.
  cfg.use_mic = !o.flags.count("--no-mic") && !std::getenv("CVL_NO_MIC");
  if (o.values.count("--output")) cfg.output_device = o.values["--output"];
  if (o.values.count("--input")) cfg.input_device = o.values["--input"];
  if (o.values.count("--dump")) {
    // An empty folder would make the dump's file names resolve against the working directory.
    if (o.values["--dump"].empty()) return velquin_dev::fail("--dump needs a folder");
    cfg.dump_dir = std::filesystem::path(o.values["--dump"]);
  }
  std::optional<std::string> language;
  if (o.values.count("--language")) language = o.values["--language"];
  if (o.values.count("--whisper")) {
    // The Whisper factory needs some language, hence "en" by default; cfg.language is changed only
    // when --language was given.
    cfg.transcriber_factory = transcription::make_whisper_factory(o.values["--whisper"], language.value_or("en"));
  } else {
    // Fills cfg.secrets as well, so it has to run before cfg is handed to start_live_pipeline.
    auto f = active_profile_factory(cfg.secrets);
    if (!f) return velquin_dev::fail(f.error());
    cfg.transcriber_factory = f.value();
  }
  if (language) cfg.language = language;

  // Shared with the pipeline: it is read here while the session runs and once more after the stop.
  auto lines = std::make_shared<app_core::live::LineChannel>();
  auto started = app_core::live::start_live_pipeline(cfg, lines, audio_capture::make_system_backend());
  if (!started) return velquin_dev::fail(started.error().message());
  auto pipeline = std::move(started).value();
  {
    ordered_json j;
    j["started"] = {{"system_device", pipeline.system_device_name}, {"mic_device", pipeline.mic_device_name}};
    velquin_dev::print_json_line(j.dump());
  }
  std::signal(SIGINT, [](int) { g_interrupted.store(true); });
  std::signal(SIGTERM, [](int) { g_interrupted.store(true); });
  auto print_segment = [](const transcription::streamer::TranscriptSegment& seg) {
    ordered_json j;
    j["line"] = transcription::to_json(transcription::line_from_segment(seg, 0));
    velquin_dev::print_json_line(j.dump());
  };
  // What the user would see of the pipeline's health, each time it changes.
  std::optional<app_core::live::NoticeSummary> shown;
  // The first call always prints, because shown is still empty. After that a line appears only
  // when the text, the worst state or the number of recoveries differs from the last one printed.
  auto print_health = [&] {
    auto sum = app_core::live::live_notice_summary(pipeline);
    if (shown && shown->text == sum.text && shown->worst == sum.worst && shown->recoveries == sum.recoveries) return;
    shown = sum;
    ordered_json j;
    // A worst of 2 or more reads as failed, 1 as recovering and anything lower as ok.
    j["health"] = {{"state", sum.worst >= 2 ? "failed" : sum.worst == 1 ? "recovering" : "ok"},
                   {"message", sum.text},
                   {"recoveries", sum.recoveries}};
    velquin_dev::print_json_line(j.dump());
  };
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(*seconds);
  while (std::chrono::steady_clock::now() < end && !g_interrupted.load()) {
    // The timed receive also paces the loop: it waits up to 50 ms for a segment, so health, the
    // deadline and the interrupt flag are checked regularly even in silence.
    if (auto seg = lines->recv_for(50ms)) print_segment(*seg);
    print_health();
  }
  // Keeps the shared state reachable, since pipeline is moved away by the stop and the overflow
  // counter is read after it.
  auto shared = pipeline.shared;
  // Has to come before the stop, which consumes the pipeline that the snapshot is taken from.
  const auto events = app_core::live::live_event_ring_snapshot(pipeline);
  auto st = app_core::live::stop_live_pipeline(std::move(pipeline));
  for (const auto& e : events) {
    ordered_json j;
    j["event"] = {{"t_ms", e.t_ms}, {"component", e.component}, {"event", e.kind}, {"detail", e.detail}};
    velquin_dev::print_json_line(j.dump());
  }
  while (auto seg = lines->try_recv()) print_segment(*seg);  // what the workers finished at stop
  ordered_json j;
  // A nested list of name and value pairs becomes a JSON object, so all counters sit under the one
  // key "stats".
  j["stats"] = {{"seconds", st.seconds},
                {"system_gaps", st.system_gaps},
                {"system_gap_seconds", st.system_gap_seconds},
                {"system_underruns", st.system_underruns},
                {"mic_underruns", st.mic_underruns},
                {"system_blocks_dropped", st.system_blocks_dropped},
                {"mic_blocks_dropped", st.mic_blocks_dropped},
                {"stream_errors", st.stream_errors},
                {"stream_glitches", st.stream_glitches},
                {"aec_failures", st.aec_failures},
                {"stt_errors", st.stt_errors},
                {"mic_withheld_seconds", st.mic_withheld_seconds},
                {"resample_errors", st.resample_errors},
                {"frames_not_delivered", st.frames_not_delivered},
                {"recoveries", st.recoveries},
                {"queue_overflow_samples", shared->queue_overflow_samples.load()}};
  velquin_dev::print_json_line(j.dump());
  if (cfg.dump_dir) {
    // The dump is complete once the audio worker has ended (it finishes the files on its way out).
    ordered_json d;
    d["dump"] = {{"folder", cfg.dump_dir->string()}, {"files", ordered_json::array()}};
    for (const char* name : app_core::dump::kDumpFiles) {
      std::error_code ec;
      auto size = std::filesystem::file_size(*cfg.dump_dir / name, ec);
      // The error_code overload does not throw, so a file that is missing or unreadable is listed
      // with 0 bytes and the listing goes on.
      d["dump"]["files"].push_back({{"name", name}, {"bytes", ec ? 0 : size}});
    }
    velquin_dev::print_json_line(d.dump());
  }
  // Comes after the last printed line, so waiting for threads does not hold back the report.
  app_core::live::join_released_threads(3000ms);
  return 0;
}

// These objects register the three commands during static initialisation. The usage texts are
// written by hand, so an option added to a command's parse call has to be added here too.
velquin_dev::Registrar r_devices("devices", "devices", cmd_devices);
velquin_dev::Registrar r_capture("capture", "capture --kind output|input [--seconds N] [--device ID]", cmd_capture);
velquin_dev::Registrar r_live("live",
                              "live [--seconds N] [--no-mic] [--whisper URL] [--language CODE] [--output ID] [--input ID] "
                              "[--dump DIR]",
                              cmd_live);

}  // namespace
