#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "meeting_detect/source.h"
#include "platform/utf8.h"

namespace meeting_detect {

namespace {

using Json = nlohmann::json;

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// A pid: a JSON integer from 0 to 2^32-1 written without fraction or exponent.
std::optional<std::uint32_t> pid_of(const Json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  const auto n = v.get<std::uint64_t>();
  if (n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::optional<Proc> proc_of(const Json& v) {
  const Json* pid = nullptr;
  const Json* exe = nullptr;
  if (v.is_object()) {
    auto p = v.find("pid");
    auto e = v.find("exe");
    if (p == v.end() || e == v.end()) return std::nullopt;
    pid = &*p;
    exe = &*e;
  } else if (v.is_array() && v.size() == 2) {
    pid = &v[0];
    exe = &v[1];
  } else {
    return std::nullopt;
  }
  auto n = pid_of(*pid);
  if (!n || !exe->is_string()) return std::nullopt;
  return Proc{*n, exe->get<std::string>()};
}

// A list converts as a whole: one element that does not fit empties it.
std::vector<Proc> procs_of(const Json* v) {
  std::vector<Proc> out;
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    auto p = proc_of(e);
    if (!p) return {};
    out.push_back(std::move(*p));
  }
  return out;
}

std::vector<std::string> titles_of(const Json* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The reader quotes what it read last, which may be most of a long file; the status shows only
// the end of it, nearest the failure.
std::string shorten_reader_message(std::string what) {
  constexpr std::string_view marker = "; last read: '";
  constexpr std::size_t kKeep = 60;
  const auto at = what.find(marker);
  if (at == std::string::npos) return what.size() > 512 ? what.substr(0, 512) : what;
  const std::size_t from = at + marker.size();
  std::string quoted = what.substr(from);
  if (!quoted.empty() && quoted.back() == '\'') quoted.pop_back();
  if (quoted.size() <= kKeep) return what;
  std::size_t start = quoted.size() - kKeep;
  while (start < quoted.size() && (static_cast<unsigned char>(quoted[start]) & 0xC0) == 0x80) ++start;
  return what.substr(0, from) + "\u2026" + quoted.substr(start) + "'";
}

}  // namespace

vq::Result<MeetingSnapshot, std::string> parse_snapshot(std::string_view text) {
  if (!platform::utf8::valid(text)) return vq::fail(std::string("stream did not contain valid UTF-8"));
  if (platform::utf8::trim_white_space(text, platform::utf8::Reading::Strict).empty()) return MeetingSnapshot{};
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.substr(0, bom.size()) == bom) text.remove_prefix(bom.size());
  Json value;
  try {
    value = Json::parse(text);
  } catch (const Json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 9: ..." without the tag;
    // also a number too large for any type ("number overflow parsing '4e999'").
    std::string what = e.what();
    if (auto at = what.find("] "); at != std::string::npos && what.rfind("[json.exception.", 0) == 0) what.erase(0, at + 2);
    return vq::fail(shorten_reader_message(std::move(what)));
  }
  MeetingSnapshot snap;
  if (value.is_array()) {
    snap.processes = procs_of(&value);
  } else if (value.is_object()) {
    auto p = value.find("processes");
    auto t = value.find("titles");
    snap.processes = procs_of(p == value.end() ? nullptr : &*p);
    snap.titles = titles_of(t == value.end() ? nullptr : &*t);
  }
  return snap;
}

vq::Result<MeetingSnapshot, std::string> read_snapshot_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      return vq::fail("The meeting snapshot file " + path.string() + " does not exist.");
    }
    return vq::fail(os_error_text(err));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return vq::fail(os_error_text(err));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_snapshot(text);
}

vq::Result<std::vector<Proc>, std::string> SnapshotFileSource::processes() {
  auto snap = read_snapshot_file(path_);
  if (!snap) return vq::fail(snap.error());
  return std::move(snap.value().processes);
}

std::vector<std::string> SnapshotFileSource::window_titles(std::span<const std::uint32_t>) {
  auto snap = read_snapshot_file(path_);
  if (!snap) return {};
  return std::move(snap.value().titles);
}

SystemActivitySource::SystemActivitySource(std::shared_ptr<platform::audio::Facility> audio,
                                           std::shared_ptr<platform::ProcessImages> images,
                                           std::shared_ptr<platform::WindowTitles> windows)
    : audio_(std::move(audio)), images_(std::move(images)), windows_(std::move(windows)) {}

vq::Result<std::vector<Proc>, std::string> SystemActivitySource::processes() {
  auto sessions = audio_->list_capture_sessions();
  if (!sessions) return vq::fail("Could not list capture devices: " + sessions.error());
  std::vector<Proc> out;
  std::set<std::uint32_t> seen;
  for (const auto& s : sessions.value()) {
    // A paused stream, a loopback of an output, or a stream without a process says nothing
    // about the microphone being in use.
    if (!s.active || s.from_monitor || !s.process_id || *s.process_id == 0) continue;
    if (!seen.insert(*s.process_id).second) continue;
    std::optional<std::string> exe = images_->image_path(*s.process_id);
    // A sandboxed client's pid may not be visible here; its own binary name still names it.
    if (!exe && !s.process_binary.empty()) exe = s.process_binary;
    if (!exe) continue;
    out.push_back({*s.process_id, std::move(*exe)});
  }
  return out;
}

std::vector<std::string> SystemActivitySource::window_titles(std::span<const std::uint32_t> recorders) {
  // The recorders and, up their lines of parents, the processes of the same application. A
  // parent of another program (the terminal or desktop that started the browser) is not its.
  std::set<std::uint32_t> owners;
  for (const std::uint32_t pid : recorders) {
    owners.insert(pid);
    const auto image = images_->image_path(pid);
    const KnownApp* app = image ? app_for_exe(*image) : nullptr;
    if (!app) continue;
    std::uint32_t at = pid;
    for (int depth = 0; depth < 64; ++depth) {
      const auto up = images_->parent(at);
      if (!up || *up <= 1 || owners.count(*up)) break;
      const auto up_image = images_->image_path(*up);
      if (!up_image || app_for_exe(*up_image) != app) break;
      owners.insert(*up);
      at = *up;
    }
  }
  const std::vector<platform::WindowTitle> windows = windows_->visible_windows();
  std::vector<std::string> theirs, unsaid;
  for (const auto& w : windows) {
    if (!w.pid) unsaid.push_back(w.title);
    else if (owners.count(*w.pid)) theirs.push_back(w.title);
  }
  return theirs.empty() ? unsaid : theirs;
}

vq::Result<SourcePtr, std::string> open_system_source() {
  return SourcePtr(std::make_unique<SystemActivitySource>(platform::audio::make_pulse_facility("Velquin meeting detection"),
                                                          platform::system_process_images(), platform::x11_window_titles()));
}

SourceFactory make_source_factory(std::optional<std::filesystem::path> snapshot_path) {
  if (snapshot_path) {
    return [path = *snapshot_path]() -> vq::Result<SourcePtr, std::string> {
      return SourcePtr(std::make_unique<SnapshotFileSource>(path));
    };
  }
  return [] { return open_system_source(); };
}

}  // namespace meeting_detect
