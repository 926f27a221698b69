// The diagnostics dump: what the audio frame worker saw and decided, frame by frame, for
// examining the echo cancelling and the microphone gate afterwards. Four WAV files (48 kHz mono
// 32-bit float: "system.wav", "mic_raw.wav", "mic_clean.wav", "mic_sent.wav") and
// "gate_trace.csv" with one row per 100 ms. Used only on the audio worker's thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "platform/result.h"

namespace app_core::dump {

inline constexpr const char* kTarget = "app_core::dump";
inline constexpr const char* kGateTraceHeader =
    "t_s,render_rms,raw_mic_rms,cleaned_rms,sent_rms,gate_open,startup_skip,episode_age_frames";
inline constexpr const char* kDumpFiles[5] = {"gate_trace.csv", "system.wav", "mic_raw.wav", "mic_clean.wav",
                                              "mic_sent.wav"};

// The gate's figures for one frame: square roots of its three running means and its episode age.
struct GateFigures {
  double render_rms = 0.0;
  double raw_mic_rms = 0.0;
  double cleaned_rms = 0.0;
  std::uint32_t episode_age = 0;
};

class Dump;
struct DumpDeleter {
  void operator()(Dump* d) const;
};
using DumpPtr = std::unique_ptr<Dump, DumpDeleter>;

// Creates the folder (with its parents) and the five files, replacing earlier ones. Errors:
// "{folder}: {system message}" for the folder, the system message for the CSV file,
// "wav error: {}" for a WAV file.
vq::Result<DumpPtr, std::string> open_dump(const std::filesystem::path& folder);

// Whether a frame gets a row in "gate_trace.csv" (every 10th): the figures of the others are
// not read, so the worker need not compute them.
inline bool traced_frame(std::uint64_t frame_index) { return frame_index % 10 == 0; }

// Appends one frame pair (480 samples each). The first failed write logs the warning
// "diagnostic dump failed; further dump writes are skipped" once; nothing is written after it.
void write_dump_frame(Dump& dump, std::uint64_t frame_index, std::span<const float> system,
                      std::span<const float> raw_mic, std::span<const float> cleaned, std::span<const float> sent,
                      const GateFigures& gate, bool gate_open, bool startup_skip);

// Flushes and closes everything, finalising the WAV headers; failures are ignored. Also done
// when a dump is dropped unfinished.
void finish_dump(DumpPtr dump);

bool dump_failed(const Dump& dump);

// One CSV row (without the line feed), as written for a frame whose index is a multiple of 10.
std::string gate_trace_row(std::uint64_t frame_index, const GateFigures& gate, double sent_rms, bool gate_open,
                           bool startup_skip);

}  // namespace app_core::dump
