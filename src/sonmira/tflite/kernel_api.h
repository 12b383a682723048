// The kernel interface of the embedded-model runtime: tensors, nodes, the
// context a kernel talks to and the registration a kernel provides (init,
// free, prepare, invoke). The runtime type codes are those of the model
// format's runtime (kTfLiteFloat32 = 1 ... kTfLiteInt8 = 9), which differ from
// the codes stored in a file (format.h).
//
// A kernel's init runs while the interpreter is built, prepare while its
// tensors are allocated; both may take memory from the interpreter (persistent
// buffers, dims arrays, extra tensors). Invoke runs with every tensor in place
// and must not allocate.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sonmira::tflite {

enum Status : int32_t {
  kTfLiteOk = 0,
  kTfLiteError = 1,
};

// Runtime tensor types; the runtime holds float32, int32, int64, uint8,
// int16, int8 and bool (one byte, 0 or 1) tensors.
enum TensorType : int32_t {
  kTfLiteNoType = 0,
  kTfLiteFloat32 = 1,
  kTfLiteInt32 = 2,
  kTfLiteUInt8 = 3,
  kTfLiteInt64 = 4,
  kTfLiteString = 5,
  kTfLiteBool = 6,
  kTfLiteInt16 = 7,
  kTfLiteComplex64 = 8,
  kTfLiteInt8 = 9,
  kTfLiteFloat16 = 10,
};

// Fused activations of the builtin operators.
enum FusedActivation : int32_t {
  kActivationNone = 0,
  kActivationRelu = 1,
  kActivationReluN1To1 = 2,
  kActivationRelu6 = 3,
  kActivationTanh = 4,
  kActivationSignBit = 5,
  kActivationSigmoid = 6,
};

// Padding of convolutions and pooling; Unknown comes from a missing options
// table and is refused by the kernels.
enum Padding : int32_t {
  kPaddingUnknown = 0,
  kPaddingSame = 1,
  kPaddingValid = 2,
};

// Where a tensor's bytes live.
enum AllocationType : int32_t {
  kAllocationNone = 0,        // no data (unused tensor)
  kAllocationConstant = 1,    // read-only bytes of the model
  kAllocationArena = 2,       // planned activation arena, valid during one invoke
  kAllocationPersistent = 3,  // own block, kept across invocations (variables)
};

// Largest tensor rank the runtime accepts.
inline constexpr int32_t kMaxDims = 8;

// Size-prefixed int array (dims, node inputs and outputs).
struct IntArray {
  int32_t size;
  int32_t data[];
};

// Per-tensor affine quantisation: real = scale * (q - zero_point).
struct QuantizationParams {
  float scale;
  int32_t zero_point;
};

// Per-channel quantisation (count entries along quantized_dimension); count 0
// when the tensor is not quantised. count 1 repeats `params`.
struct ChannelQuantization {
  int32_t count;
  const float* scale;         // count values, in the model
  const int32_t* zero_point;  // count values
  int32_t quantized_dimension;
};

struct Tensor {
  TensorType type;
  void* data;                  // `bytes` bytes, row-major, little-endian
  IntArray* dims;              // outermost first; size 0 for a scalar
  size_t bytes;                // element count x element size
  QuantizationParams params;   // first (or only) scale and zero point
  ChannelQuantization quantization;
  AllocationType allocation_type;
  bool is_variable;            // recurrent state, reset by the interpreter
  const char* name;            // from the model, or ""
};

struct Node {
  IntArray* inputs;             // tensor indices; -1 marks an absent optional input
  IntArray* outputs;
  IntArray* intermediates;
  IntArray* temporaries;        // set by the kernel's prepare, or null
  void* user_data;              // returned by the kernel's init
  int32_t builtin_code;         // BuiltinOperator (kBuiltinCustom for custom operators)
  int32_t version;              // the operator code's version
  const void* builtin_data;     // parsed builtin options (builtin_params.h), or null
  const void* custom_initial_data;  // custom options bytes, or null
  int32_t custom_initial_data_size;
};

// The interpreter as a kernel sees it; only reached through the functions below.
struct Context;

struct Registration {
  // Called once per node while the interpreter is built, with the custom
  // options (custom operators) or the parsed builtin options and length 0.
  // Returns the node's user_data.
  void* (*init)(Context* context, const char* buffer, size_t length);
  // Releases what init returned (called when the interpreter is destroyed).
  void (*free)(Context* context, void* buffer);
  // Checks the node, sizes its outputs and temporaries.
  Status (*prepare)(Context* context, Node* node);
  // Computes the outputs; never allocates.
  Status (*invoke)(Context* context, Node* node);
  const char* name;  // operator name used in diagnostics
};

// Element size of a runtime type, or 0 for types the runtime does not hold.
size_t tensor_type_size(TensorType type);
// Printable name of a runtime type ("FLOAT32" ...).
const char* tensor_type_name(TensorType type);

// True for the integer types that carry a scale and zero point in the
// quantised kernels (int8, uint8, int16).
inline bool tensor_type_is_quantized(TensorType type) {
  return type == kTfLiteInt8 || type == kTfLiteUInt8 || type == kTfLiteInt16;
}

// Reports one printf-formatted diagnostic through the interpreter's reporter.
void context_report_error(Context* context, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Tensor `index` of the interpreter, or null when out of range. Pointers stay
// valid until context_add_tensors is called.
Tensor* context_tensor(Context* context, int32_t index);
int32_t context_tensors_size(const Context* context);

// Appends `count` empty tensors (init only); stores the index of the first.
Status context_add_tensors(Context* context, int32_t count, int32_t* first_index);

// An int array of `size` entries (zeroed) from the interpreter's memory, or
// null after a report.
IntArray* context_int_array(Context* context, int32_t size);
IntArray* context_int_array_from(Context* context, int32_t size, const int32_t* values);

// Gives `tensor` new dimensions (taking `new_dims`, which must come from
// context_int_array). Only the outputs and temporaries of the node being
// prepared may be resized; negative dimensions and oversized tensors fail.
Status context_resize_tensor(Context* context, Tensor* tensor, IntArray* new_dims);
Status context_resize_tensor_dims(Context* context, Tensor* tensor, int32_t rank,
                                  const int32_t* dims);

// `bytes` zeroed bytes, 16-byte aligned, that live as long as the interpreter
// (init and prepare only). Null after a report.
void* context_allocate_persistent(Context* context, size_t bytes);

// Node access: the tensor behind input/output/temporary `i`, or null when `i`
// is out of range or the input is absent (-1).
Tensor* node_input(Context* context, const Node* node, int32_t i);
Tensor* node_output(Context* context, const Node* node, int32_t i);
Tensor* node_temporary(Context* context, const Node* node, int32_t i);
int32_t node_num_inputs(const Node* node);
int32_t node_num_outputs(const Node* node);

// Shape helpers.
inline int32_t tensor_num_dimensions(const Tensor* t) { return t->dims != nullptr ? t->dims->size : 0; }
inline int32_t tensor_dim(const Tensor* t, int32_t i) { return t->dims->data[i]; }
int64_t tensor_num_elements(const Tensor* t);
inline bool tensor_is_constant(const Tensor* t) { return t->allocation_type == kAllocationConstant; }
bool int_array_equal(const IntArray* a, const IntArray* b);

template <typename T>
inline T* tensor_data(Tensor* t) {
  return static_cast<T*>(t->data);
}
template <typename T>
inline const T* tensor_data(const Tensor* t) {
  return static_cast<const T*>(t->data);
}

}  // namespace sonmira::tflite
