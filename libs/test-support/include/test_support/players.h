#pragma once
// Plays audio files into a sound-server sink with paplay, for the tests that record through it.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace test_support {

// How a player buffers. A clip's player leaves its whole clip (up to 2 s, the sound server's
// default) with the server: one asking for a short buffer breaks its clip into pieces when a busy
// machine is slow to run it. The faint noise that keeps a sink busy for a whole test asks for a
// short one, as a real device's streams do, which keeps the sink's own latency that short (the
// room's echo path through the sink depends on it); a break in that noise is no concern.
enum class Buffer { WholeClip, Short };

// Starts paplay on a sink without waiting for it.
// (Everything a child needs is made before the fork: another thread may hold the allocator's
// lock at that moment, and the child would wait for it forever.)
inline pid_t play_async(const std::string& sink, const std::string& wav, Buffer buffer = Buffer::WholeClip) {
  const std::string dev = "--device=" + sink;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (buffer == Buffer::Short) {
      ::execlp("paplay", "paplay", "--latency-msec=30", dev.c_str(), wav.c_str(), static_cast<char*>(nullptr));
    } else {
      ::execlp("paplay", "paplay", dev.c_str(), wav.c_str(), static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  return pid;
}

// Waits for a player started by play_async; true when it played the file to the end.
inline bool wait_player(pid_t pid) {
  if (pid <= 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool play(const std::string& sink, const std::string& wav) { return wait_player(play_async(sink, wav)); }

}  // namespace test_support
