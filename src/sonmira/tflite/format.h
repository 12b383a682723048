// Numbers of the TensorFlow Lite model format that the runtime and the model
// writer share: builtin operator codes, the file's tensor type codes, the
// indices of the builtin-options union and the file encodings of activations
// and padding. The file numbering differs from the runtime's (kernel_api.h):
// FLOAT32 is 0 in a file but kTfLiteFloat32 = 1 at run time.
#pragma once

#include <cstdint>

namespace sonmira::tflite {

// Schema version the runtime reads ("TFL3" files carry 3).
inline constexpr uint32_t kSchemaVersion = 3;
inline constexpr char kFileIdentifier[] = "TFL3";

// Builtin operator codes (OperatorCode.builtin_code).
enum BuiltinOperator : int32_t {
  kBuiltinAdd = 0,
  kBuiltinConcatenation = 2,
  kBuiltinConv2d = 3,
  kBuiltinDepthwiseConv2d = 4,
  kBuiltinDequantize = 6,
  kBuiltinFullyConnected = 9,
  kBuiltinLogistic = 14,
  kBuiltinLstm = 16,
  kBuiltinMaxPool2d = 17,
  kBuiltinMul = 18,
  kBuiltinRelu = 19,
  kBuiltinReshape = 22,
  kBuiltinSoftmax = 25,
  kBuiltinSvdf = 27,
  kBuiltinTanh = 28,
  kBuiltinCustom = 32,
  kBuiltinPad = 34,
  kBuiltinSub = 41,
  kBuiltinStridedSlice = 45,
  kBuiltinSplit = 49,
  kBuiltinSum = 74,
  kBuiltinUnpack = 88,
  kBuiltinQuantize = 114,
  kBuiltinPlaceholderForGreaterOpCodes = 127,
};

// Tensor types as stored in a file (Tensor.type).
enum FileTensorType : int8_t {
  kFileFloat32 = 0,
  kFileFloat16 = 1,
  kFileInt32 = 2,
  kFileUInt8 = 3,
  kFileInt64 = 4,
  kFileString = 5,
  kFileBool = 6,
  kFileInt16 = 7,
  kFileComplex64 = 8,
  kFileInt8 = 9,
  kFileFloat64 = 10,
};

// Type indices of the BuiltinOptions union (Operator.builtin_options_type).
enum BuiltinOptionsType : uint8_t {
  kOptionsNone = 0,
  kOptionsConv2d = 1,
  kOptionsDepthwiseConv2d = 2,
  kOptionsPool2d = 5,
  kOptionsSvdf = 6,
  kOptionsFullyConnected = 8,
  kOptionsSoftmax = 9,
  kOptionsConcatenation = 10,
  kOptionsAdd = 11,
  kOptionsLstm = 14,
  kOptionsReshape = 17,
  kOptionsMul = 21,
  kOptionsPad = 22,
  kOptionsReducer = 27,
  kOptionsSub = 28,
  kOptionsStridedSlice = 32,
  kOptionsSplit = 35,
  kOptionsDequantize = 38,
  kOptionsUnpack = 64,
  kOptionsQuantize = 89,
};

// ActivationFunctionType as stored in option tables.
enum FileActivation : int8_t {
  kFileActivationNone = 0,
  kFileActivationRelu = 1,
  kFileActivationReluN1To1 = 2,
  kFileActivationRelu6 = 3,
  kFileActivationTanh = 4,
  kFileActivationSignBit = 5,
};

// Padding as stored in option tables.
enum FilePadding : int8_t {
  kFilePaddingSame = 0,
  kFilePaddingValid = 1,
};

// LSTMKernelType as stored in LSTMOptions.
enum FileLstmKernelType : int8_t {
  kFileLstmFull = 0,
  kFileLstmBasic = 1,
};

// Name of a builtin operator code ("FULLY_CONNECTED"), "unknown" for codes
// outside the runtime's table.
const char* builtin_operator_name(int32_t code);

// Name of a file tensor type ("FLOAT32", "INT8" ...), "UNKNOWN" past the
// types the format defines.
const char* file_tensor_type_name(int32_t file_type);

}  // namespace sonmira::tflite
