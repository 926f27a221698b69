// A recogniser's JSON answer: the text or a short error, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transcription/whisper_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto r = transcription::read_transcription_answer("http://127.0.0.1:8080/inference", body);
  if (!r.ok() && r.error().size() > 1024) std::abort();
  return 0;
}
