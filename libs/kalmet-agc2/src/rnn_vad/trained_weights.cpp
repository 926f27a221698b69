/*
 * Hands out a view of a constant table with static lifetime.
 */
#include "kalmet_agc2/rnn_vad/rnn.h"
namespace kalmet::agc2::rnn_vad {
namespace { const std::int8_t kTable[kWeightTableSize] = {0}; }
std::span<const std::int8_t> trained_weights() { return kTable; }
}
