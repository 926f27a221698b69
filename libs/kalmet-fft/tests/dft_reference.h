// Direct O(n^2) transforms in double precision, the yardstick for every FFT here.
#pragma once

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace kalmet::fft::testing {

inline constexpr double kPi = 3.14159265358979323846;

inline std::vector<float> random_signal(std::size_t n, unsigned seed, float scale = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

// Packed spectrum with the exp(+) kernel: [R0, R(n/2), R1, I1, ..., R(n/2-1), I(n/2-1)].
inline std::vector<double> packed_dft_plus(const std::vector<float>& x) {
  const std::size_t n = x.size();
  std::vector<double> out(n);
  for (std::size_t k = 0; k <= n / 2; ++k) {
    double re = 0, im = 0;
    for (std::size_t t = 0; t < n; ++t) {
      const double angle = 2 * kPi * double((k * t) % n) / double(n);
      re += x[t] * std::cos(angle);
      im += x[t] * std::sin(angle);
    }
    if (k == 0) {
      out[0] = re;
    } else if (k == n / 2) {
      out[1] = re;
    } else {
      out[2 * k] = re;
      out[2 * k + 1] = im;
    }
  }
  return out;
}

// y[t] = R0/2 + (R(n/2)/2)(-1)^t + sum_k R[k] cos + I[k] sin, from a packed exp(+) spectrum.
inline std::vector<double> packed_inverse_plus(const std::vector<float>& a) {
  const std::size_t n = a.size();
  std::vector<double> y(n);
  for (std::size_t t = 0; t < n; ++t) {
    double s = a[0] / 2.0 + (a[1] / 2.0) * ((t % 2) ? -1.0 : 1.0);
    for (std::size_t k = 1; k < n / 2; ++k) {
      const double angle = 2 * kPi * double((k * t) % n) / double(n);
      s += a[2 * k] * std::cos(angle) + a[2 * k + 1] * std::sin(angle);
    }
    y[t] = s;
  }
  return y;
}

// Complex DFT with kernel exp(sign * 2*pi*i*jk/n) on interleaved pairs.
inline std::vector<std::complex<double>> complex_dft(const std::vector<std::complex<double>>& z,
                                                     int sign) {
  const std::size_t n = z.size();
  std::vector<std::complex<double>> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::complex<double> s = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const double angle = sign * 2 * kPi * double((j * k) % n) / double(n);
      s += z[j] * std::complex<double>(std::cos(angle), std::sin(angle));
    }
    out[k] = s;
  }
  return out;
}

// Largest error relative to the largest reference magnitude.
template <typename A, typename B>
double relative_error(const A& got, const B& want) {
  double err = 0, scale = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    err = std::max(err, std::abs(double(got[i]) - double(want[i])));
    scale = std::max(scale, std::abs(double(want[i])));
  }
  return scale == 0 ? err : err / scale;
}

}  // namespace kalmet::fft::testing
