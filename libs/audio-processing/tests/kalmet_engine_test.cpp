// The engine in the frame processor's slot: the system audio is removed from the microphone.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "audio_processing/frame_processor.h"
#include "audio_processing/kalmet_engine.h"

namespace ap = audio_processing;

TEST(KalmetEngine, CleansTheMicrophoneOfTheSystemAudio) {
  ap::FrameProcessor p(false, ap::make_engine(false));
  ASSERT_TRUE(p.has_engine());
  std::mt19937 rng(9);
  std::normal_distribution<float> far(0.0f, 0.1f), room(0.0f, 0.0001f);
  // Echo: the system audio 30 ms later, 10 dB down, plus a little room noise.
  const std::size_t delay = 1440;
  std::vector<float> history(delay + ap::FRAME, 0.0f);
  std::vector<float> x(ap::FRAME), y(ap::FRAME), out(ap::FRAME);
  double e_in = 0, e_out = 0;
  for (int f = 0; f < 600; ++f) {
    for (std::size_t i = 0; i < ap::FRAME; ++i) {
      x[i] = far(rng);
      history.push_back(x[i]);
    }
    for (std::size_t i = 0; i < ap::FRAME; ++i) {
      y[i] = 0.316f * history[history.size() - ap::FRAME - delay + i] + room(rng);
    }
    ASSERT_TRUE(p.process_frame(x, y, out).ok());
    if (f >= 400) {
      for (std::size_t i = 0; i < ap::FRAME; ++i) {
        e_in += double(y[i]) * y[i];
        e_out += double(out[i]) * out[i];
      }
    }
  }
  EXPECT_GT(10 * std::log10(e_in / std::max(e_out, 1e-20)), 20.0);
  EXPECT_EQ(ap::engine_failures(), 0u);
}

TEST(KalmetEngine, NearEndAloneComesThrough) {
  ap::FrameProcessor p(true, ap::make_engine(true));
  const std::vector<float> silence(ap::FRAME, 0.0f);
  std::vector<float> y(ap::FRAME), out(ap::FRAME);
  double e_in = 0, e_out = 0;
  for (int f = 0; f < 300; ++f) {
    for (std::size_t i = 0; i < ap::FRAME; ++i) {
      y[i] = 0.2f * std::sin(2.0 * M_PI * 440.0 * double(f * ap::FRAME + i) / 48000.0);
    }
    ASSERT_TRUE(p.process_frame(silence, y, out).ok());
    if (f >= 100) {
      for (std::size_t i = 0; i < ap::FRAME; ++i) {
        e_in += double(y[i]) * y[i];
        e_out += double(out[i]) * out[i];
      }
    }
  }
  EXPECT_NEAR(10 * std::log10(e_in / e_out), 0.0, 1.0);
}
