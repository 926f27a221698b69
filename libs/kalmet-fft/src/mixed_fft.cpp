// Mixed-radix FFT: a self-sorting (Stockham) complex transform over radices 2, 3, 4 and 5, and
// the real transform as a half-size complex transform with the usual split of even and odd
// samples. Twiddles are computed once in double precision and stored in single precision.
#include "kalmet_fft/mixed_fft.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace kalmet::fft {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Bounds what the constructor writes to factors_: the size, the count and at most 13 radices, 15
// entries in all.
constexpr std::size_t kMaxRadices = 13;

[[noreturn]] void invalid_size(std::size_t size, TransformKind kind) {
  throw std::invalid_argument("invalid FFT size " + std::to_string(size) + " for " +
                              kind_name(kind));
}

[[noreturn]] void out_of_bounds(const char* what, std::size_t len, std::size_t needed) {
  throw std::out_of_range(std::string(what) + " length " + std::to_string(len) + " but " +
                          std::to_string(needed) + " are needed");
}

// Divides out 2, 3 and 5 and accepts n when 1 remains: 90 ends at 1, 34 ends at 17. Zero would
// loop forever, because 0 % 2 stays 0, so a caller must rule it out first.
bool only_small_primes(std::size_t n) {
  for (std::size_t p : {2u, 3u, 5u}) {
    while (n % p == 0) n /= p;
  }
  return n == 1;
}

// Complex multiply-add helpers on (re, im) pairs.
struct C {
  float r, i;
};
inline C add(C a, C b) { return {a.r + b.r, a.i + b.i}; }
inline C mul(C a, C b) { return {a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r}; }

}  // namespace

const char* kind_name(TransformKind kind) { return kind == TransformKind::Real ? "Real" : "Complex"; }

MixedFft::MixedFft(std::size_t size, TransformKind kind)
    : size_(size), complex_count_(kind == TransformKind::Real ? size / 2 : size), kind_(kind) {
  const bool shape_ok = kind == TransformKind::Real ? (size >= 32 && size % 2 == 0) : size >= 16;
  // The order matters: a size of 0 fails shape_ok and so never reaches only_small_primes, which
  // would not return for it.
  if (!shape_ok || !only_small_primes(size)) invalid_size(size, kind);

  // Greedy factorisation over the trial radices; a 2 found after others moves to the front.
  const std::size_t real_trials[] = {4, 2, 3, 5};
  const std::size_t complex_trials[] = {5, 3, 4, 2};
  const std::size_t* trials = kind == TransformKind::Real ? real_trials : complex_trials;
  std::vector<std::int32_t> radices;
  // Real 480 takes 4 and 4, puts the single 2 in front, then takes 3 and 5, giving {2, 4, 4, 3,
  // 5}. Complex 40 takes 5 and 4, then moves its 2 forward, giving {2, 5, 4}.
  std::size_t left = size;
  for (std::size_t t = 0; t < 4; ++t) {
    const std::size_t r = trials[t];
    while (left % r == 0) {
      left /= r;
      if (r == 2 && !radices.empty()) {
        radices.insert(radices.begin(), 2);
      } else {
        radices.push_back(static_cast<std::int32_t>(r));
      }
    }
  }
  // Refuses before any table is built: Complex 2^30 gives fifteen 4s. The limit also keeps the
  // casts below in range, since 13 radices multiply to at most 5^13 = 1220703125, which fits an
  // int32.
  if (radices.size() > kMaxRadices) invalid_size(size, kind);
  factors_[0] = static_cast<std::int32_t>(size);
  factors_[1] = static_cast<std::int32_t>(radices.size());
  for (std::size_t i = 0; i < radices.size(); ++i) factors_[2 + i] = radices[i];

  // Stages of the complex transform of complex_count_ points (own factorisation, radix 4 first).
  const std::size_t m = complex_count_;
  // run_complex follows these radices, not factors_. For Real 480 the stages are 4, 4, 3, 5, whose
  // product is 240, half of what factors_ multiplies to.
  std::vector<std::size_t> stage_radices;
  left = m;
  for (std::size_t r : {4u, 2u, 3u, 5u}) {
    while (left % r == 0) {
      stage_radices.push_back(r);
      left /= r;
    }
  }
  // n_cur * stride stays equal to m from stage to stage. offset counts complex values, so
  // run_complex doubles it to index floats. For m = 16 the stages {radix, n, stride, offset} are
  // {4, 16, 1, 0} and {4, 4, 4, 16}.
  std::size_t n_cur = m, stride = 1, offset = 0;
  for (std::size_t r : stage_radices) {
    stages_.push_back({r, n_cur, stride, offset});
    const std::size_t sub = n_cur / r;
    for (std::size_t p = 0; p < sub; ++p) {
      for (std::size_t u = 0; u < r; ++u) {
        // Stored with the forward sign, which run_complex flips for the backward direction. It
        // reads entry p * r + u, so p must stay the outer loop.
        const double angle = -2.0 * kPi * double(p * u) / double(n_cur);
        stage_twiddles_.push_back(static_cast<float>(std::cos(angle)));
        stage_twiddles_.push_back(static_cast<float>(std::sin(angle)));
      }
    }
    offset += sub * r;
    n_cur = sub;
    stride *= r;
  }
  if (kind == TransformKind::Real) {
    // Includes k = m because the forward split also computes bin m, where this factor is -1.
    for (std::size_t k = 0; k <= m; ++k) {
      const double angle = -2.0 * kPi * double(k) / double(size);
      real_twiddles_.push_back(static_cast<float>(std::cos(angle)));
      real_twiddles_.push_back(static_cast<float>(std::sin(angle)));
    }
  }
  // Every transform call overwrites these buffers, so calls on one object must not run at the same
  // time.
  work_a_.assign(2 * m, 0.0f);
  work_b_.assign(2 * m, 0.0f);
}

// Runs the stages back and forth between the two work buffers and returns the one written last, so
// the result lies in work_b_ after an odd number of stages. The pointer holds good until the next
// call. Nothing is scaled.
float* MixedFft::run_complex(const float* in, bool backward) {
  float* x = work_a_.data();
  float* y = work_b_.data();
  // The real backward path builds its input in work_a_ already, and std::copy must not be given a
  // destination that starts inside its source.
  if (in != x) std::copy(in, in + 2 * complex_count_, x);
  const float sign = backward ? 1.0f : -1.0f;
  for (const Stage& st : stages_) {
    const std::size_t r = st.radix, s = st.stride, sub = st.n / r;
    // Roots of unity of this radix, exp(sign * 2*pi*i*k/r).
    C root[5];
    for (std::size_t k = 0; k < r; ++k) {
      const double angle = 2.0 * kPi * double(k) / double(r);
      root[k] = {static_cast<float>(std::cos(angle)), sign * static_cast<float>(std::sin(angle))};
    }
    const float* tw = stage_twiddles_.data() + 2 * st.twiddle_offset;
    for (std::size_t p = 0; p < sub; ++p) {
      C w[5];
      // The table holds exp(-i*angle). Forward, -sign is 1 and keeps it; backward, -sign is -1 and
      // conjugates it.
      for (std::size_t u = 0; u < r; ++u) w[u] = {tw[2 * (p * r + u)], -sign * tw[2 * (p * r + u) + 1]};
      for (std::size_t q = 0; q < s; ++q) {
        C in_v[5];
        for (std::size_t t = 0; t < r; ++t) {
          // Inputs lie s * sub apart, while outputs go to adjacent blocks of s. This moves values
          // towards natural order, so no separate reordering pass is needed. With m = 16, stage
          // one at p = 1 reads 1, 5, 9, 13 and writes 4 to 7.
          const std::size_t idx = q + s * (p + t * sub);
          in_v[t] = {x[2 * idx], x[2 * idx + 1]};
        }
        for (std::size_t u = 0; u < r; ++u) {
          C acc = in_v[0];
          // Roots repeat after r steps, so the exponent wraps: for r = 5, t = 3, u = 4, 12 becomes
          // 2.
          for (std::size_t t = 1; t < r; ++t) acc = add(acc, mul(in_v[t], root[(t * u) % r]));
          const C out = u == 0 ? acc : mul(acc, w[u]);
          const std::size_t idx = q + s * (r * p + u);
          y[2 * idx] = out.r;
          y[2 * idx + 1] = out.i;
        }
      }
    }
    std::swap(x, y);
  }
  return x;
}

// Input is read in full into the work buffers before output is written, so both may be the same
// memory. Input may be longer than needed, but output must match exactly. A forward and a backward
// pass together multiply the data by size_; ordered has no effect for Complex.
void MixedFft::transform(std::span<const float> input, std::span<float> output,
                         Direction direction, bool ordered) {
  const std::size_t len = 2 * complex_count_;
  if (input.size() < len) out_of_bounds("input", input.size(), len);
  if (output.size() != len) out_of_bounds("output", output.size(), len);
  const bool backward = direction == Direction::Backward;
  if (kind_ == TransformKind::Complex) {
    const float* result = run_complex(input.data(), backward);
    std::copy(result, result + len, output.data());
    return;
  }

  const std::size_t n = size_, m = complex_count_;
  const float* t = real_twiddles_.data();
  if (!backward) {
    // Pairs z[j] = x[2j] + i x[2j+1]; Z = DFT_m(z); split into the even and odd spectra.
    const float* z = run_complex(input.data(), false);
    // Bins 0 and m of a real signal have no imaginary part, so each takes one slot. For n = 32 the
    // internal order puts bin 15 in slots 29 and 30 and bin 16 in slot 31; the ordered form puts
    // bin 16 in slot 1.
    auto put = [&](std::size_t k, float re, float im) {
      if (k == 0) {
        output[0] = re;
      } else if (k == m) {
        output[ordered ? 1 : n - 1] = re;
      } else if (ordered) {
        output[2 * k] = re;
        output[2 * k + 1] = im;
      } else {
        output[2 * k - 1] = re;
        output[2 * k] = im;
      }
    };
    for (std::size_t k = 0; k <= m; ++k) {
      // Z repeats with period m, so both k = 0 and k = m read Z[0] twice. They give zr + zi and zr
      // - zi, the sums of all samples and of alternating samples.
      const std::size_t a = k % m, b = (m - k) % m;
      const float zr = z[2 * a], zi = z[2 * a + 1];
      const float cr = z[2 * b], ci = -z[2 * b + 1];  // conj(Z[m-k])
      const float er = 0.5f * (zr + cr), ei = 0.5f * (zi + ci);
      // O = (Z - conj) / (2i) = -i (Z - conj) / 2
      const float dr = zr - cr, di = zi - ci;
      const float orr = 0.5f * di, oi = -0.5f * dr;
      const float wr = t[2 * k], wi = t[2 * k + 1];
      put(k, er + (wr * orr - wi * oi), ei + (wr * oi + wi * orr));
    }
    return;
  }

  // Backward: X[0..m] from the spectrum, then Z[k] = A[k] + i B[k] with
  // A = X[k] + conj(X[m-k]), B = (X[k] - conj(X[m-k])) exp(+2*pi*i*k/n).
  auto get = [&](std::size_t k) -> C {
    if (k == 0) return {input[0], 0.0f};
    if (k == m) return {input[ordered ? 1 : n - 1], 0.0f};
    if (ordered) return {input[2 * k], input[2 * k + 1]};
    return {input[2 * k - 1], input[2 * k]};
  };
  float* z = work_a_.data();
  // The halves of the forward split are left out here, which doubles z. With the gain of m from
  // run_complex, the total gain is n.
  for (std::size_t k = 0; k < m; ++k) {
    const C xk = get(k);
    const C xc = get(m - k);
    const float ar = xk.r + xc.r, ai = xk.i - xc.i;
    const float dr = xk.r - xc.r, di = xk.i + xc.i;
    const float wr = t[2 * k], wi = -t[2 * k + 1];
    const float br = dr * wr - di * wi, bi = dr * wi + di * wr;
    z[2 * k] = ar - bi;
    z[2 * k + 1] = ai + br;
  }
  const float* result = run_complex(z, true);
  std::copy(result, result + len, output.data());
}

// Adds scaling * a * b bin by bin. Real spectra must be in the internal order (ordered = false),
// because the first and last slots are multiplied as plain reals. Values past the needed length in
// ab stay as they are.
void MixedFft::convolve_accumulate(std::span<const float> a, std::span<const float> b,
                                   std::span<float> ab, float scaling) const {
  const std::size_t len = 2 * complex_count_;
  if (a.size() < len) out_of_bounds("a", a.size(), len);
  if (b.size() < len) out_of_bounds("b", b.size(), len);
  if (ab.size() < len) out_of_bounds("ab", ab.size(), len);
  std::size_t first = 0, count = complex_count_;
  if (kind_ == TransformKind::Real) {
    const std::size_t last = size_ - 1;
    ab[0] += a[0] * b[0] * scaling;
    ab[last] += a[last] * b[last] * scaling;
    first = 1;
    // For size 32 this leaves 15 complex pairs in slots 1 to 30, between the two real bins.
    count = size_ / 2 - 1;
  }
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t re = first + 2 * k, im = re + 1;
    const float ar = a[re], ai = a[im], br = b[re], bi = b[im];
    ab[re] += (ar * br - ai * bi) * scaling;
    ab[im] += (ar * bi + ai * br) * scaling;
  }
}

}  // namespace kalmet::fft
