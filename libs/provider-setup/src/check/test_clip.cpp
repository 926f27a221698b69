// The recording the speech test sends, built into the program.
#include <cstddef>
#include <span>

// The file's bytes, placed by the assembler between two symbols.
__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    "vq_connection_test_wav_begin:\n"
    ".incbin \"" VQ_CONNECTION_TEST_WAV "\"\n"
    "vq_connection_test_wav_end:\n"
    ".previous\n");

extern "C" const unsigned char vq_connection_test_wav_begin[];
extern "C" const unsigned char vq_connection_test_wav_end[];

namespace provider_setup::check {

std::span<const unsigned char> test_clip_wav() {
  return {vq_connection_test_wav_begin,
          static_cast<std::size_t>(vq_connection_test_wav_end - vq_connection_test_wav_begin)};
}

}  // namespace provider_setup::check
