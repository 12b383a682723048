// The integer LSTM step (int8 input, weights and output state; int16 gates
// and cell state with a power-of-two scale 2^C; int32 biases; optional
// int16 peephole and layer-norm weights). The operator carries five
// intermediate tensors: the gate pre-activations' scales (used with layer
// norm; Q3.12 otherwise) and the hidden value's scale and zero point.
//
// Per gate: the input and recurrent products start from effective biases
// that fold in the zero points (-z_x sum W, -z_h sum R), are rescaled into
// the gate's scale and added with int16 saturation; the peephole term
// c_w x cell follows; layer norm (optional) normalises each row in integer
// arithmetic; then sigmoid (input, forget, output) or tanh (cell) in 16-bit
// fixed point, Q3.12 to Q0.15. The new cell is f c / 2^15 + i g / 2^(30+C),
// saturated (and clipped), the hidden value o tanh(cell) is rescaled to int8,
// and the optional projection (whose bias folds in +z_hid sum P) gives the new
// output state. Every effective scale is formed in float at prepare.
#include <cmath>
#include <cstring>

#include "sonmira/tflite/builtin_params.h"
#include "sonmira/tflite/kernels/fixed_point.h"
#include "sonmira/tflite/kernels/kernel_util.h"
#include "sonmira/tflite/kernels/lstm_internal.h"
#include "sonmira/tflite/kernels/quantization_util.h"
#include "sonmira/tflite/tensor_utils.h"

namespace sonmira::tflite {

namespace {

// Runs one quantised LSTM time step in integers, after a prepare pass has checked the node and
// turned its float scales into integer multipliers. The prepare pass leaves these, with the folded
// biases, in an LstmIntegerData that the invoke pass only reads, so prepare must succeed first. In
// a step, compute_gate writes one int16 block per gate into shared scratch memory, and the blocks
// are then combined into the new cell and hidden values. The cell and output states are input
// tensors overwritten in place, so the order of the steps decides whether a gate sees the old or
// the new state.
enum Gate : int32_t { kGateInput = 0, kGateForget = 1, kGateCell = 2, kGateOutput = 3 };

// This table and the four below are indexed by Gate, so their entries must stay in the order
// input, forget, cell, output.
constexpr int32_t kInputWeights[4] = {kLstmInputToInputWeights, kLstmInputToForgetWeights,
                                      kLstmInputToCellWeights, kLstmInputToOutputWeights};
constexpr int32_t kRecurrentWeights[4] = {kLstmRecurrentToInputWeights,
                                          kLstmRecurrentToForgetWeights,
                                          kLstmRecurrentToCellWeights,
                                          kLstmRecurrentToOutputWeights};
// The cell gate has no peephole; its -1 has to be tested before the entry is used as an input
// index.
constexpr int32_t kPeepholeWeights[4] = {kLstmCellToInputWeights, kLstmCellToForgetWeights, -1,
                                         kLstmCellToOutputWeights};
constexpr int32_t kBiases[4] = {kLstmInputGateBias, kLstmForgetGateBias, kLstmCellGateBias,
                                kLstmOutputGateBias};
constexpr int32_t kLayerNorms[4] = {kLstmInputLayerNorm, kLstmForgetLayerNorm, kLstmCellLayerNorm,
                                    kLstmOutputLayerNorm};

// Intermediates 0 to 3 follow the Gate order and are read with the gate number as index; the
// hidden value's tensor comes last.
constexpr int32_t kIntermediateCount = 5;
constexpr int32_t kHiddenIntermediate = 4;

}  // namespace

// Constants of one gate, written by prepare. When present is false nothing else is filled in; the
// peephole multiplier is set only if that gate has peephole weights, and the layer norm multiplier
// and variance guard only with layer norm. Readers must test the matching condition first.
struct LstmGateParams {
  bool present;                               // false for the input gate of a CIFG LSTM
  QuantizedMultiplier input_multiplier;       // s_W s_x / s_gate
  QuantizedMultiplier recurrent_multiplier;   // s_R s_h / s_gate
  QuantizedMultiplier peephole_multiplier;    // 2^C s_peephole / s_gate
  QuantizedMultiplier layer_norm_multiplier;  // the coefficients' scale
  int32_t variance_guard;                     // smallest variance used by layer norm
  int32_t* input_bias;                        // n_cell values: bias (no layer norm) - z_x sum W
  int32_t* recurrent_bias;                    // n_cell values: -z_h sum R
};

// Everything a step needs besides the tensors themselves. It lives in persistent memory, as do the
// bias arrays it points to. The projection multiplier and bias are set only when projection is
// true.
struct LstmIntegerData {
  LstmGateParams gates[4];                    // input, forget, cell, output
  QuantizedMultiplier hidden_multiplier;      // 2^-30 / s_hidden
  QuantizedMultiplier projection_multiplier;  // s_P s_hidden / s_h
  int32_t* projection_bias;                   // n_output values: bias + z_hidden sum P
  int32_t hidden_zero_point;
  int32_t output_state_zero_point;
  int32_t cell_log2;                          // C: the cell state's scale is 2^C
  int32_t cell_clip;                          // quantised, 0 = none
  int32_t projection_clip;                    // quantised, 0 = none
  bool cifg;
  bool peephole;
  bool layer_norm;
  bool projection;
  int32_t first_temporary;                    // gates int16 [4, B, n_cell], hidden int8 [B, n_cell], dots int32
};

namespace {

// NaN fails the comparison and infinity fails isfinite, so a scale that passes can be used as a
// divisor.
bool positive_scale(float scale) { return scale > 0.0f && std::isfinite(scale); }

// bias[r] + offset x sum over c of weights[r][c], wrapping.
int32_t* effective_bias(Context* context, const Tensor* weights, const Tensor* bias,
                        int32_t offset) {
  // Works because W . (x - z) = W . x - z sum W: the second term does not depend on x, so it is
  // computed once here instead of in every step.
  const int32_t rows = tensor_dim(weights, 0);
  const int32_t cols = tensor_dim(weights, 1);
  auto* out = static_cast<int32_t*>(
      context_allocate_persistent(context, sizeof(int32_t) * static_cast<size_t>(rows)));
  if (out == nullptr) return nullptr;
  // out first holds the plain row sums and is then overwritten row by row. For a row {2, -1, 3}
  // with offset -5 and bias 100, the sum 4 becomes 100 - 5 x 4 = 80.
  matrix_row_sums(tensor_data<int8_t>(weights), rows, cols, out);
  for (int32_t r = 0; r < rows; ++r) {
    const int32_t b = bias != nullptr ? tensor_data<int32_t>(bias)[r] : 0;
    out[r] = wrapping_add(b, wrapping_mul(offset, out[r]));
  }
  return out;
}

// A null tensor passes, so optional inputs can be checked without a test at the call. Int8 tensors
// with more than one scale are refused because each weight matrix gets a single multiplier.
Status expect_type(Context* context, const Node* node, const Tensor* t, TensorType type) {
  if (t != nullptr && t->type != type) return report_unsupported_types(context, node);
  if (t != nullptr && type == kTfLiteInt8 && t->quantization.count > 1) {
    return report_unsupported_types(context, node, "per-channel weights");
  }
  return kTfLiteOk;
}

// The quantised clip: clip / scale truncated into [lo, hi]; 0 when clip <= 0.
int32_t quantized_clip(float clip, float scale, int32_t lo, int32_t hi) {
  // Written as a negated comparison so that NaN also counts as no clip.
  if (!(clip > 0.0f)) return 0;
  const float q = clip / scale;
  // The bounds are tested in float before the cast, since converting an out-of-range float to
  // int32 is undefined. A clip of 10 at scale 2^-11 gives 20480; a clip of 20 would give 40960 and
  // becomes 32767.
  if (!(q < static_cast<float>(hi))) return hi;
  if (!(q > static_cast<float>(lo))) return lo;
  return static_cast<int32_t>(q);
}

}  // namespace

// Checks come first, then the multipliers and biases are derived, and the temporaries are sized
// last. The result is handed to the caller only at the end, so on an error *out is left untouched.
Status lstm_integer_prepare(Context* context, Node* node, int32_t first_temporary,
                            LstmIntegerData** out) {
  const auto* params = static_cast<const LstmParams*>(node->builtin_data);
  const int32_t intermediates = node->intermediates != nullptr ? node->intermediates->size : 0;
  if (intermediates != kIntermediateCount) {
    return report_unsupported_quantization(
        context, node,
        intermediates == 12 ? "the integer form with 12 intermediates (8-bit gates) is not supported"
                            : "an integer LSTM needs 5 intermediate tensors, not %d",
        intermediates);
  }
  for (int32_t i = 0; i < kIntermediateCount; ++i) {
    if (context_tensor(context, node->intermediates->data[i]) == nullptr) {
      return report_unsupported_quantization(context, node, "intermediate %d is missing", i);
    }
  }
  // The step applies a fixed tanh to both the cell gate and the cell state, so no other activation
  // could be honoured.
  if (params->activation != kActivationTanh) {
    return report_unsupported_quantization(
        context, node, "the integer form computes tanh, not fused activation %d",
        static_cast<int>(params->activation));
  }
  const Tensor* input = node_input(context, node, kLstmInput);
  const Tensor* output_state = node_input(context, node, kLstmOutputState);
  const Tensor* cell_state = node_input(context, node, kLstmCellState);
  const Tensor* output = node_output(context, node, 0);
  KERNEL_ENSURE_OK(context, expect_type(context, node, output_state, kTfLiteInt8));
  KERNEL_ENSURE_OK(context, expect_type(context, node, cell_state, kTfLiteInt16));
  KERNEL_ENSURE_OK(context, expect_type(context, node, output, kTfLiteInt8));
  for (int32_t g = 0; g < 4; ++g) {
    KERNEL_ENSURE_OK(context, expect_type(context, node, node_input(context, node, kInputWeights[g]), kTfLiteInt8));
    KERNEL_ENSURE_OK(context, expect_type(context, node, node_input(context, node, kRecurrentWeights[g]), kTfLiteInt8));
    if (kPeepholeWeights[g] >= 0) {
      KERNEL_ENSURE_OK(context, expect_type(context, node, node_input(context, node, kPeepholeWeights[g]), kTfLiteInt16));
    }
    KERNEL_ENSURE_OK(context, expect_type(context, node, node_input(context, node, kBiases[g]), kTfLiteInt32));
    // The layer norm inputs have indices 20 to 23 and exist only in the 24-input form of the node.
    if (node_num_inputs(node) == 24) {
      KERNEL_ENSURE_OK(context, expect_type(context, node, node_input(context, node, kLayerNorms[g]), kTfLiteInt16));
    }
  }
  const Tensor* projection = node_input(context, node, kLstmProjectionWeights);
  const Tensor* projection_bias = node_input(context, node, kLstmProjectionBias);
  KERNEL_ENSURE_OK(context, expect_type(context, node, projection, kTfLiteInt8));
  KERNEL_ENSURE_OK(context, expect_type(context, node, projection_bias, kTfLiteInt32));

  auto* data = static_cast<LstmIntegerData*>(context_allocate_persistent(context, sizeof(LstmIntegerData)));
  if (data == nullptr) return kTfLiteError;
  data->first_temporary = first_temporary;
  // Without input-to-input weights the input gate is not computed but derived from the forget
  // gate.
  data->cifg = node_input(context, node, kLstmInputToInputWeights) == nullptr;
  // Peephole and layer norm are detected on the output and forget gates, which exist in every
  // variant; the input gate's tensors say nothing when that gate is absent.
  data->peephole = node_input(context, node, kLstmCellToOutputWeights) != nullptr;
  data->layer_norm =
      node_num_inputs(node) == 24 && node_input(context, node, kLstmForgetLayerNorm) != nullptr;
  data->projection = projection != nullptr;

  const float input_scale = input->params.scale;
  const float state_scale = output_state->params.scale;
  const Tensor* hidden = context_tensor(context, node->intermediates->data[kHiddenIntermediate]);
  const float hidden_scale = hidden->params.scale;
  // The state and hidden scales are divisors further down, and the output scale divides the
  // projection clip, so they are checked before first use.
  if (!positive_scale(input_scale) || !positive_scale(state_scale) ||
      !positive_scale(hidden_scale) || !positive_scale(output->params.scale)) {
    return report_unsupported_quantization(context, node,
                                           "input, state, hidden and output scales must be positive");
  }
  int32_t cell_log2 = 0;
  // The limits keep later shifts in range: 30 + C runs from 15 to 21 when the new cell is formed,
  // and 15 + C, the cell's integer bits, from 0 to 6.
  if (!checked_log2(cell_state->params.scale, &cell_log2) || cell_log2 > -9 || cell_log2 < -15) {
    return report_unsupported_quantization(
        context, node, "cell state scale %g is not a power of two from 2^-15 to 2^-9",
        static_cast<double>(cell_state->params.scale));
  }
  data->cell_log2 = cell_log2;
  data->cell_clip = quantized_clip(params->cell_clip, cell_state->params.scale, -32768, 32767);
  data->projection_clip = quantized_clip(params->proj_clip, output->params.scale, -128, 127);
  data->hidden_zero_point = hidden->params.zero_point;
  data->output_state_zero_point = output_state->params.zero_point;

  for (int32_t g = 0; g < 4; ++g) {
    LstmGateParams& gate = data->gates[g];
    gate.present = !(g == kGateInput && data->cifg);
    // Skipping here leaves the absent gate's bias pointers and multipliers unset, so invoke must
    // not call compute_gate for it.
    if (!gate.present) continue;
    const Tensor* w = node_input(context, node, kInputWeights[g]);
    const Tensor* r = node_input(context, node, kRecurrentWeights[g]);
    const Tensor* bias = node_input(context, node, kBiases[g]);
    // The row sums are taken once, here, so weights that changed between steps would no longer
    // match their effective biases.
    if (!tensor_is_constant(w) || !tensor_is_constant(r) || (bias != nullptr && !tensor_is_constant(bias))) {
      return report_unsupported_quantization(context, node, "weights and biases must be constant");
    }
    // One unit is 1/4096, so int16 covers about -8 to 8, the range the activations expect with 3
    // integer bits.
    float gate_scale = 1.0f / 4096;  // Q3.12 without layer norm
    if (data->layer_norm) {
      gate_scale = context_tensor(context, node->intermediates->data[g])->params.scale;
      const Tensor* norm = node_input(context, node, kLayerNorms[g]);
      KERNEL_ENSURE(context, quantize_multiplier(norm->params.scale, &gate.layer_norm_multiplier));
      // The guard grows with the coefficients' scale and is kept between 1 and the int32 maximum.
      // A scale of 2^-10 gives 9.77, truncated to 9. The float constant rounds up to 2^31, so
      // values that reach the cast always fit.
      const float guard = 10000.0f * norm->params.scale;
      gate.variance_guard = 1;
      if (guard >= 2147483647.0f) {
        gate.variance_guard = 2147483647;
      } else if (guard > 1.0f) {
        gate.variance_guard = static_cast<int32_t>(guard);
      }
    }
    if (!positive_scale(gate_scale) || !positive_scale(w->params.scale) ||
        !positive_scale(r->params.scale)) {
      return report_unsupported_quantization(context, node, "gate %d has a scale that is not positive", g);
    }
    // Takes the int32 accumulator, whose unit is s_W s_x, to the gate's unit. With s_W = 1/128,
    // s_x = 1/64 and a gate scale of 1/4096 the factor is 0.5: an accumulator of 4096, worth 0.5,
    // becomes 2048, again 0.5 in Q3.12.
    const float input_effective = w->params.scale * input_scale / gate_scale;
    const float recurrent_effective = r->params.scale * state_scale / gate_scale;
    KERNEL_ENSURE(context, quantize_multiplier(input_effective, &gate.input_multiplier));
    KERNEL_ENSURE(context, quantize_multiplier(recurrent_effective, &gate.recurrent_multiplier));
    if (kPeepholeWeights[g] >= 0) {
      if (const Tensor* p = node_input(context, node, kPeepholeWeights[g])) {
        // The cell state's scale 2^C takes the place of the input scale here. There is no zero
        // point to fold in, so this term needs no effective bias.
        const float peephole_effective =
            static_cast<float>(std::pow(2.0, cell_log2) * p->params.scale / gate_scale);
        KERNEL_ENSURE(context, quantize_multiplier(peephole_effective, &gate.peephole_multiplier));
      }
    }
    // With layer norm the bias stays out of the products: it must be added after the
    // normalisation, which would otherwise subtract part of it with the row mean. layer_norm()
    // then adds it.
    gate.input_bias = effective_bias(context, w, data->layer_norm ? nullptr : bias,
                                     -input->params.zero_point);
    // The gate's own bias already went in with the input product or is left to layer norm; passing
    // it here too would count it twice.
    gate.recurrent_bias = effective_bias(context, r, nullptr, -output_state->params.zero_point);
    if (gate.input_bias == nullptr || gate.recurrent_bias == nullptr) return kTfLiteError;
  }
  // Gate and tanh are both Q0.15, so their product has scale 2^-30. With a hidden scale of 1/128
  // the factor is 2^-23: 0.5 x 0.5 is 2^28 as a product and becomes 32, which is 0.25.
  const float hidden_effective =
      static_cast<float>(std::pow(2.0, -15) / hidden_scale * std::pow(2.0, -15));
  KERNEL_ENSURE(context, quantize_multiplier(hidden_effective, &data->hidden_multiplier));
  if (data->projection) {
    if (!tensor_is_constant(projection) ||
        (projection_bias != nullptr && !tensor_is_constant(projection_bias))) {
      return report_unsupported_quantization(context, node, "weights and biases must be constant");
    }
    const float projection_effective = projection->params.scale * hidden_scale / state_scale;
    KERNEL_ENSURE(context, quantize_multiplier(projection_effective, &data->projection_multiplier));
    // The sign is positive, unlike for the gates, because invoke stores the hidden value with its
    // zero point subtracted when a projection follows.
    data->projection_bias = effective_bias(context, projection, projection_bias, hidden->params.zero_point);
    if (data->projection_bias == nullptr) return kTfLiteError;
  }

  const int32_t batch = tensor_dim(input, 0);
  const int32_t n_cell = tensor_dim(node_input(context, node, kLstmInputToOutputWeights), 0);
  const int32_t n_output = tensor_dim(node_input(context, node, kLstmRecurrentToOutputWeights), 1);
  node->temporaries = context_int_array(context, kLstmTemporaryCount);
  if (node->temporaries == nullptr) return kTfLiteError;
  // The temporaries must be consecutive tensors, reserved beforehand from first_temporary on.
  for (int32_t i = 0; i < kLstmTemporaryCount; ++i) node->temporaries->data[i] = first_temporary + i;
  Tensor* gates = node_temporary(context, node, 0);
  gates->type = kTfLiteInt16;
  // One [batch, n_cell] block per gate in Gate order; invoke finds them by adding multiples of
  // batch x n_cell.
  const int32_t gate_dims[3] = {4, batch, n_cell};
  KERNEL_ENSURE_OK(context, context_resize_tensor_dims(context, gates, 3, gate_dims));
  Tensor* hidden_values = node_temporary(context, node, 1);
  hidden_values->type = kTfLiteInt8;
  const int32_t hidden_dims[2] = {batch, n_cell};
  KERNEL_ENSURE_OK(context, context_resize_tensor_dims(context, hidden_values, 2, hidden_dims));
  Tensor* dots = node_temporary(context, node, 2);
  dots->type = kTfLiteInt32;
  // The gate products need n_cell values per batch row and the projection n_output. They never use
  // the buffer at the same time, so the larger of the two is enough.
  const int32_t dot_dims[2] = {batch, n_cell > n_output ? n_cell : n_output};
  KERNEL_ENSURE_OK(context, context_resize_tensor_dims(context, dots, 2, dot_dims));
  *out = data;
  return kTfLiteOk;
}

namespace {

// Takes int64 so that callers can add an int32 and an int16 before saturating, without overflow in
// the sum.
inline int16_t saturate16(int64_t v) { return clamp_to<int16_t>(v, -32768, 32767); }

// gate[b][r] = saturate16(gate[b][r] + (bias[r] + weights[r] . x[b]) * m).
void add_product(const Tensor* weights, const int8_t* x, int32_t batch, const int32_t* bias,
                 QuantizedMultiplier m, int32_t* dots, int16_t* gate) {
  const int32_t rows = tensor_dim(weights, 0);
  const int32_t cols = tensor_dim(weights, 1);
  // dots is scratch: its content matters only until the loop below has consumed it, so successive
  // products can share it.
  matrix_batch_vector_multiply_int32(tensor_data<int8_t>(weights), rows, cols, x, batch, dots);
  for (int32_t b = 0; b < batch; ++b) {
    for (int32_t r = 0; r < rows; ++r) {
      const int64_t k = int64_t{b} * rows + r;
      const int32_t acc = wrapping_add(bias[r], dots[k]);
      // The product is rescaled before it is added, since the input and recurrent accumulators
      // have different units and can only meet in the gate's scale. Saturation happens after each
      // term, so the order of the calls can affect the result.
      gate[k] = saturate16(int64_t{multiply_by_quantized_multiplier(acc, m.multiplier, m.shift)} + gate[k]);
    }
  }
}

// gate[b][r] += peephole[r] x cell[b][r], rescaled, saturated. The cell and
// the gate are both [batch, n_cell].
void add_peephole(const Tensor* weights, const int16_t* cell, int32_t batch, int32_t n_cell,
                  QuantizedMultiplier m, int16_t* gate) {
  const int16_t* w = tensor_data<int16_t>(weights);
  for (int32_t b = 0; b < batch; ++b) {
    for (int32_t r = 0; r < n_cell; ++r) {
      const int64_t k = int64_t{b} * n_cell + r;
      // Cannot overflow: the largest magnitude is 32768 x 32768 = 2^30.
      const int32_t product = int32_t{w[r]} * int32_t{cell[k]};
      gate[k] = saturate16(int64_t{multiply_by_quantized_multiplier(product, m.multiplier, m.shift)} + gate[k]);
    }
  }
}

// Normalises each row of n int16 values to mean 0 and unit variance in
// integers (x 1024 for resolution), applies coefficients and bias and
// rescales by the coefficients' scale into Q3.12.
void layer_norm(int16_t* values, int32_t batch, int32_t n, const int16_t* weights,
                const int32_t* bias, QuantizedMultiplier scale, int32_t variance_guard) {
  // An empty row would divide by zero below.
  if (n == 0) return;
  for (int32_t b = 0; b < batch; ++b) {
    int16_t* row = values + int64_t{b} * n;
    int64_t sum = 0;
    int64_t sum_sq = 0;
    for (int32_t j = 0; j < n; ++j) {
      sum += row[j];
      sum_sq += int64_t{row[j]} * row[j];
    }
    // The mean is kept x 1024 and the variance x 2^20. For the row {10, 30}, mean is 20480, temp
    // 524288 and variance 1000 x 524288 - 20480^2 = 104857600, which divided by 2^20 gives 100, a
    // standard deviation of 10.
    const int32_t mean = static_cast<int32_t>(sum * 1024 / n);
    const int32_t temp = 1048576 / n;
    const int64_t variance = sum_sq * temp - int64_t{mean} * mean;
    int32_t variance2 = static_cast<int32_t>(variance / 1048576);
    // A constant row has no spread, and because temp is truncated the result can even be negative:
    // {2000, 2000, 2000} gives -3. The inverse square root needs a positive argument, so the guard
    // takes over.
    if (variance2 < 1) variance2 = variance_guard;
    int32_t stddev_inverse_multiplier = 0;
    int32_t stddev_inverse_shift = 0;
    inv_sqrt_quantized_multiplier_exp(variance2, -1, &stddev_inverse_multiplier, &stddev_inverse_shift);
    for (int32_t j = 0; j < n; ++j) {
      // Deviations are also x 1024, so dividing by the standard deviation leaves units of 1/1024.
      // In the row {10, 30} the first value gives 10240 - 20480 = -10240, then about -1024,
      // meaning -1.
      const int32_t centred = wrapping_sub(wrapping_mul(row[j], 1024), mean);
      const int32_t normalised = multiply_by_quantized_multiplier(centred, stddev_inverse_multiplier,
                                                                 stddev_inverse_shift);
      // The product still carries the factor 1024, so the bias must be in units of the
      // coefficients' scale divided by 1024.
      const int64_t weighted = wrapping_add(wrapping_mul(normalised, weights[j]), bias != nullptr ? bias[j] : 0);
      // Removes that factor, rounding halves away from zero: 1536 gives 2 and -1536 gives -2.
      const int32_t rounded = static_cast<int32_t>((weighted > 0 ? weighted + 512 : weighted - 512) / 1024);
      // Adding 12 to the shift multiplies by 4096, which turns the real value into Q3.12.
      row[j] = saturate16(multiply_by_quantized_multiplier(rounded, scale.multiplier, scale.shift + 12));
    }
  }
}

// Pre-activation of gate g in `gate`: products, peephole (with `cell`),
// layer norm, then the gate's activation.
void compute_gate(Context* context, const Node* node, const LstmIntegerData* data, int32_t g,
                  const int8_t* x, const int8_t* h, const int16_t* cell, int32_t batch,
                  int32_t n_cell, int32_t* dots, int16_t* gate) {
  const LstmGateParams& p = data->gates[g];
  // The terms below accumulate into gate, so values from the previous step have to be cleared
  // first.
  memset(gate, 0, sizeof(int16_t) * static_cast<size_t>(batch) * n_cell);
  add_product(node_input(context, node, kInputWeights[g]), x, batch, p.input_bias,
              p.input_multiplier, dots, gate);
  add_product(node_input(context, node, kRecurrentWeights[g]), h, batch, p.recurrent_bias,
              p.recurrent_multiplier, dots, gate);
  // data->peephole reflects the output gate's weights only, so this gate's own tensor is tested as
  // well.
  if (data->peephole && kPeepholeWeights[g] >= 0) {
    if (const Tensor* w = node_input(context, node, kPeepholeWeights[g])) {
      add_peephole(w, cell, batch, n_cell, p.peephole_multiplier, gate);
    }
  }
  if (data->layer_norm) {
    const Tensor* bias = node_input(context, node, kBiases[g]);
    layer_norm(gate, batch, n_cell, tensor_data<int16_t>(node_input(context, node, kLayerNorms[g])),
               bias != nullptr ? tensor_data<int32_t>(bias) : nullptr, p.layer_norm_multiplier,
               p.variance_guard);
  }
  const int64_t n = int64_t{batch} * n_cell;
  // The cell candidate needs a sign, hence tanh; the other gates are fractions from 0 to 1. The 3
  // is the number of integer bits in Q3.12.
  if (g == kGateCell) {
    for (int64_t k = 0; k < n; ++k) gate[k] = FixedPoint16::tanh(gate[k], 3);
  } else {
    for (int64_t k = 0; k < n; ++k) gate[k] = FixedPoint16::logistic(gate[k], 3);
  }
}

}  // namespace

// Needs the data that lstm_integer_prepare built for this node. h and c start as the previous
// step's states and end as the new ones, so h may only be written once all gates are done.
Status lstm_integer_invoke(Context* context, Node* node, const LstmIntegerData* data) {
  const Tensor* input = node_input(context, node, kLstmInput);
  const int32_t batch = tensor_dim(input, 0);
  if (batch == 0) return kTfLiteOk;
  const int32_t n_cell = tensor_dim(node_input(context, node, kLstmInputToOutputWeights), 0);
  const int32_t n_output = tensor_dim(node_input(context, node, kLstmRecurrentToOutputWeights), 1);
  const int8_t* x = tensor_data<int8_t>(input);
  int8_t* h = tensor_data<int8_t>(node_input(context, node, kLstmOutputState));
  int16_t* c = tensor_data<int16_t>(node_input(context, node, kLstmCellState));
  int16_t* gates = tensor_data<int16_t>(node_temporary(context, node, 0));
  int8_t* hidden = tensor_data<int8_t>(node_temporary(context, node, 1));
  int32_t* dots = tensor_data<int32_t>(node_temporary(context, node, 2));
  const int64_t block = int64_t{batch} * n_cell;
  int16_t* gate_i = gates;
  int16_t* gate_f = gates + block;
  int16_t* gate_c = gates + 2 * block;
  int16_t* gate_o = gates + 3 * block;

  // The forget gate must come before the input gate, which may be derived from it. These gates see
  // the old cell state through their peepholes.
  compute_gate(context, node, data, kGateForget, x, h, c, batch, n_cell, dots, gate_f);
  compute_gate(context, node, data, kGateCell, x, h, c, batch, n_cell, dots, gate_c);
  if (data->cifg) {
    // Computes 1 - f in Q0.15, with 32767 standing for 1. The sigmoid result is never negative, so
    // the difference fits int16.
    for (int64_t k = 0; k < block; ++k) gate_i[k] = static_cast<int16_t>(32767 - gate_f[k]);
  } else {
    compute_gate(context, node, data, kGateInput, x, h, c, batch, n_cell, dots, gate_i);
  }
  // New cell: f c in Q0.15 x cell, i g in Q0.30 brought to the cell's scale.
  const int32_t ig_shift = 30 + data->cell_log2;
  for (int64_t k = 0; k < block; ++k) {
    // Each product is at most 32767 x 32768 and is shifted by at least 15, so both terms fit
    // int16. Their sum may not, so it is formed in int32 and saturated.
    const int16_t kept = static_cast<int16_t>(rounding_divide_by_pot(int32_t{gate_f[k]} * c[k], 15));
    const int16_t added = static_cast<int16_t>(rounding_divide_by_pot(int32_t{gate_i[k]} * gate_c[k], ig_shift));
    int32_t v = int32_t{kept} + added;
    v = v > 32767 ? 32767 : (v < -32768 ? -32768 : v);
    if (data->cell_clip > 0) {
      v = v > data->cell_clip ? data->cell_clip : (v < -data->cell_clip ? -data->cell_clip : v);
    }
    c[k] = static_cast<int16_t>(v);
  }
  // Has to follow the cell update: the output gate's peephole reads the new cell state, while h
  // still holds the old output.
  compute_gate(context, node, data, kGateOutput, x, h, c, batch, n_cell, dots, gate_o);
  // Hidden value o tanh(cell) in int8; its zero point enters with the sign
  // that the projection's effective bias undoes.
  const int32_t cell_integer_bits = 15 + data->cell_log2;
  // With a projection, hidden holds v - z, and P . (v - z) + z sum P = P . v as long as nothing
  // was clamped. Without one, hidden becomes the output state directly and needs its zero point
  // added.
  const int32_t hidden_offset = data->projection ? -data->hidden_zero_point : data->hidden_zero_point;
  const QuantizedMultiplier mh = data->hidden_multiplier;
  for (int64_t k = 0; k < block; ++k) {
    const int16_t t = FixedPoint16::tanh(c[k], cell_integer_bits);
    const int32_t product = int32_t{gate_o[k]} * t;
    const int64_t v = int64_t{multiply_by_quantized_multiplier(product, mh.multiplier, mh.shift)} + hidden_offset;
    hidden[k] = clamp_to<int8_t>(v, -128, 127);
  }
  const int64_t out_count = int64_t{batch} * n_output;
  if (data->projection) {
    const Tensor* projection = node_input(context, node, kLstmProjectionWeights);
    // The gates are finished with dots, so the projection can reuse it, now laid out as [batch,
    // n_output].
    matrix_batch_vector_multiply_int32(tensor_data<int8_t>(projection), n_output, n_cell, hidden,
                                       batch, dots);
    const QuantizedMultiplier mp = data->projection_multiplier;
    for (int32_t b = 0; b < batch; ++b) {
      for (int32_t r = 0; r < n_output; ++r) {
        const int64_t k = int64_t{b} * n_output + r;
        const int32_t acc = wrapping_add(data->projection_bias[r], dots[k]);
        int64_t v = int64_t{multiply_by_quantized_multiplier(acc, mp.multiplier, mp.shift)} +
                    data->output_state_zero_point;
        v = v > 127 ? 127 : (v < -128 ? -128 : v);
        if (data->projection_clip > 0) {
          v = v > data->projection_clip ? data->projection_clip
                                        : (v < -data->projection_clip ? -data->projection_clip : v);
        }
        h[k] = static_cast<int8_t>(v);
      }
    }
  } else {
    // Without a projection each cell is one output, so this copy relies on n_output being equal to
    // n_cell.
    memcpy(h, hidden, static_cast<size_t>(out_count));
  }
  // The output tensor is a copy of the new state; h itself stays in place as the input to the next
  // step.
  memcpy(tensor_data<int8_t>(node_output(context, node, 0)), h, static_cast<size_t>(out_count));
  return kTfLiteOk;
}

}  // namespace sonmira::tflite
