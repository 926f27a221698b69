// Linked into every test program. The files and folders a test makes stand for the user's own,
// which only the user can change: Velquin refuses to run a program from a folder other accounts
// can change, and a shell's umask that leaves group or others write access (002, say) would
// otherwise make such folders. Tests of the umask itself set their own.
#include <sys/stat.h>

namespace {

const bool kUserOnlyWrites = [] {
  const mode_t was = ::umask(0);
  ::umask(was | 022);
  return true;
}();

}  // namespace
