// The error of the audio-processing layer; message() is its display text.
#pragma once

#include <string>

namespace audio_processing {

struct AudioError {
  enum class Kind { Engine, Wav, Resample };
  Kind kind = Kind::Resample;
  std::string text;

  static AudioError engine(std::string t) { return {Kind::Engine, std::move(t)}; }
  static AudioError wav(std::string t) { return {Kind::Wav, std::move(t)}; }
  static AudioError resample(std::string t) { return {Kind::Resample, std::move(t)}; }

  // "kalmet error: {}", "wav error: {}" or the resampler's text as it stands.
  std::string message() const {
    switch (kind) {
      case Kind::Engine: return "kalmet error: " + text;
      case Kind::Wav: return "wav error: " + text;
      case Kind::Resample: break;
    }
    return text;
  }
};

}  // namespace audio_processing
