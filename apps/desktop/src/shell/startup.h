// The process from its first instruction to the end of the event loop.
#pragma once

namespace desktop::shell {

// Start-up in order (data-removal switches, single instance, page-data carry-over, hubs and
// commands, application context, window, setup), then the event loop. Returns the exit code.
int run(int argc, char** argv);

}  // namespace desktop::shell
