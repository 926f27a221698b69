/*
 * Checks the public kernels on each backend that can run here, mostly by comparing exact bits.
 * Reductions are compared with scalar models that replay the lane assignment, fusing and summation
 * order, and also with a double-precision sum within a tolerance. Elementwise kernels are compared
 * with the Fallback kernels called directly, and complex kernels with the written-out formulas.
 * Further tests pin down NaN, signed zero, empty input and short slices. A deliberate change to
 * the order of operations in a kernel therefore needs the same change in its model.
 */
#include "kalmet_simd/simd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "kalmet_simd/backends.h"

namespace kalmet::simd {
namespace {

// The fixed seed makes each run use the same data, so a bit mismatch can be reproduced. Values lie
// between -scale and scale.
std::vector<float> random_vector(std::size_t n, unsigned seed, float scale = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

// Avx2 is listed only after the probe has approved it, because running its kernels elsewhere would
// hit unsupported instructions.
std::vector<SimdBackend> available_backends() {
  std::vector<SimdBackend> out{SimdBackend::Fallback, SimdBackend::Sse2};
  if (avx2_supported()) out.push_back(SimdBackend::Avx2);
  return out;
}

// Comparing bytes tells +0.0 from -0.0 and accepts a NaN with the same bits, neither of which ==
// would do.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Exact models of the vector summation orders, written independently of the kernels.
float model_dot(SimdBackend backend, const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = a.size();
  if (backend == SimdBackend::Fallback) {
    float s = -0.0f;
    for (std::size_t i = 0; i < n; ++i) s = s + a[i] * b[i];
    return s;
  }
  const std::size_t w = backend == SimdBackend::Sse2 ? 4 : 8;
  // Sized for the wider backend. With w = 4 the upper half stays unused.
  float lane[8] = {};
  const std::size_t groups = n / w * w;
  for (std::size_t i = 0; i < groups; ++i) {
    // std::fma rounds once, like the AVX2 instruction, while the Sse2 branch rounds the product
    // and then the sum. Index i goes to lane i % w, which is where the vector loads place it.
    lane[i % w] = backend == SimdBackend::Sse2 ? lane[i % w] + a[i] * b[i]
                                               : std::fma(a[i], b[i], lane[i % w]);
  }
  // The reduction order must mirror the kernels exactly, since float addition is not associative.
  float total = w == 4 ? (lane[0] + lane[2]) + (lane[1] + lane[3])
                       : ((lane[0] + lane[4]) + (lane[2] + lane[6])) +
                             ((lane[1] + lane[5]) + (lane[3] + lane[7]));
  for (std::size_t i = groups; i < n; ++i) total = total + a[i] * b[i];
  return total;
}

// Replays the three ways of weighing: the Fallback mixes finished sums in double, while the vector
// backends mix per lane in float and then add weighted leftovers.
float model_sinc(SimdBackend backend, const std::vector<float>& x, const std::vector<float>& k1,
                 const std::vector<float>& k2, double factor) {
  const std::size_t n = x.size();
  if (backend == SimdBackend::Fallback) {
    float s1 = 0.0f, s2 = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      s1 = s1 + x[i] * k1[i];
      s2 = s2 + x[i] * k2[i];
    }
    // Here s1 and s2 are promoted to double by the double weights, so this matches the explicit
    // casts in the kernel.
    return static_cast<float>((1.0 - factor) * s1 + factor * s2);
  }
  const bool avx = backend == SimdBackend::Avx2;
  const std::size_t w = avx ? 8 : 4;
  float l1[8] = {}, l2[8] = {};
  const std::size_t groups = n / w * w;
  for (std::size_t i = 0; i < groups; ++i) {
    const std::size_t j = i % w;
    l1[j] = avx ? std::fma(x[i], k1[i], l1[j]) : l1[j] + x[i] * k1[i];
    l2[j] = avx ? std::fma(x[i], k2[i], l2[j]) : l2[j] + x[i] * k2[i];
  }
  const float w1 = static_cast<float>(1.0 - factor), w2 = static_cast<float>(factor);
  float c[4];
  for (int j = 0; j < 4; ++j) {
    // For AVX2, lanes j and j + 4 are joined before weighing, as in the kernel's fold. The Sse2
    // lanes are used as they are.
    const float s1 = avx ? l1[j] + l1[j + 4] : l1[j];
    const float s2 = avx ? l2[j] + l2[j + 4] : l2[j];
    c[j] = w1 * s1 + w2 * s2;
  }
  float result = (c[0] + c[2]) + (c[1] + c[3]);
  for (std::size_t i = groups; i < n; ++i) {
    // The first weight is rebuilt as 1.0f - w2, not taken from w1, because the tail function
    // receives only w2 and the two may differ in the last bit.
    result = result + ((((1.0f - w2) * x[i]) * k1[i]) + ((x[i] * w2) * k2[i]));
  }
  return result;
}

// The sizes sit around the group widths: 0 is empty, 1 and 3 are all tail, and 4, 8, 32, 64 and
// 512 have no tail for Sse2. 31 leaves the longest tails, 3 elements for four lanes and 7 for
// eight, and 241 leaves one element for either width.
const std::size_t kSizes[] = {0, 1, 3, 4, 7, 8, 9, 31, 32, 64, 65, 241, 512};

TEST(SimdDetect, ReturnsVectorBackendMatchingProbe) {
  const SimdBackend b = detect();
  EXPECT_NE(b, SimdBackend::Fallback);
  EXPECT_EQ(b == SimdBackend::Avx2, avx2_supported());
  EXPECT_EQ(detect(), b);  // cached
  // 7 is no enumerator, so this pins the rule that unknown values count as Avx2.
  EXPECT_STREQ(backend_name(static_cast<SimdBackend>(7)), "Avx2");
}

// The AVX2 cases of every table below run only where the processor has AVX2 and FMA; this test
// makes their absence visible as a skip.
TEST(SimdDetect, Avx2BackendOnThisProcessor) {
  if (!avx2_supported()) GTEST_SKIP() << "no AVX2/FMA here: the Avx2 cases are not run";
  EXPECT_EQ(detect(), SimdBackend::Avx2);
}

TEST(SimdReductions, DotProductMatchesLaneOrderModelExactly) {
  for (SimdBackend backend : available_backends()) {
    for (std::size_t n : kSizes) {
      const auto a = random_vector(n, 1 + static_cast<unsigned>(n));
      const auto b = random_vector(n, 100 + static_cast<unsigned>(n));
      const float got = dot_product(backend, a, b);
      EXPECT_TRUE(same_bits(got, model_dot(backend, a, b)))
          << backend_name(backend) << " n=" << n << " got " << got;
      double exact = 0;
      for (std::size_t i = 0; i < n; ++i) exact += double(a[i]) * b[i];
      // An independent check that would catch a mistake shared by kernel and model. The tolerance
      // grows with the number of roundings: 0.00001 for n = 0 and about 0.005 for n = 512.
      EXPECT_NEAR(got, exact, 1e-5 * (1 + n)) << backend_name(backend) << " n=" << n;
    }
  }
}

TEST(SimdReductions, EmptyDotProductSignDependsOnBackend) {
  const std::vector<float> none;
  // signbit is needed because -0.0 == 0.0 is true. The Fallback returns its untouched start value,
  // the vector kernels a sum of positive zeros.
  EXPECT_TRUE(std::signbit(dot_product(SimdBackend::Fallback, none, none)));
  EXPECT_FALSE(std::signbit(dot_product(SimdBackend::Sse2, none, none)));
  if (avx2_supported()) {
    EXPECT_FALSE(std::signbit(dot_product(SimdBackend::Avx2, none, none)));
  }
}

TEST(SimdReductions, FallbackDotUsesShorterSlice) {
  const std::vector<float> a{1, 2, 3}, b{4, 5};
  // Only two pairs exist: 1 * 4 + 2 * 5 = 14, and the 3 is ignored. Sse2 takes n = 3 from a and
  // finds b too short.
  EXPECT_EQ(dot_product(SimdBackend::Fallback, a, b), 14.0f);
  EXPECT_THROW(dot_product(SimdBackend::Sse2, a, b), std::out_of_range);
}

TEST(SimdReductions, ConvolveSincMatchesModelForEveryFactor) {
  for (SimdBackend backend : available_backends()) {
    for (std::size_t n : kSizes) {
      const auto x = random_vector(n, 7 + static_cast<unsigned>(n));
      const auto k1 = random_vector(n, 70 + static_cast<unsigned>(n));
      const auto k2 = random_vector(n, 700 + static_cast<unsigned>(n));
      // 0 and 1 select a single kernel, 0.25 is exact in float, and the long fraction is not, so
      // narrowing the weights has a visible effect.
      for (double factor : {0.0, 0.25, 0.6180339887, 1.0}) {
        const float got = convolve_sinc(backend, x, k1, k2, factor);
        EXPECT_TRUE(same_bits(got, model_sinc(backend, x, k1, k2, factor)))
            << backend_name(backend) << " n=" << n << " factor " << factor;
        double s1 = 0, s2 = 0;
        for (std::size_t i = 0; i < n; ++i) {
          s1 += double(x[i]) * k1[i];
          s2 += double(x[i]) * k2[i];
        }
        EXPECT_NEAR(got, (1 - factor) * s1 + factor * s2, 1e-5 * (1 + n));
      }
    }
    // The empty braces become empty spans, so no element is read. This comparison accepts a zero
    // of either sign.
    EXPECT_EQ(convolve_sinc(backend, {}, {}, {}, 0.5), 0.0f);
  }
}

TEST(SimdElementwise, BitIdenticalAcrossBackends) {
  for (std::size_t n : kSizes) {
    const auto re = random_vector(n, 11), im = random_vector(n, 12), acc0 = random_vector(n, 13);
    auto positive = random_vector(n, 14);
    // Square roots need non-negative input here, otherwise the results would be NaN. The scaling
    // spreads the values up to 1000.
    for (auto& v : positive) v = std::fabs(v) * 1000.0f;
    std::vector<float> ref_ps(n), ref_max(n), ref_sqrt = positive, ref_acc = acc0;
    // The reference calls the Fallback kernels directly, so the dispatch, including its Fallback
    // branch, is itself under test below.
    fallback::power_spectrum(re.data(), im.data(), ref_ps.data(), n);
    fallback::elementwise_max(re.data(), im.data(), ref_max.data(), n);
    fallback::elementwise_sqrt(ref_sqrt.data(), n);
    fallback::accumulate(re.data(), ref_acc.data(), n);
    for (SimdBackend backend : available_backends()) {
      // sq and acc are copied afresh for each backend because those two kernels overwrite their
      // argument.
      std::vector<float> ps(n), mx(n), sq = positive, acc = acc0;
      power_spectrum(backend, re, im, ps);
      elementwise_max(backend, re, im, mx);
      elementwise_sqrt(backend, sq);
      accumulate(backend, re, acc);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(same_bits(ps[i], ref_ps[i])) << backend_name(backend) << " n=" << n;
        ASSERT_TRUE(same_bits(mx[i], ref_max[i])) << backend_name(backend) << " n=" << n;
        ASSERT_TRUE(same_bits(sq[i], ref_sqrt[i])) << backend_name(backend) << " n=" << n;
        ASSERT_TRUE(same_bits(acc[i], ref_acc[i])) << backend_name(backend) << " n=" << n;
        // Ties the reference to the plain formula, since agreement among backends alone would not
        // prove it right.
        ASSERT_EQ(ps[i], re[i] * re[i] + im[i] * im[i]);
      }
    }
  }
}

TEST(SimdElementwise, MaxNaNRulesInLanesAndTail) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (SimdBackend backend : available_backends()) {
    const std::size_t width = backend == SimdBackend::Avx2 ? 8 : (backend == SimdBackend::Sse2 ? 4 : 1);
    // Two full groups plus one element: 3, 9 and 17 elements for widths 1, 4 and 8. So n - 1 is
    // the tail for the vector backends, and n - 2 the last lane of the second group.
    const std::size_t n = 2 * width + 1;
    std::vector<float> a(n, 1.0f), b(n, 2.0f), out(n);
    a[0] = nan;      // NaN in a, vector lane (scalar for Fallback)
    b[1] = nan;      // NaN in b, vector lane
    a[n - 1] = nan;  // NaN in a, tail
    b[n - 2] = nan;  // NaN in b: tail only for Fallback; lane otherwise
    elementwise_max(backend, a, b, out);
    // A NaN in a gives b under both rules: the lane comparison is false and picks b, and the
    // scalar code does the same.
    EXPECT_EQ(out[0], 2.0f) << backend_name(backend);
    if (backend == SimdBackend::Fallback) {
      EXPECT_EQ(out[1], 1.0f);
      EXPECT_EQ(out[n - 2], 1.0f);
    } else {
      // The lanes hand back b, here the NaN, where the scalar formula returns 1 from a. This
      // difference between backends is intended behaviour to preserve.
      EXPECT_TRUE(std::isnan(out[1])) << backend_name(backend);
      EXPECT_TRUE(std::isnan(out[n - 2])) << backend_name(backend);
    }
    EXPECT_EQ(out[n - 1], 2.0f) << backend_name(backend);
    // Equal zeros of either sign give b in the vector lanes.
    std::vector<float> za(width, 0.0f), zb(width, -0.0f), zo(width);
    // 0.0 > -0.0 is false, so b is chosen and its sign shows which operand won.
    elementwise_max(backend, za, zb, zo);
    if (backend != SimdBackend::Fallback) {
      EXPECT_TRUE(std::signbit(zo[0])) << backend_name(backend);
    }
  }
}

TEST(SimdElementwise, SqrtOfNegativeIsNaN) {
  for (SimdBackend backend : available_backends()) {
    // Nine elements give both vector widths full groups and one tail element, so lanes and scalar
    // code are both covered.
    std::vector<float> x(9, -1.0f);
    elementwise_sqrt(backend, x);
    for (float v : x) EXPECT_TRUE(std::isnan(v)) << backend_name(backend);
  }
}

TEST(SimdComplex, MultiplyAccumulateMatchesFormulas) {
  for (std::size_t n : kSizes) {
    const auto xr = random_vector(n, 21), xi = random_vector(n, 22), hr = random_vector(n, 23),
               hi = random_vector(n, 24), ar0 = random_vector(n, 25), ai0 = random_vector(n, 26);
    for (SimdBackend backend : available_backends()) {
      // Both kernels start from the same accumulators, but each gets its own copies because they
      // are updated in place.
      auto cr = ar0, ci = ai0, mr = ar0, mi = ai0;
      conj_multiply_accumulate(backend, xr, xi, hr, hi, cr, ci);
      complex_multiply_accumulate(backend, xr, xi, hr, hi, mr, mi);
      // Only AVX2 rounds differently in lanes and tail, so only there does the position matter.
      // Sse2 can use width 1 because its lanes follow the scalar formula: for n = 9, AVX2 has 8
      // fused elements and one plain one.
      const std::size_t width = backend == SimdBackend::Avx2 ? 8 : 1;
      const std::size_t groups = n / width * width;
      for (std::size_t i = 0; i < n; ++i) {
        float er, ei, fr, fi;
        if (backend == SimdBackend::Avx2 && i < groups) {
          // The inner call adds the xr product to the accumulator and the outer one adds the xi
          // product, in the kernel's order.
          er = std::fma(xi[i], hi[i], std::fma(xr[i], hr[i], ar0[i]));
          // Negating xi is exact, so this fma rounds just like the kernel's fnmadd.
          ei = std::fma(-xi[i], hr[i], std::fma(xr[i], hi[i], ai0[i]));
          fr = std::fma(-xi[i], hi[i], std::fma(xr[i], hr[i], ar0[i]));
          fi = std::fma(xi[i], hr[i], std::fma(xr[i], hi[i], ai0[i]));
        } else {
          er = (xr[i] * hr[i] + xi[i] * hi[i]) + ar0[i];
          ei = (xr[i] * hi[i] - xi[i] * hr[i]) + ai0[i];
          fr = (xr[i] * hr[i] - xi[i] * hi[i]) + ar0[i];
          fi = (xr[i] * hi[i] + xi[i] * hr[i]) + ai0[i];
        }
        ASSERT_TRUE(same_bits(cr[i], er)) << backend_name(backend) << " n=" << n << " i=" << i;
        ASSERT_TRUE(same_bits(ci[i], ei)) << backend_name(backend) << " n=" << n << " i=" << i;
        ASSERT_TRUE(same_bits(mr[i], fr)) << backend_name(backend) << " n=" << n << " i=" << i;
        ASSERT_TRUE(same_bits(mi[i], fi)) << backend_name(backend) << " n=" << n << " i=" << i;
      }
    }
  }
}

TEST(SimdBounds, ShortSliceThrowsBeforeWriting) {
  for (SimdBackend backend : available_backends()) {
    // The short slice lacks only the ninth element, which every backend would reach last. A check
    // made during the loop would already have changed earlier outputs, so the value 5 in out
    // proves that checking comes first.
    std::vector<float> a(9, 1.0f), short_b(8, 1.0f), out(9, 5.0f);
    EXPECT_THROW(power_spectrum(backend, a, short_b, out), std::out_of_range);
    EXPECT_THROW(accumulate(backend, short_b, out), std::out_of_range);
    EXPECT_THROW(conj_multiply_accumulate(backend, a, a, a, short_b, out, out), std::out_of_range);
    EXPECT_THROW(convolve_sinc(backend, a, a, short_b, 0.5), std::out_of_range);
    for (float v : out) EXPECT_EQ(v, 5.0f);
  }
}

}  // namespace
}  // namespace kalmet::simd
