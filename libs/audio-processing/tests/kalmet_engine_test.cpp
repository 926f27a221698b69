// The engine in the frame processor's slot: the system audio is removed from the microphone.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "audio_processing/frame_processor.h"
#include "audio_processing/kalmet_engine.h"
#include "kalmet/diagnostics.h"
#include "platform/events.h"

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

// The near end alone passes the echo canceller unchanged; with noise suppression on, a tone that
// comes and goes (as a voice does) passes it too. (A tone that never stops is stationary noise to
// the suppressor and is attenuated; that is its job.)
TEST(KalmetEngine, NearEndAloneComesThrough) {
  for (const bool ns : {false, true}) {
    SCOPED_TRACE(ns ? "with noise suppression" : "echo cancellation alone");
    ap::FrameProcessor p(ns, ap::make_engine(ns));
    const std::vector<float> silence(ap::FRAME, 0.0f);
    std::mt19937 rng(3);
    std::normal_distribution<float> room(0.0f, 0.0003f);
    std::vector<float> y(ap::FRAME), out(ap::FRAME);
    double e_in = 0, e_out = 0;
    for (int f = 0; f < 600; ++f) {
      // On for 400 ms of every second (always on without the suppressor), over a quiet room.
      const bool on = !ns || f % 100 < 40;
      for (std::size_t i = 0; i < ap::FRAME; ++i) {
        const double t = double(f * ap::FRAME + i) / 48000.0;
        y[i] = (on ? 0.2f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * t)) : 0.0f) + room(rng);
      }
      ASSERT_TRUE(p.process_frame(silence, y, out).ok());
      // Inside the bursts after the first two seconds, clear of their edges.
      if (f >= 200 && (!ns || (f % 100 >= 5 && f % 100 < 35))) {
        for (std::size_t i = 0; i < ap::FRAME; ++i) {
          e_in += double(y[i]) * y[i];
          e_out += double(out[i]) * out[i];
        }
      }
    }
    EXPECT_NEAR(10 * std::log10(e_in / e_out), 0.0, 1.0);
  }
}

// A frame with a non-finite sample is unprocessable: it passes through (silenced where not
// finite), is counted, and leaves the engine healthy for the frames after it.
TEST(KalmetEngine, NonFiniteFramePassesThroughAndIsCounted) {
  struct Case {
    const char* name;
    bool bad_render;
    float bad;
  };
  for (const Case c : {Case{"NaN microphone", false, std::nanf("")}, Case{"infinite system audio", true, INFINITY}}) {
    SCOPED_TRACE(c.name);
    ap::FrameProcessor p(false, ap::make_engine(false));
    std::mt19937 rng(4);
    std::normal_distribution<float> far(0.0f, 0.1f);
    const std::size_t delay = 960;
    std::vector<float> history(delay, 0.0f);
    std::vector<float> x(ap::FRAME), y(ap::FRAME), out(ap::FRAME);
    double e_in = 0, e_out = 0;
    for (int f = 0; f < 600; ++f) {
      for (std::size_t i = 0; i < ap::FRAME; ++i) {
        x[i] = far(rng);
        history.push_back(x[i]);
        y[i] = 0.3f * history[history.size() - 1 - delay];
      }
      if (f == 100) {
        const std::uint64_t before = ap::engine_failures();
        (c.bad_render ? x : y)[17] = c.bad;
        const auto r = p.process_frame(x, y, out);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(ap::engine_failures(), before + 1);
        for (float v : out) ASSERT_TRUE(std::isfinite(v));
        if (!c.bad_render) {
          EXPECT_EQ(out[16], y[16]);
          EXPECT_EQ(out[17], 0.0f);
        }
        continue;
      }
      ASSERT_TRUE(p.process_frame(x, y, out).ok()) << "frame " << f;
      for (float v : out) ASSERT_TRUE(std::isfinite(v)) << "frame " << f;
      if (f >= 400) {
        for (std::size_t i = 0; i < ap::FRAME; ++i) {
          e_in += double(y[i]) * y[i];
          e_out += double(out[i]) * out[i];
        }
      }
    }
    EXPECT_GT(10 * std::log10(e_in / std::max(e_out, 1e-20)), 20.0);
  }
}

// The engine's own diagnostic reports reach the application's event log once an engine is made.
TEST(KalmetEngine, EngineReportsReachTheEventLog) {
  diag::Capture events;
  auto engine = ap::make_engine(false);
  const std::pair<std::string_view, float> fields[] = {{"echo_likelihood", 1.5f}, {"reliability", 0.25f}};
  kalmet::diagnostics::report({kalmet::diagnostics::Level::Error, "kalmet::residual_echo_detector",
                               "echo detector internal state: echo likelihood > 1.1", fields});
  const auto reports = events.with_target("kalmet::residual_echo_detector");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].level, diag::Level::Error);
  EXPECT_EQ(reports[0].message, "echo detector internal state: echo likelihood > 1.1");
  EXPECT_EQ(reports[0].field("echo_likelihood"), diag::Field("x", 1.5f).value);
  EXPECT_EQ(reports[0].field("reliability"), diag::Field("x", 0.25f).value);
}
