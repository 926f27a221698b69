/*
 * Converts between WAV bytes and mono float samples on the 16-bit integer scale. Decoding walks
 * the RIFF chunks, remembers the format and returns at the first data chunk; problems are reported
 * through the error text of the result, not by exceptions. Encoding writes a fixed header followed
 * by 16-bit PCM. Bytes are assembled by shifts, so the result does not depend on the host's byte
 * order.
 */
#include "kalmet_aec3/wav16.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kalmet::aec3::wav16 {

namespace {
std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
}  // namespace

Decoded decode(std::string_view b) { return decode_at(b, 16000); }

Decoded decode_at(std::string_view b, std::uint32_t wanted_rate) {
  Decoded out;
  // The length test comes first because substr(8, 4) throws when the input is shorter than 8
  // bytes.
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") {
    out.error = "not a WAV file";
    return out;
  }
  std::size_t pos = 12;
  bool have_format = false;
  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  while (pos + 8 <= b.size()) {
    const std::string_view id = b.substr(pos, 4);
    const std::uint32_t size = u32(b, pos + 4);
    const std::size_t body = pos + 8;
    // The loop condition keeps body within b.size(), so this subtraction cannot wrap, whatever
    // size the chunk claims.
    if (size > b.size() - body) {
      out.error = "truncated WAV file";
      return out;
    }
    if (id == "fmt ") {
      if (size < 16) {
        out.error = "bad WAV format chunk";
        return out;
      }
      format = u16(b, body);
      channels = u16(b, body + 2);
      rate = u32(b, body + 4);
      bits = u16(b, body + 14);
      // An extensible header keeps the real format code in the first two bytes of its sub-format
      // field at offset 24, hence the need for 26 bytes.
      if (format == 0xFFFE && size >= 26) format = u16(b, body + 24);  // extensible
      have_format = true;
    } else if (id == "data") {
      if (!have_format) {
        out.error = "WAV data before its format";
        return out;
      }
      if (channels != 1 || rate != wanted_rate) {
        out.error = "the echo canceller tool needs mono " + std::to_string(wanted_rate / 1000) +
                    " kHz audio (got " +
                    std::to_string(channels) + " channels at " + std::to_string(rate) + " Hz)";
        return out;
      }
      if (format == 1 && bits == 16) {
        // Integer division drops an odd trailing byte: 5 bytes give 2 samples.
        out.samples.resize(size / 2);
        for (std::size_t i = 0; i < out.samples.size(); ++i) {
          out.samples[i] = static_cast<float>(static_cast<std::int16_t>(u16(b, body + 2 * i)));
        }
      } else if (format == 3 && bits == 32) {
        out.samples.resize(size / 4);
        for (std::size_t i = 0; i < out.samples.size(); ++i) {
          const std::uint32_t v = u32(b, body + 4 * i);
          float f;
          std::memcpy(&f, &v, sizeof f);
          // Full scale 1.0 becomes 32768, matching the PCM branch; NaN and infinities become
          // silence.
          out.samples[i] = std::isfinite(f) ? f * 32768.0f : 0.0f;
        }
      } else {
        out.error = "unsupported WAV sample format (use 16-bit PCM or 32-bit float)";
      }
      return out;
    }
    // Chunks are padded to even length, and the pad byte is not part of size: a 5-byte chunk
    // advances by 6.
    pos = body + size + (size & 1);
  }
  out.error = "WAV file without audio data";
  return out;
}

std::string encode(const std::vector<float>& samples) { return encode_at(samples, 16000); }

std::string encode_at(const std::vector<float>& samples, std::uint32_t rate) {
  std::string s;
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  s += "RIFF";
  // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 24 for the format chunk and 8 for the
  // data header make 36.
  put32(s, 36 + data_bytes);
  s += "WAVEfmt ";
  put32(s, 16);
  put16(s, 1);
  put16(s, 1);
  put32(s, rate);
  put32(s, rate * 2);
  put16(s, 2);
  put16(s, 16);
  s += "data";
  put32(s, data_bytes);
  for (float v : samples) {
    // NaN is replaced before the clamp, which would pass it through to an integer cast with no
    // defined result. Rounding follows the current mode; by default ties go to even, so 2.5 gives
    // 2.
    const float r = std::nearbyint(std::clamp(std::isnan(v) ? 0.0f : v, -32768.0f, 32767.0f));
    put16(s, static_cast<std::uint16_t>(static_cast<std::int16_t>(r)));
  }
  return s;
}

}  // namespace kalmet::aec3::wav16
