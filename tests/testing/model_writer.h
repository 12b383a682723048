// Writes TensorFlow Lite models (FlatBuffers builder) for tests, tools and
// benchmarks: tensors, constants with 16-byte aligned buffers, variables,
// builtin and custom operators with their option tables and intermediates,
// subgraph inputs and outputs, and per-tensor or per-channel quantisation
// of any tensor. The writer checks nothing, so it can also produce models that are
// deliberately wrong (bad indices, sizes or versions) for the reader's tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "flatbuffers/flatbuffers.h"
#include "sonmira/tflite/format.h"

namespace sonmira::tflite {

// Per-tensor (one entry) or per-channel quantisation of a tensor.
struct WriterQuantization {
  std::vector<float> scale;
  std::vector<int64_t> zero_point;
  int32_t quantized_dimension = 0;
};

// An options table made by one of the *_options functions: its union type
// index and its offset in the writer's buffer.
struct WriterOptions {
  uint8_t type = kOptionsNone;
  uint32_t offset = 0;
};

class ModelWriter {
 public:
  ModelWriter();

  // A tensor without data (input, activation, output); returns its index.
  int32_t add_tensor(int8_t file_type, const std::vector<int32_t>& shape, const char* name = "",
                     const WriterQuantization* quantization = nullptr);
  // A constant tensor over `bytes` bytes of little-endian data in its own buffer.
  int32_t add_constant(int8_t file_type, const std::vector<int32_t>& shape, const void* data,
                       size_t bytes, const char* name = "",
                       const WriterQuantization* quantization = nullptr);
  int32_t add_constant_float(const std::vector<int32_t>& shape, const std::vector<float>& values,
                             const char* name = "");
  int32_t add_constant_int32(const std::vector<int32_t>& shape, const std::vector<int32_t>& values,
                             const char* name = "");
  // An int8 constant with one scale and zero point 0.
  int32_t add_constant_int8(const std::vector<int32_t>& shape, const std::vector<int8_t>& values,
                            float scale, const char* name = "");
  // Quantised constants of each integer type with the given (per-tensor or
  // per-channel) quantisation, or none when null.
  int32_t add_constant_int8(const std::vector<int32_t>& shape, const std::vector<int8_t>& values,
                            const WriterQuantization* quantization, const char* name = "");
  int32_t add_constant_int16(const std::vector<int32_t>& shape, const std::vector<int16_t>& values,
                             const WriterQuantization* quantization, const char* name = "");
  int32_t add_constant_int32(const std::vector<int32_t>& shape, const std::vector<int32_t>& values,
                             const WriterQuantization* quantization, const char* name = "");
  int32_t add_constant_int64(const std::vector<int32_t>& shape, const std::vector<int64_t>& values,
                             const WriterQuantization* quantization = nullptr,
                             const char* name = "");
  // A variable tensor (recurrent state): no data, is_variable set.
  int32_t add_variable(int8_t file_type, const std::vector<int32_t>& shape, const char* name = "",
                       const WriterQuantization* quantization = nullptr);
  // A tensor pointing at an arbitrary buffer index (for malformed models).
  int32_t add_tensor_with_buffer(int8_t file_type, const std::vector<int32_t>& shape,
                                 uint32_t buffer, bool is_variable = false);
  // An extra buffer holding `bytes` bytes; returns its index.
  uint32_t add_buffer(const void* data, size_t bytes);
  // A buffer that refers to bytes [offset, offset + size) of the file (the
  // form of models larger than 2 GiB); returns its index.
  uint32_t add_offset_buffer(uint64_t offset, uint64_t size);

  // A builtin operator (code, version); operator codes are shared between
  // operators with the same code and version. Returns the operator's index.
  int32_t add_operator(int32_t builtin_code, int32_t version, const std::vector<int32_t>& inputs,
                       const std::vector<int32_t>& outputs, WriterOptions options = {},
                       const std::vector<int32_t>& intermediates = {});
  // A custom operator with its FlexBuffers options.
  int32_t add_custom_operator(const char* name, int32_t version, const std::vector<int32_t>& inputs,
                              const std::vector<int32_t>& outputs,
                              const std::vector<uint8_t>& custom_options);
  // An operator naming an operator code index directly (no check).
  int32_t add_operator_raw(uint32_t opcode_index, const std::vector<int32_t>& inputs,
                           const std::vector<int32_t>& outputs, WriterOptions options = {},
                           const std::vector<int32_t>& intermediates = {});
  // An operator code; `deprecated_code` -1 writes min(code, 127) into the old slot.
  uint32_t add_operator_code(int32_t builtin_code, int32_t version, const char* custom_name = nullptr,
                             int32_t deprecated_code = -1);

  void set_inputs(const std::vector<int32_t>& inputs) { inputs_ = inputs; }
  void set_outputs(const std::vector<int32_t>& outputs) { outputs_ = outputs; }

  // Option tables of the builtin operators (file encodings of activations
  // and padding, format.h).
  WriterOptions conv_2d_options(int8_t padding, int32_t stride_w, int32_t stride_h,
                                int8_t activation = kFileActivationNone, int32_t dilation_w = 1,
                                int32_t dilation_h = 1);
  WriterOptions depthwise_conv_2d_options(int8_t padding, int32_t stride_w, int32_t stride_h,
                                          int32_t depth_multiplier,
                                          int8_t activation = kFileActivationNone,
                                          int32_t dilation_w = 1, int32_t dilation_h = 1);
  WriterOptions pool_2d_options(int8_t padding, int32_t stride_w, int32_t stride_h,
                                int32_t filter_w, int32_t filter_h,
                                int8_t activation = kFileActivationNone);
  WriterOptions svdf_options(int32_t rank, int8_t activation = kFileActivationNone,
                             bool asymmetric_quantize_inputs = false);
  WriterOptions fully_connected_options(int8_t activation = kFileActivationNone,
                                        bool keep_num_dims = false,
                                        bool asymmetric_quantize_inputs = false,
                                        int8_t weights_format = 0);
  WriterOptions softmax_options(float beta);
  WriterOptions concatenation_options(int32_t axis, int8_t activation = kFileActivationNone);
  // pot_scale_int16: int16 operands with power-of-two scales take the
  // shift path (the format's default).
  WriterOptions add_options(int8_t activation = kFileActivationNone, bool pot_scale_int16 = true);
  WriterOptions sub_options(int8_t activation = kFileActivationNone, bool pot_scale_int16 = true);
  WriterOptions mul_options(int8_t activation = kFileActivationNone);
  WriterOptions lstm_options(int8_t activation, float cell_clip = 0.0f, float proj_clip = 0.0f,
                             int8_t kernel_type = kFileLstmFull);
  WriterOptions reshape_options(const std::vector<int32_t>& new_shape);
  WriterOptions strided_slice_options(int32_t begin_mask, int32_t end_mask,
                                      int32_t shrink_axis_mask = 0, bool offset = false,
                                      int32_t ellipsis_mask = 0, int32_t new_axis_mask = 0);
  WriterOptions reducer_options(bool keep_dims);
  WriterOptions split_options(int32_t num_splits);
  WriterOptions unpack_options(int32_t num, int32_t axis);
  WriterOptions pad_options();
  WriterOptions quantize_options();
  WriterOptions dequantize_options();

  // The finished model (file identifier "TFL3"). The writer cannot be used
  // afterwards.
  std::vector<uint8_t> finish(uint32_t version = kSchemaVersion, const char* description = "");

  flatbuffers::FlatBufferBuilder& builder() { return builder_; }

 private:
  int32_t push_tensor(int8_t file_type, const std::vector<int32_t>& shape, uint32_t buffer,
                      const char* name, const WriterQuantization* quantization, bool is_variable);

  struct CodeKey {
    int32_t code;
    int32_t version;
    std::vector<char> name;
  };
  flatbuffers::FlatBufferBuilder builder_;
  std::vector<flatbuffers::Offset<void>> buffers_;
  std::vector<flatbuffers::Offset<void>> tensors_;
  std::vector<flatbuffers::Offset<void>> operators_;
  std::vector<flatbuffers::Offset<void>> codes_;
  std::vector<CodeKey> code_keys_;
  std::vector<int32_t> inputs_;
  std::vector<int32_t> outputs_;
};

// FlexBuffers options of the Svdf3D operator: "rank", "fused_activation_function"
// and "float_weights_time_initialized".
std::vector<uint8_t> svdf_3d_options(int32_t rank, const char* activation,
                                     bool float_weights_time_initialized = false);

}  // namespace sonmira::tflite
