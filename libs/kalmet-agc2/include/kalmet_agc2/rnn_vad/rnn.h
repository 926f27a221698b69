// The voice activity network: a fully connected layer (42 -> 24, tanh), a gated recurrent layer
// (24 -> 24) and a fully connected output (24 -> 1, sigmoid), with table-based activations.
//
// Its parameters are one table of 4585 signed bytes (value / 256). No trained table ships with
// the engine: the detector runs with whatever table it is given, and with the all-zero table it
// gives 0.5 for every frame with sound and 0 for silence, which no consumer takes for speech.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kalmet_simd/simd.h"

namespace kalmet::agc2::rnn_vad {

inline constexpr std::size_t kFeatureVectorSize = 42;
inline constexpr std::size_t kInputLayerOutputs = 24;
inline constexpr std::size_t kHiddenLayerOutputs = 24;
inline constexpr std::size_t kMaxUnits = 24;
inline constexpr std::size_t kWeightTableSize = 4585;

float tanh_approx(float x);
float sigmoid_approx(float x);

enum class Activation { Tanh, Sigmoid };

// Where each part of the table lies (storage order).
struct WeightTableLayout {
  static constexpr std::size_t kInputBias = 0, kInputBiasSize = 24;
  static constexpr std::size_t kInputWeights = 24, kInputWeightsSize = 1008;
  static constexpr std::size_t kGruBias = 1032, kGruBiasSize = 72;
  static constexpr std::size_t kGruWeights = 1104, kGruWeightsSize = 1728;
  static constexpr std::size_t kGruRecurrent = 2832, kGruRecurrentSize = 1728;
  static constexpr std::size_t kOutputBias = 4560, kOutputBiasSize = 1;
  static constexpr std::size_t kOutputWeights = 4561, kOutputWeightsSize = 24;
};

// A parameter table as read from a file: exactly 4585 bytes, else the error text.
struct WeightTable {
  std::vector<std::int8_t> bytes;
  std::string error;
};
WeightTable parse_weight_table(std::span<const std::uint8_t> file_bytes);
// The table the engine uses when it is given none: all zeros (an untrained network).
std::span<const std::int8_t> untrained_weights();

class FullyConnectedLayer {
 public:
  // bias: output_size values; weights: input-major (input n, output o at n * output_size + o).
  FullyConnectedLayer(std::size_t input_size, std::size_t output_size, std::span<const std::int8_t> bias,
                      std::span<const std::int8_t> weights, Activation activation, simd::SimdBackend backend);
  void compute(std::span<const float> input);
  std::span<const float> output() const { return std::span<const float>(output_).first(output_size_); }
  std::span<const float> weights() const { return weights_; }

 private:
  std::vector<float> bias_, weights_;
  std::size_t input_size_, output_size_;
  std::array<float, kMaxUnits> output_{};
  Activation activation_;
  simd::SimdBackend backend_;
};

class GatedRecurrentLayer {
 public:
  // bias gate-major (g * O + o); weights and recurrent weights input-major
  // (n * 3O + g * O + o), converted to one row per gate and output.
  GatedRecurrentLayer(std::size_t input_size, std::size_t output_size, std::span<const std::int8_t> bias,
                      std::span<const std::int8_t> weights, std::span<const std::int8_t> recurrent_weights,
                      simd::SimdBackend backend);
  void compute(std::span<const float> input);
  void reset() { state_.fill(0.0f); }
  std::span<const float> output() const { return std::span<const float>(state_).first(output_size_); }
  std::span<const float> weights() const { return weights_; }
  std::span<const float> recurrent_weights() const { return recurrent_weights_; }

 private:
  std::vector<float> bias_, weights_, recurrent_weights_;
  std::size_t input_size_, output_size_;
  std::array<float, kMaxUnits> state_{};
  std::array<float, kMaxUnits> update_{}, reset_{}, reset_state_{};
  simd::SimdBackend backend_;
};

// The gate-major reordering of a recurrent table: element (g*O + o)*n + j comes from stored
// element (g*O + o) + j*3O with n = L / 3O. Throws std::invalid_argument for O = 0.
std::vector<float> gru_weights(std::span<const std::int8_t> table, std::size_t output_size);

class RnnVad {
 public:
  // weights: a 4585-byte table (std::invalid_argument otherwise).
  RnnVad(std::span<const std::int8_t> weights, simd::SimdBackend backend);
  void reset() { hidden_.reset(); }
  float compute(std::span<const float, kFeatureVectorSize> features, bool is_silence);
  std::span<const float> hidden_state() const { return hidden_.output(); }

 private:
  FullyConnectedLayer input_;
  GatedRecurrentLayer hidden_;
  FullyConnectedLayer output_;
};

}  // namespace kalmet::agc2::rnn_vad
