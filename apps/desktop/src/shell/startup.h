// The process from its first instruction to the end of the event loop.
#pragma once

namespace desktop::shell {

// Start-up in order (data-removal switches, single instance, page-data carry-over, hubs and
// commands, application context, window, setup), then the event loop. Returns the exit code.
int run(int argc, char** argv);

// The exit code when the connection to the display is lost (the X server ended or cut it off):
// the live session was kept as at a quit, but the process did not end by a quit.
inline constexpr int kDisplayLostExitCode = 3;

}  // namespace desktop::shell
