// Evaluation of the voice activity detector as gain controller 2 runs it (48 kHz frames, the
// wrapper's resampler and its 1.5 s resets, the engine's trained table), beside a plain energy
// detector on the same frames.
//
// The material is made by tools/vad-train/make_data.py --set test: languages, voices, sentences,
// noise parameters, instruments and seeds that neither training nor validation used. Per clip a
// 48 kHz recording (NAME.f32) and a label per 10 ms frame (NAME.lab: 1 speech, 0 no speech at
// all, 2 not scored), listed in clips.tsv with the voice, the noise kind and the
// signal-to-noise ratio. A list naming a clip whose files are missing or empty is refused.
//
// Prints, for the network and the energy detector on each row: the share of speech frames at
// 10 dB SNR and above marked with probability above 0.9 (target: at least 90 %), the share of
// noise-only frames above 0.9 (target: at most 5 %, and for each tonal noise kind on its own),
// the same per noise kind, per voice and below 10 dB SNR, the frame accuracy at 0.5 and the
// distribution of the probability. Exits 1 when a target is missed, 2 when the material is
// unusable.
//
// Run (release build recommended):
//   build/release/libs/kalmet-agc2/kalmet_vad_eval DIR [--table FILE]
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kalmet_agc2/rnn_vad/rnn.h"
#include "kalmet_agc2/vad_wrapper.h"
#include "kalmet_simd/simd.h"

namespace {

namespace rv = kalmet::agc2::rnn_vad;

constexpr std::size_t kFrame = 480;

std::vector<char> read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Steady or pitched noises that are not speech; each must stay below the noise target on its
// own, alone or in a mixture.
constexpr const char* kTonalKinds[] = {"tone", "dual tone", "beeps", "chords", "sustained music"};

bool has_part(const std::string& noise, const std::string& part) {
  std::stringstream ss(noise);
  std::string p;
  while (std::getline(ss, p, '+'))
    if (p == part) return true;
  return false;
}

struct Clip {
  std::string name, kind, voice, noise;
  bool has_snr = false;
  double snr_db = 0.0;
};

std::vector<Clip> read_list(const std::string& dir) {
  std::ifstream f(dir + "/clips.tsv");
  std::vector<Clip> clips;
  std::string line;
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) cols.push_back(col);
    if (cols.size() < 4) continue;
    Clip c{cols[0], cols[1], cols[2], cols[3]};
    if (cols.size() > 4 && !cols[4].empty()) {
      c.has_snr = true;
      c.snr_db = std::stod(cols[4]);
    }
    // A talker over a faint floor is clean speech: far above 10 dB.
    if (c.noise.rfind("floor:", 0) == 0) {
      c.has_snr = true;
      c.snr_db = 60.0;
      c.noise = "quiet room";
    }
    clips.push_back(c);
  }
  return clips;
}

// A plain energy detector: speech when the frame's level is 9 dB above a noise floor that
// follows quieter frames at once and rises by 3 dB a second otherwise.
class EnergyDetector {
 public:
  bool speech(std::span<const float> frame) {
    double e = 0.0;
    for (float v : frame) e += double(v) * v;
    const double level = 10.0 * std::log10(e / double(frame.size()) + 1e-3);
    if (first_ || level < floor_) {
      floor_ = level;
      first_ = false;
    } else {
      floor_ += 0.03;
    }
    return level > floor_ + 9.0;
  }

 private:
  bool first_ = true;
  double floor_ = 0.0;
};

// Counts of frames and of frames marked (probability above 0.9 for the network).
struct Tally {
  long frames = 0, net = 0, energy = 0;
  void add(float p, bool e) {
    ++frames;
    net += p > 0.9f;
    energy += e;
  }
  double net_share() const { return frames ? 100.0 * double(net) / double(frames) : 0.0; }
  double energy_share() const { return frames ? 100.0 * double(energy) / double(frames) : 0.0; }
};

void row(const char* what, const Tally& t) {
  std::printf("  %-34s %9ld frames   network %6.2f %%   energy detector %6.2f %%\n", what, t.frames, t.net_share(),
              t.energy_share());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: kalmet_vad_eval DIR [--table FILE]\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<std::int8_t> table(rv::trained_weights().begin(), rv::trained_weights().end());
  std::string table_name = "the engine's trained table";
  if (argc >= 4 && std::strcmp(argv[2], "--table") == 0) {
    const auto bytes = read_all(argv[3]);
    const auto parsed = rv::parse_weight_table(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!parsed.error.empty()) {
      std::fprintf(stderr, "%s: %s\n", argv[3], parsed.error.c_str());
      return 2;
    }
    table = parsed.bytes;
    table_name = argv[3];
  }
  const auto clips = read_list(dir);
  if (clips.empty()) {
    std::fprintf(stderr, "%s/clips.tsv lists no clips (make them with tools/vad-train/make_data.py --set test)\n",
                 dir.c_str());
    return 2;
  }
  // Figures over part of the material would pass for figures over all of it.
  std::vector<std::string> missing;
  for (const Clip& c : clips) {
    std::string files;
    for (const char* ext : {".f32", ".lab"}) {
      std::ifstream f(dir + "/" + c.name + ext, std::ios::binary | std::ios::ate);
      if (!f || f.tellg() <= 0) files += std::string(files.empty() ? "" : " ") + ext;
    }
    if (!files.empty()) missing.push_back(c.name + " (" + files + ")");
  }
  if (!missing.empty()) {
    std::fprintf(stderr, "%s/clips.tsv lists %zu clips, but %zu of them are missing or empty:", dir.c_str(),
                 clips.size(), missing.size());
    for (std::size_t i = 0; i < missing.size() && i < 20; ++i) std::fprintf(stderr, " %s", missing[i].c_str());
    std::fprintf(stderr, "%s\nnothing was scored\n", missing.size() > 20 ? " ..." : "");
    return 2;
  }

  Tally speech10, speech_low, noise;
  std::map<std::string, Tally> speech_by_kind, noise_by_kind, speech_by_voice, speech_by_snr;
  std::map<std::string, Tally> tonal;
  for (const char* k : kTonalKinds) tonal[k];
  long correct_net = 0, correct_energy = 0, scored = 0;
  std::array<long, 11> hist_speech{}, hist_noise{};  // 0.0-0.1 ... 0.8-0.9, 0.9-0.95, 0.95-1
  const auto bin = [](float p) { return p >= 0.95f ? 10 : p > 0.9f ? 9 : std::min(int(p * 10.0f), 8); };

  for (const Clip& c : clips) {
    const auto raw = read_all(dir + "/" + c.name + ".f32");
    const auto labels = read_all(dir + "/" + c.name + ".lab");
    std::vector<float> x(raw.size() / sizeof(float));
    std::memcpy(x.data(), raw.data(), x.size() * sizeof(float));
    kalmet::agc2::VadWrapper vad(1500, kalmet::simd::detect(), 48000, table);
    EnergyDetector energy;
    const std::size_t frames = std::min(x.size() / kFrame, labels.size());
    for (std::size_t t = 0; t < frames; ++t) {
      const std::span<const float> frame(x.data() + t * kFrame, kFrame);
      const float p = vad.analyze(frame);
      const bool e = energy.speech(frame);
      const int label = labels[t];
      if (label == 2) continue;
      ++scored;
      correct_net += (p > 0.5f) == (label == 1);
      correct_energy += e == (label == 1);
      if (label == 1) {
        if (c.has_snr && c.snr_db >= 10.0) {
          speech10.add(p, e);
          speech_by_kind[c.noise].add(p, e);
          speech_by_voice[c.voice].add(p, e);
          speech_by_snr[c.snr_db >= 60.0 ? "quiet room" : c.snr_db >= 20.0 ? "20 to 30 dB" : "10 to 20 dB"].add(p, e);
          ++hist_speech[bin(p)];
        } else {
          speech_low.add(p, e);
        }
      } else {
        noise.add(p, e);
        noise_by_kind[c.noise].add(p, e);
        for (const char* k : kTonalKinds)
          if (has_part(c.noise, k)) tonal[k].add(p, e);
        ++hist_noise[bin(p)];
      }
    }
  }

  std::printf("voice activity detector on %zu clips in %s, %s\n", clips.size(), dir.c_str(), table_name.c_str());
  std::printf("share of frames marked as speech (network: probability above 0.9):\n");
  row("speech, 10 dB SNR and above", speech10);
  row("speech, below 10 dB SNR", speech_low);
  row("noise only (no speech at all)", noise);
  std::printf("speech at 10 dB SNR and above, by signal-to-noise ratio:\n");
  for (const auto& [band, t] : speech_by_snr) row(band.c_str(), t);
  std::printf("speech at 10 dB SNR and above, by noise:\n");
  for (const auto& [kind, t] : speech_by_kind) row(kind.c_str(), t);
  std::printf("speech at 10 dB SNR and above, by voice:\n");
  for (const auto& [voice, t] : speech_by_voice) row(voice.c_str(), t);
  std::printf("noise-only frames, by noise:\n");
  for (const auto& [kind, t] : noise_by_kind) row(kind.c_str(), t);
  std::printf("noise-only frames, by tonal noise (alone or in a mixture):\n");
  bool tonal_ok = true;
  for (const char* k : kTonalKinds) {
    row(k, tonal[k]);
    tonal_ok = tonal_ok && tonal[k].frames > 0 && tonal[k].net_share() <= 5.0;
  }
  std::printf("frame accuracy (network at 0.5): network %.2f %%, energy detector %.2f %%\n",
              scored ? 100.0 * double(correct_net) / double(scored) : 0.0,
              scored ? 100.0 * double(correct_energy) / double(scored) : 0.0);
  std::printf("network probability distribution (%% of frames):\n  %-8s", "");
  const char* names[] = {"<.1", "<.2", "<.3", "<.4", "<.5", "<.6", "<.7", "<.8", "<=.9", "<.95", ">=.95"};
  for (const char* n : names) std::printf(" %6s", n);
  std::printf("\n");
  const auto hist_row = [](const char* what, const std::array<long, 11>& h) {
    long total = 0;
    for (long v : h) total += v;
    std::printf("  %-8s", what);
    for (long v : h) std::printf(" %6.2f", total ? 100.0 * double(v) / double(total) : 0.0);
    std::printf("\n");
  };
  hist_row("speech", hist_speech);
  hist_row("noise", hist_noise);

  const bool speech_ok = speech10.net_share() >= 90.0, noise_ok = noise.net_share() <= 5.0;
  std::printf("targets: speech >= 90 %%: %s (%.2f %%); noise <= 5 %%: %s (%.2f %%); each tonal noise <= 5 %%: %s\n",
              speech_ok ? "met" : "MISSED", speech10.net_share(), noise_ok ? "met" : "MISSED", noise.net_share(),
              tonal_ok ? "met" : "MISSED");
  return speech_ok && noise_ok && tonal_ok ? 0 : 1;
}
