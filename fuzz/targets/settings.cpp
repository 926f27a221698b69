// settings.toml as a user may leave it: decoding and validation never crash or hang, errors
// stay short, and a document that loads is written back in a form that reads back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = settings::decode_settings(text);
  if (!decoded.ok()) {
    // The heading, a quoted excerpt of one line, its marker and the message.
    if (decoded.error().size() > 4096) {
      std::fprintf(stderr, "error text of %zu bytes\n", decoded.error().size());
      std::abort();
    }
    return 0;
  }
  if (!settings::validate_settings(decoded.value()).ok()) return 0;
  auto written = settings::encode_settings(decoded.value());
  if (!written.ok()) return 0;
  auto again = settings::decode_settings(written.value());
  if (!again.ok() || !(again.value() == decoded.value())) {
    std::fprintf(stderr, "the written settings do not read back the same:\n%s\n%s\n", written.value().c_str(),
                 again.ok() ? "(different values)" : again.error().c_str());
    std::abort();
  }
  return 0;
}
