/*
 * Reads an audio file into mono float samples at 16 kHz. libsndfile decodes the file, the channels
 * of each frame are averaged, and soxr converts the rate unless it is 16000 already. The result
 * also records the file's own rate and channel count.
 */
#include "transcription/wav_file.h"

#include <sndfile.h>
#include <soxr.h>

#include <memory>

namespace transcription {

vq::Result<MonoAudio, std::string> read_audio_file_16k(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* raw = sf_open(path.c_str(), SFM_READ, &info);
  if (raw == nullptr) return vq::fail(path.string() + ": " + sf_strerror(nullptr));
  // Closes the file on every return from here on.
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(raw, sf_close);
  if (info.channels < 1 || info.samplerate < 1) return vq::fail(path.string() + ": no audio channels");

  std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  sf_count_t got = sf_readf_float(file.get(), interleaved.data(), info.frames);
  if (got < 0) return vq::fail(path.string() + ": " + sf_strerror(file.get()));

  // Sized by the frames really read, which may be fewer than the header announced.
  std::vector<float> mono(static_cast<std::size_t>(got));
  for (std::size_t i = 0; i < mono.size(); ++i) {
    double sum = 0;
    for (int c = 0; c < info.channels; ++c) sum += interleaved[i * static_cast<std::size_t>(info.channels) + static_cast<std::size_t>(c)];
    mono[i] = static_cast<float>(sum / info.channels);
  }

  MonoAudio out;
  out.source_rate = info.samplerate;
  out.source_channels = info.channels;
  if (info.samplerate == 16000) {
    out.samples = std::move(mono);
    return out;
  }
  const double ratio = 16000.0 / info.samplerate;
  // The 16 extra samples leave room for rounding: 8000 frames at 8000 Hz give a buffer of 16016,
  // cut below to the count soxr reports.
  out.samples.resize(static_cast<std::size_t>(static_cast<double>(mono.size()) * ratio + 16));
  std::size_t done = 0;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t err = soxr_oneshot(info.samplerate, 16000, 1, mono.data(), mono.size(), nullptr, out.samples.data(),
                                  out.samples.size(), &done, &io, &q, nullptr);
  if (err) return vq::fail(path.string() + ": resampler: " + err);
  out.samples.resize(done);
  return out;
}

}  // namespace transcription
