// Audio device facility: lists output and input endpoints, records from an endpoint (an output
// is recorded by loopback), reads an output's current peak level and lists the applications
// that hold a capture stream. The Linux backend speaks to a PulseAudio server (also PipeWire's
// PulseAudio server); the fake serves unit tests with scripted devices and fed samples.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.h"

namespace platform::audio {

// Output = 0 (a playback endpoint, recorded by loopback), Input = 1 (a microphone).
enum class DeviceKind : std::uint8_t { Output = 0, Input = 1 };

// "Output" or "Input".
const char* kind_name(DeviceKind kind);

// The word before the colon of every device id of the Linux backend ("pulse:<name>").
inline constexpr const char* kHostWord = "pulse";

struct FormatInfo {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  // "I16", "I24", "I32", "F32", "U8", ...
  std::string sample_format;

  bool operator==(const FormatInfo&) const = default;
};

// "FormatInfo { sample_rate: 48000, channels: 2, sample_format: \"F32\" }"
std::string format_display(const FormatInfo& f);

struct DeviceInfo {
  std::string id;    // "pulse:<sink or source name>"
  std::string name;  // description shown to the user, "<unknown>" when the server gives none
  std::optional<FormatInfo> format;
  DeviceKind kind = DeviceKind::Output;
  bool is_default = false;
  // The sound server's stand-in output while it has no real one ("auto_null", "Dummy Output":
  // PulseAudio's always-sink, and WirePlumber's while PipeWire's devices come back after a
  // restart). Listed, but never a default worth following.
  bool placeholder = false;

  bool operator==(const DeviceInfo&) const = default;
};

// One application's capture stream on an input (for meeting detection). Streams owned by a
// server module (no client, e.g. a remapped source's feed) are not listed.
struct CaptureSession {
  std::uint32_t index = 0;
  std::string application_name;
  std::optional<std::uint32_t> process_id;
  std::string process_binary;
  std::string source_name;
  // The stream is recording: not paused (corked) by its application, and linked to a source
  // (PipeWire lists a stream a moment before it is).
  bool active = true;
  // The source is the monitor of an output (a loopback), not a microphone.
  bool from_monitor = false;
};

// What open_capture finds out before recording: the endpoint's name and the format in which
// its samples will be delivered.
struct CaptureTarget {
  std::string device_name;
  FormatInfo format;
};

// Why a recording ended for good.
enum class EndCause : std::uint8_t {
  // The server ended the stream while it stayed (the device was removed, the stream killed).
  Ended = 0,
  // The connection to the sound server was lost (it crashed, restarted, or was stopped).
  ServerGone = 1,
  // The server moved the stream to another device than the one asked for; nothing recorded
  // there is delivered, and the stream is disconnected from it at once.
  Moved = 2,
};

// Called on the facility's thread; must not block.
struct CaptureCallbacks {
  // Interleaved samples in the delivered format (see CaptureTarget::format).
  std::function<void(const void* data, std::size_t bytes)> on_data;
  // A problem reported while recording; the text contains "underrun or overrun" for glitches.
  std::function<void(const std::string& text)> on_error;
  // The recording has ended for good (the server went away, the device was removed, the
  // stream was moved elsewhere): nothing more will arrive. Called at most once; without it the
  // end goes to on_error.
  std::function<void(const std::string& text, EndCause cause)> on_end;
};

// A running recording; destroying it stops the recording, after which no callback runs.
class Capture {
 public:
  virtual ~Capture() = default;
};

class Facility {
 public:
  virtual ~Facility() = default;
  // Outputs first, then inputs; each direction in the server's order.
  virtual vq::Result<std::vector<DeviceInfo>, std::string> list_devices() = 0;
  // Resolves a device id ("host:name", host compared without regard to case) for recording.
  virtual vq::Result<CaptureTarget, std::string> probe_capture(const std::string& id, DeviceKind kind) = 0;
  // Starts recording what probe_capture found, on that device and no other: the server may not
  // move the recording (a move ends it, EndCause::Moved), and a recording the server connects
  // elsewhere fails to start. Callbacks may run before this returns.
  virtual vq::Result<std::unique_ptr<Capture>, std::string> start_capture(const std::string& id, DeviceKind kind,
                                                                          CaptureCallbacks callbacks) = 0;
  // Current peak level (0..1) of an output, or nothing when it cannot be read (yet).
  virtual std::optional<float> output_peak(const std::string& id) = 0;
  virtual vq::Result<std::vector<CaptureSession>, std::string> list_capture_sessions() = 0;
  // Whether the sound server answered the latest request made to it: false after one it could
  // not be reached for (not running, connection lost) or left unanswered past its time limit
  // (frozen, swapping), which is the server's absence rather than a device's failure.
  virtual bool server_answered() const { return true; }
};

// Marks an output the default where the server named none that is listed: PipeWire's
// pipewire-pulse names "@DEFAULT_SINK@" while its session manager has chosen no output (it can
// lose the choice when the only output is replaced), and a server may name one just removed.
// Its sounds still play on what it has, so the first real output stands for the default; the
// stand-in output never does. Microphones are left as named: recording one the user did not
// choose is not done on a guess.
void settle_default_output(std::vector<DeviceInfo>& devices);

// Splits "host:name"; errors name the expected form or the unsupported host.
vq::Result<std::string, std::string> split_device_id(const std::string& id);

// The PulseAudio backend: one connection and one event-loop thread per facility, shared by all
// its recordings. Never starts a server. Connects on first use and again after the server went
// away. `client_name` is the application name the server shows.
std::shared_ptr<Facility> make_pulse_facility(std::string client_name = "Velquin");

// In-memory facility for tests: scripted devices, samples pushed by the test, injected errors,
// stalls, removal and peak values.
class FakeFacility : public Facility {
 public:
  FakeFacility();
  ~FakeFacility() override;

  void set_devices(std::vector<DeviceInfo> devices);
  void set_list_error(std::optional<std::string> text);
  // Runs once on the next listing, after the list was taken and before it is returned: what
  // happens while the server's answer is on its way (the server going away meanwhile).
  void set_after_list(std::function<void()> hook);
  void set_open_error(const std::string& id, std::optional<std::string> text);
  void set_peak(const std::string& id, std::optional<float> peak);
  // Delivered format of recordings of this device; default: the device's own format.
  void set_delivered_format(const std::string& id, FormatInfo format);
  // Removes a device from the list; its recordings end ("stream ended: the device was removed").
  void remove_device(const std::string& id);
  // The server moving the device's recordings to another device: they end with
  // EndCause::Moved ("stream ended: the sound server moved it to <to>").
  void move_recordings(const std::string& id, const std::string& to);
  // The sound server going away (false) and coming back (true): every recording ends
  // ("stream ended: Connection terminated") and, while it is away, listing and opening fail
  // with "Connection refused". The devices are kept for its return.
  void set_server_running(bool running);
  // The sound server frozen (true) and going on again (false): while frozen it keeps every
  // recording open but delivers nothing, its peak levels are not read, and listing and opening
  // fail with "PulseAudio did not answer in time".
  void set_server_frozen(bool frozen);
  // Ends every open recording of the device for good, the device staying in the list.
  void end_recordings(const std::string& id, const std::string& text, EndCause cause = EndCause::Ended);
  // While stalled, a device's recordings deliver nothing (pushed samples are discarded).
  void set_stalled(const std::string& id, bool stalled);

  // Delivers raw bytes to every open recording of the device.
  void push_bytes(const std::string& id, const void* data, std::size_t bytes);
  // Delivers float samples, converted to the delivered format (F32 or I16).
  void push(const std::string& id, const std::vector<float>& interleaved);
  void report_error(const std::string& id, const std::string& text);
  // Plays interleaved samples in real time on a thread (one block per `block_ms`), looping when
  // `loop` is set; replaces an earlier playback of that device. stop_playback ends it.
  void play(const std::string& id, std::vector<float> interleaved, std::uint32_t block_ms = 10, bool loop = false);
  void stop_playback(const std::string& id);
  // Number of recordings currently open on the device.
  std::size_t open_count(const std::string& id) const;

  vq::Result<std::vector<DeviceInfo>, std::string> list_devices() override;
  vq::Result<CaptureTarget, std::string> probe_capture(const std::string& id, DeviceKind kind) override;
  vq::Result<std::unique_ptr<Capture>, std::string> start_capture(const std::string& id, DeviceKind kind,
                                                                  CaptureCallbacks callbacks) override;
  std::optional<float> output_peak(const std::string& id) override;
  vq::Result<std::vector<CaptureSession>, std::string> list_capture_sessions() override;
  void set_capture_sessions(std::vector<CaptureSession> sessions);
  bool server_answered() const override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::audio
