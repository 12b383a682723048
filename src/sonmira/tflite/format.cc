// Names of the model format's operator codes and tensor types.
#include "sonmira/tflite/format.h"

namespace sonmira::tflite {

// Maps an operator code to its printable name. Codes without a case, negative ones included, give
// "unknown", so the result is never null. The strings are literals and must not be freed.
const char* builtin_operator_name(int32_t code) {
  switch (code) {
    case kBuiltinAdd: return "ADD";
    case kBuiltinConcatenation: return "CONCATENATION";
    case kBuiltinConv2d: return "CONV_2D";
    case kBuiltinDepthwiseConv2d: return "DEPTHWISE_CONV_2D";
    case kBuiltinDequantize: return "DEQUANTIZE";
    case kBuiltinFullyConnected: return "FULLY_CONNECTED";
    case kBuiltinLogistic: return "LOGISTIC";
    case kBuiltinLstm: return "LSTM";
    case kBuiltinMaxPool2d: return "MAX_POOL_2D";
    case kBuiltinMul: return "MUL";
    case kBuiltinRelu: return "RELU";
    case kBuiltinReshape: return "RESHAPE";
    case kBuiltinSoftmax: return "SOFTMAX";
    case kBuiltinSvdf: return "SVDF";
    case kBuiltinTanh: return "TANH";
    case kBuiltinCustom: return "CUSTOM";
    case kBuiltinPad: return "PAD";
    case kBuiltinSub: return "SUB";
    case kBuiltinStridedSlice: return "STRIDED_SLICE";
    case kBuiltinSplit: return "SPLIT";
    case kBuiltinSum: return "SUM";
    case kBuiltinUnpack: return "UNPACK";
    case kBuiltinQuantize: return "QUANTIZE";
    default: return "unknown";
  }
}

const char* file_tensor_type_name(int32_t file_type) {
  // The file's type number is the index, so the order is part of the format: 0 is FLOAT32 and 9 is
  // INT8. A name inserted in the middle would shift all later ones; new types go at the end.
  static const char* const kNames[] = {
      "FLOAT32", "FLOAT16", "INT32",   "UINT8",      "INT64",    "STRING",
      "BOOL",    "INT16",   "COMPLEX64", "INT8",     "FLOAT64",  "COMPLEX128",
      "UINT64",  "RESOURCE", "VARIANT", "UINT32",    "UINT16",   "INT4",
      "BFLOAT16", "INT2",   "UINT4",   "FLOAT8_E4M3FN", "FLOAT8_E5M2"};
  // The bound follows the table's length, currently 23, so an added name needs no change here. The
  // cast keeps the comparison signed.
  if (file_type < 0 || file_type >= static_cast<int32_t>(sizeof(kNames) / sizeof(kNames[0]))) {
    return "UNKNOWN";
  }
  return kNames[file_type];
}

}  // namespace sonmira::tflite
