// Quantized layer kernels: the first layer (int16 network input × int8
// weights) and hidden layers (int8 activations × int8 weights) of every layer
// kind, writing int8 values into the next layer's input buffer, and the int32
// dot products they are built on.
//
// Dot products run over whole groups: a row of length L >= 1 is summed over
// 4 × ceil(L / 4) positions (int16 × int8) or 8 × ceil(L / 8) positions
// (int8 × int8); whatever values lie in the extra positions take part. Sums
// wrap modulo 2^32, so the scalar and the vector forms agree bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sonmira/nn/neural_net.h"

namespace sonmira {

// Row step of a layer's weight matrix in int8 elements: weights_stride /
// bytes_per_weight for bytes_per_weight 1, 2, 4 or 8 (as shifts). Any other
// value logs "Invalid bytes_per_weight: %d is not a nice power of two.\n" and
// gives 0 (every row starts at the first weight).
int32_t layer_weight_row_step(const LayerData* layer);

// The same without the message; *valid tells whether bytes_per_weight is valid.
int32_t layer_weight_row_step_quiet(int8_t bytes_per_weight, int32_t weights_stride, bool* valid);

// Activation: type 0 max(x, 0); type 2 x if x > 0, else −(|x| / 5) truncated;
// any other type x.
int32_t layer_activate(uint32_t activation_type, int32_t x);

// One stored layer output: clamp(act(x) / scale, −128, 127) with the division
// truncating toward zero; 0 when scale is 0.
int8_t layer_output(uint32_t activation_type, int32_t scale, int32_t x);

// out[k] = Σ over i < 4·ceil(length / 4) of x[i] × w[k·row_step + i], summed
// modulo 2^32, for k < rows; 0 for every row when length < 1 (then neither x
// nor w is read). x and every row must be readable to the rounded length.
void dot_rows_int16_int8(const int16_t* x, const int8_t* w, ptrdiff_t row_step, int32_t rows,
                         int32_t length, int32_t* out);
// The same over int8 inputs and 8·ceil(length / 8) positions.
void dot_rows_int8_int8(const int8_t* x, const int8_t* w, ptrdiff_t row_step, int32_t rows,
                        int32_t length, int32_t* out);

// Portable reference forms of the dot products.
void dot_rows_int16_int8_scalar(const int16_t* x, const int8_t* w, ptrdiff_t row_step,
                                int32_t rows, int32_t length, int32_t* out);
void dot_rows_int8_int8_scalar(const int8_t* x, const int8_t* w, ptrdiff_t row_step,
                               int32_t rows, int32_t length, int32_t* out);

#if defined(__SSE2__)
inline constexpr bool kDotRowsVectorised = true;
// SSE2 forms (weights widened to int16 with an offset, pmaddwd into int32 lanes).
void dot_rows_int16_int8_sse2(const int16_t* x, const int8_t* w, ptrdiff_t row_step,
                              int32_t rows, int32_t length, int32_t* out);
void dot_rows_int8_int8_sse2(const int8_t* x, const int8_t* w, ptrdiff_t row_step, int32_t rows,
                             int32_t length, int32_t* out);
#else
inline constexpr bool kDotRowsVectorised = false;
#endif

// Runs the first layer on the int16 network input `input`, with
// `first_input_stride` values between patch blocks, writing its int8 outputs
// to `dest`. `scratch` is the state's work area. Kind 3 and unknown kinds
// write nothing. The layer's shape must have passed layer_first_access checks.
void layer_first_run(const LayerData* layer, const int16_t* input, uint16_t first_input_stride,
                     int8_t* dest, uint8_t* scratch);

// Runs a hidden layer on int8 `input`, writing int8 outputs to `dest`. Kind 4
// and unknown kinds write nothing.
void layer_hidden_run(const LayerData* layer, const int8_t* input, int8_t* dest,
                      uint8_t* scratch);

// The last layer: outputs[j] = act(Σ input × weight row j over 8·ceil(I / 8)
// positions + bias j), without division or saturation, for j < output_dimension.
//
// In every kernel, weight positions that the rounding of a row to whole groups
// places past the end of the weight blob (padded to 8 elements) read as 0.
void layer_last_run(const LayerData* layer, const int8_t* input, int32_t* outputs);

// What one run of a layer touches, measured from the start of each buffer.
// The build compares it with the sizes of the blobs and buffers.
struct LayerAccess {
  int64_t input_values;   // input elements read
  int64_t weight_bytes;   // weight bytes the rows span (their rounding past the blob reads zeros)
  int64_t biases;         // bias values read (when the layer has biases)
  int64_t outputs;        // output values written
  int64_t scratch_bytes;  // scratch bytes used
  bool weights_backward;  // weight rows would start before the first weight
  bool positions_before;  // streaming positions would start before the first block
  bool rows_outside;      // pooling would read rows past the input rows
};

// Access of the first-layer kernel (first_input_stride as the state uses it).
LayerAccess layer_first_access(const LayerData* layer, uint16_t first_input_stride);
// Access of the hidden-layer kernel.
LayerAccess layer_hidden_access(const LayerData* layer);
// Access of the last layer's dot products.
LayerAccess layer_last_access(const LayerData* layer);

}  // namespace sonmira
