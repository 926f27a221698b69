#include <memory>

#include "shell/startup.h"

// Leak reports of sanitizer builds: the font and script engines keep process-wide caches that
// are never freed by design; everything else is still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

int main(int argc, char** argv) {
  // The web engine's own shared pointers bind to this program's copy of the shared-pointer
  // release code. This file is built without the dynamic-type check and comes first at link
  // time, so that copy is the unchecked one: the engine's objects carry no type information the
  // check could read.
  auto run = std::make_shared<int (*)(int, char**)>(&desktop::shell::run);
  return (*run)(argc, argv);
}
