/*
 * Splits a 480-sample frame into three 160-sample bands and merges such bands back, using ten
 * short sub-filters and a cosine factor per band. Analysis filters each input phase and then adds
 * the result to the three bands; synthesis mixes the bands first and filters afterwards. Both
 * share one filter routine but keep separate memories, one row per sub-filter. The memories carry
 * the last inputs into the next call, so the frames of a stream must pass in order through one
 * object.
 */
#include "kalmet/three_band_filter_bank.h"

#include <algorithm>

namespace kalmet {

namespace {

constexpr std::size_t kBand = ThreeBandFilterBank::kSplitBandSize;
constexpr std::size_t kMem = ThreeBandFilterBank::kMemorySize;
// The farthest look back is three strides plus the largest shift, 3 * 4 + 3 = 15 samples, which is
// the memory length.
constexpr std::size_t kTaps = 4;
constexpr std::size_t kStride = 4;

// Taps of the ten non-zero sub-filters (n = 0, 1, 2, 4, 5, 6, 7, 8, 10, 11).
constexpr float kTapsTable[10][kTaps] = {
    {-0.00047749f, -0.00496888f, 0.16547118f, 0.00425496f},
    {-0.00173287f, -0.01585778f, 0.14989004f, 0.00994113f},
    {-0.00304815f, -0.02536082f, 0.12154542f, 0.01157993f},
    {-0.00346946f, -0.02587886f, 0.04760441f, 0.00607594f},
    {-0.00154717f, -0.01136076f, 0.01387458f, 0.00186353f},
    {0.00186353f, 0.01387458f, -0.01136076f, -0.00154717f},
    {0.00607594f, 0.04760441f, -0.02587886f, -0.00346946f},
    {0.00983212f, 0.08543175f, -0.02982767f, -0.00383509f},
    {0.00994113f, 0.14989004f, -0.01585778f, -0.00173287f},
    {0.00425496f, 0.16547118f, -0.00496888f, -0.00047749f},
};

constexpr float kSqrt3 = 1.7320508f;
// M[row][band] = 2 cos(pi n (2 band + 1) / 6).
constexpr float kModulation[10][3] = {
    {2.0f, 2.0f, 2.0f},       {kSqrt3, 0.0f, -kSqrt3}, {1.0f, -2.0f, 1.0f},
    {-1.0f, 2.0f, -1.0f},     {-kSqrt3, 0.0f, kSqrt3}, {-2.0f, -2.0f, -2.0f},
    {-kSqrt3, 0.0f, kSqrt3},  {-1.0f, 2.0f, -1.0f},    {1.0f, -2.0f, 1.0f},
    {kSqrt3, 0.0f, -kSqrt3},
};

// Row of sub-filter n, or -1 for the zero filters n = 3 and n = 9.
constexpr int kRowOf[12] = {0, 1, 2, -1, 3, 4, 5, 6, 7, -1, 8, 9};

// y[k] = sum_j h[j] * ext[k - shift - 4j], where ext is the 15-sample memory followed by the
// 160 new inputs; then the memory keeps the last 15 inputs.
void filter_core(const float* h, std::array<float, kMem>& memory, std::size_t shift,
                 const float* u, float* y) {
  float ext[kMem + kBand];
  std::copy(memory.begin(), memory.end(), ext);
  std::copy(u, u + kBand, ext + kMem);
  for (std::size_t k = 0; k < kBand; ++k) {
    float acc = 0.0f;
    // With k = 0 and shift = 3 this is 12, so the last tap reads ext[0]; a larger shift would run
    // off the front.
    const std::size_t base = kMem + k - shift;
    for (std::size_t j = 0; j < kTaps; ++j) acc += h[j] * ext[base - kStride * j];
    y[k] = acc;
  }
  std::copy(u + kBand - kMem, u + kBand, memory.begin());
}

}  // namespace

void ThreeBandFilterBank::analysis(std::span<const float, kFullBandSize> in,
                                   std::span<float, kFullBandSize> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  float u[kBand];
  float y[kBand];
  for (std::size_t d = 0; d < 3; ++d) {
    // Phase d = 0 takes samples 2, 5, ..., 479 and d = 2 takes 0, 3, ..., 477, the reverse of the
    // phase order in synthesis.
    for (std::size_t k = 0; k < kBand; ++k) u[k] = in[3 * k + 2 - d];
    for (std::size_t i = 0; i < 4; ++i) {
      // n = 7 is d = 1, i = 2: row 6, delayed by two more samples.
      const int row = kRowOf[d + 3 * i];
      if (row < 0) continue;
      filter_core(kTapsTable[row], analysis_memory_[row], i, u, y);
      for (std::size_t b = 0; b < kNumBands; ++b) {
        float* band = out.data() + b * kBand;
        const float m = kModulation[row][b];
        for (std::size_t k = 0; k < kBand; ++k) band[k] += m * y[k];
      }
    }
  }
}

void ThreeBandFilterBank::synthesis(std::span<const float, kFullBandSize> in,
                                    std::span<float, kFullBandSize> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  const float* b0 = in.data();
  const float* b1 = in.data() + kBand;
  const float* b2 = in.data() + 2 * kBand;
  float u[kBand];
  float y[kBand];
  for (std::size_t d = 0; d < 3; ++d) {
    for (std::size_t i = 0; i < 4; ++i) {
      const int row = kRowOf[d + 3 * i];
      if (row < 0) continue;
      const float* m = kModulation[row];
      // The factors differ per sub-filter, so the mix is rebuilt for each one, while analysis
      // shares one u across a whole phase.
      for (std::size_t k = 0; k < kBand; ++k) u[k] = m[0] * b0[k] + m[1] * b1[k] + m[2] * b2[k];
      filter_core(kTapsTable[row], synthesis_memory_[row], i, u, y);
      // Each phase fills one output sample in three; the factor 3 makes up for that.
      for (std::size_t k = 0; k < kBand; ++k) out[3 * k + d] += 3.0f * y[k];
    }
  }
}

// The comparison is exact: the smallest leftover in either memory set gives false.
bool ThreeBandFilterBank::state_is_zero() const {
  for (const Memory* mem : {&analysis_memory_, &synthesis_memory_}) {
    for (const auto& row : *mem) {
      for (float v : row) {
        if (v != 0.0f) return false;
      }
    }
  }
  return true;
}

}  // namespace kalmet
