/*
 * Records the audio of a live session for diagnosis: four 48 kHz mono float WAV files, and a CSV
 * trace of what the microphone gate decided. The folder and files are made once by open_dump, the
 * audio worker then hands over each processed frame through write_dump_frame, and releasing the
 * DumpPtr closes everything. The first write error sets a flag that turns later frames into
 * no-ops, so the worker keeps running. There is no lock, so one thread at a time may use a dump.
 */
#include "app_core/dump.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "platform/events.h"
#include "platform/files.h"

namespace app_core::dump {

namespace {

struct SndCloser {
  void operator()(SNDFILE* f) const {
    if (f) sf_close(f);  // writes the final lengths into the header
  }
};
using Snd = std::unique_ptr<SNDFILE, SndCloser>;

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

// A null f is allowed: libsndfile then describes the last failed open.
std::string wav_error(SNDFILE* f) { return std::string("wav error: ") + sf_strerror(f); }

}  // namespace

class Dump {
 public:
  std::unique_ptr<std::FILE, FileCloser> csv;
  std::array<char, 8192> csv_buffer{};
  std::array<Snd, 4> wav;  // system, mic_raw, mic_clean, mic_sent
  bool failed = false;

  void finish() {
    if (csv) std::fflush(csv.get());  // a failure here is ignored: the file holds what was written
    for (auto& w : wav) w.reset();
    // Closed here, not left to the member destructors: csv_buffer is declared after csv, so it
    // would end first while fclose still uses it.
    csv.reset();
  }
};

void DumpDeleter::operator()(Dump* d) const {
  if (!d) return;
  d->finish();
  delete d;
}

bool dump_failed(const Dump& dump) { return dump.failed; }

namespace {

// A dump file, new or emptied, for the user alone (it holds the meeting's audio); one an
// earlier run left readable to others is closed to them.
int open_private(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  struct stat st {};
  // The 0600 above counts only for a file that open creates. An existing one of ours with mode
  // 0644 has 0644 & 077 = 044, so it is cut to 0600.
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::fchmod(fd, st.st_mode & 07700);
  return fd;
}

}  // namespace

vq::Result<DumpPtr, std::string> open_dump(const std::filesystem::path& folder) {
  if (auto made = platform::files::create_private_folders(folder); !made.ok()) return vq::fail(made.error());
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    return vq::fail(folder.string() + ": " + std::generic_category().message(ENOTDIR));
  }

  DumpPtr d(new Dump());
  const int csv_fd = open_private(folder / "gate_trace.csv");
  std::FILE* f = csv_fd >= 0 ? ::fdopen(csv_fd, "w") : nullptr;
  if (!f) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    if (csv_fd >= 0) ::close(csv_fd);
    return vq::fail(std::string(std::strerror(err)));
  }
  d->csv.reset(f);
  // Must precede any output on the stream. Rows reach the file when the buffer fills or at finish.
  std::setvbuf(f, d->csv_buffer.data(), _IOFBF, d->csv_buffer.size());
  std::fputs(kGateTraceHeader, f);
  std::fputc('\n', f);

  const char* names[4] = {"system.wav", "mic_raw.wav", "mic_clean.wav", "mic_sent.wav"};
  for (std::size_t i = 0; i < 4; ++i) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    const int fd = open_private(folder / names[i]);
    if (fd < 0) return vq::fail((folder / names[i]).string() + ": " + std::strerror(errno));
    SNDFILE* w = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);  // closes the descriptor also when it fails
    if (!w) return vq::fail(wav_error(nullptr));  // the files made so far are closed, valid and empty
    d->wav[i].reset(w);
  }
  return d;
}

std::string gate_trace_row(std::uint64_t frame_index, const GateFigures& g, double sent_rms, bool gate_open,
                           bool startup_skip) {
  // Frames are 480 samples, so frame 250 is stamped 250 x 480 / 48000 = 2.50 s.
  char buf[256];
  std::snprintf(buf, sizeof buf, "%.2f,%.5f,%.5f,%.5f,%.5f,%d,%d,%u",
                static_cast<double>(frame_index) * 480.0 / 48000.0, g.render_rms, g.raw_mic_rms, g.cleaned_rms,
                sent_rms, gate_open ? 1 : 0, startup_skip ? 1 : 0, g.episode_age);
  return buf;
}

void write_dump_frame(Dump& d, std::uint64_t frame_index, std::span<const float> system, std::span<const float> raw_mic,
                      std::span<const float> cleaned, std::span<const float> sent, const GateFigures& gate,
                      bool gate_open, bool startup_skip) {
  if (d.failed) return;
  auto fail = [&](const std::string& error) {
    diag::warn(kTarget, "diagnostic dump failed; further dump writes are skipped", {{"error", error}});
    d.failed = true;
  };
  // Same order as the names in open_dump, since the index picks the file.
  const std::span<const float> frames[4] = {system, raw_mic, cleaned, sent};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto n = static_cast<sf_count_t>(frames[i].size());
    // A short write counts as failure too. Files earlier in the order then hold one frame more
    // than the rest.
    if (sf_write_float(d.wav[i].get(), frames[i].data(), n) != n) return fail(wav_error(d.wav[i].get()));
  }
  if (traced_frame(frame_index)) {
    double sum = 0.0;
    for (float v : sent) sum += static_cast<double>(v) * static_cast<double>(v);
    const double sent_rms = std::sqrt(sum / static_cast<double>(std::max<std::size_t>(sent.size(), 1)));
    std::string row = gate_trace_row(frame_index, gate, sent_rms, gate_open, startup_skip);
    row += '\n';
    // Cleared so that a failure which sets no errno is reported as EIO, not as some older error.
    errno = 0;
    if (std::fwrite(row.data(), 1, row.size(), d.csv.get()) != row.size()) {
      return fail(std::strerror(errno ? errno : EIO));
    }
  }
}

// Takes ownership, leaving the caller's pointer empty. Null is fine when no dump was configured.
void finish_dump(DumpPtr dump) { dump.reset(); }

}  // namespace app_core::dump
