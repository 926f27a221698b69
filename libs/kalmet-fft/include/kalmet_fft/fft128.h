// The echo canceller's real FFT of exactly 128 points, in place, single precision, no state.
//
// Packed spectrum (output of forward, input of inverse), with the kernel exp(+2*pi*i*k*n/128):
//   a[0] = R[0] (DC), a[1] = R[64] (Nyquist), a[2k] = R[k], a[2k+1] = I[k] for k = 1..63,
//   R[k] = sum x[n] cos(2*pi*k*n/128), I[k] = sum x[n] sin(2*pi*k*n/128).
// I[k] is therefore the negative of the imaginary part in the exp(-) convention.
//
// The inverse is unnormalised: inverse(forward(x)) = 64 * x. Callers scale by 1/64.
#pragma once

#include <span>

namespace kalmet::fft::fft128 {

inline constexpr std::size_t kSize = 128;

void forward(std::span<float, kSize> a);
void inverse(std::span<float, kSize> a);

}  // namespace kalmet::fft::fft128
