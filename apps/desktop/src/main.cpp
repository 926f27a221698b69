#include <memory>

#include "shell/startup.h"

#if defined(__SANITIZE_ADDRESS__)
#include <link.h>
#include <sanitizer/lsan_interface.h>

#include <cstring>

extern "C" int __sanitizer_get_ownership(const volatile void* p);
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

// Leak reports of sanitizer builds: the font and script engines keep process-wide caches that
// are never freed by design; everything else is still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
// GLib keeps its quark names in a table that it grows by making a larger one; the table it
// replaces stays allocated on purpose (a reader may still hold it). A process that goes past
// 2,048 quarks (GTK's file chooser takes it there) would report the first table, made before
// main, as a leak at exit. That table's one pointer lies in GLib's own data now: found there, it
// is excused. (Its stack in a report says nothing more than g_malloc, so no suppression can name it.)
void excuse_glib_quark_table() {
  dl_iterate_phdr(
      +[](dl_phdr_info* info, std::size_t, void*) -> int {
        if (!info->dlpi_name || !std::strstr(info->dlpi_name, "libglib-2.0.so")) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_W)) continue;
          const auto start = (info->dlpi_addr + segment.p_vaddr + sizeof(void*) - 1) & ~(sizeof(void*) - 1);
          const auto end = info->dlpi_addr + segment.p_vaddr + segment.p_memsz;
          for (auto at = start; at + sizeof(void*) <= end; at += sizeof(void*)) {
            void* p = *reinterpret_cast<void* const*>(at);
            if (p && __sanitizer_get_ownership(p) && __sanitizer_get_allocated_size(p) == 2048 * sizeof(char*))
              __lsan_ignore_object(p);
          }
        }
        return 1;
      },
      nullptr);
}
#endif

}  // namespace

int main(int argc, char** argv) {
#if defined(__SANITIZE_ADDRESS__)
  excuse_glib_quark_table();
#endif
  // The web engine's own shared pointers bind to this program's copy of the shared-pointer
  // release code. This file is built without the dynamic-type check and comes first at link
  // time, so that copy is the unchecked one: the engine's objects carry no type information the
  // check could read.
  auto run = std::make_shared<int (*)(int, char**)>(&desktop::shell::run);
  return (*run)(argc, argv);
}
