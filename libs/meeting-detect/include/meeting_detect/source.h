// Where the detector looks: an activity source answers which processes hold an active capture
// stream on a microphone and, on demand, which titles the visible windows show. The system
// source asks the sound server, /proc and the X server; the snapshot-file source reads both
// lists from a JSON file, so the detector and the page can be driven without meeting software.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "meeting_detect/apps.h"
#include "platform/audio.h"
#include "platform/process_image.h"
#include "platform/result.h"
#include "platform/window_titles.h"

namespace meeting_detect {

class ActivitySource {
 public:
  virtual ~ActivitySource() = default;
  // The processes holding an active capture stream, each once, in the source's order.
  virtual vq::Result<std::vector<Proc>, std::string> processes() = 0;
  // Titles of the visible top-level windows that belong to the recording processes `recorders`
  // (where the desktop says which windows those are); never fails (an empty list at worst).
  virtual std::vector<std::string> window_titles(std::span<const std::uint32_t> recorders) = 0;
};

using SourcePtr = std::unique_ptr<ActivitySource>;
// Opens a new source or fails with the text the detector shows; called on the detector thread.
using SourceFactory = std::function<vq::Result<SourcePtr, std::string>()>;

struct MeetingSnapshot {
  std::vector<Proc> processes;
  std::vector<std::string> titles;
};

// Reads and parses the snapshot file. A missing file is an error (it would otherwise look like
// "no meeting" while the real probe is off), as are unreadable files and text that is not JSON.
vq::Result<MeetingSnapshot, std::string> read_snapshot_file(const std::filesystem::path& path);
// The parse alone (the file's text, byte order marks allowed).
vq::Result<MeetingSnapshot, std::string> parse_snapshot(std::string_view text);

class SnapshotFileSource : public ActivitySource {
 public:
  explicit SnapshotFileSource(std::filesystem::path path) : path_(std::move(path)) {}
  vq::Result<std::vector<Proc>, std::string> processes() override;
  // The file's titles say no owner: all of them, whatever the recorders.
  std::vector<std::string> window_titles(std::span<const std::uint32_t> recorders) override;

 private:
  std::filesystem::path path_;
};

// The system probe: the sound server's capture streams on microphones (not monitors of
// outputs), not paused, owned by a client with a process id; each process once, with the path
// of its executable image (the client's own binary name when /proc cannot tell).
class SystemActivitySource : public ActivitySource {
 public:
  SystemActivitySource(std::shared_ptr<platform::audio::Facility> audio, std::shared_ptr<platform::ProcessImages> images,
                       std::shared_ptr<platform::WindowTitles> windows);
  vq::Result<std::vector<Proc>, std::string> processes() override;
  // The titles of the windows owned by a recorder or by the processes of the same application
  // that started it (a browser records in a child process; its windows belong to the main one).
  // When no window says it is theirs, the windows that say no owner at all; never a window that
  // says it belongs to another process.
  std::vector<std::string> window_titles(std::span<const std::uint32_t> recorders) override;

 private:
  std::shared_ptr<platform::audio::Facility> audio_;
  std::shared_ptr<platform::ProcessImages> images_;
  std::shared_ptr<platform::WindowTitles> windows_;
};

// The system source over the sound server, /proc and the X display of $DISPLAY.
vq::Result<SourcePtr, std::string> open_system_source();

// A snapshot-file source when a path is given, the system source otherwise.
SourceFactory make_source_factory(std::optional<std::filesystem::path> snapshot_path);

}  // namespace meeting_detect
