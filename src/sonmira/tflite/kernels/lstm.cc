// LSTM, full kernel, float32: one time step per invocation over variable
// output and cell states. Gate order is input, forget, cell, output. Supports
// CIFG (no input gate: i = 1 - f), peephole connections (the output gate's
// uses the new cell state), layer normalisation of the gate pre-activations
// (per batch row, epsilon 1e-8, the gate bias added after normalising),
// cell and projection clipping (0 = none) and an optional projection with
// optional bias. Inputs 20 ... 23 (layer norm) may be missing altogether in
// the legacy 20-input form.
//
// An int8 input selects the integer form (lstm_integer.cc) on the same
// layout; the basic kernel and hybrid weights (float input, int8 weights)
// are refused.
#include <cmath>
#include <cstring>

#include "sonmira/tflite/builtin_params.h"
#include "sonmira/tflite/kernels/builtin_kernels.h"
#include "sonmira/tflite/kernels/kernel_util.h"
#include "sonmira/tflite/kernels/lstm_internal.h"
#include "sonmira/tflite/tensor_utils.h"

namespace sonmira::tflite {
namespace {



// Per-node state made in lstm_init and completed in lstm_prepare. `integer` also selects the path:
// lstm_invoke runs the integer form when it is not null.
struct LstmData {
  int32_t scratch_index;         // first of kLstmTemporaryCount; float: [4, batch, n_cell]
  LstmIntegerData* integer;      // the integer form's parameters, or null
};

void* lstm_init(Context* context, const char* /*buffer*/, size_t /*length*/) {
  auto* data = static_cast<LstmData*>(context_allocate_persistent(context, sizeof(LstmData)));
  if (data == nullptr) return nullptr;
  // The input type is not examined until lstm_prepare, so the full set of temporaries is reserved
  // here even though the float form uses just the first. A null return is caught by the user_data
  // check in lstm_prepare.
  if (context_add_tensors(context, kLstmTemporaryCount, &data->scratch_index) != kTfLiteOk) {
    return nullptr;
  }
  return data;
}

// Same lookup as node_input; the name marks the places where a null result is a legal answer and
// not an error.
const Tensor* optional_input(Context* context, const Node* node, int32_t i) {
  return node_input(context, node, i);
}

Status check_matrix(Context* context, const Tensor* t, int32_t rows, int32_t cols) {
  // The rank is checked first so that both axes exist when their sizes are read. A mismatch
  // returns from this helper only, so callers wrap it in KERNEL_ENSURE_OK to pass the failure on.
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(t), 2);
  KERNEL_ENSURE_EQ(context, tensor_dim(t, 0), rows);
  KERNEL_ENSURE_EQ(context, tensor_dim(t, 1), cols);
  return kTfLiteOk;
}

Status check_vector(Context* context, const Tensor* t, int32_t size) {
  // Requires exactly one dimension; a [1, size] tensor is refused even though it has the same
  // number of elements.
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(t), 1);
  KERNEL_ENSURE_EQ(context, tensor_dim(t, 0), size);
  return kTfLiteOk;
}

// Validates the layout, deriving the sizes from the weights, then resizes the output and sets up
// scratch memory. lstm_invoke repeats few of these checks, so a condition relaxed here must be
// handled there. The shape checks are shared by both forms; only the end of the function splits
// into integer and float setup.
Status lstm_prepare(Context* context, Node* node) {
  auto* data = static_cast<LstmData*>(node->user_data);
  const auto* params = static_cast<const LstmParams*>(node->builtin_data);
  KERNEL_ENSURE(context, data != nullptr);
  const int32_t inputs = node_num_inputs(node);
  // Only the two layouts are accepted: 24 inputs with layer-norm slots, or 20 without. Code that
  // reads a layer-norm slot must first test for 24.
  KERNEL_ENSURE(context, inputs == 24 || inputs == 20);
  KERNEL_ENSURE_EQ(context, node_num_outputs(node), 1);
  if (params->kernel_type != 0) {
    return report_unsupported_quantization(context, node, "the basic LSTM kernel is not supported");
  }
  const Tensor* input = node_input(context, node, kLstmInput);
  KERNEL_ENSURE(context, input != nullptr);
  // The input type alone picks the form. A float input with int8 weights therefore goes through
  // the float check below and is refused there.
  const bool integer = input->type == kTfLiteInt8;
  if (!integer) {
    // Every tensor of the float form is float32.
    for (int32_t i = 0; i < node_num_inputs(node); ++i) {
      const Tensor* t = node_input(context, node, i);
      // Absent optional inputs are skipped, so only tensors that exist must be float32.
      if (t != nullptr && t->type != kTfLiteFloat32) return report_unsupported_types(context, node);
    }
    const Tensor* output = node_output(context, node, 0);
    if (output == nullptr || output->type != kTfLiteFloat32) {
      return report_unsupported_types(context, node);
    }
  }
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(input), 2);
  const int32_t batch = tensor_dim(input, 0);
  const int32_t n_input = tensor_dim(input, 1);
  // Inputs needed with or without CIFG. The input gate's weights and bias are missing from this
  // list because their absence is what selects CIFG.
  const int32_t required[] = {kLstmInputToForgetWeights,    kLstmInputToCellWeights,
                              kLstmInputToOutputWeights,    kLstmRecurrentToForgetWeights,
                              kLstmRecurrentToCellWeights,  kLstmRecurrentToOutputWeights,
                              kLstmForgetGateBias,          kLstmCellGateBias,
                              kLstmOutputGateBias,          kLstmOutputState,
                              kLstmCellState};
  for (int32_t i : required) KERNEL_ENSURE(context, node_input(context, node, i) != nullptr);
  const Tensor* input_to_output = node_input(context, node, kLstmInputToOutputWeights);
  const Tensor* recurrent_to_output = node_input(context, node, kLstmRecurrentToOutputWeights);
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(input_to_output), 2);
  KERNEL_ENSURE_EQ(context, tensor_num_dimensions(recurrent_to_output), 2);
  // Sizes come from the output gate's weights, which are required in each configuration. Weights
  // have one row per cell, and recurrent weights one column per output, so n_output can differ
  // from n_cell when there is a projection.
  const int32_t n_cell = tensor_dim(input_to_output, 0);
  const int32_t n_output = tensor_dim(recurrent_to_output, 1);

  // A missing input-to-input matrix means CIFG. The recurrent weights and bias of the input gate
  // must then be missing too, and otherwise both must be present; a partial input gate is an
  // error.
  const bool cifg = optional_input(context, node, kLstmInputToInputWeights) == nullptr;
  KERNEL_ENSURE_EQ(context, optional_input(context, node, kLstmRecurrentToInputWeights) == nullptr,
                   cifg);
  KERNEL_ENSURE_EQ(context, optional_input(context, node, kLstmInputGateBias) == nullptr, cifg);
  // Walks a run of consecutive input indices, so it depends on the order of the kLstm constants.
  // Under CIFG the first entry is null and is skipped.
  for (int32_t i = kLstmInputToInputWeights; i <= kLstmInputToOutputWeights; ++i) {
    if (const Tensor* t = optional_input(context, node, i)) {
      KERNEL_ENSURE_OK(context, check_matrix(context, t, n_cell, n_input));
    }
  }
  for (int32_t i = kLstmRecurrentToInputWeights; i <= kLstmRecurrentToOutputWeights; ++i) {
    if (const Tensor* t = optional_input(context, node, i)) {
      KERNEL_ENSURE_OK(context, check_matrix(context, t, n_cell, n_output));
    }
  }
  const bool has_ci = optional_input(context, node, kLstmCellToInputWeights) != nullptr;
  const bool has_cf = optional_input(context, node, kLstmCellToForgetWeights) != nullptr;
  const bool has_co = optional_input(context, node, kLstmCellToOutputWeights) != nullptr;
  // Peepholes come as a complete set or not at all. Without CIFG that means all three; with CIFG
  // the forget and output ones are enough.
  KERNEL_ENSURE(context, ((has_ci || cifg) && has_cf && has_co) || (!has_ci && !has_cf && !has_co));
  // The test above would let CIFG through with all three peepholes. lstm_invoke would then add one
  // to an input-gate buffer that CIFG leaves unfilled at that point.
  KERNEL_ENSURE(context, !(cifg && has_ci));
  // One range covers the peephole weights and the gate biases, since each holds one value per
  // cell.
  for (int32_t i = kLstmCellToInputWeights; i <= kLstmOutputGateBias; ++i) {
    if (const Tensor* t = optional_input(context, node, i)) {
      KERNEL_ENSURE_OK(context, check_vector(context, t, n_cell));
    }
  }
  const Tensor* projection = optional_input(context, node, kLstmProjectionWeights);
  const Tensor* projection_bias = optional_input(context, node, kLstmProjectionBias);
  // The projection maps n_cell values to n_output. Without one the two sizes must match, because
  // lstm_invoke copies the cell-sized result straight into the output state. A projection bias
  // alone has nothing to act on and is refused.
  if (projection != nullptr) {
    KERNEL_ENSURE_OK(context, check_matrix(context, projection, n_output, n_cell));
  } else {
    KERNEL_ENSURE(context, projection_bias == nullptr);
    KERNEL_ENSURE_EQ(context, n_output, n_cell);
  }
  if (projection_bias != nullptr) {
    KERNEL_ENSURE_OK(context, check_vector(context, projection_bias, n_output));
  }
  // The input count is tested first, so a 20-input node is never asked for a slot it lacks. The
  // forget gate's coefficients decide for all gates because that gate exists under CIFG as well.
  const bool layer_norm =
      inputs == 24 && optional_input(context, node, kLstmForgetLayerNorm) != nullptr;
  if (inputs == 24) {
    for (int32_t i = kLstmInputLayerNorm; i <= kLstmOutputLayerNorm; ++i) {
      const Tensor* t = optional_input(context, node, i);
      // All coefficient vectors must be present or absent together, except the input gate's, which
      // must be absent under CIFG.
      const bool expected = layer_norm && !(i == kLstmInputLayerNorm && cifg);
      KERNEL_ENSURE_EQ(context, t != nullptr, expected);
      if (t != nullptr) KERNEL_ENSURE_OK(context, check_vector(context, t, n_cell));
    }
  }
  const Tensor* output_state = node_input(context, node, kLstmOutputState);
  const Tensor* cell_state = node_input(context, node, kLstmCellState);
  // Both states are inputs that lstm_invoke overwrites in place to carry them to the next time
  // step, so constant tensors cannot serve.
  KERNEL_ENSURE(context, !tensor_is_constant(output_state) && !tensor_is_constant(cell_state));
  // Only the element count is compared, so the states may have another rank. The 64-bit product
  // avoids overflow for large batches.
  KERNEL_ENSURE_EQ(context, tensor_num_elements(output_state), int64_t{batch} * n_output);
  KERNEL_ENSURE_EQ(context, tensor_num_elements(cell_state), int64_t{batch} * n_cell);

  Tensor* output = node_output(context, node, 0);
  const int32_t out_dims[2] = {batch, n_output};
  KERNEL_ENSURE_OK(context, context_resize_tensor_dims(context, output, 2, out_dims));
  // The integer form arranges its own temporaries from the same reserved indices and fills in
  // `integer`. It runs after the shared checks, so it can rely on them.
  if (integer) return lstm_integer_prepare(context, node, data->scratch_index, &data->integer);
  // Must be cleared for the float form, since lstm_invoke chooses its path by this pointer.
  data->integer = nullptr;

  node->temporaries = context_int_array(context, 1);
  if (node->temporaries == nullptr) return kTfLiteError;
  node->temporaries->data[0] = data->scratch_index;
  Tensor* scratch = node_temporary(context, node, 0);
  scratch->type = kTfLiteFloat32;
  // One [batch, n_cell] block per gate. With batch 2 and 64 cells, that is 4 x 128 = 512 floats.
  const int32_t scratch_dims[3] = {4, batch, n_cell};
  return context_resize_tensor_dims(context, scratch, 3, scratch_dims);
}

// gate[b][c] = bias[c] (or 0) + W_x x[b] + W_h h[b].
void gate_pre_activation(const Tensor* input_weights, const Tensor* recurrent_weights,
                         const Tensor* bias, const float* x, const float* h, int32_t batch,
                         int32_t n_input, int32_t n_output, int32_t n_cell, float* gate) {
  // The multiplications below add to what is already in `gate`, so it must first be set to the
  // bias or to zero; otherwise values from an earlier use of the scratch memory would leak in.
  // Under layer norm the caller passes a null bias.
  if (bias != nullptr) {
    vector_batch_vector_assign(tensor_data<float>(bias), n_cell, batch, gate);
  } else {
    memset(gate, 0, sizeof(float) * static_cast<size_t>(batch) * n_cell);
  }
  matrix_batch_vector_multiply_accumulate(tensor_data<float>(input_weights), n_cell, n_input, x,
                                          batch, gate);
  matrix_batch_vector_multiply_accumulate(tensor_data<float>(recurrent_weights), n_cell, n_output,
                                          h, batch, gate);
}

// gate[b] += weights (diagonal) x cell[b].
void add_peephole(const Tensor* weights, const float* cell, int32_t batch, int32_t n_cell,
                  float* gate) {
  // One weight per cell, shared by all batch rows: each gate value sees only its own cell's state.
  // The caller decides whether `cell` is the old or the updated state.
  const float* w = tensor_data<float>(weights);
  for (int32_t b = 0; b < batch; ++b) {
    for (int32_t c = 0; c < n_cell; ++c) {
      gate[int64_t{b} * n_cell + c] += w[c] * cell[int64_t{b} * n_cell + c];
    }
  }
}

// Normalises every row to zero mean and unit variance, then scales by the
// coefficients and adds the gate bias.
void layer_normalize(const Tensor* coefficients, const Tensor* bias, int32_t batch, int32_t n_cell,
                     float* gate) {
  const float* w = tensor_data<float>(coefficients);
  const float* bv = bias != nullptr ? tensor_data<float>(bias) : nullptr;
  for (int32_t b = 0; b < batch; ++b) {
    // Leaves before the mean would be divided by zero.
    if (n_cell == 0) return;
    float* row = gate + int64_t{b} * n_cell;
    float mean = 0.0f;
    for (int32_t c = 0; c < n_cell; ++c) mean += row[c];
    mean /= static_cast<float>(n_cell);
    float variance = 0.0f;
    for (int32_t c = 0; c < n_cell; ++c) variance += (row[c] - mean) * (row[c] - mean);
    variance /= static_cast<float>(n_cell);
    // The small constant keeps a row of equal values finite: the variance is 0 and the factor
    // about 10000, but the deviations are 0, so the result is just the bias.
    const float inverse = 1.0f / std::sqrt(variance + 1e-8f);
    for (int32_t c = 0; c < n_cell; ++c) {
      // For a row [1, 3] the mean is 2 and the variance 1, giving about [-1, 1]. Coefficients of 2
      // and a bias of 0.5 turn that into [-1.5, 2.5]. Adding the bias earlier would let the mean
      // subtraction remove part of it.
      row[c] = w[c] * ((row[c] - mean) * inverse) + (bv != nullptr ? bv[c] : 0.0f);
    }
  }
}

// Runs one time step in an order that matters: the gates read the old output and cell states, the
// cell state is updated, the output gate finishes with the new cell state, and the output state is
// replaced last. Both states persist in their input tensors for the next call.
Status lstm_invoke(Context* context, Node* node) {
  const auto* data = static_cast<const LstmData*>(node->user_data);
  if (data->integer != nullptr) return lstm_integer_invoke(context, node, data->integer);
  const auto* params = static_cast<const LstmParams*>(node->builtin_data);
  const Tensor* input = node_input(context, node, kLstmInput);
  const int32_t batch = tensor_dim(input, 0);
  // An empty batch succeeds without touching the states or the output.
  if (batch == 0) return kTfLiteOk;
  const int32_t n_input = tensor_dim(input, 1);
  const int32_t n_cell = tensor_dim(node_input(context, node, kLstmInputToOutputWeights), 0);
  const int32_t n_output = tensor_dim(node_input(context, node, kLstmRecurrentToOutputWeights), 1);
  const bool cifg = node_input(context, node, kLstmInputToInputWeights) == nullptr;
  const bool layer_norm = node_num_inputs(node) == 24 &&
                          node_input(context, node, kLstmForgetLayerNorm) != nullptr;
  const Tensor* projection = node_input(context, node, kLstmProjectionWeights);
  const Tensor* projection_bias = node_input(context, node, kLstmProjectionBias);
  float* h = tensor_data<float>(node_input(context, node, kLstmOutputState));
  float* c = tensor_data<float>(node_input(context, node, kLstmCellState));
  float* out = tensor_data<float>(node_output(context, node, 0));
  float* scratch = tensor_data<float>(node_temporary(context, node, 0));
  // Size of one gate's share of the scratch tensor. The four pointers below follow the [4, batch,
  // n_cell] shape set in lstm_prepare.
  const int64_t block = int64_t{batch} * n_cell;
  float* gate_i = scratch;
  float* gate_f = scratch + block;
  float* gate_c = scratch + 2 * block;
  float* gate_o = scratch + 3 * block;
  const float* x = tensor_data<float>(input);

  struct Gate {
    float* values;
    int32_t input_weights, recurrent_weights, bias, norm;
  };
  // Maps each gate to its buffer and input indices. The loops below depend on this order: starting
  // at 1 skips the input gate for CIFG, and stopping before 3 holds back the output gate.
  const Gate gates[4] = {
      {gate_i, kLstmInputToInputWeights, kLstmRecurrentToInputWeights, kLstmInputGateBias, kLstmInputLayerNorm},
      {gate_f, kLstmInputToForgetWeights, kLstmRecurrentToForgetWeights, kLstmForgetGateBias, kLstmForgetLayerNorm},
      {gate_c, kLstmInputToCellWeights, kLstmRecurrentToCellWeights, kLstmCellGateBias, kLstmCellLayerNorm},
      {gate_o, kLstmInputToOutputWeights, kLstmRecurrentToOutputWeights, kLstmOutputGateBias, kLstmOutputLayerNorm},
  };
  // All gates are computed before either state changes, so each one sees the previous step's
  // output in `h`.
  for (int32_t g = cifg ? 1 : 0; g < 4; ++g) {
    // With layer norm the bias is added after normalising.
    const Tensor* bias = layer_norm ? nullptr : node_input(context, node, gates[g].bias);
    gate_pre_activation(node_input(context, node, gates[g].input_weights),
                        node_input(context, node, gates[g].recurrent_weights), bias, x, h, batch,
                        n_input, n_output, n_cell, gates[g].values);
  }
  // The input and forget peepholes must come before the cell update, as they use the previous cell
  // state. They also precede normalisation, which has to cover the whole pre-activation.
  if (const Tensor* w = node_input(context, node, kLstmCellToInputWeights)) {
    add_peephole(w, c, batch, n_cell, gate_i);
  }
  if (const Tensor* w = node_input(context, node, kLstmCellToForgetWeights)) {
    add_peephole(w, c, batch, n_cell, gate_f);
  }
  if (layer_norm) {
    // The output gate is left out because its peephole term needs the new cell state; it is
    // normalised after that has been added.
    for (int32_t g = cifg ? 1 : 0; g < 3; ++g) {
      layer_normalize(node_input(context, node, gates[g].norm),
                      node_input(context, node, gates[g].bias), batch, n_cell, gates[g].values);
    }
  }
  const int32_t n = static_cast<int32_t>(block);
  apply_activation_to_vector(gate_f, n, kActivationSigmoid, gate_f);
  if (cifg) {
    // CIFG ties the input gate to the forget gate after the sigmoid: a forget value of 0.7 gives
    // an input value of 0.3.
    for (int32_t k = 0; k < n; ++k) gate_i[k] = 1.0f - gate_f[k];
  } else {
    apply_activation_to_vector(gate_i, n, kActivationSigmoid, gate_i);
  }
  // The cell candidate uses the node's configured activation, while the other gates use the
  // sigmoid.
  apply_activation_to_vector(gate_c, n, params->activation, gate_c);
  // Keeps part of the old state and adds part of the candidate: forget 0.5, state 2, input 0.5 and
  // candidate 1 give 1.5. This overwrites the old state, so nothing after it can use the previous
  // value.
  for (int32_t k = 0; k < n; ++k) c[k] = gate_f[k] * c[k] + gate_i[k] * gate_c[k];
  // Clipping comes before the output peephole and the output activation, so they see the same
  // limited values that are kept for the next step. A limit of 0 turns it off.
  if (params->cell_clip > 0.0f) cwise_clipping(c, n, params->cell_clip);
  if (const Tensor* w = node_input(context, node, kLstmCellToOutputWeights)) {
    add_peephole(w, c, batch, n_cell, gate_o);
  }
  if (layer_norm) {
    // Follows the peephole so that its contribution is normalised with the rest, and precedes the
    // sigmoid like the other gates.
    layer_normalize(node_input(context, node, kLstmOutputLayerNorm),
                    node_input(context, node, kLstmOutputGateBias), batch, n_cell, gate_o);
  }
  apply_activation_to_vector(gate_o, n, kActivationSigmoid, gate_o);
  // m = o * act(c'), kept in the cell-gate buffer.
  apply_activation_to_vector(c, n, params->activation, gate_c);
  // The cell-gate buffer is free for reuse because its candidate has already gone into the cell
  // state. It now holds the result before projection, with n_cell values per row.
  for (int32_t k = 0; k < n; ++k) gate_c[k] *= gate_o[k];
  const int64_t out_count = int64_t{batch} * n_output;
  // From here `h` is overwritten. That works only because the gates have finished reading the
  // previous output.
  if (projection != nullptr) {
    if (projection_bias != nullptr) {
      // The projection multiply accumulates, so `h` must start from the bias or zero; the old
      // output would otherwise be added in.
      vector_batch_vector_assign(tensor_data<float>(projection_bias), n_output, batch, h);
    } else {
      memset(h, 0, sizeof(float) * static_cast<size_t>(out_count));
    }
    matrix_batch_vector_multiply_accumulate(tensor_data<float>(projection), n_output, n_cell,
                                            gate_c, batch, h);
    // The projection limit applies only when there is a projection, and it clips the stored state
    // as well as the output copied from it.
    if (params->proj_clip > 0.0f) cwise_clipping(h, static_cast<int32_t>(out_count), params->proj_clip);
  } else {
    // The counts agree here because lstm_prepare requires n_output to equal n_cell when there is
    // no projection.
    memcpy(h, gate_c, sizeof(float) * static_cast<size_t>(out_count));
  }
  // The output is a copy of the new output state, so the caller's result and the value fed back on
  // the next step are the same.
  memcpy(out, h, sizeof(float) * static_cast<size_t>(out_count));
  return kTfLiteOk;
}

}  // namespace

const Registration* register_lstm() {
  // The static object outlives the call, so the returned pointer stays valid and repeated calls
  // give the same one. lstm_init must run before lstm_prepare, and lstm_prepare before
  // lstm_invoke, since each uses what the previous one stored.
  static const Registration r = {lstm_init, nullptr, lstm_prepare, lstm_invoke, "LSTM"};
  return &r;
}

}  // namespace sonmira::tflite
