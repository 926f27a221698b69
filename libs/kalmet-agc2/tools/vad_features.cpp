// The voice activity detector's inputs and outputs for a recording, computed by the engine's own
// code, so that training and evaluation see exactly what the detector sees inside gain
// controller 2: 48 kHz frames resampled to 24 kHz by the wrapper's resampler, then the feature
// extractor, then (for probabilities) the network with its memory cleared every 1.5 s.
//
//   kalmet_vad_features features IN.f32 OUT.f32
//       per 10 ms frame 43 floats: the 42 features as the network receives them, then the
//       silence flag (1 or 0)
//   kalmet_vad_features probabilities IN.f32 OUT.f32 [TABLE]
//       per 10 ms frame the speech probability, with the built-in table or a 4585-byte table
//
// IN.f32: mono 48 kHz samples as little-endian 32-bit floats on the 16-bit scale; a partial
// last frame is ignored. Several IN OUT pairs may follow each other (the table, if any, last
// with the "--table" flag before it).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kalmet_agc2/rnn_vad/features.h"
#include "kalmet_agc2/rnn_vad/rnn.h"
#include "kalmet_agc2/vad_wrapper.h"
#include "kalmet_common_audio/push_resampler.h"
#include "kalmet_simd/simd.h"

namespace {

namespace rv = kalmet::agc2::rnn_vad;

constexpr std::size_t kFrame48k = 480;

bool read_file(const std::string& path, std::vector<char>& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

std::vector<float> read_samples(const std::string& path, std::string& error) {
  std::vector<char> bytes;
  if (!read_file(path, bytes)) {
    error = "cannot read " + path;
    return {};
  }
  std::vector<float> x(bytes.size() / sizeof(float));
  std::memcpy(x.data(), bytes.data(), x.size() * sizeof(float));
  return x;
}

bool write_floats(const std::string& path, const std::vector<float>& v) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return static_cast<bool>(f);
}

std::vector<float> features_of(const std::vector<float>& x) {
  kalmet::common_audio::PushResampler resampler(kFrame48k, rv::kFrameSize10ms24k, 1);
  rv::FeaturesExtractor extractor(kalmet::simd::detect());
  std::array<float, rv::kFeatures> features{};
  std::array<float, rv::kFrameSize10ms24k> frame24{};
  std::vector<float> out;
  out.reserve(x.size() / kFrame48k * (rv::kFeatures + 1));
  for (std::size_t at = 0; at + kFrame48k <= x.size(); at += kFrame48k) {
    resampler.resample_mono(std::span<const float>(x).subspan(at, kFrame48k), frame24);
    const bool silence = extractor.extract(frame24, features);
    out.insert(out.end(), features.begin(), features.end());
    out.push_back(silence ? 1.0f : 0.0f);
  }
  return out;
}

std::vector<float> probabilities_of(const std::vector<float>& x, std::span<const std::int8_t> table) {
  kalmet::agc2::VadWrapper vad(1500, kalmet::simd::detect(), 48000, table);
  std::vector<float> out;
  out.reserve(x.size() / kFrame48k);
  for (std::size_t at = 0; at + kFrame48k <= x.size(); at += kFrame48k) {
    out.push_back(vad.analyze(std::span<const float>(x).subspan(at, kFrame48k)));
  }
  return out;
}

int usage() {
  std::fputs(
      "usage: kalmet_vad_features features IN.f32 OUT.f32 [IN.f32 OUT.f32 ...]\n"
      "       kalmet_vad_features probabilities [--table FILE] IN.f32 OUT.f32 [IN.f32 OUT.f32 ...]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode != "features" && mode != "probabilities") return usage();
  int i = 2;
  std::vector<std::int8_t> table(rv::trained_weights().begin(), rv::trained_weights().end());
  if (mode == "probabilities" && i + 1 < argc && std::string(argv[i]) == "--table") {
    std::vector<char> bytes;
    if (!read_file(argv[i + 1], bytes)) {
      std::fprintf(stderr, "cannot read %s\n", argv[i + 1]);
      return 1;
    }
    const auto parsed = rv::parse_weight_table(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!parsed.error.empty()) {
      std::fprintf(stderr, "%s: %s\n", argv[i + 1], parsed.error.c_str());
      return 1;
    }
    table = parsed.bytes;
    i += 2;
  }
  if (i >= argc || (argc - i) % 2 != 0) return usage();
  for (; i + 1 < argc; i += 2) {
    std::string error;
    const auto x = read_samples(argv[i], error);
    if (!error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    const auto out = mode == "features" ? features_of(x) : probabilities_of(x, table);
    if (!write_floats(argv[i + 1], out)) {
      std::fprintf(stderr, "cannot write %s\n", argv[i + 1]);
      return 1;
    }
  }
  return 0;
}
