// Reads a TensorFlow Lite flatbuffer into the interpreter's tensors and nodes.
//
// The FlatBuffers verifier first proves that every offset, vector and string
// of the tables we read lies inside the buffer (and is aligned); after that
// the generated accessors are safe. The semantic checks follow: tensor types,
// ranks and dimensions, buffer sizes against shapes, quantisation arrays,
// operator codes and versions against the resolver, option tables against the
// operator, tensor indices against the subgraph, and the data flow (nothing is
// read before it is written, constants and variables are never written, every
// tensor has one writer).
#include <cstdio>
#include <cstring>

#include "sonmira/tflite/builtin_params.h"
#include "sonmira/tflite/format.h"
#include "sonmira/tflite/interpreter_internal.h"
#include "sonmira/tflite/model_schema_generated.h"

namespace sonmira::tflite {
namespace {

namespace fb = ::flatbuffers;
namespace sc = ::sonmira::tflite::schema;

// File tensor type to runtime type; kTfLiteNoType for types the runtime does
// not hold.
TensorType runtime_type(int8_t file_type) {
  // A type that falls to the default is not reported here. read_tensor compares the result with
  // kTfLiteNoType and fails with the file's own type number in the message.
  switch (file_type) {
    case kFileFloat32: return kTfLiteFloat32;
    case kFileInt32: return kTfLiteInt32;
    case kFileUInt8: return kTfLiteUInt8;
    case kFileInt16: return kTfLiteInt16;
    case kFileInt8: return kTfLiteInt8;
    case kFileInt64: return kTfLiteInt64;
    case kFileBool: return kTfLiteBool;
    default: return kTfLiteNoType;
  }
}

// State the helper functions share while one model is read. model_read fills it after the verifier
// has passed, and both schema pointers refer to memory inside the model buffer, so nothing here is
// owned or freed.
struct Reader {
  Interpreter* interpreter;
  const OpResolver* resolver;
  const sc::Model* model;
  // Null when the file has no buffer vector; read_tensor then counts zero buffers and accepts only
  // index 0.
  const fb::Vector<fb::Offset<sc::Buffer>>* buffers;
  // Upper bound for tensor indices in read_index_list. It counts the tensors of the file, not the
  // spare slots that model_read allocates behind them.
  int32_t tensor_count;
};

// Takes `count` objects from the interpreter's arena, 16-byte aligned. No constructor runs, so T
// must be usable as plain zero bytes; params fields that a file leaves out keep that zero.
template <typename T>
T* alloc_zeroed(Interpreter* in, size_t count) {
  // A model without operators or tensors asks for zero elements. Asking for one instead gives it a
  // real block, so callers can treat null purely as out of memory.
  if (count == 0) count = 1;
  return static_cast<T*>(arena_alloc(&in->arena, 16, count * sizeof(T), 1));
}

// Allocates the header and its elements in one block: size 3 needs sizeof(IntArray) plus 12 bytes.
// Size 0 still yields an array, so later loops can read `size` without a null test. `size` must
// not be negative, since it is cast to size_t.
IntArray* alloc_int_array(Interpreter* in, int32_t size) {
  auto* a = static_cast<IntArray*>(
      arena_alloc(&in->arena, 16, sizeof(IntArray) + sizeof(int32_t) * static_cast<size_t>(size), 1));
  if (a != nullptr) a->size = size;
  return a;
}

// The constant false lets a caller report and fail in a single return statement.
bool out_of_memory(Interpreter* in) {
  interpreter_report(in, "out of memory while reading the model");
  return false;
}

// Bytes [offset, offset + size) of the model, or false when they do not fit.
bool model_range(const Interpreter* in, uint64_t offset, uint64_t size, const uint8_t** out) {
  // Written as a subtraction because offset + size could wrap around in 64 bits. The first test
  // keeps the subtraction from going below zero. With a model of 100 bytes, offset 90 and size 20
  // fail since 20 > 10, while offset 100 and size 0 pass and give a pointer one past the end.
  if (offset > in->model_size || size > in->model_size - offset) return false;
  *out = in->model + offset;
  return true;
}

// Checks the file's activation code and stores it in `out`, which stays untouched on failure. The
// file value is cast without translation, so FusedActivation has to number its values as the file
// format does.
bool map_activation(Interpreter* in, int32_t node, const char* op, int8_t value,
                    FusedActivation* out) {
  if (value < kFileActivationNone || value > kFileActivationSignBit) {
    interpreter_report(in, "operator %d (%s) has an unknown fused activation %d", node, op, value);
    return false;
  }
  *out = static_cast<FusedActivation>(value);
  return true;
}

// Unlike map_activation this translates value by value, so the runtime enum need not share the
// file's numbers.
bool map_padding(Interpreter* in, int32_t node, const char* op, int8_t value, Padding* out) {
  if (value == kFilePaddingSame) {
    *out = kPaddingSame;
  } else if (value == kFilePaddingValid) {
    *out = kPaddingValid;
  } else {
    interpreter_report(in, "operator %d (%s) has an unknown padding %d", node, op, value);
    return false;
  }
  return true;
}

// The options table type each builtin operator carries (kOptionsNone for
// those without options).
uint8_t expected_options_type(int32_t code) {
  // read_builtin_options compares this with the type found in the file. A new operator with
  // options needs a case here as well as one there; with the default its options table would be
  // refused as a mismatch.
  switch (code) {
    case kBuiltinConv2d: return kOptionsConv2d;
    case kBuiltinDepthwiseConv2d: return kOptionsDepthwiseConv2d;
    case kBuiltinMaxPool2d: return kOptionsPool2d;
    case kBuiltinSvdf: return kOptionsSvdf;
    case kBuiltinFullyConnected: return kOptionsFullyConnected;
    case kBuiltinSoftmax: return kOptionsSoftmax;
    case kBuiltinConcatenation: return kOptionsConcatenation;
    case kBuiltinAdd: return kOptionsAdd;
    case kBuiltinLstm: return kOptionsLstm;
    case kBuiltinReshape: return kOptionsReshape;
    case kBuiltinMul: return kOptionsMul;
    case kBuiltinPad: return kOptionsPad;
    case kBuiltinSum: return kOptionsReducer;
    case kBuiltinSub: return kOptionsSub;
    case kBuiltinStridedSlice: return kOptionsStridedSlice;
    case kBuiltinSplit: return kOptionsSplit;
    case kBuiltinDequantize: return kOptionsDequantize;
    case kBuiltinUnpack: return kOptionsUnpack;
    case kBuiltinQuantize: return kOptionsQuantize;
    default: return kOptionsNone;
  }
}

// Parses the builtin options of operator `node` into a zero-filled params
// record (null for operators without parameters).
bool read_builtin_options(Interpreter* in, int32_t node, int32_t code, const sc::Operator* op,
                          const void** out) {
  *out = nullptr;
  const char* name = builtin_operator_name(code);
  const uint8_t type = static_cast<uint8_t>(op->builtin_options_type());
  const uint8_t expected = expected_options_type(code);
  // A missing table passes for every operator at this point. A table of another type must fail,
  // because the typed accessors below return null for it and the operator would silently run with
  // zeroed parameters.
  if (type != kOptionsNone && type != expected) {
    interpreter_report(in, "operator %d (%s) carries options of type %u, expected %u", node, name,
                       type, expected);
    return false;
  }
  // Each case with parameters follows the same steps: allocate a zeroed record, copy the table if
  // there is one, and set `out` last. On failure `out` is therefore still null.
  switch (code) {
    case kBuiltinConv2d: {
      auto* p = alloc_zeroed<ConvParams>(in, 1);
      if (p == nullptr) return out_of_memory(in);
      // The accessor returns null when the operator has no options table, in which case the record
      // keeps its zeros.
      if (const auto* o = op->builtin_options_as_Conv2DOptions()) {
        if (!map_padding(in, node, name, o->padding(), &p->padding)) return false;
        if (!map_activation(in, node, name, o->fused_activation_function(), &p->activation)) {
          return false;
        }
        p->stride_width = o->stride_w();
        p->stride_height = o->stride_h();
        p->dilation_width_factor = o->dilation_w_factor();
        p->dilation_height_factor = o->dilation_h_factor();
      }
      *out = p;
      return true;
    }
    case kBuiltinDepthwiseConv2d: {
      auto* p = alloc_zeroed<DepthwiseConvParams>(in, 1);
      if (p == nullptr) return out_of_memory(in);
      if (const auto* o = op->builtin_options_as_DepthwiseConv2DOptions()) {
        if (!map_padding(in, node, name, o->padding(), &p->padding)) return false;
        if (!map_activation(in, node, name, o->fused_activation_function(), &p->activation)) {
          return false;
        }
        p->stride_width = o->stride_w();
        p->stride_height = o->stride_h();
        p->depth_multiplier = o->depth_multiplier();
        p->dilation_width_factor = o->dilation_w_factor();
        p->dilation_height_factor = o->dilation_h_factor();
      }
      *out = p;
      return true;
    }
    case kBuiltinMaxPool2d: {
      auto* p = alloc_zeroed<PoolParams>(in, 1);
      if (p == nullptr) return out_of_memory(in);
      if (const auto* o = op->builtin_options_as_Pool2DOptions()) {
        if (!map_padding(in, node, name, o->padding(), &p->padding)) return false;
        if (!map_activation(in, node, name, o->fused_activation_function(), &p->activation)) {
          return false;
        }
        p->stride_width = o->stride_w();
        p->stride_height = o->stride_h();
        p->filter_width = o->filter_width();
        p->filter_height = o->filter_height();
      }
      *out = p;
      return true;
    }
    case kBuiltinSvdf: {
      auto* p = alloc_zeroed<SvdfParams>(in, 1);
      if (p == nullptr) return out_of_memory(in);
      if (const auto* o = op->builtin_options_as_SVDFOptions()) {
        if (!map_activation(in, node, name, o->fused_activation_function(), &p->activation)) {
          return false;
        }
        p->rank = o->rank();
        p->asymmetric_quantize_inputs = o->asymmetric_quantize_inputs();
      }
      *out = p;
      return true;
    }
    case kBuiltinFullyConnected: {
      auto* p = alloc_zeroed<FullyConnectedParams>(in, 1);
      if (p == nullptr) return out_of_memory(in);
      if (const auto* o = op->builtin_options_as_FullyConnectedOptions()) {
        if (!map_activation(in, node, name, o->fused_activation_function(), &p->activation)) {
          return false;
        }
        p->weights_format = o->weights_format();
        p->keep_num_dims = o->keep_num_dims();
        p->asymmetric_quantize_inputs = o->asymmetric_quantize_inputs();
      }
      *out = p;
      return true;
    }
    case kBuiltinSoftmax: {
      auto* p = alloc_zeroed<SoftmaxParams>(in, 1);
      if (p == nullptr) return out_of_memory(in);
      if (const auto* o = op->builtin_options_as_SoftmaxOptions()) p->beta = o->beta();
      *out = p;
      return true;
    }
    case kBuiltinConcatenation: {
      auto* p = alloc_zeroed<ConcatenationParams>(in, 1);
      if (p == nullptr) return out_of_memory(in);
      if (const auto* o = op->builtin_options_as_ConcatenationOptions()) {
        if (!map_activation(in, node, name, o->fused_activation_function(), &p->activation)) {
          return false;
        }
        p->axis = o->axis();
      }
      *out = p;
      return true;
    }
    // The three operators share one params record. The type check above leaves at most the
    // accessor that belongs to `code` returning a table, so the order of the three tests does not
    // matter.
    case kBuiltinAdd:
    case kBuiltinSub:
    case kBuiltinMul: {
      auto* p = alloc_zeroed<ArithmeticParams>(in, 1);
      if (p == nullptr) return out_of_memory(in);
      // Used when there is no table, so that map_activation below still receives a known value.
      int8_t activation = kFileActivationNone;
      // Without an options table every field is zero, pot_scale_int16 too.
      if (const auto* o = op->builtin_options_as_AddOptions()) {
        activation = o->fused_activation_function();
        p->pot_scale_int16 = o->pot_scale_int16();
      }
      if (const auto* o = op->builtin_options_as_SubOptions()) {
        activation = o->fused_activation_function();
        p->pot_scale_int16 = o->pot_scale_int16();
      }
      // Only the activation is taken from a Mul table; pot_scale_int16 keeps its zero.
      if (const auto* o = op->builtin_options_as_MulOptions()) activation = o->fused_activation_function();
      if (!map_activation(in, node, name, activation, &p->activation)) return false;
      *out = p;
      return true;
    }
    case kBuiltinLstm: {
      const auto* o = op->builtin_options_as_LSTMOptions();
      // LSTM is the one operator here that insists on its table. A table of the wrong type has
      // already been refused, so null means that the options are absent.
      if (o == nullptr) {
        interpreter_report(in, "operator %d (LSTM) has no options table", node);
        return false;
      }
      auto* p = alloc_zeroed<LstmParams>(in, 1);
      if (p == nullptr) return out_of_memory(in);
      if (!map_activation(in, node, name, o->fused_activation_function(), &p->activation)) {
        return false;
      }
      p->cell_clip = o->cell_clip();
      p->proj_clip = o->proj_clip();
      p->kernel_type = o->kernel_type();
      p->asymmetric_quantize_inputs = o->asymmetric_quantize_inputs();
      *out = p;
      return true;
    }
    case kBuiltinReshape: {
      auto* p = alloc_zeroed<ReshapeParams>(in, 1);
      if (p == nullptr) return out_of_memory(in);
      const auto* o = op->builtin_options_as_ReshapeOptions();
      // Both the table and its new_shape vector are optional, and without either has_new_shape
      // stays false. A vector that is present but empty sets has_new_shape with num_dimensions 0,
      // so the two cases remain distinguishable.
      if (o != nullptr && o->new_shape() != nullptr) {
        const auto* shape = o->new_shape();
        // Compared as unsigned before the cast to int32_t, and it limits the copy loop below to
        // kMaxDims entries.
        if (shape->size() > static_cast<uint32_t>(kMaxDims)) {
          interpreter_report(in, "operator %d (RESHAPE) asks for %u dimensions, at most %d are supported",
                             node, shape->size(), kMaxDims);
          return false;
        }
        p->has_new_shape = true;
        p->num_dimensions = static_cast<int32_t>(shape->size());
        // Dimensions are copied as they stand, so a negative value in the file reaches the params
        // record unchanged.
        for (uint32_t i = 0; i < shape->size(); ++i) p->shape[i] = shape->Get(i);
      }
      *out = p;
      return true;
    }
    case kBuiltinSum: {
      auto* p = alloc_zeroed<ReducerParams>(in, 1);
      if (p == nullptr) return out_of_memory(in);
      if (const auto* o = op->builtin_options_as_ReducerOptions()) p->keep_dims = o->keep_dims();
      *out = p;
      return true;
    }
    case kBuiltinStridedSlice: {
      auto* p = alloc_zeroed<StridedSliceParams>(in, 1);
      if (p == nullptr) return out_of_memory(in);
      if (const auto* o = op->builtin_options_as_StridedSliceOptions()) {
        p->begin_mask = o->begin_mask();
        p->end_mask = o->end_mask();
        p->ellipsis_mask = o->ellipsis_mask();
        p->new_axis_mask = o->new_axis_mask();
        p->shrink_axis_mask = o->shrink_axis_mask();
        p->offset = o->offset();
      }
      *out = p;
      return true;
    }
    case kBuiltinSplit: {
      auto* p = alloc_zeroed<SplitParams>(in, 1);
      if (p == nullptr) return out_of_memory(in);
      if (const auto* o = op->builtin_options_as_SplitOptions()) p->num_splits = o->num_splits();
      *out = p;
      return true;
    }
    case kBuiltinUnpack: {
      auto* p = alloc_zeroed<UnpackParams>(in, 1);
      if (p == nullptr) return out_of_memory(in);
      if (const auto* o = op->builtin_options_as_UnpackOptions()) {
        p->num = o->num();
        p->axis = o->axis();
      }
      *out = p;
      return true;
    }
    // Operators without a params record end here and keep the null `out` set at the top. Pad,
    // Quantize and Dequantize are among them: their table type is checked, but no field is read.
    default:
      return true;
  }
}

// Copies a file index list into an arena IntArray and checks each index against tensor_count, so
// later code can index in->tensors without a range test. A missing list becomes an empty array
// rather than null. `node` is the operator's number, or -1 for the subgraph's own lists, and
// affects only the error text. `out` is set only on success.
bool read_index_list(Reader* r, const fb::Vector<int32_t>* list, bool allow_optional,
                     const char* what, int32_t node, IntArray** out) {
  const int32_t size = list != nullptr ? static_cast<int32_t>(list->size()) : 0;
  IntArray* array = alloc_int_array(r->interpreter, size);
  if (array == nullptr) return out_of_memory(r->interpreter);
  for (int32_t i = 0; i < size; ++i) {
    const int32_t index = list->Get(static_cast<uint32_t>(i));
    // With allow_optional, -1 marks an absent tensor and is stored as -1, so readers of such a
    // list must test for it as check_data_flow does. Operator outputs and the subgraph lists do
    // not allow it and hold only real indices.
    const bool optional = allow_optional && index == -1;
    // With 5 tensors, index 4 passes and index 5 fails.
    if (!optional && (index < 0 || index >= r->tensor_count)) {
      if (node >= 0) {
        interpreter_report(r->interpreter, "operator %d: %s %d refers to tensor %d of %d", node,
                           what, i, index, r->tensor_count);
      } else {
        interpreter_report(r->interpreter, "subgraph %s %d refers to tensor %d of %d", what, i,
                           index, r->tensor_count);
      }
      return false;
    }
    array->data[i] = index;
  }
  *out = array;
  return true;
}

// Fills the quantisation fields of `t` from the file. The name and dims of `t` must be set first,
// since the messages print the name and the axis is checked against the shape. Returning true
// without touching `t` means the tensor is not quantised, and its fields keep the zeros from
// allocation.
bool read_quantization(Reader* r, int32_t index, const sc::Tensor* source, Tensor* t) {
  Interpreter* in = r->interpreter;
  const sc::QuantizationParameters* q = source->quantization();
  if (q == nullptr) return true;
  if (q->details_type() != sc::QuantizationDetails::NONE) {
    interpreter_report(in, "tensor %d (%s) uses custom quantization, which is not supported",
                       index, t->name);
    return false;
  }
  const fb::Vector<float>* scale = q->scale();
  const fb::Vector<int64_t>* zero_point = q->zero_point();
  // The scales decide whether a tensor counts as quantised: zero points without any scale are
  // ignored.
  if (scale == nullptr || scale->size() == 0) return true;
  if (zero_point == nullptr || zero_point->size() != scale->size()) {
    interpreter_report(in, "tensor %d (%s) has %u quantization scales but %u zero points", index,
                       t->name, scale->size(), zero_point != nullptr ? zero_point->size() : 0u);
    return false;
  }
  const int32_t count = static_cast<int32_t>(scale->size());
  const int32_t axis = q->quantized_dimension();
  // With several scales there must be one for each slice along `axis`. A shape of 8x3x3x16 with 8
  // scales passes on axis 0 and fails on axis 3, where the dimension is 16. The range tests come
  // first because they guard the read of dims. With one scale the axis has no meaning and is not
  // checked.
  if (count > 1) {
    if (axis < 0 || axis >= tensor_num_dimensions(t) || t->dims->data[axis] != count) {
      interpreter_report(in,
                         "tensor %d (%s) has %d quantization scales, which do not match dimension "
                         "%d of its shape",
                         index, t->name, count, axis);
      return false;
    }
  }
  int32_t* zeros = alloc_zeroed<int32_t>(in, static_cast<size_t>(count));
  if (zeros == nullptr) return out_of_memory(in);
  // The verifier only proves 4-byte alignment of a vector, so the int64
  // zero points are read bytewise.
  const uint8_t* zero_bytes = reinterpret_cast<const uint8_t*>(zero_point->Data());
  for (int32_t i = 0; i < count; ++i) {
    int64_t z;
    memcpy(&z, zero_bytes + sizeof(int64_t) * static_cast<size_t>(i), sizeof(z));
    // The file stores 64-bit zero points and the runtime 32-bit ones. The test must come before
    // the cast, which would otherwise change the value: 2147483648 is refused instead of turning
    // negative.
    if (z < INT32_MIN || z > INT32_MAX) {
      interpreter_report(in, "tensor %d (%s) has zero point %lld out of range", index, t->name,
                         static_cast<long long>(z));
      return false;
    }
    zeros[i] = static_cast<int32_t>(z);
  }
  // The single-value params receive the first entry only. For a tensor with several scales the
  // complete set is in t->quantization.
  t->params.scale = scale->Get(0);
  t->params.zero_point = zeros[0];
  t->quantization.count = count;
  // The scales are used in place, as 4-byte alignment is enough for float, so the model buffer has
  // to outlive the tensor. The zero points were narrowed and live in the arena.
  t->quantization.scale = scale->data();
  t->quantization.zero_point = zeros;
  // An axis that was not checked above is replaced by 0, so the stored dimension is either
  // verified or zero.
  t->quantization.quantized_dimension = count > 1 ? axis : 0;
  return true;
}

// Fills slot `index` of in->tensors: type, shape, byte size and quantisation first, then the data
// buffer. The order matters because the buffer check compares against t->bytes and the
// quantisation check needs the dims. Whether data was found decides the allocation type at the
// end.
bool read_tensor(Reader* r, int32_t index, const sc::Tensor* source) {
  Interpreter* in = r->interpreter;
  Tensor* t = &in->tensors[index];
  // Set before anything can fail, since the messages below print it. It points into the model
  // buffer, and a missing name becomes an empty string so that %s gets no null pointer.
  t->name = source->name() != nullptr ? source->name()->c_str() : "";
  t->type = runtime_type(source->type());
  if (t->type == kTfLiteNoType) {
    interpreter_report(in, "tensor %d (%s) has type %d, which the runtime does not support", index,
                       t->name, source->type());
    return false;
  }
  if (source->sparsity() != nullptr) {
    interpreter_report(in, "tensor %d (%s) is sparse, which is not supported", index, t->name);
    return false;
  }
  const fb::Vector<int32_t>* shape = source->shape();
  const int32_t rank = shape != nullptr ? static_cast<int32_t>(shape->size()) : 0;
  // Checked before the allocation, so an oversized rank is refused without taking arena memory.
  if (rank > kMaxDims) {
    interpreter_report(in, "tensor %d (%s) has rank %d, at most %d is supported", index, t->name,
                       rank, kMaxDims);
    return false;
  }
  // A tensor without a shape vector gets an array of size 0, not a null pointer.
  t->dims = alloc_int_array(in, rank);
  if (t->dims == nullptr) return out_of_memory(in);
  for (int32_t i = 0; i < rank; ++i) t->dims->data[i] = shape->Get(static_cast<uint32_t>(i));
  const size_t element_size = tensor_type_size(t->type);
  const int64_t elements = dims_element_count(t->dims, element_size);
  // Must come before the multiplication below, where a negative count cast to size_t would become
  // a huge one. A valid int16 tensor of 1x40x3 has 120 elements and gives 240 bytes.
  if (elements < 0) {
    interpreter_report(in, "tensor %d (%s) has a negative or oversized shape", index, t->name);
    return false;
  }
  t->bytes = static_cast<size_t>(elements) * element_size;
  t->is_variable = source->is_variable();
  if (!read_quantization(r, index, source, t)) return false;

  const uint32_t buffer_index = source->buffer();
  const uint32_t buffer_count = r->buffers != nullptr ? r->buffers->size() : 0;
  if (buffer_index >= buffer_count) {
    // Buffer 0 may be absent altogether in minimal files; it means no data.
    if (buffer_index != 0) {
      interpreter_report(in, "tensor %d (%s) refers to buffer %u of %u", index, t->name,
                         buffer_index, buffer_count);
      return false;
    }
  }
  const uint8_t* data = nullptr;
  size_t data_size = 0;
  // False only when the file has no buffers and the index is 0; the tensor then has no constant
  // data.
  if (buffer_index < buffer_count) {
    const sc::Buffer* buffer = r->buffers->Get(buffer_index);
    // Data can be stored inline in the Buffer table or elsewhere in the file at an absolute
    // offset. Non-empty inline data takes precedence.
    if (buffer->data() != nullptr && buffer->data()->size() > 0) {
      data = buffer->data()->data();
      data_size = buffer->data()->size();
    } else if (buffer->offset() > 1) {
      // To the verifier, offset and size are plain numbers, so its proof does not cover the range
      // they describe. It has to be checked here before the pointer is used.
      if (!model_range(in, buffer->offset(), buffer->size(), &data)) {
        interpreter_report(in, "buffer %u of tensor %d (%s) lies outside the model", buffer_index,
                           index, t->name);
        return false;
      }
      data_size = static_cast<size_t>(buffer->size());
      // model_range returns a pointer even for an empty range. Clearing it makes the tensor count
      // as having no data instead of as a constant.
      if (data_size == 0) data = nullptr;
    }
  }
  // From here on a non-null pointer is what makes a tensor a constant.
  if (data != nullptr) {
    if (t->is_variable) {
      interpreter_report(in, "variable tensor %d (%s) has a data buffer, which is not supported",
                         index, t->name);
      return false;
    }
    // The sizes must match exactly; surplus bytes are refused too. A float32 tensor of shape 1x4
    // needs 16 bytes, so a buffer of 20 fails just as one of 12 does.
    if (data_size != t->bytes) {
      interpreter_report(in,
                         "tensor %d (%s): buffer %u holds %zu bytes, but its shape and type need "
                         "%zu",
                         index, t->name, buffer_index, data_size, t->bytes);
      return false;
    }
    // Constants are otherwise used in place, without a copy. Kernels read them through typed
    // pointers, so the address has to be a multiple of the element size: an int32 constant at an
    // address ending in 2 is copied, an int8 one is not.
    if (reinterpret_cast<uintptr_t>(data) % element_size != 0) {
      // Misaligned constants (possible with offset buffers) get an aligned copy.
      void* copy = arena_alloc(&in->arena, 16, data_size, 0);
      if (copy == nullptr) return out_of_memory(in);
      memcpy(copy, data, data_size);
      data = static_cast<const uint8_t*>(copy);
    }
    // Tensor::data is a non-const pointer shared by all kinds of tensors. The constant allocation
    // type is what marks the bytes as read-only, and check_data_flow refuses operators that list
    // such a tensor as output.
    t->data = const_cast<uint8_t*>(data);
    t->allocation_type = kAllocationConstant;
  } else {
    // No memory is assigned yet, so t->data is still null. Variables are marked persistent, and
    // all other tensors without data are marked for the arena.
    t->allocation_type = t->is_variable ? kAllocationPersistent : kAllocationArena;
  }
  return true;
}

// Appends "TYPE, TYPE" for the tensors of `list` ("none" for an absent
// optional input) to `text`, within `capacity` bytes.
void append_type_list(const Interpreter* in, const IntArray* list, char* text, size_t capacity) {
  // `text` must already hold a terminated string shorter than `capacity`, since writing continues
  // at its end. A null list appends nothing.
  size_t used = strlen(text);
  for (int32_t i = 0; list != nullptr && i < list->size; ++i) {
    const int32_t t = list->data[i];
    const char* name = t >= 0 ? tensor_type_name(in->tensors[t].type) : "none";
    const int written = snprintf(text + used, capacity - used, "%s%s", i > 0 ? ", " : "", name);
    // snprintf returns the length it needed, so a value that reaches the space left means the text
    // was cut. With 4 bytes left, "none" is stored as "non" and returns 4, which stops the loop.
    // The text stays terminated, and `used` does not run past the buffer.
    if (written < 0 || static_cast<size_t>(written) >= capacity - used) return;
    used += static_cast<size_t>(written);
  }
}

// "; registered versions: 1 to 9" for a builtin code the resolver knows.
void append_registered_versions(const OpResolver* resolver, int32_t code, char* text,
                                size_t capacity) {
  size_t used = strlen(text);
  bool any = false;
  for (int32_t i = 0; i < resolver->count; ++i) {
    const OpResolverEntry& e = resolver->entries[i];
    // All custom operators share one code, so their versions say nothing about a particular one
    // and are skipped.
    if (e.builtin_code != code || code == kBuiltinCustom) continue;
    // The first match opens the phrase and later ones continue it with a comma. Entries for
    // versions 1 to 4 and for 6 alone give "; registered versions: 1 to 4, 6".
    const int written =
        e.min_version == e.max_version
            ? snprintf(text + used, capacity - used, "%s%d", any ? ", " : "; registered versions: ",
                       e.min_version)
            : snprintf(text + used, capacity - used, "%s%d to %d",
                       any ? ", " : "; registered versions: ", e.min_version, e.max_version);
    if (written < 0 || static_cast<size_t>(written) >= capacity - used) return;
    used += static_cast<size_t>(written);
    any = true;
  }
  if (!any) snprintf(text + used, capacity - used, "; not registered at any version");
}

// Fills node `index` and its registration, which sit at the same position in two parallel arrays.
// The index lists are read first because the error text for an unregistered version prints the
// tensor types. All tensors must have been read before.
bool read_operator(Reader* r, int32_t index, const sc::Operator* op) {
  Interpreter* in = r->interpreter;
  const auto* codes = r->model->operator_codes();
  const uint32_t code_count = codes != nullptr ? codes->size() : 0;
  if (op->opcode_index() >= code_count) {
    interpreter_report(in, "operator %d uses operator code %u of %u", index, op->opcode_index(),
                       code_count);
    return false;
  }
  const sc::OperatorCode* opcode = codes->Get(op->opcode_index());
  // The schema widened the operator code: older files fill only the 8-bit deprecated field, and
  // newer ones put 127 there for codes that do not fit. Taking the larger value handles both: 0
  // and 9 give 9, while 150 and 127 give 150.
  const int32_t code = opcode->builtin_code() > opcode->deprecated_builtin_code()
                           ? opcode->builtin_code()
                           : opcode->deprecated_builtin_code();
  const int32_t version = opcode->version();
  Node* node = &in->nodes[index];
  node->builtin_code = code;
  node->version = version;
  // Inputs and intermediates may contain -1 for an absent tensor, outputs may not.
  if (!read_index_list(r, op->inputs(), true, "input", index, &node->inputs)) return false;
  if (!read_index_list(r, op->outputs(), false, "output", index, &node->outputs)) return false;
  if (!read_index_list(r, op->intermediates(), true, "intermediate", index, &node->intermediates)) {
    return false;
  }
  const Registration* registration = nullptr;
  if (code == kBuiltinCustom) {
    // Custom operators are found by name instead of by code, so a missing name leaves nothing to
    // look up.
    if (opcode->custom_code() == nullptr) {
      interpreter_report(in, "operator %d is a custom operator without a name", index);
      return false;
    }
    const char* name = opcode->custom_code()->c_str();
    registration = op_resolver_find_custom(r->resolver, name, version);
    if (registration == nullptr) {
      interpreter_report(in, "operator %d: custom operator '%s' version %d is not registered",
                         index, name, version);
      return false;
    }
    if (op->custom_options_format() != 0) {
      interpreter_report(in, "operator %d: custom options format %d is not supported", index,
                         op->custom_options_format());
      return false;
    }
    // Custom options are stored inline or, for large ones, at an offset in the file, and inline
    // data wins. They are not copied, so the node points into the model buffer. If neither form is
    // present, the pointer and size keep their zeros.
    if (op->custom_options() != nullptr && op->custom_options()->size() > 0) {
      node->custom_initial_data = op->custom_options()->data();
      node->custom_initial_data_size = static_cast<int32_t>(op->custom_options()->size());
    } else if (op->large_custom_options_offset() > 1) {
      const uint8_t* data = nullptr;
      // As with tensor buffers, the verifier does not cover this range. The size must also fit the
      // int32_t field of the node.
      if (!model_range(in, op->large_custom_options_offset(), op->large_custom_options_size(),
                       &data) ||
          op->large_custom_options_size() > INT32_MAX) {
        interpreter_report(in, "operator %d: custom options lie outside the model", index);
        return false;
      }
      node->custom_initial_data = data;
      node->custom_initial_data_size = static_cast<int32_t>(op->large_custom_options_size());
    }
  } else {
    registration = op_resolver_find_builtin(r->resolver, code, version);
    if (registration == nullptr) {
      // Name what the conversion produced, so that a user can see which
      // types or features asked for the version.
      char detail[512] = " (input types ";
      append_type_list(in, node->inputs, detail, sizeof(detail));
      // The third argument of strncat is the number of characters to add, not the buffer size, and
      // the extra 1 leaves room for the terminator.
      strncat(detail, "; output types ", sizeof(detail) - strlen(detail) - 1);
      append_type_list(in, node->outputs, detail, sizeof(detail));
      strncat(detail, ")", sizeof(detail) - strlen(detail) - 1);
      append_registered_versions(r->resolver, code, detail, sizeof(detail));
      interpreter_report(in, "operator %d: builtin operator %d (%s) version %d is not registered%s",
                         index, code, builtin_operator_name(code), version, detail);
      return false;
    }
    // Options are read only for a code and version that the resolver accepted, so an unsupported
    // version is reported as such and not as an options error.
    if (!read_builtin_options(in, index, code, op, &node->builtin_data)) return false;
  }
  // Stored last, so a failed operator leaves its slot null. model_read then shortens nodes_size to
  // keep that node from being visited.
  in->registrations[index] = registration;
  return true;
}

// Data-flow rules that keep kernels from reading undefined or writing
// read-only memory, and keep every tensor's shape fixed once a reader has
// been prepared.
bool check_data_flow(Reader* r) {
  // Walks the operators once in file order, tracking which tensors have a value so far. It needs
  // all tensors, index lists and registrations in place, as the messages use the registered names.
  // The index checks in read_index_list make the array accesses here valid.
  Interpreter* in = r->interpreter;
  const int32_t n = r->tensor_count;
  int32_t* writer = alloc_zeroed<int32_t>(in, static_cast<size_t>(n));
  bool* is_input = alloc_zeroed<bool>(in, static_cast<size_t>(n));
  if (writer == nullptr || is_input == nullptr) return out_of_memory(in);
  // -1 stands for "not written yet"; zero would not do, because operator 0 is a valid writer.
  for (int32_t i = 0; i < n; ++i) writer[i] = -1;
  for (int32_t i = 0; i < in->inputs->size; ++i) {
    const int32_t t = in->inputs->data[i];
    if (tensor_is_constant(&in->tensors[t])) {
      interpreter_report(in, "subgraph input %d (tensor %d) is a constant", i, t);
      return false;
    }
    is_input[t] = true;
  }
  for (int32_t k = 0; k < in->nodes_size; ++k) {
    const Node* node = &in->nodes[k];
    const char* op = in->registrations[k]->name;
    // Inputs are checked before this operator's outputs are recorded, so an operator cannot
    // satisfy its own input.
    for (int32_t i = 0; i < node->inputs->size; ++i) {
      const int32_t t = node->inputs->data[i];
      // An absent optional input has no tensor to check.
      if (t < 0) continue;
      const Tensor* tensor = &in->tensors[t];
      // A tensor is readable if it is a constant, a variable, a subgraph input or the output of an
      // earlier operator. If operator 2 reads tensor 7, which only operator 3 writes, writer[7] is
      // still -1 and the model is refused.
      if (!tensor_is_constant(tensor) && !tensor->is_variable && !is_input[t] && writer[t] < 0) {
        interpreter_report(in, "operator %d (%s) reads tensor %d (%s) before any operator writes it",
                           k, op, t, tensor->name);
        return false;
      }
    }
    // No test for -1 is needed, since read_operator does not allow optional outputs.
    for (int32_t i = 0; i < node->outputs->size; ++i) {
      const int32_t t = node->outputs->data[i];
      const Tensor* tensor = &in->tensors[t];
      if (tensor_is_constant(tensor) || tensor->is_variable || is_input[t]) {
        interpreter_report(in,
                           "operator %d (%s) writes tensor %d (%s), which is a constant, a "
                           "variable or a subgraph input",
                           k, op, t, tensor->name);
        return false;
      }
      // This also catches an operator that lists the same tensor twice among its outputs; the
      // message then names that operator twice.
      if (writer[t] >= 0) {
        interpreter_report(in, "tensor %d (%s) is written by operators %d and %d", t, tensor->name,
                           writer[t], k);
        return false;
      }
      writer[t] = k;
    }
  }
  for (int32_t i = 0; i < in->outputs->size; ++i) {
    const int32_t t = in->outputs->data[i];
    const Tensor* tensor = &in->tensors[t];
    // A subgraph output need not come from an operator: a constant, a variable or an input passed
    // straight through is accepted.
    if (!tensor_is_constant(tensor) && !tensor->is_variable && !is_input[t] && writer[t] < 0) {
      interpreter_report(in, "subgraph output %d (tensor %d) is never written", i, t);
      return false;
    }
  }
  return true;
}

}  // namespace

// Reads the model whose pointer and size are already set in `in`, allocating from its arena. The
// raw bytes are checked first, then the FlatBuffers structure, then the meaning of tables and
// indices. On false an error has been reported, and `in` may be partly filled.
bool model_read(Interpreter* in, const OpResolver* resolver) {
  // A FlatBuffer starts with a 4-byte root offset and a 4-byte identifier, so fewer than 8 bytes
  // would let the identifier test read past the end.
  if (in->model_size < 8) {
    interpreter_report(in, "model of %zu bytes is too short", in->model_size);
    return false;
  }
  if (!fb::BufferHasIdentifier(in->model, kFileIdentifier)) {
    interpreter_report(in, "model identifier is not %s", kFileIdentifier);
    return false;
  }
  // Checked before the verifier is built. The limit is just under 2 GiB, which also keeps vector
  // lengths within int32_t, as the casts in this reader require.
  if (in->model_size >= FLATBUFFERS_MAX_BUFFER_SIZE) {
    interpreter_report(in, "model of %zu bytes is too large", in->model_size);
    return false;
  }
  fb::Verifier verifier(in->model, in->model_size);
  // No table may be read through the generated accessors before this succeeds, which is why Reader
  // is filled only afterwards.
  if (!sc::VerifyModelBuffer(verifier)) {
    interpreter_report(in, "model structure is invalid (an offset, length or alignment does not fit the %zu bytes)",
                       in->model_size);
    return false;
  }
  Reader r{};
  r.interpreter = in;
  r.resolver = resolver;
  r.model = sc::GetModel(in->model);
  r.buffers = r.model->buffers();
  if (r.model->version() != kSchemaVersion) {
    interpreter_report(in, "Model provided is schema version %u not equal to supported version %u.",
                       r.model->version(), kSchemaVersion);
    return false;
  }
  const auto* subgraphs = r.model->subgraphs();
  // Get(0) below needs at least one entry. Only the first subgraph is loaded; further ones are
  // ignored.
  if (subgraphs == nullptr || subgraphs->size() == 0) {
    interpreter_report(in, "model has no subgraph");
    return false;
  }
  const sc::SubGraph* graph = subgraphs->Get(0);
  const auto* tensors = graph->tensors();
  r.tensor_count = tensors != nullptr ? static_cast<int32_t>(tensors->size()) : 0;
  const auto* operators = graph->operators();
  const int32_t node_count = operators != nullptr ? static_cast<int32_t>(operators->size()) : 0;

  // The array has 16 slots more than the file has tensors: a model with 40 tensors gets a capacity
  // of 56. tensors_size counts only the 40 in use, and the spare slots stay zeroed.
  in->tensors_capacity = r.tensor_count + 16;
  in->tensors = alloc_zeroed<Tensor>(in, static_cast<size_t>(in->tensors_capacity));
  in->nodes = alloc_zeroed<Node>(in, static_cast<size_t>(node_count));
  in->registrations = alloc_zeroed<const Registration*>(in, static_cast<size_t>(node_count));
  // One test after all three calls is enough, because nothing is written to the arrays before it.
  if (in->tensors == nullptr || in->nodes == nullptr || in->registrations == nullptr) {
    return out_of_memory(in);
  }
  in->tensors_size = r.tensor_count;
  in->model_tensors_size = r.tensor_count;
  // Tensors come before operators because read_operator prints their types and check_data_flow
  // looks at their allocation.
  for (int32_t i = 0; i < r.tensor_count; ++i) {
    if (!read_tensor(&r, i, tensors->Get(static_cast<uint32_t>(i)))) return false;
  }
  if (!read_index_list(&r, graph->inputs(), false, "input", -1, &in->inputs)) return false;
  if (!read_index_list(&r, graph->outputs(), false, "output", -1, &in->outputs)) return false;
  in->nodes_size = node_count;
  for (int32_t k = 0; k < node_count; ++k) {
    if (!read_operator(&r, k, operators->Get(static_cast<uint32_t>(k)))) {
      // If operator 3 of 10 fails, nodes_size becomes 3 and covers operators 0 to 2, which have a
      // registration.
      in->nodes_size = k;  // only resolved nodes are visited later
      return false;
    }
  }
  // Runs last because it needs every operator resolved.
  return check_data_flow(&r);
}

}  // namespace sonmira::tflite
