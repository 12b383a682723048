// SUM over the axes of a constant int32 tensor (scalar or 1-D; negative axes
// count from the end; repeats are ignored). keep_dims keeps reduced axes as
// size 1, otherwise they are removed. float32, int32 and int64 tensors sum
// directly (the integers wrap). Quantised tensors (int8, uint8, int16 with
// zero points 0) sum their raw values in int32, remove N z_in for the N
// reduced elements and requantise: y = clamp(z_out + sum s_in / s_out).
#include <cmath>
#include <cstring>
#include <type_traits>

#include "sonmira/tflite/builtin_params.h"
#include "sonmira/tflite/kernels/builtin_kernels.h"
#include "sonmira/tflite/kernels/fixed_point.h"
#include "sonmira/tflite/kernels/kernel_util.h"
#include "sonmira/tflite/kernels/quantization_util.h"

namespace sonmira::tflite {
namespace {

// Adds up a tensor along constant axes. Prepare turns the axis list into one flag per dimension
// and derives the output shape from it; for quantised types it also stores the rescaling data and
// sizes an int32 accumulator. Invoke rebuilds the flags and walks the input once, adding each
// element to its output slot. Plain types add straight into the output, while quantised ones add
// into the accumulator and are then rescaled from there, so that path depends on prepare having
// linked the temporary.
struct SumData {
  int32_t accumulator;             // temporary int32 tensor of the output's shape
  QuantizedMultiplier multiplier;  // s_in / s_out
  int32_t reduced_count;           // input elements per output element
};

void* sum_init(Context* context, const char* /*buffer*/, size_t /*length*/) {
  auto* data = static_cast<SumData*>(context_allocate_persistent(context, sizeof(SumData)));
  if (data == nullptr) return nullptr;
  // The tensor is added whatever the input type, which is not examined here; prepare links it to
  // the node only for quantised sums. A failure gives null, which sum_prepare refuses.
  if (context_add_tensors(context, 1, &data->accumulator) != kTfLiteOk) return nullptr;
  return data;
}

// Marks the reduced axes of `input` in `reduced`.
Status reduced_axes(Context* context, const Node* node, bool* reduced) {
  const Tensor* input = node_input(context, node, 0);
  const Tensor* axes = node_input(context, node, 1);
  KERNEL_ENSURE(context, axes != nullptr);
  KERNEL_ENSURE_TYPES_EQ(context, axes->type, kTfLiteInt32);
  // Rank 0 is allowed, so a lone scalar axis works as well as a list.
  KERNEL_ENSURE(context, tensor_num_dimensions(axes) <= 1);
  // The output shape is fixed at prepare from these values, so they must be known by then and stay
  // the same at invoke.
  KERNEL_ENSURE(context, tensor_is_constant(axes));
  const int32_t rank = tensor_num_dimensions(input);
  // All kMaxDims flags are cleared, not just the first rank ones, because callers pass an
  // uninitialised array.
  for (int32_t d = 0; d < kMaxDims; ++d) reduced[d] = false;
  const int64_t count = tensor_num_elements(axes);
  for (int64_t i = 0; i < count; ++i) {
    int32_t axis = 0;
    KERNEL_ENSURE(context, normalize_axis(tensor_data<int32_t>(axes)[i], rank, &axis));
    // Setting a flag makes duplicates harmless: for rank 4, the axes 3 and -1 both mark dimension
    // 3 and it is counted once.
    reduced[axis] = true;
  }
  return kTfLiteOk;
}

Status sum_prepare(Context* context, Node* node) {
  const auto* params = static_cast<const ReducerParams*>(node->builtin_data);
  auto* data = static_cast<SumData*>(node->user_data);
  KERNEL_ENSURE(context, data != nullptr);
  KERNEL_ENSURE_EQ(context, node_num_inputs(node), 2);
  KERNEL_ENSURE_EQ(context, node_num_outputs(node), 1);
  const Tensor* input = node_input(context, node, 0);
  Tensor* output = node_output(context, node, 0);
  KERNEL_ENSURE(context, input != nullptr && output != nullptr);
  const TensorType type = input->type;
  const bool plain = type == kTfLiteFloat32 || type == kTfLiteInt32 || type == kTfLiteInt64;
  if (!(plain || tensor_type_is_quantized(type)) || output->type != type) {
    return report_unsupported_types(context, node);
  }
  bool reduced[kMaxDims];
  KERNEL_ENSURE_OK(context, reduced_axes(context, node, reduced));
  int32_t dims[kMaxDims];
  int32_t rank = 0;
  // Starts at 1 so that an empty axis list counts one input element per output element.
  int64_t reduced_count = 1;
  // For shape [2, 3, 4] reduced over axis 1, the output is [2, 4], or [2, 1, 4] with keep_dims,
  // and reduced_count is 3. Reducing every axis without keep_dims leaves rank 0.
  for (int32_t d = 0; d < tensor_num_dimensions(input); ++d) {
    if (!reduced[d]) {
      dims[rank++] = input->dims->data[d];
    } else {
      reduced_count *= input->dims->data[d];
      if (params->keep_dims) dims[rank++] = 1;
    }
  }
  if (!plain) {
    const float si = input->params.scale;
    const float so = output->params.scale;
    // Both scales must be positive and finite before they are divided, or the ratio would not be a
    // usable multiplier.
    if (!(si > 0.0f && std::isfinite(si) && so > 0.0f && std::isfinite(so))) {
      return report_unsupported_quantization(context, node,
                                             "input scale %g and output scale %g must be positive",
                                             static_cast<double>(si), static_cast<double>(so));
    }
    if (type == kTfLiteInt16 && (input->params.zero_point != 0 || output->params.zero_point != 0)) {
      return report_unsupported_quantization(
          context, node, "int16 input and output need zero point 0, not %d and %d",
          input->params.zero_point, output->params.zero_point);
    }
    KERNEL_ENSURE(context, quantize_multiplier(static_cast<double>(si) / so, &data->multiplier));
    data->reduced_count = static_cast<int32_t>(reduced_count);
    node->temporaries = context_int_array(context, 1);
    if (node->temporaries == nullptr) return kTfLiteError;
    node->temporaries->data[0] = data->accumulator;
    // Looked up through node->temporaries, so the index has to be stored first.
    Tensor* accumulator = node_temporary(context, node, 0);
    accumulator->type = kTfLiteInt32;
    // The accumulator takes the output's shape, giving one int32 sum per output element;
    // requantize_sums steps through both with one index.
    KERNEL_ENSURE_OK(context, context_resize_tensor_dims(context, accumulator, rank, dims));
  }
  return context_resize_tensor_dims(context, output, rank, dims);
}

// out[o] += in[i] over the input, o the output index of i.
template <typename In, typename Acc>
void sum_run(const Tensor* input, const bool* reduced, Acc* out, size_t out_bytes) {
  const int32_t rank = tensor_num_dimensions(input);
  const int32_t* dims = rank > 0 ? input->dims->data : nullptr;
  // Output stride of each input axis (0 for reduced axes).
  int64_t out_stride[kMaxDims];
  int64_t stride = 1;
  for (int32_t d = rank - 1; d >= 0; --d) {
    // A stride of 0 keeps the output position still while a reduced axis advances, so its elements
    // pile onto the same slot. For [2, 3, 4] over axis 1 the strides are 4, 0 and 1. Kept axes of
    // size 1 would change nothing, so keep_dims is not needed here.
    out_stride[d] = reduced[d] ? 0 : stride;
    if (!reduced[d]) stride *= dims[d];
  }
  // The sums build on zeros, so this must precede the loop. It also gives the result when a
  // reduced axis has size 0 and the loop does not run.
  memset(out, 0, out_bytes);
  const In* in = tensor_data<In>(input);
  const int64_t n = tensor_num_elements(input);
  int32_t index[kMaxDims] = {0};
  int64_t o = 0;
  for (int64_t i = 0; i < n; ++i) {
    if constexpr (std::is_integral_v<Acc>) {
      using U = std::make_unsigned_t<Acc>;
      // The element is first widened to Acc, keeping its sign, and then added as unsigned, where
      // overflow wraps; signed overflow would be undefined.
      out[o] = static_cast<Acc>(static_cast<U>(out[o]) + static_cast<U>(static_cast<Acc>(in[i])));
    } else {
      out[o] += in[i];
    }
    // Advances the index like an odometer, last axis first, and moves o along with it. On a carry
    // the axis's whole contribution is taken back: in the example above, after four elements o
    // goes 4, then back to 0, and the next row adds to the same four slots.
    for (int32_t d = rank - 1; d >= 0; --d) {
      ++index[d];
      o += out_stride[d];
      if (index[d] < dims[d]) break;
      o -= out_stride[d] * dims[d];
      index[d] = 0;
    }
  }
}

template <typename T>
void requantize_sums(const int32_t* sums, int64_t n, const SumData* data, int32_t input_zero_point,
                     int32_t output_zero_point, T* out) {
  // Each of the N codes in a sum carries the zero point once, so N times it is removed in one go.
  // Codes 12, 14 and 16 with zero point 10 sum to 42; minus 30 leaves 12, and a ratio of 0.5 gives
  // 6 before the output zero point is added.
  const int32_t offset = wrapping_mul(input_zero_point, data->reduced_count);
  for (int64_t i = 0; i < n; ++i) {
    // Sum and offset may each have wrapped, yet their wrapped difference is right as long as the
    // true centred sum fits int32.
    const int32_t centred = wrapping_sub(sums[i], offset);
    // Widened to 64 bits so that adding the output zero point cannot overflow before the clamp.
    const int64_t v = int64_t{multiply_by_quantized_multiplier(centred, data->multiplier.multiplier,
                                                               data->multiplier.shift)} +
                      output_zero_point;
    out[i] = clamp_to<T>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  }
}

// Runs the two passes in order: raw codes into the accumulator, then rescaled sums into the
// output. 8-bit and 16-bit outputs are too narrow to hold the running sums themselves.
template <typename T>
void sum_quantized(Context* context, const Node* node, const Tensor* input, const bool* reduced,
                   Tensor* output) {
  const auto* data = static_cast<const SumData*>(node->user_data);
  Tensor* accumulator = node_temporary(context, node, 0);
  int32_t* sums = tensor_data<int32_t>(accumulator);
  sum_run<T, int32_t>(input, reduced, sums, accumulator->bytes);
  requantize_sums(sums, tensor_num_elements(output), data, input->params.zero_point,
                  output->params.zero_point, tensor_data<T>(output));
}

Status sum_invoke(Context* context, Node* node) {
  const Tensor* input = node_input(context, node, 0);
  Tensor* output = node_output(context, node, 0);
  bool reduced[kMaxDims];
  // The flags are derived again from the constant axes instead of being kept in SumData, and so
  // match those that shaped the output.
  reduced_axes(context, node, reduced);
  switch (input->type) {
    case kTfLiteFloat32:
      sum_run<float, float>(input, reduced, tensor_data<float>(output), output->bytes);
      break;
    case kTfLiteInt64:
      sum_run<int64_t, int64_t>(input, reduced, tensor_data<int64_t>(output), output->bytes);
      break;
    case kTfLiteInt32:
      sum_run<int32_t, int32_t>(input, reduced, tensor_data<int32_t>(output), output->bytes);
      break;
    case kTfLiteInt8: sum_quantized<int8_t>(context, node, input, reduced, output); break;
    case kTfLiteUInt8: sum_quantized<uint8_t>(context, node, input, reduced, output); break;
    // int16 is what remains of the types sum_prepare lets through; a newly accepted type needs its
    // own case above.
    default: sum_quantized<int16_t>(context, node, input, reduced, output); break;
  }
  return kTfLiteOk;
}

}  // namespace

const Registration* register_sum() {
  static const Registration r = {sum_init, nullptr, sum_prepare, sum_invoke, "SUM"};
  return &r;
}

}  // namespace sonmira::tflite
