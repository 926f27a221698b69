/*
 * Runs a small neural network that turns one feature vector into a voice probability. The int8
 * weight tables are size-checked, scaled to float and reordered into one row per output, so that
 * each unit is a bias plus dot products. Data passes through a dense tanh layer, a gated recurrent
 * layer and a single sigmoid output. Only the recurrent layer carries state from call to call, so
 * frames must arrive in order; a silent frame clears that state.
 */
#include "kalmet_agc2/rnn_vad/rnn.h"

#include <cmath>
#include <stdexcept>

namespace kalmet::agc2::rnn_vad {

namespace {

// Samples tanh at steps of 0.04 from 0 to 8, rounded to six decimals.
std::array<float, 201> make_tanh_table() {
  std::array<float, 201> t{};
  for (std::size_t i = 0; i < t.size(); ++i) {
    t[i] = static_cast<float>(std::round(std::tanh(0.04 * static_cast<double>(i)) * 1e6) / 1e6);
  }
  // Rounding alone gives 0.992632 and 0.999998 here; these two entries sit one lower in the sixth
  // decimal.
  t[70] = 0.992631f;
  t[170] = 0.999997f;
  // With y at 1 the slope term 1 - y * y vanishes, so inputs that land on index 190 or above give
  // exactly 1.
  for (std::size_t i = 190; i < t.size(); ++i) t[i] = 1.0f;
  return t;
}

const std::array<float, 201>& tanh_table() {
  static const std::array<float, 201> t = make_tanh_table();
  return t;
}

// Steps 2 and 3 of the table approximation, for |x| < 8.
float tanh_inside(float x) {
  const float a = std::fabs(x);
  // Nearest table point; for |x| < 8 the index is at most 200, the last entry. For 1.01 the sum is
  // 25.75, cut to 25, which leaves d = 0.01.
  const auto i = static_cast<std::size_t>(25.0f * a + 0.5f);
  const float y = tanh_table()[i];
  const float d = a + static_cast<float>(i) * -0.04f;
  // Second-order Taylor step from the table point, with 1 - y * y as the slope of tanh. For 1.01,
  // y is 0.761594 and the result about 0.765762.
  const float r = (1.0f - d * y) * ((1.0f - y * y) * d) + y;
  return x < 0.0f ? -r : r;
}

float activate(Activation a, float x) { return a == Activation::Tanh ? tanh_approx(x) : sigmoid_approx(x); }

std::vector<float> scaled(std::span<const std::int8_t> v) {
  std::vector<float> out(v.size());
  // The factor is 1/256, so -128..127 becomes -0.5..0.496.
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i]) * 0.00390625f;
  return out;
}

void need(std::span<const std::int8_t> v, std::size_t size, const char* what) {
  if (v.size() < size) throw std::invalid_argument(std::string("voice activity network: ") + what + " table too short");
}

}  // namespace

float tanh_approx(float x) {
  // The negated test also catches NaN, which must not reach the index conversion; it yields 1.
  if (!(x < 8.0f)) return 1.0f;
  if (!(x > -8.0f)) return -1.0f;
  return tanh_inside(x);
}

float sigmoid_approx(float x) {
  // sigmoid(x) = 0.5 * tanh(x / 2) + 0.5, so the limits apply to the halved input and the result
  // saturates at x = 16 and x = -16.
  const float v = 0.5f * x;
  if (!(v < 8.0f)) return 1.0f;
  if (!(v > -8.0f)) return 0.0f;
  return 0.5f * tanh_inside(v) + 0.5f;
}

WeightTable parse_weight_table(std::span<const std::uint8_t> file_bytes) {
  WeightTable t;
  // A wrong size is reported in error with bytes left empty, whereas the RnnVad constructor throws
  // for it.
  if (file_bytes.size() != kWeightTableSize) {
    t.error = "a voice activity weight table holds " + std::to_string(kWeightTableSize) + " bytes, this one " +
              std::to_string(file_bytes.size());
    return t;
  }
  t.bytes.resize(file_bytes.size());
  for (std::size_t i = 0; i < file_bytes.size(); ++i) t.bytes[i] = static_cast<std::int8_t>(file_bytes[i]);
  return t;
}

std::span<const std::int8_t> untrained_weights() {
  // Static storage keeps the returned span valid after the call.
  static const std::array<std::int8_t, kWeightTableSize> zeros{};
  return zeros;
}

FullyConnectedLayer::FullyConnectedLayer(std::size_t input_size, std::size_t output_size,
                                         std::span<const std::int8_t> bias, std::span<const std::int8_t> weights,
                                         Activation activation, simd::SimdBackend backend)
    : input_size_(input_size), output_size_(output_size), activation_(activation), backend_(backend) {
  if (output_size == 0 || output_size > kMaxUnits) throw std::invalid_argument("fully connected layer: bad output size");
  need(bias, output_size, "bias");
  need(weights, input_size * output_size, "weight");
  bias_ = scaled(bias.first(output_size));
  const auto stored = scaled(weights.first(input_size * output_size));
  // With one output the stored order already is a single row.
  if (output_size == 1) {
    weights_ = stored;
  } else {
    // One row of inputs per output.
    weights_.resize(stored.size());
    for (std::size_t o = 0; o < output_size; ++o) {
      // The table groups weights by input. With 2 inputs and 3 outputs, output 1 takes entries 1
      // and 4 into slots 2 and 3.
      for (std::size_t n = 0; n < input_size; ++n) weights_[o * input_size + n] = stored[n * output_size + o];
    }
  }
}

void FullyConnectedLayer::compute(std::span<const float> input) {
  for (std::size_t o = 0; o < output_size_; ++o) {
    const float d = simd::dot_product(backend_, input.first(input_size_),
                                      std::span<const float>(weights_).subspan(o * input_size_, input_size_));
    output_[o] = activate(activation_, bias_[o] + d);
  }
}

std::vector<float> gru_weights(std::span<const std::int8_t> table, std::size_t output_size) {
  if (output_size == 0) throw std::invalid_argument("attempt to divide by zero");
  // The table holds one block of 3 * output_size entries per input; a partial last block is
  // dropped.
  const std::size_t stride = 3 * output_size, n = table.size() / stride;
  const auto stored = scaled(table);
  std::vector<float> out(stride * n);
  for (std::size_t g = 0; g < 3; ++g) {
    for (std::size_t o = 0; o < output_size; ++o) {
      // For output_size 2 and 12 entries, n is 2 and row 1 takes entries 1 and 7. A bias table has
      // n = 1 and keeps its order.
      for (std::size_t j = 0; j < n; ++j) out[(g * output_size + o) * n + j] = stored[(g * output_size + o) + j * stride];
    }
  }
  return out;
}

GatedRecurrentLayer::GatedRecurrentLayer(std::size_t input_size, std::size_t output_size,
                                         std::span<const std::int8_t> bias, std::span<const std::int8_t> weights,
                                         std::span<const std::int8_t> recurrent_weights, simd::SimdBackend backend)
    : input_size_(input_size), output_size_(output_size), backend_(backend) {
  if (output_size == 0 || output_size > kMaxUnits) throw std::invalid_argument("recurrent layer: bad output size");
  need(bias, 3 * output_size, "bias");
  need(weights, 3 * output_size * input_size, "weight");
  need(recurrent_weights, 3 * output_size * output_size, "recurrent weight");
  bias_ = gru_weights(bias.first(3 * output_size), output_size);
  weights_ = gru_weights(weights.first(3 * output_size * input_size), output_size);
  recurrent_weights_ = gru_weights(recurrent_weights.first(3 * output_size * output_size), output_size);
}

void GatedRecurrentLayer::compute(std::span<const float> input) {
  const std::size_t in = input_size_, out = output_size_;
  const auto x = input.first(in);
  // h views state_ itself, so both gates must be finished before the last loop starts writing to
  // it.
  const auto h = std::span<const float>(state_).first(out);
  const auto w_row = [&](std::size_t g, std::size_t o) {
    return std::span<const float>(weights_).subspan((g * out + o) * in, in);
  };
  const auto r_row = [&](std::size_t g, std::size_t o) {
    return std::span<const float>(recurrent_weights_).subspan((g * out + o) * out, out);
  };
  for (std::size_t o = 0; o < out; ++o) {
    update_[o] = sigmoid_approx((bias_[o] + simd::dot_product(backend_, x, w_row(0, o))) +
                                simd::dot_product(backend_, h, r_row(0, o)));
  }
  for (std::size_t o = 0; o < out; ++o) {
    reset_[o] = sigmoid_approx((bias_[out + o] + simd::dot_product(backend_, x, w_row(1, o))) +
                               simd::dot_product(backend_, h, r_row(1, o)));
  }
  // The candidates need the old state; this separate copy stays intact while state_ is overwritten
  // unit by unit.
  for (std::size_t o = 0; o < out; ++o) reset_state_[o] = state_[o] * reset_[o];
  const auto hr = std::span<const float>(reset_state_).first(out);
  for (std::size_t o = 0; o < out; ++o) {
    float c = (bias_[2 * out + o] + simd::dot_product(backend_, x, w_row(2, o))) +
              simd::dot_product(backend_, hr, r_row(2, o));
    c = c > 0.0f ? c : 0.0f;  // a NaN becomes 0
    // The update gate is the share of old state kept: at 0.75, a candidate of 2 and a state of 1
    // give 1.25.
    state_[o] = (1.0f - update_[o]) * c + update_[o] * state_[o];
  }
}

namespace {
using L = WeightTableLayout;
std::span<const std::int8_t> part(std::span<const std::int8_t> w, std::size_t at, std::size_t size) {
  // Checked on each slice because the layers are built in the initializer list, before a check in
  // the constructor body could run.
  if (w.size() != kWeightTableSize) {
    throw std::invalid_argument("a voice activity weight table holds " + std::to_string(kWeightTableSize) +
                                " bytes, this one " + std::to_string(w.size()));
  }
  return w.subspan(at, size);
}
}  // namespace

RnnVad::RnnVad(std::span<const std::int8_t> w, simd::SimdBackend backend)
    : input_(kFeatureVectorSize, kInputLayerOutputs, part(w, L::kInputBias, L::kInputBiasSize),
             part(w, L::kInputWeights, L::kInputWeightsSize), Activation::Tanh, backend),
      hidden_(kInputLayerOutputs, kHiddenLayerOutputs, part(w, L::kGruBias, L::kGruBiasSize),
              part(w, L::kGruWeights, L::kGruWeightsSize), part(w, L::kGruRecurrent, L::kGruRecurrentSize), backend),
      output_(kHiddenLayerOutputs, 1, part(w, L::kOutputBias, L::kOutputBiasSize),
              part(w, L::kOutputWeights, L::kOutputWeightsSize), Activation::Sigmoid, simd::SimdBackend::Fallback) {}

float RnnVad::compute(std::span<const float, kFeatureVectorSize> features, bool is_silence) {
  // Silence skips the network, so features may hold stale values, and the next frame with sound
  // starts from a cleared state.
  if (is_silence) {
    hidden_.reset();
    return 0.0f;
  }
  input_.compute(features);
  hidden_.compute(input_.output());
  output_.compute(hidden_.output());
  return output_.output()[0];
}

}  // namespace kalmet::agc2::rnn_vad
