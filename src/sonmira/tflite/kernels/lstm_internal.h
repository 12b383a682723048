// Shared between the float LSTM (lstm.cc) and its integer form
// (lstm_integer.cc): the input layout of the full kernel and the integer
// form's entry points.
#pragma once

#include <cstdint>

#include "sonmira/tflite/kernel_api.h"

namespace sonmira::tflite {

enum LstmInput : int32_t {
  kLstmInput = 0,
  kLstmInputToInputWeights = 1,
  kLstmInputToForgetWeights = 2,
  kLstmInputToCellWeights = 3,
  kLstmInputToOutputWeights = 4,
  kLstmRecurrentToInputWeights = 5,
  kLstmRecurrentToForgetWeights = 6,
  kLstmRecurrentToCellWeights = 7,
  kLstmRecurrentToOutputWeights = 8,
  kLstmCellToInputWeights = 9,
  kLstmCellToForgetWeights = 10,
  kLstmCellToOutputWeights = 11,
  kLstmInputGateBias = 12,
  kLstmForgetGateBias = 13,
  kLstmCellGateBias = 14,
  kLstmOutputGateBias = 15,
  kLstmProjectionWeights = 16,
  kLstmProjectionBias = 17,
  kLstmOutputState = 18,
  kLstmCellState = 19,
  kLstmInputLayerNorm = 20,
  kLstmForgetLayerNorm = 21,
  kLstmCellLayerNorm = 22,
  kLstmOutputLayerNorm = 23,
};

// Temporaries the LSTM adds at init: the float form uses the first, the
// integer form all three.
inline constexpr int32_t kLstmTemporaryCount = 3;

struct LstmIntegerData;

// The integer form (int8 input, weights and output state, int16 cell
// state, five intermediates): checks the node (shapes were checked by the
// caller), derives every multiplier and effective bias into persistent
// memory and sizes the temporaries starting at tensor `first_temporary`.
Status lstm_integer_prepare(Context* context, Node* node, int32_t first_temporary,
                            LstmIntegerData** out);

// One time step of the integer form.
Status lstm_integer_invoke(Context* context, Node* node, const LstmIntegerData* data);

}  // namespace sonmira::tflite
