#include "shell/startup.h"

// Leak reports of sanitizer builds: the font and script engines keep process-wide caches that
// are never freed by design; everything else is still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

int main(int argc, char** argv) { return desktop::shell::run(argc, argv); }
