// The audio processing engine in the frame processor's slot: the system audio as echo
// reference, the microphone cleaned of it, both 480-sample mono frames at 48 kHz.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio_processing/frame_processor.h"

namespace audio_processing {

// noise_suppression: the engine also suppresses stationary background noise (suppression level 1)
// after cancelling echo.
std::unique_ptr<FrameEngine> make_engine(bool noise_suppression);

// Sends the engine's diagnostic reports (its own hook) to the application's event log, with the
// engine module as target; make_engine does it, once per process.
void connect_engine_diagnostics();

// Frames the engine could not process (each passed through uncleaned), over all engines.
std::uint64_t engine_failures();

}  // namespace audio_processing
