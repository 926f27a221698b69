/*
 * Checks the three resampler layers: the pull-based sinc resampler, the push wrapper with fixed
 * frame sizes and the multi-channel front end. Constructor and argument checks are driven by
 * tables of messages. Behaviour is checked through the kernel values, the number of input
 * requests, the delay of a sine and the response to a constant. The delay figures follow from the
 * priming pass, so a change to the block bookkeeping shows up here first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kalmet_common_audio/push_resampler.h"
#include "kalmet_common_audio/push_sinc_resampler.h"
#include "kalmet_common_audio/sinc_resampler.h"

namespace kalmet::common_audio {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Catches only std::invalid_argument; another exception type escapes and fails the test, so the
// type is checked along with the text.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no error)";
}

// The AVX2 backend is added only when it is reported as supported, so the suite also runs on older
// processors.
std::vector<simd::SimdBackend> backends() {
  std::vector<simd::SimdBackend> out{simd::SimdBackend::Fallback, simd::SimdBackend::Sse2};
  if (simd::avx2_supported()) out.push_back(simd::SimdBackend::Avx2);
  return out;
}

// Supplies a constant signal and records each request, which lets a test count refills without
// looking inside the resampler.
class CountingCallback : public SincResamplerCallback {
 public:
  void run(std::size_t frames, std::span<float> destination) override {
    requests.push_back(frames);
    EXPECT_EQ(destination.size(), frames);
    for (std::size_t i = 0; i < frames; ++i) destination[i] = 0.25f;
  }
  std::vector<std::size_t> requests;
};

TEST(SincResampler, ConstructionChecks) {
  struct Case {
    double ratio;
    std::size_t request;
    const char* message;
  };
  // The limit is half a kernel plus a kernel, 16 + 32 = 48: 48 itself is refused and 49 is the
  // smallest size accepted. A request of 10 must give the same message rather than wrap around.
  const Case cases[] = {
      {0.0, 480, "io_sample_rate_ratio must be positive and finite, got 0"},
      {-1.0, 480, "io_sample_rate_ratio must be positive and finite, got -1"},
      {NAN, 480, "io_sample_rate_ratio must be positive and finite, got NaN"},
      {INFINITY, 480, "io_sample_rate_ratio must be positive and finite, got inf"},
      {1.0, 0, "request_frames must be > 0"},
      {1.0, 48, "assertion failed: resampler.block_size > KERNEL_SIZE"},
      {1.0, 10, "assertion failed: resampler.block_size > KERNEL_SIZE"},
      {1.0, 49, "(no error)"},
      {1e-310, 49, "(no error)"},  // a positive subnormal ratio passes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { SincResampler r(c.ratio, c.request); }), c.message)
        << c.ratio << " " << c.request;
  }
}

TEST(SincResampler, KernelTable) {
  struct Case {
    double ratio;
    double scale;
  };
  // Up to ratio 1 the scale stays 0.9; above it the scale is 0.9 / ratio, so 1.5 gives 0.6.
  for (const Case& c : {Case{1.0, 0.9}, Case{0.5, 0.9}, Case{2.0, 0.45}, Case{1.5, 0.6}}) {
    SincResampler r(c.ratio, 480);
    EXPECT_DOUBLE_EQ(r.sinc_scale_factor(), c.scale) << c.ratio;
    // Centre tap of row 0: Blackman window 1.0 at its middle times the scale.
    EXPECT_FLOAT_EQ(r.kernel_row(0)[16], static_cast<float>(c.scale));
    // Row 32 (a whole sample of offset) is row 0 moved by one tap.
    for (std::size_t j = 1; j < 32; ++j) {
      // Tap 0 of row 32 is left out because it has no counterpart in row 0.
      EXPECT_NEAR(r.kernel_row(32)[j], r.kernel_row(0)[j - 1], 1e-7) << j;
    }
    // The taps of each row sum to the DC gain (close to 1 when not downsampling).
    double sum = 0;
    for (float v : r.kernel_row(0)) sum += v;
    EXPECT_NEAR(sum, 1.0, 0.01) << c.ratio;
  }
}

TEST(SincResampler, RequestsAndErrors) {
  SincResampler r(1.5, 480);
  CountingCallback cb;
  std::vector<float> out(400);
  r.resample(0, out, cb);
  EXPECT_TRUE(cb.requests.empty()) << "an empty request must not prime the buffer";
  EXPECT_EQ(error_of([&] { r.resample(401, out, cb); }), "destination too short: 400 < 401");
  // The push plan for 480 -> 320: priming pass of 309, then one request per 320 outputs.
  r.resample(309, out, cb);
  EXPECT_EQ(cb.requests, std::vector<std::size_t>({480}));
  // This call takes the leftover output, refills, and takes 319 of the 320 outputs in the new
  // block. One is left over again, so each later call of 320 also makes exactly one request.
  r.resample(320, out, cb);
  EXPECT_EQ(cb.requests.size(), 2u);
  for (int call = 0; call < 10; ++call) {
    r.resample(320, out, cb);
    EXPECT_EQ(cb.requests.size(), 3u + call) << "call " << call;
  }
  // The block has grown from 464 to the full request size after the first refill.
  EXPECT_EQ(r.block_size(), 480u);
}

TEST(PushSincResampler, ConstructionAndCallChecks) {
  EXPECT_EQ(error_of([] { PushSincResampler r(0, 320); }), "assertion failed: source_frames > 0");
  EXPECT_EQ(error_of([] { PushSincResampler r(480, 0); }),
            "assertion failed: destination_frames > 0");
  // The 48 source frames fail the sinc resampler's own size check, whose message comes through
  // unchanged.
  EXPECT_EQ(error_of([] { PushSincResampler r(48, 32); }),
            "assertion failed: resampler.block_size > KERNEL_SIZE");
  EXPECT_EQ(error_of([] { PushSincResampler r(80, 160); }), "(no error)");
  PushSincResampler r(480, 320);
  std::vector<float> src(480), short_src(479), dst(320), short_dst(319);
  // Only part of the message is compared here, whereas the other checks in this test compare it
  // whole.
  EXPECT_NE(error_of([&] { r.resample(short_src, dst); }).find("left == right"), std::string::npos);
  EXPECT_EQ(error_of([&] { r.resample(src, short_dst); }),
            "assertion failed: destination.len() >= self.destination_frames");
  EXPECT_EQ(r.resample(src, dst), 320u);
}

// Output j of a push resampler lags the input by a constant: 16.5 input samples for 480 -> 320
// and 16 for 320 -> 480 (the half kernel plus the priming pass).
TEST(PushSincResampler, SineComesOutWithConstantLag) {
  struct Case {
    std::size_t src, dst;
    double src_rate;
  };
  for (const Case& c : {Case{480, 320, 48000}, Case{320, 480, 32000}, Case{160, 480, 16000},
                        Case{480, 160, 48000}, Case{480, 240, 48000}}) {
    for (simd::SimdBackend backend : backends()) {
      // Each backend gets a new resampler, so no history leaks from one run to the next.
      PushSincResampler r(c.src, c.dst, backend);
      const double ratio = double(c.src) / double(c.dst);
      // The lag of any ratio: priming pass of floor((src-16)/ratio) outputs, read at ratio steps
      // from a stream where the source begins src samples in.
      const double primed = std::floor((double(c.src) - 16) / ratio);
      const double lag = double(c.src) - primed * ratio;
      if (c.src == 480 && c.dst == 320) {
        EXPECT_DOUBLE_EQ(lag, 16.5);
      }
      if (c.src == 320 && c.dst == 480) {
        EXPECT_DOUBLE_EQ(lag, 16.0);
      }
      const double freq = 440.0;
      std::vector<float> src(c.src), dst(c.dst);
      double worst = 0;
      for (std::size_t frame = 0; frame < 12; ++frame) {
        for (std::size_t t = 0; t < c.src; ++t) {
          // The phase runs on across frames through frame * c.src + t; restarting it per frame
          // would add jumps that the comparison below would count as error.
          src[t] = static_cast<float>(std::sin(2 * kPi * freq * double(frame * c.src + t) / c.src_rate));
        }
        r.resample(src, dst);
        for (std::size_t j = 0; j < c.dst; ++j) {
          const double out_index = double(frame * c.dst + j);
          const double source_time = out_index * ratio - lag;
          // Near the start the kernel still overlaps the zeros from priming, so the output cannot
          // match the sine yet.
          if (source_time < 40) continue;  // still in the priming response
          const double want = std::sin(2 * kPi * freq * source_time / c.src_rate);
          worst = std::max(worst, std::abs(dst[j] - want));
        }
      }
      // The worst error over all settled outputs is judged once per backend, which keeps a failure
      // to one line naming the conversion and backend.
      EXPECT_LT(worst, 5e-3) << c.src << "->" << c.dst << " " << simd::backend_name(backend);
    }
  }
}

TEST(PushSincResampler, FirstCallBeginsWithPrimingResponse) {
  PushSincResampler r(480, 320);
  std::vector<float> ones(480, 1.0f), out(320);
  r.resample(ones, out);
  // The first ~11 outputs read the zero priming, the rest the constant.
  for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(out[j], 0.0f, 1e-3) << j;
  // Output 30 reads at source time 30 * 1.5 - 16.5 = 28.5, more than half a kernel past the start,
  // so its window holds only ones. The tolerance allows for kernel rows whose taps do not sum to
  // exactly 1.
  for (std::size_t j = 30; j < 320; ++j) EXPECT_NEAR(out[j], 1.0f, 5e-3) << j;
}

TEST(PushResampler, ConstructionChecksInOrder) {
  struct Case {
    std::size_t src, dst, channels;
    const char* message;
  };
  // Most rows break several rules at once, and the message shows which check comes first: 3841
  // frames with 9 channels reports the channels, and two oversized lengths report the source. The
  // last row sits on every upper limit and passes.
  const Case cases[] = {
      {0, 0, 0, "assertion failed: src_samples_per_channel > 0"},
      {480, 0, 0, "assertion failed: dst_samples_per_channel > 0"},
      {480, 240, 0, "assertion failed: num_channels > 0"},
      {3841, 240, 9, "max 8 channels supported"},
      {3841, 3841, 8, "source frames exceed maximum"},
      {480, 3841, 1, "destination frames exceed maximum"},
      {3840, 3840, 8, "(no error)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { PushResampler r(c.src, c.dst, c.channels); }), c.message);
  }
}

TEST(PushResampler, MonoEntryPoint) {
  std::vector<float> src(480), dst(480);
  for (std::size_t i = 0; i < 480; ++i) src[i] = std::sin(0.37f * float(i)) * 1e4f + 1e-30f;
  // Equal rates must bypass the filter, since a convolution would change and delay the samples.
  PushResampler same(480, 480, 1);
  same.resample_mono(src, dst);
  EXPECT_EQ(src, dst);  // bit for bit, no delay

  PushResampler stereo(480, 240, 2);
  EXPECT_NE(error_of([&] { stereo.resample_mono(src, dst); }).find("resample_mono requires 1 channel"),
            std::string::npos);
  PushResampler down(480, 240, 1);
  std::vector<float> small(239);
  EXPECT_EQ(error_of([&] { down.resample_mono(src, small); }),
            "assertion failed: dst.len() >= self.dst_samples_per_channel");
  std::vector<float> short_src(100);
  EXPECT_NE(error_of([&] { down.resample_mono(short_src, dst); }).find("left == right"),
            std::string::npos);
  // The output is filled with a marker value, so the check below shows that a sample in the middle
  // was really written.
  std::vector<float> out(240, -5.0f);
  down.resample_mono(src, out);
  EXPECT_NE(out[100], -5.0f);
}

}  // namespace
}  // namespace kalmet::common_audio
